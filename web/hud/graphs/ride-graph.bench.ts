// Time to build one ride-graph drawing at the end of a 3-hour ride: a sparkline of 10,800
// samples and a 40-interval plan. Each redraw is the next second of the ride (one sample more,
// now one second later), as the HUD draws it on every snapshot and clock tick. Prints the
// median and p99 of 200 redraws for a workout (fixed window) and a base ride (moving window):
// as the graph draws them (the frame afresh, the traces kept and grown) and from scratch.
import { afterAll, bench, describe } from "vitest";
import { extendSparkline } from "../../ride/sparkline-lineage";
import type { PlanInterval, SparklineSample, WorkoutPlan } from "../../shared/records";
import { buildRideGraphFrame, type RideGraphInput } from "./ride-graph-model";
import { TraceLines } from "./trace-lines";

const SAMPLES = 10_800;
const INTERVALS = 40;
const REDRAWS = 200;
const WIDTH = 1920;

const intervals: PlanInterval[] = Array.from({ length: INTERVALS }, (_, i) => ({
  durationSeconds: (SAMPLES + REDRAWS) / INTERVALS,
  powerStartPct: 55 + ((i * 37) % 60),
  powerEndPct: i % 5 === 0 ? 90 : 55 + ((i * 37) % 60),
  intervalType: i % 5 === 0 ? "ramp" : "steady",
  label: `Block ${i % 7}`,
  kilojouleTarget: i % 9 === 4 ? 30 : null,
}));
const allSamples: SparklineSample[] = Array.from({ length: SAMPLES + REDRAWS + 20 }, (_, t) => ({
  elapsed: t,
  powerPct: t % 997 === 0 ? null : 80 + 20 * Math.sin(t / 50) + 3 * Math.sin(t / 3.3),
  heartRate: Math.round(120 + 30 * Math.sin(t / 400)),
}));

// Each snapshot's list is the one before plus its new sample, as the HUD's receiver builds it.
let list: SparklineSample[] = [];
function sparkAt(seconds: number): SparklineSample[] {
  if (list.length > seconds + 1) list = [];
  list = extendSparkline(list, allSamples.slice(list.length, seconds + 1));
  return list;
}

function inputAt(plan: WorkoutPlan, redraw: number): RideGraphInput {
  const seconds = SAMPLES - REDRAWS + redraw;
  return {
    workoutPlan: plan,
    currentIntervalIndex: INTERVALS - 1,
    intervalElapsed: 100 + redraw,
    currentInterval: { index: INTERVALS - 1 },
    ghostIntervals: null,
    elapsed: seconds,
    sparklineData: sparkAt(seconds),
    fthr: 170,
  };
}

const cases = [
  { name: "workout", plan: { intervals } as WorkoutPlan },
  { name: "base ride", plan: { intervals, isBaseRide: true } as WorkoutPlan },
];
const times = new Map<string, number[]>();
let sink = 0;

describe("ride graph model", () => {
  for (const c of cases) {
    for (const incremental of [true, false]) {
      const name = `${c.name}, ${incremental ? "as drawn" : "from scratch"}`;
      times.set(name, []);
      let redraw = 0;
      let lines = new TraceLines();
      bench(
        `${name}: ${SAMPLES} samples, ${INTERVALS} intervals`,
        () => {
          const input = inputAt(c.plan, redraw++ % REDRAWS);
          if (redraw % REDRAWS === 1) {
            // The graph mounts once and draws the whole sparkline then, not per redraw.
            lines = new TraceLines();
            const { layoutScale } = buildRideGraphFrame(input, WIDTH, Date.now()).traceTransform;
            lines.update(input.sparklineData, input.fthr, layoutScale);
          }
          const t0 = performance.now();
          const { layoutScale } = buildRideGraphFrame(input, WIDTH, Date.now()).traceTransform;
          // From scratch, a freshly mounted graph's: every trace laid out anew.
          const traces = incremental ? lines : new TraceLines();
          sink += traces.update(input.sparklineData, input.fthr, layoutScale).power.length;
          times.get(name)!.push(performance.now() - t0);
        },
        { iterations: REDRAWS, time: 0, warmupIterations: 10 },
      );
    }
  }
});

afterAll(() => {
  for (const [name, all] of times) {
    const last = all.slice(-REDRAWS).sort((a, b) => a - b);
    if (last.length === 0) continue;
    const at = (q: number) => last[Math.min(last.length - 1, Math.ceil(q * last.length) - 1)];
    console.log(
      `ride graph model, ${name}, ${last.length} redraws: median ${at(0.5).toFixed(3)} ms, p99 ${at(0.99).toFixed(3)} ms`,
    );
  }
  if (sink < 0) console.log(sink);
});
