// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../shared/bridge.fake";
import { HUD_GROUP_IDS } from "../shared/hud-groups";
import { startSnapshot, type RideSnapshot } from "../shared/records";
import { RideDataSender } from "../ride/ride-data-sender";
import { HudView } from "./hud-view";
import { resetPageLife } from "./page-life";

// The graphs draw themselves; here they only show that they are mounted and with what.
const graphProps: Record<string, Record<string, unknown>> = {};
/** Drawings of each graph. */
const graphDrawn: Record<string, number> = {};
const graphThrows = { rideGraph: false };
const drawn = (name: string, p: Record<string, unknown>) => {
  graphProps[name] = p;
  graphDrawn[name] = (graphDrawn[name] ?? 0) + 1;
  return <div data-graph={name} />;
};
vi.mock("./graphs/ride-graph", () => ({
  RideGraph: (p: Record<string, unknown>) => {
    if (graphThrows.rideGraph) throw new Error("bad record");
    return drawn("rideGraph", p);
  },
}));
vi.mock("./graphs/route-map", () => ({
  RouteMap: (p: Record<string, unknown>) => drawn("routeMap", p),
}));
vi.mock("./graphs/elevation-profile", () => ({
  ElevationProfile: (p: Record<string, unknown>) => drawn("elevationProfile", p),
}));

let fake: FakeBridge;
let file: Record<string, unknown>;
/** When set, "plugin:store|get" waits for it. */
let getGate: Promise<void> | null;

function install(stored?: unknown) {
  file = stored === undefined ? {} : { visibility: stored };
  getGate = null;
  fake = installFakeBridge({
    label: "hud",
    commands: {
      "plugin:store|load": () => 7,
      "plugin:store|get": async ({ key }: { key: string }) => {
        if (getGate) await getGate;
        return key in file ? [file[key], true] : [null, false];
      },
      "plugin:store|set": ({ key, value }: { key: string; value: unknown }) => {
        file[key] = value;
        return null;
      },
      "plugin:store|save": () => null,
    },
  });
}

/** Advances the fake clock inside act, so the redraws it causes are flushed. */
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

async function mount() {
  const view = render(<HudView />);
  await flush();
  return view;
}

async function send(event: string, payload: unknown) {
  await act(() => fake.emit(event, payload));
  await flush();
}

const ride = (over: Partial<RideSnapshot> = {}): RideSnapshot => ({
  ...startSnapshot(),
  rideState: "started",
  transport: "lan",
  feedStale: false,
  ...over,
});

const plan = {
  intervals: [
    { durationSeconds: 300, powerStartPct: 60, powerEndPct: 60, label: "Warmup" },
    { durationSeconds: 300, powerStartPct: 100, powerEndPct: 100, label: "Threshold" },
    { durationSeconds: 180, powerStartPct: 120, powerEndPct: 120, label: "VO2" },
  ],
};

const workout = ride({
  trainerData: {
    elapsedSeconds: 600,
    power: 240,
    heartRate: 150,
    kilojoules: 100,
    cadence: 90,
    targetPower: 250,
    intervalRemainingSeconds: 200,
    intervalElapsedSeconds: 100,
    ftp: 250,
  },
  interval: { index: 1, label: "Threshold" },
  workoutPlan: plan,
  events: [{ elapsedSeconds: 590, message: "Hello rider" }],
});

const routePlan = {
  points: [
    { lat: 0, lon: 0, ele: 10, dist: 0 },
    { lat: 1, lon: 1, ele: 20, dist: 1000 },
  ],
  totalDistanceMeters: 1000,
  boundingBox: { minLat: 0, maxLat: 1, minLon: 0, maxLon: 1 },
  segments: [
    { id: 1, name: "Hill", startDistanceMeters: 100, endDistanceMeters: 900, climbCategory: 4 },
  ],
};

const routeRide = ride({
  routePlan,
  trainerData: {
    elapsedSeconds: 100,
    routeGradePct: 4,
    routeDistanceMeters: 500,
    routeLat: 0.5,
    routeLon: 0.5,
    segmentName: "Hill",
    segmentState: "active",
    segmentProgress: 0.5,
  },
});

