// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SIGN_IN_URL_PATH } from "./api-client";
import { sectionState, type AccountFields } from "./account-state";
import { FakeClock, installFakeHost, settle, until, type FakeHost } from "./service.fake";
import {
  LOOPBACK_ENDED_MESSAGE,
  NO_SIGN_IN_PAGE_MESSAGE,
  SignInFlows,
  TOKEN_READ_BOUND_MS,
  WAITLIST_MESSAGE,
  WRONG_LINK_MESSAGE,
} from "./sign-in-flows";
import { TokenStore } from "./token-store";

const ME = "GET /api/v1/me";

let host: FakeHost;
let flows: SignInFlows;
/** Controller calls and page-field writes, in order. */
let log: string[];
let page: { loading: boolean; launchAtLogin: boolean };
let clock: FakeClock;

beforeEach(() => {
  host = installFakeHost();
  log = [];
  page = { loading: true, launchAtLogin: false };
  clock = new FakeClock();
  flows = new SignInFlows({
    clock,
    tokens: new TokenStore(),
    controller: { start: () => log.push("start"), stop: () => log.push("stop") },
    page: {
      setLoading: (v) => (page.loading = v),
      setLaunchAtLogin: (v) => (page.launchAtLogin = v),
    },
  });
  // The service knows no e-mail unless a test says so: what is saved comes from the link.
  host.routes[ME] = () => ({ status: 500, body: {} });
});
afterEach(() => host.uninstall());

const fields = () => flows.state.get();
const set = (patch: Partial<AccountFields>) => flows.state.update(patch);
const link = (query: string) => `velmor://auth/callback?${query}`;
const restored = () => host.bridge.emitted.filter((e) => e.event === "auth-restored");
const finished = () => until(() => restored().length > 0, "auth-restored");

describe("account load", () => {
  it.each([
    [
      "a signed-in rider",
      { accessToken: "a", refreshToken: "r", email: "me@x" },
      "me@x",
      ["start"],
    ],
    ["a stored empty e-mail", { accessToken: "a", refreshToken: "r", email: "" }, "", ["start"]],
    ["no access token", { refreshToken: "r", email: "me@x" }, "me@x", []],
    ["no file", {}, null, []],
  ])("with %s", async (_, file, email, calls) => {
    host.file = file;
    host.launchAtLogin = true;
    await flows.accountLoad();
    expect([fields().email, log, page]).toEqual([
      email,
      calls,
      { loading: false, launchAtLogin: true },
    ]);
  });

  it("shows the signed-out state for an empty stored e-mail though the controller runs", async () => {
    host.file = { accessToken: "a", refreshToken: "r", email: "" };
    await flows.accountLoad();
    expect([sectionState(fields()), log]).toEqual(["signed-out", ["start"]]);
  });

  it("a failed read skips the rest and still ends the loading state", async () => {
    set({ email: "kept@x" });
    host.file = { accessToken: "a", email: "other@x" };
    host.storeFailures.get = "store unavailable";
    host.launchAtLogin = true;
    await flows.accountLoad();
    expect([fields().email, log, page]).toEqual([
      "kept@x",
      [],
      { loading: false, launchAtLogin: false },
    ]);
  });

  it("a read held by the keyring's prompt ends the loading state at the bound, and signs in when it answers", async () => {
    host.file = { accessToken: "a", refreshToken: "r", email: "me@x" };
    host.launchAtLogin = true;
    const held = host.hold("plugin:store|load");
    const load = flows.accountLoad();
    await held.reached;
    clock.advance(TOKEN_READ_BOUND_MS - 1);
    await settle();
    expect(page.loading).toBe(true);
    clock.advance(1);
    await until(() => !page.loading, "the end of the loading state");
    expect([sectionState(fields()), log, page]).toEqual([
      "signed-out",
      [],
      { loading: false, launchAtLogin: true },
    ]);
    held.release();
    await load;
    expect([fields().email, log, page]).toEqual([
      "me@x",
      ["start"],
      { loading: false, launchAtLogin: true },
    ]);
  });

  it("a read that answers in time leaves no bound behind", async () => {
    host.file = { accessToken: "a", email: "me@x" };
    await flows.accountLoad();
    expect([page.loading, clock.pendingTimers]).toEqual([false, 0]);
  });

  it("a failed launch-at-login query still ends the loading state", async () => {
    host.file = { accessToken: "a", email: "me@x" };
    host.bridge.commands["plugin:autostart|is_enabled"] = () => Promise.reject("no autostart");
    await flows.accountLoad();
    expect([fields().email, log, page]).toEqual([
      "me@x",
      ["start"],
      { loading: false, launchAtLogin: false },
    ]);
  });
});

