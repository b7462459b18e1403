// The page's root: the application shell with its default services.
import { AppShell } from "./shell/AppShell";

export function App() {
  return <AppShell />;
}