const q = (sel: string) => document.querySelector(sel);
const slot = (name: string) => q(`[data-slot="${name}"]`);
const text = () => document.body.textContent ?? "";

beforeEach(() => {
  vi.useFakeTimers();
  resetPageLife();
  graphThrows.rideGraph = false;
  for (const k of Object.keys(graphProps)) delete graphProps[k];
  for (const k of Object.keys(graphDrawn)) delete graphDrawn[k];
  install();
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

describe("start-up", () => {
  it("listens to its four events before telling the host it is ready", async () => {
    await mount();
    expect(fake.isReady).toBe(true);
    expect(
      fake
        .listeners()
        .map((l) => l.event)
        .sort(),
    ).toEqual(["auth-restored", "auth-signed-out", "hud-visibility-toggle", "ride-data"]);
  });

  describe("loaded hidden, as at start-up", () => {
    let visibility: DocumentVisibilityState;
    beforeEach(() => {
      visibility = "hidden";
      vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    });
    afterEach(() => vi.restoreAllMocks());
    const shown = () => {
      visibility = "visible";
      document.dispatchEvent(new Event("visibilitychange"));
    };

    it.each([
      ["the page is shown", async () => act(shown)],
      ["a snapshot arrives", () => send("ride-data", workout)],
      ["a group is toggled", () => send("hud-visibility-toggle", { group: "misc", visible: true })],
      ["the rider is signed out", () => send("auth-signed-out", {})],
    ])("builds the overlay only once %s, and keeps it", async (_, first) => {
      await mount();
      expect(fake.isReady).toBe(true);
      expect(slot("power")).toBeNull();
      await first();
      await flush();
      expect(slot("power")).not.toBeNull();
      visibility = "hidden";
      await act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
      expect(slot("power")).not.toBeNull();
    });

    it("draws what came while it waited, as it came", async () => {
      await mount();
      await act(() => fake.emit("hud-visibility-toggle", { group: "power", visible: false }));
      await send("ride-data", workout);
      expect(slot("power")).toBeNull();
      expect(text()).toContain("Hello rider");
    });
  });

  it("removes its listeners when it goes away", async () => {
    const view = await mount();
    view.unmount();
    await advance(200); // effect clean-ups run after paint
    expect(fake.listeners()).toEqual([]);
  });
});

describe("ride data from the ride feed", () => {
  const resyncs = () => fake.emitted.filter((e) => e.event === "ride-data-resync");

  it("rebuilds each change, keeps what did not change, and asks after a gap", async () => {
    await mount();
    expect(resyncs()).toEqual([{ target: "settings", event: "ride-data-resync", payload: {} }]);
    let deliver = true;
    const sender = new RideDataSender((p) => (deliver ? fake.emit("ride-data", p) : undefined));
    const s: RideSnapshot = {
      ...workout,
      sparkline: [{ elapsed: 0, powerPct: 90, heartRate: 140 }],
    };
    await act(() => sender.send(s));
    await flush();
    const first = graphProps.rideGraph;
    expect(first).toMatchObject({ elapsed: 600, sparklineData: s.sparkline });

    s.trainerData = { ...s.trainerData!, elapsedSeconds: 601 };
    s.sparkline.push({ elapsed: 1, powerPct: 91, heartRate: 141 });
    await act(() => sender.send(s));
    await flush();
    expect(graphProps.rideGraph.sparklineData).toHaveLength(2);
    expect(graphProps.rideGraph.workoutPlan).toBe(first.workoutPlan);

    deliver = false;
    s.trainerData = { ...s.trainerData!, power: 333 };
    sender.send(s); // lost on the way
    deliver = true;
    s.interval = { index: 2, label: "VO2" };
    await act(() => sender.send(s));
    await flush();
    expect(resyncs()).toHaveLength(2);
    expect(graphProps.rideGraph.currentInterval).toMatchObject({ index: 1 });
    expect(text()).not.toContain("333");
    await act(() => sender.resend());
    await flush();
    expect(graphProps.rideGraph.currentInterval).toMatchObject({ index: 2, label: "VO2" });
    expect(text()).toContain("333");
  });

  it("a send that changes nothing draws nothing again, and still clears the signed-out notice", async () => {
    await mount();
    const sender = new RideDataSender((p) => fake.emit("ride-data", p));
    const s: RideSnapshot = {
      ...workout,
      sparkline: [{ elapsed: 0, powerPct: 90, heartRate: 140 }],
    };
    await act(() => sender.send(s));
    await flush();
    await send("auth-signed-out", {});
    sender.sendEvenUnchanged(); // as the settings page does when it tells the HUD
    expect(slot("signed-out")).not.toBeNull();
    await act(() => sender.send(s)); // the phone is quiet: the poll's snapshot is the same
    await flush();
    expect(slot("signed-out")).toBeNull();
    const drawn = graphProps.rideGraph;
    await act(() => sender.send(s));
    await flush();
    expect(graphProps.rideGraph).toBe(drawn);
  });
});

describe("preferences", () => {
  it("lays the stored map over the defaults, and the first toggle writes all eleven ids", async () => {
    install({ routeMap: false });
    await mount();
    await send("ride-data", routeRide);
    expect(q('[data-graph="routeMap"]')).toBeNull();
    expect(q('[data-graph="elevationProfile"]')).not.toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "plugin:store|set")).toEqual([]);
    await send("hud-visibility-toggle", { group: "power", visible: false });
    const all = Object.fromEntries(HUD_GROUP_IDS.map((id) => [id, true]));
    expect(file.visibility).toEqual({ ...all, routeMap: false, power: false });
    expect(fake.calls.filter((c) => c.cmd === "plugin:store|save").length).toBe(1);
  });

  it("keeps a toggle that arrives before the read has finished, with the stored groups", async () => {
    install({ misc: false });
    let open!: () => void;
    getGate = new Promise((r) => (open = r));
    await mount();
    await send("hud-visibility-toggle", { group: "power", visible: false });
    expect(slot("power")).toBeNull();
    expect(slot("misc")).not.toBeNull(); // the file's state is not known yet
    open();
    await flush();
    expect(slot("misc")).toBeNull();
    expect(slot("power")).toBeNull();
    expect(file.visibility).toMatchObject({ misc: false, power: false, totalTime: true });
  });

  it("adds an unknown group to the map and the file without changing the screen", async () => {
    await mount();
    await send("ride-data", workout);
    const before = document.body.innerHTML;
    await send("hud-visibility-toggle", { group: "somethingNew", visible: false });
    expect(document.body.innerHTML).toBe(before);
    expect(file.visibility).toMatchObject({ somethingNew: false, power: true });
  });

  it("goes on with the defaults when the store fails", async () => {
    for (const cmd of ["plugin:store|load", "plugin:store|set"])
      fake.commands[cmd] = () => Promise.reject("refused");
    await mount();
    await send("ride-data", workout);
    await send("hud-visibility-toggle", { group: "power", visible: false });
    expect(slot("power")).toBeNull();
    expect(slot("misc")).not.toBeNull();
  });
});

