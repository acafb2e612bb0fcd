// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { markReady } from "../shared/bridge";
import { installFakeBridge, type FakeBridge, type FakeCommand } from "../shared/bridge.fake";
import type { RideSnapshot, TrainerData, WorkoutPlan } from "../shared/records";
import type { ServiceAnswer, ServiceClient } from "../shared/service-api";
import {
  ACTIVE_RIDE_PATH,
  RIDE_STREAM_PATH,
  RideController,
  type RideControllerDeps,
} from "./ride-controller";
import { bridgeRideHost } from "./ride-feed";

// ---- fixtures at the controller's boundary: the host (a scripted fake bridge), the service

const T0 = 1_700_000_000_000;
const CODE = "481516";
const PHONE = { active: true, wsHost: "192.168.1.20", wsPort: 8765, pairingCode: CODE };

const answer = (body: unknown, status = 200): ServiceAnswer => ({
  status,
  ok: status >= 200 && status <= 299,
  json: async () => body,
  cancel: () => {},
});

const aborted = () => new DOMException("The operation was aborted.", "AbortError");

/** Never answers; fails with an AbortError when `signal` aborts, as the real client does. */
const hang = (signal?: AbortSignal) =>
  new Promise<never>((_, reject) => signal?.addEventListener("abort", () => reject(aborted())));

/** A promise the test settles by hand. */
function gate<T>() {
  let open!: (v: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}

type Route = (signal?: AbortSignal) => ServiceAnswer | Promise<ServiceAnswer>;

class FakeService implements ServiceClient {
  token: () => Promise<string | null> = async () => "access-token";
  rideStream: Route = () => answer({ active: false });
  activeRide: Route = () => answer(PHONE);
  readonly gets: string[] = [];

  validAccessToken() {
    return this.token();
  }

  async authorizedGet(path: string, token?: string | null, signal?: AbortSignal) {
    expect(token).toBe("access-token");
    this.gets.push(path);
    return (path === RIDE_STREAM_PATH ? this.rideStream : this.activeRide)(signal);
  }

  count(path: string) {
    return this.gets.filter((p) => p === path).length;
  }
}

const HOST_COMMANDS = [
  "show_hud",
  "hide_hud",
  "prevent_sleep",
  "allow_sleep",
  "start_poll_timer",
  "stop_poll_timer",
  "disconnect_ws",
];

let fake: FakeBridge;
let service: FakeService;
let sent: RideSnapshot[];
let lines: string[];
let ctl: RideController;
let seenCalls: number;

const logged = (parts: unknown[]) => parts.map((p) => String(p)).join(" ");

function rig(deps: Partial<RideControllerDeps> = {}) {
  const commands: Record<string, FakeCommand> = {};
  for (const c of HOST_COMMANDS) commands[c] = () => null;
  // Like the host's dispatcher: a port that is not a whole number rejects the call.
  commands.connect_ws = (args) => {
    if (!Number.isInteger(args.port)) throw "invalid args `port` for command `connect_ws`";
    return null;
  };
  fake = installFakeBridge({ label: "settings", commands });
  markReady();
  service = new FakeService();
  sent = [];
  lines = [];
  seenCalls = 0;
  ctl = new RideController({
    host: bridgeRideHost(),
    service,
    publish: (s) => sent.push(JSON.parse(JSON.stringify(s))),
    console: {
      warn: (...p) => lines.push(`warn ${logged(p)}`),
      error: (...p) => lines.push(`error ${logged(p)}`),
    },
    ...deps,
  });
}

async function flush() {
  for (let i = 0; i < 100; i++) await Promise.resolve();
}

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

/** The host commands invoked since the last call, "start_poll_timer" with its period. */
function commandsSince(): string[] {
  const calls = fake.calls.slice(seenCalls);
  seenCalls = fake.calls.length;
  return calls
    .filter((c) => !c.cmd.startsWith("plugin:"))
    .map((c) =>
      c.cmd === "start_poll_timer"
        ? `start_poll_timer ${c.args.intervalMs}`
        : c.cmd === "connect_ws"
          ? `connect_ws ${c.args.ip}:${c.args.port}`
          : c.cmd,
    );
}

const rechecks = () => fake.emitted.filter((e) => e.event === "recheck-update");
const last = () => sent[sent.length - 1];
const tick = async () => {
  fake.emit("poll-tick", null);
  await flush();
};
const phone = async (msg: unknown) => {
  fake.emit("ws-message", msg);
  await flush();
};
const linkState = async (state: string) => {
  fake.emit("ws-state", { state });
  await flush();
};
const stream = (body: unknown) => {
  service.rideStream = () => answer(body);
};

const td = (elapsedSeconds: number, over: Partial<TrainerData> = {}): TrainerData => ({
  elapsedSeconds,
  power: 200,
  ftp: 250,
  ...over,
});
const active = (over: Record<string, unknown> = {}) => ({
  active: true,
  state: { state: "started" },
  data: td(60),
  ...over,
});

/** Controller started with no ride; the first poll's cleared snapshot and commands taken. */
async function started() {
  ctl.start();
  await flush();
  commandsSince();
  sent.length = 0;
  lines.length = 0;
}

/** A ride on screen, fed by the service (no phone link delivers yet). */
async function rideShown(body: Record<string, unknown> = active()) {
  await started();
  stream(body);
  await tick();
  stream({ active: false });
  commandsSince();
  sent.length = 0;
  lines.length = 0;
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  rig();
});

