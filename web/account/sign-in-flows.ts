// The sign-in flows of the settings page: the account load, the browser sign-in with its loopback
// port or paste box, the three roads by which tokens come back (the loopback receiver's event, a
// callback link from a second launch, a pasted link), finish sign-in and sign out. A receiver that
// ends without the tokens turns a waiting sign-in that relied on it to the paste box. They write
// the account fields; the account section only draws them and calls the operations.
//
// Thread: the page's script thread; the operations interleave only where they wait. Nothing is
// guarded against running twice: two presses of "Sign in" open two receivers and two pages.
// Errors: no operation rejects towards the section; what the rider should see lands in the
// error text, the rest is dropped as described at each operation.

import { emitTo, listen } from "../shared/bridge";
import { isEnabled as launchAtLoginEnabled } from "../shared/autostart";
import {
  AUTH_RESTORED,
  DEEP_LINK_NEW_URL,
  OAUTH_LOOPBACK_ENDED,
  OAUTH_TOKENS,
  WINDOW_HUD,
  type EmptyPayload,
  type OAuthLoopbackEndedPayload,
} from "../shared/events";
import { startOauthLoopback } from "../shared/host-commands";
import { webOrigin } from "../shared/origins";
import { open as openInBrowser } from "../shared/shell";
import { AccountState, sectionState } from "./account-state";
import { currentUser, emailOf, signInUrl } from "./api-client";
import { systemClock, type Clock } from "./clock";
import type { TokenStore } from "./token-store";

declare global {
  interface Window {
    /** Set while the settings page is mounted; the host hands it each "velmor://" argument of a
     *  second launch. */
    __handleDeepLink?: (url: string) => void;
  }
}

/** The beginning of every sign-in callback link, byte for byte. */
export const CALLBACK_PREFIX = "velmor://auth/callback";
export const WAITLIST_MESSAGE = "You're on the waitlist.";
export const WRONG_LINK_MESSAGE =
  "That doesn't look like the sign-in link. Use the “Copy link” button on the browser page.";
/** Shown when the service's answer names no sign-in page to open. */
export const NO_SIGN_IN_PAGE_MESSAGE = "Could not get the sign-in page. Try again.";
export const AUTH_ERROR_PREFIX = "Auth error: ";
/** Shown with the paste box when the loopback receiver that a waiting sign-in relies on ends. */
export const LOOPBACK_ENDED_MESSAGE = "Velmor stopped waiting for the browser.";
/**
 * How long the account load lets the page's loading state wait for the token set. The host opens
 * "auth.json" only once the desktop keyring has answered, and a keyring that asks the rider to
 * unlock it answers when the rider does, however long that takes; a keyring that asks nothing
 * answers within a fraction of this.
 */
export const TOKEN_READ_BOUND_MS = 5000;

/** What the account flows drive of the ride controller; neither call is waited for. */
export interface AccountController {
  start(): void;
  stop(): void;
}

/** The two fields of the settings page that the account load sets. */
export interface AccountPage {
  setLoading(loading: boolean): void;
  setLaunchAtLogin(on: boolean): void;
}

/** Makes a listener of a host event for the page; whoever makes it removes it. */
export type EventRegistrar = (event: string, handler: (payload: unknown) => void) => void;

export interface SignInFlowsOptions {
  tokens: TokenStore;
  controller: AccountController;
  page: AccountPage;
  clock?: Clock;
  tokenReadBoundMs?: number;
}

function isErrorObject(err: unknown): err is { name?: unknown; message: string } {
  return (
    typeof err === "object" &&
    err !== null &&
    typeof (err as { message?: unknown }).message === "string"
  );
}

/** An error object reads as its message, a failure given as text as that text. */
function failureMessage(err: unknown): string {
  return isErrorObject(err) ? err.message : String(err);
}

/** An error object reads as "name: message", a failure given as text as that text. */
function failureText(err: unknown): string {
  if (!isErrorObject(err)) return String(err);
  return `${typeof err.name === "string" ? err.name : "Error"}: ${err.message}`;
}

/** Runs a controller call without waiting; a rejection is the controller's own to report. */
function detached(call: () => unknown): void {
  const result = call();
  if (result instanceof Promise) result.catch(() => {});
}

const isText = (v: unknown): v is string => typeof v === "string" && v !== "";

export class SignInFlows {
  readonly state = new AccountState();
  private readonly tokens: TokenStore;
  private readonly controller: AccountController;
  private readonly page: AccountPage;
  /** The loopback port of the last sign-in that reached the browser; null without one. */
  private loopbackPort: number | null = null;
  private readonly clock: Clock;
  private readonly readBoundMs: number;

