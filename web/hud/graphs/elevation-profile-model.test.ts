import { describe, expect, it } from "vitest";
import type { RoutePoint, RouteSegment } from "../../shared/records";
import {
  buildElevationProfile,
  gradeHatching,
  kmLabels,
  type ElevationProfileInput,
} from "./elevation-profile-model";

/** A straight road of constant grade, one point every 100 m. */
function road(lengthM: number, gradePct: number, start = 100): RoutePoint[] {
  const pts: RoutePoint[] = [];
  for (let d = 0; d <= lengthM; d += 100)
    pts.push({ lat: 0, lon: 0, dist: d, ele: start + (d * gradePct) / 100 });
  return pts;
}

const lineXs = (path: string) => [...path.matchAll(/M([-\d.e]+),0V104/g)].map((m) => Number(m[1]));
const meanSpacing = (xs: number[]) => (xs[xs.length - 1] - xs[0]) / (xs.length - 1);

function input(over: Partial<ElevationProfileInput>): ElevationProfileInput {
  return { points: road(1000, 0), currentDistance: 0, totalDistance: 1000, ...over };
}

describe("grade hatching", () => {
  it.each([
    ["a descent", -4, 0, 6.5],
    ["flat ground", 0, 0, 6.5],
    ["a 5 % climb", 5, 1, 3.366],
    ["a 10 % climb", 10, 2, 1.75],
    ["a 14 % climb", 14, 2, 1.75],
  ])("%s hatches in class %i at about %f px", (_name, grade, cls, spacing) => {
    const classes = gradeHatching(road(10_000, grade), 10_000, 1000, 104, 1);
    classes.forEach((text, c) => (c === cls ? expect(text).not.toBe("") : expect(text).toBe("")));
    expect(meanSpacing(lineXs(classes[cls]))).toBeCloseTo(spacing, 1);
  });

  it("puts the class borders near 1.60 % and 5.09 %", () => {
    const classOf = (grade: number) =>
      gradeHatching(road(10_000, grade), 10_000, 500, 104, 1).findIndex((t) => t !== "");
    expect([classOf(1.55), classOf(1.65), classOf(5.0), classOf(5.2)]).toEqual([0, 1, 1, 2]);
  });

  it.each([
    [1, 1],
    [2, 2],
    [0.5, 1],
    [undefined, 1],
  ])("snaps lines to the device pixel grid at pixel ratio %s", (dpr, r) => {
    const xs = lineXs(gradeHatching(road(10_000, 5), 10_000, 400, 104, dpr).join(""));
    expect(xs.every((x) => Number.isInteger(Math.round((x - 0.5) * r * 1e9) / 1e9))).toBe(true);
    if (r === 2) expect(xs.some((x) => !Number.isInteger(x - 0.5))).toBe(true);
  });

  it("is empty for fewer than 2 points, no length or no width", () => {
    expect(gradeHatching(road(0, 0), 1000, 100, 104, 1)).toEqual(["", "", ""]);
    expect(gradeHatching(road(1000, 5), 0, 100, 104, 1)).toEqual(["", "", ""]);
    expect(gradeHatching(road(1000, 5), 1000, 0, 104, 1)).toEqual(["", "", ""]);
  });
});

describe("kilometre labels", () => {
  it.each([
    [5_000, [1, 2, 3, 4]],
    [42_195, [5, 10, 15, 20, 25, 30, 35, 40]],
    [100_000, [10, 20, 30, 40, 50, 60, 70, 80, 90]],
    [150_000, [20, 40, 60, 80, 100, 120, 140]],
    [800, []],
  ])("a route of %i m is marked at %j km", (total, values) => {
    expect(kmLabels(total).map((l) => l.value)).toEqual(values);
  });

  it("places each label at its share of the route", () => {
    expect(kmLabels(42_195)[0].leftPct).toBeCloseTo((5000 / 42195) * 100, 9);
    // A bogus route length stops at a bound instead of filling memory.
    expect(kmLabels(1e15).length).toBe(1000);
  });
});