afterEach(() => {
  // Whatever happened, the pairing code never reached the console.
  for (const l of lines) expect(l).not.toContain(CODE);
  fake.uninstall();
  vi.useRealTimers();
});

// ---- lifecycle

describe("controller start and stop", () => {
  it("start listens once to each event, polls at once and sets the idle period", async () => {
    ctl.start();
    await flush();
    expect(fake.listeners().map((l) => l.event)).toEqual(["ws-message", "poll-tick", "ws-state"]);
    expect(service.gets).toEqual([RIDE_STREAM_PATH]);
    expect(commandsSince()).toEqual(["start_poll_timer 3000"]);
    // The first inactive answer clears the snapshot and sends it, with the send rule's keys.
    expect(sent).toEqual([
      {
        trainerData: null,
        interval: null,
        rideState: null,
        workoutPlan: null,
        countdown: null,
        events: [],
        ghostIntervals: null,
        routePlan: null,
        sparkline: [],
        transport: "server",
        feedStale: false,
      },
    ]);
  });

  it.each([
    ["two quick starts", () => (ctl.start(), ctl.start())],
    ["start, stop and start before the host answers", () => (ctl.start(), ctl.stop(), ctl.start())],
  ])("%s register each listener once", async (_what, act) => {
    act();
    await flush();
    expect(
      fake
        .listeners()
        .map((l) => l.event)
        .sort(),
    ).toEqual(["poll-tick", "ws-message", "ws-state"]);
    await phone({ type: "ride_state", state: "paused" });
    expect(sent.filter((s) => s.rideState === "paused")).toHaveLength(1);
  });

  it("stop before the host has answered the listeners leaves none in place", async () => {
    ctl.start();
    ctl.stop();
    await flush();
    expect(fake.listeners()).toEqual([]);
  });

  it("start while a ride is shown starts afresh without touching the HUD or sleep", async () => {
    await rideShown();
    await phone({ type: "trainer_data", ...td(61) });
    sent.length = 0;
    ctl.start();
    await flush();
    expect(fake.listeners()).toHaveLength(3);
    // No hide, no allow, no disconnect; the poll it starts meets an inactive answer with no
    // ride shown any more, so the cleared snapshot goes out with the samples reset.
    expect(commandsSince()).toEqual(["start_poll_timer 3000"]);
    expect(sent).toEqual([expect.objectContaining({ sparkline: [], transport: "server" })]);
    stream(active());
    await tick();
    expect(commandsSince()).toEqual([
      "show_hud",
      "prevent_sleep",
      "start_poll_timer 1000",
      "connect_ws 192.168.1.20:8765",
    ]);
  });

  it("stop ends polls, listeners and the link, and leaves the ride on screen", async () => {
    await rideShown();
    ctl.stop();
    await flush();
    expect(commandsSince()).toEqual(["stop_poll_timer", "allow_sleep", "disconnect_ws"]);
    expect(fake.listeners()).toEqual([]);
    expect(sent).toEqual([]);
    stream(active());
    fake.emit("poll-tick", null);
    await phone({ type: "trainer_data", ...td(70) });
    expect(sent).toEqual([]);
    expect(commandsSince()).toEqual([]);
  });

  it.each<[string, (g: Promise<unknown>) => void]>([
    ["the token", (g) => (service.token = () => g.then(() => "access-token"))],
    ["the answer's head", (g) => (service.rideStream = () => g.then(() => answer(active())))],
    [
      "the answer's body",
      (g) => (service.rideStream = () => ({ ...answer(0), json: () => g.then(() => active()) })),
    ],
  ])("stop while a poll waits for %s: it shows nothing, opens no link", async (_what, script) => {
    await started();
    const g = gate<unknown>();
    script(g.promise);
    await tick();
    ctl.stop();
    commandsSince();
    const gets = service.gets.length;
    g.open(undefined);
    await advance(10_000);
    expect(commandsSince()).toEqual([]);
    expect(sent).toEqual([]);
    expect(service.gets.length).toBe(gets);
    expect(lines).toEqual([]);
  });

  it("stop while the phone is being found: no connect_ws and no reconnect afterwards", async () => {
    await started();
    const g = gate<ServiceAnswer>();
    service.activeRide = () => g.promise;
    stream(active());
    await tick();
    ctl.stop();
    commandsSince();
    g.open(answer({ ...PHONE, wsPort: "8765" }));
    await advance(10_000);
    expect(commandsSince()).toEqual([]);
    expect(lines).toEqual(["warn [tryConnectWs] entry"]);
  });
});

