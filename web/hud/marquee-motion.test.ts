import { describe, expect, it } from "vitest";
import { marqueeOffset, marqueeScrolls } from "./marquee-motion";

describe("marquee", () => {
  it.each([
    [180, 204, false],
    [204, 204, false],
    [205, 204, true],
    [300, 204, true],
    [0, -1, false],
  ])("width %s in room %s scrolls: %s", (w, room, scrolls) =>
    expect(marqueeScrolls(w, room)).toBe(scrolls),
  );

  it("moves one cycle of width + gap at the given speed, then starts over", () => {
    const cycle = 300 + 24;
    expect([0, 1, 10.8, 11.8].map((t) => marqueeOffset(t, 30, cycle))).toEqual([0, -30, 0, -30]);
    expect(marqueeOffset(5, 30, 0)).toBe(0);
  });
});
