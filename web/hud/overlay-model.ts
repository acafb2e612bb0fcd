// What the HUD overlay derives from its inputs on each drawing. Pure.

import {
  climbCategoryLabel,
  currentSegment,
  distanceTileOf,
  hrBandOf,
  isFreeInterval,
  isKjInterval,
  nextIntervalOf,
  segmentInPlay,
  type CurrentInterval,
  type HrBand,
  type PlanInterval,
  type RideMessage,
  type RideTransport,
  type RoutePlan,
  type TrainerData,
  type WorkoutPlan,
} from "../shared/records";
import type { HudVisibility } from "../shared/hud-groups";
import { num, text } from "../shared/json-values";
import type { CountdownState } from "./clocks";
import {
  MISSING,
  clockText,
  driftLevel,
  heartRateTargetText,
  nextIntervalText,
  oneDecimal,
  roundHalfUp,
  type DriftLevel,
} from "./format";

/**
 * What the overlay draws from. The sample comes as the phone sent it: each model reads the
 * fields it needs and takes anything of the wrong kind for none, so a new tile's value is read
 * where its tile is modelled and nowhere else.
 */
export interface OverlayInputs {
  /** The latest sample, null before the first. */
  trainerData: TrainerData | null;
  /** The clocks' values (see use-hud-clocks), in seconds. */
  elapsed: number;
  intervalElapsed: number;
  intervalRemaining: number | null;
  countdown: CountdownState | null;
  /** The interval, messages and workout plan of a ride that is not a route ride; none in one. */
  currentInterval: CurrentInterval | null;
  events: RideMessage[];
  workoutPlan: WorkoutPlan | null;
  /** The route plan of a route ride; none outside one. */
  routePlan: RoutePlan | null;
  isRouteRide: boolean;
  visibility: HudVisibility;
  ftp: number | null;
  transport: RideTransport;
  feedStale: boolean;
}

/** Plain-data view of the intervals column. */
export interface IntervalsModel {
  title: string;
  kj: boolean;
  /** Seconds the intervals tile shows outside a kJ interval. */
  shownTime: number;
  clickable: boolean;
  next: PlanInterval | null;
  compactNext: boolean;
}

export function isFreeStretch(ci: CurrentInterval, plan: WorkoutPlan | null): boolean {
  if (isFreeInterval(ci)) return true;
  return plan?.isSteadyPower === true && ci.label !== "Warmup" && ci.label !== "Cooldown";
}

/** The intervals column, or null when it is not shown. */
export function intervalsModel(p: OverlayInputs, tileToggle: boolean): IntervalsModel | null {
  const ci = p.currentInterval;
  if (p.visibility.intervals !== true || p.routePlan !== null || ci === null) return null;
  if (isFreeStretch(ci, p.workoutPlan)) return null;
  const steady = num(p.workoutPlan?.steadyPowerPct) !== null;
  const kj = isKjInterval(ci);
  return {
    title: ci.label === null || ci.label === undefined ? "Interval" : String(ci.label),
    kj,
    shownTime: tileToggle || steady ? p.intervalElapsed : (p.intervalRemaining ?? 0),
    clickable: !kj && !steady,
    next: nextIntervalOf(ci, p.workoutPlan),
    compactNext: p.workoutPlan?.isBaseRide === true && steady,
  };
}

/** What the intervals column draws: the model's texts, written out. */
export interface IntervalsColumnModel extends Pick<IntervalsModel, "title" | "kj" | "clickable"> {
  /** Whole kJ of the interval so far; shown in a kJ interval. */
  kjValue: number;
  /** The interval's time ridden as a clock; "" outside a kJ interval. */
  elapsedText: string;
  /** Whole seconds of the duration display; 0 in a kJ interval. */
  shownTime: number;
  /** The next tile's text, null without one. */
  nextText: string | null;
}

/** The intervals column, or null when it is not shown. */
export function intervalsColumnModel(
  p: OverlayInputs,
  tileToggle: boolean,
): IntervalsColumnModel | null {
  const im = intervalsModel(p, tileToggle);
  if (im === null) return null;
  return {
    title: im.title,
    kj: im.kj,
    kjValue: roundHalfUp(num(p.trainerData?.intervalKilojoules) ?? 0),
    elapsedText: im.kj ? clockText(p.intervalElapsed) : "",
    shownTime: im.kj ? 0 : Math.floor(im.shownTime),
    clickable: im.clickable,
    nextText: im.next ? nextIntervalText(im.next, p.ftp, im.compactNext) : null,
  };
}

export type Tone = DriftLevel | "plain";

/** Power against the target of the moment; plain without either. */
export function powerTone(power: number | null, targetPower: number | null): Tone {
  if (power === null || targetPower === null || !(targetPower > 0)) return "plain";
  return driftLevel(power, targetPower);
}

/** The heart rate of the sample while its sensor sends; null otherwise. */
export function shownHeartRate(td: TrainerData | null): number | null {
  return td?.heartRateStale === true ? null : num(td?.heartRate);
}

