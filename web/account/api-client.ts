// Requests to the service's HTTP API, through the host's fetch (which admits only the API origin).
// No request is retried here; what a failure means is each caller's decision.
//
// Thread: the page's script thread. Errors: the host's error text, or an "AbortError" DOMException
// when the caller's signal cancels the request.

import { fetch, type HttpResponse, type KeptMembers } from "../shared/http";
import { isObject } from "../shared/json-values";
import { apiOrigin } from "../shared/origins";
import type { ServiceAnswer } from "../shared/service-api";
import type { Clock } from "./clock";

export const SIGN_IN_URL_PATH = "/api/v1/auth/google?platform=desktop";
export const CURRENT_USER_PATH = "/api/v1/me";
export const REFRESH_PATH = "/api/v1/auth/refresh";

/** The message of a current-user request that the service did not answer with success. */
export const FAILED_TO_FETCH_USER = "Failed to fetch user";

/** Statuses with which the service refuses a refresh token. */
const REFUSAL_STATUSES = [401, 403];

function cancelled(signal: AbortSignal | undefined, err: unknown): unknown {
  if (!signal?.aborted) return err;
  if (err instanceof Error && err.name === "AbortError") return err;
  // Whatever reason the caller aborted with, the caller learns that it was a cancel.
  return new DOMException("The request was cancelled.", "AbortError");
}

function get(
  path: string,
  token?: string | null,
  signal?: AbortSignal,
  keep?: KeptMembers,
): Promise<HttpResponse> {
  const headers: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {};
  return fetch(apiOrigin() + path, { method: "GET", headers, signal, keep });
}

/**
 * GET of the API origin followed by `path`; "Authorization: Bearer <token>" only with a non-empty
 * token. Resolves with the answer whatever its status.
 */
export async function authorizedGet(
  path: string,
  token?: string | null,
  signal?: AbortSignal,
  keep?: KeptMembers,
): Promise<ServiceAnswer> {
  let res: HttpResponse;
  try {
    res = await get(path, token, signal, keep);
  } catch (err) {
    throw cancelled(signal, err);
  }
  return {
    status: res.status,
    ok: res.ok,
    json: () =>
      res.json().catch((err: unknown) => {
        throw cancelled(signal, err);
      }),
    cancel: () => {
      res.cancelBody().catch(() => {});
    },
  };
}

/**
 * POST of `body` as JSON text, with "Content-Type: application/json" and never an Authorization
 * header. `signal` is for this module's own time bounds; callers elsewhere pass none.
 */
export function jsonPost(
  path: string,
  body?: unknown,
  signal?: AbortSignal,
): Promise<HttpResponse> {
  return fetch(apiOrigin() + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
}

function member(value: unknown, key: string): unknown {
  return isObject(value) ? value[key] : undefined;
}

/** The "email" of a current-user answer when it is a text, else undefined (absent, null, other). */
export function emailOf(answer: unknown): string | undefined {
  const email = member(answer, "email");
  return typeof email === "string" ? email : undefined;
}

/**
 * The service's sign-in page for a desktop sign-in without a loopback port: the "url" of its
 * answer, whatever the status; null when the answer has no "url" text. Fails when the request
 * fails or the body is not JSON.
 */
export async function signInUrl(): Promise<string | null> {
  const res = await get(SIGN_IN_URL_PATH);
  const url = member(await res.json(), "url");
  return typeof url === "string" ? url : null;
}

/**
 * The signed-in rider as the service knows them; callers read only its "email". `signal` is for
 * this module's own time bounds.
 */
export async function currentUser(accessToken: string, signal?: AbortSignal): Promise<unknown> {
  const res = await get(CURRENT_USER_PATH, accessToken, signal);
  if (!res.ok) {
    res.cancelBody().catch(() => {});
    throw new Error(FAILED_TO_FETCH_USER);
  }
  return res.json();
}

export type RefreshResult =
  | { ok: true; unauthorized: false; accessToken: string; refreshToken: string }
  | { ok: false; unauthorized: boolean };

const FAILED: RefreshResult = { ok: false, unauthorized: false };
const UNAUTHORIZED: RefreshResult = { ok: false, unauthorized: true };

/**
 * Runs `work` with a signal that aborts after `ms`; resolves with `onTimeout` then, even when the
 * host never answers the aborted call.
 */
export function bounded<T>(
  clock: Clock,
  ms: number,
  onTimeout: T,
  work: (signal: AbortSignal) => Promise<T>,
): Promise<T> {
  const ctl = new AbortController();
  return new Promise<T>((resolve, reject) => {
    const timer = clock.setTimeout(() => {
      ctl.abort();
      resolve(onTimeout);
    }, ms);
    work(ctl.signal).then(
      (v) => {
        clock.clearTimeout(timer);
        resolve(v);
      },
      (err: unknown) => {
        clock.clearTimeout(timer);
        reject(err);
      },
    );
  });
}

/**
 * Trades a refresh token for a new token set. Outcomes: ok with both new tokens; unauthorized on
 * 401 or 403; failed on any failure before an answer, any other status, a success without both
 * tokens as non-empty texts, or no answer within `timeoutMs`. Fails only when a success's body is
 * not JSON.
 */
export function refreshRequest(
  refreshToken: string,
  clock: Clock,
  timeoutMs: number,
): Promise<RefreshResult> {
  return bounded(clock, timeoutMs, FAILED, async (signal) => {
    let res: HttpResponse;
    try {
      res = await jsonPost(REFRESH_PATH, { refreshToken }, signal);
    } catch {
      return FAILED;
    }
    if (!res.ok) {
      res.cancelBody().catch(() => {});
      return REFUSAL_STATUSES.includes(res.status) ? UNAUTHORIZED : FAILED;
    }
    const body = await res.json();
    const access = member(body, "accessToken");
    const refresh = member(body, "refreshToken");
    if (typeof access !== "string" || typeof refresh !== "string" || !access || !refresh) {
      return FAILED;
    }
    return { ok: true, unauthorized: false, accessToken: access, refreshToken: refresh };
  });
}
