import { describe, expect, it } from "vitest";
import {
  discoveryComplete,
  readActiveRide,
  readPhoneMessage,
  readRideStream,
  type RideStreamAnswer,
} from "./messages";

describe("phone messages", () => {
  const td = { type: "trainer_data", elapsedSeconds: 3, power: 200, extra: { kept: true } };

  it.each<[string, unknown, unknown]>([
    ["trainer data whole, type and unknown keys kept", td, { type: "trainer_data", record: td }],
    [
      "an interval change whole",
      { type: "interval_change", index: 2 },
      { type: "interval_change", record: { type: "interval_change", index: 2 } },
    ],
    [
      "a workout plan whole",
      { type: "workout_plan", intervals: [] },
      { type: "workout_plan", record: { type: "workout_plan", intervals: [] } },
    ],
    [
      "a ride state",
      { type: "ride_state", state: "paused" },
      { type: "ride_state", state: "paused" },
    ],
    ["a ride state without state", { type: "ride_state" }, { type: "ride_state", state: null }],
    [
      "an auth result",
      { type: "auth_result", success: false },
      { type: "auth_result", success: false },
    ],
    ["another type", { type: "hello" }, null],
    ["no type", { state: "stopped" }, null],
    ["null", null, null],
    ["a number", 7, null],
    ["a text", "trainer_data", null],
    ["a boolean", true, null],
    ["an array", [{ type: "trainer_data" }], null],
  ])("%s", (_what, payload, read) => expect(readPhoneMessage(payload)).toEqual(read));
});

describe("ride-stream answers", () => {
  const inactive: RideStreamAnswer = {
    active: false,
    stopped: false,
    hasState: false,
    rideState: null,
    data: null,
    interval: null,
    workoutPlan: null,
    events: null,
    countdown: null,
    ghosts: null,
    routePlan: null,
  };

  it.each<[string, unknown, Partial<RideStreamAnswer>]>([
    ["an empty object is inactive", {}, {}],
    ["a value that is not an object has no keys", 5, {}],
    ["active only when true", { active: "yes" }, {}],
    [
      "a stopped state",
      { state: { state: "stopped" } },
      { stopped: true, hasState: true, rideState: "stopped" },
    ],
    ["a state without its member", { active: true, state: {} }, { active: true, hasState: true }],
    [
      "records as they came; null reads as absent",
      { active: true, data: { elapsedSeconds: 1 }, interval: null, routePlan: { points: [] } },
      { active: true, data: { elapsedSeconds: 1 }, routePlan: { points: [] } as never },
    ],
    ["an empty events array replaces", { events: [] }, { events: [] }],
    ["events that are not an array are absent", { events: { 0: "x" } }, {}],
    ["countdown as it came", { countdown: { at: 5 } }, { countdown: { at: 5 } }],
    ["ghostIntervals without ghosts leaves the list", { ghostIntervals: {} }, {}],
    ["empty ghosts replace", { ghostIntervals: { ghosts: [] } }, { ghosts: [] }],
  ])("%s", (_what, body, read) => expect(readRideStream(body)).toEqual({ ...inactive, ...read }));
});

describe("active-ride answers", () => {
  const full = { active: true, wsHost: "192.168.1.20", wsPort: 8765, pairingCode: "481516" };

  it.each<[string, unknown, boolean]>([
    ["all four usable", full, true],
    ["a port given as text passes (the host rejects it)", { ...full, wsPort: "8765" }, true],
    ["port 0", { ...full, wsPort: 0 }, false],
    ["an empty host", { ...full, wsHost: "" }, false],
    ["an empty code", { ...full, pairingCode: "" }, false],
    ["not active", { ...full, active: false }, false],
    ["a key missing", { active: true, wsHost: "h", wsPort: 1 }, false],
    ["a null body", null, false],
  ])("%s: complete %s", (_what, body, complete) =>
    expect(discoveryComplete(readActiveRide(body))).toBe(complete),
  );
});
