import { describe, expect, it } from "vitest";
import { HUD_GROUP_IDS, type HudVisibility } from "../shared/hud-groups";
import type { CurrentInterval, TrainerData, WorkoutPlan } from "../shared/records";
import {
  heartRateDrift,
  heartTone,
  intervalsColumnModel,
  intervalsModel,
  miscModel,
  powerRowModel,
  powerTone,
  routeModel,
  segmentProgressOf,
  type OverlayInputs,
} from "./overlay-model";

const plan = (over: Partial<WorkoutPlan> = {}): WorkoutPlan => ({
  intervals: [
    { durationSeconds: 600, powerStartPct: 50, powerEndPct: 50, label: "Warmup" },
    { durationSeconds: 300, powerStartPct: 100, powerEndPct: 100 },
    { durationSeconds: 300, powerStartPct: 60, powerEndPct: 60, isFree: true },
    { durationSeconds: 300, powerStartPct: 60, powerEndPct: 60, label: "Cooldown" },
  ],
  ...over,
});

const ALL_OFF = Object.fromEntries(HUD_GROUP_IDS.map((id) => [id, false])) as HudVisibility;

/** Overlay inputs and sample fields side by side; the sample's go into `trainerData`. */
type Over = Partial<Omit<OverlayInputs, "trainerData" | "visibility">> &
  Partial<TrainerData> & { visibility?: Partial<HudVisibility> };

function inputs(over: Over): OverlayInputs {
  const base: OverlayInputs = {
    trainerData: null,
    elapsed: 0,
    intervalElapsed: 40,
    intervalRemaining: 260,
    currentInterval: null,
    countdown: null,
    events: [],
    visibility: { ...ALL_OFF, intervals: true },
    workoutPlan: null,
    routePlan: null,
    isRouteRide: false,
    ftp: null,
    transport: "server",
    feedStale: false,
  };
  const out: Record<string, unknown> = { ...base };
  const td: Record<string, unknown> = { elapsedSeconds: 0 };
  for (const [k, v] of Object.entries(over)) (k in base ? out : td)[k] = v;
  if (over.visibility) out.visibility = { ...ALL_OFF, ...over.visibility };
  return { ...(out as unknown as OverlayInputs), trainerData: td as unknown as TrainerData };
}

describe("intervals column", () => {
  const ci = (over: Partial<CurrentInterval> = {}): CurrentInterval => ({ index: 1, ...over });
  it.each([
    [
      "a plain interval: time left, clickable",
      {},
      false,
      { title: "Interval", kj: false, shownTime: 260, clickable: true },
    ],
    ["the toggle shows time into it", {}, true, { shownTime: 40 }],
    ["null time left shows 0", { intervalRemaining: null }, false, { shownTime: 0 }],
    [
      "a kJ interval is not clickable",
      { currentInterval: ci({ kilojouleTarget: 50 }) },
      false,
      { kj: true, clickable: false },
    ],
    [
      "steady power counts up and is not clickable",
      { workoutPlan: plan({ steadyPowerPct: 70, isSteadyPower: false }) },
      false,
      { shownTime: 40, clickable: false },
    ],
    [
      "an empty label gives an empty title",
      { currentInterval: ci({ label: "" }) },
      false,
      { title: "" },
    ],
  ])("%s", (_n, over, toggle, expected) => {
    const m = intervalsModel(
      inputs({ currentInterval: ci(), workoutPlan: plan(), ...over }),
      toggle,
    );
    expect(m).toMatchObject(expected);
  });

  it.each([
    ["group off", { visibility: {} }],
    [
      "a route plan",
      { routePlan: { points: [], boundingBox: { minLat: 0, maxLat: 0, minLon: 0, maxLon: 0 } } },
    ],
    ["no current interval", { currentInterval: null }],
    ["a free interval", { currentInterval: ci({ isFree: true }) }],
    ["steady power outside warm-up and cool-down", { workoutPlan: plan({ isSteadyPower: true }) }],
  ])("hidden with %s", (_n, over) => {
    expect(
      intervalsModel(inputs({ currentInterval: ci(), workoutPlan: plan(), ...over }), false),
    ).toBeNull();
  });

  it.each([
    ["the plan's next element", ci({ index: 0 }), plan(), 100],
    ["no plan", ci({ index: 0 }), null, null],
    ["a free next interval", ci({ index: 1 }), plan(), null],
    ["the last interval", ci({ index: 3, label: "Cooldown" }), plan(), null],
    [
      "steady power still shows during warm-up",
      ci({ index: 0, label: "Warmup" }),
      plan({ isSteadyPower: true }),
      100,
    ],
  ])("next interval: %s", (_n, current, p, pct) => {
    const m = intervalsModel(inputs({ currentInterval: current, workoutPlan: p }), false);
    expect(m?.next?.powerStartPct ?? null).toBe(pct);
  });

  it("announces compactly only in a base ride with a steady power", () => {
    const m = (over: Partial<WorkoutPlan>) =>
      intervalsModel(inputs({ currentInterval: ci({ index: 0 }), workoutPlan: plan(over) }), false)
        ?.compactNext;
    expect([
      m({ isBaseRide: true, steadyPowerPct: 65 }),
      m({ isBaseRide: true }),
      m({ steadyPowerPct: 65 }),
    ]).toEqual([true, false, false]);
  });
});

