// The ride graph's picture of a workout, computed afresh for every drawing from the graph's inputs,
// the tracked width and the wall clock; all but the sparkline traces, which grow with the ride and
// are kept between drawings (trace-lines.ts), placed on the window by `traceTransform`. Pure: the
// SVG component only writes out what this returns.

import {
  ghostPlacement,
  hrBandOf,
  isFreeInterval,
  isKjInterval,
  isRamp,
  isVoiceCurrentInterval,
  isVoicePlanInterval,
  planLengthOf,
  type CurrentInterval,
  type GhostInterval,
  type PlanInterval,
  type SparklineSample,
  type WorkoutPlan,
} from "../../shared/records";
import {
  blockPaths,
  blockTopAt,
  highestBlock,
  mergeBaseIntervals,
  zoneColour,
  type BlockPaths,
  type GraphBlock,
  type OverlayKind,
} from "./blocks";
import { num } from "../../shared/json-values";

export interface RideGraphInput {
  workoutPlan: WorkoutPlan;
  currentIntervalIndex: number;
  intervalElapsed: number;
  currentInterval: CurrentInterval | null;
  ghostIntervals: GhostInterval[] | null;
  elapsed: number;
  sparklineData: SparklineSample[];
  fthr: number | null;
}

export const SVG_HEIGHT = 120;
export const PLOT_TOP = 22;
export const BASELINE = 104;
const TOP_PCT = 125;
const CEILING_Y = 2;
const BASE_WINDOW = 3600;
export const OVERLAY_OPACITY = 0.55;
export const PAPER = "var(--color-paper)";
const OVERLAY_COLOURS: Record<OverlayKind, string> = {
  kj: "var(--color-signal-yellow)",
  "kj-live": "var(--color-signal-yellow)",
  voice: "#D45FD0",
};

export interface Overlay {
  kind: OverlayKind;
  colour: string;
  /** "kj-pulse" on the live kJ overlay, so it pulses. */
  className?: string;
  paths: BlockPaths;
}

export interface MinuteLabel {
  x: number;
  anchor: "middle" | "start";
  text: string;
}

/**
 * Where the traces go. They are laid out at `layoutScale` px per second (trace-lines.ts) and
 * placed with x px = `stretch` × layout x + `offset`. The layout scale is the graph's own scale,
 * so the traces lie exactly where a drawing from scratch puts them, except while the ride runs
 * past a plan's end: the scale then shrinks every second, and the layout keeps a scale that
 * changes only every `OVERRUN_LAYOUT_STEP` seconds, stretched to the graph's.
 */
export interface TraceTransform {
  layoutScale: number;
  stretch: number;
  offset: number;
}

/** s: while a ride runs past its plan, the traces are laid out again this often. */
export const OVERRUN_LAYOUT_STEP = 300;

/** One drawing of the graph. */
export interface RideGraphFrame {
  width: number;
  /** The graph window: first second and span, s. */
  windowStart: number;
  windowSpan: number;
  heartRateMode: boolean;
  ftpY: number;
  ftpLabel: { x: number; y: number };
  hrBand: { top: number; bottom: number; topLineY: number | null; bottomLineY: number } | null;
  /** Every block but the current one, filled with paper. */
  blocks: BlockPaths;
  current: { paths: BlockPaths; colour: string } | null;
  overlays: Overlay[];
  ghosts: BlockPaths | null;
  summit: { cx: number; baseY: number } | null;
  nowLine: { x: number; top: number };
  minuteLabels: MinuteLabel[];
  /** The raw blocks, for tests and the bench. */
  rawBlocks: GraphBlock[];
  currentBlockIndex: number;
  rawOverlays: GraphBlock[];
  rawGhosts: GraphBlock[];
  traceTransform: TraceTransform;
}

/** Nearest whole pixel, halves upwards. */
export function roundPx(v: number): number {
  return Math.floor(v + 0.5);
}

/** y of a percentage of FTP: 0 % and below on the baseline, 125 % at the plot top, held at y 2. */
export function yOfPct(p: number): number {
  return Math.max(CEILING_Y, BASELINE - (Math.max(0, p) * (BASELINE - PLOT_TOP)) / TOP_PCT);
}