describe("elevation profile", () => {
  it("draws nothing for one point, no length or a missing length", () => {
    expect(buildElevationProfile(input({ points: road(0, 0) }), 800)).toBeNull();
    expect(buildElevationProfile(input({ totalDistance: 0 }), 800)).toBeNull();
    expect(buildElevationProfile(input({ totalDistance: null }), 800)).toBeNull();
    expect(
      buildElevationProfile(input({ points: undefined as unknown as RoutePoint[] }), 800),
    ).toBeNull();
  });

  it("draws a flat route on a 10 m range near the bottom, hatched widest and faintest", () => {
    const m = buildElevationProfile(input({}), 1000)!;
    const ys = m.line.split(" ").map((p) => Number(p.split(",")[1]) - 0.75);
    ys.forEach((y) => expect(y).toBeCloseTo(104 - (0.5 / 11.5) * 80, 9));
    expect(m.hatching[1] + m.hatching[2]).toBe("");
    expect(m.ground.startsWith("M0,104L0,")).toBe(true);
    expect(m.ground.endsWith("L1000,104Z")).toBe(true);
  });

  it("spans the lowest and highest points from about 100.5 to 31", () => {
    const m = buildElevationProfile(input({ points: road(1000, 5) }), 1000)!;
    const ys = m.line.split(" ").map((p) => Number(p.split(",")[1]) - 0.75);
    expect(ys[0]).toBeCloseTo(100.52, 2);
    expect(ys[ys.length - 1]).toBeCloseTo(30.96, 2);
  });

  it.each([
    ["at the start", 0, 0.5],
    ["mid-route", 333.3, 333.5],
    ["beyond the finish", 5000, 1000.5],
    ["missing", Number.NaN, 0.5],
  ])("puts the rider %s on a pixel centre", (_name, d, x) => {
    expect(buildElevationProfile(input({ currentDistance: d }), 1000)!.riderX).toBe(x);
  });

  it.each([
    ["the last point", road(1000, 5), 994],
    ["the first point", road(1000, -5), 6],
    [
      "the first of two equal highs",
      [...road(500, 5), ...road(500, -5, 125).map((p) => ({ ...p, dist: p.dist + 500 }))],
      500,
    ],
  ])("keeps the summit inside the width when it is %s", (_name, points, cx) => {
    const m = buildElevationProfile(input({ points }), 1000)!;
    expect(m.summit.cx).toBe(cx);
  });
});

describe("segment boxes", () => {
  const seg = (id: number, start: number, end: number, name: string): RouteSegment => ({
    id,
    name,
    startDistanceMeters: start,
    endDistanceMeters: end,
  });
  const boxes = (segments: RouteSegment[], over: Partial<ElevationProfileInput> = {}) =>
    buildElevationProfile(input({ points: road(1000, 5), segments, ...over }), 1000)!.segments;

  it("fits, truncates or drops the label by the room in the box", () => {
    const [long, whole, narrow, tiny] = boxes([
      seg(1, 100, 200, "Col de la Ridge"),
      seg(2, 300, 400, "Hill climbs"),
      seg(3, 500, 532, "Short"),
      seg(4, 600, 600.4, "Gone"),
    ]);
    expect(long.x2 - long.x1).toBe(99);
    expect(long.label).toBe("COL DE LA…");
    expect(whole.label).toBe("HILL CLIMBS");
    expect(narrow.label).toBe("");
    expect(tiny).toBeUndefined();
  });

  it("stands the label 11 px over the highest point and the box 12 px over the label", () => {
    const [labelled, bare] = boxes([seg(1, 100, 200, "Climb"), seg(2, 500, 520, "X")]);
    const yTop = (ele: number) => 104 - ((ele - (100 - 2.5)) / 57.5) * 80;
    expect(labelled.baseline).toBeCloseTo(yTop(110) - 11, 9);
    expect(labelled.top).toBeCloseTo(yTop(110) - 11 - 12 + 0.5, 9);
    expect(bare.top).toBe(24.5);
    const [high] = boxes([seg(1, 900, 1000, "Top")]);
    expect(high.baseline).toBeCloseTo(Math.max(12, yTop(150) - 11), 9);
  });

  it("falls back to y 24 when no point lies within, and keeps the top at least 0.5", () => {
    const [outside] = boxes([seg(1, 2000, 2100, "Beyond")], { points: road(1000, 5) });
    // drawn wherever X places it, even past the route's end
    expect(outside.x1).toBe(2000.5);
    expect(outside.baseline).toBe(13);
    expect(outside.top).toBe(1.5);
  });

  it("emphasises only the named segment while it is active", () => {
    const segments = [seg(1, 100, 200, "One"), seg(2, 300, 400, "Two")];
    expect(
      boxes(segments, { segmentName: "Two", segmentState: "active" }).map((b) => b.isActive),
    ).toEqual([false, true]);
    expect(
      boxes(segments, { segmentName: "Two", segmentState: "approaching" }).map((b) => b.isActive),
    ).toEqual([false, false]);
  });
});

describe("elevation profile robustness", () => {
  it.each([0, Number.NaN])("a width of %s gives no hatching and finite coordinates", (w) => {
    const m = buildElevationProfile(
      input({
        points: road(1000, 5),
        segments: [{ id: 1, name: "A", startDistanceMeters: 0, endDistanceMeters: 500 }],
      }),
      w,
    )!;
    expect(m.hatching).toEqual(["", "", ""]);
    expect(JSON.stringify(m)).not.toMatch(/NaN|null/);
  });
});