describe("group slots", () => {
  const present: Record<string, () => Element | null> = {
    power: () => slot("power"),
    totalTime: () => slot("total-time"),
    intervals: () => slot("intervals"),
    misc: () => slot("misc"),
    messages: () => q("[data-toast]"),
    rideGraph: () => q('[data-graph="rideGraph"]'),
    gradient: () => (text().includes("Gradient") ? slot("route") : null),
    distance: () => (text().includes("Distance") ? slot("route") : null),
    segment: () => slot("segment"),
    routeMap: () => q('[data-graph="routeMap"]'),
    elevationProfile: () => q('[data-graph="elevationProfile"]'),
  };
  const routeGroups = ["gradient", "distance", "segment", "routeMap", "elevationProfile"];

  it.each(HUD_GROUP_IDS.map((id) => [id]))("%s goes and comes back with its toggle", async (id) => {
    await mount();
    await send(
      "ride-data",
      routeGroups.includes(id)
        ? { ...routeRide, trainerData: { ...routeRide.trainerData!, routeTotalDistance: 1000 } }
        : workout,
    );
    expect(present[id]()).not.toBeNull();
    await send("hud-visibility-toggle", { group: id, visible: false });
    expect(present[id]()).toBeNull();
    await send("hud-visibility-toggle", { group: id, visible: true });
    expect(present[id]()).not.toBeNull();
  });

  it("draws nothing with the six groups of a workout ride off and no countdown", async () => {
    await mount();
    await send("ride-data", workout);
    for (const id of ["power", "totalTime", "intervals", "misc", "messages", "rideGraph"]) {
      await send("hud-visibility-toggle", { group: id, visible: false });
    }
    expect(slot("overlay")?.innerHTML).toBe("");
    expect(q("[data-graph]")).toBeNull();
  });

  it("a route ride known only by its gradient shows route tiles and no graph or interval", async () => {
    await mount();
    await send("ride-data", {
      ...workout,
      trainerData: { ...workout.trainerData!, routeGradePct: -0.04 },
    });
    expect(slot("route")?.textContent).toContain("-0.0%");
    expect(slot("intervals")).toBeNull();
    expect(q("[data-graph]")).toBeNull();
    expect(q("[data-toast]")).toBeNull();
    expect(slot("power")?.textContent).toBe("240W"); // no target on a route ride
  });

  it("hands the elevation profile distance 0 when the sample has none", async () => {
    await mount();
    const { routeLat: _a, routeLon: _b, routeDistanceMeters: _c, ...td } = routeRide.trainerData!;
    await send("ride-data", { ...routeRide, trainerData: td });
    expect(q('[data-graph="routeMap"]')).toBeNull();
    expect(graphProps.elevationProfile).toMatchObject({
      currentDistance: 0,
      totalDistance: 1000,
      segmentName: "Hill",
    });
  });
});