  constructor(opts: SignInFlowsOptions) {
    this.tokens = opts.tokens;
    this.controller = opts.controller;
    this.page = opts.page;
    this.clock = opts.clock ?? systemClock;
    this.readBoundMs = opts.tokenReadBoundMs ?? TOKEN_READ_BOUND_MS;
  }

  /**
   * Shows the stored e-mail, starts the controller whenever an access token is stored (also when
   * it runs already), reads the launch-at-login state, and always ends the page's loading state.
   * A failed step skips the rest; nothing is shown.
   *
   * A read of the token set that takes longer than the bound (the keyring's unlock prompt is up)
   * does not hold the page: the launch-at-login state is read and the loading state ends at the
   * bound, while the section shows what it shows before any read, the signed-out state. The read
   * goes on, and its answer shows the e-mail and starts the controller as a read that answers at once does.
   */
  accountLoad = async (): Promise<void> => {
    let rest: Promise<void> | null = null;
    // The end of the load, once: the launch-at-login state unless the read failed, then the end
    // of the loading state, whatever happened.
    const endPage = (readLaunchAtLogin: boolean): Promise<void> =>
      (rest ??= (async () => {
        try {
          if (readLaunchAtLogin)
            this.page.setLaunchAtLogin((await launchAtLoginEnabled()) === true);
        } catch {
          // The toggle keeps its position.
        } finally {
          this.page.setLoading(false);
        }
      })());
    const bound = this.clock.setTimeout(() => void endPage(true), this.readBoundMs);
    try {
      const stored = await this.tokens.read();
      this.state.update({ email: stored.email });
      if (stored.accessToken) detached(() => this.controller.start());
    } catch {
      // The section keeps what it showed; the page still ends its loading state.
      this.clock.clearTimeout(bound);
      return endPage(false);
    }
    this.clock.clearTimeout(bound);
    return endPage(true);
  };

  /** The signed-out state's "Sign in": a loopback receiver when the host gives one, the browser. */
  startSignIn = async (): Promise<void> => {
    this.state.update({ error: null });
    let port: number | null = null;
    try {
      const got = await startOauthLoopback();
      if (Number.isInteger(got) && got > 0 && got <= 65535) port = got;
    } catch {
      // No port: the paste box is the way back, and the host's text is not the rider's business.
    }
    try {
      await this.openSignInPage(port);
    } catch (err) {
      this.state.update({ error: failureMessage(err) });
      return;
    }
    this.loopbackPort = port;
    this.state.update({ pasteBox: port === null, waiting: true });
  };

  setPasteText = (text: string): void => {
    this.state.update({ pasteText: text });
  };

  /** "Cancel": stops waiting only. A receiver still open, or a link, still signs the rider in. */
  cancel = (): void => {
    this.state.update({ waiting: false, pasteText: "" });
  };

  /** The paste box's Enter key and "Sign in". */
  submitPastedLink = (): void => {
    const text = this.state.get().pasteText.trim();
    if (!text) return;
    if (!text.startsWith(CALLBACK_PREFIX)) {
      this.state.update({ error: WRONG_LINK_MESSAGE });
      return;
    }
    void this.handleCallbackLink(text);
    this.state.update({ pasteText: "" });
  };

  /**
   * A sign-in callback link: "error" "waitlist" ends waiting with its message; both tokens finish
   * the sign-in; anything else changes nothing. A link that does not parse, or a finish that
   * fails, shows "Auth error: " and the failure.
   */
  handleCallbackLink = async (link: string): Promise<void> => {
    try {
      const query = new URL(link).searchParams;
      if (query.get("error") === "waitlist") {
        this.state.update({ error: WAITLIST_MESSAGE, waiting: false });
        return;
      }
      const access = query.get("accessToken");
      const refresh = query.get("refreshToken");
      if (isText(access) && isText(refresh)) {
        await this.finishSignIn(access, refresh, query.get("email"));
      }
    } catch (err) {
      this.state.update({ error: AUTH_ERROR_PREFIX + failureText(err) });
    }
  };

