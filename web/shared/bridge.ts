// Typed access to the host from a page.
//
// The host injects `window.__HOST_IPC__` at document start, in our own pages only. Everything
// here goes through it; when it is missing (a plain browser, a test without the fake bridge)
// every call rejects with BRIDGE_MISSING and nothing throws, neither here nor at import time.
//
// Thread: the page's single script thread. Errors: `invoke` rejects with the host's error
// value (usually a string); callers catch it and keep going.

/** The page's internal bridge object, as the host injects it. */
export interface HostIpc {
  /** This window's label: "settings" or "hud". */
  readonly label: string;
  /**
   * The service origins the host talks to (scheme and host, no trailing "/"). The release host
   * names its compiled-in https origins; a test build names the local service's.
   */
  readonly origins?: { readonly api: string; readonly web: string };
  /** Resolves with the command's JSON result; rejects with the host's error value. */
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Registers `fn`, which the host calls with each parsed message; returns its id. */
  transformCallback(fn: (msg: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  /** The page has registered its listeners: the host flushes the events it queued for it. */
  ready(): void;
}

declare global {
  interface Window {
    __HOST_IPC__?: HostIpc;
  }
}

/** An event as the host delivers it to a listener. */
export interface HostEvent<T> {
  event: string;
  /** The id of the listener (the value `plugin:event|listen` resolved with). */
  id: number;
  payload: T;
}

export interface ListenOptions {
  /** Listen to events addressed to this window label only; default: any target. */
  target?: string;
}

/** Rejection value of every call while the host's bridge object is missing. */
export const BRIDGE_MISSING = "host bridge unavailable";

function hostIpc(): HostIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__HOST_IPC__;
}

/** Invokes a host command; resolves with its JSON result. */
export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const ipc = hostIpc();
  if (!ipc) return Promise.reject(BRIDGE_MISSING);
  try {
    return ipc.invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/**
 * Subscribes `handler` to `event`. Resolves with a function that unsubscribes and releases the
 * callback; calling it more than once does nothing. Rejects when the host refuses the listener
 * (the callback is released then too).
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: HostEvent<T>) => void,
  opts: ListenOptions = {},
): Promise<() => void> {
  const ipc = hostIpc();
  if (!ipc) throw BRIDGE_MISSING;
  const callbackId = ipc.transformCallback((msg) => handler(msg as HostEvent<T>));
  const target =
    opts.target === undefined ? { kind: "Any" } : { kind: "Window", label: opts.target };
  let eventId: number;
  try {
    eventId = (await ipc.invoke("plugin:event|listen", {
      event,
      target,
      handler: callbackId,
    })) as number;
  } catch (err) {
    ipc.unregisterCallback(callbackId);
    throw err;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    ipc.unregisterCallback(callbackId);
    // Fire-and-forget: once the callback is gone nothing reaches the handler anyway.
    ipc.invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Emits `event` to the window with `label` (the own window included). */
export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit_to", {
    target: { kind: "Window", label },
    event,
    payload: payload ?? null,
  });
}

/** Emits `event` to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload: payload ?? null });
}

/** This window's label, or undefined without the host's bridge. */
export function windowLabel(): string | undefined {
  return hostIpc()?.label;
}

/** Tells the host that this page's listeners are in place; events queued for it flow now. */
export function markReady(): void {
  try {
    hostIpc()?.ready();
  } catch {
    // Nothing to report: the host keeps its queue and the page works without the early events.
  }
}
