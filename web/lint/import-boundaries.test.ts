import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";

// The page's own lint configuration, run on one line of source as if it stood in `file`.
const eslint = new ESLint({ cwd: fileURLToPath(new URL("..", import.meta.url)) });

async function crossings(file: string, line: string): Promise<string[]> {
  const [result] = await eslint.lintText(line, { filePath: file });
  return result.messages
    .filter((m) => m.ruleId === "velmor/import-boundaries")
    .map((m) => m.message);
}

describe("import boundaries", () => {
  // Loading the configuration and the TypeScript parser takes seconds on a busy machine.
  beforeAll(() => eslint.calculateConfigForFile("main.tsx"), 60_000);

  it.each([
    [
      "shared/a.ts",
      'import { x } from "../hud/hud-view";',
      "shared may not import from hud (allowed: none)",
    ],
    [
      "shared/ui/a.tsx",
      'import { x } from "../../account/a";',
      "shared may not import from account (allowed: none)",
    ],
    [
      "account/a.ts",
      'import { x } from "../ride/a";',
      "account may not import from ride (allowed: shared)",
    ],
    [
      "ride/deep/a.ts",
      'export { x } from "../../account/a";',
      "ride may not import from account (allowed: shared)",
    ],
    [
      "ride/a.ts",
      'export * from "../settings/a";',
      "ride may not import from settings (allowed: shared)",
    ],
    [
      "hud/graphs/a.ts",
      'const m = import("../../settings/settings-page");',
      "hud may not import from settings (allowed: shared, account, ride)",
    ],
    [
      "settings/a.tsx",
      'import { HudView } from "../hud/hud-view";',
      "settings may not import from hud (allowed: shared, account, ride)",
    ],
  ])("%s: %s is refused", async (file, line, message) => {
    expect(await crossings(file, line)).toEqual([message]);
  });

  it.each([
    [
      "hud/a.ts",
      'import { a } from "../shared/a"; import { b } from "../account/b"; import { c } from "../ride/c";',
    ],
    ["settings/a.tsx", 'import { b } from "../account/b"; import { c } from "../ride/c";'],
    ["account/a.ts", 'import { a } from "../shared/a"; import { b } from "./b";'],
    ["shared/ui/a.tsx", 'import { a } from "../bridge"; import { h } from "preact";'],
    // a folder inside a feature that bears another feature's name is still the feature itself
    ["hud/graphs/a.ts", 'import { a } from "../settings/a";'],
    // the entry and the browser tests stand outside the folders
    ["main.tsx", 'import { a } from "./hud/a"; import { b } from "./settings/b";'],
    ["e2e/a.ts", 'import { a } from "../hud/a";'],
  ])("%s: %s is allowed", async (file, line) => {
    expect(await crossings(file, line)).toEqual([]);
  });
});
