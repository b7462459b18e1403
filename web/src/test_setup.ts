// Component tests wait for the page as a user would; on a loaded machine (a
// C++ build or the window tests beside them) a render can take longer than
// testing-library's one second, so its waits get the same slack as the tests.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 5000 });
