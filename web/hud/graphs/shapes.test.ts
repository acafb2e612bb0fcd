import { describe, expect, it } from "vitest";
import {
  mulberry32,
  shadowBand,
  summitTransform,
  summitWidth,
  type ShadowBandInput,
} from "./shapes";

const RIDE: ShadowBandInput = {
  width: 1280,
  height: 200,
  meanFromBottom: 110,
  softness: 26,
  seed: 1196574209,
};
const PROFILE: ShadowBandInput = {
  width: 1280,
  height: 200,
  meanFromBottom: 110,
  seed: 1381254401,
};

/** The curves of a band path as [start, control 1, control 2, end] y values. */
function curveYs(path: string): number[][] {
  const out: number[][] = [];
  let prevY = Number(/^M[-\d.e]+,([-\d.e]+)/.exec(path)![1]);
  for (const m of path.matchAll(/C[-\d.e]+,([-\d.e]+) [-\d.e]+,([-\d.e]+) [-\d.e]+,([-\d.e]+)/g)) {
    out.push([prevY, Number(m[1]), Number(m[2]), Number(m[3])]);
    prevY = Number(m[3]);
  }
  return out;
}

describe("mulberry32", () => {
  it("repeats its sequence for a seed and stays within [0, 1)", () => {
    const a = mulberry32(42);
    const b = mulberry32(42);
    const seqA = Array.from({ length: 1000 }, a);
    expect(Array.from({ length: 1000 }, b)).toEqual(seqA);
    expect(seqA.every((u) => u >= 0 && u < 1)).toBe(true);
    expect(new Set(seqA).size).toBe(1000);
    // the seed is taken as unsigned 32 bits
    expect(mulberry32(-1)()).toBe(mulberry32(4294967295)());
  });
});

describe("shadow band", () => {
  it("is the same band for the same seed and width, and another for another seed or width", () => {
    expect(shadowBand(RIDE).path).toBe(shadowBand({ ...RIDE }).path);
    expect(shadowBand(PROFILE).path).not.toBe(shadowBand(RIDE).path);
    expect(shadowBand({ ...RIDE, width: 1281 }).path).not.toBe(shadowBand(RIDE).path);
  });

  it.each([
    ["ride graph", RIDE],
    ["elevation profile", PROFILE],
    ["narrow", { ...PROFILE, width: 300 }],
    ["many seeds", { ...PROFILE, seed: 7 }],
  ])("%s: spans past both blur margins and keeps the amplitude bound", (_name, input) => {
    for (let seed = input.seed; seed < input.seed + 50; seed++) {
      const band = shadowBand({ ...input, seed });
      const g = 4 * (input.softness ?? 7);
      const W = input.width;
      const xs = band.points.map((p) => p.x);
      expect(xs[0]).toBeLessThanOrEqual(-g);
      expect(xs[xs.length - 1]).toBeGreaterThan(W + g);
      expect(xs[xs.length - 2]).toBeLessThanOrEqual(W + g);
      for (let i = 1; i < xs.length; i++) expect(xs[i]).toBeGreaterThan(xs[i - 1]);

      const y0 = input.height - input.meanFromBottom;
      const bound = Math.min(32, 0.07 * W);
      const ys = band.points.map((p) => p.y);
      const swing = Math.max(...ys) - Math.min(...ys);
      expect(swing).toBeLessThanOrEqual(bound + 1e-9);
      expect(swing).toBeGreaterThanOrEqual(0.75 * bound - 1e-9);
      // crests and troughs alternate around the mean line
      for (let i = 1; i < ys.length; i++)
        expect(Math.sign(ys[i] - y0)).toBe(-Math.sign(ys[i - 1] - y0));
      // horizontal tangents at every crest and trough
      for (const [start, c1, c2, end] of curveYs(band.path)) {
        expect(c1).toBe(start);
        expect(c2).toBe(end);
      }
      expect(
        band.path.endsWith(
          `L${xs[xs.length - 1]},${input.height + g}L${xs[0]},${input.height + g}Z`,
        ),
      ).toBe(true);
    }
  });

  it("bounds the amplitude by depth above about 457 px and by 7 % of the width below", () => {
    const swing = (width: number) => {
      const ys = shadowBand({ ...PROFILE, width }).points.map((p) => p.y);
      return Math.max(...ys) - Math.min(...ys);
    };
    expect(swing(2000)).toBeLessThanOrEqual(32);
    expect(swing(2000)).toBeGreaterThanOrEqual(24);
    expect(swing(200)).toBeLessThanOrEqual(14);
  });

  it("draws a width of 0 as for width 1, and sets the blur from the softness", () => {
    const zero = shadowBand({ ...RIDE, width: 0 });
    expect(zero.path).toBe(shadowBand({ ...RIDE, width: 1 }).path);
    expect(zero.width).toBe(1);
    expect(zero.filter).toEqual({ x: -104, y: -104, width: 209, height: 408 });
    expect([zero.blurX, zero.blurY]).toEqual([0.7 * 26, 26]);
    expect(shadowBand({ ...RIDE, width: Number.NaN }).path).toBe(zero.path);
  });
});

describe("summit glyph placement", () => {
  /** Applies "translate(a,b) scale(q)" to a design-box point. */
  function place(transform: string, x: number, y: number): [number, number] {
    const [, tx, ty, q] = /translate\(([-\d.e]+),([-\d.e]+)\) scale\(([-\d.e]+)\)/
      .exec(transform)!
      .map(Number);
    return [tx + x * q, ty + y * q];
  }

  it.each([
    [6, 11],
    [8, 14.666666666666666],
  ])("a glyph %i px high is %f px wide, its base on baseY and centred on cx", (height, width) => {
    expect(summitWidth(height)).toBeCloseTo(width, 9);
    const t = summitTransform(100, 50, height);
    const [lx, ly] = place(t, 0, 153);
    const [rx] = place(t, 286, 153);
    const [, top] = place(t, 126, 1);
    expect(lx).toBeCloseTo(100 - width / 2, 9);
    expect(rx).toBeCloseTo(100 + width / 2, 9);
    expect(ly).toBeCloseTo(50, 9);
    expect(top).toBeCloseTo(50 - (152 * height) / 156, 9);
  });
});
