// Ride records and the ride snapshot, as the phone and the service send them and the ride
// controller passes them on to the HUD. These are the wire shapes: nothing checks them on arrival,
// so every reader must cope with any field being absent, null or of another type.
//
// A field "may be null or absent" is typed `?: T | null`; a flag that readers test for true only
// is typed `?: boolean | null`. Records that arrive as phone messages also carry their message
// `type`; nobody reads it, it is typed only so that it survives a copy.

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
  /** Carried as the service sent it; nothing reads it. */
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
