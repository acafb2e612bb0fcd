import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";

// One document, one script, one style sheet: the host embeds exactly what lands in dist/,
// so no code splitting and no inlined assets (fonts and the logo stay files of their own).
export default defineConfig({
  plugins: [preact(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**", "e2e/**"],
    environment: "node",
    // CI machines are small and run the other suites beside this one: a test that takes 200 ms
    // alone must not fail on the default 5 s limit under that load.
    testTimeout: 20_000,
  },
});
