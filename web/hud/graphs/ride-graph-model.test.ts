import { describe, expect, it } from "vitest";
import type {
  GhostInterval,
  PlanInterval,
  SparklineSample,
  WorkoutPlan,
} from "../../shared/records";
import { buildRideGraphFrame, hrPct, yOfPct, type RideGraphInput } from "./ride-graph-model";
import { runPoints, TraceLines } from "./trace-lines";

const NOW_MS = 1_700_000_000_000;

const iv = (
  durationSeconds: number,
  pct: number,
  over: Partial<PlanInterval> = {},
): PlanInterval => ({
  durationSeconds,
  powerStartPct: pct,
  powerEndPct: pct,
  intervalType: "steady",
  ...over,
});

function input(plan: WorkoutPlan, over: Partial<RideGraphInput> = {}): RideGraphInput {
  return {
    workoutPlan: plan,
    currentIntervalIndex: 0,
    intervalElapsed: 0,
    currentInterval: { index: over.currentIntervalIndex ?? 0 },
    ghostIntervals: null,
    elapsed: 0,
    sparklineData: [],
    fthr: null,
    ...over,
  };
}

/** One drawing as a freshly mounted graph makes it: its frame and the traces it lays out. */
function buildRideGraph(i: RideGraphInput, width: number, nowMs: number) {
  const frame = buildRideGraphFrame(i, width, nowMs);
  const t = new TraceLines().update(i.sparklineData, i.fthr, frame.traceTransform.layoutScale);
  return {
    ...frame,
    powerTraces: t.power.map((r) => runPoints(r)),
    hrTraces: t.hr.map((r) => runPoints(r)),
  };
}

const spans = (blocks: { t0: number; t1: number }[]) => blocks.map((b) => [b.t0, b.t1]);
const labels = (m: ReturnType<typeof buildRideGraph>) => m.minuteLabels.map((l) => l.text);

/** Every number a drawing writes must be finite. */
function expectNoNaN(model: unknown) {
  const text = JSON.stringify(model, (_k, v) =>
    typeof v === "number" && !Number.isFinite(v) ? "BAD" : v,
  );
  expect(text).not.toMatch(/NaN|Infinity|BAD/);
}

describe("ride graph: the worked example", () => {
  const plan: WorkoutPlan = {
    intervals: [
      iv(300, 40, { intervalType: "ramp", powerEndPct: 70 }),
      iv(600, 90),
      iv(120, 50, { isFree: true }),
      iv(300, 60),
    ],
  };
  const run = (width: number) =>
    buildRideGraph(
      input(plan, { currentIntervalIndex: 1, intervalElapsed: 100, elapsed: 400 }),
      width,
      NOW_MS,
    );

  it("spans the plan, draws the blocks and marks the current one in its zone colour", () => {
    const m = run(1320);
    expect(m.windowStart).toBe(0);
    expect(m.windowSpan).toBe(1320);
    expect(spans(m.rawBlocks)).toEqual([
      [0, 300],
      [300, 900],
      [1020, 1320],
    ]);
    expect(m.currentBlockIndex).toBe(1);
    expect(m.current?.colour).toBe("#EAB308");
    expect(yOfPct(40)).toBeCloseTo(77.76, 9);
    expect(yOfPct(70)).toBeCloseTo(58.08, 9);
    expect(yOfPct(60)).toBeCloseTo(64.64, 9);
    expect(m.overlays).toEqual([]);
    // the current block is drawn in its own pass, the others in theirs
    expect(m.blocks.shapes.match(/Z/g)).toHaveLength(2);
    expect(m.current?.paths.shapes.match(/Z/g)).toHaveLength(1);
  });

  it.each([1320, 660])(
    "puts the summit, now line, FTP line and labels in place at width %i",
    (w) => {
      const m = run(w);
      expect(m.summit?.cx).toBeCloseTo((600 / 1320) * w, 9);
      expect(m.summit?.baseY).toBeCloseTo(42.96, 9);
      expect(m.nowLine.top).toBeCloseTo(44.96, 9);
      expect(m.nowLine.x).toBe(Math.floor((400 / 1320) * w + 0.5) + 0.5);
      expect(m.ftpY).toBe(38.5);
      expect(labels(m)).toEqual(["0", "10", "20"]);
      expect(m.minuteLabels[0]).toEqual({ x: 3, anchor: "start", text: "0" });
      expectNoNaN(m);
    },
  );
});