// ---- poll step

describe("poll step", () => {
  it("drops a tick while a poll is in flight; the next tick after it polls", async () => {
    await started();
    const g = gate<ServiceAnswer>();
    service.rideStream = () => g.promise;
    await tick();
    await tick();
    expect(service.count(RIDE_STREAM_PATH)).toBe(2); // the start's poll and the first tick
    g.open(answer({ active: false }));
    await flush();
    stream({ active: false });
    await tick();
    expect(service.count(RIDE_STREAM_PATH)).toBe(3);
  });

  it("a stop and start while a poll waits: the old poll's end leaves the new one in flight", async () => {
    await started();
    const waiting: ((a: ServiceAnswer) => void)[] = [];
    service.rideStream = () => new Promise((answered) => waiting.push(answered));
    await tick();
    ctl.stop();
    ctl.start();
    await flush();
    expect(waiting).toHaveLength(2); // the old epoch's poll and the new start's
    waiting.shift()!(answer(active())); // the old one ends without acting
    await flush();
    await tick();
    expect(waiting).toHaveLength(1); // the new start's is still in flight: the tick is dropped
    expect(commandsSince()).not.toContain("show_hud");
    waiting.shift()!(answer({ active: false }));
    await flush();
    await tick();
    expect(waiting).toHaveLength(1);
  });

  it("asks for an update check every 6 h, before the token, and at each ride start", async () => {
    rig({ loadedAt: T0 - 21_600_000 });
    service.token = async () => null;
    await started();
    expect(rechecks()).toHaveLength(1);
    expect(rechecks()[0]).toMatchObject({ target: "settings", payload: {} });
    expect(service.gets).toEqual([]);
    await tick();
    expect(rechecks()).toHaveLength(1);

    service.token = async () => "access-token";
    vi.setSystemTime(T0 + 21_600_000 - 1);
    stream(active());
    await tick();
    expect(rechecks()).toHaveLength(2); // the ride start, which restarts the count
    vi.setSystemTime(T0 + 2 * 21_600_000 - 2);
    await tick();
    expect(rechecks()).toHaveLength(2);
    vi.setSystemTime(T0 + 2 * 21_600_000 - 1);
    await tick();
    expect(rechecks()).toHaveLength(3);
  });

  it.each<[string, () => void]>([
    ["the head", () => (service.rideStream = hang)],
    [
      "the body",
      () => (service.rideStream = (signal) => ({ ...answer(null), json: () => hang(signal) })),
    ],
  ])("waits 8 s for %s, then ends silently and polls again", async (_what, script) => {
    await started();
    script();
    await tick();
    await advance(7999);
    await tick();
    expect(service.count(RIDE_STREAM_PATH)).toBe(2);
    await advance(1);
    stream({ active: false });
    await tick();
    expect(service.count(RIDE_STREAM_PATH)).toBe(3);
    expect(lines).toEqual([]);
  });

  it.each<[string, () => void, string[]]>([
    ["no token", () => (service.token = async () => null), []],
    ["a failing token", () => (service.token = () => Promise.reject(new Error("store"))), []],
    ["status 503", () => (service.rideStream = () => answer(active(), 503)), []],
    [
      "a failed request",
      () => (service.rideStream = () => Promise.reject(new Error("network down"))),
      ["error [ride] poll error: Error: network down"],
    ],
    [
      "a body that is not JSON",
      () => (service.rideStream = () => ({ ...answer(0), json: () => Promise.reject("bad json") })),
      ["error [ride] poll error: bad json"],
    ],
    [
      "the JSON null",
      () => stream(null),
      ["error [ride] poll error: TypeError: the ride-stream answer is null"],
    ],
  ])("%s ends the step with nothing changed", async (_what, script, expected) => {
    await rideShown();
    script();
    await tick();
    expect(lines).toEqual(expected);
    expect(sent).toEqual([]);
    expect(commandsSince()).toEqual([]);
    service.token = async () => "access-token";
    stream(active({ data: td(61) }));
    await tick();
    expect(last().trainerData?.elapsedSeconds).toBe(61);
  });

  it("says an answer over the host's body limit once, again after a poll gets through", async () => {
    const overLimit = "response body exceeds the limit of 67108864 bytes";
    await started();
    service.rideStream = () => ({ ...answer(0), json: () => Promise.reject(overLimit) });
    for (let i = 0; i < 3; i++) await tick();
    service.rideStream = () => answer({ active: false });
    await tick();
    service.rideStream = () => ({ ...answer(0), json: () => Promise.reject(overLimit) });
    await tick();
    expect(lines).toEqual([
      `error [ride] poll error: ${overLimit}`,
      `error [ride] poll error: ${overLimit}`,
    ]);
  });

  it("logs a failed poll timer start and goes on", async () => {
    fake.commands.start_poll_timer = () => Promise.reject("no timer");
    await started();
    ctl.start();
    await flush();
    expect(lines).toEqual(["error [ride] failed to start poll timer: no timer"]);
  });
});

