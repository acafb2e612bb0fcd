// The valid access token and the one shared refresh behind it: the only road by which the ride
// controller gets a token and reaches the service (this is the page's ServiceClient).
//
// Ordering rules beyond "one refresh at a time":
// - a refresh writes its outcome (new tokens, or the clear after a refusal) only when the token
//   set it started from is still the stored one; a sign-out or a new sign-in in between wins,
//   and the callers waiting on the refresh read the store again instead;
// - a read that overlapped a refresh (one started while the read ran) is not trusted: it may
//   predate the refresh's save, and its refresh token may be spent. The read is made again.
//
// Thread: the page's script thread. Errors: a failing token store, or a success answer of the
// refresh whose body is not JSON, fail every caller that shares that refresh.

import { AUTH_SIGNED_OUT, WINDOW_HUD, type EmptyPayload } from "../shared/events";
import { emitTo } from "../shared/bridge";
import type { ServiceAnswer, ServiceClient } from "../shared/service-api";
import type { KeptMembers } from "../shared/http";
import { authorizedGet, bounded, currentUser, emailOf, refreshRequest } from "./api-client";
import { systemClock, type Clock } from "./clock";
import { accessTokenExpiryMs } from "./jwt";
import type { TokenStore } from "./token-store";

/** A token with this much life left, or less, is renewed before it is handed out. */
export const TOKEN_EXPIRY_MARGIN_MS = 60_000;
/** A refresh (and the current-user request inside it) that has not answered by then is given up. */
export const REFRESH_TIMEOUT_MS = 15_000;

/** The token set that the refresh started from was replaced or removed meanwhile. */
const SUPERSEDED = Symbol("superseded");
type Shared = string | null | typeof SUPERSEDED;

export interface TokenSessionOptions {
  tokens: TokenStore;
  clock?: Clock;
  refreshTimeoutMs?: number;
  /** Runs right after "auth-signed-out" has gone to the HUD. */
  onSignedOut?: () => void;
}

export class TokenSession implements ServiceClient {
  private readonly tokens: TokenStore;
  private readonly clock: Clock;
  private readonly timeoutMs: number;
  private readonly onSignedOut: () => void;
  private pending: Promise<Shared> | null = null;
  private refreshesStarted = 0;

  constructor(opts: TokenSessionOptions) {
    this.tokens = opts.tokens;
    this.clock = opts.clock ?? systemClock;
    this.timeoutMs = opts.refreshTimeoutMs ?? REFRESH_TIMEOUT_MS;
    this.onSignedOut = opts.onSignedOut ?? (() => {});
  }

  authorizedGet(
    path: string,
    token?: string | null,
    signal?: AbortSignal,
    keep?: KeptMembers,
  ): Promise<ServiceAnswer> {
    return authorizedGet(path, token, signal, keep);
  }

  async validAccessToken(): Promise<string | null> {
    for (;;) {
      if (this.pending) {
        const shared = await this.pending;
        if (shared === SUPERSEDED) continue;
        return shared;
      }
      const started = this.refreshesStarted;
      const { tokens, version } = await this.tokens.readVersioned();
      if (this.refreshesStarted !== started) continue;

      const access = tokens.accessToken;
      if (!access) return null;
      const expiry = accessTokenExpiryMs(access);
      if (expiry !== null && this.clock.now() < expiry - TOKEN_EXPIRY_MARGIN_MS) return access;
      if (!tokens.refreshToken) return null;

      const shared = await this.startRefresh(tokens.refreshToken, tokens.email, version);
      if (shared === SUPERSEDED) continue;
      return shared;
    }
  }

  /** Starts the one refresh, or shares the pending one; the slot is empty again before any
   *  caller sees the outcome. */
  private startRefresh(refreshToken: string, email: string | null, version: number) {
    if (this.pending) return this.pending;
    this.refreshesStarted++;
    const run = this.refresh(refreshToken, email, version).finally(() => {
      this.pending = null;
    });
    this.pending = run;
    return run;
  }

  private async refresh(refreshToken: string, email: string | null, version: number) {
    const outcome = await refreshRequest(refreshToken, this.clock, this.timeoutMs);
    if (outcome.ok) {
      const user = await bounded(this.clock, this.timeoutMs, undefined, (signal) =>
        currentUser(outcome.accessToken, signal),
      ).catch(() => undefined);
      const saved = await this.tokens.saveIfUnchanged(version, {
        accessToken: outcome.accessToken,
        refreshToken: outcome.refreshToken,
        email: emailOf(user) ?? email ?? "",
      });
      return saved ? outcome.accessToken : SUPERSEDED;
    }
    if (outcome.unauthorized) {
      if (!(await this.tokens.clearIfUnchanged(version))) return SUPERSEDED;
      const payload: EmptyPayload = {};
      emitTo(WINDOW_HUD, AUTH_SIGNED_OUT, payload).catch(() => {});
      this.onSignedOut();
    }
    return null;
  }
}
