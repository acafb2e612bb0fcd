// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  authorizedGet,
  currentUser,
  REFRESH_PATH,
  signInUrl,
  SIGN_IN_URL_PATH,
} from "./api-client";
import { systemClock } from "./clock";
import {
  FakeClock,
  installFakeHost,
  jwtWith,
  settle,
  type FakeAnswer,
  type FakeHost,
} from "./service.fake";
import { TokenSession } from "./token-session";
import { TokenStore } from "./token-store";

const REFRESH = `POST ${REFRESH_PATH}`;
const ME = "GET /api/v1/me";

let host: FakeHost;
let clock: FakeClock;
let tokens: TokenStore;
let session: TokenSession;
/** How many "auth-signed-out" the HUD had been sent each time the session said it signed out. */
let toldAfter: number[];

beforeEach(() => {
  host = installFakeHost();
  clock = new FakeClock();
  tokens = new TokenStore();
  toldAfter = [];
  session = new TokenSession({
    tokens,
    clock,
    onSignedOut: () => toldAfter.push(signedOutEvents().length),
  });
});
afterEach(() => host.uninstall());

/** An access token whose "exp" lies `ms` from the fake clock's now. */
const expiringIn = (ms: number) => jwtWith({ exp: (clock.now() + ms) / 1000 });
const FRESH = () => expiringIn(3_600_000);

function stored(
  accessToken: string | null,
  refreshToken: string | null = "r1",
  email: string | null = "old@x",
) {
  host.file = {};
  if (accessToken !== null) host.file.accessToken = accessToken;
  if (refreshToken !== null) host.file.refreshToken = refreshToken;
  if (email !== null) host.file.email = email;
}

const answer = (key: string, a: FakeAnswer) => (host.routes[key] = () => a);
const signedOutEvents = () => host.bridge.emitted.filter((e) => e.event === "auth-signed-out");

describe("requests", () => {
  it.each([
    ["a token", "t0k", { Authorization: "Bearer t0k" }],
    ["an empty token", "", {}],
    ["no token", undefined, {}],
  ])("an authorized GET with %s", async (_, token, headers) => {
    answer("GET /api/v1/ride-stream", { status: 404, body: { active: false } });
    const res = await authorizedGet("/api/v1/ride-stream", token);
    expect([res.status, res.ok, await res.json()]).toEqual([404, false, { active: false }]);
    expect(host.requests).toEqual([
      { method: "GET", path: "/api/v1/ride-stream", headers, body: null },
    ]);
  });

  it("an authorized GET cancelled by its signal fails as a cancel, head or body, whatever the reason", async () => {
    const head = host.hold("plugin:http|fetch_send");
    const ctl = new AbortController();
    const pending = authorizedGet("/api/v1/ride-stream", "t", ctl.signal);
    await head.reached;
    ctl.abort(new Error("time-out of the caller"));
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });

    answer("GET /api/v1/ride-stream", { status: 200, body: {} });
    const body = host.hold("plugin:http|fetch_read_body");
    const ctl2 = new AbortController();
    const res = await authorizedGet("/api/v1/ride-stream", "t", ctl2.signal);
    const json = res.json();
    await body.reached;
    ctl2.abort();
    await expect(json).rejects.toMatchObject({ name: "AbortError" });
    expect(host.cancelled.length).toBe(2);

    // without a network the failure is the host's own text, not a cancel
    await expect(authorizedGet("/api/v1/offline")).rejects.toBe("network unreachable");
  });

  it.each<[string, FakeAnswer, string | null | "fails"]>([
    [
      "a 500 with a url",
      { status: 500, body: { url: "https://velmor.app/sso" } },
      "https://velmor.app/sso",
    ],
    ["a 200 without url", { status: 200, body: { href: "x" } }, null],
    ["a body that is not JSON", { status: 200, text: "<html>" }, "fails"],
  ])("the sign-in URL request answered with %s", async (_, a, want) => {
    answer(`GET ${SIGN_IN_URL_PATH}`, a);
    if (want === "fails") await expect(signInUrl()).rejects.toThrow(SyntaxError);
    else expect(await signInUrl()).toBe(want);
    expect(host.requests[0].headers).toEqual({});
  });

  it("the current-user request fails on a status outside 2xx", async () => {
    answer(ME, { status: 404, body: { email: "x@y" } });
    await expect(currentUser("t")).rejects.toThrow("Failed to fetch user");
    expect(host.requests[0].headers).toEqual({ Authorization: "Bearer t" });
  });
});

