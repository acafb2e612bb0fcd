import { describe, expect, it } from "vitest";
import type { SparklineSample, TrainerData } from "../shared/records";
import { SparklineSampler } from "./sparkline-sampler";

const td = (elapsedSeconds: number, over: Partial<TrainerData> = {}): TrainerData => ({
  elapsedSeconds,
  ...over,
});
const s = (elapsed: number, powerPct: number | null, heartRate: number | null = null) => ({
  elapsed,
  powerPct,
  heartRate,
});

function run(records: TrainerData[]): SparklineSample[] {
  const sampler = new SparklineSampler();
  for (const r of records) sampler.sample(r);
  return sampler.samples;
}

const ftp250 = { ftp: 250 };

describe("sparkline sampling", () => {
  it.each<[string, TrainerData[], SparklineSample[]]>([
    [
      "one sample per whole second; time going back starts afresh with a new FTP",
      [
        td(10.2, { ...ftp250, power: 250 }),
        td(10.9, { ...ftp250, power: 500 }),
        td(11.0, { ...ftp250, power: 250 }),
        td(5.0, { ftp: 200, power: 250 }),
      ],
      [s(5, 125)],
    ],
    [
      "skipped seconds leave no gap samples",
      [td(1, ftp250), td(4, ftp250), td(4.99, ftp250)],
      [s(1, null), s(4, null)],
    ],
    [
      "the first FTP stays latched",
      [td(0, { ftp: 250, power: 250 }), td(1, { ftp: 300, power: 250 })],
      [s(0, 100), s(1, 100)],
    ],
    [
      "an FTP derived from the target",
      [td(0, { ftp: 0, targetPower: 200, targetPct: 80, power: 250 })],
      [s(0, 100)],
    ],
    [
      "no FTP yet: no percentage, and the next record may latch one",
      [td(0, { power: 250 }), td(1, { ftp: 250, power: 250 })],
      [s(0, null), s(1, 100)],
    ],
    [
      "an FTP of 0 stays latched until a reset: no percentages",
      [td(0, { targetPower: 0, targetPct: 50, power: 100 }), td(1, { ftp: 250, power: 250 })],
      [s(0, null), s(1, null)],
    ],
    [
      "power smoothed over five readings; a sample without power leaves the window",
      [
        ...[250, 275].map((p, i) => td(i, { ...ftp250, power: p })),
        td(2, ftp250),
        ...[250, 250, 250, 500].map((p, i) => td(3 + i, { ...ftp250, power: p })),
      ],
      // windows: 100 | 100 110 | none | 100 110 100 | … | 110 100 100 100 200 (first 100 out)
      [
        s(0, 100),
        s(1, 105),
        s(2, null),
        s(3, 103.33333333333333),
        s(4, 102.5),
        s(5, 102),
        s(6, 122),
      ],
    ],
    [
      "heart rate as it came; absent is null",
      [td(0, { heartRate: 141 }), td(1, {})],
      [s(0, null, 141), s(1, null, null)],
    ],
    [
      "the same whole second adds nothing, whatever its power",
      [td(7, { ...ftp250, power: 250 }), td(7.5, { ...ftp250, power: 50 })],
      [s(7, 100)],
    ],
    [
      "a record without a number in elapsedSeconds is skipped",
      [td("12" as never, ftp250), td(NaN, ftp250), td(3, { power: 250, ftp: 250 })],
      [s(3, 100)],
    ],
    ["a negative second after a reset gives nothing", [td(-0.5, ftp250)], []],
  ])("%s", (_what, records, samples) => expect(run(records)).toEqual(samples));

  it("appends to one list in place; a reset starts a new one", () => {
    const sampler = new SparklineSampler();
    sampler.sample(td(1));
    const first = sampler.samples;
    sampler.sample(td(2));
    expect(sampler.samples).toBe(first);
    sampler.sample(td(0));
    expect(sampler.samples).not.toBe(first);
    expect(first).toEqual([s(1, null), s(2, null)]);
    sampler.reset();
    expect(sampler.samples).toEqual([]);
  });
});
