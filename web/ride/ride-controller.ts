// The ride controller: turns the service's ride stream and the phone's live messages into what
// the HUD shows. It polls on every "poll-tick", decides when a ride starts and ends, shows and
// hides the HUD, holds off sleep while a ride is shown, finds the phone through the service and
// keeps a link to it, and hands the ride snapshot to `publish` after every change.
//
// Everything outside is injected (host, service, clock, timers, console), so the rules run under
// fake timers. Thread: the settings page's single script thread. Operations interleave only where
// one waits (the token, a request or its body, connect_ws, a listener registration).
//
// Work that waits carries the epoch it began in; controller stop starts a new epoch, and every
// continuation of an older one ends without acting. So a sign-out during a poll never shows the
// HUD, holds off sleep or opens a link afterwards, and a listener whose registration completes
// after a stop is removed at once.

import { POLL_TICK, RECHECK_UPDATE, WINDOW_SETTINGS, WS_MESSAGE, WS_STATE } from "../shared/events";
import { KeptMembers, overBodyLimit } from "../shared/http";
import { logValue } from "../shared/log-value";
import {
  planLengthOf,
  startSnapshot,
  type RideSnapshot,
  type RideTransport,
} from "../shared/records";
import type { ServiceClient } from "../shared/service-api";
import {
  discoveryComplete,
  readActiveRide,
  readLinkState,
  readPhoneMessage,
  readRideStream,
  type Discovery,
  type RideStreamAnswer,
} from "./messages";
import { clearedSnapshot, stopSnapshot, writeSendKeys } from "./snapshot";
import { SparklineSampler } from "./sparkline-sampler";

/** The host as the controller uses it. Every call may reject; the controller never throws. */
export interface RideHost {
  showHud(): Promise<unknown>;
  hideHud(): Promise<unknown>;
  preventSleep(): Promise<unknown>;
  allowSleep(): Promise<unknown>;
  startPollTimer(intervalMs: number): Promise<unknown>;
  stopPollTimer(): Promise<unknown>;
  /** The values go as the service gave them; the host rejects one of the wrong JSON type. */
  connectWs(ip: unknown, port: unknown, code: unknown): Promise<unknown>;
  disconnectWs(): Promise<unknown>;
  /** Resolves with the remover once the listener is in place. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emitTo(label: string, event: string, payload: unknown): Promise<unknown>;
}

export interface RideTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface RideConsole {
  warn(...parts: unknown[]): void;
  error(...parts: unknown[]): void;
}

/** The controller's durations, in ms. */
export interface RideTiming {
  reconnectDelay: number;
  idlePollPeriod: number;
  activePollPeriod: number;
  /** Longest wait for the ride-stream answer's head, and again for its body. */
  rideStreamTimeout: number;
  updateRecheckPeriod: number;
  sampleFreshness: number;
  staleHoldLimit: number;
  stopSuppression: number;
}

export const RIDE_TIMING: RideTiming = {
  reconnectDelay: 3000,
  idlePollPeriod: 3000,
  activePollPeriod: 1000,
  rideStreamTimeout: 8000,
  updateRecheckPeriod: 21_600_000,
  sampleFreshness: 4000,
  staleHoldLimit: 600_000,
  stopSuppression: 5000,
};

export const RIDE_STREAM_PATH = "/api/v1/ride-stream";
export const ACTIVE_RIDE_PATH = "/api/v1/active-ride";

export interface RideControllerDeps {
  host: RideHost;
  service: ServiceClient;
  /** Sends the snapshot to the HUD. Called synchronously at each send; must not throw. */
  publish(snapshot: RideSnapshot): void;
  /** Wall clock, ms since the epoch. Default Date.now. */
  now?: () => number;
  timers?: RideTimers;
  console?: RideConsole;
  /** When the page script loaded (counts as the last update check). Default: now. */
  loadedAt?: number;
  timing?: Partial<RideTiming>;
}

/** No ride start while `now` is before `suppressUntil`; otherwise only with trainer data. */
export function showDecision(now: number, suppressUntil: number, hasTrainerData: boolean): boolean {
  return now < suppressUntil ? false : hasTrainerData;
}

/**
 * The error as it goes into a line: its text with the pairing code cut out should it carry it,
 * then bounded and escaped as every outside value in the controller's lines.
 */
function errorText(err: unknown, code: string | null): string {
  if (code === null || code === "") return logValue(err);
  let text: string;
  try {
    text = String(err);
  } catch {
    return logValue(err);
  }
  return logValue(text.split(code).join("<pairing code>"));
}

const ignore = () => {};

/** A listener the controller keeps: none, being registered, or in place with its remover. */
class Subscription {
  pending = false;
  remove: (() => void) | null = null;

  get held(): boolean {
    return this.pending || this.remove !== null;
  }

