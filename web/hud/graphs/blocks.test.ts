import { describe, expect, it } from "vitest";
import type { PlanInterval } from "../../shared/records";
import {
  blockPaths,
  blockTopAt,
  highestBlock,
  mergeBaseIntervals,
  zoneColour,
  type GraphBlock,
} from "./blocks";

const iv = (over: Partial<PlanInterval>): PlanInterval => ({
  durationSeconds: 100,
  powerStartPct: 60,
  powerEndPct: 60,
  intervalType: "steady",
  label: "Main",
  ...over,
});

/** The x coordinates at which each subpath of `shapes` starts (its left side). */
function leftSides(shapes: string): number[] {
  return [...shapes.matchAll(/M([-\d.e]+),/g)].map((m) => Number(m[1]));
}
/** The x of the final vertical line of each subpath (its right side). */
function rightSides(shapes: string): number[] {
  return [...shapes.matchAll(/L([-\d.e]+),[-\d.e]+Z/g)].map((m) => Number(m[1]));
}

describe("base-interval merge", () => {
  it.each([
    ["equal flat steps merge", [iv({}), iv({ durationSeconds: 50 })], [[150, 60, 60]]],
    [
      "a 1 % step stays apart",
      [iv({}), iv({ powerStartPct: 61, powerEndPct: 61 })],
      [
        [100, 60, 60],
        [100, 61, 61],
      ],
    ],
    [
      "ramps of equal slope merge",
      [
        iv({ intervalType: "ramp", powerStartPct: 50, powerEndPct: 70 }),
        iv({ intervalType: "ramp", durationSeconds: 50, powerStartPct: 70, powerEndPct: 80 }),
      ],
      [[150, 50, 80]],
    ],
    [
      "ramps of different slope stay apart",
      [
        iv({ intervalType: "ramp", powerStartPct: 50, powerEndPct: 70 }),
        iv({ intervalType: "ramp", durationSeconds: 50, powerStartPct: 70, powerEndPct: 90 }),
      ],
      [
        [100, 50, 70],
        [50, 70, 90],
      ],
    ],
    ["flat steps merge even at 0 s", [iv({ durationSeconds: 0 }), iv({})], [[100, 60, 60]]],
    [
      "different labels never merge",
      [iv({}), iv({ label: "Other" })],
      [
        [100, 60, 60],
        [100, 60, 60],
      ],
    ],
    [
      "different free flags never merge",
      [iv({}), iv({ isFree: true })],
      [
        [100, 60, 60],
        [100, 60, 60],
      ],
    ],
    [
      "absent and null labels count as the same",
      [iv({ label: null }), iv({ label: undefined })],
      [[200, 60, 60]],
    ],
  ] as const)("%s", (_name, input, expected) => {
    const out = mergeBaseIntervals(input as unknown as PlanInterval[]);
    expect(out.map((i) => [i.durationSeconds, i.powerStartPct, i.powerEndPct])).toEqual(expected);
  });

  it("merges into an earlier merge and leaves the input untouched", () => {
    const input = [iv({}), iv({}), iv({})];
    const out = mergeBaseIntervals(input);
    expect(out).toHaveLength(1);
    expect(out[0].durationSeconds).toBe(300);
    expect(input[0].durationSeconds).toBe(100);
  });
});