// ---- the ride-stream answers

describe("answers while no ride is shown", () => {
  it("an inactive answer clears the ride, keeps the last samples, and sends", async () => {
    await rideShown();
    await phone({ type: "ride_state", state: "stopped" }); // ride stop
    sent.length = 0;
    stream({ active: false, state: { state: "finished" } });
    await tick();
    expect(last()).toMatchObject({ rideState: "finished", trainerData: null, events: [] });
    expect(last().sparkline).toEqual([{ elapsed: 60, powerPct: 80, heartRate: null }]);
    stream({ active: false, state: {} });
    await tick();
    expect(last().rideState).toBeNull();
  });

  it("with a phone link delivering, an inactive answer not stopped sends nothing", async () => {
    await started();
    await phone({ type: "trainer_data", ...td(5) });
    sent.length = 0;
    await tick();
    expect(sent).toEqual([]);
    stream({ active: false, state: { state: "stopped" } });
    await tick();
    expect(last().rideState).toBe("stopped");
  });

  it("an active answer without data shows nothing and sends nothing", async () => {
    await started();
    stream(active({ data: null }));
    await tick();
    expect(commandsSince()).toEqual([]);
    expect(sent).toEqual([]);
  });

  it("an active answer with data starts the ride, in order, and sends its fields", async () => {
    await started();
    const plan = { intervals: [{ durationSeconds: 60, powerStartPct: 50, powerEndPct: 50 }] };
    stream(active({ interval: { index: 0 }, workoutPlan: plan, countdown: 3 }));
    await tick();
    expect(commandsSince()).toEqual([
      "show_hud",
      "prevent_sleep",
      "start_poll_timer 1000",
      "connect_ws 192.168.1.20:8765",
    ]);
    expect(rechecks()).toHaveLength(1);
    expect(sent).toEqual([
      {
        trainerData: td(60),
        interval: { index: 0 },
        rideState: "started",
        workoutPlan: plan,
        countdown: 3,
        events: [],
        ghostIntervals: null,
        routePlan: null,
        sparkline: [{ elapsed: 60, powerPct: 80, heartRate: null }],
        transport: "server",
        feedStale: false,
      },
    ]);
    expect(lines).toEqual([
      "warn [tryConnectWs] entry",
      "warn [tryConnectWs] discovery active=true wsHost=192.168.1.20 wsPort=8765",
      "warn [tryConnectWs] invoking connect_ws",
      "warn [tryConnectWs] connect_ws invoke resolved",
    ]);
  });

  it("after a ride stop, no ride starts for 5 s", async () => {
    await rideShown();
    await phone({ type: "ride_state", state: "stopped" });
    stream(active());
    await advance(4999);
    await tick();
    expect(commandsSince()).not.toContain("show_hud");
    await advance(1);
    await tick();
    expect(commandsSince()).toContain("show_hud");
  });
});

