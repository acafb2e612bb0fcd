// The snapshot's travel: what the ride controller sends goes through the sender, JSON text (as
// the host relays it) and the receiver, and the HUD must get back exactly the snapshot that was
// sent, with what did not change kept as the very value it already held.

import { describe, expect, it } from "vitest";
import type { RideDataDelta } from "../shared/events";
import {
  startSnapshot,
  type PlanInterval,
  type RideSnapshot,
  type SparklineSample,
} from "../shared/records";
import type { ServiceAnswer, ServiceClient } from "../shared/service-api";
import { RideController, RIDE_STREAM_PATH, type RideHost } from "./ride-controller";
import { RideDataReceiver } from "./ride-data-receiver";
import { RideDataSender } from "./ride-data-sender";

/**
 * JSON text of a snapshot with its keys sorted, each value as JSON text. Inside a value JSON
 * keeps the key order, so equal texts are equal values (and a reordering would show, not hide).
 */
function canonical(snapshot: object): string {
  const o = snapshot as Record<string, unknown>;
  const keys = Object.keys(o)
    .filter((k) => o[k] !== undefined)
    .sort();
  return keys.map((k) => `${k}=${JSON.stringify(o[k])}`).join("\n");
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// ---- a ride recorded from the real controller, driven by hand

interface Ride {
  /** Called with each snapshot as it is sent and its rebuilt copy, synchronously. */
  onSend?: (sent: RideSnapshot, rebuilt: Record<string, unknown>, text: string) => void;
}

function rideRig(opts: Ride) {
  let now = 1_700_000_000_000;
  const handlers = new Map<string, (payload: unknown) => void>();
  const ok = async () => null;
  const host: RideHost = {
    showHud: ok,
    hideHud: ok,
    preventSleep: ok,
    allowSleep: ok,
    startPollTimer: ok,
    stopPollTimer: ok,
    connectWs: ok,
    disconnectWs: ok,
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    emitTo: ok,
  };
  let body: unknown = { active: false };
  const service: ServiceClient = {
    validAccessToken: async () => "t",
    authorizedGet: async (path): Promise<ServiceAnswer> => {
      // A fresh parse per answer, as from the network: equal records, new objects.
      const text = JSON.stringify(path === RIDE_STREAM_PATH ? body : { active: false });
      return { status: 200, ok: true, json: async () => JSON.parse(text), cancel: () => {} };
    },
  };
  const receiver = new RideDataReceiver({ requestResync: () => sender.resend() });
  let current: RideSnapshot | null = null;
  const sender = new RideDataSender((payload) => {
    const text = JSON.stringify(payload);
    const rebuilt = receiver.receive(JSON.parse(text));
    expect(rebuilt).toBeDefined();
    opts.onSend?.(current!, rebuilt as Record<string, unknown>, text);
  });
  const controller = new RideController({
    host,
    service,
    publish: (s) => {
      current = s;
      sender.send(s);
    },
    now: () => now,
    timers: { setTimeout: () => 0, clearTimeout: () => {} },
    console: { warn: () => {}, error: () => {} },
    loadedAt: now,
  });
  return {
    controller,
    clock: (ms: number) => (now += ms),
    answer: (b: unknown) => (body = b),
    poll: async () => {
      await controller.pollStep();
      await flush();
    },
    phone: (msg: unknown) => handlers.get("ws-message")?.(msg),
    link: (state: string) => handlers.get("ws-state")?.({ state }),
  };
}

const plan40 = {
  intervals: Array.from({ length: 40 }, (_, i): PlanInterval => ({
    durationSeconds: 270,
    powerStartPct: 50 + i,
    powerEndPct: 60 + i,
    intervalType: i % 5 === 0 ? "ramp" : "steady",
    label: `Block ${i}`,
  })),
};
const sample = (s: number, over: Record<string, unknown> = {}) => ({
  elapsedSeconds: s,
  power: 150 + (s % 90),
  heartRate: s % 17 === 0 ? null : 120 + (s % 40),
  cadence: 88,
  ftp: 250,
  kilojoules: s * 0.2,
  intervalRemainingSeconds: 270 - (s % 270),
  ...over,
});

/**
 * A ride as the controller meets it: started by the service, the phone link delivering two
 * samples a second and dropping for a while (the service relays), messages added over time,
 * the plan and messages repeated in every answer; then a stop, answers between rides, a second
 * ride whose time starts again at 0, a quiet feed held until it ends that ride, and a restart.
 */
async function ride(r: ReturnType<typeof rideRig>, seconds: number) {
  const events: { elapsedSeconds: number; message: string }[] = [];
  const answer = (s: number, data: boolean) => ({
    active: true,
    state: { state: "started" },
    data: data ? sample(s) : null,
    interval: { index: Math.floor(s / 270) },
    workoutPlan: plan40,
    events,
    ghostIntervals: { ghosts: [] },
  });
  r.controller.start();
  await r.poll();
  r.answer(answer(0, true));
  await r.poll();
  r.phone({ type: "workout_plan", ...plan40 });
  const half = Math.floor(seconds / 2);
  const messageEvery = Math.max(60, Math.floor(seconds / 20));
  for (let s = 1; s <= seconds; s++) {
    const relayed = s > half && s <= half + 60;
    if (s === half + 1) r.link("closed");
    if (s % messageEvery === 0) events.push({ elapsedSeconds: s, message: `Message ${s}` });
    if (s % 270 === 0) r.phone({ type: "interval_change", index: s / 270 });
    for (const part of [0, 0.5]) {
      r.clock(500);
      if (!relayed) r.phone({ type: "trainer_data", ...sample(s + part) });
    }
    r.answer(answer(s, relayed));
    await r.poll();
  }
  r.phone({ type: "ride_state", state: "stopped" });
  r.answer({ active: false, state: { state: "stopped" } });
  await r.poll();
  r.clock(6000);
  r.answer(answer(0, true));
  await r.poll(); // the second ride: time back at 0 starts a new sparkline
  for (let s = 1; s <= 30; s++) {
    r.clock(1000);
    r.answer(answer(s, true));
    await r.poll();
  }
  r.answer({ active: false });
  for (let held = 0; held <= 600; held += 60) {
    r.clock(60_000);
    await r.poll(); // the stale hold, then its end
  }
  r.controller.start();
  await r.poll();
}

describe("a recorded ride through sender, JSON text and receiver", () => {
  it("rebuilds every snapshot exactly, and keeps what did not change", async () => {
    const sent: string[] = [];
    const rebuilt: Record<string, unknown>[] = [];
    const sparkLengths: number[] = [];
    let before: { sent: Record<string, string>; copy: Record<string, unknown> } | null = null;
    let kept = 0;
    const r = rideRig({
      onSend: (s, copy) => {
        sent.push(canonical(s));
        rebuilt.push(copy);
        sparkLengths.push((copy.sparkline as unknown[]).length);
        expect(canonical(copy)).toBe(sent.at(-1));
        // A key whose value did not change reaches the HUD as the very value it holds.
        const texts: Record<string, string> = {};
        for (const [k, v] of Object.entries(s)) texts[k] = JSON.stringify(v);
        for (const k of Object.keys(texts)) {
          if (before !== null && before.sent[k] === texts[k]) {
            if (copy[k] !== before.copy[k]) expect.fail(`${k} lost its identity`);
            kept++;
          }
        }
        before = { sent: texts, copy };
      },
    });
    await ride(r, 300);
    expect(sent.length).toBeGreaterThan(500);
    expect(kept).toBeGreaterThan(sent.length * 8);
    // No later change reached back into a snapshot already delivered: its records are as they
    // came, and its sparkline still begins with the samples that came with it (the list that a
    // ride's snapshots share only grows at its end).
    const asDelivered = rebuilt.map((c, i) => ({
      ...c,
      sparkline: (c.sparkline as unknown[]).slice(0, sparkLengths[i]),
    }));
    expect(asDelivered.map(canonical)).toEqual(sent);
    const states = new Set(rebuilt.map((s) => s.rideState));
    expect(states).toEqual(new Set([null, "started", "stopped"]));
    expect(rebuilt.some((s) => s.feedStale === true && s.transport === "server")).toBe(true);
    expect(rebuilt.some((s) => s.transport === "lan")).toBe(true);
    expect(rebuilt.at(-1)!.sparkline).toEqual([]);
  }, 30_000);

  it("a 3-hour ride: every snapshot rebuilt, and no send grows with the ride", async () => {
    let sends = 0;
    let longest = 0;
    let largestLate = 0;
    const faults: string[] = [];
    const differ = (what: string, a: string, b: string) => {
      if (a !== b) faults.push(`send ${sends}: ${what}`);
    };
    let before: { sent: RideSnapshot; copy: Record<string, unknown> } | null = null;
    const texts = new Map<string, string>(); // canonical text of each rebuilt value, by key
    const r = rideRig({
      onSend: (s, copy, text) => {
        sends++;
        for (const [k, v] of Object.entries(s)) {
          if (k === "sparkline") continue;
          // Records are never changed in place: the same value on both sides as at the last
          // send was checked then.
          const keptCopy = before !== null && before.copy[k] === copy[k];
          if (keptCopy && before!.sent[k as keyof RideSnapshot] === v) continue;
          if (!keptCopy) texts.set(k, JSON.stringify(copy[k]));
          differ(k, texts.get(k)!, JSON.stringify(v));
        }
        differ("keys", Object.keys(copy).sort().join(), Object.keys(s).sort().join());
        const a = s.sparkline;
        const b = copy.sparkline as SparklineSample[];
        // Samples are only appended: the new tail is checked at each send, the whole list at
        // every 2000th send and whenever it starts afresh.
        const prior = (before?.copy.sparkline as SparklineSample[] | undefined)?.length ?? 0;
        const from = b.length < prior || sends % 2000 === 0 ? 0 : prior;
        differ("sparkline length", String(b.length), String(a.length));
        differ("sparkline", JSON.stringify(b.slice(from)), JSON.stringify(a.slice(from)));
        longest = Math.max(longest, a.length);
        if (a.length > 7200 && !(JSON.parse(text) as RideDataDelta).full) {
          largestLate = Math.max(largestLate, text.length);
        }
        before = { sent: { ...s }, copy };
      },
    });
    await ride(r, 10_800);
    expect(faults.slice(0, 5)).toEqual([]);
    expect(longest).toBe(10_801);
    expect(sends).toBeGreaterThan(20_000);
    // In the third hour a change carries a sample, a few keys and the odd new message: the
    // history stays where it is.
    expect(largestLate).toBeGreaterThan(0);
    expect(largestLate).toBeLessThan(2048);
  }, 120_000);
});

// ---- the transport's own rules

const snap = (over: Partial<RideSnapshot> = {}): RideSnapshot => ({
  ...startSnapshot(),
  transport: "server",
  feedStale: false,
  ...over,
});

/** A sender and a receiver joined by JSON text, with a switch to lose payloads on the way. */
function wire() {
  const asked: number[] = [];
  let now = 0;
  const receiver = new RideDataReceiver({ requestResync: () => asked.push(now), now: () => now });
  const shown: unknown[] = [];
  let drop = false;
  const payloads: RideDataDelta[] = [];
  const deliver = (p: RideDataDelta) => {
    const got = receiver.receive(JSON.parse(JSON.stringify(p)));
    if (got !== undefined) shown.push(got);
  };
  const sender = new RideDataSender((p) => {
    payloads.push(p);
    if (!drop) deliver(p);
  });
  return {
    sender,
    receiver,
    shown,
    asked,
    payloads,
    deliver,
    dropping: (on: boolean) => (drop = on),
    at: (ms: number) => (now = ms),
  };
}

describe("sender and receiver", () => {
  it("sends the first snapshot whole, then only the changed keys and the new samples", () => {
    const w = wire();
    const spark: SparklineSample[] = [{ elapsed: 0, powerPct: 90, heartRate: 120 }];
    const s = snap({ sparkline: spark, workoutPlan: plan40, rideState: "started" });
    w.sender.send(s);
    spark.push({ elapsed: 1, powerPct: 91, heartRate: null });
    s.trainerData = { elapsedSeconds: 1 };
    s.workoutPlan = JSON.parse(JSON.stringify(plan40)); // equal, but a new object
    w.sender.send(s);
    w.sender.send(s);
    const shape = w.payloads.map((p) => ({
      full: p.full,
      keys: Object.keys(p.set),
      spark: p.spark,
    }));
    expect(shape).toEqual([
      {
        full: true,
        keys: [
          "trainerData",
          "interval",
          "rideState",
          "workoutPlan",
          "countdown",
          "events",
          "ghostIntervals",
          "routePlan",
          "transport",
          "feedStale",
        ],
        spark: { from: 0, add: [spark[0]] },
      },
      { full: false, keys: ["trainerData"], spark: { from: 1, add: [spark[1]] } },
      // The third send changed nothing: nothing went.
    ]);
    const [first, second] = w.shown as RideSnapshot[];
    expect(second).toEqual(JSON.parse(JSON.stringify(s)));
    expect(second.workoutPlan).toBe(first.workoutPlan);
    // What the next change applies to is still the last one sent.
    s.rideState = "paused";
    w.sender.send(s);
    expect(w.payloads.at(-1)).toMatchObject({ seq: 3, full: false, set: { rideState: "paused" } });
    expect(w.shown.at(-1)).toEqual(JSON.parse(JSON.stringify(s)));
  });

  it("new samples are appended to the list the HUD holds, not copied with it", () => {
    const w = wire();
    const spark: SparklineSample[] = [];
    const s = snap({ sparkline: spark, rideState: "started" });
    for (let t = 0; t < 3000; t++) spark.push({ elapsed: t, powerPct: 80, heartRate: 120 });
    w.sender.send(s);
    const held = (w.shown[0] as RideSnapshot).sparkline;
    for (let t = 3000; t < 3010; t++) {
      spark.push({ elapsed: t, powerPct: 81, heartRate: null });
      s.trainerData = { elapsedSeconds: t };
      w.sender.send(s);
      // The same list, one sample longer: the change cost one sample, not the 3000 before it.
      const shown = w.shown.at(-1) as RideSnapshot;
      expect(shown.sparkline).toBe(held);
      expect(shown.sparkline).toHaveLength(t + 1);
    }
    expect(held).toEqual(spark);
    // A new ride's list is a list of its own: the one held is not written into.
    s.sparkline = [{ elapsed: 0, powerPct: null, heartRate: null }];
    w.sender.send(s);
    expect((w.shown.at(-1) as RideSnapshot).sparkline).toEqual(s.sparkline);
    expect(held).toHaveLength(3010);
  });

  it("a new sparkline list starts afresh; a removed key is removed", () => {
    const w = wire();
    const s = snap({ sparkline: [{ elapsed: 5, powerPct: null, heartRate: null }] });
    w.sender.send(s);
    // As long as the list sent before, but new: the ride's time went back.
    const fresh = [{ elapsed: 0, powerPct: null, heartRate: null }];
    const next = { ...snap({ sparkline: fresh }) } as Partial<RideSnapshot>;
    delete next.feedStale;
    w.sender.send(next as RideSnapshot);
    expect(w.payloads[1]).toMatchObject({ unset: ["feedStale"], spark: { from: 0, add: fresh } });
    expect(w.shown[1]).toEqual(next);
  });

  it("sends what changes nothing only while the HUD waits for trainer data", () => {
    const w = wire();
    const s = snap({ rideState: "started" });
    w.sender.send(s);
    w.sender.send(s);
    expect(w.payloads).toHaveLength(1);
    w.sender.sendEvenUnchanged();
    w.sender.send(s); // no trainer data yet: the HUD still waits
    s.trainerData = { elapsedSeconds: 4 };
    w.sender.send(s);
    w.sender.send(s); // the wait is over
    expect(w.payloads.map((p) => [p.seq, Object.keys(p.set)])).toEqual([
      [1, Object.keys(s).filter((k) => k !== "sparkline")],
      [2, []],
      [3, ["trainerData"]],
    ]);
    expect(w.shown.at(-1)).toEqual(JSON.parse(JSON.stringify(s)));
  });

  it("after a lost change it asks, once a second, and the whole snapshot sets it right", () => {
    const w = wire();
    const s = snap({ rideState: "started" });
    w.sender.send(s);
    w.dropping(true);
    s.rideState = "paused";
    w.sender.send(s);
    w.dropping(false);
    s.interval = { index: 3 };
    w.at(100);
    w.sender.send(s); // cannot apply: asks
    w.at(600);
    s.trainerData = { elapsedSeconds: 6 };
    w.sender.send(s); // still out of step: too soon to ask again
    w.at(1100);
    s.trainerData = { elapsedSeconds: 11 };
    w.sender.send(s);
    expect(w.asked).toEqual([100, 1100]);
    expect(w.shown).toHaveLength(1);
    w.sender.resend();
    expect(w.shown.at(-1)).toEqual(JSON.parse(JSON.stringify(s)));
    s.rideState = "resumed";
    w.sender.send(s);
    expect(w.shown.at(-1)).toMatchObject({ rideState: "resumed", interval: { index: 3 } });
  });

  it("a HUD that loads mid-ride asks, and gets the last snapshot sent", () => {
    const hud = { receiver: new RideDataReceiver({ requestResync: () => {} }) };
    const shown: unknown[] = [];
    const sender = new RideDataSender((p) => {
      shown.push(hud.receiver.receive(JSON.parse(JSON.stringify(p))));
    });
    sender.resend(); // nothing sent yet: nothing to answer
    expect(shown).toEqual([]);
    const s = snap({ sparkline: [{ elapsed: 1, powerPct: 1, heartRate: 1 }] });
    sender.send(s);
    s.sparkline.push({ elapsed: 2, powerPct: 2, heartRate: 2 }); // not sent yet
    let asked = 0;
    hud.receiver = new RideDataReceiver({ requestResync: () => asked++ });
    hud.receiver.start();
    expect(asked).toBe(1);
    sender.resend();
    const first = [{ elapsed: 1, powerPct: 1, heartRate: 1 }];
    expect(shown.at(-1)).toEqual({ ...snap(), sparkline: first });
    // A second answer to the same request brings nothing new.
    sender.resend();
    expect(shown.at(-1)).toBeUndefined();
    sender.send(s);
    expect(shown.at(-1)).toEqual(JSON.parse(JSON.stringify(s)));
  });

  it("a settings page that reloads starts a new stream, taken whole", () => {
    const w = wire();
    w.sender.send(snap({ rideState: "started" }));
    w.sender.send(snap({ rideState: "paused" }));
    const fresh = new RideDataSender((p) => w.deliver(p));
    fresh.send(snap({ rideState: "started" }));
    expect(w.shown.at(-1)).toEqual(snap({ rideState: "started" }));
    expect(w.asked).toEqual([]);
  });

  it("a payload that is no change is the whole state; a change after it asks", () => {
    const w = wire();
    const plain = { ...snap(), rideState: "started" };
    expect(w.receiver.receive(plain)).toBe(plain);
    expect(w.receiver.receive("junk")).toBe("junk");
    expect(w.receiver.receive(null)).toBeNull();
    w.sender.send(snap());
    w.sender.send(snap({ rideState: "stopped" }));
    expect(w.shown.at(-1)).toEqual(snap({ rideState: "stopped" }));
    w.receiver.receive(plain);
    w.sender.send(snap({ rideState: "started" }));
    expect(w.asked).toEqual([0]);
  });

  it.each<[string, unknown]>([
    ["a change without its keys", { delta: 1, stream: "s", seq: 2, full: false }],
    ["a sparkline that does not follow on", { spark: { from: 7, add: [] } }],
    ["samples that are no list", { spark: { from: 1, add: "x" } }],
    [
      "a whole snapshot with a sparkline not from 0",
      { seq: 9, full: true, spark: { from: 1, add: [] } },
    ],
    ["a bad delta marker", { delta: 2 }],
  ])("%s counts as a gap", (_what, over) => {
    const w = wire();
    w.sender.send(snap({ sparkline: [{ elapsed: 0, powerPct: null, heartRate: null }] }));
    const good = w.payloads[0];
    const bad = { ...good, seq: 2, full: false, set: {}, ...(over as object) };
    expect(w.receiver.receive(JSON.parse(JSON.stringify(bad)))).toBeUndefined();
    expect(w.asked).toHaveLength(1);
  });

  it("a send the host refused makes the next one whole", async () => {
    const payloads: RideDataDelta[] = [];
    let refuse = true;
    const sender = new RideDataSender(async (p) => {
      payloads.push(p);
      if (refuse) throw "refused";
    });
    sender.send(snap());
    sender.send(snap({ rideState: "a" }));
    await flush();
    refuse = false;
    sender.send(snap({ rideState: "b" }));
    expect(payloads.map((p) => p.full)).toEqual([true, false, true]);
  });
});
