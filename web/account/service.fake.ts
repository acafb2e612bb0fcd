// Test fixture: the host as the account code sees it, on top of the scripted fake bridge. The
// page's real http and store modules run against it: HTTP requests are answered by routes (or
// fail as if offline), "auth.json" is a plain record, and every command can be held or failed.
// Tests only.
//
// Store arguments are `any` on purpose, as in the scripted fake bridge: each handler reads them
// in the shape the page sends.
/* eslint-disable @typescript-eslint/no-explicit-any */

import { installFakeBridge, type FakeBridge } from "../shared/bridge.fake";
import { RELEASE_API_ORIGIN } from "../shared/origins";
import type { Clock } from "./clock";

export interface FakeRequest {
  method: string;
  /** The API path with its query, after the origin. */
  path: string;
  headers: Record<string, string>;
  body: string | null;
}

/** A route's answer: a status with a JSON body or a raw text body, or a failure before any. */
export type FakeAnswer = { status: number; body?: unknown; text?: string } | { offline: string };
export type FakeRoute = (req: FakeRequest) => FakeAnswer | Promise<FakeAnswer>;

export interface FakeHost {
  readonly bridge: FakeBridge;
  /** The members of "auth.json". */
  file: Record<string, unknown>;
  /** Every HTTP request the page made, in order. */
  readonly requests: FakeRequest[];
  /** Routes by "METHOD /path?query"; a request without one fails as if offline. */
  readonly routes: Record<string, FakeRoute>;
  /** Store commands ("get", "set", "delete", "save", "load") that reject, with their text. */
  readonly storeFailures: Record<string, string>;
  /** The store commands in the order they ran, e.g. "set accessToken", "save". */
  readonly storeLog: string[];
  /** URLs handed to the shell's open. */
  readonly opened: string[];
  /** Rids whose request or body the page cancelled. */
  readonly cancelled: number[];
  /** The next port of start_oauth_loopback, or null: the command fails. */
  loopbackPort: number | null;
  /** When set, the shell's open fails with this text. */
  openFailure: string | null;
  launchAtLogin: boolean;
  /**
   * A call of `cmd` (the next one, or the `nth` one from now on) waits until `release` is called;
   * `reached` settles when that call comes.
   */
  hold(cmd: string, nth?: number): { reached: Promise<void>; release: () => void };
  /** Requests to `key` ("METHOD /path"). */
  requestsTo(key: string): FakeRequest[];
  uninstall(): void;
}

const toBase64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