describe("answers while a ride is shown", () => {
  const events = [{ elapsedSeconds: 30, message: "Go" }];
  const ghosts = [{ startedAt: T0, expiresAt: T0 + 1, durationSeconds: 1, powerStartPct: 1 }];

  it("an active answer replaces what it carries, keeps what it lacks (not countdown)", async () => {
    await rideShown(active({ events, countdown: 9, ghostIntervals: { ghosts } }));
    stream({ active: true, ghostIntervals: {}, events: "not a list" });
    await tick();
    expect(last()).toMatchObject({ events, ghostIntervals: ghosts, countdown: null });
    expect(last().rideState).toBe("started");
    stream({ active: true, state: {}, events: [], ghostIntervals: { ghosts: [] } });
    await tick();
    expect(last()).toMatchObject({ rideState: null, events: [], ghostIntervals: [] });
  });

  it("with a phone link, an answer's data and interval are not used", async () => {
    await rideShown();
    await phone({ type: "trainer_data", ...td(100) });
    stream(active({ data: td(90), interval: { index: 4 }, workoutPlan: { intervals: [] } }));
    await tick();
    expect(last()).toMatchObject({ trainerData: { elapsedSeconds: 100 }, interval: null });
    expect(last().workoutPlan).toEqual({ intervals: [] });
    expect(last().sparkline.map((s) => s.elapsed)).toEqual([60, 100]);
  });

  it("with a link delivering, inactive answers change nothing until a stopped one", async () => {
    await rideShown();
    await phone({ type: "trainer_data", ...td(61) });
    sent.length = 0;
    await advance(60_000);
    await tick();
    await tick();
    expect(sent).toEqual([]);
    stream({ active: false, state: { state: "stopped" } });
    await tick();
    expect(commandsSince()).toEqual([
      "disconnect_ws",
      "hide_hud",
      "allow_sleep",
      "start_poll_timer 3000",
    ]);
    expect(sent).toEqual([
      {
        trainerData: null,
        interval: null,
        rideState: "stopped",
        workoutPlan: null,
        countdown: null,
        events: [],
        ghostIntervals: null,
        routePlan: null,
        sparkline: [
          { elapsed: 60, powerPct: 80, heartRate: null },
          { elapsed: 61, powerPct: 80, heartRate: null },
        ],
        transport: "server",
        feedStale: false,
      },
    ]);
  });

  const plan = (durations: number[]): WorkoutPlan => ({
    intervals: durations.map((d) => ({ durationSeconds: d, powerStartPct: 60, powerEndPct: 60 })),
  });

  it.each<[string, number, WorkoutPlan, "ends" | "holds"]>([
    ["3595 + 6 s reaches 3600", 3595, plan([600, 1200, 1800]), "ends"],
    ["3590 + 6 s does not", 3590, plan([600, 1200, 1800]), "holds"],
    ["an empty plan never ends a ride", 1e9, plan([]), "holds"],
  ])("plan end: %s", async (_what, elapsed, workoutPlan, outcome) => {
    await rideShown(active({ data: td(elapsed), workoutPlan }));
    await advance(6000);
    await tick();
    if (outcome === "ends") {
      expect(commandsSince()).toContain("hide_hud");
      expect(lines.filter((l) => l.includes("stale-hold"))).toEqual([]);
    } else {
      expect(commandsSince()).toEqual([]);
      expect(last().feedStale).toBe(true);
    }
  });

  it("a quiet feed is held for 10 minutes, logged and sent as stale, then ends", async () => {
    await rideShown();
    await advance(3999);
    await tick();
    expect(sent).toEqual([]); // the sample is still fresh
    await advance(1);
    await tick();
    await advance(599_999);
    await tick();
    expect(lines).toEqual([
      "warn [ride] stale-hold → optimistic clock-run (feedStale); rideState=started" +
        " wsConnected=false msSinceTrainerSample=4000 msHeld=0",
      "warn [ride] stale-hold → optimistic clock-run (feedStale); rideState=started" +
        " wsConnected=false msSinceTrainerSample=603999 msHeld=599999",
    ]);
    expect(sent.map((s) => s.feedStale)).toEqual([true, true]);
    expect(commandsSince()).toEqual([]);
    await advance(1);
    await tick();
    expect(commandsSince()).toContain("hide_hud");
    expect(last()).toMatchObject({ rideState: "stopped", feedStale: false });
  });

  it("a sample from the phone ends the hold: not stale, over the local link", async () => {
    await rideShown();
    await advance(5000);
    await tick();
    expect(last()).toMatchObject({ feedStale: true, transport: "server" });
    await phone({ type: "trainer_data", ...td(66) });
    expect(last()).toMatchObject({ feedStale: false, transport: "lan" });
  });

  it("logs -1 for the time since the last sample when there is none", async () => {
    vi.setSystemTime(0);
    await rideShown(); // the ride's sample came at clock 0, which reads as none
    await advance(4000);
    await tick();
    expect(lines[0]).toContain(" msSinceTrainerSample=-1 msHeld=0");
  });
});

