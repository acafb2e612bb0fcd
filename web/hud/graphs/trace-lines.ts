// The ride graph's sparkline traces, built as the ride goes. The past of a sparkline never
// changes, only the graph's window does, so the traces are laid out once at a layout scale
// (x = the sample's `elapsed` × the scale in px per second, y = the pixel height of its value)
// and the graph places them on its window with one transform (a base ride's window moves every
// second). A new sample then costs one point; the traces are laid out again only when the list
// does not continue the one drawn before (a new ride, a resent snapshot), the layout scale
// changes (the graph's width, the plan) or the heart-rate scale does (the FTHR latch).
//
// A sample without a value (null or absent; 0 is a value) breaks its trace, a sample without a
// usable time or with a value that is not a number is left out of its run's line without
// breaking it, and a line of fewer than two points is not drawn.
//
// Pure: no DOM. Thread: the page's script thread.

import type { SparklineSample } from "../../shared/records";
import { continuesSparkline } from "../../ride/sparkline-lineage";
import { hrPct, yOfPct } from "./ride-graph-model";

/** One unbroken trace. Its points only grow while it is the last run of its line. */
export interface TraceRun {
  /** Unique among the runs of one page: a drawing keyed on it knows its points are a prefix. */
  readonly id: number;
  /** px at the layout scale. */
  readonly xs: number[];
  /** px */
  readonly ys: number[];
}

export interface Traces {
  /** The runs of two points or more, oldest first; a list only grows at its end. */
  power: readonly TraceRun[];
  hr: readonly TraceRun[];
}

let nextRunId = 1;

/** "x,y x,y …", the polyline's points: those of the run from `from` up to `to`. */
export function runPoints(run: TraceRun, from = 0, to = run.xs.length): string {
  let text = "";
  for (let i = from; i < to; i++) {
    text += (i === from ? "" : " ") + String(run.xs[i]) + "," + String(run.ys[i]);
  }
  return text;
}

/** The runs of one value of the samples. */
class TraceLine {
  private readonly closed: TraceRun[] = [];
  private open: TraceRun | null = null;
  private drawn: readonly TraceRun[] = [];
  /** A point went onto a run that is drawn: the next `runs` is a new list. */
  private dirty = false;

  constructor(
    private readonly value: (s: SparklineSample) => unknown,
    private readonly y: (v: number) => number,
    private readonly scale: number,
  ) {}

  add(s: SparklineSample | null | undefined): void {
    const v = s === null || s === undefined ? null : this.value(s);
    if (v === null || v === undefined) {
      // A drawn run stays drawn as it was; one of fewer than two points was never drawn.
      if (this.open !== null && this.open.xs.length >= 2) this.closed.push(this.open);
      this.open = null;
      return;
    }
    this.open ??= { id: nextRunId++, xs: [], ys: [] };
    const x = s?.elapsed;
    if (
      typeof x === "number" &&
      Number.isFinite(x) &&
      typeof v === "number" &&
      Number.isFinite(v)
    ) {
      this.open.xs.push(x * this.scale);
      this.open.ys.push(this.y(v));
      if (this.open.xs.length >= 2) this.dirty = true;
    }
  }

  /** The runs to draw; the same list as last time when none of them changed. */
  runs(): readonly TraceRun[] {
    if (this.dirty) {
      const open = this.open !== null && this.open.xs.length >= 2 ? [this.open] : [];
      this.drawn = [...this.closed, ...open];
      this.dirty = false;
    }
    return this.drawn;
  }
}

/** Both traces of one graph, kept between its drawings. */
export class TraceLines {
  private list: readonly SparklineSample[] = [];
  private taken = 0;
  private fthr: number | null = null;
  private scale = Number.NaN;
  private power = this.powerLine();
  private hr = this.hrLine();
  private traces: Traces = { power: [], hr: [] };

  private powerLine(): TraceLine {
    return new TraceLine((s) => s.powerPct, yOfPct, this.scale);
  }

  private hrLine(): TraceLine {
    const fthr = this.fthr;
    return new TraceLine(
      (s) => s.heartRate,
      (b) => yOfPct(hrPct(b, fthr)),
      this.scale,
    );
  }

  /**
   * The traces of `samples` laid out at `scale` px per second, with heart rate on the scale of
   * `fthr`. The same object as last time when nothing changed; otherwise only the runs that grew
   * are new lists.
   */
  update(
    samples: readonly SparklineSample[] | null | undefined,
    fthr: number | null,
    scale: number,
  ): Traces {
    const list = Array.isArray(samples) ? samples : [];
    const f = typeof fthr === "number" && fthr > 0 ? fthr : null;
    let from = this.taken;
    if (!continuesSparkline(list, this.list, this.taken) || !Object.is(scale, this.scale)) {
      this.fthr = f;
      this.scale = scale;
      this.power = this.powerLine();
      this.hr = this.hrLine();
      from = 0;
    } else if (f !== this.fthr) {
      // The heart-rate scale alone changed: the power trace goes on as it was.
      this.fthr = f;
      this.hr = this.hrLine();
      for (let i = 0; i < from; i++) this.hr.add(list[i]);
    }
    for (let i = from; i < list.length; i++) this.add(list[i]);
    this.list = list;
    this.taken = list.length;
    const power = this.power.runs();
    const hr = this.hr.runs();
    if (power !== this.traces.power || hr !== this.traces.hr) this.traces = { power, hr };
    return this.traces;
  }

  private add(s: SparklineSample | undefined): void {
    this.power.add(s);
    this.hr.add(s);
  }
}
