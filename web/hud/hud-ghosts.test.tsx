// @vitest-environment happy-dom
// The ride graph's ghosts in the HUD view, with the snapshots coming as the ride feed sends them
// (as changes, through the fake bridge). In a pause the clocks stand still and a poll's snapshot
// changes nothing (so it is not even sent), so the view draws nothing again; the ghosts still
// follow the time, and nothing else of the graph is drawn again for them.

import { act, cleanup, render } from "@testing-library/preact";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { RideDataSender } from "../ride/ride-data-sender";
import { installFakeBridge, type FakeBridge } from "../shared/bridge.fake";
import { startSnapshot, type GhostInterval, type RideSnapshot } from "../shared/records";
import { HudView } from "./hud-view";
import { resetPageLife } from "./page-life";

// Counts the ride graph's drawings: each one builds its frame once.
const frames = vi.hoisted(() => ({ built: 0 }));
vi.mock("./graphs/ride-graph-model", async (importOriginal) => {
  const real = await importOriginal<typeof import("./graphs/ride-graph-model")>();
  return {
    ...real,
    buildRideGraphFrame: (...args: Parameters<typeof real.buildRideGraphFrame>) => {
      frames.built++;
      return real.buildRideGraphFrame(...args);
    },
  };
});

const T0 = 1_700_000_000_000;
const WIDTH = 1280;

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(WIDTH);
  resetPageLife();
  fake = installFakeBridge({
    label: "hud",
    commands: {
      "plugin:store|load": () => 7,
      "plugin:store|get": () => [null, false],
    },
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

const ghost = (over: Partial<GhostInterval>): GhostInterval => ({
  startedAt: T0,
  expiresAt: T0 + 600_000,
  durationSeconds: 60,
  powerStartPct: 80,
  powerEndPct: 80,
  intervalType: "steady",
  ...over,
});

const plan = {
  intervals: [
    { durationSeconds: 300, powerStartPct: 60, powerEndPct: 60 },
    { durationSeconds: 300, powerStartPct: 90, powerEndPct: 90 },
  ],
};

/** A ride paused at 100 s, with a ghost that ends 10 s from now and one begun 20 s ago. */
const paused: RideSnapshot = {
  ...startSnapshot(),
  rideState: "paused",
  transport: "server",
  feedStale: false,
  trainerData: { elapsedSeconds: 100, intervalElapsedSeconds: 40 },
  interval: { index: 1 },
  workoutPlan: plan,
  ghostIntervals: [
    ghost({ expiresAt: T0 + 10_000 }),
    ghost({ startedAt: T0 - 20_000, powerStartPct: 110, powerEndPct: 110 }),
  ],
  sparkline: [
    { elapsed: 98, powerPct: 70, heartRate: 120 },
    { elapsed: 99, powerPct: 72, heartRate: 121 },
  ],
};

// The module itself, not the counting stand-in: the reference drawing below is not the view's.
const model = await vi.importActual<typeof import("./graphs/ride-graph-model")>(
  "./graphs/ride-graph-model",
);

/** The ghosts as a drawing of the graph from scratch at this moment gives them. */
const ghostsNow = () =>
  model.buildRideGraphFrame(
    {
      workoutPlan: plan,
      currentIntervalIndex: 1,
      intervalElapsed: 40,
      currentInterval: { index: 1 },
      ghostIntervals: paused.ghostIntervals,
      elapsed: 100,
      sparklineData: paused.sparkline,
      fthr: null,
    },
    WIDTH,
    Date.now(),
  ).ghosts?.shapes ?? null;

it("in a pause, where no snapshot changes anything, the ghosts move on, and only them", async () => {
  const view = render(<HudView />);
  await flush();
  const sender = new RideDataSender((p) => fake.emit("ride-data", p));
  await act(() => sender.send(paused));
  await flush();
  const svg = view.container.querySelector("#ride-graph")!;
  const drawn = () => svg.querySelector(".ghosts path")?.getAttribute("d") ?? null;
  expect(drawn()).toBe(ghostsNow());
  expect(drawn()?.match(/Z/g)).toHaveLength(2);

  const changed: Node[] = [];
  const watch = new MutationObserver((records) => changed.push(...records.map((r) => r.target)));
  watch.observe(svg, { subtree: true, attributes: true, childList: true, characterData: true });
  const graphDrawings = frames.built;

  for (const [ms, ghosts] of [
    [5_000, 2], // both on, the one begun earlier further left
    [6_000, 1], // 11 s on: the first has expired
    [0, 1], // the same moment again: nothing moved, nothing is drawn
    [30_000, 1],
  ] as const) {
    changed.length = 0;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await act(() => sender.send(paused)); // the poll's answer, as before: no change
    await flush();
    watch.takeRecords().forEach((r) => changed.push(r.target));
    expect(drawn()).toBe(ghostsNow());
    expect(drawn()?.match(/Z/g)).toHaveLength(ghosts);
    // What moved lies within the ghosts; the rest of the graph was not drawn again.
    const ghostsGroup = svg.querySelector(".ghosts")!;
    expect(changed.every((n) => ghostsGroup.contains(n))).toBe(true);
    if (ms === 0) expect(changed).toEqual([]);
    else expect(changed.length).toBeGreaterThan(0);
    expect(frames.built).toBe(graphDrawings);
  }
});