// ---- phone messages and the link

describe("phone messages", () => {
  it("act whatever the ride state, and keep their type inside the snapshot", async () => {
    await started();
    await phone({ type: "interval_change", index: 2, label: "VO2" });
    await phone({ type: "workout_plan", intervals: [] });
    await phone({ type: "ride_state", state: "stopped" });
    expect(commandsSince()).toEqual([]);
    expect(last()).toMatchObject({
      interval: { type: "interval_change", index: 2, label: "VO2" },
      workoutPlan: { type: "workout_plan", intervals: [] },
      rideState: "stopped",
    });
    await phone({ type: "ride_state" });
    expect(last().rideState).toBeNull();
    // "stopped" with no ride shown set no suppression: a ride can start at once.
    stream(active());
    await tick();
    expect(commandsSince()).toContain("show_hud");
  });

  it.each([
    null,
    7,
    "trainer_data",
    true,
    [{ type: "trainer_data", elapsedSeconds: 1 }],
    { type: "telemetry" },
    { elapsedSeconds: 1 },
    { type: "auth_result", success: true },
    { type: "auth_result" },
  ])("%j changes nothing", async (payload) => {
    await rideShown();
    await phone(payload);
    expect(sent).toEqual([]);
    expect(commandsSince()).toEqual([]);
  });

  it("a refused authentication drops the link and schedules no reconnect", async () => {
    await rideShown();
    await phone({ type: "trainer_data", ...td(61) });
    await phone({ type: "auth_result", success: false });
    expect(commandsSince()).toEqual(["disconnect_ws"]);
    await advance(10_000);
    expect(lines).toEqual([]);
    await phone({ type: "interval_change", index: 1 });
    expect(last().transport).toBe("server");
  });

  it("transport turns lan with the first sample and server when the link closes", async () => {
    await rideShown();
    await linkState("connecting");
    await linkState("open");
    await phone({ type: "interval_change", index: 0 });
    expect(last().transport).toBe("server");
    await phone({ type: "trainer_data", ...td(61) });
    expect(last().transport).toBe("lan");
    await linkState("closed");
    expect(sent).toHaveLength(2); // the link state itself sends nothing
    await phone({ type: "interval_change", index: 1 });
    expect(last().transport).toBe("server");
    await advance(3000);
    expect(lines.filter((l) => l.endsWith("entry"))).toHaveLength(1);
    expect(commandsSince()).toEqual(["connect_ws 192.168.1.20:8765"]);
  });
});