describe("token store", () => {
  it("reads the three members in order; missing, null or not text reads as none", async () => {
    host.file = { accessToken: "a", refreshToken: null, email: 7, other: "x" };
    expect(await tokens.read()).toEqual({ accessToken: "a", refreshToken: null, email: null });
    expect(host.storeLog).toEqual(["get accessToken", "get refreshToken", "get email"]);
  });

  it("asks the host once: later reads give the set read or written last", async () => {
    host.file = { accessToken: "a", refreshToken: "r", email: "e@x" };
    const first = await tokens.read();
    first.accessToken = "changed by the caller";
    expect(await tokens.read()).toEqual({ accessToken: "a", refreshToken: "r", email: "e@x" });
    await tokens.save({ accessToken: "b", refreshToken: "s", email: "" });
    expect(await tokens.readVersioned()).toEqual({
      version: 1,
      tokens: { accessToken: "b", refreshToken: "s", email: "" },
    });
    await tokens.clear();
    expect(await tokens.read()).toEqual({ accessToken: null, refreshToken: null, email: null });
    expect(host.storeLog.filter((l) => l.startsWith("get"))).toEqual([
      "get accessToken",
      "get refreshToken",
      "get email",
    ]);
  });

  it.each([
    ["save", "set"],
    ["save", "save"],
    ["clear", "delete"],
    ["clear", "save"],
  ])("after a %s whose %s failed, the next read asks the host again", async (op, step) => {
    host.file = { accessToken: "a", refreshToken: "r", email: "e@x" };
    await tokens.read();
    host.storeFailures[step] = "store unavailable";
    const write =
      op === "save"
        ? tokens.save({ accessToken: "b", refreshToken: "s", email: "" })
        : tokens.clear();
    await expect(write).rejects.toBe("store unavailable");
    delete host.storeFailures[step];
    host.storeLog.length = 0;
    const file = { ...host.file };
    const read = await tokens.read();
    expect(host.storeLog).toEqual(["get accessToken", "get refreshToken", "get email"]);
    expect(read).toEqual({
      accessToken: file.accessToken ?? null,
      refreshToken: file.refreshToken ?? null,
      email: file.email ?? null,
    });
  });

  it("saves the three members then the file, and stops at the first failing step", async () => {
    await tokens.save({ accessToken: "a", refreshToken: "r", email: "" });
    expect(host.file).toEqual({ accessToken: "a", refreshToken: "r", email: "" });
    expect(host.storeLog).toEqual(["set accessToken", "set refreshToken", "set email", "save"]);

    host.storeLog.length = 0;
    host.storeFailures.set = "store is read-only";
    await expect(tokens.save({ accessToken: "b", refreshToken: "s", email: "" })).rejects.toBe(
      "store is read-only",
    );
    expect(host.storeLog).toEqual([]);
  });

  it("clears the three members and writes the file even when nothing was stored", async () => {
    await tokens.clear();
    expect(host.storeLog).toEqual([
      "delete accessToken",
      "delete refreshToken",
      "delete email",
      "save",
    ]);
    expect(host.file).toEqual({});
  });

  it("runs its operations one at a time: a read waits for the save asked before it", async () => {
    const firstSet = host.hold("plugin:store|set");
    const saving = tokens.save({ accessToken: "new", refreshToken: "r2", email: "n@x" });
    const reading = tokens.read();
    await firstSet.reached;
    await settle();
    expect(host.storeLog).toEqual([]);
    firstSet.release();
    await saving;
    expect(await reading).toEqual({ accessToken: "new", refreshToken: "r2", email: "n@x" });
    // the read comes after the save and answers with the set that it wrote
    expect(host.storeLog).toEqual(["set accessToken", "set refreshToken", "set email", "save"]);
  });
});

