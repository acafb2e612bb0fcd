// Ride records and the ride snapshot, as the phone and the service send them and the ride
// controller passes them on to the HUD. These are the wire shapes: nothing checks them on arrival,
// so every reader must cope with any field being absent, null or of another type.
//
// A field "may be null or absent" is typed `?: T | null`; a flag that readers test for true only
// is typed `?: boolean | null`. Records that arrive as phone messages also carry their message
// `type`; nobody reads it, it is typed only so that it survives a copy.

import { isObject, num } from "./json-values";

/** The live sample of a ride. Only `elapsedSeconds` is always sent. */
export interface TrainerData {
  type?: string;
  /** W */
  power?: number | null;
  /** rpm */
  cadence?: number | null;
  /** bpm */
  heartRate?: number | null;
  /** True while the heart-rate sensor sends nothing; `heartRate` is then not current. */
  heartRateStale?: boolean | null;
  /** W, the target of the moment. */
  targetPower?: number | null;
  /** % of FTP, the same target as a share of FTP. */
  targetPct?: number | null;
  /** W */
  ftp?: number | null;
  /** bpm */
  fthr?: number | null;
  /** s of ride time, may carry a fraction. */
  elapsedSeconds: number;
  intervalElapsedSeconds?: number | null;
  intervalRemainingSeconds?: number | null;
  /** kJ of the whole ride so far. */
  kilojoules?: number | null;
  /** kJ of the current interval so far. */
  intervalKilojoules?: number | null;
  /** Whole s before the next interval starts; 0, null or absent when no countdown runs. */
  countdownSeconds?: number | null;
  countdownNextLabel?: string | null;
  /** % of FTP */
  countdownNextPowerPct?: number | null;
  /** m ridden along the route, on the scale of the route points' `dist`. */
  routeDistanceMeters?: number | null;
  /** m, the route's length. */
  routeTotalDistance?: number | null;
  /** %, negative downhill. Present (not null) makes the ride a route ride. */
  routeGradePct?: number | null;
  /** degrees */
  routeLat?: number | null;
  /** degrees */
  routeLon?: number | null;
  segmentName?: string | null;
  /** "approaching", "active", or anything else for no segment in play. */
  segmentState?: string | null;
  /** 0 to 1, share of the active segment ridden. */
  segmentProgress?: number | null;
}

/** The interval being ridden. */
export interface CurrentInterval {
  type?: string;
  /** Whole, from 0: position in the workout plan's `intervals`. */
  index: number;
  /** "Warmup" and "Cooldown" (exact text) mark warm-up and cool-down. */
  label?: string | null;
  isFree?: boolean | null;
  /** kJ; only its presence is read. */
  kilojouleTarget?: number | null;
  /** bpm; present makes a heart-rate interval. */
  hrTargetLowBpm?: number | null;
  /** bpm; absent means the band is open upwards. */
  hrTargetHighBpm?: number | null;
  /** s already spent in the interval when the record was sent. */
  intervalElapsedSeconds?: number | null;
  isVoiceInterval?: boolean | null;
}

/** One element of a workout plan's `intervals` or `baseIntervals`. */
export interface PlanInterval {
  /** Whole s, 0 or more. */
  durationSeconds: number;
  /** % of FTP */
  powerStartPct: number;
  /** % of FTP; equals `powerStartPct` for anything that is not a ramp. */
  powerEndPct: number;
  /** "ramp" or "steady"; any other value is drawn like "steady". */
  intervalType?: string | null;
  label?: string | null;
  isFree?: boolean | null;
  isVoice?: boolean | null;
  /** kJ; only its presence is read. */
  kilojouleTarget?: number | null;
  /** bpm */
  hrTargetLowBpm?: number | null;
  /** bpm */
  hrTargetHighBpm?: number | null;
}

