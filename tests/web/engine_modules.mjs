// Loads the front end's engine modules (TypeScript) into Node through Vite's
// own module loader, so that tests and benchmarks outside Vitest run the very
// code the page ships.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");

async function vite() {
  const require = createRequire(join(WEB_DIR, "package.json"));
  return import(pathToFileURL(require.resolve("vite")).href);
}

/** Runs `use(load)` with `load(path)` importing a module under web/ (e.g. "/src/engines/index.ts"). */
export async function withEngineModules(use) {
  const { createServer } = await vite();
  const server = await createServer({
    root: WEB_DIR,
    configFile: false,
    logLevel: "error",
    appType: "custom",
    server: { middlewareMode: true, hmr: false, ws: false },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    return await use((path) => server.ssrLoadModule(path));
  } finally {
    await server.close();
  }
}

/** The engines as one browser script that defines `globalThis.VantrelEngines`. */
export async function bundleEnginesForBrowser() {
  const { build } = await vite();
  const output = await build({
    root: WEB_DIR,
    configFile: false,
    logLevel: "error",
    build: {
      write: false,
      minify: false,
      lib: { entry: join(WEB_DIR, "src/engines/index.ts"), formats: ["iife"], name: "VantrelEngines" },
    },
  });
  const chunks = (Array.isArray(output) ? output : [output]).flatMap((result) => result.output);
  return chunks.find((chunk) => chunk.type === "chunk").code;
}