describe("valid access token", () => {
  beforeEach(() => {
    answer(REFRESH, { status: 200, body: { accessToken: "A2", refreshToken: "r2" } });
    answer(ME, { status: 200, body: { email: "new@x" } });
  });

  it.each([
    ["61 s left", () => expiringIn(61_000), "stored"],
    ["exactly 60 s left", () => expiringIn(60_000), "A2"],
    ["expired", () => expiringIn(-1), "A2"],
    ["no readable expiry", () => "opaque-token", "A2"],
  ])("with %s", async (_, token, want) => {
    const access = token();
    stored(access);
    expect(await session.validAccessToken()).toBe(want === "stored" ? access : want);
    expect(host.requestsTo(REFRESH).length).toBe(want === "stored" ? 0 : 1);
  });

  it.each([
    ["no access token but a refresh token", null, "r1"],
    ["a stale access token but no refresh token", "opaque", null],
    ["a stale access token and an empty refresh token", "opaque", ""],
  ])("gives none, asking nothing, with %s", async (_, access, refresh) => {
    stored(access, refresh);
    expect(await session.validAccessToken()).toBeNull();
    expect(host.requests).toEqual([]);
  });

  it("refreshes with a JSON POST of the one member refreshToken", async () => {
    stored("opaque");
    await session.validAccessToken();
    expect(host.requestsTo(REFRESH)).toEqual([
      {
        method: "POST",
        path: REFRESH_PATH,
        headers: { "Content-Type": "application/json" },
        body: '{"refreshToken":"r1"}',
      },
    ]);
    expect(host.requestsTo(ME)[0].headers).toEqual({ Authorization: "Bearer A2" });
  });

  it.each<[string, FakeAnswer | null, string | null, string]>([
    ["the service's e-mail", { status: 200, body: { email: "new@x" } }, "old@x", "new@x"],
    ["an empty e-mail of the service", { status: 200, body: { email: "" } }, "old@x", ""],
    ["a null e-mail of the service", { status: 200, body: { email: null } }, "old@x", "old@x"],
    ["the stored e-mail when /me fails", { status: 500, body: {} }, "old@x", "old@x"],
    ["the stored e-mail when /me is offline", null, "old@x", "old@x"],
    ["an empty text when /me fails and none was stored", { status: 401, body: {} }, null, ""],
  ])("a refreshed set is saved with %s", async (_, me, before, after) => {
    if (me) answer(ME, me);
    else delete host.routes[ME];
    stored("opaque", "r1", before);
    expect(await session.validAccessToken()).toBe("A2");
    expect(host.file).toEqual({ accessToken: "A2", refreshToken: "r2", email: after });
  });

  it.each([
    ["a 401", { status: 401, body: {} }],
    ["a 403", { status: 403, body: {} }],
  ])("a refresh refused with %s clears the tokens and tells the HUD", async (_, a) => {
    answer(REFRESH, a);
    stored("opaque");
    expect(await session.validAccessToken()).toBeNull();
    expect(host.file).toEqual({});
    expect(host.storeLog.slice(-4)).toEqual([
      "delete accessToken",
      "delete refreshToken",
      "delete email",
      "save",
    ]);
    expect(signedOutEvents()).toEqual([{ target: "hud", event: "auth-signed-out", payload: {} }]);
    expect(toldAfter).toEqual([1]);

    const before = host.requests.length;
    expect(await session.validAccessToken()).toBeNull();
    expect(host.requests.length).toBe(before);
  });

  it.each<[string, FakeAnswer]>([
    ["a 500", { status: 500, body: {} }],
    ["no network", { offline: "network unreachable" }],
    ["a 2xx without a refresh token", { status: 200, body: { accessToken: "A2" } }],
    ["a 2xx without an access token", { status: 200, body: { refreshToken: "r2" } }],
    ["a 2xx with empty tokens", { status: 200, body: { accessToken: "", refreshToken: "" } }],
    [
      "a 2xx with tokens that are not text",
      { status: 200, body: { accessToken: 1, refreshToken: 2 } },
    ],
    ["a 2xx whose JSON is null", { status: 200, text: "null" }],
  ])(
    "a refresh that fails with %s changes nothing, and the next request tries again",
    async (_, a) => {
      answer(REFRESH, a);
      stored("opaque");
      const file = { ...host.file };
      expect(await session.validAccessToken()).toBeNull();
      expect(await session.validAccessToken()).toBeNull();
      expect(host.file).toEqual(file);
      expect(host.storeLog.filter((l) => !l.startsWith("get"))).toEqual([]);
      expect(signedOutEvents()).toEqual([]);
      expect(host.requestsTo(REFRESH).length).toBe(2);
      expect(host.requestsTo(ME).length).toBe(0);
    },
  );

  it.each<[string, FakeAnswer, unknown[]]>([
    ["token", { status: 200, body: { accessToken: "A2", refreshToken: "r2" } }, ["A2", "A2"]],
    ["none", { status: 500, body: {} }, [null, null]],
    ["failure", { status: 200, text: "not json" }, ["failed", "failed"]],
  ])("callers during a refresh share it and get the same %s", async (_, a, want) => {
    answer(REFRESH, a);
    stored("opaque");
    const send = host.hold("plugin:http|fetch_send");
    const first = session.validAccessToken();
    await send.reached;
    const second = session.validAccessToken();
    await settle();
    send.release();
    const results = await Promise.allSettled([first, second]);
    expect(results.map((r) => (r.status === "fulfilled" ? r.value : "failed"))).toEqual(want);
    const reasons = results.map((r) => r.status === "rejected" && r.reason);
    expect(reasons[0]).toBe(reasons[1]);
    expect(host.requestsTo(REFRESH).length).toBe(1);
    expect(host.file.accessToken).toBe(want[0] === "A2" ? "A2" : "opaque");
    expect(signedOutEvents()).toEqual([]);
  });

  it.each([
    ["read from the host", false],
    ["kept from an earlier read", true],
  ])("callers that read the same stale set (%s) spend the refresh token once", async (_, warm) => {
    const fresh = FRESH();
    answer(REFRESH, { status: 200, body: { accessToken: fresh, refreshToken: "r2" } });
    stored("opaque");
    if (warm) await tokens.read();
    // The first caller's read is held: the second caller's read queues behind it.
    const firstRead = host.hold("plugin:store|get");
    const first = session.validAccessToken();
    const second = session.validAccessToken();
    if (!warm) await firstRead.reached;
    for (let i = 0; i < 5; i++) await settle();
    firstRead.release();
    expect(await Promise.all([first, second])).toEqual([fresh, fresh]);
    expect(host.requestsTo(REFRESH).length).toBe(1);
    // the refreshed set is what the next caller gets, without a refresh or a host read
    const gets = host.storeLog.filter((l) => l.startsWith("get")).length;
    expect(await session.validAccessToken()).toBe(fresh);
    expect(host.storeLog.filter((l) => l.startsWith("get")).length).toBe(gets);
    expect(host.requestsTo(REFRESH).length).toBe(1);
  });
});