describe("ride graph: window and minute labels", () => {
  it("shows a base ride's hour centred on now", () => {
    const m = buildRideGraph(
      input({ intervals: [iv(7200, 60)], isBaseRide: true }, { elapsed: 600 }),
      3600,
      NOW_MS,
    );
    expect([m.windowStart, m.windowSpan]).toEqual([-1200, 3600]);
    // 2400 s falls on the right edge and is not drawn
    expect(m.minuteLabels).toEqual([
      { x: 1200, anchor: "middle", text: "0" },
      { x: 1800, anchor: "middle", text: "10" },
      { x: 2400, anchor: "middle", text: "20" },
      { x: 3000, anchor: "middle", text: "30" },
    ]);
  });

  it.each([
    [2700, ["0", "10", "20", "30", "40"]],
    [4800, ["0", "10", "20", "30", "40", "50", "60", "70"]],
    [5400, ["0", "15", "30", "45", "60", "75"]],
  ])("a plan of %i s is labelled %j", (total, expected) => {
    expect(labels(buildRideGraph(input({ intervals: [iv(total, 60)] }), 1000, NOW_MS))).toEqual(
      expected,
    );
  });

  it("stretches past the plan's end so now stays at the right edge", () => {
    const m = buildRideGraph(
      input({ intervals: [iv(600, 60)] }, { elapsed: 1200, intervalElapsed: 1200 }),
      600,
      NOW_MS,
    );
    expect(m.windowSpan).toBe(1200);
    expect(m.nowLine.x).toBe(600.5);
    expect(spans(m.rawBlocks)).toEqual([[0, 1200]]);
  });
});

