// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BRIDGE_MISSING,
  emit,
  emitTo,
  invoke,
  listen,
  markReady,
  windowLabel,
  type HostEvent,
} from "./bridge";
import { installFakeBridge, type FakeBridge } from "./bridge.fake";

let fake: FakeBridge | undefined;
afterEach(() => {
  fake?.uninstall();
  fake = undefined;
  delete window.__HOST_IPC__;
});

describe("without the host's bridge object", () => {
  it("rejects every call and throws nothing", async () => {
    expect(windowLabel()).toBeUndefined();
    expect(() => markReady()).not.toThrow();
    await expect(invoke("show_hud")).rejects.toBe(BRIDGE_MISSING);
    await expect(listen("poll-tick", () => {})).rejects.toBe(BRIDGE_MISSING);
    await expect(emit("x", 1)).rejects.toBe(BRIDGE_MISSING);
    await expect(emitTo("hud", "x", 1)).rejects.toBe(BRIDGE_MISSING);
  });
});

describe("invoke", () => {
  it("passes JSON arguments and results, and rejects with the host's error value", async () => {
    fake = installFakeBridge({
      label: "settings",
      commands: {
        start_poll_timer: () => undefined,
        start_oauth_loopback: () => 40123,
        failing: () => Promise.reject("boom"),
        throwing: () => {
          throw "bad args";
        },
      },
    });
    expect(windowLabel()).toBe("settings");
    await expect(
      invoke("start_poll_timer", { intervalMs: 3000, dropped: undefined }),
    ).resolves.toBe(null);
    await expect(invoke<number>("start_oauth_loopback")).resolves.toBe(40123);
    await expect(invoke("failing")).rejects.toBe("boom");
    await expect(invoke("throwing")).rejects.toBe("bad args");
    await expect(invoke("no_such")).rejects.toBe("command no_such not found");
    await expect(invoke("toString")).rejects.toBe("command toString not found");
    expect(fake.calls.slice(0, 2)).toEqual([
      { cmd: "start_poll_timer", args: { intervalMs: 3000 } },
      { cmd: "start_oauth_loopback", args: {} },
    ]);
  });
});

describe("listen", () => {
  it("holds host events until the page is ready, then delivers them in order", async () => {
    fake = installFakeBridge({ label: "hud" });
    const got: HostEvent<unknown>[] = [];
    const early = { n: 1 };
    fake.emit("ride-data", early);
    fake.emit("ride-data", { n: 2 });
    await listen("ride-data", (e) => got.push(e));
    early.n = 99; // the host sends JSON text: later changes of the sender's object do not show
    expect(got).toEqual([]);
    expect(fake.isReady).toBe(false);
    markReady();
    expect(fake.isReady).toBe(true);
    fake.emit("ride-data", { n: 3 });
    fake.emit("other", {});
    const id = fake.listeners("ride-data")[0].id;
    expect(got).toEqual([1, 2, 3].map((n) => ({ event: "ride-data", id, payload: { n } })));
  });

  it("filters by target label and stops after unlisten, which is idempotent", async () => {
    fake = installFakeBridge({ label: "settings" });
    markReady();
    const any = vi.fn();
    const mine = vi.fn();
    const other = vi.fn();
    const unlistenAny = await listen("poll-tick", any);
    await listen("poll-tick", mine, { target: "settings" });
    await listen("poll-tick", other, { target: "hud" });
    expect(fake.listeners("poll-tick").map((l) => l.target)).toEqual([
      undefined,
      "settings",
      "hud",
    ]);

    fake.emit("poll-tick", null);
    expect([any, mine, other].map((f) => f.mock.calls.length)).toEqual([1, 1, 0]);

    unlistenAny();
    unlistenAny();
    await Promise.resolve();
    fake.emit("poll-tick", null);
    expect([any, mine, other].map((f) => f.mock.calls.length)).toEqual([1, 2, 0]);
    expect(fake.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toHaveLength(1);
    expect(fake.listeners("poll-tick")).toHaveLength(2);
  });

  it("releases its callback when the host refuses the listener", async () => {
    const unregisterCallback = vi.fn();
    window.__HOST_IPC__ = {
      label: "hud",
      invoke: () => Promise.reject("not allowed"),
      transformCallback: () => 7,
      unregisterCallback,
      ready: () => {},
    };
    await expect(listen("ride-data", () => {})).rejects.toBe("not allowed");
    expect(unregisterCallback).toHaveBeenCalledWith(7);
  });
});

describe("emit and emitTo", () => {
  it("reach the own window when addressed to it or to all, and record every emission", async () => {
    fake = installFakeBridge({ label: "settings" });
    markReady();
    const seen = vi.fn();
    await listen("recheck-update", (e) => seen(e.payload));
    await emitTo("settings", "recheck-update");
    await emitTo("hud", "recheck-update", { x: 1 });
    await emit("recheck-update", "all");
    expect(seen.mock.calls).toEqual([[null], ["all"]]);
    expect(fake.emitted).toEqual([
      { target: "settings", event: "recheck-update", payload: null },
      { target: "hud", event: "recheck-update", payload: { x: 1 } },
      { target: undefined, event: "recheck-update", payload: "all" },
    ]);
  });
});
