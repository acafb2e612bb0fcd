// Names of the events that cross between the host and the pages, and between the two pages,
// beside the payloads they carry. Every listener and emitter takes its name from here.
//
// Window labels: events are addressed to a window by its label.

import type { HudGroupId } from "./hud-groups";
import type { RideSnapshot, SparklineSample } from "./records";

export const WINDOW_SETTINGS = "settings";
export const WINDOW_HUD = "hud";
export type WindowLabel = typeof WINDOW_SETTINGS | typeof WINDOW_HUD;

// ---- host → pages

/** Host → "settings": one tick of the poll timer. Payload null. */
export const POLL_TICK = "poll-tick";
export type PollTickPayload = null;

/** Host → "hud": a tray check item changed. */
export const HUD_VISIBILITY_TOGGLE = "hud-visibility-toggle";
export interface HudVisibilityTogglePayload {
  group: HudGroupId;
  visible: boolean;
}

/** Host → "settings": progress of the phone link. */
export const WS_STATE = "ws-state";
export type WsLinkState = "connecting" | "open" | "closed";
export interface WsStatePayload {
  state: WsLinkState;
}

/** Host → "settings": the parsed JSON of one text frame from the phone, any JSON value. */
export const WS_MESSAGE = "ws-message";
export type WsMessagePayload = unknown;

/** Host → "settings": the token set that the loopback sign-in receiver took from the browser. */
export const OAUTH_TOKENS = "oauth-tokens";
export interface OAuthTokensPayload {
  accessToken: string;
  refreshToken: string;
  /** "" when the redirect carried none. */
  email: string;
}

/**
 * Host → "settings": a loopback sign-in receiver stopped listening without the tokens (its
 * listening bound ran out, or its listener failed). Its port is closed from then on.
 */
export const OAUTH_LOOPBACK_ENDED = "oauth-loopback-ended";
export interface OAuthLoopbackEndedPayload {
  /** The port that `start_oauth_loopback` answered for that receiver. */
  port: number;
}

/** Host → a page: its own window gained or lost the keyboard focus. Payload null. */
export const WINDOW_FOCUS = "window://focus";
export const WINDOW_BLUR = "window://blur";

/** Deep-link extension: the links the process was started with (never seen by a page). */
export const DEEP_LINK_NEW_URL = "deep-link://new-url";
export type DeepLinkNewUrlPayload = string[];

// ---- page → page

/** "settings" → "hud": the ride snapshot, whole or as a change against the one before. */
export const RIDE_DATA = "ride-data";
export type RideDataPayload = RideSnapshot | RideDataDelta;

/** "settings" → "hud": a refresh was refused and the tokens are gone. Payload {}. */
export const AUTH_SIGNED_OUT = "auth-signed-out";
/** "settings" → "hud": a sign-in finished. Payload {}. */
export const AUTH_RESTORED = "auth-restored";
/** Ride controller → its own "settings" window: run an update check. Payload {}. */
export const RECHECK_UPDATE = "recheck-update";
export type EmptyPayload = Record<string, never>;

/**
 * What "ride-data" carries from the ride feed: the snapshot as a change against the one sent
 * before it, so that what crosses per send is what changed. A payload without `delta` is a whole
 * snapshot and is taken as the whole state.
 *
 * `seq` numbers the snapshots of one `stream` (one sender, one page load): a change is `seq` − 1
 * plus `set`, `unset` and `spark`; a whole one (`full`) is the snapshot `seq` by itself.
 */
export interface RideDataDelta {
  delta: 1;
  stream: string;
  seq: number;
  full: boolean;
  /** Keys whose value changed (every key when `full`), the sparkline aside. */
  set: Record<string, unknown>;
  /** Keys the snapshot no longer has. */
  unset?: string[];
  /** The sparkline: `add` appended at index `from` (0 starts it afresh). Absent: unchanged. */
  spark?: { from: number; add: SparklineSample[] };
}

/**
 * "hud" → "settings": the HUD holds no snapshot that the next change applies to (it loaded, or a
 * change went missing); the ride feed answers with the last snapshot it sent, whole. Payload {}.
 */
export const RIDE_DATA_RESYNC = "ride-data-resync";
export type RideDataResyncPayload = EmptyPayload;