export function installFakeHost(): FakeHost {
  const made = new Map<number, FakeRequest>();
  const bodies = new Map<number, string>();
  const holds = new Map<string, { reached: () => void; gate: Promise<void> }>();
  const callCounts = new Map<string, number>();
  let nextRid = 100;

  async function passHold(cmd: string) {
    const n = (callCounts.get(cmd) ?? 0) + 1;
    callCounts.set(cmd, n);
    const held = holds.get(`${cmd}#${n}`);
    if (!held) return;
    held.reached();
    await held.gate;
  }

  const store = (op: string, body: (args: any) => unknown) => async (args: any) => {
    await passHold(`plugin:store|${op}`);
    const failure = host.storeFailures[op];
    if (failure !== undefined) throw failure;
    return body(args);
  };

  const bridge = installFakeBridge({
    label: "settings",
    commands: {
      "plugin:http|fetch": async (args) => {
        await passHold("plugin:http|fetch");
        const url: string = args.url;
        if (!url.startsWith(RELEASE_API_ORIGIN + "/")) {
          throw `url not allowed on the configured scope: ${url}`;
        }
        const rid = nextRid++;
        made.set(rid, {
          method: args.method,
          path: url.slice(RELEASE_API_ORIGIN.length),
          headers: Object.fromEntries(args.headers),
          body: args.body,
        });
        return rid;
      },
      "plugin:http|fetch_send": async ({ rid }) => {
        await passHold("plugin:http|fetch_send");
        const req = made.get(rid)!;
        host.requests.push(req);
        const route = host.routes[`${req.method} ${req.path}`];
        const answer: FakeAnswer = route ? await route(req) : { offline: "network unreachable" };
        if ("offline" in answer) throw answer.offline;
        bodies.set(rid, answer.text ?? JSON.stringify(answer.body ?? {}));
        return { status: answer.status, statusText: "", headers: [], url: req.path, rid };
      },
      "plugin:http|fetch_read_body": async ({ rid }) => {
        await passHold("plugin:http|fetch_read_body");
        return toBase64(bodies.get(rid) ?? "");
      },
      "plugin:http|fetch_cancel": ({ rid }) => (host.cancelled.push(rid), null),
      "plugin:http|fetch_cancel_body": ({ rid }) => (host.cancelled.push(rid), null),
      "plugin:store|load": store("load", ({ path }) => {
        if (path !== "auth.json") throw `unexpected store file ${path}`;
        return 1;
      }),
      "plugin:store|get": store("get", ({ key }) => {
        host.storeLog.push(`get ${key}`);
        return key in host.file ? [host.file[key], true] : [null, false];
      }),
      "plugin:store|set": store("set", ({ key, value }) => {
        host.storeLog.push(`set ${key}`);
        host.file[key] = value;
        return null;
      }),
      "plugin:store|delete": store("delete", ({ key }) => {
        host.storeLog.push(`delete ${key}`);
        const had = key in host.file;
        delete host.file[key];
        return had;
      }),
      "plugin:store|save": store("save", () => {
        host.storeLog.push("save");
        return null;
      }),
      start_oauth_loopback: async () => {
        await passHold("start_oauth_loopback");
        if (host.loopbackPort === null) throw "Address family not supported by protocol";
        return host.loopbackPort;
      },
      "plugin:shell|open": async ({ path }) => {
        await passHold("plugin:shell|open");
        if (host.openFailure !== null) throw host.openFailure;
        host.opened.push(path);
        return null;
      },
      "plugin:autostart|is_enabled": async () => {
        await passHold("plugin:autostart|is_enabled");
        return host.launchAtLogin;
      },
    },
  });

  const host: FakeHost = {
    bridge,
    file: {},
    requests: [],
    routes: {},
    storeFailures: {},
    storeLog: [],
    opened: [],
    cancelled: [],
    loopbackPort: null,
    openFailure: null,
    launchAtLogin: false,
    hold(cmd, nth = 1) {
      let reached!: () => void;
      let release!: () => void;
      const reachedP = new Promise<void>((r) => (reached = r));
      const gate = new Promise<void>((r) => (release = r));
      holds.set(`${cmd}#${(callCounts.get(cmd) ?? 0) + nth}`, { reached, gate });
      return { reached: reachedP, release };
    },
    requestsTo: (key) => host.requests.filter((r) => `${r.method} ${r.path}` === key),
    uninstall: () => bridge.uninstall(),
  };
  // The page's listeners take events at once, as after the page has said it is ready.
  window.__HOST_IPC__?.ready();
  return host;
}

/** A compact JWT whose payload is `claims` (header and signature are placeholders). */
export function jwtWith(claims: unknown): string {
  const b64url = (text: string) =>
    toBase64(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `${b64url('{"alg":"HS256"}')}.${b64url(JSON.stringify(claims))}.sig`;
}

/** A clock that moves only when told to; its timers fire in `advance`. */
export class FakeClock implements Clock {
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private nextId = 1;

  constructor(public time = 1_700_000_000_000) {}

  now(): number {
    return this.time;
  }

  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.timers.push({ at: this.time + ms, fn, id });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.timers = this.timers.filter((t) => t.id !== handle);
  }

  get pendingTimers(): number {
    return this.timers.length;
  }

  advance(ms: number): void {
    this.time += ms;
    const due = this.timers.filter((t) => t.at <= this.time).sort((a, b) => a.at - b.at);
    this.timers = this.timers.filter((t) => t.at > this.time);
    for (const t of due) t.fn();
  }
}

/** Lets every queued promise reaction and bridge round trip run. */
export const settle = () => new Promise<void>((r) => setTimeout(r, 0));

/** Settles until `done` holds; fails the test after a bounded number of rounds. */
export async function until(done: () => boolean, what = "condition"): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (done()) return;
    await settle();
  }
  throw new Error(`never reached: ${what}`);
}