/** The planned intervals of a ride that is not a route ride. */
export interface WorkoutPlan {
  type?: string;
  /** Riding order, voice intervals included; may be empty. */
  intervals: PlanInterval[];
  /** The plan without its voice intervals, laid end to end from the ride's start. */
  baseIntervals?: PlanInterval[] | null;
  isSteadyPower?: boolean | null;
  /** % of FTP */
  steadyPowerPct?: number | null;
  isBaseRide?: boolean | null;
}

/** One message to show the rider. Identified by its position, `elapsedSeconds` and `message`. */
export interface RideMessage {
  /** s of ride time */
  elapsedSeconds: number;
  message: string;
}

/** An interval begun at a wall-clock moment, drawn faintly on the ride graph until it expires. */
export interface GhostInterval {
  /** ms since the epoch */
  startedAt: number;
  /** ms since the epoch */
  expiresAt: number;
  /** s */
  durationSeconds: number;
  /** % of FTP */
  powerStartPct: number;
  /** % of FTP; read only for a "ramp". */
  powerEndPct: number;
  intervalType?: string | null;
}

/** Degrees; a span of 0 counts as 0.001 degrees. */
export interface BoundingBox {
  minLat: number;
  maxLat: number;
  minLon: number;
  maxLon: number;
}

export interface RoutePoint {
  /** degrees */
  lat: number;
  /** degrees */
  lon: number;
  /** m */
  ele: number;
  /** m from the route's start, never decreasing along the array. */
  dist: number;
}

export interface RouteSegment {
  /** Unique within the route plan. */
  id: string | number;
  /** Trainer data `segmentName` refers to a segment by this exact text. */
  name: string;
  /** m */
  startDistanceMeters: number;
  /** m, greater than the start. */
  endDistanceMeters: number;
  /** Whole, 1 to 5 (5 the hardest); 0, null or absent: no category. */
  climbCategory?: number | null;
}

export interface Landmark {
  name: string;
  /** degrees */
  lat: number;
  /** degrees */
  lon: number;
  onRoute?: boolean | null;
}

/** The route of a route ride; comes only from the service. */
export interface RoutePlan {
  points: RoutePoint[];
  /** m, the route's length; readers fall back to trainer data `routeTotalDistance` without it. */
  totalDistanceMeters?: number | null;
  boundingBox: BoundingBox;
  segments?: RouteSegment[] | null;
  landmarks?: Landmark[] | null;
}

/** One sample of the ride's traces, at most one per whole second of ride time. */
export interface SparklineSample {
  /** Whole seconds of ride time, strictly rising along the array. */
  elapsed: number;
  /** Smoothed power in % of FTP, or null. */
  powerPct: number | null;
  /** bpm, or null. */
  heartRate: number | null;
}

export type RideTransport = "lan" | "server";

/**
 * The payload of "ride-data": the ride controller's whole state of the ride. The HUD replaces
 * its ride state with each snapshot and merges nothing.
 */
export interface RideSnapshot {
  trainerData: TrainerData | null;
  interval: CurrentInterval | null;
  /** "started" and "resumed" while the ride runs, "stopped" after it, or another phone state. */
  rideState: string | null;
  workoutPlan: WorkoutPlan | null;
  /**
   * The ride stream's countdown, carried as the service sent it (null when absent) for any
   * reader of "ride-data" that wants the service's own value. The HUD does not read it: its
   * countdown comes from the trainer data's `countdownSeconds` alone.
   */
  countdown: unknown;
  /** Always an array, empty when none. */
  events: RideMessage[];
  ghostIntervals: GhostInterval[] | null;
  routePlan: RoutePlan | null;
  sparkline: SparklineSample[];
  /** Absent until the first send; every other value than "lan" reads as relayed. */
  transport?: RideTransport;
  /** Absent until the first send. */
  feedStale?: boolean;
}

/** The snapshot at page load and at each controller start. A fresh object on every call. */
export function startSnapshot(): RideSnapshot {
  return {
    trainerData: null,
    interval: null,
    rideState: null,
    workoutPlan: null,
    countdown: null,
    events: [],
    ghostIntervals: null,
    routePlan: null,
    sparkline: [],
  };
}

