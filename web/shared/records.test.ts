import { describe, expect, it } from "vitest";
import {
  boundingBoxSpans,
  climbCategoryLabel,
  currentSegment,
  distanceTileOf,
  fthrOf,
  ftpOf,
  ghostPlacement,
  hrBandOf,
  isFreeInterval,
  isKjInterval,
  isRamp,
  isVoiceCurrentInterval,
  isVoicePlanInterval,
  nextIntervalOf,
  planLengthOf,
  segmentInPlay,
  type GhostInterval,
  type PlanInterval,
  type RoutePlan,
  type TrainerData,
  type WorkoutPlan,
} from "./records";

const td = (over: Partial<TrainerData>): TrainerData => ({ elapsedSeconds: 0, ...over });
const pi = (durationSeconds: number, over: Partial<PlanInterval> = {}): PlanInterval => ({
  durationSeconds,
  powerStartPct: 60,
  powerEndPct: 60,
  ...over,
});
const plan = (intervals: PlanInterval[], over: Partial<WorkoutPlan> = {}): WorkoutPlan => ({
  intervals,
  ...over,
});
const three = plan([pi(600), pi(1200, { label: "Main" }), pi(1800, { label: "Last" })]);
const withFreeNext = plan([pi(60), pi(60, { isFree: true })]);

const box = { minLat: 47, maxLat: 47, minLon: 8, maxLon: 8.5 };
const route = (over: Partial<RoutePlan> = {}): RoutePlan => ({
  points: [],
  totalDistanceMeters: 42_000,
  boundingBox: box,
  segments: [
    { id: 1, name: "Col", startDistanceMeters: 0, endDistanceMeters: 1 },
    { id: 2, name: "Col", startDistanceMeters: 2, endDistanceMeters: 3 },
  ],
  ...over,
});

const NOW = 1_700_000_000_000;
const ghost = (over: Partial<GhostInterval>): GhostInterval => ({
  startedAt: NOW - 30_000,
  expiresAt: NOW + 60_000,
  durationSeconds: 120,
  powerStartPct: 80,
  powerEndPct: 100,
  ...over,
});

