// @vitest-environment happy-dom
import { afterEach, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "./bridge.fake";
import { Store } from "./store";

let fake: FakeBridge | undefined;
afterEach(() => {
  fake?.uninstall();
  fake = undefined;
});

it("addresses the loaded store by its id and tells an absent key from a stored null", async () => {
  const data: Record<string, unknown> = { visibility: { power: false }, nothing: null };
  fake = installFakeBridge({
    label: "hud",
    commands: {
      "plugin:store|load": () => 5,
      "plugin:store|get": (a) => [data[a.key] ?? null, a.key in data],
      "plugin:store|set": (a) => {
        data[a.key] = a.value;
        return null;
      },
      "plugin:store|save": () => null,
      "plugin:store|get_store": () => null,
    },
  });
  const store = await Store.load("hud-prefs.json");
  expect(await store.get("visibility")).toEqual({ power: false });
  expect(await store.get("nothing")).toBeNull();
  expect(await store.get("missing")).toBeUndefined();
  await store.set("visibility", { power: true });
  await store.save();
  expect(await Store.find("auth.json")).toBeNull();
  expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
    ["plugin:store|load", { path: "hud-prefs.json" }],
    ["plugin:store|get", { rid: 5, key: "visibility" }],
    ["plugin:store|get", { rid: 5, key: "nothing" }],
    ["plugin:store|get", { rid: 5, key: "missing" }],
    ["plugin:store|set", { rid: 5, key: "visibility", value: { power: true } }],
    ["plugin:store|save", { rid: 5 }],
    ["plugin:store|get_store", { path: "auth.json" }],
  ]);
});