describe("a refresh against a sign-out, a new sign-in and time", () => {
  beforeEach(() => {
    answer(ME, { status: 200, body: { email: "new@x" } });
  });

  const OK = { status: 200, body: { accessToken: "A2", refreshToken: "r2" } };
  it.each<[string, FakeAnswer, "sign-out" | "sign-in"]>([
    ["a sign-out stays signed out after an ok refresh", OK, "sign-out"],
    ["a sign-out gets no signed-out notice from a refusal", { status: 401, body: {} }, "sign-out"],
    ["a new sign-in is not overwritten by the old session's refresh", OK, "sign-in"],
    [
      "a new sign-in is not cleared by the old session's refusal",
      { status: 403, body: {} },
      "sign-in",
    ],
  ])("%s", async (_, a, meanwhile) => {
    answer(REFRESH, a);
    stored("opaque");
    const send = host.hold("plugin:http|fetch_send");
    const waiting = session.validAccessToken();
    await send.reached;
    const signedIn = { accessToken: FRESH(), refreshToken: "rs", email: "s@x" };
    await (meanwhile === "sign-out" ? tokens.clear() : tokens.save(signedIn));
    send.release();
    // the caller gets what is stored now: none after the sign-out, the new sign-in's token
    expect(await waiting).toBe(meanwhile === "sign-out" ? null : signedIn.accessToken);
    expect(host.file).toEqual(meanwhile === "sign-out" ? {} : signedIn);
    expect(signedOutEvents()).toEqual([]);
  });

  it("a refresh unanswered after 15 s counts as failed and its request is cancelled", async () => {
    stored("opaque");
    const send = host.hold("plugin:http|fetch_send");
    let settled = false;
    const waiting = session.validAccessToken().finally(() => (settled = true));
    await send.reached;
    clock.advance(14_999);
    await settle();
    expect(settled).toBe(false);
    clock.advance(1);
    expect(await waiting).toBeNull();
    expect(host.file.accessToken).toBe("opaque");
    expect(host.cancelled.length).toBe(1);

    // the slot is free again: the next request sends a new refresh
    answer(REFRESH, { status: 200, body: { accessToken: "A2", refreshToken: "r2" } });
    expect(await session.validAccessToken()).toBe("A2");
    expect(host.requests.filter((r) => r.path === REFRESH_PATH).length).toBe(1);
  });

  it("a current-user request unanswered after 15 s still saves the new tokens", async () => {
    answer(REFRESH, { status: 200, body: { accessToken: "A2", refreshToken: "r2" } });
    stored("opaque", "r1", "old@x");
    const send = host.hold("plugin:http|fetch_send", 2);
    const waiting = session.validAccessToken();
    await send.reached;
    clock.advance(15_000);
    expect(await waiting).toBe("A2");
    expect(host.file).toEqual({ accessToken: "A2", refreshToken: "r2", email: "old@x" });
  });

  it("the refresh bound holds on the real clock", async () => {
    const real = new TokenSession({ tokens, clock: systemClock, refreshTimeoutMs: 30 });
    stored("opaque");
    host.hold("plugin:http|fetch_send");
    const t0 = Date.now();
    expect(await real.validAccessToken()).toBeNull();
    expect(Date.now() - t0).toBeGreaterThanOrEqual(25);
  });
});
