/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";

import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

import { buildDefines } from "./src/lib/buildDefines";

const built = buildDefines(process.env, readFileSync(new URL("../CMakeLists.txt", import.meta.url).pathname, "utf8"), new Date());

// The shell serves the build from its own scheme with a strict content security policy, so the
// output is one page, a first script with a chunk per deferred page, and one style sheet, with
// no inline script.
export default defineConfig({
  base: "/",
  plugins: [tailwindcss()],
  define: {
    __KORVANEL_VERSION__: JSON.stringify(built.version),
    __KORVANEL_BUILD_STAMP__: JSON.stringify(built.stamp),
  },
  esbuild: { jsx: "automatic" },
  // A numeric host: a minimal system may have no hosts file, and so no name "localhost" to look up.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // terser packs the one script a little tighter than esbuild, which keeps it within its budget.
    minify: "terser",
    terserOptions: {
      ecma: 2020,
      module: true,
      compress: { passes: 3 },
      format: { comments: false },
    },
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    // The style sheet is read as text by the theme test; it is never applied to a test page.
    css: { include: [/styles\.css/] },
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The machine that runs the suite is shared: a few workers, and room for a slow one.
    maxWorkers: 3,
    testTimeout: 20_000,
  },
});