// ---- Values derived from the records
//
// One definition of each value that more than one reader relies on (the ride controller, its
// sparkline sampler, the HUD's tiles and graphs). Pure, and total over whatever arrives: a record
// of the wrong shape gives "none" rather than a throw.

/** A key that exists with a value other than null. */
function present(value: unknown): boolean {
  return value !== null && value !== undefined;
}

/**
 * The FTP that one sample gives: `ftp` above 0, else `targetPower` / (`targetPct` / 100) with
 * `targetPct` above 0, else none. The derived value is whatever the division gives, 0 included;
 * whether a reader latches a 0 is the reader's rule.
 */
export function ftpOf(td: TrainerData | null | undefined): number | null {
  if (!isObject(td)) return null;
  const ftp = num(td.ftp);
  if (ftp !== null && ftp > 0) return ftp;
  const target = num(td.targetPower);
  const pct = num(td.targetPct);
  if (target === null || pct === null || pct <= 0) return null;
  // target * 100 / pct equals target / (pct / 100) and is exact for whole inputs (140 W at 56 %).
  return (target * 100) / pct;
}

/** The FTHR that one sample gives: `fthr` above 0, else none. */
export function fthrOf(td: TrainerData | null | undefined): number | null {
  const fthr = isObject(td) ? num(td.fthr) : null;
  return fthr !== null && fthr > 0 ? fthr : null;
}

type IntervalFlags = Pick<PlanInterval, "isFree" | "kilojouleTarget" | "intervalType">;

/** A free interval: ridden without a target. */
export function isFreeInterval(i: Pick<IntervalFlags, "isFree"> | null | undefined): boolean {
  return isObject(i) && i.isFree === true;
}

/** A kJ-target interval: `kilojouleTarget` present, whatever its value. */
export function isKjInterval(
  i: Pick<IntervalFlags, "kilojouleTarget"> | null | undefined,
): boolean {
  return isObject(i) && present(i.kilojouleTarget);
}

/** A ramp: the target moves evenly from `powerStartPct` to `powerEndPct`. */
export function isRamp(i: Pick<IntervalFlags, "intervalType"> | null | undefined): boolean {
  return isObject(i) && i.intervalType === "ramp";
}

/** A voice interval of the plan. */
export function isVoicePlanInterval(i: Pick<PlanInterval, "isVoice"> | null | undefined): boolean {
  return isObject(i) && i.isVoice === true;
}

/** The current interval says that it is a voice interval. */
export function isVoiceCurrentInterval(
  ci: Pick<CurrentInterval, "isVoiceInterval"> | null | undefined,
): boolean {
  return isObject(ci) && ci.isVoiceInterval === true;
}

/** A heart-rate target band; `high` null is open upwards. */
export interface HrBand {
  low: number;
  high: number | null;
}

/** The band of a heart-rate interval: a lower bound makes one, an upper bound alone none. */
export function hrBandOf(
  i: Pick<PlanInterval, "hrTargetLowBpm" | "hrTargetHighBpm"> | null | undefined,
): HrBand | null {
  const low = isObject(i) ? num(i.hrTargetLowBpm) : null;
  if (low === null) return null;
  return { low, high: num(i!.hrTargetHighBpm) };
}

/** The plan interval after the current one: none past the end; a free one is never announced. */
export function nextIntervalOf(
  ci: CurrentInterval | null | undefined,
  plan: WorkoutPlan | null | undefined,
): PlanInterval | null {
  if (!isObject(ci) || !isObject(plan) || !Array.isArray(plan.intervals)) return null;
  const index = num(ci.index);
  if (index === null) return null;
  const next = plan.intervals[index + 1];
  return isObject(next) && !isFreeInterval(next) ? next : null;
}

/**
 * The plan's length in seconds: the sum of `durationSeconds` over `intervals` (never over
 * `baseIntervals`); a duration that is not a number counts 0. None without intervals.
 */
