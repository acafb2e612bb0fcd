import { describe, expect, it } from "vitest";
import { HUD_GROUP_IDS } from "../shared/hud-groups";
import { HudPrefs, overlayStored, readToggle, type VisibilityMap } from "./hud-prefs";

/** A store whose read and writes finish when the test says so. */
function slowStore(stored: unknown) {
  let finishRead!: () => void;
  const readDone = new Promise<void>((r) => (finishRead = r));
  const file: { value: unknown } = { value: stored };
  const writes: VisibilityMap[] = [];
  const pending: Array<() => void> = [];
  return {
    file,
    writes,
    finishRead,
    /** Lets the oldest write land. */
    landWrite: () => pending.shift()?.(),
    store: {
      read: async () => {
        await readDone;
        return file.value;
      },
      write: (map: VisibilityMap) =>
        new Promise<void>((resolve) => {
          writes.push(map);
          pending.push(() => {
            file.value = map;
            resolve();
          });
        }),
    },
  };
}

const allOn = Object.fromEntries(HUD_GROUP_IDS.map((id) => [id, true]));
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("overlaying the stored map", () => {
  it.each([
    ["nothing stored", undefined, allOn],
    ["null", null, allOn],
    ["false", false, allOn],
    ["an array", [false], allOn],
    ["one group off", { routeMap: false }, { ...allOn, routeMap: false }],
    ["an id the defaults lack", { extra: false }, { ...allOn, extra: false }],
  ])("%s", (_n, stored, map) => expect(overlayStored(stored)).toEqual(map));

  it.each([
    [
      { group: "power", visible: false },
      { group: "power", visible: false },
    ],
    [{ group: "power" }, null],
    [{ group: 3, visible: true }, null],
    [null, null],
  ])("toggle payload %o", (payload, toggle) => expect(readToggle(payload)).toEqual(toggle));
});

describe("HUD preferences", () => {
  it("keeps a toggle that comes before the read, and the stored groups, in memory and in the file", async () => {
    const s = slowStore({ routeMap: false, misc: false });
    const prefs = new HudPrefs(s.store);
    const loading = prefs.load();
    prefs.toggle({ group: "power", visible: false });
    expect(prefs.current.power).toBe(false);
    await settle();
    expect(s.writes).toEqual([]); // a write now would drop routeMap and misc from the file
    s.finishRead();
    await loading;
    const expected = { ...allOn, routeMap: false, misc: false, power: false };
    expect(prefs.current).toEqual(expected);
    await settle();
    s.landWrite();
    await prefs.flushed();
    expect(s.file.value).toEqual(expected);
  });

  it("writes the whole map on every toggle, one write after another, the last toggle winning", async () => {
    const s = slowStore({ routeMap: false });
    const prefs = new HudPrefs(s.store);
    s.finishRead();
    await prefs.load();
    expect(s.writes).toEqual([]); // reading writes nothing
    prefs.toggle({ group: "power", visible: false });
    prefs.toggle({ group: "power", visible: true });
    prefs.toggle({ group: "unknownGroup", visible: false });
    await settle();
    expect(s.writes.length).toBe(1); // the second waits for the first
    for (let i = 0; i < 3; i++) {
      s.landWrite();
      await settle();
    }
    await prefs.flushed();
    expect(s.writes.map((w) => w.power)).toEqual([false, true, true]);
    expect(s.file.value).toEqual({ ...allOn, routeMap: false, unknownGroup: false });
  });

  it("works on with the map in memory when the store fails", async () => {
    let writes = 0;
    const prefs = new HudPrefs({
      read: () => Promise.reject(new Error("no store")),
      write: () => {
        writes++;
        return Promise.reject(new Error("disk full"));
      },
    });
    await prefs.load();
    expect(prefs.current).toEqual(allOn);
    prefs.toggle({ group: "misc", visible: false });
    prefs.toggle({ group: "power", visible: false });
    await prefs.flushed();
    expect(writes).toBe(2);
    expect(prefs.current).toEqual({ ...allOn, misc: false, power: false });
  });
});