describe("ride graph: a current interval that runs long", () => {
  const A = iv(300, 50, { label: "A" });
  const B = iv(300, 60, { label: "B" });

  it("per-interval: grows the current block and moves the later ones right", () => {
    const m = buildRideGraph(
      input(
        { intervals: [A, iv(300, 80), B] },
        { currentIntervalIndex: 1, intervalElapsed: 400, elapsed: 700 },
      ),
      1000,
      NOW_MS,
    );
    expect(spans(m.rawBlocks)).toEqual([
      [0, 300],
      [300, 700],
      [700, 1000],
    ]);
    expect(m.currentBlockIndex).toBe(1);
  });

  it("voice plan: base blocks keep their lengths, later voice overlays move right", () => {
    const plan: WorkoutPlan = {
      intervals: [A, iv(60, 100, { isVoice: true }), B, iv(60, 120, { isVoice: true })],
    };
    const m = buildRideGraph(
      input(plan, { currentIntervalIndex: 1, intervalElapsed: 100, elapsed: 400 }),
      1000,
      NOW_MS,
    );
    expect(spans(m.rawBlocks)).toEqual([
      [0, 300],
      [300, 600],
    ]);
    expect(m.currentBlockIndex).toBe(1);
    expect(m.rawOverlays.map((o) => [o.kind, o.t0, o.t1])).toEqual([
      ["voice", 300, 400],
      ["voice", 700, 760],
    ]);
    // the window follows the planned total, not the stretched one
    expect(m.windowSpan).toBe(720);
  });

  it("voice plan: the last base block reaches out to the position once the ride passes its end", () => {
    const plan: WorkoutPlan = {
      intervals: [A, iv(60, 100, { isVoice: true }), B, iv(60, 120, { isVoice: true })],
    };
    const m = buildRideGraph(
      input(plan, { currentIntervalIndex: 3, intervalElapsed: 200, elapsed: 860 }),
      1000,
      NOW_MS,
    );
    expect(spans(m.rawBlocks)).toEqual([
      [0, 300],
      [300, 860],
    ]);
    expect(m.currentBlockIndex).toBe(1);
  });

  it("voice plan: kJ voice intervals show as done before the current one and not after", () => {
    const kjVoice = (pct: number) => iv(100, pct, { isVoice: true, kilojouleTarget: 0 });
    const plan: WorkoutPlan = {
      intervals: [kjVoice(70), A, kjVoice(80), kjVoice(90)],
      baseIntervals: [A],
    };
    const m = buildRideGraph(
      input(plan, { currentIntervalIndex: 2, intervalElapsed: 40, elapsed: 440 }),
      1000,
      NOW_MS,
    );
    expect(m.rawOverlays.map((o) => [o.kind, o.t0, o.t1])).toEqual([
      ["kj", 0, 100],
      ["kj-live", 400, 440],
    ]);
    // the position sits half a second behind the time spent, never before the interval's start
    expect(spans(m.rawBlocks)).toEqual([[0, 439.5]]);
  });

  it("kJ target: blocks keep their planned lengths and only the live overlay grows", () => {
    const m = buildRideGraph(
      input(
        { intervals: [A, iv(300, 80, { kilojouleTarget: 50 }), B] },
        { currentIntervalIndex: 1, intervalElapsed: 400, elapsed: 700 },
      ),
      1000,
      NOW_MS,
    );
    expect(spans(m.rawBlocks)).toEqual([
      [0, 300],
      [300, 600],
      [600, 900],
    ]);
    expect(m.currentBlockIndex).toBe(2);
    expect(m.rawOverlays).toEqual([{ t0: 300, t1: 700, p0: 80, p1: 80, kind: "kj-live" }]);
    expect(m.overlays[0].className).toBe("kj-pulse");
  });

  it("kJ target: a live overlay narrower than its two insets is not drawn", () => {
    const m = buildRideGraph(
      input(
        { intervals: [A, iv(300, 80, { kilojouleTarget: 50 })] },
        { currentIntervalIndex: 1, intervalElapsed: 1, elapsed: 301 },
      ),
      600,
      NOW_MS,
    );
    expect(m.overlays[0].paths.shapes).toBe("");
  });
});

describe("ride graph: other layouts", () => {
  it("draws a steady-power plan as one paper block, never in a zone colour", () => {
    const plan: WorkoutPlan = {
      intervals: [iv(600, 50), iv(1800, 70)],
      isSteadyPower: true,
      steadyPowerPct: 72,
    };
    const m = buildRideGraph(input(plan, { currentIntervalIndex: 1, elapsed: 900 }), 1000, NOW_MS);
    expect(m.rawBlocks).toEqual([{ t0: 0, t1: 2400, p0: 72, p1: 72 }]);
    expect(m.current).toBeNull();
  });

  it("marks only kJ and voice intervals as overlays in the per-interval layout", () => {
    const plan: WorkoutPlan = {
      intervals: [
        iv(100, 50, { kilojouleTarget: 10 }),
        iv(100, 60),
        iv(100, 70, { kilojouleTarget: 10 }),
      ],
    };
    const m = buildRideGraph(
      input(plan, {
        currentIntervalIndex: 1,
        currentInterval: { index: 1, isVoiceInterval: true },
        elapsed: 150,
      }),
      300,
      NOW_MS,
    );
    expect(m.rawOverlays.map((o) => o.kind)).toEqual(["kj", "voice", "kj"]);
    expect(m.rawBlocks).toEqual([]);
    // the summit stands on voice overlays too, never on kJ ones
    expect(m.summit?.cx).toBe(150);
  });

  it("flattens blocks above about 155.5 % at y 2 and leaves out a summit near an edge", () => {
    expect(yOfPct(200)).toBe(2);
    const m = buildRideGraph(
      input({ intervals: [iv(10, 200), iv(990, 50)] }, { currentIntervalIndex: 1 }),
      100,
      NOW_MS,
    );
    expect(m.summit).toBeNull();
  });

  it("puts the summit on the earlier of two equal blocks", () => {
    const m = buildRideGraph(
      input({ intervals: [iv(100, 80), iv(100, 50), iv(100, 80)] }),
      300,
      NOW_MS,
    );
    expect(m.summit?.cx).toBe(50);
  });
});

