import { describe, expect, it } from "vitest";
import { startSnapshot, type CurrentInterval, type TrainerData } from "../shared/records";
import {
  carriesTrainerData,
  childrenShown,
  clocksRunning,
  countdownInputOf,
  graphIntervalOf,
  isRouteRide,
  readSnapshot,
} from "./view-model";

const td = (over: Partial<TrainerData>): TrainerData => ({ elapsedSeconds: 1, ...over });
const routePlan = {
  points: [],
  totalDistanceMeters: 1000,
  boundingBox: { minLat: 0, maxLat: 1, minLon: 0, maxLon: 1 },
};
const all = { routeMap: true, elevationProfile: true, rideGraph: true };

describe("reading a snapshot as it comes", () => {
  it("treats wrong-typed or missing keys as absent and never throws", () => {
    for (const payload of [
      null,
      3,
      "x",
      [],
      {},
      { trainerData: 5, events: "no", sparkline: {}, interval: [] },
    ]) {
      const s = readSnapshot(payload);
      expect(s).toMatchObject({
        trainerData: null,
        interval: null,
        events: [],
        sparkline: [],
        transport: "server",
        feedStale: false,
      });
    }
  });

  it("falls back to server and not stale without transport or feedStale", () => {
    expect(readSnapshot(startSnapshot())).toMatchObject({ transport: "server", feedStale: false });
    expect(readSnapshot({ ...startSnapshot(), transport: "lan", feedStale: true })).toMatchObject({
      transport: "lan",
      feedStale: true,
    });
  });

  it.each([
    [{ trainerData: { elapsedSeconds: 0 } }, true],
    [{ trainerData: null }, false],
    [{}, false],
    [null, false],
  ])("%o carries trainer data: %s", (payload, carries) =>
    expect(carriesTrainerData(payload)).toBe(carries),
  );
});

describe("derived values", () => {
  it.each([
    ["started", true],
    ["resumed", true],
    ["stopped", false],
    ["paused", false],
    [null, false],
  ])("clocks run for %s: %s", (state, running) => expect(clocksRunning(state)).toBe(running));

  it.each([
    [
      td({ countdownSeconds: 3, countdownNextLabel: "VO2", countdownNextPowerPct: 120 }),
      { seconds: 3, nextLabel: "VO2", nextPowerPct: 120 },
    ],
    [td({ countdownSeconds: 3 }), { seconds: 3, nextLabel: null, nextPowerPct: 0 }],
    [td({ countdownSeconds: 0, countdownNextLabel: "VO2" }), null],
    [td({}), null],
  ])("countdown input of %o", (sample, input) => expect(countdownInputOf(sample)).toEqual(input));

  it.each([
    ["a route plan", { routePlan }, true],
    ["a gradient alone", { trainerData: td({ routeGradePct: 0 }) }, true],
    ["a null gradient", { trainerData: td({ routeGradePct: null }) }, false],
    ["neither", {}, false],
  ])("route ride from %s: %s", (_n, over, route) => {
    expect(isRouteRide(readSnapshot({ ...startSnapshot(), ...over }))).toBe(route);
  });

  it("takes the remembered interval for the graph only while the clocks run", () => {
    const remembered: CurrentInterval = { index: 4 };
    const own: CurrentInterval = { index: 1 };
    const graph = (over: object) =>
      graphIntervalOf(readSnapshot({ ...startSnapshot(), ...over }), remembered);
    expect(graph({ interval: own, rideState: "stopped" })).toBe(own);
    expect(graph({ rideState: "started" })).toBe(remembered);
    expect(graph({ rideState: "paused" })).toBe(null);
  });
});

describe("which graphs are present", () => {
  const plan = { intervals: [] };
  const none = { routeMap: false, elevationProfile: false, rideGraph: false };
  const shown = (
    over: object,
    vis: Partial<typeof all> = all,
    interval: CurrentInterval | null = { index: 0 },
  ) => childrenShown(readSnapshot({ ...startSnapshot(), ...over }), { ...none, ...vis }, interval);
  it.each([
    [
      "route plan with a position: map and profile",
      { routePlan, trainerData: td({ routeLat: 1, routeLon: 2 }) },
      all,
      [true, true, false],
    ],
    [
      "route plan without a position: profile only",
      { routePlan, trainerData: td({ routeLat: 1 }) },
      all,
      [false, true, false],
    ],
    [
      "gradient alone: nothing",
      { trainerData: td({ routeGradePct: 3, routeLat: 1, routeLon: 2 }) },
      all,
      [false, false, false],
    ],
    ["workout plan: ride graph", { workoutPlan: plan }, all, [false, false, true]],
    [
      "workout plan on a route ride: no ride graph",
      { workoutPlan: plan, routePlan },
      all,
      [false, true, false],
    ],
    [
      "groups off",
      { routePlan, workoutPlan: plan, trainerData: td({ routeLat: 1, routeLon: 2 }) },
      {},
      [false, false, false],
    ],
  ])("%s", (_n, over, vis, [map, profile, graph]) => {
    expect(shown(over, vis)).toEqual({
      routeMap: map,
      elevationProfile: profile,
      rideGraph: graph,
    });
  });

  it("draws no ride graph without a graph interval", () => {
    expect(shown({ workoutPlan: plan }, all, null).rideGraph).toBe(false);
  });
});