describe("signed-out notice", () => {
  const notice = () => slot("signed-out");
  it("shows on auth-signed-out above the running HUD and goes with trainer data or auth-restored", async () => {
    await mount();
    await send("ride-data", workout);
    await send("auth-signed-out", {});
    expect(notice()?.textContent).toBe("Signed outOpen Velmor settings to sign in again");
    expect(slot("power")).not.toBeNull();
    await send("ride-data", { ...workout, trainerData: null });
    expect(notice()).not.toBeNull();
    await send("ride-data", workout);
    expect(notice()).toBeNull();
    await send("auth-signed-out", {});
    await send("auth-restored", {});
    expect(notice()).toBeNull();
  });
});

describe("message toasts", () => {
  const toasts = () => [...document.querySelectorAll("[data-toast]")].map((t) => t.textContent);
  const fading = () => [...document.querySelectorAll(".msg-out")].length;

  it("shows each message once, fades at 30 s and is gone at 31 s", async () => {
    await mount();
    await send("ride-data", workout);
    await send("ride-data", { ...workout, trainerData: { ...workout.trainerData!, power: 250 } });
    expect(toasts()).toEqual(["Hello rider"]);
    await advance(29_900);
    expect(fading()).toBe(0);
    // a new message arriving in between moves no deadline
    await send("ride-data", {
      ...workout,
      events: [...workout.events, { elapsedSeconds: 620, message: "Second" }],
    });
    await advance(100);
    expect(fading()).toBe(1);
    expect(toasts()).toEqual(["Hello rider", "Second"]);
    await advance(1_000);
    expect(toasts()).toEqual(["Second"]);
  });

  it("draws a message as text, never as markup", async () => {
    await mount();
    await send("ride-data", {
      ...workout,
      events: [{ elapsedSeconds: 1, message: "<img src=x onerror=alert(1)>" }],
    });
    expect(toasts()).toEqual(["<img src=x onerror=alert(1)>"]);
    expect(q("[data-toast] img")).toBeNull();
  });

  it("forgets its list when the group goes off: back on, the current messages show again", async () => {
    await mount();
    await send("ride-data", workout);
    await send("hud-visibility-toggle", { group: "messages", visible: false });
    await send("hud-visibility-toggle", { group: "messages", visible: true });
    expect(toasts()).toEqual(["Hello rider"]);
  });
});