  release(): void {
    const remove = this.remove;
    this.pending = false;
    this.remove = null;
    remove?.();
  }
}

export class RideController {
  private readonly host: RideHost;
  private readonly service: ServiceClient;
  private readonly publish: (snapshot: RideSnapshot) => void;
  private readonly now: () => number;
  private readonly timers: RideTimers;
  private readonly log: RideConsole;
  private readonly timing: RideTiming;
  private readonly sampler = new SparklineSampler();
  /**
   * The route plan of the ride on screen, kept between polls: an answer that repeats it costs its
   * other members (a recorded track's plan is megabytes, and comes in every answer).
   */
  private readonly kept = new KeptMembers(["routePlan"]);
  /** An answer over the host's body limit was logged; said again after a poll that succeeds. */
  private overLimitSaid = false;

  private hudShown = false;
  /** Counts ride starts and stops: an attempt to link for one ride does nothing after it ends. */
  private rideSerial = 0;
  /** The running poll step's token; null when none runs. */
  private pollInFlight: object | null = null;
  private staleSince: number | null = null;
  private feedStale = false;
  private lastSampleAt = 0;
  private transport: RideTransport = "server";
  private wsConnected = false;
  private reconnectTimer: unknown = null;
  private lastUpdateCheckAt: number;
  private suppressUntil = 0;
  private snapshot: RideSnapshot = startSnapshot();
  private epoch = 0;
  private readonly wsMessage = new Subscription();
  private readonly wsState = new Subscription();
  private readonly pollTick = new Subscription();

  constructor(deps: RideControllerDeps) {
    this.host = deps.host;
    this.service = deps.service;
    this.publish = deps.publish;
    this.now = deps.now ?? (() => Date.now());
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    };
    this.log = deps.console ?? console;
    this.timing = { ...RIDE_TIMING, ...deps.timing };
    this.lastUpdateCheckAt = deps.loadedAt ?? this.now();
  }

  // ---- lifecycle

  /** Starts polling, or starts afresh while started; waits for nothing it starts. */
  start(): void {
    this.hudShown = false;
    this.kept.clear();
    this.pollInFlight = null;
    this.staleSince = null;
    this.feedStale = false;
    this.transport = "server";
    this.wsConnected = false;
    this.sampler.reset();
    void this.linkListeners();
    this.snapshot = startSnapshot();
    void this.subscribe(this.pollTick, POLL_TICK, () => void this.pollStep());
    void this.pollStep();
    this.setPollPeriod(this.timing.idlePollPeriod);
  }

  /**
   * Ends polls, listeners and the link. A ride on screen stays there with its last snapshot;
   * work still under way finishes without acting.
   */
  stop(): void {
    this.epoch++;
    this.host.stopPollTimer().catch(ignore);
    this.host.allowSleep().catch(ignore);
    this.dropLink();
    this.kept.clear();
    this.wsMessage.release();
    this.wsState.release();
    this.pollTick.release();
  }

  // ---- listeners

  private async linkListeners(): Promise<void> {
    const epoch = this.epoch;
    await this.subscribe(this.wsMessage, WS_MESSAGE, (p) => this.onPhoneMessage(p));
    // A stop while the first was being registered: the second is not to be made at all.
    if (epoch !== this.epoch) return;
    await this.subscribe(this.wsState, WS_STATE, (p) => this.onLinkState(readLinkState(p)));
  }

  /** Registers once per slot: a slot that is held (or being registered) is left as it is. */
  private async subscribe(
    slot: Subscription,
    event: string,
    handler: (payload: unknown) => void,
  ): Promise<void> {
    if (slot.held) return;
    slot.pending = true;
    const epoch = this.epoch;
    try {
      const remove = await this.host.listen(event, (payload) => {
        if (epoch === this.epoch) handler(payload);
      });
      if (epoch !== this.epoch) {
        remove();
        return;
      }
      slot.pending = false;
      slot.remove = remove;
    } catch {
      // The host refused the listener: a later start tries again.
      if (epoch === this.epoch) slot.pending = false;
    }
  }

  // ---- poll step

  /** One poll of the ride stream; a call while one runs is dropped. */
  async pollStep(): Promise<void> {
    if (this.pollInFlight !== null) return;
    const token = {};
    this.pollInFlight = token;
    try {
      await this.poll(this.epoch);
    } finally {
      if (this.pollInFlight === token) this.pollInFlight = null;
    }
  }

