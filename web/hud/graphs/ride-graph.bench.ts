// Time to build one ride-graph drawing at the end of a 3-hour ride: a sparkline of 10,800
// samples and a 40-interval plan. Each redraw is the next second of the ride (one sample more,
// now one second later), as the HUD draws it on every snapshot and clock tick. Prints the
// median and p99 of 200 redraws for a workout (fixed window) and a base ride (moving window).
import { afterAll, bench, describe } from "vitest";
import type { PlanInterval, SparklineSample, WorkoutPlan } from "../../shared/records";
import { buildRideGraph, type RideGraphInput } from "./ride-graph-model";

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

function inputAt(plan: WorkoutPlan, redraw: number): RideGraphInput {
  const seconds = SAMPLES - REDRAWS + redraw;
  return {
    workoutPlan: plan,
    currentIntervalIndex: INTERVALS - 1,
    intervalElapsed: 100 + redraw,
    currentInterval: { index: INTERVALS - 1 },
    ghostIntervals: null,
    elapsed: seconds,
    // a fresh array each time, as each snapshot brings one
    sparklineData: allSamples.slice(0, seconds + 1),
    fthr: 170,
  };
}

const cases = [
  { name: "workout", plan: { intervals } as WorkoutPlan },
  { name: "base ride", plan: { intervals, isBaseRide: true } as WorkoutPlan },
];
const times = new Map<string, number[]>(cases.map((c) => [c.name, []]));
let sink = 0;

describe("ride graph model", () => {
  for (const c of cases) {
    let redraw = 0;
    bench(
      `${c.name}: ${SAMPLES} samples, ${INTERVALS} intervals`,
      () => {
        const input = inputAt(c.plan, redraw++ % REDRAWS);
        const t0 = performance.now();
        const model = buildRideGraph(input, WIDTH, Date.now());
        times.get(c.name)!.push(performance.now() - t0);
        sink += model.powerTraces.length;
      },
      { iterations: REDRAWS, time: 0, warmupIterations: 10 },
    );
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
