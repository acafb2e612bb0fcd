import { describe, expect, it } from "vitest";
import { CountDownClock, CountUpClock, PreIntervalCountdown, SampleFeed } from "./clocks";

/** A clock showing `shown`, based at t = 0. */
function upAt(shown: number): CountUpClock {
  const c = new CountUpClock();
  c.sample(shown, 0);
  return c;
}
function downAt(shown: number): CountDownClock {
  const c = new CountDownClock();
  c.sample(shown, 0);
  return c;
}

/** Ticks once a second from `from` (ms) for `n` ticks, returning the shown values. */
function ticks(c: { tick(now: number): boolean; shown: number | null }, from: number, n: number) {
  const out: Array<number | null> = [];
  for (let i = 1; i <= n; i++) {
    c.tick(from + i * 1000);
    out.push(c.shown);
  }
  return out;
}

describe("sample feed", () => {
  it("takes a value once, ignores repeats and non-numbers, and retakes after an absence", () => {
    const f = new SampleFeed();
    const seq = [undefined, 5, 5, 5, 6, null, 6, "7", 6].map((v) => f.take(v));
    expect(seq).toEqual([null, 5, null, null, 6, null, 6, null, 6]);
  });
});

describe("count-up clock", () => {
  it("shows 0 and does not tick before its first sample", () => {
    const c = new CountUpClock();
    expect(ticks(c, 0, 3)).toEqual([0, 0, 0]);
  });

  // shown 100, sample at t = 1000 ms, then what shows at once and after ticks at 2 s … 7 s
  it.each([
    ["96 re-bases and holds about 5 s", 96, 100, [100, 100, 100, 100, 101, 102]],
    ["95 (exactly 5 below) re-bases", 95, 100, [100, 100, 100, 100, 100, 101]],
    ["94 resets at once", 94, 94, [95, 96, 97, 98, 99, 100]],
    ["103 (exactly 3 above) waits for the tick", 103, 100, [104, 105, 106, 107, 108, 109]],
    ["104 jumps at once", 104, 104, [105, 106, 107, 108, 109, 110]],
  ])("%s", (_name, v, atOnce, after) => {
    const c = upAt(100);
    c.sample(v, 1000);
    expect(c.shown).toBe(atOnce);
    expect(ticks(c, 1000, 6)).toEqual(after);
  });

  it("shows a reset or jump with its fraction, ticks in whole seconds", () => {
    const c = new CountUpClock();
    c.sample(61.7, 0);
    expect(c.shown).toBe(61.7);
    expect(ticks(c, 0, 2)).toEqual([62, 63]);
  });

  it("resets for a new ride far below, holds for one only 4 s below", () => {
    const far = upAt(3600);
    far.sample(0, 500);
    expect(far.shown).toBe(0);
    const near = upAt(4);
    near.sample(0, 0);
    expect(ticks(near, 0, 5)).toEqual([4, 4, 4, 4, 5]);
  });
});

describe("count-down clock", () => {
  it("gives none before its first sample and counts down from it", () => {
    const c = new CountDownClock();
    expect(ticks(c, 0, 2)).toEqual([null, null]);
    c.sample(300, 0);
    expect(ticks(c, 0, 3)).toEqual([299, 298, 297]);
  });

  it.each([
    ["100 below shows at the next tick", 200, 100, 200, [99, 98]],
    ["306 with 299 shown resets at once", 299, 306, 306, [305, 304]],
    ["304 (exactly 5 above) is absorbed", 299, 304, 299, [299, 299]],
    ["303 is absorbed", 299, 303, 299, [299, 299]],
  ])("%s", (_name, shown, v, atOnce, after) => {
    const c = downAt(shown);
    c.sample(v, 0);
    expect(c.shown).toBe(atOnce);
    expect(ticks(c, 0, 2)).toEqual(after);
  });

  it("stops at 0 and stays there", () => {
    const c = downAt(2);
    expect(ticks(c, 0, 4)).toEqual([1, 0, 0, 0]);
  });
});

describe("pre-interval countdown", () => {
  const input = (seconds: number, nextLabel: string | null = "Threshold", nextPowerPct = 95) => ({
    seconds,
    nextLabel,
    nextPowerPct,
  });

  it("counts N down by its own ticks, ignoring inputs while it runs, and keeps its start's label", () => {
    const c = new PreIntervalCountdown();
    expect(c.input(input(3))).toBe(true);
    const shown = [c.state?.seconds];
    c.input(input(2, "Other"));
    c.tick();
    shown.push(c.state?.seconds);
    c.input(input(1, "Other"));
    c.tick();
    shown.push(c.state?.seconds);
    expect(c.state?.nextLabel).toBe("Threshold");
    c.tick();
    shown.push(c.state?.seconds);
    expect(shown).toEqual([3, 2, 1, undefined]);
    expect(c.isRunning).toBe(false);
  });

  it("after running out starts again only on a changed number or label", () => {
    const c = new PreIntervalCountdown();
    c.input(input(1));
    c.tick();
    expect(c.input(input(1))).toBe(false); // same seconds and label
    expect(c.input(input(1, "Threshold", 120))).toBe(false); // power alone
    expect(c.input(null)).toBe(false);
    expect(c.input(input(1))).toBe(true); // back from none counts as a change
    c.tick();
    expect(c.input(input(1, "VO2"))).toBe(true);
  });

  it("starts nothing for no input or a non-positive number, and carries a null label", () => {
    const c = new PreIntervalCountdown();
    expect(c.input(null)).toBe(false);
    expect(c.input(input(0))).toBe(false);
    expect(c.input(input(2, null))).toBe(true);
    expect(c.state).toEqual({ seconds: 2, nextLabel: null, nextPowerPct: 95 });
  });
});