// ---- finding the phone

describe("tryConnectWs", () => {
  const entries = () => lines.filter((l) => l === "warn [tryConnectWs] entry").length;

  /** A ride starts; the lines of its first attempt are kept. */
  async function rideStarts() {
    await started();
    stream(active());
    await tick();
    stream({ active: false });
  }

  it.each<[string, Record<string, unknown>]>([
    ["port 0", { ...PHONE, wsPort: 0 }],
    ["an empty host", { ...PHONE, wsHost: "" }],
    ["an empty code", { ...PHONE, pairingCode: "" }],
    ["not active", { ...PHONE, active: false }],
  ])("incomplete discovery (%s) tries again 3 s later", async (_what, body) => {
    service.activeRide = () => answer(body);
    await rideStarts();
    await advance(0);
    expect(lines.slice(1)).toEqual([
      `warn [tryConnectWs] discovery active=${body.active} wsHost=${body.wsHost}` +
        ` wsPort=${body.wsPort}`,
      "warn [tryConnectWs] discovery incomplete, scheduling reconnect",
    ]);
    await advance(2999);
    expect(entries()).toBe(1);
    await advance(1);
    expect(entries()).toBe(2);
  });

  it("a ride that ends while the phone is being found opens no link afterwards", async () => {
    await started();
    const g = gate<ServiceAnswer>();
    service.activeRide = () => g.promise;
    stream(active());
    await tick();
    stream({ active: false });
    await phone({ type: "ride_state", state: "stopped" });
    expect(commandsSince()).toContain("hide_hud");
    g.open(answer(PHONE));
    await advance(10_000);
    expect(commandsSince().filter((c) => c.startsWith("connect_ws"))).toEqual([]);
    expect(entries()).toBe(1);
  });

  it("a port given as text passes discovery, is rejected by the host, and is retried", async () => {
    await started();
    service.activeRide = () => answer({ ...PHONE, wsPort: "8765" });
    stream(active());
    await tick();
    expect(lines).toEqual([
      "warn [tryConnectWs] entry",
      "warn [tryConnectWs] discovery active=true wsHost=192.168.1.20 wsPort=8765",
      "warn [tryConnectWs] invoking connect_ws",
      "warn [tryConnectWs] connect_ws invoke threw: invalid args `port` for command `connect_ws`",
    ]);
    service.activeRide = () => answer(PHONE);
    await advance(3000);
    expect(lines.slice(-1)).toEqual(["warn [tryConnectWs] connect_ws invoke resolved"]);
  });

  it.each<[string, () => void, string]>([
    [
      "no token",
      () => (service.token = async () => null),
      "warn [tryConnectWs] no token, scheduling reconnect",
    ],
    [
      "a status outside 2xx",
      () => (service.activeRide = () => answer({}, 503)),
      "warn [tryConnectWs] active-ride status 503, scheduling reconnect",
    ],
    [
      "a failing request",
      () => (service.activeRide = () => Promise.reject(new Error("offline"))),
      "warn [tryConnectWs] outer throw: Error: offline",
    ],
    [
      "a failing token",
      () => (service.token = () => Promise.reject("store locked")),
      "warn [tryConnectWs] outer throw: store locked",
    ],
  ])("%s is logged and retried", async (_what, script, line) => {
    await rideStarts();
    await linkState("closed");
    script();
    await advance(3000);
    expect(lines.slice(-2)).toEqual(["warn [tryConnectWs] entry", line]);
    await advance(3000);
    expect(entries()).toBe(3);
  });

  it("escapes control characters of the service's values in its lines", async () => {
    service.activeRide = () => answer({ ...PHONE, wsHost: "10.0.0.7\n[ride] forged" });
    await rideStarts();
    expect(lines[1]).toBe(
      "warn [tryConnectWs] discovery active=true wsHost=10.0.0.7\\u000a[ride] forged wsPort=8765",
    );
  });

  // A 1 MiB error text with a forged line and terminal controls in it, as a peer could make it.
  const hostile = `refused\n[ride] forged\u001b[2J\u0007${"x".repeat(1 << 20)}`;
  const hostileShown =
    "refused\\u000a[ride] forged\\u001b[2J\\u0007" +
    "x".repeat(256 - 26) +
    `…(${hostile.length} chars)`;

  it.each<[string, () => Promise<void>, string]>([
    [
      "[ride] poll error:",
      async () => {
        await started();
        service.rideStream = () => Promise.reject(hostile);
        await tick();
      },
      "error [ride] poll error: ",
    ],
    [
      "[tryConnectWs] outer throw:",
      async () => {
        service.activeRide = () => Promise.reject(hostile);
        await rideStarts();
      },
      "warn [tryConnectWs] outer throw: ",
    ],
    [
      "[tryConnectWs] connect_ws invoke threw:",
      async () => {
        fake.commands.connect_ws = () => Promise.reject(hostile);
        await rideStarts();
      },
      "warn [tryConnectWs] connect_ws invoke threw: ",
    ],
  ])("the error after %s is escaped and bounded", async (_what, act, head) => {
    await act();
    expect(lines.filter((l) => l.includes("refused"))).toEqual([head + hostileShown]);
  });

  it("never logs the pairing code, even when the host's error holds it", async () => {
    fake.commands.connect_ws = (args) => Promise.reject(`phone refused code ${args.code}`);
    await rideStarts();
    expect(lines).toContain(
      "warn [tryConnectWs] connect_ws invoke threw: phone refused code <pairing code>",
    );
  });

  it("two reconnect requests within 3 s give one attempt, 3 s after the first", async () => {
    await rideStarts();
    await linkState("closed");
    await advance(1000);
    await linkState("closed");
    await advance(1999);
    expect(entries()).toBe(1);
    await advance(1);
    expect(entries()).toBe(2);
    await advance(10_000);
    expect(entries()).toBe(2);
  });

  it.each<[string, () => Promise<void>]>([
    ["no ride is shown", () => phone({ type: "ride_state", state: "stopped" })],
    ["a sample came on the link", () => phone({ type: "trainer_data", ...td(61) })],
  ])("a reconnect that comes due when %s does nothing", async (_what, meanwhile) => {
    await started();
    const g = gate<ServiceAnswer>();
    service.activeRide = () => g.promise;
    stream(active());
    await tick();
    await meanwhile();
    g.open(answer({ ...PHONE, active: false })); // schedules the reconnect
    await advance(3000);
    expect(entries()).toBe(1);
  });

  it("with the tokens gone, polls end at once and the phone is looked for every 3 s", async () => {
    await rideShown();
    service.token = async () => null;
    await tick();
    expect(service.gets.slice(-1)).toEqual([ACTIVE_RIDE_PATH]);
    await linkState("closed");
    await advance(6000);
    expect(lines.filter((l) => l.includes("no token"))).toHaveLength(2);
    expect(commandsSince()).toEqual([]);
  });
});