/** How far the heart rate lies outside the band, 0 inside it; null when no drift applies. */
export function heartRateDrift(
  band: HrBand | null,
  heartRate: number | null,
  shown: boolean,
): number | null {
  if (band === null || !shown || heartRate === null) return null;
  if (heartRate < band.low) return band.low - heartRate;
  if (band.high !== null && heartRate > band.high) return heartRate - band.high;
  return 0;
}

export function heartTone(drift: number | null): Tone {
  return drift === null ? "plain" : driftLevel(0, drift);
}

export interface PowerRowModel {
  hr: boolean;
  /** Hero number text ("—" when missing). */
  value: string;
  tone: Tone;
  /** Target tile text, null when there is none. */
  target: string | null;
}

export function powerRowModel(p: OverlayInputs): PowerRowModel {
  const band = hrBandOf(p.currentInterval);
  if (band !== null) {
    const heartRate = shownHeartRate(p.trainerData);
    return {
      hr: true,
      value: heartRate !== null ? String(Math.round(heartRate)) : "\u2014",
      tone: heartTone(heartRateDrift(band, heartRate, heartRate !== null)),
      target: heartRateTargetText(band.low, band.high),
    };
  }
  const power = num(p.trainerData?.power);
  // A route ride has no target of the moment; its sample's would be the workout's leftover.
  const targetPower = p.isRouteRide ? null : num(p.trainerData?.targetPower);
  return {
    hr: false,
    value: power !== null ? String(Math.round(power)) : "\u2014",
    tone: powerTone(power, targetPower),
    target: targetPower !== null && targetPower > 0 ? String(Math.round(targetPower)) : null,
  };
}

/** Share of the active segment ridden, held within 0..1; 0 unless active. */
export function segmentProgressOf(state: string | null | undefined, progress: unknown): number {
  if (state !== "active") return 0;
  const v = num(progress) ?? 0;
  return Math.min(1, Math.max(0, v));
}

/** Width left for the segment name: 240 less padding, less the category label when there is one. */
export function segmentNameRoom(hasLabel: boolean): number {
  return hasLabel ? 240 - 36 - 56 : 240 - 36;
}

/** What the route column draws; a null text leaves its tile out. */
export interface RouteModel {
  gradeText: string | null;
  distanceText: string | null;
  segmentName: string | null;
  segmentLabel: string | null;
  segmentProgress: number;
}

/** The route column of a route ride, or null outside one. */
export function routeModel(p: OverlayInputs): RouteModel | null {
  if (!p.isRouteRide) return null;
  const v = p.visibility;
  const td = p.trainerData;
  const grade = num(td?.routeGradePct);
  const distance = distanceTileOf(
    p.routePlan,
    num(td?.routeDistanceMeters),
    num(td?.routeTotalDistance),
  );
  const segmentState = text(td?.segmentState);
  const seg = currentSegment(p.routePlan, text(td?.segmentName));
  const segShown = v.segment === true && seg !== null && segmentInPlay(segmentState);
  return {
    gradeText: v.gradient === true ? (grade === null ? MISSING : `${oneDecimal(grade)}%`) : null,
    distanceText:
      v.distance === true && distance !== null
        ? `${oneDecimal(distance.distanceKm)}/${oneDecimal(distance.totalKm)}`
        : null,
    segmentName: segShown && seg ? String(seg.name ?? "") : null,
    segmentLabel: segShown && seg ? climbCategoryLabel(seg.climbCategory) : null,
    segmentProgress: segShown ? segmentProgressOf(segmentState, td?.segmentProgress) : 0,
  };
}

/** What the misc column draws: the badge, then a second value, energy and cadence tiles. */
export interface MiscModel {
  transport: RideTransport;
  feedStale: boolean;
  /** Null leaves the second value tile out. */
  secondLabel: string | null;
  secondValue: string;
  secondUnit: string;
  energy: string | null;
  cadence: string | null;
}

const whole = (v: number | null) => (v === null ? null : String(roundHalfUp(v)));

/**
 * The misc column, or null when its group is off. Its second tile shows the power in a
 * heart-rate interval (the power row shows the heart rate then), else the heart rate.
 */
export function miscModel(p: OverlayInputs): MiscModel | null {
  if (p.visibility.misc !== true) return null;
  const td = p.trainerData;
  const power = num(td?.power);
  const heartRate = shownHeartRate(td);
  let second: [string, string, string] | null = null;
  if (hrBandOf(p.currentInterval) !== null) {
    if (power !== null) second = ["Power", String(roundHalfUp(power)), "W"];
  } else if (td?.heartRateStale === true) {
    second = ["Heart Rate", MISSING, "NO SIGNAL"];
  } else if (heartRate !== null) {
    second = ["Heart Rate", String(roundHalfUp(heartRate)), "BPM"];
  }
  return {
    transport: p.transport,
    feedStale: p.feedStale,
    secondLabel: second?.[0] ?? null,
    secondValue: second?.[1] ?? "",
    secondUnit: second?.[2] ?? "",
    energy: whole(num(td?.kilojoules)),
    cadence: whole(num(td?.cadence)),
  };
}