  private async poll(epoch: number): Promise<void> {
    const startedAt = this.now();
    if (startedAt - this.lastUpdateCheckAt >= this.timing.updateRecheckPeriod) {
      this.lastUpdateCheckAt = startedAt;
      this.recheckUpdate();
    }

    let accessToken: string | null;
    try {
      accessToken = await this.service.validAccessToken();
    } catch {
      return;
    }
    if (epoch !== this.epoch || !accessToken) return;

    // One abort for head and body: each wait is bounded on its own.
    const abort = new AbortController();
    let timedOut = false;
    const arm = () =>
      this.timers.setTimeout(() => {
        timedOut = true;
        abort.abort();
      }, this.timing.rideStreamTimeout);
    let timer = arm();
    let body: unknown;
    try {
      const answer = await this.service.authorizedGet(
        RIDE_STREAM_PATH,
        accessToken,
        abort.signal,
        this.kept,
      );
      this.timers.clearTimeout(timer);
      if (epoch !== this.epoch || !answer.ok) {
        // A body that is not read is dropped at once, so the host frees it and its request.
        answer.cancel();
        return;
      }
      timer = arm();
      body = await answer.json();
      if (body === null || body === undefined) {
        throw new TypeError("the ride-stream answer is null");
      }
    } catch (err) {
      if (epoch === this.epoch && !timedOut) this.pollFailed(err);
      return;
    } finally {
      this.timers.clearTimeout(timer);
    }
    if (epoch !== this.epoch) return;
    this.overLimitSaid = false;

    const answer = readRideStream(body);
    if (answer.active) this.activeBranch(answer);
    else this.inactiveBranch(answer);
  }

  /**
   * Logs a failed poll. An answer over the host's body limit fails every poll the same way, and
   * the HUD never shows: it is said once, until a poll gets through again.
   */
  private pollFailed(err: unknown): void {
    if (overBodyLimit(err)) {
      if (this.overLimitSaid) return;
      this.overLimitSaid = true;
    }
    this.log.error("[ride] poll error:", logValue(err));
  }

  private inactiveBranch(answer: RideStreamAnswer): void {
    const now = this.now();
    const stopped = answer.stopped;
    if (this.wsConnected && !stopped) {
      this.clearStale();
      return;
    }
    if (this.hudShown && !stopped && now - this.lastSampleAt < this.timing.sampleFreshness) {
      this.clearStale();
      return;
    }
    if (this.hudShown && !stopped) {
      if (this.planEnded(now)) {
        this.rideStop();
        return;
      }
      this.staleSince ??= now;
      const held = now - this.staleSince;
      if (held < this.timing.staleHoldLimit) {
        this.feedStale = true;
        const sinceSample = this.lastSampleAt === 0 ? -1 : now - this.lastSampleAt;
        this.log.warn(
          "[ride] stale-hold → optimistic clock-run (feedStale); rideState=" +
            logValue(this.snapshot.rideState) +
            " wsConnected=" +
            String(this.wsConnected) +
            " msSinceTrainerSample=" +
            String(sinceSample) +
            " msHeld=" +
            String(held),
        );
        this.send();
        return;
      }
    }
    if (this.hudShown) {
      this.rideStop();
      return;
    }
    this.snapshot = clearedSnapshot(answer.rideState, this.sampler.samples);
    this.send();
  }

  /** The last sample's ride time, run on by the time since it came, has reached the plan's end. */
  private planEnded(now: number): boolean {
    const length = planLengthOf(this.snapshot.workoutPlan);
    const elapsed = this.snapshot.trainerData?.elapsedSeconds;
    if (length === null || typeof elapsed !== "number" || !Number.isFinite(elapsed)) return false;
    return elapsed + (now - this.lastSampleAt) / 1000 >= length;
  }

  private activeBranch(answer: RideStreamAnswer): void {
    this.clearStale();
    const now = this.now();
    if (!this.hudShown) {
      if (!showDecision(now, this.suppressUntil, answer.data !== null)) return;
      this.rideStart(now);
    }
    const s = this.snapshot;
    if (!this.wsConnected) {
      if (answer.data !== null) {
        s.trainerData = answer.data;
        this.sampler.sample(answer.data);
        this.lastSampleAt = now;
      }
      if (answer.interval !== null) s.interval = answer.interval;
    }
    if (answer.hasState) s.rideState = answer.rideState;
    if (answer.workoutPlan !== null) s.workoutPlan = answer.workoutPlan;
    if (answer.events !== null) s.events = answer.events;
    if (answer.routePlan !== null) s.routePlan = answer.routePlan;
    s.countdown = answer.countdown;
    if (answer.ghosts !== null) s.ghostIntervals = answer.ghosts;
    this.send();
  }

  private clearStale(): void {
    this.staleSince = null;
    this.feedStale = false;
  }

  // ---- ride start and stop

  private rideStart(now: number): void {
    this.hudShown = true;
    this.rideSerial++;
    this.host.showHud().catch(ignore);
    this.host.preventSleep().catch(ignore);
    this.setPollPeriod(this.timing.activePollPeriod);
    this.lastUpdateCheckAt = now;
    this.recheckUpdate();
    void this.tryConnectWs();
  }

