import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";
import type { Plugin } from "vite";

// The build injects the page script and the style sheet at the end of the head, after the
// preloads of the document, and the engine requests in document order: the faces and the logo
// then reach the page before what its first run and its first layout wait for. This puts the
// two back where the document names them, right after the viewport.
function scriptAndStyleFirst(): Plugin {
  return {
    name: "script-and-style-first",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const script = html.match(/\s*<script type="module" crossorigin src="[^"]+"><\/script>/);
        const style = html.match(/\s*<link rel="stylesheet" crossorigin href="[^"]+"\s*\/?>/);
        const viewport = html.match(/<meta name="viewport"[^>]*>/);
        if (!script || !style || !viewport) {
          throw new Error(
            "index.html: the page script, the style sheet or the viewport is missing",
          );
        }
        const rest = html.replace(script[0], "").replace(style[0], "");
        const at = rest.indexOf(viewport[0]) + viewport[0].length;
        return rest.slice(0, at) + script[0] + style[0] + rest.slice(at);
      },
    },
  };
}

// One document, one script, one style sheet: the host embeds exactly what lands in dist/,
// so no code splitting and no inlined assets (fonts and the logo stay files of their own).
export default defineConfig({
  plugins: [preact(), tailwindcss(), scriptAndStyleFirst()],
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