describe("start sign-in", () => {
  it("with a loopback port opens the web sign-in page for it and waits without a paste box", async () => {
    host.loopbackPort = 4711;
    set({ error: WAITLIST_MESSAGE });
    await flows.startSignIn();
    expect(host.opened).toEqual(["https://velmor.app/login?desktop=4711"]);
    expect(host.requests).toEqual([]);
    expect(fields()).toMatchObject({ waiting: true, pasteBox: false, error: null });
  });

  it("without a port opens the service's sign-in URL and offers the paste box", async () => {
    host.routes[`GET ${SIGN_IN_URL_PATH}`] = () => ({
      status: 200,
      body: { url: "https://sso.example/a?b=1" },
    });
    await flows.startSignIn();
    expect(host.opened).toEqual(["https://sso.example/a?b=1"]);
    expect(fields()).toMatchObject({ waiting: true, pasteBox: true, error: null });
  });

  it.each<[string, number | null, () => void, string]>([
    [
      "the browser cannot be opened, with a port",
      4711,
      () => (host.openFailure = "no browser"),
      "no browser",
    ],
    ["the sign-in URL request fails", null, () => {}, "network unreachable"],
    [
      "the service names no sign-in page",
      null,
      () => (host.routes[`GET ${SIGN_IN_URL_PATH}`] = () => ({ status: 503, body: {} })),
      NO_SIGN_IN_PAGE_MESSAGE,
    ],
  ])("stays signed out with the message when %s", async (_, port, arrange, message) => {
    host.loopbackPort = port;
    arrange();
    await flows.startSignIn();
    expect(fields()).toMatchObject({ waiting: false, pasteBox: false, error: message });
    expect(sectionState(fields())).toBe("signed-out");
  });
});

describe("callback link handler", () => {
  beforeEach(() => set({ waiting: true, pasteBox: true }));

  it.each<[string, string, Record<string, unknown>]>([
    [
      "both tokens and an e-mail",
      "accessToken=a1&refreshToken=r1&email=me%40x",
      { accessToken: "a1", refreshToken: "r1", email: "me@x" },
    ],
    [
      "no e-mail",
      "refreshToken=r1&accessToken=a1",
      { accessToken: "a1", refreshToken: "r1", email: "" },
    ],
    [
      "a repeated name: its first value",
      "accessToken=a1&accessToken=a2&refreshToken=r1&refreshToken=r2",
      { accessToken: "a1", refreshToken: "r1", email: "" },
    ],
    [
      "a + in a value: a blank",
      "accessToken=a+b&refreshToken=r%2B1",
      { accessToken: "a b", refreshToken: "r+1", email: "" },
    ],
  ])("signs in with %s", async (_, query, saved) => {
    await flows.handleCallbackLink(link(query));
    expect(host.file).toEqual(saved);
    expect(fields()).toMatchObject({ waiting: false, error: null });
  });

  it("a waitlist link ends waiting with its message and saves nothing, tokens or not", async () => {
    await flows.handleCallbackLink(link("error=waitlist&accessToken=a1&refreshToken=r1"));
    expect(fields()).toMatchObject({ waiting: false, error: WAITLIST_MESSAGE });
    expect([host.file, host.requests]).toEqual([{}, []]);
  });

  it.each([
    ["only an access token", "accessToken=a1"],
    ["an empty refresh token", "accessToken=a1&refreshToken="],
    ["another error", "error=access_denied&accessToken=a1"],
    ["no tokens and no error", "state=x"],
  ])("changes nothing with %s: a waiting section stays waiting", async (_, query) => {
    const before = fields();
    await flows.handleCallbackLink(link(query));
    expect(fields()).toBe(before);
    expect(host.file).toEqual({});
  });

  it("a failed save shows Auth error and leaves the section waiting", async () => {
    host.storeFailures.save = "disk full";
    await flows.handleCallbackLink(link("accessToken=a1&refreshToken=r1"));
    expect(fields()).toMatchObject({ waiting: true, error: "Auth error: disk full" });
    expect(restored()).toEqual([]);
  });

  it("a text that is no URL shows Auth error with the failure's name and message", async () => {
    await flows.handleCallbackLink("velmor-not a url");
    expect(fields().error).toMatch(/^Auth error: TypeError: \S/);
  });
});

