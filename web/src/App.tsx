// The application shell. The views arrive with the front-end work; for now the
// shell only marks where they will be mounted.
export function App() {
  return <div className="h-screen w-screen" data-testid="app-shell" />;
}