describe("power row", () => {
  it.each([
    [255, 250, "on"],
    [244, 250, "drift"],
    [230, 250, "off"],
    [230, 0, "plain"],
    [null, 250, "plain"],
    [230, null, "plain"],
  ] as const)("power %s against %s: %s", (p, t, tone) => expect(powerTone(p, t)).toBe(tone));

  it("shows no target tile without a positive target and a dash without power", () => {
    expect(powerRowModel(inputs({ targetPower: 0, power: 200.5 }))).toEqual({
      hr: false,
      value: "201",
      tone: "plain",
      target: null,
    });
    expect(powerRowModel(inputs({ targetPower: 249.5 }))).toEqual({
      hr: false,
      value: "—",
      tone: "plain",
      target: "250",
    });
  });

  it.each([
    [150, 140, 160, "on", "150"],
    [130, 140, 160, "drift", "150"],
    [180, 140, 161, "off", "151"],
    [200, 140, null, "on", "140+"],
  ] as const)("heart rate %s in %s..%s: %s, target %s", (hr, low, high, tone, target) => {
    const row = powerRowModel(
      inputs({
        heartRate: hr,
        currentInterval: { index: 0, hrTargetLowBpm: low, hrTargetHighBpm: high },
      }),
    );
    expect(row).toEqual({ hr: true, value: String(hr), tone, target });
  });

  it("a stale or missing heart rate gives a dash and a plum heart", () => {
    const band = { index: 0, hrTargetLowBpm: 140, hrTargetHighBpm: 160 };
    for (const over of [{ heartRate: 150, heartRateStale: true }, { heartRate: null }]) {
      expect(powerRowModel(inputs({ ...over, currentInterval: band }))).toMatchObject({
        value: "—",
        tone: "plain",
      });
    }
  });

  it("a high bound alone makes no heart-rate interval", () => {
    const highOnly = { index: 0, hrTargetHighBpm: 160 };
    expect(powerRowModel(inputs({ currentInterval: highOnly, power: 200 })).hr).toBe(false);
    expect(heartTone(heartRateDrift(null, 150, true))).toBe("plain");
  });
});

describe("route values", () => {
  it.each([
    ["active", 1.3, 1],
    ["active", 1.4, 1],
    ["active", -0.2, 0],
    ["active", undefined, 0],
    ["active", 0.45, 0.45],
    ["approaching", 0.8, 0],
  ])("%s with progress %s counts %s", (state, progress, share) => {
    expect(segmentProgressOf(state, progress)).toBe(share);
  });
});

