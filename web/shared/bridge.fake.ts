// Scripted stand-in for the host's page bridge, for tests only.
//
// installFakeBridge() puts the same `window.__HOST_IPC__` in place that the host injects, so page
// code runs unchanged under Vitest (happy-dom) and in the browser tests (web/e2e injects a
// bundled copy and exposes the controller as `window.__fakeBridge`).
//
// What it does like the host:
// - every argument, result and payload crosses as JSON (copied through JSON text), so a page
//   that hands over something JSON cannot carry sees it lost here too;
// - unknown commands reject with "command <name> not found"; a command's throw or rejection
//   rejects the call with the thrown value;
// - plugin:event|listen / unlisten / emit / emit_to; events for this window wait in a queue until
//   the page calls ready(), then are delivered in order (listeners at that moment get them);
// - a callback registered with `once` is released after its first message;
// - "plugin:http|fetch" with `send: true` makes and sends the request in one call, as the host
//   does: the scripted "plugin:http|fetch" (given the arguments less `send` and `tag`) gives the
//   id, then the scripted "plugin:http|fetch_send" the answer; "plugin:http|fetch_cancel" with a
//   `tag` reaches the scripted cancel with the id of the request the page tagged so.
// Delivery is synchronous: when emit() returns, the handlers have run.
//
// Arguments are `any` on purpose: each scripted command and each test reads them in the shape
// it expects, as the host's own parsers do.
/* eslint-disable @typescript-eslint/no-explicit-any */

import type { HostIpc } from "./bridge";

export type FakeCommand = (args: any) => unknown | Promise<unknown>;

export interface FakeBridgeOptions {
  /** Own window label: "settings" or "hud". */
  label: string;
  /** Command handlers by name; the record is kept and may be changed while the test runs. */
  commands?: Record<string, FakeCommand>;
}

export interface FakeCall {
  cmd: string;
  args: any;
}

export interface FakeEmitted {
  /** Window label the event went to, or undefined for an emit to every window. */
  target: string | undefined;
  event: string;
  payload: unknown;
}

export interface FakeListener {
  id: number;
  event: string;
  /** undefined: any target; else the window label the listener asked for. */
  target: string | undefined;
}

export interface FakeBridge {
  readonly label: string;
  readonly commands: Record<string, FakeCommand>;
  /** Every invoke the page made, in order, plugin:event calls included; args as the host sees them. */
  readonly calls: FakeCall[];
  /** Every event the page emitted (to itself, another window or all). */
  readonly emitted: FakeEmitted[];
  readonly isReady: boolean;
  /** Delivers an event from the host to this window (queued until the page is ready). */
  emit(event: string, payload?: unknown): void;
  /** The page's current listeners, of one event or of all. */
  listeners(event?: string): FakeListener[];
  /** Removes `window.__HOST_IPC__`; later deliveries and calls of the old object do nothing. */
  uninstall(): void;
}

const jsonCopy = (value: unknown): unknown =>
  value === undefined ? null : JSON.parse(JSON.stringify(value));

export function installFakeBridge(opts: FakeBridgeOptions): FakeBridge {
  const label = opts.label;
  const commands: Record<string, FakeCommand> = opts.commands ?? {};
  const calls: FakeCall[] = [];
  const emitted: FakeEmitted[] = [];
  const callbacks = new Map<number, { fn: (msg: unknown) => void; once: boolean }>();
  const listeners = new Map<
    number,
    { event: string; target: string | undefined; handler: number }
  >();
  const queue: { event: string; payload: unknown }[] = [];
  let nextCallback = 1;
  let nextEvent = 1;
  let ready = false;
  let installed = true;

  const reachesMe = (target: string | undefined) => target === undefined || target === label;

  function deliver(event: string, payload: unknown) {
    for (const [id, l] of [...listeners]) {
      if (l.event !== event || !reachesMe(l.target) || !listeners.has(id)) continue;
      const cb = callbacks.get(l.handler);
      if (!cb) continue;
      if (cb.once) callbacks.delete(l.handler);
      cb.fn({ event, id, payload: jsonCopy(payload) });
    }
  }

  function arrive(event: string, payload: unknown) {
    if (!installed) return;
    if (ready) deliver(event, payload);
    else queue.push({ event, payload: jsonCopy(payload) });
  }

  function parseTarget(t: any): string | undefined {
    if (t && t.kind === "Any") return undefined;
    if (t && t.kind === "Window" && typeof t.label === "string") return t.label;
    throw "invalid target";
  }

  const builtins: Record<string, (args: any) => unknown> = {
    "plugin:event|listen"(args) {
      if (typeof args.event !== "string") throw "invalid args `event` for command `listen`";
      if (typeof args.handler !== "number") throw "invalid args `handler` for command `listen`";
      const id = nextEvent++;
      listeners.set(id, {
        event: args.event,
        target: parseTarget(args.target),
        handler: args.handler,
      });
      return id;
    },
    "plugin:event|unlisten"(args) {
      listeners.delete(args.eventId);
      return null;
    },
    "plugin:event|emit"(args) {
      emitted.push({ target: undefined, event: args.event, payload: args.payload ?? null });
      arrive(args.event, args.payload);
      return null;
    },
    "plugin:event|emit_to"(args) {
      const target = parseTarget(args.target);
      emitted.push({ target, event: args.event, payload: args.payload ?? null });
      if (target === label) arrive(args.event, args.payload);
      return null;
    },
  };

  const run = (cmd: string, args: any): Promise<unknown> => {
    const body = Object.hasOwn(builtins, cmd)
      ? builtins[cmd]
      : Object.hasOwn(commands, cmd)
        ? commands[cmd]
        : undefined;
    if (!body) return Promise.reject(`command ${cmd} not found`);
    try {
      return Promise.resolve(body(args)).then(jsonCopy);
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const ridOfTag = new Map<unknown, unknown>();
  const fetchAndSend = async (args: any): Promise<unknown> => {
    const { send: _send, tag, ...made } = args;
    const rid = await run("plugin:http|fetch", made);
    if (tag !== undefined) ridOfTag.set(tag, rid);
    return run("plugin:http|fetch_send", { rid });
  };

  const ipc: HostIpc = {
    label,
    invoke(cmd, args) {
      if (!installed) return Promise.reject("host bridge unavailable");
      let copied: any;
      try {
        copied = jsonCopy(args ?? {});
      } catch (err) {
        return Promise.reject(String(err));
      }
      calls.push({ cmd, args: copied });
      if (cmd === "plugin:http|fetch" && copied.send === true) return fetchAndSend(copied);
      if (cmd === "plugin:http|fetch_cancel" && "tag" in copied) {
        const rid = ridOfTag.get(copied.tag);
        return rid === undefined ? Promise.resolve(null) : run(cmd, { rid });
      }
      return run(cmd, copied);
    },
    transformCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    ready() {
      if (ready || !installed) return;
      ready = true;
      for (const e of queue.splice(0)) deliver(e.event, e.payload);
    },
  };

  window.__HOST_IPC__ = ipc;

  return {
    label,
    commands,
    calls,
    emitted,
    get isReady() {
      return ready;
    },
    emit: arrive,
    listeners(event) {
      return [...listeners]
        .filter(([, l]) => event === undefined || l.event === event)
        .map(([id, l]) => ({ id, event: l.event, target: l.target }));
    },
    uninstall() {
      installed = false;
      if (window.__HOST_IPC__ === ipc) delete window.__HOST_IPC__;
    },
  };
}