describe("pasted link", () => {
  beforeEach(() => set({ waiting: true, pasteBox: true }));

  it("accepts a link with white space around it and empties the field before the sign-in ends", async () => {
    const me = host.hold("plugin:http|fetch_send");
    flows.setPasteText(` \n\t${link("accessToken=a1&refreshToken=r1")} \r\n`);
    flows.submitPastedLink();
    expect(fields().pasteText).toBe("");
    await me.reached;
    expect(host.file).toEqual({});
    me.release();
    await finished();
    expect(host.file).toMatchObject({ accessToken: "a1", refreshToken: "r1" });
  });

  it("does nothing for white space alone", () => {
    const before = fields();
    flows.setPasteText(" \n ");
    flows.submitPastedLink();
    expect(fields()).toEqual({ ...before, pasteText: " \n " });
  });

  it.each([
    ["a web address", "https://velmor.app/login"],
    ["a capitalised scheme", "VELMOR://auth/callback?accessToken=a1&refreshToken=r1"],
    ["another velmor link", "velmor://auth/callbak?accessToken=a1&refreshToken=r1"],
  ])("refuses %s with the wrong-link message and keeps the text", async (_, text) => {
    flows.setPasteText(text);
    flows.submitPastedLink();
    await settle();
    expect(fields()).toMatchObject({ error: WRONG_LINK_MESSAGE, pasteText: text, waiting: true });
    expect(host.requests).toEqual([]);
  });

  it("does not clear an earlier message on entry; a link without tokens leaves it", async () => {
    set({ error: WRONG_LINK_MESSAGE });
    flows.setPasteText(link("state=x"));
    flows.submitPastedLink();
    await settle();
    expect(fields()).toMatchObject({ error: WRONG_LINK_MESSAGE, pasteText: "" });
  });
});

describe("finish sign-in", () => {
  it("saves, clears the waiting state, loads the account and then tells the HUD", async () => {
    host.routes[ME] = () => ({ status: 200, body: { email: "svc@x" } });
    host.launchAtLogin = true;
    set({ waiting: true, pasteBox: true, pasteText: "velm", error: WRONG_LINK_MESSAGE });
    await flows.finishSignIn("a1", "r1", "link@x");
    expect(host.file).toEqual({ accessToken: "a1", refreshToken: "r1", email: "svc@x" });
    expect(fields()).toEqual({
      email: "svc@x",
      waiting: false,
      pasteBox: true,
      pasteText: "",
      error: null,
    });
    expect([log, page]).toEqual([["start"], { loading: false, launchAtLogin: true }]);
    expect(host.bridge.emitted).toEqual([{ target: "hud", event: "auth-restored", payload: {} }]);
    expect(host.requestsTo(ME)[0].headers).toEqual({ Authorization: "Bearer a1" });
  });

  it("with no e-mail from the service or the link stores an empty one and shows signed out", async () => {
    await flows.finishSignIn("a1", "r1", null);
    expect(host.file.email).toBe("");
    expect([sectionState(fields()), log, restored().length]).toEqual(["signed-out", ["start"], 1]);
  });

  it("tokens while signed in replace the set and start the controller again", async () => {
    host.file = { accessToken: "a0", refreshToken: "r0", email: "old@x" };
    await flows.accountLoad();
    await flows.finishSignIn("a1", "r1", "new@x");
    expect([fields().email, host.file.accessToken, log]).toEqual([
      "new@x",
      "a1",
      ["start", "start"],
    ]);
  });
});

describe("sign out", () => {
  beforeEach(async () => {
    host.file = { accessToken: "a", refreshToken: "r", email: "me@x" };
    await flows.accountLoad();
    log.length = 0;
  });

  it("stops the controller, clears the tokens and shows signed out; the HUD is not told", async () => {
    set({ error: WAITLIST_MESSAGE });
    await flows.signOut();
    expect([log, host.file, fields().email, fields().error]).toEqual([
      ["stop"],
      {},
      null,
      WAITLIST_MESSAGE,
    ]);
    expect([host.bridge.emitted, host.requests]).toEqual([[], []]);
  });

  it("a failed clear keeps the signed-in look", async () => {
    host.storeFailures.delete = "store unavailable";
    await flows.signOut();
    expect([log, sectionState(fields())]).toEqual([["stop"], "signed-in"]);
  });
});