// [what, the derived value, what it must be]
const cases: [string, () => unknown, unknown][] = [
  ["FTP: ftp wins", () => ftpOf(td({ ftp: 260, targetPower: 200, targetPct: 80 })), 260],
  [
    "FTP: ftp 0 falls back to the target",
    () => ftpOf(td({ ftp: 0, targetPower: 180, targetPct: 75 })),
    240,
  ],
  ["FTP: derived exactly", () => ftpOf(td({ targetPower: 140, targetPct: 56 })), 250],
  ["FTP: derived exactly, too", () => ftpOf(td({ targetPower: 175, targetPct: 70 })), 250],
  ["FTP: targetPct 0 gives none", () => ftpOf(td({ targetPower: 180, targetPct: 0 })), null],
  ["FTP: targetPower null gives none", () => ftpOf(td({ targetPower: null, targetPct: 75 })), null],
  ["FTP: a zero target derives 0", () => ftpOf(td({ targetPower: 0, targetPct: 50 })), 0],
  ["FTP: a text ftp is none", () => ftpOf(td({ ftp: "250" as never })), null],
  ["FTP: no record", () => ftpOf(null), null],
  ["FTHR: above 0", () => fthrOf(td({ fthr: 172 })), 172],
  ["FTHR: 0 is none", () => fthrOf(td({ fthr: 0 })), null],
  ["FTHR: absent is none", () => fthrOf(td({})), null],

  ["kinds: free", () => isFreeInterval({ isFree: true }), true],
  ["kinds: isFree null is not free", () => isFreeInterval({ isFree: null }), false],
  ["kinds: kJ target present, even 0", () => isKjInterval({ kilojouleTarget: 0 }), true],
  ["kinds: kJ target null is none", () => isKjInterval({ kilojouleTarget: null }), false],
  ["kinds: ramp", () => isRamp({ intervalType: "ramp" }), true],
  ["kinds: steady is no ramp", () => isRamp({ intervalType: "steady" }), false],
  ["kinds: voice in the plan", () => isVoicePlanInterval(pi(1, { isVoice: true })), true],
  [
    "kinds: voice said by the current interval",
    () => isVoiceCurrentInterval({ isVoiceInterval: true }),
    true,
  ],
  ["kinds: a high bound alone is no HR interval", () => hrBandOf({ hrTargetHighBpm: 160 }), null],
  [
    "kinds: a low bound alone is open upwards",
    () => hrBandOf({ hrTargetLowBpm: 140 }),
    { low: 140, high: null },
  ],
  [
    "kinds: a closed band",
    () => hrBandOf({ hrTargetLowBpm: 140, hrTargetHighBpm: 160 }),
    { low: 140, high: 160 },
  ],

  ["next: the element at index + 1", () => nextIntervalOf({ index: 0 }, three)?.label, "Main"],
  ["next: none at the last position", () => nextIntervalOf({ index: 2 }, three), null],
  ["next: none beyond the end", () => nextIntervalOf({ index: 7 }, three), null],
  ["next: a free one is never announced", () => nextIntervalOf({ index: 0 }, withFreeNext), null],
  ["next: none in an empty plan", () => nextIntervalOf({ index: 0 }, plan([])), null],
  ["next: none without a plan", () => nextIntervalOf({ index: 0 }, null), null],

  ["plan length: the sum over intervals", () => planLengthOf(three), 3600],
  [
    "plan length: never over baseIntervals",
    () => planLengthOf(plan([pi(300)], { baseIntervals: [pi(900)] })),
    300,
  ],
  ["plan length: none for an empty plan", () => planLengthOf(plan([])), null],
  ["plan length: none without intervals", () => planLengthOf({} as WorkoutPlan), null],
  [
    "plan length: a bogus duration counts 0",
    () => planLengthOf(plan([pi(60), pi("x" as never)])),
    60,
  ],

  ["segment: the first of that exact name", () => currentSegment(route(), "Col")?.id, 1],
  ["segment: names compare exactly", () => currentSegment(route(), "col"), null],
  ["segment: none without a route plan", () => currentSegment(null, "Col"), null],
  ["segment: none without segments", () => currentSegment(route({ segments: null }), "Col"), null],
  ["segment: approaching is in play", () => segmentInPlay("approaching"), true],
  ["segment: active is in play", () => segmentInPlay("active"), true],
  ["segment: anything else is not", () => segmentInPlay("done"), false],
  ["segment: none is not", () => segmentInPlay(undefined), false],

  [
    "distance tile: the plan's length wins",
    () => distanceTileOf(route(), 1500, 99_000),
    { distanceKm: 1.5, totalKm: 42 },
  ],
  [
    "distance tile: the sample's length without a plan",
    () => distanceTileOf(null, 500, 10_000),
    { distanceKm: 0.5, totalKm: 10 },
  ],
  [
    "distance tile: the sample's length when the plan has none",
    () => distanceTileOf(route({ totalDistanceMeters: null }), 0, 8000),
    { distanceKm: 0, totalKm: 8 },
  ],
  [
    "distance tile: a length of 0 shows none",
    () => distanceTileOf(route({ totalDistanceMeters: 0 }), 1, 8000),
    null,
  ],
  ["distance tile: no distance ridden shows none", () => distanceTileOf(route(), null, null), null],

  [
    "ghost: 30 s old starts 30 s back",
    () => ghostPlacement(ghost({}), NOW, 600),
    { start: 570, duration: 120 },
  ],
  [
    "ghost: one from the future starts now",
    () => ghostPlacement(ghost({ startedAt: NOW + 5000 }), NOW, 600),
    { start: 600, duration: 120 },
  ],
  [
    "ghost: never before the ride's start",
    () => ghostPlacement(ghost({}), NOW, 10),
    { start: 0, duration: 120 },
  ],
  [
    "ghost: expiring right now is still drawn",
    () => ghostPlacement(ghost({ expiresAt: NOW }), NOW, 60)?.start,
    30,
  ],
  [
    "ghost: expired is not drawn",
    () => ghostPlacement(ghost({ expiresAt: NOW - 1 }), NOW, 60),
    null,
  ],

  ["climb: 5 is HC", () => climbCategoryLabel(5), "HC"],
  ["climb: 1 is category 4", () => climbCategoryLabel(1), "CAT4"],
  ["climb: 4 is category 1", () => climbCategoryLabel(4), "CAT1"],
  ["climb: 3 is category 2", () => climbCategoryLabel(3), "CAT2"],
  ["climb: a negative is none", () => climbCategoryLabel(-1), null],
  ["climb: 0 is none", () => climbCategoryLabel(0), null],
  ["climb: null is none", () => climbCategoryLabel(null), null],
  ["climb: absent is none", () => climbCategoryLabel(undefined), null],

  ["box: a latitude span of 0 counts 0.001", () => boundingBoxSpans(box), { lat: 0.001, lon: 0.5 }],
  [
    "box: a span that is not a number counts 0.001",
    () => boundingBoxSpans({ ...box, maxLat: 48, minLon: "x" as never }),
    { lat: 1, lon: 0.001 },
  ],
];

describe("values derived from the records", () => {
  it.each(cases)("%s", (_what, derive, expected) => expect(derive()).toEqual(expected));
});
