// The contract between the account code, which holds the tokens and talks to the service, and
// the ride controller, which only needs a valid access token and authorized GETs. The settings
// page hands the account's implementation to the controller; neither imports the other.

import type { KeptMembers } from "./http";

/**
 * An answer of the service: its head, and its body read once as JSON. The host keeps a body that
 * came after the head (and the request behind it) until the page reads or drops it, so a caller
 * either reads the body or calls `cancel`.
 */
export interface ServiceAnswer {
  readonly status: number;
  /** Status 200 to 299. */
  readonly ok: boolean;
  /**
   * Reads the body as JSON. Fails when the body is not JSON, the connection is lost, or the
   * request's abort signal fires (a failure whose `name` is "AbortError").
   */
  json(): Promise<unknown>;
  /**
   * Drops the body unread, so that the host frees what it holds for it. Waits for nothing and
   * never fails; does nothing once the body was read or dropped.
   */
  cancel(): void;
}

export interface ServiceClient {
  /**
   * The stored access token while more than 60 s of it remain, else the outcome of the one shared
   * refresh; null when signed out or when the refresh did not give a token.
   */
  validAccessToken(): Promise<string | null>;
  /**
   * GET of the API origin followed by `path`, with "Authorization: Bearer <token>" when a non-empty
   * token is given. Resolves with the answer whatever its status; fails when the request cannot be
   * made, or with an "AbortError" failure when `signal` aborts it (head or body). With `keep`, the
   * answer's json() gives the members it holds back where an answer repeated them (http.ts).
   */
  authorizedGet(
    path: string,
    token?: string | null,
    signal?: AbortSignal,
    keep?: KeptMembers,
  ): Promise<ServiceAnswer>;
}