/** Heart rate on the graph's % scale: against FTHR when known, else a fixed 60–200 bpm scale. */
export function hrPct(bpm: number, fthr: number | null): number {
  if (fthr !== null && fthr > 0) return Math.min(165, Math.max(0, (bpm / fthr) * 100));
  return Math.min(150, Math.max(0, ((bpm - 60) / (200 - 60)) * 150));
}

function endPower(i: PlanInterval): number {
  return isRamp(i) ? i.powerEndPct : i.powerStartPct;
}

/** The graph window on the ride's time and the x of a ride second in it. */
interface TimeAxis {
  /** px */
  width: number;
  /** First second of the window. */
  start: number;
  /** Seconds across the window, at least 1. */
  span: number;
  /** px per second. */
  scale: number;
  x: (t: number) => number;
}

/**
 * A base ride shows the hour centred on now; any other plan the whole plan, or the ride so far
 * when it has run past the plan's end.
 */
function timeAxis(plan: WorkoutPlan, now: number, width: number): TimeAxis {
  const planTotal = planLengthOf(plan) ?? 0;
  const base = plan?.isBaseRide === true;
  const start = base ? now - BASE_WINDOW / 2 : 0;
  const span = base ? BASE_WINDOW : Math.max(planTotal, now, 1);
  const scale = width / span;
  return { width, start, span, scale, x: (t) => (t - start) * scale };
}

/**
 * Minute labels, skipping times before the ride's start. x only grows, so the first label past
 * the right edge ends the run; a bogus plan length cannot make more labels than pixels.
 */
function minuteLabelsOf(axis: TimeAxis): MinuteLabel[] {
  const { width, start, span } = axis;
  const step = span > 4800 ? 900 : 600;
  const labels: MinuteLabel[] = [];
  const maxLabels = Math.ceil(width) + 2;
  for (let t = Math.max(0, Math.ceil(start / step) * step); t <= start + span; t += step) {
    if (labels.length >= maxLabels) break;
    let x = axis.x(t);
    let anchor: MinuteLabel["anchor"] = "middle";
    if (x < 6) {
      x = 3;
      anchor = "start";
    }
    if (x > width - 8) break;
    labels.push({ x, anchor, text: String(t / 60) });
  }
  return labels;
}

/** The plan's intervals in ride time. */
interface Timeline {
  /** Stretched durations: the current interval lasts at least as long as it has been ridden. */
  durations: number[];
  /** Start of interval `i`; the plan's end past the last interval, 0 before the first. */
  startOf: (i: number) => number;
}

function timelineOf(
  intervals: readonly PlanInterval[],
  current: number,
  intervalElapsed: number,
): Timeline {
  const durations = intervals.map((iv, i) =>
    i === current
      ? Math.max(num(iv.durationSeconds) ?? 0, intervalElapsed)
      : (num(iv.durationSeconds) ?? 0),
  );
  const starts: number[] = [];
  let end = 0;
  for (const d of durations) {
    starts.push(end);
    end += d;
  }
  const n = intervals.length;
  return { durations, startOf: (i) => (i >= 0 && i < n ? starts[i] : i >= n ? end : 0) };
}

/** What the plan layouts read of the ride. */
interface LayoutInput {
  plan: WorkoutPlan;
  /** At least one. */
  intervals: PlanInterval[];
  /** Index of the current interval, at most the last one's. */
  current: number;
  timeline: Timeline;
  /** Seconds into the current interval, as sent. */
  intervalElapsed: number;
  /** Seconds into the ride, at least 0. */
  now: number;
  /** Last second of the graph window. */
  windowEnd: number;
}

/** The workout's blocks (paper), the index of the current one (-1 for none), and the overlays. */
interface PlanLayout {
  blocks: GraphBlock[];
  current: number;
  overlays: GraphBlock[];
}

function planBlock(r: LayoutInput, i: number): GraphBlock {
  const iv = r.intervals[i];
  const t0 = r.timeline.startOf(i);
  return { t0, t1: t0 + r.timeline.durations[i], p0: iv.powerStartPct, p1: endPower(iv) };
}

/** The current kJ interval: from its start as far as it has been ridden. */
function liveKjOverlay(r: LayoutInput, i: number): GraphBlock {
  const t0 = r.timeline.startOf(i);
  const iv = r.intervals[i];
  return {
    t0,
    t1: t0 + Math.max(0, r.intervalElapsed),
    p0: iv.powerStartPct,
    p1: endPower(iv),
    kind: "kj-live",
  };
}

