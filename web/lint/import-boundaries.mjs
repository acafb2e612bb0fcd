// ESLint rule: which top-level page folders a module may import. shared imports no feature;
// account and ride import shared only, and never each other; hud and settings import shared,
// account and ride, and never each other. Files outside these five folders (the entry, e2e,
// the configs) are not checked.
//
// Relative specifiers are resolved against the importing file, so the rule holds at any depth
// and for `import`, `export … from` and `import()` alike. Package imports are not its business.

import path from "node:path";

/** Folder → the other folders it may import. */
export const ALLOWED_IMPORTS = {
  shared: [],
  account: ["shared"],
  ride: ["shared"],
  hud: ["shared", "account", "ride"],
  settings: ["shared", "account", "ride"],
};

/** The top-level page folder of `file` under `root`, or null outside them. */
function folderOf(root, file) {
  const [first, ...rest] = path.relative(root, file).split(path.sep);
  return rest.length > 0 && Object.hasOwn(ALLOWED_IMPORTS, first) ? first : null;
}

/** @type {import("eslint").Rule.RuleModule} */
export const importBoundaries = {
  meta: {
    type: "problem",
    docs: { description: "Keeps the page folders' imports in their allowed direction" },
    schema: [
      {
        type: "object",
        properties: { root: { type: "string" } },
        required: ["root"],
        additionalProperties: false,
      },
    ],
    messages: {
      crossing: "{{from}} may not import from {{to}} (allowed: {{allowed}})",
    },
  },
  create(context) {
    const root = context.options[0].root;
    const from = folderOf(root, context.filename);
    if (from === null) return {};
    const allowed = ALLOWED_IMPORTS[from];
    const check = (source) => {
      if (!source || source.type !== "Literal" || typeof source.value !== "string") return;
      const spec = source.value;
      if (!spec.startsWith(".") && !spec.startsWith("/")) return;
      const to = folderOf(root, path.resolve(path.dirname(context.filename), spec));
      if (to === null || to === from || allowed.includes(to)) return;
      context.report({
        node: source,
        messageId: "crossing",
        data: { from, to, allowed: allowed.length > 0 ? allowed.join(", ") : "none" },
      });
    };
    return {
      ImportDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
    };
  },
};
