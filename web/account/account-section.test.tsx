// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountSection, PASTE_HINT, PASTE_PLACEHOLDER } from "./account-section";
import { installFakeHost, jwtWith, settle, until, type FakeHost } from "./service.fake";
import {
  LOOPBACK_ENDED_MESSAGE,
  SignInFlows,
  WAITLIST_MESSAGE,
  WRONG_LINK_MESSAGE,
} from "./sign-in-flows";
import { TokenSession } from "./token-session";
import { TokenStore } from "./token-store";

let host: FakeHost;
let tokens: TokenStore;
let flows: SignInFlows;
let controller: string[];

beforeEach(() => {
  host = installFakeHost();
  controller = [];
  tokens = new TokenStore();
  flows = new SignInFlows({
    tokens,
    controller: { start: () => controller.push("start"), stop: () => controller.push("stop") },
    page: { setLoading: () => {}, setLaunchAtLogin: () => {} },
  });
  host.routes["GET /api/v1/me"] = () => ({ status: 500, body: {} });
});
afterEach(() => {
  cleanup();
  host.uninstall();
});

/** The section's visible texts, top to bottom (label, rows, controls). */
function texts(container: Element): string[] {
  const out: string[] = [];
  for (const el of container.querySelectorAll("p, span, button, input")) {
    if (el instanceof HTMLInputElement) out.push(`[${el.placeholder}]`);
    else if (el.children.length === 0 && el.textContent) out.push(el.textContent);
  }
  return out;
}

const flush = () => act(() => settle());

