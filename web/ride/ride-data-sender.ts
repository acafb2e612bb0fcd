// The settings side of "ride-data": sends each ride snapshot as what changed since the one sent
// before it, so a send costs the same in the third hour of a ride as in the first minute.
//
// What makes that cheap: records are replaced whole, never changed in place, so a key whose value
// is the same reference as last time is unchanged; one that is a new reference is compared as
// JSON (an answer that repeats an unchanged route plan sends nothing of it, and the HUD keeps its
// copy). The sparkline list only grows by appending in place and a reset starts a new list
// (sparkline-sampler.ts), so the samples added since the last send are the tail past its length.
//
// The receiver (ride-data-receiver.ts) rebuilds exactly the snapshot that was sent; when it has
// no base or sees a gap it asks, and `resend` answers with the last snapshot whole.
//
// Thread: the settings page's script thread. `send` and `resend` never throw.

import type { RideDataDelta } from "../shared/events";
import type { RideSnapshot, SparklineSample } from "../shared/records";

const SPARKLINE = "sparkline";

type Fields = Record<string, unknown>;

/** Own keys with a value; a key holding undefined is absent, as in JSON. */
function keysOf(o: Fields): string[] {
  return Object.keys(o).filter((k) => o[k] !== undefined);
}

/** Equal as JSON values (object key order aside). */
export function sameJson(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const ka = keysOf(a as Fields);
  const bo = b as Fields;
  if (ka.length !== keysOf(bo).length) return false;
  for (const k of ka) if (!sameJson((a as Fields)[k], bo[k])) return false;
  return true;
}

/** A change that sets, unsets and adds nothing. */
function unchanged(p: RideDataDelta): boolean {
  return Object.keys(p.set).length === 0 && !p.unset && !p.spark;
}

function newStreamId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export class RideDataSender {
  private readonly emit: (payload: RideDataDelta) => Promise<unknown> | void;
  private readonly stream: string;
  private seq = 0;
  /** The keys of the snapshot sent last, by reference; null before the first send. */
  private last: Fields | null = null;
  /** How many samples of `last.sparkline` were sent (the list has grown since, in place). */
  private lastSparkLength = 0;
  private needWhole = false;
  /** Until a snapshot with trainer data has gone, each send goes, changed or not. */
  private sendUnchanged = false;

  /** `emit` posts one "ride-data" payload to the HUD; a rejection is ignored. */
  constructor(emit: (payload: RideDataDelta) => Promise<unknown> | void, stream = newStreamId()) {
    this.emit = emit;
    this.stream = stream;
  }

  /**
   * Sends `snapshot` as it is now: a change against the last send, or whole for the first. A
   * snapshot that changed nothing sends nothing: the HUD holds it already.
   */
  send(snapshot: RideSnapshot): void {
    const current = snapshot as unknown as Fields;
    const whole = this.last === null || this.needWhole;
    const payload = whole ? this.whole(current, null) : this.change(current);
    this.remember(current);
    if (!whole && unchanged(payload) && !this.sendUnchanged) return;
    if (current.trainerData != null) this.sendUnchanged = false;
    this.needWhole = false;
    payload.seq = ++this.seq;
    this.post(payload);
  }

  private remember(current: Fields): void {
    this.last = {};
    for (const k of keysOf(current)) this.last[k] = current[k];
    const spark = current[SPARKLINE];
    this.lastSparkLength = Array.isArray(spark) ? spark.length : 0;
  }

  /**
   * The HUD waits for a snapshot, whether it changes anything or not: sends go, changed or not,
   * until one that carries trainer data has gone (the one that clears the HUD's signed-out notice).
   */
  sendEvenUnchanged(): void {
    this.sendUnchanged = true;
  }

  /** Sends the last snapshot sent, whole, under its own number. Nothing before the first send. */
  resend(): void {
    if (this.last === null) return;
    const payload = this.whole(this.last, this.lastSparkLength);
    payload.seq = this.seq;
    this.post(payload);
  }

  private whole(fields: Fields, sparkLength: number | null): RideDataDelta {
    const set: Fields = {};
    let spark: RideDataDelta["spark"];
    for (const k of keysOf(fields)) {
      const v = fields[k];
      if (k === SPARKLINE && Array.isArray(v)) {
        spark = { from: 0, add: v.slice(0, sparkLength ?? v.length) as SparklineSample[] };
      } else {
        set[k] = v;
      }
    }
    return { delta: 1, stream: this.stream, seq: 0, full: true, set, spark };
  }

  private change(current: Fields): RideDataDelta {
    const last = this.last!;
    const set: Fields = {};
    for (const k of keysOf(current)) {
      const v = current[k];
      if (k === SPARKLINE && Array.isArray(v) && Array.isArray(last[k])) continue;
      if (!Object.hasOwn(last, k) || !sameJson(last[k], v)) set[k] = v;
    }
    const unset = keysOf(last).filter((k) => current[k] === undefined);
    const payload: RideDataDelta = {
      delta: 1,
      stream: this.stream,
      seq: 0,
      full: false,
      set,
    };
    if (unset.length > 0) payload.unset = unset;

    const now = current[SPARKLINE];
    const was = last[SPARKLINE];
    if (Array.isArray(now) && Array.isArray(was)) {
      const sent = this.lastSparkLength;
      if (now !== was || now.length < sent) {
        payload.spark = { from: 0, add: now.slice() };
      } else if (now.length > sent) {
        payload.spark = { from: sent, add: now.slice(sent) };
      }
    }
    return payload;
  }

  private post(payload: RideDataDelta): void {
    // A payload that did not go out leaves the HUD a step behind: the next send is whole.
    const failed = () => {
      this.needWhole = true;
    };
    try {
      const done = this.emit(payload);
      if (done) done.catch(failed);
    } catch {
      failed();
    }
  }
}
