// The HUD side of "ride-data": rebuilds each snapshot that the ride feed sent from the change it
// carries (ride-data-sender.ts). Keys that did not change keep the very value the HUD already
// holds, so whatever the HUD memoises on a record's identity skips its work; a change that
// changes nothing (the ride controller sends one at each poll while the phone is quiet) gives
// the very snapshot held, so a view that keeps it as state does not draw again.
//
// Without a base to apply a change to (the page has just loaded, or a change went missing in the
// host's queue), it shows nothing new and asks the sender for its last snapshot whole, at most
// once per `resyncInterval` while it stays out of step. A payload that is not a change is a whole
// snapshot from another sender (a test, an older page) and is taken as the whole state.
//
// Thread: the HUD page's script thread. Never throws; a malformed change counts as a gap.

import type { RideDataDelta } from "../shared/events";
import { isObject } from "../shared/json-values";
import type { SparklineSample } from "../shared/records";
import { extendSparkline } from "./sparkline-lineage";

type Fields = Record<string, unknown>;

/** No key set or removed, no sample added: the snapshot rebuilt from `d` equals `base`. */
function changesNothing(d: RideDataDelta, base: Fields): boolean {
  if (Object.keys(d.set).length > 0) return false;
  if (d.unset !== undefined && d.unset.some((k) => Object.hasOwn(base, String(k)))) return false;
  return d.spark === undefined;
}

export interface RideDataReceiverOptions {
  /** Asks the sender for its last snapshot whole ("ride-data-resync"). */
  requestResync(): void;
  /** ms; default Date.now. */
  now?: () => number;
  /** Least time between two requests while out of step, ms. Default 1000. */
  resyncInterval?: number;
}

export class RideDataReceiver {
  private readonly requestResync: () => void;
  private readonly now: () => number;
  private readonly resyncInterval: number;
  private stream: string | null = null;
  private seq = 0;
  /** The snapshot (`stream`, `seq`) as rebuilt; null without a base. */
  private current: Fields | null = null;
  private lastAskAt: number | null = null;

  constructor(opts: RideDataReceiverOptions) {
    this.requestResync = opts.requestResync;
    this.now = opts.now ?? (() => Date.now());
    this.resyncInterval = opts.resyncInterval ?? 1000;
  }

  /** The page is listening and holds no snapshot yet: asks for the last one sent. */
  start(): void {
    this.ask(true);
  }

  /**
   * Takes one "ride-data" payload. Gives the snapshot to show now, or undefined (which no JSON
   * payload is) when it brings nothing to show: one already held, or a change that does not
   * apply.
   */
  receive(payload: unknown): unknown {
    if (!isObject(payload) || !Object.hasOwn(payload, "delta")) {
      this.stream = null;
      this.current = null;
      return payload;
    }
    const d = payload as Partial<RideDataDelta>;
    if (
      d.delta !== 1 ||
      typeof d.stream !== "string" ||
      !Number.isInteger(d.seq) ||
      !isObject(d.set)
    ) {
      return this.outOfStep();
    }
    const seq = d.seq as number;
    if (d.stream === this.stream && this.current !== null && seq <= this.seq) return undefined;
    const delta = d as RideDataDelta;
    return delta.full === true ? this.takeWhole(delta) : this.takeChange(delta);
  }

  private takeWhole(d: RideDataDelta): unknown {
    const snap: Fields = { ...d.set };
    if (d.spark !== undefined) {
      if (!isObject(d.spark) || d.spark.from !== 0 || !Array.isArray(d.spark.add)) {
        return this.outOfStep();
      }
      snap.sparkline = d.spark.add;
    }
    return this.hold(d, snap);
  }

  private takeChange(d: RideDataDelta): unknown {
    const base = this.current;
    if (base === null || d.stream !== this.stream || d.seq !== this.seq + 1) {
      return this.outOfStep();
    }
    if (d.unset !== undefined && !Array.isArray(d.unset)) return this.outOfStep();
    if (changesNothing(d, base)) return this.hold(d, base);
    const snap: Fields = { ...base, ...d.set };
    for (const k of d.unset ?? []) delete snap[String(k)];
    if (d.spark !== undefined) {
      const spark = d.spark;
      if (!isObject(spark) || !Array.isArray(spark.add)) return this.outOfStep();
      const was = base.sparkline;
      if (spark.from === 0) {
        snap.sparkline = spark.add;
      } else if (Array.isArray(was) && spark.from === was.length) {
        // Appended to the list held, in place: the cost of a change is what it adds, and the
        // graph draws only the samples added (sparkline-lineage.ts).
        snap.sparkline = extendSparkline(was as SparklineSample[], spark.add);
      } else {
        return this.outOfStep();
      }
    }
    return this.hold(d, snap);
  }

  private hold(d: RideDataDelta, snap: Fields): Fields {
    this.stream = d.stream;
    this.seq = d.seq;
    this.current = snap;
    this.lastAskAt = null;
    return snap;
  }

  private outOfStep(): undefined {
    this.ask(false);
    return undefined;
  }

  private ask(always: boolean): void {
    const now = this.now();
    if (!always && this.lastAskAt !== null && now - this.lastAskAt < this.resyncInterval) return;
    this.lastAskAt = now;
    try {
      this.requestResync();
    } catch {
      // The request is retried with the next change that does not apply.
    }
  }
}
