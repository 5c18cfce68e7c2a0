import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build output is embedded into the executable (tools/asset_table_gen);
// the CMake build passes --outDir into its own build folder.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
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