describe("page-life values", () => {
  const intervalTime = () => slot("intervals")?.querySelector("div")?.textContent;

  it("keeps the interval tile toggle across rides and remounts of the page", async () => {
    const view = await mount();
    await send("ride-data", workout);
    expect(intervalTime()).toBe("Threshold3m20s");
    fireEvent.click(slot("intervals")!);
    await flush();
    expect(intervalTime()).toBe("Threshold1m40s");
    await send("ride-data", {
      ...startSnapshot(),
      rideState: "stopped",
      transport: "server",
      feedStale: false,
    });
    expect(slot("intervals")).toBeNull();
    await send("ride-data", workout);
    expect(intervalTime()).toBe("Threshold1m40s");
    view.unmount();
    await mount();
    await send("ride-data", workout);
    expect(intervalTime()).toBe("Threshold1m40s");
  });

  it("ignores clicks on a kJ interval", async () => {
    await mount();
    await send("ride-data", { ...workout, interval: { index: 1, kilojouleTarget: 40 } });
    fireEvent.click(slot("intervals")!);
    await flush();
    expect(slot("intervals")?.textContent).toContain("01:40");
    expect(slot("intervals")?.className).not.toContain("pointer-events-auto");
  });

  it("latches the first FTP for the whole run", async () => {
    await mount();
    const first = { ...workout.trainerData!, ftp: 0, targetPower: 200, targetPct: 80 };
    await send("ride-data", { ...workout, trainerData: first });
    expect(text()).toContain("VO2 300W · 3:00"); // 120 % of 250
    await send("ride-data", { ...workout, trainerData: { ...first, ftp: 260 } });
    expect(text()).toContain("VO2 300W · 3:00");
  });

  it("draws the ride graph with the remembered interval while the clocks run", async () => {
    await mount();
    await send("ride-data", workout);
    await send("ride-data", { ...workout, interval: null });
    expect(graphProps.rideGraph).toMatchObject({ currentIntervalIndex: 1 });
    expect(slot("intervals")).toBeNull();
    await send("ride-data", { ...workout, interval: null, rideState: "paused" });
    expect(q('[data-graph="rideGraph"]')).toBeNull();
    // a new ride whose plan comes before its interval
    await send("ride-data", { ...startSnapshot(), rideState: "stopped" });
    await send("ride-data", { ...workout, interval: null, trainerData: { elapsedSeconds: 0 } });
    expect(graphProps.rideGraph).toMatchObject({ currentIntervalIndex: 1 });
  });

  it("takes them from every snapshot, also from one that a later one replaces before a drawing", async () => {
    await mount();
    await act(() => {
      fake.emit("ride-data", { ...workout, trainerData: { ...workout.trainerData!, ftp: 250 } });
      fake.emit("ride-data", {
        ...workout,
        interval: null,
        trainerData: { ...workout.trainerData!, ftp: 300 },
      });
    });
    await flush();
    expect(graphProps.rideGraph).toMatchObject({ currentIntervalIndex: 1 });
    await send("ride-data", workout);
    expect(text()).toContain("VO2 300W · 3:00"); // 120 % of the first FTP
  });
});

