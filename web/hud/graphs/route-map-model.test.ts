import { describe, expect, it } from "vitest";
import type { BoundingBox, Landmark, RoutePoint } from "../../shared/records";
import { buildRouteMap, chevronCount, thinLine, type RouteMapInput } from "./route-map-model";

const pt = (lat: number, lon: number, ele = 0): RoutePoint => ({ lat, lon, ele, dist: 0 });
const BOX: BoundingBox = { minLat: 45, maxLat: 46, minLon: 6, maxLon: 7 };

function map(over: Partial<RouteMapInput>) {
  return buildRouteMap({
    boundingBox: BOX,
    points: [pt(45, 6), pt(46, 7)],
    currentLat: 45.5,
    currentLon: 6.5,
    ...over,
  })!;
}
const xy = (line: string) => line.split(" ").map((p) => p.split(",").map(Number));

describe("route map projection", () => {
  it("stretches the box to the inner area, north up and east right", () => {
    const m = map({});
    expect(xy(m.line)).toEqual([
      [12, 288],
      [378, 12],
    ]);
    expect(m.rider).toEqual({ x: 195, y: 150 });
    expect(m.start).toEqual({ x: 12, y: 288 });
  });

  it("draws a due north-south route as a vertical line at x 12", () => {
    const m = map({
      boundingBox: { minLat: 45, maxLat: 46, minLon: 6, maxLon: 6 },
      points: [pt(45, 6), pt(46, 6), pt(45.5, 6)],
    });
    expect(xy(m.line).map(([x]) => x)).toEqual([12, 12, 12]);
    expect(xy(m.line).map(([, y]) => y)).toEqual([288, 12, 150]);
  });

  it("draws a due east-west route as a horizontal line at y 12", () => {
    const m = map({
      boundingBox: { minLat: 45, maxLat: 45, minLon: 6, maxLon: 7 },
      points: [pt(45, 6), pt(45, 7), pt(45, 6.5)],
    });
    expect(xy(m.line)).toEqual([
      [12, 12],
      [378, 12],
      [195, 12],
    ]);
  });

  it("does not hold the rider inside the box", () => {
    expect(map({ currentLat: 44, currentLon: 8 }).rider).toEqual({ x: 744, y: 564 });
  });

  it("marks the first of two equally high points as the summit", () => {
    const m = map({ points: [pt(45, 6, 10), pt(45.5, 6.5, 30), pt(46, 7, 30)] });
    expect(m.summit).toEqual({ x: 195, y: 150 });
  });
});

describe("route map chevrons", () => {
  it.each([
    [1, 2],
    [159, 2],
    [160, 2],
    [240, 3],
    [320, 4],
    [400, 5],
    [2000, 5],
  ])("a route of %i points gets %i chevrons", (points, count) => {
    expect(chevronCount(points)).toBe(count);
    const pts = Array.from({ length: points }, (_, i) => pt(45 + i / points, 6 + i / points));
    expect(map({ points: pts }).chevrons).toHaveLength(count);
  });

  it("points along the direction of travel in screen coordinates", () => {
    const east = Array.from({ length: 10 }, (_, i) => pt(45.5, 6 + i / 10));
    const south = Array.from({ length: 10 }, (_, i) => pt(46 - i / 10, 6.5));
    expect(map({ points: east }).chevronAngles).toEqual([0, 0]);
    expect(map({ points: south }).chevronAngles).toEqual([90, 90]);
    expect(map({ points: [...south].reverse() }).chevronAngles).toEqual([-90, -90]);
  });

  it("uses the ends in place of missing neighbours; a single point points right", () => {
    const m = map({ points: [pt(45.5, 6.5)] });
    expect(m.chevronAngles).toEqual([0, 0]);
    expect(m.chevrons[0]).toBe("translate(195,150) rotate(0)");
    // 3 points: chevron j = 1 and 2, neighbours clipped to 0 and 2
    const three = map({ points: [pt(45, 6), pt(45, 6.5), pt(46, 7)] });
    const angle = (Math.atan2(12 - 288, 378 - 12) * 180) / Math.PI;
    expect(three.chevronAngles).toEqual([angle, angle]);
  });
});