describe("route column", () => {
  const rp = {
    points: [],
    boundingBox: { minLat: 0, maxLat: 0, minLon: 0, maxLon: 0 },
    totalDistanceMeters: 45600,
    segments: [
      { id: 1, name: "Col", startDistanceMeters: 0, endDistanceMeters: 1, climbCategory: 1 },
    ],
  };
  const on = { gradient: true, distance: true, segment: true };
  const ride = (over: Over) =>
    routeModel(
      inputs({
        isRouteRide: true,
        visibility: on,
        routePlan: rp,
        routeGradePct: 4.25,
        routeDistanceMeters: 12345,
        segmentName: "Col",
        segmentState: "active",
        segmentProgress: 0.25,
        ...over,
      }),
    );

  it("writes grade, distance of total and the segment in play", () => {
    expect(ride({})).toEqual({
      gradeText: "4.3%",
      distanceText: "12.3/45.6",
      segmentName: "Col",
      segmentLabel: "CAT4",
      segmentProgress: 0.25,
    });
  });

  it.each([
    ["no grade gives a dash", { routeGradePct: null }, { gradeText: "—" }],
    [
      "groups off leave their tiles out",
      { visibility: {} },
      { gradeText: null, distanceText: null, segmentName: null },
    ],
    [
      "no length leaves the distance out",
      { routePlan: { ...rp, totalDistanceMeters: null } },
      { distanceText: null },
    ],
    [
      "the sample's length stands in for the plan's",
      { routePlan: { ...rp, totalDistanceMeters: null }, routeTotalDistance: 20000 },
      { distanceText: "12.3/20.0" },
    ],
    [
      "a segment done is out of play",
      { segmentState: "done" },
      { segmentName: null, segmentLabel: null, segmentProgress: 0 },
    ],
    [
      "an approaching segment shows without progress",
      { segmentState: "approaching" },
      { segmentName: "Col", segmentProgress: 0 },
    ],
    ["an unknown segment name shows none", { segmentName: "Other" }, { segmentName: null }],
  ])("%s", (_n, over, expected) => {
    expect(ride(over)).toMatchObject(expected);
  });

  it("is null outside a route ride", () => {
    expect(ride({ isRouteRide: false })).toBeNull();
  });
});

describe("misc column", () => {
  const hrInterval = { index: 0, hrTargetLowBpm: 140 };
  it.each([
    ["the heart rate", {}, ["Heart Rate", "151", "BPM"]],
    [
      "no signal for a stale heart rate",
      { heartRateStale: true },
      ["Heart Rate", "—", "NO SIGNAL"],
    ],
    ["no second tile without a heart rate", { heartRate: null }, [null, "", ""]],
    ["the power in a heart-rate interval", { currentInterval: hrInterval }, ["Power", "238", "W"]],
    [
      "no second tile in a heart-rate interval without power",
      { currentInterval: hrInterval, power: null },
      [null, "", ""],
    ],
  ])("second tile: %s", (_n, over, [label, value, unit]) => {
    const m = miscModel(
      inputs({ visibility: { misc: true }, heartRate: 150.5, power: 237.5, ...over }),
    );
    expect(m).toMatchObject({ secondLabel: label, secondValue: value, secondUnit: unit });
  });

  it("rounds energy and cadence, leaves out the missing, and is null with its group off", () => {
    const p = { kilojoules: 99.5, cadence: null, transport: "lan", feedStale: true } as const;
    expect(miscModel(inputs({ ...p, visibility: { misc: true } }))).toMatchObject({
      transport: "lan",
      feedStale: true,
      energy: "100",
      cadence: null,
    });
    expect(miscModel(inputs(p))).toBeNull();
  });
});

describe("intervals column texts", () => {
  const plain = { index: 0 };
  const kj = { index: 0, kilojouleTarget: 50 };
  const plan = {
    intervals: [
      { durationSeconds: 60, powerStartPct: 50, powerEndPct: 50 },
      { durationSeconds: 180, powerStartPct: 120, powerEndPct: 120, label: "VO2" },
    ],
  };
  it.each([
    [
      "a kJ interval shows its kJ and time ridden",
      kj,
      { kj: true, kjValue: 13, elapsedText: "00:40", shownTime: 0 },
    ],
    ["a timed interval shows whole seconds", plain, { kj: false, elapsedText: "", shownTime: 259 }],
  ])("%s", (_n, ci, expected) => {
    const m = intervalsColumnModel(
      inputs({ currentInterval: ci, intervalKilojoules: 12.5, intervalRemaining: 259.9 }),
      false,
    );
    expect(m).toMatchObject(expected);
  });

  it("announces the next interval in watts of the FTP, and none without one", () => {
    const m = (ftp: number | null, currentInterval: { index: number }) =>
      intervalsColumnModel(inputs({ currentInterval, workoutPlan: plan, ftp }), false)?.nextText;
    expect(m(250, plain)).toBe("VO2 300W · 3:00");
    expect(m(250, { index: 1 })).toBeNull();
  });
});