/**
 * A plan with voice intervals: the base plan (merged) as blocks, the current one where the ride
 * stands, and the voice intervals as overlays over it. The last base block reaches out to the
 * ride's position, and in a steady base ride to the window's end.
 */
function voiceLayout(r: LayoutInput): PlanLayout {
  const { plan, intervals, current, timeline } = r;
  const out: PlanLayout = { blocks: [], current: -1, overlays: [] };
  const base = mergeBaseIntervals(
    Array.isArray(plan.baseIntervals)
      ? plan.baseIntervals
      : intervals.filter((i) => !isVoicePlanInterval(i)),
  );
  const cur: PlanInterval | undefined = intervals[current];
  const currentStart = timeline.startOf(current);
  let position = currentStart + Math.max(0, r.intervalElapsed);
  if (isVoicePlanInterval(cur) && isKjInterval(cur)) {
    position = Math.max(currentStart, currentStart + Math.max(0, r.intervalElapsed) - 0.5);
  }
  let t = 0;
  base.forEach((b, j) => {
    const t0 = t;
    let t1 = t0 + (num(b.durationSeconds) ?? 0);
    const isLast = j === base.length - 1;
    if (isLast) {
      t1 = Math.max(t1, position);
      if (plan.isSteadyPower === true && plan.isBaseRide === true) t1 = Math.max(t1, r.windowEnd);
    }
    t = t1;
    if (isFreeInterval(b)) return;
    if (out.current < 0 && position >= t0 && (position < t1 || isLast))
      out.current = out.blocks.length;
    out.blocks.push({ t0, t1, p0: b.powerStartPct, p1: endPower(b) });
  });
  intervals.forEach((iv, i) => {
    if (!isVoicePlanInterval(iv)) return;
    if (isKjInterval(iv)) {
      if (i === current) out.overlays.push(liveKjOverlay(r, i));
      else if (i < current) out.overlays.push({ ...planBlock(r, i), kind: "kj" });
    } else {
      out.overlays.push({ ...planBlock(r, i), kind: "voice" });
    }
  });
  return out;
}

/** A steady-power ride in a steady interval: one block at the steady level across the window. */
function steadyLayout(r: LayoutInput, cur: PlanInterval): PlanLayout {
  const level = num(r.plan.steadyPowerPct) ?? num(cur.powerStartPct) ?? 65;
  return { blocks: [{ t0: 0, t1: r.windowEnd, p0: level, p1: level }], current: -1, overlays: [] };
}

/**
 * A current kJ interval: the base plan at its planned lengths, the current block the one under
 * now, and the kJ interval as a live overlay.
 */
function kjLayout(r: LayoutInput): PlanLayout {
  const { plan, now } = r;
  const out: PlanLayout = { blocks: [], current: -1, overlays: [] };
  const base = Array.isArray(plan.baseIntervals) ? plan.baseIntervals : r.intervals;
  let t = 0;
  for (const b of base) {
    const t0 = t;
    const t1 = t0 + (num(b.durationSeconds) ?? 0);
    t = t1;
    if (isFreeInterval(b)) continue;
    if (out.current < 0 && t0 <= now && now < t1) out.current = out.blocks.length;
    out.blocks.push({ t0, t1, p0: b.powerStartPct, p1: b.powerEndPct });
  }
  out.overlays.push(liveKjOverlay(r, r.current));
  return out;
}

/**
 * Every other plan: each interval its block, free ones left out; kJ intervals, and the current
 * one when it is a voice interval, as overlays instead.
 */
function intervalLayout(r: LayoutInput, ci: CurrentInterval | null): PlanLayout {
  const out: PlanLayout = { blocks: [], current: -1, overlays: [] };
  r.intervals.forEach((iv, i) => {
    if (isFreeInterval(iv)) return;
    const block = planBlock(r, i);
    if (isKjInterval(iv)) {
      out.overlays.push({ ...block, kind: "kj" });
    } else if (i === r.current && isVoiceCurrentInterval(ci)) {
      out.overlays.push({ ...block, kind: "voice" });
    } else {
      if (i === r.current) out.current = out.blocks.length;
      out.blocks.push(block);
    }
  });
  return out;
}