describe("block path builder", () => {
  const X = (t: number) => t;
  const Y = (p: number) => 100 - p;
  const row: GraphBlock[] = [
    { t0: 0, t1: 100, p0: 50, p1: 50 },
    { t0: 100, t1: 200, p0: 50, p1: 50 },
    { t0: 200, t1: 300, p0: 50, p1: 50 },
  ];

  it("keeps the outer sides and insets the inner ones by 0.75 px", () => {
    const { shapes, edges } = blockPaths(row, X, Y, 104, 300);
    expect(leftSides(shapes)).toEqual([0, 100.75, 200.75]);
    expect(rightSides(shapes)).toEqual([99.25, 199.25, 300]);
    expect(edges.match(/M/g)).toHaveLength(3);
  });

  it("insets by position in the whole array when drawn in two passes", () => {
    const middle = blockPaths(row, X, Y, 104, 300, (_b, i) => i === 1);
    const rest = blockPaths(row, X, Y, 104, 300, (_b, i) => i !== 1);
    expect(leftSides(middle.shapes)).toEqual([100.75]);
    expect(rightSides(middle.shapes)).toEqual([199.25]);
    expect(leftSides(rest.shapes)).toEqual([0, 200.75]);
  });

  it("insets both sides of an alone block", () => {
    const { shapes } = blockPaths([row[0]], X, Y, 104, 300, undefined, true);
    expect(leftSides(shapes)).toEqual([0.75]);
    expect(rightSides(shapes)).toEqual([99.25]);
  });

  it("rounds a narrow block by half its width and drops one with no width left", () => {
    const narrow = blockPaths(
      [{ t0: 10, t1: 12, p0: 50, p1: 50 }],
      X,
      Y,
      104,
      300,
      undefined,
      true,
    );
    // inset width 0.5 px: radius 0.25, so the first corner starts 0.25 below the top
    expect(narrow.shapes).toContain("L10.75,50.25Q10.75,50 11,50");
    expect(
      blockPaths([{ t0: 10, t1: 11.5, p0: 50, p1: 50 }], X, Y, 104, 300, undefined, true).shapes,
    ).toBe("");
  });

  it("skips empty blocks and blocks beyond either edge by more than 2 px", () => {
    const out = blockPaths(
      [
        { t0: -10, t1: -2.5, p0: 50, p1: 50 },
        { t0: 50, t1: 50, p0: 50, p1: 50 },
        { t0: 302.5, t1: 400, p0: 50, p1: 50 },
        { t0: -10, t1: -1.5, p0: 50, p1: 50 },
      ],
      X,
      Y,
      104,
      300,
    );
    expect(leftSides(out.shapes)).toEqual([-9.25]);
  });

  it("slopes the top of a ramp with its edge 0.75 px inside", () => {
    const { shapes, edges } = blockPaths([{ t0: 0, t1: 100, p0: 0, p1: 50 }], X, Y, 104, 100);
    // slope m = -50/100 per px; radius 1
    expect(shapes).toBe("M0,104L0,101Q0,100 1,99.5L99,50.5Q100,50 100,51L100,104Z");
    expect(edges).toBe("M0.5,100.5L99.5,51");
  });
});

describe("highest block, zone colour and block top", () => {
  it("takes the greatest mean, the earlier on a tie, and ignores empty blocks", () => {
    expect(
      highestBlock([
        { t0: 0, t1: 100, p0: 60, p1: 100 },
        { t0: 100, t1: 200, p0: 80, p1: 80 },
        { t0: 300, t1: 300, p0: 200, p1: 200 },
      ]),
    ).toEqual({ t: 50, pct: 100 });
    expect(highestBlock([{ t0: 5, t1: 5, p0: 1, p1: 1 }])).toBeNull();
  });

  it.each([
    [55.9, "#6B7280"],
    [56, "#22C55E"],
    [76, "#EAB308"],
    [91, "#F97316"],
    [106, "#EF4444"],
    [121, "#A855F7"],
    [150.9, "#A855F7"],
    [151, "#6B7280"],
  ])("zone colour of %s is %s", (pct, colour) => {
    expect(zoneColour(pct)).toBe(colour);
  });

  it("takes the higher top on a border and none outside every block", () => {
    const Y = (p: number) => 100 - p;
    const blocks = [
      { t0: 0, t1: 100, p0: 40, p1: 40 },
      { t0: 100, t1: 200, p0: 70, p1: 90 },
    ];
    expect(blockTopAt(blocks, 100, Y)).toBe(30);
    expect(blockTopAt(blocks, 150, Y)).toBe(20);
    expect(blockTopAt(blocks, 250, Y)).toBeNull();
  });
});