describe("clocks", () => {
  const elapsedText = () => slot("total-time")?.textContent;

  it("counts on by itself while the ride runs and stands still otherwise", async () => {
    await mount();
    await send("ride-data", workout);
    expect(elapsedText()).toBe("Time Elapsed10m0s");
    // the same sample repeated is not a new one: the clock counts from its first arrival
    for (let i = 0; i < 3; i++) {
      await advance(1000);
      await send("ride-data", { ...workout });
    }
    expect(elapsedText()).toBe("Time Elapsed10m3s");
    await send("ride-data", { ...workout, rideState: "paused" });
    await advance(5000);
    expect(elapsedText()).toBe("Time Elapsed10m3s");
  });

  it("a drawing shows the second its sample brought, and the timer then draws no frame", async () => {
    await mount();
    await send("ride-data", workout);
    await advance(500);
    // The phone's next second, half-way between two of the timer's ticks.
    const td = workout.trainerData!;
    await send("ride-data", {
      ...workout,
      trainerData: {
        ...td,
        elapsedSeconds: 601,
        intervalElapsedSeconds: 101,
        intervalRemainingSeconds: 199,
      },
    });
    expect(elapsedText()).toBe("Time Elapsed10m1s");
    expect(slot("intervals")?.textContent).toContain("3m19s");
    const drawings = graphDrawn.rideGraph;
    await advance(500); // the timer's tick: nothing moved
    expect(graphDrawn.rideGraph).toBe(drawings);
    await advance(1000); // the clocks count on by the timer when no sample comes
    expect(elapsedText()).toBe("Time Elapsed10m2s");
    expect(graphDrawn.rideGraph).toBe(drawings + 1);
  });

  it("a tick draws again only what shows the clocks: the tiles and the ride graph", async () => {
    await mount();
    await send("ride-data", routeRide);
    const route = { map: graphDrawn.routeMap, profile: graphDrawn.elevationProfile };
    await advance(3000);
    expect(elapsedText()).toBe("Time Elapsed1m43s");
    expect({ map: graphDrawn.routeMap, profile: graphDrawn.elevationProfile }).toEqual(route);

    await send("ride-data", workout);
    await advance(2000);
    expect(elapsedText()).toBe("Time Elapsed10m2s");
    expect(slot("intervals")?.textContent).toContain("3m18s");
    expect(graphProps.rideGraph).toMatchObject({ elapsed: 602, intervalElapsed: 102 });
  });

  it("runs the countdown from its first announcement by its own ticks", async () => {
    await mount();
    const withCountdown = (seconds: number) => ({
      ...workout,
      trainerData: {
        ...workout.trainerData!,
        countdownSeconds: seconds,
        countdownNextLabel: "VO2",
        countdownNextPowerPct: 120,
      },
    });
    await send("ride-data", withCountdown(3));
    const shown = () => slot("countdown")?.textContent ?? null;
    expect(shown()).toBe("3VO2");
    await advance(1000);
    await send("ride-data", withCountdown(1)); // ignored while it runs
    expect(shown()).toBe("2VO2");
    await advance(1000);
    expect(shown()).toBe("1VO2");
    await advance(1000);
    expect(shown()).toBeNull();
  });
});

describe("robustness", () => {
  it("a record of the wrong shape draws nothing of its own and leaves the rest of the HUD", async () => {
    await mount();
    await send("ride-data", {
      ...workout,
      workoutPlan: { intervals: "not a list" },
      interval: { index: "x", label: { nested: true } },
      events: [null, { elapsedSeconds: 1, message: { html: "<b>" } }],
    });
    expect(slot("power")?.textContent).toBe("240W250W");
    expect(slot("total-time")).not.toBeNull();
  });

  it("a child that throws draws nothing until the next snapshot", async () => {
    await mount();
    graphThrows.rideGraph = true;
    await send("ride-data", workout);
    expect(q('[data-graph="rideGraph"]')).toBeNull();
    expect(slot("power")).not.toBeNull();
    graphThrows.rideGraph = false;
    await send("ride-data", { ...workout });
    expect(q('[data-graph="rideGraph"]')).not.toBeNull();
  });

  it("survives payloads that are not snapshots at all", async () => {
    await mount();
    for (const payload of [null, 42, "text", [1, 2], { events: null, trainerData: "x" }]) {
      await send("ride-data", payload);
      expect(slot("overlay")).not.toBeNull();
    }
  });
});
