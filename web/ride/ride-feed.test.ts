// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, it } from "vitest";
import { markReady } from "../shared/bridge";
import { installFakeBridge, type FakeBridge } from "../shared/bridge.fake";
import type { RideDataDelta } from "../shared/events";
import type { ServiceClient } from "../shared/service-api";
import { RideDataReceiver } from "./ride-data-receiver";
import { createRideFeed } from "./ride-feed";

let fake: FakeBridge;
const none = () => null;

beforeEach(() => {
  fake = installFakeBridge({
    label: "settings",
    commands: {
      show_hud: none,
      hide_hud: none,
      prevent_sleep: none,
      allow_sleep: none,
      start_poll_timer: none,
      stop_poll_timer: none,
      connect_ws: none,
      disconnect_ws: none,
    },
  });
  markReady();
});
afterEach(() => fake.uninstall());

const flush = async () => {
  for (let i = 0; i < 50; i++) await Promise.resolve();
};

const service: ServiceClient = {
  validAccessToken: async () => "t",
  authorizedGet: async (path) => ({
    status: 200,
    ok: true,
    json: async () =>
      path === "/api/v1/ride-stream"
        ? { active: true, state: { state: "started" }, data: { elapsedSeconds: 1, power: 100 } }
        : { active: false },
    cancel: () => {},
  }),
};

const toHud = () =>
  fake.emitted
    .filter((e) => e.target === "hud" && e.event === "ride-data")
    .map((e) => e.payload as RideDataDelta);

it("wires the controller to the bridge and sends the HUD changes it can rebuild", async () => {
  const feed = createRideFeed(service, { console: { warn: () => {}, error: () => {} } });
  feed.start();
  feed.start();
  await flush();
  expect(
    fake
      .listeners()
      .map((l) => l.event)
      .sort(),
  ).toEqual(["poll-tick", "ride-data-resync", "ws-message", "ws-state"]);
  expect(fake.calls.map((c) => c.cmd)).toContain("show_hud");

  fake.emit("ws-message", { type: "trainer_data", elapsedSeconds: 2, power: 110 });
  fake.emit("ride-data-resync", {});
  const sent = toHud();
  // Each start polled at once: two answers, the second the same as the first (so nothing of it
  // is sent), then the phone's sample.
  expect(sent.map((p) => [p.seq, p.full])).toEqual([
    [1, true],
    [2, false],
    [2, true], // the answer to the HUD's request: the last snapshot, whole
  ]);
  const receiver = new RideDataReceiver({ requestResync: () => {} });
  const rebuilt = sent.slice(0, 2).map((p) => receiver.receive(p));
  expect(rebuilt[1]).toMatchObject({
    rideState: "started",
    trainerData: { type: "trainer_data", elapsedSeconds: 2, power: 110 },
    sparkline: [
      { elapsed: 1, powerPct: null, heartRate: null },
      { elapsed: 2, powerPct: null, heartRate: null },
    ],
    transport: "lan",
    feedStale: false,
  });

  // Stop ends the controller's listeners; the HUD can still ask for what it showed.
  feed.stop();
  await flush();
  expect(fake.listeners().map((l) => l.event)).toEqual(["ride-data-resync"]);
  fake.emit("ride-data-resync", {});
  expect(toHud().at(-1)).toMatchObject({ seq: 2, full: true });
});
