// @vitest-environment happy-dom
// The ride controller on the page's own service client, over a host that keeps each request's
// entry (its head and the body that comes after it) until the page reads the body or drops it,
// as the host's fetch does. Whatever the controller does not read, it must drop: an entry left
// behind holds the request's Authorization header and its body for the rest of the ride.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TokenSession } from "../account/token-session";
import { TokenStore } from "../account/token-store";
import { markReady } from "../shared/bridge";
import { installFakeBridge, type FakeBridge } from "../shared/bridge.fake";
import { ACTIVE_RIDE_PATH, RIDE_STREAM_PATH, RideController } from "../ride/ride-controller";
import { bridgeRideHost } from "../ride/ride-feed";

const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const b64url = (text: string) => b64(text).replace(/=+$/, "").replace(/\+/g, "-");
/** An access token with hours of life left: the session hands it out without a refresh. */
const TOKEN = `h.${b64url(JSON.stringify({ exp: 4_000_000_000 }))}.s`;

const PHONE = { active: true, wsHost: "192.168.1.20", wsPort: 8765, pairingCode: "481516" };
const RIDE = { active: true, state: { state: "started" }, data: { elapsedSeconds: 60 } };

/** How the host answers one path: a status and a body, or a head the test opens by hand. */
interface Route {
  status: number;
  body: unknown;
  /** When set, the head waits for it. */
  gate?: Promise<void>;
}

function gate() {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

let fake: FakeBridge;
let routes: Record<string, Route>;
/** Entries the host holds, by request id, with the path asked for. */
let entries: Map<number, string>;
/** Every request the page made, by id. */
let asked: Map<number, string>;
let nextRid: number;
let ctl: RideController;
let lines: string[];

function install() {
  entries = new Map();
  asked = new Map();
  nextRid = 1;
  const bodies = new Map<number, string>();
  fake = installFakeBridge({
    label: "settings",
    commands: {
      "plugin:store|load": () => 1,
      "plugin:store|get": ({ key }: { key: string }) =>
        key === "accessToken" ? [TOKEN, true] : [null, false],
      "plugin:http|fetch": ({ url }: { url: string }) => {
        const rid = nextRid++;
        const path = new URL(url).pathname;
        entries.set(rid, path);
        asked.set(rid, path);
        bodies.set(rid, JSON.stringify(routes[path].body));
        return rid;
      },
      // The body comes after the head, so the head goes without it and the entry stays.
      "plugin:http|fetch_send": async ({ rid }: { rid: number }) => {
        const route = routes[entries.get(rid)!];
        await route.gate;
        return { status: route.status, statusText: "", headers: [], url: "", rid };
      },
      "plugin:http|fetch_read_body": ({ rid }: { rid: number }) => {
        entries.delete(rid);
        return b64(bodies.get(rid)!);
      },
      "plugin:http|fetch_cancel_body": ({ rid }: { rid: number }) => entries.delete(rid) && null,
      "plugin:http|fetch_cancel": ({ rid }: { rid: number }) => entries.delete(rid) && null,
      show_hud: () => null,
      hide_hud: () => null,
      prevent_sleep: () => null,
      allow_sleep: () => null,
      start_poll_timer: () => null,
      stop_poll_timer: () => null,
      connect_ws: () => null,
      disconnect_ws: () => null,
    },
  });
  markReady();
  lines = [];
  ctl = new RideController({
    host: bridgeRideHost(),
    service: new TokenSession({ tokens: new TokenStore() }),
    publish: () => {},
    console: {
      warn: (...p: unknown[]) => lines.push(p.join(" ")),
      error: (...p: unknown[]) => lines.push(p.join(" ")),
    },
  });
}

async function flush() {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

const tick = async () => {
  fake.emit("poll-tick", null);
  await flush();
};

/** The request ids whose bodies the page dropped. */
const dropped = () =>
  fake.calls.filter((c) => c.cmd === "plugin:http|fetch_cancel_body").map((c) => c.args.rid);

beforeEach(() => {
  vi.useFakeTimers();
  routes = {
    [RIDE_STREAM_PATH]: { status: 200, body: { active: false } },
    [ACTIVE_RIDE_PATH]: { status: 200, body: PHONE },
  };
  install();
});

afterEach(() => {
  ctl.stop();
  fake.uninstall();
  vi.useRealTimers();
});

describe("an answer the ride controller does not read is dropped on the host", () => {
  it.each<[string, () => Promise<void>, string]>([
    [
      "every poll of an outage answered 500",
      async () => {
        routes[RIDE_STREAM_PATH] = { status: 500, body: { error: "down" } };
        for (let i = 0; i < 20; i++) await tick();
      },
      RIDE_STREAM_PATH,
    ],
    [
      "a poll whose head comes after a stop",
      async () => {
        const g = gate();
        routes[RIDE_STREAM_PATH] = { status: 200, body: RIDE, gate: g.promise };
        await tick();
        ctl.stop();
        g.open();
        await flush();
      },
      RIDE_STREAM_PATH,
    ],
    [
      "the phone's discovery answered 503, at each retry",
      async () => {
        routes[ACTIVE_RIDE_PATH] = { status: 503, body: { error: "busy" } };
        routes[RIDE_STREAM_PATH] = { status: 200, body: RIDE };
        await tick();
        for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(3000);
        await flush();
      },
      ACTIVE_RIDE_PATH,
    ],
    [
      "the phone's discovery whose head comes after a stop",
      async () => {
        const g = gate();
        routes[ACTIVE_RIDE_PATH] = { status: 200, body: PHONE, gate: g.promise };
        routes[RIDE_STREAM_PATH] = { status: 200, body: RIDE };
        await tick();
        ctl.stop();
        g.open();
        await flush();
      },
      ACTIVE_RIDE_PATH,
    ],
  ])("%s", async (_what, act, path) => {
    ctl.start();
    await flush(); // its first poll reads its answer
    asked.clear();
    await act();
    const unread = [...asked].filter(([, p]) => p === path).map(([rid]) => rid);
    expect(unread.length).toBeGreaterThan(0);
    // Each unread body was dropped once, and the host holds nothing for the page any more.
    expect(dropped()).toEqual(unread);
    expect([...entries]).toEqual([]);
    expect(lines.filter((l) => l.startsWith("[ride] poll error"))).toEqual([]);
  });
});
