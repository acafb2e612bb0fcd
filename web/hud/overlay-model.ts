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
  type RoutePlan,
  type WorkoutPlan,
} from "../shared/records";
import type { CountdownState } from "./clocks";
import {
  MISSING,
  clockText,
  driftLevel,
  heartRateTargetText,
  nextIntervalText,
  num,
  oneDecimal,
  roundHalfUp,
  type DriftLevel,
} from "./format";

export interface OverlayInputs {
  power: number | null;
  cadence: number | null;
  heartRate: number | null;
  heartRateStale: boolean | null;
  targetPower: number | null;
  elapsed: number;
  intervalElapsed: number;
  intervalRemaining: number | null;
  currentInterval: CurrentInterval | null;
  countdown: CountdownState | null;
  kilojoules: number | null;
  intervalKilojoules: number | null;
  events: RideMessage[];
  visibility: Record<string, unknown>;
  workoutPlan: WorkoutPlan | null;
  routePlan: RoutePlan | null;
  routeDistance: number | null;
  routeTotalDistance: number | null;
  routeGrade: number | null;
  isRouteRide: boolean;
  segmentName?: string;
  segmentState?: string;
  segmentProgress?: number;
  ftp: number | null;
  transport: "lan" | "server";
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
    kjValue: roundHalfUp(p.intervalKilojoules ?? 0),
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

export function heartRateShown(p: Pick<OverlayInputs, "heartRate" | "heartRateStale">): boolean {
  return p.heartRate !== null && p.heartRateStale !== true;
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
    const shown = heartRateShown(p);
    return {
      hr: true,
      value: shown && p.heartRate !== null ? String(Math.round(p.heartRate)) : "\u2014",
      tone: heartTone(heartRateDrift(band, p.heartRate, shown)),
      target: heartRateTargetText(band.low, band.high),
    };
  }
  return {
    hr: false,
    value: p.power !== null ? String(Math.round(p.power)) : "\u2014",
    tone: powerTone(p.power, p.targetPower),
    target: p.targetPower !== null && p.targetPower > 0 ? String(Math.round(p.targetPower)) : null,
  };
}

/** Share of the active segment ridden, held within 0..1; 0 unless active. */
export function segmentProgressOf(state: string | undefined, progress: number | undefined): number {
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
  const distance = distanceTileOf(p.routePlan, p.routeDistance, p.routeTotalDistance);
  const seg = currentSegment(p.routePlan, p.segmentName);
  const segShown = v.segment === true && seg !== null && segmentInPlay(p.segmentState);
  return {
    gradeText:
      v.gradient === true
        ? p.routeGrade === null
          ? MISSING
          : `${oneDecimal(p.routeGrade)}%`
        : null,
    distanceText:
      v.distance === true && distance !== null
        ? `${oneDecimal(distance.distanceKm)}/${oneDecimal(distance.totalKm)}`
        : null,
    segmentName: segShown && seg ? String(seg.name ?? "") : null,
    segmentLabel: segShown && seg ? climbCategoryLabel(seg.climbCategory) : null,
    segmentProgress: segShown ? segmentProgressOf(p.segmentState, p.segmentProgress) : 0,
  };
}

/** What the misc column draws: the badge, then a second value, energy and cadence tiles. */
export interface MiscModel {
  transport: string;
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
  let second: [string, string, string] | null = null;
  if (hrBandOf(p.currentInterval) !== null) {
    if (p.power !== null) second = ["Power", String(roundHalfUp(p.power)), "W"];
  } else if (p.heartRateStale === true) {
    second = ["Heart Rate", MISSING, "NO SIGNAL"];
  } else if (heartRateShown(p) && p.heartRate !== null) {
    second = ["Heart Rate", String(roundHalfUp(p.heartRate)), "BPM"];
  }
  return {
    transport: p.transport,
    feedStale: p.feedStale,
    secondLabel: second?.[0] ?? null,
    secondValue: second?.[1] ?? "",
    secondUnit: second?.[2] ?? "",
    energy: whole(p.kilojoules),
    cadence: whole(p.cadence),
  };
}
