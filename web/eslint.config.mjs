// Lint of the pages: ESLint's and typescript-eslint's recommended rules, and the direction of
// imports between the page folders. Formatting is Prettier's (.prettierrc.json), not ESLint's.

import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import globals from "globals";
import tseslint from "typescript-eslint";
import { importBoundaries } from "./lint/import-boundaries.mjs";

export default defineConfig(
  globalIgnores(["node_modules/", "dist/", "dist.moved-by-test*/", "test-results/"]),
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
  },
  {
    // `const { a: _a, ...rest } = x` is how a copy leaves a key out.
    rules: {
      "@typescript-eslint/no-unused-vars": [
        "error",
        { ignoreRestSiblings: true, argsIgnorePattern: "^_" },
      ],
    },
  },
  {
    // Node scripts; the browser specs also hand functions to the page, which run there.
    files: ["**/*.{js,mjs}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    plugins: { velmor: { rules: { "import-boundaries": importBoundaries } } },
    rules: { "velmor/import-boundaries": ["error", { root: import.meta.dirname }] },
  },
);