describe("sign-in link hookup", () => {
  let unmount: () => void;
  beforeEach(async () => {
    unmount = flows.hookup();
    await settle();
  });
  afterEach(() => unmount());

  const LINK_EVENTS = ["deep-link://new-url", "oauth-tokens", "oauth-loopback-ended"];
  const signIns = () => host.requestsTo(ME).map((r) => r.headers.Authorization);

  it("listens to deep links and oauth-tokens and sets __handleDeepLink until unmount", async () => {
    expect(host.bridge.listeners().map((l) => l.event)).toEqual(LINK_EVENTS);
    expect(typeof window.__handleDeepLink).toBe("function");
    unmount();
    await settle();
    expect(host.bridge.listeners()).toEqual([]);
    expect("__handleDeepLink" in window).toBe(false);
  });

  it("hands each callback link of a URL event on at once and ignores the rest", async () => {
    host.bridge.emit("deep-link://new-url", [
      link("accessToken=a1&refreshToken=r1"),
      "VELMOR://auth/callback?accessToken=a2&refreshToken=r2",
      "velmor://settings",
      link("accessToken=a3&refreshToken=r3"),
    ]);
    await until(() => restored().length === 2, "two sign-ins");
    expect(signIns()).toEqual(["Bearer a1", "Bearer a3"]);
  });

  it("__handleDeepLink signs in with a callback link and ignores a capitalised scheme", async () => {
    window.__handleDeepLink!("Velmor://auth/callback?accessToken=a2&refreshToken=r2");
    window.__handleDeepLink!(link("accessToken=a1&refreshToken=r1&email=d%40x"));
    await finished();
    expect([signIns(), fields().email]).toEqual([["Bearer a1"], "d@x"]);
  });

  it("oauth-tokens signs in, also after Cancel; an empty e-mail counts as none", async () => {
    host.loopbackPort = 4711;
    await flows.startSignIn();
    flows.cancel();
    host.bridge.emit("oauth-tokens", { accessToken: "a1", email: "", refreshToken: "r1" });
    await finished();
    expect(host.file).toEqual({ accessToken: "a1", refreshToken: "r1", email: "" });
    expect(log).toEqual(["start"]);
  });

  it("oauth-tokens with an empty refresh token does nothing", async () => {
    host.bridge.emit("oauth-tokens", { accessToken: "a1", email: "e@x", refreshToken: "" });
    await settle();
    expect([host.requests, host.file]).toEqual([[], {}]);
  });

  it("a failed finish after oauth-tokens shows Auth error in the error row", async () => {
    set({ waiting: true });
    host.storeFailures.set = "store is read-only";
    host.bridge.emit("oauth-tokens", { accessToken: "a1", email: "", refreshToken: "r1" });
    await until(() => fields().error !== null, "the error text");
    expect(fields()).toMatchObject({ error: "Auth error: store is read-only", waiting: true });
  });

  it("a receiver that ends without the tokens turns the waiting state to the paste box", async () => {
    host.loopbackPort = 4711;
    await flows.startSignIn();
    host.bridge.emit("oauth-loopback-ended", { port: 4711 });
    await settle();
    expect(fields()).toMatchObject({
      waiting: true,
      pasteBox: true,
      error: LOOPBACK_ENDED_MESSAGE,
    });
    // The pasted link still signs in, and clears the message.
    flows.setPasteText(link("accessToken=a1&refreshToken=r1"));
    flows.submitPastedLink();
    await finished();
    expect(fields()).toMatchObject({ waiting: false, error: null });
  });

  it.each<[string, () => Promise<void> | void, unknown]>([
    ["an earlier receiver's end", () => {}, { port: 4700 }],
    ["an end after Cancel", () => flows.cancel(), { port: 4711 }],
    ["an end after tokens came", () => flows.finishSignIn("a1", "r1", "me@x"), { port: 4711 }],
    ["a payload without the port", () => {}, {}],
    ["no payload", () => {}, null],
  ])("changes nothing for %s", async (_, arrange, payload) => {
    host.routes[ME] = () => ({ status: 200, body: { email: "me@x" } });
    host.loopbackPort = 4700;
    await flows.startSignIn();
    host.loopbackPort = 4711;
    await flows.startSignIn();
    await arrange();
    const before = fields();
    host.bridge.emit("oauth-loopback-ended", payload);
    await settle();
    expect(fields()).toBe(before);
  });

  it("with the page's own registrar makes no listener of its own and still signs in", async () => {
    unmount();
    const made: [string, (payload: unknown) => void][] = [];
    const undo = flows.hookup((event, handler) => made.push([event, handler]));
    await settle();
    expect([made.map(([e]) => e), host.bridge.listeners()]).toEqual([LINK_EVENTS, []]);
    made[1][1]({ accessToken: "a1", refreshToken: "r1", email: "p@x" });
    await finished();
    expect(fields().email).toBe("p@x");
    undo();
    expect("__handleDeepLink" in window).toBe(false);
  });
});