  private rideStop(): void {
    this.hudShown = false;
    this.rideSerial++;
    this.clearStale();
    this.lastSampleAt = 0;
    this.suppressUntil = this.now() + this.timing.stopSuppression;
    this.dropLink();
    this.kept.clear();
    this.snapshot = stopSnapshot(this.sampler.samples);
    this.send();
    this.host.hideHud().catch(ignore);
    this.host.allowSleep().catch(ignore);
    this.setPollPeriod(this.timing.idlePollPeriod);
  }

  private send(): void {
    writeSendKeys(this.snapshot, this.sampler.samples, this.transport, this.feedStale);
    try {
      this.publish(this.snapshot);
    } catch {
      // A failed send is dropped; the next one carries the whole state again.
    }
  }

  private setPollPeriod(intervalMs: number): void {
    this.host
      .startPollTimer(intervalMs)
      .catch((err) => this.log.error("[ride] failed to start poll timer:", logValue(err)));
  }

  private recheckUpdate(): void {
    this.host.emitTo(WINDOW_SETTINGS, RECHECK_UPDATE, {}).catch(ignore);
  }

  // ---- the phone link

  /** Asks the service where the phone listens and has the host connect; retries on failure. */
  private async tryConnectWs(): Promise<void> {
    const epoch = this.epoch;
    const ride = this.rideSerial;
    // After a stop of the controller, or the end of the ride the attempt was made for, its
    // results are dropped: no link is opened for a ride that is no longer on screen.
    const stale = () => epoch !== this.epoch || ride !== this.rideSerial;
    const warn = (...parts: unknown[]) => this.log.warn(...parts);
    let code: string | null = null;
    warn("[tryConnectWs] entry");
    try {
      const accessToken = await this.service.validAccessToken();
      if (stale()) return;
      if (!accessToken) {
        warn("[tryConnectWs] no token, scheduling reconnect");
        this.scheduleReconnect();
        return;
      }
      const answer = await this.service.authorizedGet(ACTIVE_RIDE_PATH, accessToken);
      if (stale() || !answer.ok) {
        // A body that is not read is dropped, as in the poll step.
        answer.cancel();
        if (stale()) return;
        warn(`[tryConnectWs] active-ride status ${logValue(answer.status)}, scheduling reconnect`);
        this.scheduleReconnect();
        return;
      }
      const body = await answer.json();
      if (stale()) return;
      const d: Discovery = readActiveRide(body);
      code = d.pairingCode === null || d.pairingCode === undefined ? null : String(d.pairingCode);
      warn(
        `[tryConnectWs] discovery active=${logValue(d.active)} wsHost=${logValue(d.wsHost)}` +
          ` wsPort=${logValue(d.wsPort)}`,
      );
      if (!discoveryComplete(d)) {
        warn("[tryConnectWs] discovery incomplete, scheduling reconnect");
        this.scheduleReconnect();
        return;
      }
      warn("[tryConnectWs] invoking connect_ws");
      try {
        await this.host.connectWs(d.wsHost, d.wsPort, d.pairingCode);
      } catch (err) {
        if (stale()) return;
        warn("[tryConnectWs] connect_ws invoke threw:", errorText(err, code));
        this.scheduleReconnect();
        return;
      }
      if (stale()) return;
      warn("[tryConnectWs] connect_ws invoke resolved");
    } catch (err) {
      if (stale()) return;
      warn("[tryConnectWs] outer throw:", errorText(err, code));
      this.scheduleReconnect();
    }
  }

  /** At most one pending reconnect; a request while one is pending changes nothing. */
  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      if (this.hudShown && !this.wsConnected) void this.tryConnectWs();
    }, this.timing.reconnectDelay);
  }

  private dropLink(): void {
    this.wsConnected = false;
    this.transport = "server";
    if (this.reconnectTimer !== null) {
      this.timers.clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    this.host.disconnectWs().catch(ignore);
  }

  private onLinkState(state: string | null): void {
    if (state !== "closed") return;
    this.wsConnected = false;
    this.transport = "server";
    if (this.hudShown) this.scheduleReconnect();
  }

  private onPhoneMessage(payload: unknown): void {
    const msg = readPhoneMessage(payload);
    if (msg === null) return;
    const s = this.snapshot;
    switch (msg.type) {
      case "auth_result":
        if (msg.success === false) this.dropLink();
        return;
      case "trainer_data":
        s.trainerData = msg.record;
        this.sampler.sample(msg.record);
        this.lastSampleAt = this.now();
        this.wsConnected = true;
        this.transport = "lan";
        this.clearStale();
        break;
      case "interval_change":
        s.interval = msg.record;
        break;
      case "workout_plan":
        s.workoutPlan = msg.record;
        break;
      case "ride_state":
        if (msg.state === "stopped" && this.hudShown) {
          this.rideStop();
          return;
        }
        s.rideState = msg.state;
        break;
    }
    this.send();
  }
}