describe("ride graph: heart-rate mode", () => {
  const plan: WorkoutPlan = { intervals: [iv(600, 60), iv(600, 80)] };

  it("maps heart rate without and with an FTHR", () => {
    expect(hrPct(130, null)).toBe(75);
    expect(hrPct(130, 160)).toBe(81.25);
    expect(hrPct(40, null)).toBe(0);
    expect(hrPct(400, 160)).toBe(165);
  });

  it("draws an open band to the plot top, no blocks and a now line from the top", () => {
    const m = buildRideGraph(
      input(plan, {
        currentInterval: { index: 0, hrTargetLowBpm: 130 },
        elapsed: 100,
        sparklineData: [
          { elapsed: 0, powerPct: null, heartRate: 120 },
          { elapsed: 1, powerPct: null, heartRate: 121 },
        ],
      }),
      600,
      NOW_MS,
    );
    expect(m.heartRateMode).toBe(true);
    expect(m.hrBand).toEqual({ top: 22, bottom: yOfPct(75), topLineY: null, bottomLineY: 54.5 });
    expect(m.rawBlocks).toEqual([]);
    expect(m.overlays).toEqual([]);
    expect(m.summit).toBeNull();
    expect(m.nowLine.top).toBe(22);
    expect(m.hrTraces).toHaveLength(1);
  });

  it("closes the band with a top line against the FTHR, and drops it when inverted", () => {
    const m = buildRideGraph(
      input(plan, {
        currentInterval: { index: 0, hrTargetLowBpm: 128, hrTargetHighBpm: 144 },
        fthr: 160,
      }),
      600,
      NOW_MS,
    );
    expect(m.hrBand?.top).toBeCloseTo(yOfPct(90), 9);
    expect(m.hrBand?.bottom).toBeCloseTo(yOfPct(80), 9);
    expect(m.hrBand?.topLineY).toBe(Math.floor(yOfPct(90) + 0.5) + 0.5);
    const inverted = buildRideGraph(
      input(plan, {
        currentInterval: { index: 0, hrTargetLowBpm: 150, hrTargetHighBpm: 140 },
        fthr: 160,
      }),
      600,
      NOW_MS,
    );
    expect(inverted.hrBand).toBeNull();
  });
});

describe("ride graph: ghosts and traces", () => {
  const ghost = (over: Partial<GhostInterval>): GhostInterval => ({
    startedAt: NOW_MS - 30_000,
    expiresAt: NOW_MS + 60_000,
    durationSeconds: 60,
    powerStartPct: 50,
    powerEndPct: 90,
    ...over,
  });

  it("places a ghost where the ride was when it began, and leaves expired ones out", () => {
    const m = buildRideGraph(
      input(
        { intervals: [iv(600, 60)] },
        {
          elapsed: 100,
          ghostIntervals: [
            ghost({}),
            ghost({ intervalType: "ramp" }),
            ghost({ expiresAt: NOW_MS - 1 }),
            ghost({ startedAt: NOW_MS + 5_000 }),
            ghost({ startedAt: NOW_MS - 500_000 }),
          ],
        },
      ),
      600,
      NOW_MS,
    );
    expect(m.rawGhosts).toEqual([
      { t0: 70, t1: 130, p0: 50, p1: 50 },
      { t0: 70, t1: 130, p0: 50, p1: 90 },
      { t0: 100, t1: 160, p0: 50, p1: 50 },
      { t0: 0, t1: 60, p0: 50, p1: 50 },
    ]);
    expect(m.ghosts?.shapes.match(/Z/g)).toHaveLength(4);
    const later = buildRideGraph(
      input({ intervals: [iv(600, 60)] }, { ghostIntervals: [ghost({})] }),
      600,
      NOW_MS + 60_001,
    );
    expect(later.ghosts).toBeNull();
  });

  it("breaks traces at missing values and draws none from a single sample", () => {
    const samples: SparklineSample[] = [
      { elapsed: 0, powerPct: 50, heartRate: 100 },
      { elapsed: 1, powerPct: null, heartRate: 100 },
      { elapsed: 2, powerPct: 0, heartRate: null },
      { elapsed: 3, powerPct: 125, heartRate: null },
    ];
    const m = buildRideGraph(
      input({ intervals: [iv(100, 60)] }, { sparklineData: samples }),
      100,
      NOW_MS,
    );
    expect(m.powerTraces).toEqual(["2,104 3,22"]);
    expect(m.hrTraces).toHaveLength(1);
    expect(m.hrTraces[0].split(" ")).toHaveLength(2);
    const one = buildRideGraph(
      input({ intervals: [iv(100, 60)] }, { sparklineData: samples.slice(0, 1) }),
      100,
      NOW_MS,
    );
    expect([one.powerTraces, one.hrTraces]).toEqual([[], []]);
  });
});

