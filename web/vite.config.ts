// Builds the page into dist/: one entry document, one script and one style
// sheet, which the desktop build compresses and embeds. The development server
// runs on the loopback address the test build's window can load.
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Everything in one script and one style sheet: the window serves exactly
    // three embedded files.
    assetsInlineLimit: 0,
    modulePreload: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test_setup.ts"],
    // Component tests render the whole shell; a loaded machine (the C++ build
    // beside them) can take several seconds for one.
    testTimeout: 30_000,
  },
});
