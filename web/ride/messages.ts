// What the ride controller reads of the phone's messages and of the service's two ride answers.
// Outside input: nothing here trusts a shape. Records are passed on whole, as they came (a phone
// message keeps its `type`), and an absent key reads like a null one.

import { isObject, text } from "../shared/json-values";
import type {
  CurrentInterval,
  GhostInterval,
  RideMessage,
  RoutePlan,
  TrainerData,
  WorkoutPlan,
} from "../shared/records";

const present = (v: unknown): boolean => v !== null && v !== undefined;

/** A JSON object's member, or undefined for anything that is not an object. */
function member(v: unknown, key: string): unknown {
  return isObject(v) ? v[key] : undefined;
}

// ---- phone messages ("ws-message" payloads)

export type PhoneMessage =
  | { type: "auth_result"; success: unknown }
  | { type: "trainer_data"; record: TrainerData }
  | { type: "interval_change"; record: CurrentInterval }
  | { type: "workout_plan"; record: WorkoutPlan }
  | { type: "ride_state"; state: string | null };

/** The message, or null for anything the controller ignores (not an object, another `type`). */
export function readPhoneMessage(payload: unknown): PhoneMessage | null {
  if (!isObject(payload)) return null;
  switch (payload.type) {
    case "auth_result":
      return { type: "auth_result", success: payload.success };
    case "trainer_data":
      return { type: "trainer_data", record: payload as unknown as TrainerData };
    case "interval_change":
      return { type: "interval_change", record: payload as unknown as CurrentInterval };
    case "workout_plan":
      return { type: "workout_plan", record: payload as unknown as WorkoutPlan };
    case "ride_state":
      return { type: "ride_state", state: text(payload.state) };
    default:
      return null;
  }
}

/** The `state` of a "ws-state" payload, or null. */
export function readLinkState(payload: unknown): string | null {
  return text(member(payload, "state"));
}

// ---- GET /api/v1/ride-stream

/**
 * One ride-stream answer as the poll step uses it. For each record, null means "absent": the
 * snapshot keeps its value. `countdown` alone is taken as it came, null when absent.
 */
export interface RideStreamAnswer {
  active: boolean;
  /** `state.state` is "stopped". */
  stopped: boolean;
  /** The answer carries `state`; `rideState` is then its member `state` (null when absent). */
  hasState: boolean;
  rideState: string | null;
  data: TrainerData | null;
  interval: CurrentInterval | null;
  workoutPlan: WorkoutPlan | null;
  /** Only an array counts: any other value of `events` reads as absent. */
  events: RideMessage[] | null;
  countdown: unknown;
  /** `ghostIntervals.ghosts` when present. */
  ghosts: GhostInterval[] | null;
  routePlan: RoutePlan | null;
}

/**
 * Reads a body that parsed as JSON and is not null. A value that is not an object has no keys:
 * it reads as an inactive answer without a state.
 */
export function readRideStream(body: unknown): RideStreamAnswer {
  const state = member(body, "state");
  const rideState = text(member(state, "state"));
  const events = member(body, "events");
  const ghosts = member(member(body, "ghostIntervals"), "ghosts");
  const record = <T>(key: string): T | null => {
    const v = member(body, key);
    return present(v) ? (v as T) : null;
  };
  return {
    active: member(body, "active") === true,
    stopped: rideState === "stopped",
    hasState: present(state),
    rideState,
    data: record<TrainerData>("data"),
    interval: record<CurrentInterval>("interval"),
    workoutPlan: record<WorkoutPlan>("workoutPlan"),
    events: Array.isArray(events) ? (events as RideMessage[]) : null,
    countdown: member(body, "countdown") ?? null,
    ghosts: present(ghosts) ? (ghosts as GhostInterval[]) : null,
    routePlan: record<RoutePlan>("routePlan"),
  };
}

// ---- GET /api/v1/active-ride

/** Where the phone listens, as the service said it; the values are passed on unchecked. */
export interface Discovery {
  active: unknown;
  wsHost: unknown;
  wsPort: unknown;
  pairingCode: unknown;
}

export function readActiveRide(body: unknown): Discovery {
  return {
    active: member(body, "active"),
    wsHost: member(body, "wsHost"),
    wsPort: member(body, "wsPort"),
    pairingCode: member(body, "pairingCode"),
  };
}

/**
 * All four present and none of them false, 0 or an empty text. A value of another JSON type
 * passes: the host's command dispatcher rejects it (a port given as text, for one).
 */
export function discoveryComplete(d: Discovery): boolean {
  return Boolean(d.active) && Boolean(d.wsHost) && Boolean(d.wsPort) && Boolean(d.pairingCode);
}
