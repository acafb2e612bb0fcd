// The traces the ride graph keeps between drawings must be the traces drawn from scratch, at every
// drawing of a ride that goes through the real transport (sender, JSON text, receiver): gaps in
// the samples, a lost change and its resend, the FTHR latch, a ride past its plan's end, a new
// width, a new ride (a base ride, whose window moves).

import { describe, expect, it } from "vitest";
import { RideDataReceiver } from "../../ride/ride-data-receiver";
import { RideDataSender } from "../../ride/ride-data-sender";
import { continuesSparkline, extendSparkline } from "../../ride/sparkline-lineage";
import {
  startSnapshot,
  type RideSnapshot,
  type SparklineSample,
  type WorkoutPlan,
} from "../../shared/records";
import { buildRideGraphFrame, hrPct, yOfPct, type RideGraphFrame } from "./ride-graph-model";
import { runPoints, TraceLines, type Traces } from "./trace-lines";

const text = (t: Traces) => ({
  power: t.power.map((r) => runPoints(r)),
  hr: t.hr.map((r) => runPoints(r)),
});

/** The traces in px, as the transform places them. */
function placed(t: Traces, stretch: number, offset: number): number[][][] {
  const px = (runs: Traces["power"]) =>
    runs.map((r) => r.xs.flatMap((x, i) => [stretch * x + offset, r.ys[i]]));
  return [px(t.hr), px(t.power)];
}

function parsed(lines: string[][]): number[][][] {
  return lines.map((runs) => runs.map((p) => p.split(/[ ,]/).map(Number)));
}

/**
 * The traces drawn from scratch straight in the window's px, heart rate first: what the kept
 * traces, placed by the frame's transform, must give.
 */
function fromScratch(
  samples: readonly SparklineSample[],
  g: RideGraphFrame,
  fthr: number | null,
): string[][] {
  const scale = g.width / g.windowSpan;
  const lines = (value: (s: SparklineSample) => unknown, y: (v: number) => number) => {
    const out: string[] = [];
    let run: string[] = [];
    const close = () => {
      if (run.length >= 2) out.push(run.join(" "));
      run = [];
    };
    for (const s of samples) {
      const v = value(s);
      if (v === null || v === undefined) close();
      else if (Number.isFinite(s.elapsed) && typeof v === "number" && Number.isFinite(v)) {
        run.push(`${(s.elapsed - g.windowStart) * scale},${y(v)}`);
      }
    }
    close();
    return out;
  };
  return [
    lines(
      (s) => s.heartRate,
      (b) => yOfPct(hrPct(b, fthr)),
    ),
    lines((s) => s.powerPct, yOfPct),
  ];
}

function sample(t: number): SparklineSample {
  return {
    elapsed: t,
    // gaps in power, a stretch without heart rate, one sample with a bogus time
    powerPct: t % 50 >= 47 ? null : 60 + 30 * Math.sin(t / 9),
    heartRate: t > 120 && t < 140 ? null : 110 + (t % 40),
  };
}

