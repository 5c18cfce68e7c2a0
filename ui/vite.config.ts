import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { readdirSync, readFileSync } from "node:fs";
import { splashPage } from "./src/mark";

// pdfjs fetches its predefined CMaps and standard font data at run time:
// copied into the build under /pdfjs/ so they come from our origin.
const PDFJS_DATA_DIRS = ["cmaps", "standard_fonts"] as const;
function pdfjsData(): Plugin {
  const root = new URL("./node_modules/pdfjs-dist/", import.meta.url);
  return {
    name: "tandemix-pdfjs-data",
    apply: "build",
    generateBundle() {
      for (const dir of PDFJS_DATA_DIRS) {
        const from = new URL(`${dir}/`, root);
        for (const file of readdirSync(from)) {
          this.emitFile({ type: "asset", fileName: `pdfjs/${dir}/${file}`, source: readFileSync(new URL(file, from)) });
        }
      }
    },
  };
}

// Preloads the Latin face of the interface font, so the first paint after
// the splash already uses it.
function preloadInterface(): Plugin {
  return {
    name: "tandemix-preload-font",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((f) => /assets\/inter-latin-wght-normal-[^/]*\.woff2$/.test(f));
        if (!font) return [];
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: `/${font}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

// The splash page, written from its template with the mark and the page
// colours inline (see src/mark.ts): nothing for it to fetch before its first
// paint, and nothing of the interface's build (scripts, fonts) added to it.
function splashScreen(): Plugin {
  const read = (file: string) => readFileSync(new URL(file, import.meta.url), "utf8");
  return {
    name: "tandemix-splash",
    apply: "build",
    generateBundle() {
      this.emitFile({
        type: "asset",
        fileName: "splashscreen.html",
        source: splashPage(read("splashscreen.html"), read("public/quillmar-logo.svg"), read("src/styles/tokens.css")),
      });
    },
  };
}

// The interface is written against React's API and runs on Preact's: the
// same components for a much smaller entry chunk. Exact names first, so
// "react-dom/client" is not read as "react-dom" plus a path. Tests resolve
// the same way, so they run on the runtime the page ships.
const reactOnPreact = [
  { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
  { find: /^react\/jsx-dev-runtime$/, replacement: "preact/jsx-dev-runtime" },
  { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
  { find: /^react-dom\/test-utils$/, replacement: "preact/test-utils" },
  { find: /^react-dom$/, replacement: "preact/compat" },
  { find: /^react$/, replacement: "preact/compat" },
];

// The build output is embedded into the executable (tools/asset_table_gen);
// the CMake build passes --outDir into its own build folder.
export default defineConfig({
  plugins: [react(), preloadInterface(), pdfjsData(), splashScreen()],
  clearScreen: false,
  resolve: { alias: reactOnPreact },
  // The highlighting worker loads each grammar as a chunk of its own.
  worker: { format: "es" },
  build: {
    target: "safari16",
    // No inline module preload polyfill: the page policy allows scripts only
    // from our origin and by hash.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