function planLayout(r: LayoutInput, ci: CurrentInterval | null): PlanLayout {
  const cur: PlanInterval | undefined = r.intervals[r.current];
  if (r.intervals.some(isVoicePlanInterval)) return voiceLayout(r);
  if (
    r.plan.isSteadyPower === true &&
    cur !== undefined &&
    !isKjInterval(cur) &&
    cur.intervalType === "steady" &&
    !isFreeInterval(cur)
  ) {
    return steadyLayout(r, cur);
  }
  if (cur !== undefined && isKjInterval(cur)) return kjLayout(r);
  return intervalLayout(r, ci);
}

/** Ghosts stand where the ride was when they began, and vanish once expired. */
function ghostBlocks(
  ghosts: GhostInterval[] | null,
  elapsed: unknown,
  nowMs: number,
): GraphBlock[] {
  const out: GraphBlock[] = [];
  if (!Array.isArray(ghosts)) return out;
  for (const g of ghosts) {
    const at = ghostPlacement(g, nowMs, num(elapsed) ?? 0);
    if (at === null) continue;
    out.push({
      t0: at.start,
      t1: at.start + at.duration,
      p0: g.powerStartPct,
      p1: isRamp(g) ? g.powerEndPct : g.powerStartPct,
    });
  }
  return out;
}

/** The graph window on the page: the first second and span it shows, and its width in px. */
export type GraphWindow = Pick<RideGraphFrame, "windowStart" | "windowSpan" | "width">;

function ghostPaths(raw: GraphBlock[], x: (t: number) => number, width: number) {
  return raw.length > 0 ? blockPaths(raw, x, yOfPct, BASELINE, width) : null;
}

/**
 * The ghosts' paths at the wall-clock time `nowMs` over a window the graph drew: what a drawing
 * at that moment gives (its `ghosts`). Their only inputs that move between drawings are the time,
 * which both places them (since each began) and ends them (expiry).
 */
export function ghostPathsAt(
  ghostIntervals: GhostInterval[] | null,
  elapsed: number,
  nowMs: number,
  window: GraphWindow,
): BlockPaths | null {
  const { windowStart, windowSpan, width } = window;
  const scale = width / windowSpan;
  return ghostPaths(
    ghostBlocks(ghostIntervals, elapsed, nowMs),
    (t) => (t - windowStart) * scale,
    width,
  );
}

/** The target band of a heart-rate interval, open to the plot top without a high bound. */
function heartRateBand(low: number, high: unknown, fthr: number | null): RideGraphFrame["hrBand"] {
  const yLow = yOfPct(hrPct(low, fthr));
  const hasHigh = typeof high === "number";
  const yHigh = hasHigh ? yOfPct(hrPct(high, fthr)) : PLOT_TOP;
  if (!(yLow > yHigh)) return null;
  return {
    top: yHigh,
    bottom: yLow,
    topLineY: hasHigh ? roundPx(yHigh) + 0.5 : null,
    bottomLineY: roundPx(yLow) - 0.5,
  };
}

function overlaysOf(layout: PlanLayout, axis: TimeAxis): Overlay[] {
  return layout.overlays.map((o) => ({
    kind: o.kind as OverlayKind,
    colour: OVERLAY_COLOURS[o.kind as OverlayKind],
    className: o.kind === "kj-live" ? "kj-pulse" : undefined,
    paths: blockPaths([o], axis.x, yOfPct, BASELINE, axis.width, undefined, true),
  }));
}

/** The summit mark over the highest block or voice overlay, unless it would stand at an edge. */
function summitOf(layout: PlanLayout, axis: TimeAxis): RideGraphFrame["summit"] {
  const top = highestBlock([
    ...layout.blocks,
    ...layout.overlays.filter((o) => o.kind === "voice"),
  ]);
  if (top === null) return null;
  const cx = axis.x(top.t);
  return cx > 6 && cx < axis.width - 6 ? { cx, baseY: yOfPct(top.pct) - 2 } : null;
}