describe("account section", () => {
  it("shows Sign in until the account load has read a signed-in rider, then the e-mail", async () => {
    host.file = { accessToken: "a", refreshToken: "r", email: "rider@example.com" };
    const { container } = render(<AccountSection flows={flows} />);
    expect(texts(container)).toEqual(["Account", "Sign in"]);
    await act(() => flows.accountLoad());
    expect(texts(container)).toEqual(["Account", "rider@example.com", "Sign out"]);

    fireEvent.click(screen.getByText("Sign out"));
    await flush();
    expect(texts(container)).toEqual(["Account", "Sign in"]);
    expect(controller).toEqual(["start", "stop"]);
  });

  it("shows Sign in once the service has refused a refresh, and the rider after a new sign-in", async () => {
    const expired = jwtWith({ exp: Date.now() / 1000 - 60 });
    host.file = { accessToken: expired, refreshToken: "r", email: "rider@example.com" };
    host.routes["POST /api/v1/auth/refresh"] = () => ({ status: 401, body: {} });
    // The page's one store serves the section and the session through which the ride controller
    // gets its tokens.
    const session = new TokenSession({ tokens });
    const undo = flows.hookup();
    const { container } = render(<AccountSection flows={flows} />);
    await act(() => flows.accountLoad());
    expect(texts(container)).toEqual(["Account", "rider@example.com", "Sign out"]);

    let token: string | null = "unset";
    await act(async () => {
      token = await session.validAccessToken();
    });
    expect(token).toBeNull();
    await flush();
    expect(texts(container)).toEqual(["Account", "Sign in"]);
    expect(host.file).toEqual({});
    expect(controller).toEqual(["start"]); // the controller is left as it was
    expect(host.bridge.emitted.map((e) => [e.target, e.event])).toEqual([
      ["hud", "auth-signed-out"],
    ]);

    host.bridge.emit("oauth-tokens", { accessToken: "a2", refreshToken: "r2", email: "new@x" });
    await until(() => flows.state.get().email === "new@x", "the new sign-in");
    await flush();
    expect(texts(container)).toEqual(["Account", "new@x", "Sign out"]);
    expect(controller).toEqual(["start", "start"]);
    undo();
  });

  it("waits with a port: the row and Cancel, no paste box; Cancel keeps the error row", async () => {
    host.loopbackPort = 4711;
    const { container } = render(<AccountSection flows={flows} />);
    act(() => flows.state.update({ error: WAITLIST_MESSAGE }));
    fireEvent.click(screen.getByText("Sign in"));
    await until(() => flows.state.get().waiting, "waiting");
    await flush();
    expect(texts(container)).toEqual(["Account", "Complete sign-in in your browser", "Cancel"]);
    act(() => flows.state.update({ error: WAITLIST_MESSAGE }));
    fireEvent.click(screen.getByText("Cancel"));
    expect(texts(container)).toEqual(["Account", "Sign in", WAITLIST_MESSAGE]);
    expect(host.bridge.calls.filter((c) => c.cmd === "start_oauth_loopback").length).toBe(1);
  });

  it("offers the paste box with the error row once the port's receiver has ended", async () => {
    host.loopbackPort = 4711;
    const undo = flows.hookup();
    const { container } = render(<AccountSection flows={flows} />);
    fireEvent.click(screen.getByText("Sign in"));
    await until(() => flows.state.get().waiting, "waiting");
    await flush();
    await act(() => host.bridge.emit("oauth-loopback-ended", { port: 4711 }));
    await flush();
    expect(texts(container)).toEqual([
      "Account",
      "Complete sign-in in your browser",
      PASTE_HINT,
      `[${PASTE_PLACEHOLDER}]`,
      "Sign in",
      "Cancel",
      LOOPBACK_ENDED_MESSAGE,
    ]);
    undo();
  });

  it("waits without a port with the paste box, whose Sign in needs more than blanks", async () => {
    host.routes["GET /api/v1/auth/google?platform=desktop"] = () => ({
      status: 200,
      body: { url: "https://velmor.app/sso" },
    });
    const { container } = render(<AccountSection flows={flows} />);
    fireEvent.click(screen.getByText("Sign in"));
    await until(() => flows.state.get().waiting, "waiting");
    await flush();
    expect(texts(container)).toEqual([
      "Account",
      "Complete sign-in in your browser",
      PASTE_HINT,
      `[${PASTE_PLACEHOLDER}]`,
      "Sign in",
      "Cancel",
    ]);
    const field = screen.getByPlaceholderText(PASTE_PLACEHOLDER) as HTMLInputElement;
    // spell check is a property the test DOM lacks; the browser spec checks it
    const attrs = ["autocapitalize", "autocorrect"].map((a) => field.getAttribute(a));
    expect([field.type, ...attrs]).toEqual(["text", "off", "off"]);
    const submit = screen.getByText("Sign in") as HTMLButtonElement;

    fireEvent.input(field, { target: { value: "  \n" } });
    expect(submit.disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(flows.state.get().error).toBeNull();

    fireEvent.input(field, { target: { value: "https://velmor.app/x" } });
    expect(submit.disabled).toBe(false);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(texts(container).at(-1)).toBe(WRONG_LINK_MESSAGE);
    expect(field.value).toBe("https://velmor.app/x");

    const pasted = " velmor://auth/callback?accessToken=a&refreshToken=r ";
    fireEvent.input(field, { target: { value: pasted } });
    fireEvent.click(submit);
    expect(field.value).toBe("");
    await until(() => flows.state.get().email !== null, "the sign-in");
    await flush();
    // no e-mail came: the sign-in is stored, the section shows signed out, the error row is gone
    expect(texts(container)).toEqual(["Account", "Sign in"]);
    expect(host.file).toEqual({ accessToken: "a", refreshToken: "r", email: "" });
  });

  it("renders outside text as text", async () => {
    const { container } = render(<AccountSection flows={flows} />);
    act(() => flows.state.update({ email: "<b>x</b>@y", error: "<img src=x onerror=alert(1)>" }));
    expect(container.querySelector("b, img")).toBeNull();
    expect(texts(container)).toEqual([
      "Account",
      "<b>x</b>@y",
      "Sign out",
      "<img src=x onerror=alert(1)>",
    ]);
  });
});