describe("route map landmarks", () => {
  const lm = (name: string, lat: number, lon: number, onRoute?: boolean): Landmark => ({
    name,
    lat,
    lon,
    onRoute,
  });

  it("keeps landmarks inside the whole box, inset included, and drops those beyond it", () => {
    // one degree is 366 px across and 276 px down: 12 px is about 0.0328° and 0.0435°
    const m = map({
      landmarks: [
        lm("inset west", 45.5, 5.98),
        lm("beyond west", 45.5, 5.96),
        lm("inset north", 46.04, 6.5),
        lm("beyond north", 46.05, 6.5),
        lm("Inset South", 44.96, 6.5, true),
        lm("beyond east", 45.5, 7.04),
      ],
    });
    expect(m.landmarks.map((l) => [l.name, l.onRoute])).toEqual([
      ["INSET WEST", false],
      ["INSET NORTH", false],
      ["INSET SOUTH", true],
    ]);
  });
});

describe("route map robustness", () => {
  it("draws the box without route marks for an empty route", () => {
    const m = map({ points: [] });
    expect([m.line, m.chevrons, m.start, m.summit]).toEqual(["", [], null, null]);
    expect(m.rider).toEqual({ x: 195, y: 150 });
  });

  it("draws nothing without a bounding box, and finite numbers for a degenerate one", () => {
    expect(
      buildRouteMap({ boundingBox: undefined, points: [], currentLat: 0, currentLon: 0 }),
    ).toBeNull();
    const m = map({ boundingBox: { minLat: 45, maxLat: Number.NaN, minLon: 6, maxLon: 7 } });
    expect(m).toBeNull();
    const flat = map({
      boundingBox: { minLat: 45, maxLat: 45, minLon: 6, maxLon: 6 },
      points: [pt(45, 6)],
    });
    expect(JSON.stringify(flat)).not.toMatch(/NaN|Infinity/);
  });
});

describe("route map line", () => {
  /** A recorded track: `n` points round a wobbly loop, far more than the map has pixels. */
  const track = (n: number) =>
    Array.from({ length: n }, (_, i) => {
      const a = (2 * Math.PI * i) / n;
      return pt(45.5 + 0.4 * Math.sin(a) + 0.01 * Math.sin(40 * a), 6.5 + 0.4 * Math.cos(a));
    });
  /** Distance from point i to the segment a-b. */
  const toSegment = (xs: Float64Array, ys: Float64Array, i: number, a: number, b: number) => {
    const dx = xs[b] - xs[a];
    const dy = ys[b] - ys[a];
    const px = xs[i] - xs[a];
    const py = ys[i] - ys[a];
    const f = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy || 1)));
    return Math.hypot(px - f * dx, py - f * dy);
  };

  it("leaves out only points within the tolerance of the line drawn past them", () => {
    const n = 20_000;
    const xs = Float64Array.from({ length: n }, (_, i) => 200 + 150 * Math.cos(i / 3000));
    const ys = Float64Array.from(
      { length: n },
      (_, i) => 150 + 120 * Math.sin(i / 3000) + Math.sin(i / 40),
    );
    const kept = thinLine(xs, ys, 0.1);
    expect(kept[0]).toBe(0);
    expect(kept.at(-1)).toBe(n - 1);
    expect(kept.length).toBeLessThan(n / 4);
    let worst = 0;
    for (let k = 0; k + 1 < kept.length; k++)
      for (let i = kept[k] + 1; i < kept[k + 1]; i++)
        worst = Math.max(worst, toSegment(xs, ys, i, kept[k], kept[k + 1]));
    expect(worst).toBeLessThanOrEqual(0.1);
    expect(thinLine(xs.subarray(0, 2), ys.subarray(0, 2), 0.1)).toEqual([0, 1]);
  });

  it("thins a long track to what the map's device pixels can show", () => {
    const points = track(20_000);
    const drawn = (ratio: number) =>
      xy(buildRouteMap({ boundingBox: BOX, points, currentLat: 0, currentLon: 0 }, ratio)!.line);
    const one = drawn(1);
    const two = drawn(2);
    expect(one.length).toBeLessThan(points.length / 4);
    expect(two.length).toBeGreaterThan(one.length); // a finer pixel keeps more
    // The start (lat 45.5, lon 6.9) stays where the projection puts it.
    expect(one[0][0]).toBeCloseTo(12 + 0.9 * 366, 9);
    expect(one[0][1]).toBeCloseTo(12 + 0.5 * 276, 9);
  });
});