// ---- one real-time run of each timing rule, with short durations

describe("timing rules in real time", () => {
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  beforeEach(() => vi.useRealTimers());

  it("a ride-stream poll that hangs ends after its time-out", async () => {
    rig({ timing: { rideStreamTimeout: 20 } });
    ctl.start();
    await sleep(5);
    service.rideStream = hang;
    fake.emit("poll-tick", null);
    await sleep(5);
    const polls = service.count(RIDE_STREAM_PATH);
    fake.emit("poll-tick", null);
    await sleep(5);
    expect(service.count(RIDE_STREAM_PATH)).toBe(polls); // still in flight: dropped
    await sleep(60);
    fake.emit("poll-tick", null);
    await sleep(5);
    expect(service.count(RIDE_STREAM_PATH)).toBe(polls + 1);
    expect(lines).toEqual([]);
    ctl.stop();
  });

  it("a failed discovery is tried again after the reconnect delay", async () => {
    rig({ timing: { reconnectDelay: 50 } });
    service.activeRide = () => answer({ ...PHONE, wsHost: "" });
    stream(active());
    ctl.start();
    const entries = () => lines.filter((l) => l.endsWith("entry")).length;
    await sleep(10);
    expect(entries()).toBe(1);
    await sleep(110);
    expect(entries()).toBeGreaterThanOrEqual(2);
    ctl.stop();
  });
});
