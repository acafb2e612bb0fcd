// Time to build one ride-graph drawing late in a long ride: a 3-hour sparkline (10,800 samples)
// and a 40-interval plan, as at every clock tick. Prints the median and p99 of 200 redraws.
import { afterAll, bench, describe } from "vitest";
import type { PlanInterval, SparklineSample, WorkoutPlan } from "../../shared/records";
import { buildRideGraph, type RideGraphInput } from "./ride-graph-model";

const SAMPLES = 10_800;
const INTERVALS = 40;
const REDRAWS = 200;

const intervals: PlanInterval[] = Array.from({ length: INTERVALS }, (_, i) => ({
  durationSeconds: SAMPLES / INTERVALS,
  powerStartPct: 55 + ((i * 37) % 60),
  powerEndPct: i % 5 === 0 ? 90 : 55 + ((i * 37) % 60),
  intervalType: i % 5 === 0 ? "ramp" : "steady",
  label: `Block ${i % 7}`,
  kilojouleTarget: i % 9 === 4 ? 30 : null,
}));
const plan: WorkoutPlan = { intervals };
const sparkline: SparklineSample[] = Array.from({ length: SAMPLES }, (_, t) => ({
  elapsed: t,
  powerPct: t % 997 === 0 ? null : 80 + 20 * Math.sin(t / 50),
  heartRate: 120 + 30 * Math.sin(t / 400),
}));
const input: RideGraphInput = {
  workoutPlan: plan,
  currentIntervalIndex: INTERVALS - 1,
  intervalElapsed: 200,
  currentInterval: { index: INTERVALS - 1 },
  ghostIntervals: null,
  elapsed: SAMPLES - 70,
  sparklineData: sparkline,
  fthr: 170,
};

const times: number[] = [];
let sink = 0;

describe("ride graph model", () => {
  bench(
    `build with ${SAMPLES} samples and ${INTERVALS} intervals`,
    () => {
      const t0 = performance.now();
      const model = buildRideGraph(input, 1920, Date.now());
      times.push(performance.now() - t0);
      sink += model.powerTraces.length;
    },
    { iterations: REDRAWS, time: 0, warmupIterations: 10 },
  );
});

afterAll(() => {
  const last = times.slice(-REDRAWS).sort((a, b) => a - b);
  if (last.length === 0) return;
  const at = (q: number) => last[Math.min(last.length - 1, Math.ceil(q * last.length) - 1)];
  console.log(
    `ride graph model build, ${last.length} redraws: median ${at(0.5).toFixed(3)} ms, p99 ${at(0.99).toFixed(3)} ms` +
      (sink < 0 ? "" : ""),
  );
});
