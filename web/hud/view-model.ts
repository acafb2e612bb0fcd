// Values the HUD view derives from one ride snapshot. The snapshot is used as it comes:
// nothing here assumes a record has the right shape, and nothing throws on one that does not.

import type { HudVisibility } from "../shared/hud-groups";
import type {
  CurrentInterval,
  RideMessage,
  RideTransport,
  RideSnapshot,
  RoutePlan,
  SparklineSample,
  GhostInterval,
  TrainerData,
  WorkoutPlan,
} from "../shared/records";
import type { CountdownInput } from "./clocks";
import { num, record, text } from "../shared/json-values";

/** The parts of a snapshot the view reads, each of its expected kind or null. */
export interface SnapshotView {
  trainerData: TrainerData | null;
  interval: CurrentInterval | null;
  rideState: string | null;
  workoutPlan: WorkoutPlan | null;
  events: RideMessage[];
  ghostIntervals: GhostInterval[] | null;
  routePlan: RoutePlan | null;
  sparkline: SparklineSample[];
  transport: RideTransport;
  feedStale: boolean;
}

export function readSnapshot(payload: unknown): SnapshotView {
  const s = record<Partial<RideSnapshot>>(payload) ?? {};
  return {
    trainerData: record<TrainerData>(s.trainerData),
    interval: record<CurrentInterval>(s.interval),
    rideState: text(s.rideState),
    workoutPlan: record<WorkoutPlan>(s.workoutPlan),
    events: Array.isArray(s.events) ? s.events : [],
    ghostIntervals: Array.isArray(s.ghostIntervals) ? s.ghostIntervals : null,
    routePlan: record<RoutePlan>(s.routePlan),
    sparkline: Array.isArray(s.sparkline) ? s.sparkline : [],
    transport: s.transport === "lan" ? "lan" : "server",
    feedStale: s.feedStale === true,
  };
}

/** Whether a "ride-data" payload carries trainer data (which clears the signed-out notice). */
export function carriesTrainerData(payload: unknown): boolean {
  const s = record<{ trainerData?: unknown }>(payload);
  return s !== null && s.trainerData !== null && s.trainerData !== undefined;
}

/** The clocks run only while the phone says the ride runs. */
export function clocksRunning(rideState: string | null): boolean {
  return rideState === "started" || rideState === "resumed";
}

export function countdownInputOf(td: TrainerData | null): CountdownInput | null {
  const seconds = num(td?.countdownSeconds);
  if (seconds === null || seconds <= 0) return null;
  return {
    seconds,
    nextLabel: text(td?.countdownNextLabel),
    nextPowerPct: num(td?.countdownNextPowerPct) ?? 0,
  };
}

/** A route plan, or a gradient in the sample, makes a route ride. */
export function isRouteRide(s: SnapshotView): boolean {
  return s.routePlan !== null || num(s.trainerData?.routeGradePct) !== null;
}

/** The interval of the ride graph: the snapshot's, else the remembered one while the clocks run. */
export function graphIntervalOf(
  s: SnapshotView,
  remembered: CurrentInterval | null,
): CurrentInterval | null {
  if (s.interval !== null) return s.interval;
  return clocksRunning(s.rideState) ? remembered : null;
}

/** Which of the view's own children are present. */
export interface ChildrenShown {
  routeMap: boolean;
  elevationProfile: boolean;
  rideGraph: boolean;
}

export function childrenShown(
  s: SnapshotView,
  visibility: Pick<HudVisibility, keyof ChildrenShown>,
  graphInterval: CurrentInterval | null,
): ChildrenShown {
  const route = isRouteRide(s);
  const td = s.trainerData;
  return {
    routeMap:
      visibility.routeMap === true &&
      route &&
      s.routePlan !== null &&
      num(td?.routeLat) !== null &&
      num(td?.routeLon) !== null,
    elevationProfile: visibility.elevationProfile === true && route && s.routePlan !== null,
    rideGraph:
      visibility.rideGraph === true && !route && s.workoutPlan !== null && graphInterval !== null,
  };
}
