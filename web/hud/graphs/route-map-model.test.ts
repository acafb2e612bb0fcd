import { describe, expect, it } from "vitest";
import type { BoundingBox, Landmark, RoutePoint } from "../../shared/records";
import { buildRouteMap, chevronCount, type RouteMapInput } from "./route-map-model";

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
      points: [pt(45, 6), pt(45.5, 6), pt(46, 6)],
    });
    expect(xy(m.line).map(([x]) => x)).toEqual([12, 12, 12]);
    expect(xy(m.line).map(([, y]) => y)).toEqual([288, 150, 12]);
  });

  it("draws a due east-west route as a horizontal line at y 12", () => {
    const m = map({
      boundingBox: { minLat: 45, maxLat: 45, minLon: 6, maxLon: 7 },
      points: [pt(45, 6), pt(45, 6.5), pt(45, 7)],
    });
    expect(xy(m.line)).toEqual([
      [12, 12],
      [195, 12],
      [378, 12],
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