  /**
   * Stores the token set (the service's e-mail for it when it answers, else the one that came
   * with the tokens, else ""), loads the account again and tells the HUD. Fails when the save
   * fails; nothing after it runs then.
   */
  finishSignIn = async (access: string, refresh: string, email: string | null): Promise<void> => {
    let user: unknown;
    try {
      user = await currentUser(access);
    } catch {
      user = undefined;
    }
    await this.tokens.save({
      accessToken: access,
      refreshToken: refresh,
      email: emailOf(user) ?? email ?? "",
    });
    this.state.update({ error: null, waiting: false, pasteText: "" });
    await this.accountLoad();
    const payload: EmptyPayload = {};
    emitTo(WINDOW_HUD, AUTH_RESTORED, payload).catch(() => {});
  };

  /**
   * The signed-in state's "Sign out": stops the controller and clears the tokens. No service call
   * and no word to the HUD. A failed clear keeps the signed-in look, so "Sign out" can be tried
   * again.
   */
  signOut = async (): Promise<void> => {
    detached(() => this.controller.stop());
    try {
      await this.tokens.clear();
    } catch {
      return;
    }
    this.state.update({ email: null });
  };

  /**
   * The sign-in link hookup, run once at mount: the deep-link URL event, `window.__handleDeepLink`,
   * the "oauth-tokens" event and the end of a loopback receiver. The listeners go through
   * `register` when the page keeps its own (and removes them itself); without it they are made
   * and removed here. A listener that cannot be made is dropped. Returns what undoes the rest at
   * unmount.
   *
   * It also watches the token store: once a clear has emptied it, whoever asked for it (the sign
   * out here, or the session when the service refused a refresh), no rider is signed in, so the
   * section shows the signed-out state and its "Sign in", not an e-mail whose tokens are gone.
   */
  hookup(register?: EventRegistrar): () => void {
    let live = true;
    const removers: (() => void)[] = [];
    const on: EventRegistrar =
      register ??
      ((event, handler) => {
        listen<unknown>(event, (e) => handler(e.payload)).then(
          (remove) => (live ? removers.push(remove) : remove()),
          () => {},
        );
      });

    const onLink = (url: unknown) => {
      if (typeof url === "string" && url.startsWith(CALLBACK_PREFIX)) {
        void this.handleCallbackLink(url);
      }
    };
    on(DEEP_LINK_NEW_URL, (payload) => {
      if (Array.isArray(payload)) for (const url of payload) onLink(url);
    });
    const handleDeepLink = (url: string) => onLink(url);
    window.__handleDeepLink = handleDeepLink;
    on(OAUTH_TOKENS, (payload) => this.onOAuthTokens(payload));
    on(OAUTH_LOOPBACK_ENDED, (payload) => this.onLoopbackEnded(payload));
    const unwatch = this.tokens.onCleared(() => {
      if (this.state.get().email !== null) this.state.update({ email: null });
    });

    return () => {
      live = false;
      unwatch();
      for (const remove of removers.splice(0)) remove();
      if (window.__handleDeepLink === handleDeepLink) delete window.__handleDeepLink;
    };
  }

  private async openSignInPage(port: number | null): Promise<void> {
    const url = port !== null ? `${webOrigin()}/login?desktop=${port}` : await signInUrl();
    if (!url) throw new Error(NO_SIGN_IN_PAGE_MESSAGE);
    await openInBrowser(url);
  }

  /**
   * A loopback receiver ended without the tokens. When it is the one the waiting state relies on,
   * the browser can no longer bring them back that way: the waiting state offers the paste box and
   * says why. The end of an earlier receiver, or one after "Cancel" or a sign-in, changes nothing.
   */
  private onLoopbackEnded(payload: unknown): void {
    if (typeof payload !== "object" || payload === null) return;
    const { port } = payload as Partial<OAuthLoopbackEndedPayload>;
    if (port === undefined || port !== this.loopbackPort) return;
    this.loopbackPort = null;
    if (sectionState(this.state.get()) !== "waiting") return;
    this.state.update({ pasteBox: true, error: LOOPBACK_ENDED_MESSAGE });
  }

  /**
   * The loopback receiver's token set. Its finish is not waited for; a failure of it shows in the
   * error row as it would for a link, since the receiver has already answered the browser.
   */
  private onOAuthTokens(payload: unknown): void {
    if (typeof payload !== "object" || payload === null) return;
    const { accessToken, refreshToken, email } = payload as Record<string, unknown>;
    if (!isText(accessToken) || !isText(refreshToken)) return;
    this.finishSignIn(accessToken, refreshToken, isText(email) ? email : null).catch((err) => {
      this.state.update({ error: AUTH_ERROR_PREFIX + failureText(err) });
    });
  }
}
