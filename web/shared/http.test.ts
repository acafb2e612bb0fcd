// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "./bridge.fake";
import { fetch, KeptMembers } from "./http";

let fake: FakeBridge | undefined;
afterEach(() => {
  fake?.uninstall();
  fake = undefined;
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const head = (rid: number) => ({
  status: 200,
  statusText: "OK",
  headers: [["Content-Type", "application/json"]],
  url: "https://api.velmor.app/api/v1/me",
  rid,
});

const cancels = (f: FakeBridge) =>
  f.calls
    .filter((c) => c.cmd.startsWith("plugin:http|fetch_cancel"))
    .map((c) => [c.cmd, c.args.rid]);

describe("fetch through the host", () => {
  it("resolves with the head and reads the body separately, decoded", async () => {
    const body = deferred<string>();
    fake = installFakeBridge({
      label: "settings",
      commands: {
        "plugin:http|fetch": () => 7,
        "plugin:http|fetch_send": () => head(7),
        "plugin:http|fetch_read_body": () => body.promise,
      },
    });
    const res = await fetch("https://API.velmor.app/api/v1/me", {
      method: "post",
      headers: { Authorization: "Bearer t" },
      body: "{}",
    });
    // One call makes and sends it, under a tag of the page's own.
    expect(fake.calls[0]).toEqual({
      cmd: "plugin:http|fetch",
      args: {
        method: "POST",
        url: "https://api.velmor.app/api/v1/me",
        headers: [["Authorization", "Bearer t"]],
        body: "{}",
        send: true,
        tag: expect.any(Number),
      },
    });
    expect([res.status, res.ok, res.headers.get("content-type")]).toEqual([
      200,
      true,
      "application/json",
    ]);
    const json = res.json();
    body.resolve(btoa(String.fromCharCode(...new TextEncoder().encode('{"email":"é@x"}'))));
    expect(await json).toEqual({ email: "é@x" });
    await expect(res.text()).rejects.toThrow(TypeError); // a body is read once
  });

  it.each([
    ["read", undefined],
    ["read after an abort", "abort"],
    ["dropped", "cancel"],
  ])("a body that came with the head is %s without another host call", async (_, then) => {
    const b64 = btoa(String.fromCharCode(...new TextEncoder().encode('{"active":"é"}')));
    fake = installFakeBridge({
      label: "settings",
      commands: {
        "plugin:http|fetch": () => 5,
        "plugin:http|fetch_send": () => ({ ...head(5), body: b64 }),
      },
    });
    const ctl = new AbortController();
    const res = await fetch("https://api.velmor.app/api/v1/ride-stream", { signal: ctl.signal });
    if (then === "abort") {
      ctl.abort();
      await expect(res.json()).rejects.toMatchObject({ name: "AbortError" });
    } else if (then === "cancel") {
      await res.cancelBody();
    } else {
      expect(await res.json()).toEqual({ active: "é" });
    }
    await expect(res.text()).rejects.toThrow(TypeError); // a body is read once
    expect(fake.calls.map((c) => c.cmd)).toEqual(["plugin:http|fetch"]);
  });

  it("an abort before the head cancels the request by its tag and rejects with the abort reason", async () => {
    const cancelled: number[] = [];
    fake = installFakeBridge({
      label: "settings",
      commands: {
        "plugin:http|fetch": () => 3,
        "plugin:http|fetch_send": () => new Promise(() => {}),
        "plugin:http|fetch_cancel": ({ rid }) => (cancelled.push(rid), null),
      },
    });
    const ctl = new AbortController();
    fetch("https://api.velmor.app/api/v1/ride-stream").catch(() => {});
    const pending = fetch("https://api.velmor.app/api/v1/ride-stream", { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    // Each request has a tag of its own; the cancel names the aborted one's.
    const [a, b] = fake.calls.filter((c) => c.cmd === "plugin:http|fetch").map((c) => c.args.tag);
    expect(a).not.toBe(b);
    expect(
      fake.calls.filter((c) => c.cmd === "plugin:http|fetch_cancel").map((c) => c.args),
    ).toEqual([{ tag: b }]);
    expect(cancelled).toEqual([3]);
  });

  it("an abort while the body is read cancels the body", async () => {
    fake = installFakeBridge({
      label: "settings",
      commands: {
        "plugin:http|fetch": () => 4,
        "plugin:http|fetch_send": () => head(4),
        "plugin:http|fetch_read_body": () => new Promise(() => {}),
        "plugin:http|fetch_cancel_body": () => null,
      },
    });
    const ctl = new AbortController();
    const res = await fetch("https://api.velmor.app/api/v1/me", { signal: ctl.signal });
    const text = res.text();
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    await expect(text).rejects.toMatchObject({ name: "AbortError" });
    expect(cancels(fake)).toEqual([["plugin:http|fetch_cancel_body", 4]]);
  });

  it("passes the host's refusal on, and an aborted signal sends nothing", async () => {
    fake = installFakeBridge({
      label: "hud",
      commands: {
        "plugin:http|fetch": (a) => {
          throw `url not allowed on the configured scope: ${a.url}`;
        },
      },
    });
    await expect(fetch("https://evil.example/")).rejects.toBe(
      "url not allowed on the configured scope: https://evil.example/",
    );
    const ctl = new AbortController();
    ctl.abort();
    await expect(fetch("https://api.velmor.app/", { signal: ctl.signal })).rejects.toMatchObject({
      name: "AbortError",
    });
    await expect(fetch("not a url")).rejects.toThrow(TypeError);
    expect(fake.calls).toHaveLength(1);
  });

  it("puts back the members it keeps where the host left them out", async () => {
    const b64 = (v: unknown) =>
      btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(v))));
    // A host that leaves out a member whose digest the page names (the digest: its JSON text).
    let plan: unknown = { points: [{ ele: 480 }] };
    let early = true;
    const answer = (reuse: Record<string, string | null>) => {
      const digest = JSON.stringify(plan);
      const reused = reuse.routePlan === digest ? ["routePlan"] : [];
      const body = b64(reused.length ? { active: true } : { active: true, routePlan: plan });
      return { body, members: { routePlan: digest }, reused };
    };
    let pending: ReturnType<typeof answer> | null = null;
    fake = installFakeBridge({
      label: "settings",
      commands: {
        "plugin:http|fetch": (a) => {
          pending = answer(a.reuse);
          return 3;
        },
        "plugin:http|fetch_send": () => (early ? { ...head(3), ...pending } : head(3)),
        "plugin:http|fetch_read_body": () => pending,
      },
    });
    const kept = new KeptMembers(["routePlan"]);
    const poll = async () =>
      (await (await fetch("https://api.velmor.app/api/v1/ride-stream", { keep: kept })).json()) as {
        routePlan?: unknown;
      };
    const reuseAsked = () =>
      fake!.calls.filter((c) => c.cmd === "plugin:http|fetch").at(-1)?.args.reuse;

    const first = await poll();
    expect(reuseAsked()).toEqual({ routePlan: null });
    expect(first.routePlan).toEqual(plan);
    // Repeated: the very value held comes back, whether the body came with the head or after it.
    const again = await poll();
    expect(reuseAsked()).toEqual({ routePlan: JSON.stringify(plan) });
    expect(again.routePlan).toBe(first.routePlan);
    early = false;
    expect((await poll()).routePlan).toBe(first.routePlan);
    // Changed: the new value, held from then on.
    plan = { points: [{ ele: 481 }] };
    const moved = await poll();
    expect(moved.routePlan).toEqual(plan);
    expect((await poll()).routePlan).toBe(moved.routePlan);
    // Cleared: the page names nothing it holds, and gets the member whole.
    kept.clear();
    expect((await poll()).routePlan).toEqual(plan);
    expect(reuseAsked()).toEqual({ routePlan: null });
  });
});