/** The now line, held inside the graph, from the block top under it (else the plot top) down. */
function nowLineOf(layout: PlanLayout, axis: TimeAxis, now: number): RideGraphFrame["nowLine"] {
  const { width, start, span, scale } = axis;
  const xn = Math.min(width, Math.max(0, axis.x(now)));
  // The time under the unrounded now x; with no width there is no x to read it from.
  const tNow = scale > 0 ? xn / scale + start : Math.min(start + span, Math.max(start, now));
  const top = blockTopAt([...layout.blocks, ...layout.overlays], tNow, yOfPct);
  return { x: roundPx(xn) + 0.5, top: top ?? PLOT_TOP };
}

function traceTransformOf(plan: WorkoutPlan, now: number, axis: TimeAxis): TraceTransform {
  const planSpan = Math.max(planLengthOf(plan) ?? 0, 1);
  if (plan?.isBaseRide === true || now <= planSpan) {
    return { layoutScale: axis.scale, stretch: 1, offset: -axis.start * axis.scale };
  }
  const layoutSpan = Math.ceil(now / OVERRUN_LAYOUT_STEP) * OVERRUN_LAYOUT_STEP;
  const layoutScale = axis.width / layoutSpan;
  return { layoutScale, stretch: layoutScale > 0 ? axis.scale / layoutScale : 1, offset: 0 };
}

/**
 * All of one drawing but the traces, whose cost grows with the ride: the graph keeps those
 * between drawings (trace-lines.ts) and places them with `traceTransform`. `width` is the
 * graph's tracked width in px, `nowMs` the wall clock that the ghosts' expiry is judged against.
 */
export function buildRideGraphFrame(
  input: RideGraphInput,
  width: number,
  nowMs: number,
): RideGraphFrame {
  const w = Math.max(0, num(width) ?? 0);
  const plan = input.workoutPlan;
  const intervals: PlanInterval[] = Array.isArray(plan?.intervals) ? plan.intervals : [];
  // A whole index; one past the end counts as the last interval.
  const current = Math.min(Math.floor(num(input.currentIntervalIndex) ?? 0), intervals.length - 1);
  const now = Math.max(0, num(input.elapsed) ?? 0);
  const intervalElapsed = num(input.intervalElapsed) ?? 0;
  const ci = input.currentInterval;
  // A heart-rate interval draws its target band in place of the plan.
  const band = hrBandOf(ci);
  const hrMode = band !== null;
  const fthr = typeof input.fthr === "number" && input.fthr > 0 ? input.fthr : null;

  const axis = timeAxis(plan, now, w);
  const layout: PlanLayout =
    hrMode || intervals.length === 0
      ? { blocks: [], current: -1, overlays: [] }
      : planLayout(
          {
            plan,
            intervals,
            current,
            timeline: timelineOf(intervals, current, intervalElapsed),
            intervalElapsed,
            now,
            windowEnd: axis.start + axis.span,
          },
          ci,
        );
  const rawGhosts = ghostBlocks(input.ghostIntervals, input.elapsed, nowMs);

  const blocks = blockPaths(
    layout.blocks,
    axis.x,
    yOfPct,
    BASELINE,
    w,
    (_b, i) => i !== layout.current,
  );
  const currentBlock = layout.blocks[layout.current];
  const currentPaths = currentBlock
    ? {
        paths: blockPaths(
          layout.blocks,
          axis.x,
          yOfPct,
          BASELINE,
          w,
          (_b, i) => i === layout.current,
        ),
        colour: zoneColour((currentBlock.p0 + currentBlock.p1) / 2),
      }
    : null;

  return {
    width: w,
    windowStart: axis.start,
    windowSpan: axis.span,
    heartRateMode: hrMode,
    ftpY: roundPx(yOfPct(100)) + 0.5,
    ftpLabel: { x: w - 4, y: 35.5 },
    hrBand: band !== null ? heartRateBand(band.low, band.high, fthr) : null,
    blocks,
    current: currentPaths,
    overlays: overlaysOf(layout, axis),
    ghosts: ghostPaths(rawGhosts, axis.x, w),
    summit: summitOf(layout, axis),
    nowLine: nowLineOf(layout, axis, now),
    minuteLabels: minuteLabelsOf(axis),
    rawBlocks: layout.blocks,
    currentBlockIndex: layout.current,
    rawOverlays: layout.overlays,
    rawGhosts,
    traceTransform: traceTransformOf(plan, now, axis),
  };
}
