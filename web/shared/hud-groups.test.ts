import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { HUD_GROUP_IDS } from "./hud-groups";

// The tray menu (host) and the HUD view (page) name the groups each in its own language; the
// host's two tables, read from its source, must list exactly the page's ids in the same order.
const TRAY_MENU = new URL("../../src/app/tray_menu.cpp", import.meta.url);

/** The ids of one `const std::vector<HudGroup> NAME = { {"id", "label"}, ... };` table. */
function trayGroupIds(source: string, table: string): string[] {
  const body = new RegExp(`\\b${table}\\s*=\\s*\\{([\\s\\S]*?)\\};`).exec(source)?.[1];
  if (body === undefined) throw new Error(`no table ${table} in tray_menu.cpp`);
  return [...body.matchAll(/\{\s*"([^"]*)"\s*,\s*"[^"]*"\s*\}/g)].map((m) => m[1]);
}

describe("HUD group ids", () => {
  it("are those of the tray menu, in menu order, with the route groups last", () => {
    const source = readFileSync(TRAY_MENU, "utf8");
    const main = trayGroupIds(source, "kMainHudGroups");
    const route = trayGroupIds(source, "kRouteHudGroups");
    expect([...main, ...route]).toEqual([...HUD_GROUP_IDS]);
    expect(route).toEqual(HUD_GROUP_IDS.slice(-5));
  });
});