describe("trace lines", () => {
  it("grow to the same traces as drawn from scratch through a ride", () => {
    const shown: RideSnapshot[] = [];
    const receiver = new RideDataReceiver({ requestResync: () => sender.resend() });
    let lose = false;
    const sender = new RideDataSender((p) => {
      if (lose) throw new Error("lost");
      const got = receiver.receive(JSON.parse(JSON.stringify(p)));
      if (got !== undefined) shown.push(got as RideSnapshot);
    });
    const workout = { intervals: [{ durationSeconds: 200, powerStartPct: 70, powerEndPct: 70 }] };
    const baseRide = { ...workout, isBaseRide: true };
    const kept = new TraceLines();
    let spark: SparklineSample[] = [];
    let fthr: number | null = null;
    let checked = 0;
    for (let t = 0; t < 420; t++) {
      if (t === 300) spark = []; // a new ride starts a new list
      const elapsed = t >= 300 ? t - 300 : t;
      spark.push(t === 200 ? { ...sample(t), elapsed: Number.NaN } : sample(elapsed));
      lose = t === 150; // this change is lost: the next one does not apply, the HUD asks again
      const plan = (t >= 300 ? baseRide : workout) as WorkoutPlan;
      const snapshot: RideSnapshot = {
        ...startSnapshot(),
        rideState: "started",
        workoutPlan: plan,
        sparkline: spark,
        trainerData: { elapsedSeconds: t } as RideSnapshot["trainerData"],
      };
      sender.send(snapshot);
      // after the resend, repeated snapshots and the sample above are all drawn
      const s = shown.at(-1)!;
      if (t === 100) fthr = 160; // the latch: heart rate moves to its scale
      const g = buildRideGraphFrame(
        {
          workoutPlan: plan,
          currentIntervalIndex: 0,
          intervalElapsed: elapsed,
          currentInterval: { index: 0 },
          ghostIntervals: null,
          elapsed,
          sparklineData: s.sparkline,
          fthr,
        },
        t < 250 ? 1280 : 1000,
        0,
      );
      const { layoutScale, stretch, offset } = g.traceTransform;
      const incremental = kept.update(s.sparkline, fthr, layoutScale);
      expect(text(incremental)).toEqual(
        text(new TraceLines().update(s.sparkline, fthr, layoutScale)),
      );
      if (t % 7 === 0 && s.sparkline.length > 1) {
        const got = placed(incremental, stretch, offset);
        const want = parsed(fromScratch(s.sparkline, g, fthr));
        expect(got.map((l) => l.length)).toEqual(want.map((l) => l.length));
        const exact = stretch === 1 && offset === 0;
        got.flat(2).forEach((v, i) => {
          // Where no transform places them, the very numbers a drawing from scratch writes.
          if (exact) expect(v).toBe(want.flat(2)[i]);
          else expect(v).toBeCloseTo(want.flat(2)[i], 9);
        });
        checked++;
      }
    }
    expect(checked).toBeGreaterThan(8);
    expect(shown.length).toBeGreaterThan(400); // the resend included
  });

  it("breaks a run at a missing value, null or absent, and counts 0 as a value", () => {
    const samples = [
      { elapsed: 0, powerPct: 0 },
      { elapsed: 1, powerPct: 0 },
      { elapsed: 2 },
      { elapsed: 3, powerPct: 5 },
      { elapsed: 4, powerPct: null },
      { elapsed: 5, powerPct: 6 },
      { elapsed: 6, powerPct: 7 },
    ] as SparklineSample[];
    expect(text(new TraceLines().update(samples, null, 1)).power).toEqual([
      "0,104 1,104",
      `5,${yOfPct(6)} 6,${yOfPct(7)}`,
    ]);
  });

  it("keeps the same runs while nothing is added, and only the last one grows", () => {
    const lines = new TraceLines();
    const a = extendSparkline([], [0, 1, 2, 3].map(sample));
    const first = lines.update(a, null, 1);
    expect(lines.update(a, null, 1)).toBe(first);
    const b = extendSparkline(a, [4].map(sample));
    const second = lines.update(b, null, 1);
    expect(second.power[0]).toBe(first.power[0]);
    expect(second.power[0].xs).toEqual([0, 1, 2, 3, 4]);
  });
});

describe("sparkline lineage", () => {
  const base = extendSparkline([], [1, 2]);
  const drawn = base.length;
  const next = extendSparkline(base, [3]);
  it.each([
    ["the list grown in place", next, base, drawn, true],
    ["within the length drawn", base, base, 1, true],
    ["shorter than what was drawn", base, base, 4, false],
    ["a copy of it", [...next], base, drawn, false],
    ["a list from elsewhere with the same values", [1, 2, 3], base, drawn, false],
  ] as const)("%s", (_, a, b, n, want) => {
    expect(continuesSparkline(a, b, n)).toBe(want);
  });
});
