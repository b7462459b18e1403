import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { App } from "./App";

afterEach(cleanup);

describe("App", () => {
  it("renders the empty shell", () => {
    const { getByTestId } = render(<App />);
    expect(getByTestId("app-shell").childElementCount).toBe(0);
  });
});