describe("ride graph: robustness", () => {
  it("an empty plan still draws the FTP line, now line from the top and labels", () => {
    const m = buildRideGraph(
      input({ intervals: [] }, { currentIntervalIndex: 3, elapsed: 90 }),
      800,
      NOW_MS,
    );
    expect(m.rawBlocks).toEqual([]);
    expect(m.summit).toBeNull();
    expect(m.nowLine).toEqual({ x: 800.5, top: 22 });
    expect(labels(m)).toEqual(["0"]);
    expectNoNaN(m);
  });

  it("a bogus plan length makes no more labels than pixels, all inside the graph", () => {
    const m = buildRideGraph(
      input({ intervals: [iv(1e8, 60)] }, { currentIntervalIndex: 0, elapsed: 90 }),
      400,
      NOW_MS,
    );
    expect(m.minuteLabels.length).toBeLessThanOrEqual(402);
    expect(m.minuteLabels.every((l) => l.x <= 400 - 8)).toBe(true);
    expectNoNaN(m);
  });

  it("an index past the end counts as the last interval", () => {
    const m = buildRideGraph(
      input({ intervals: [iv(300, 50), iv(300, 95)] }, { currentIntervalIndex: 7, elapsed: 450 }),
      600,
      NOW_MS,
    );
    expect(m.currentBlockIndex).toBe(1);
    expect(m.current?.colour).toBe("#F97316");
  });

  it.each([0, Number.NaN, -5])("a container of width %s gives finite coordinates", (w) => {
    const plan: WorkoutPlan = {
      intervals: [iv(300, 50), iv(300, 80, { kilojouleTarget: 5 }), iv(100, 60, { isVoice: true })],
    };
    const m = buildRideGraph(
      input(plan, {
        currentIntervalIndex: 1,
        intervalElapsed: 30,
        elapsed: 330,
        ghostIntervals: [
          {
            startedAt: NOW_MS,
            expiresAt: NOW_MS,
            durationSeconds: 10,
            powerStartPct: 50,
            powerEndPct: 50,
          },
        ],
        sparklineData: [
          { elapsed: 0, powerPct: 10, heartRate: 90 },
          { elapsed: 1, powerPct: 12, heartRate: 91 },
        ],
      }),
      w,
      NOW_MS,
    );
    expect(m.width).toBe(0);
    expect(m.minuteLabels).toEqual([]);
    expectNoNaN(m);
  });

  it("a workout plan without intervals draws nothing but the marks", () => {
    const m = buildRideGraph(input({} as WorkoutPlan, { currentIntervalIndex: 0 }), 500, NOW_MS);
    expect(m.rawBlocks).toEqual([]);
    expectNoNaN(m);
  });
});