export function planLengthOf(plan: WorkoutPlan | null | undefined): number | null {
  if (!isObject(plan) || !Array.isArray(plan.intervals) || plan.intervals.length === 0) return null;
  let total = 0;
  for (const i of plan.intervals) total += (isObject(i) ? num(i.durationSeconds) : null) ?? 0;
  return total;
}

/** The first segment of the route plan whose `name` is exactly `segmentName`. */
export function currentSegment(
  plan: RoutePlan | null | undefined,
  segmentName: unknown,
): RouteSegment | null {
  if (!isObject(plan) || typeof segmentName !== "string" || !Array.isArray(plan.segments)) {
    return null;
  }
  for (const seg of plan.segments) {
    if (isObject(seg) && seg.name === segmentName) return seg;
  }
  return null;
}

/** A segment is in play while the rider approaches or rides it. */
export function segmentInPlay(segmentState: unknown): boolean {
  return segmentState === "approaching" || segmentState === "active";
}

/** Metres: the route plan's `totalDistanceMeters`, else trainer data `routeTotalDistance`. */
export function routeLengthOf(
  plan: RoutePlan | null | undefined,
  routeTotalDistance: unknown,
): number | null {
  return (isObject(plan) ? num(plan.totalDistanceMeters) : null) ?? num(routeTotalDistance);
}

export interface DistanceTile {
  distanceKm: number;
  totalKm: number;
}

/** What the Distance tile shows: only with a route length above 0 and a distance ridden. */
export function distanceTileOf(
  plan: RoutePlan | null | undefined,
  routeDistanceMeters: unknown,
  routeTotalDistance: unknown,
): DistanceTile | null {
  const total = routeLengthOf(plan, routeTotalDistance);
  const ridden = num(routeDistanceMeters);
  if (total === null || !(total > 0) || ridden === null) return null;
  return { distanceKm: ridden / 1000, totalKm: total / 1000 };
}

/** Where a ghost interval stands on the ride graph, in seconds of ride time. */
export interface GhostPlacement {
  start: number;
  duration: number;
}

/**
 * Places a ghost interval at `nowMs` (the desktop clock) and `rideTime` (the HUD's present ride
 * time, s): it began (now − `startedAt`) / 1000 s ago, not below 0, so it starts that long before
 * the present ride time, not below 0. None once `expiresAt` lies before now.
 */
export function ghostPlacement(
  ghost: GhostInterval | null | undefined,
  nowMs: number,
  rideTime: number,
): GhostPlacement | null {
  if (!isObject(ghost)) return null;
  const expiresAt = num(ghost.expiresAt);
  if (expiresAt === null || expiresAt < nowMs) return null;
  const since = Math.max(0, (nowMs - (num(ghost.startedAt) ?? nowMs)) / 1000);
  const start = Math.max(0, (num(rideTime) ?? 0) - (Number.isFinite(since) ? since : 0));
  return { start, duration: num(ghost.durationSeconds) ?? 0 };
}

/** "HC" for 5, "CAT4" … "CAT1" for 1 … 4; none for 0, a negative, a missing or a non-number. */
export function climbCategoryLabel(category: unknown): string | null {
  const c = num(category);
  if (c === null || c <= 0) return null;
  return c === 5 ? "HC" : `CAT${5 - c}`;
}

/** A bounding box's span of 0 (or one that is not a number) counts as this many degrees. */
export const SMALLEST_SPAN_DEGREES = 0.001;

/** `hi` − `lo` in degrees, or the smallest span when that is 0 or not a number. */
export function spanDegrees(hi: number, lo: number): number {
  const d = hi - lo;
  return Number.isFinite(d) && d !== 0 ? d : SMALLEST_SPAN_DEGREES;
}

/** The latitude and longitude spans of a bounding box. */
export function boundingBoxSpans(box: BoundingBox): { lat: number; lon: number } {
  return { lat: spanDegrees(box.maxLat, box.minLat), lon: spanDegrees(box.maxLon, box.minLon) };
}
