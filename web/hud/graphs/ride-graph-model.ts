// The ride graph's picture of a workout, computed afresh for every drawing from the graph's inputs,
// the tracked width and the wall clock. Pure: the SVG component only writes out what this returns.

import type { CurrentInterval, GhostInterval, PlanInterval, SparklineSample, WorkoutPlan } from "../../shared/records";
import {
  blockPaths,
  blockTopAt,
  highestBlock,
  mergeBaseIntervals,
  sampleRuns,
  zoneColour,
  type BlockPaths,
  type GraphBlock,
  type OverlayKind,
} from "./blocks";
import { numberText } from "./number-text";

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

export interface RideGraphModel {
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
  hrTraces: string[];
  powerTraces: string[];
  summit: { cx: number; baseY: number } | null;
  nowLine: { x: number; top: number };
  minuteLabels: MinuteLabel[];
  /** The raw blocks, for tests and the bench. */
  rawBlocks: GraphBlock[];
  currentBlockIndex: number;
  rawOverlays: GraphBlock[];
  rawGhosts: GraphBlock[];
}

/** Nearest whole pixel, halves upwards. */
export function roundPx(v: number): number {
  return Math.floor(v + 0.5);
}

function num(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function present(v: unknown): boolean {
  return v !== null && v !== undefined;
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
  return i.intervalType === "ramp" ? i.powerEndPct : i.powerStartPct;
}

/**
 * Polyline point lists ("x,y x,y ...") of the sample runs by `value`. `xText` holds each
 * sample's x already written out (shared by the traces, since writing numbers is most of the
 * cost), or null for a sample without a usable time; such a sample, like one whose value is not
 * a number, is left out of its run's line without breaking the run.
 */
function tracePolylines(
  samples: readonly SparklineSample[],
  xText: readonly (string | null)[],
  value: (s: SparklineSample) => number | null | undefined,
  y: (v: number) => number,
): string[] {
  const indices = samples.map((_, i) => i);
  const valueAt = (i: number) => {
    const s = samples[i];
    return s === null || s === undefined ? null : value(s);
  };
  const out: string[] = [];
  for (const run of sampleRuns(indices, valueAt)) {
    let text = "";
    let count = 0;
    for (const i of run) {
      const v = valueAt(i);
      const x = xText[i];
      if (x === null || typeof v !== "number" || !Number.isFinite(v)) continue;
      text += (count === 0 ? x : " " + x) + "," + numberText(y(v));
      count++;
    }
    if (count >= 2) out.push(text);
  }
  return out;
}

interface Layout {
  blocks: GraphBlock[];
  current: number;
  overlays: GraphBlock[];
}

export function buildRideGraph(input: RideGraphInput, width: number, nowMs: number): RideGraphModel {
  const w = Math.max(0, num(width, 0));
  const plan = input.workoutPlan;
  const I: PlanInterval[] = Array.isArray(plan?.intervals) ? plan.intervals : [];
  const n = I.length;
  // A whole index; one past the end counts as the last interval.
  const c = Math.min(Math.floor(num(input.currentIntervalIndex, 0)), n - 1);
  const cur: PlanInterval | undefined = I[c];
  const now = Math.max(0, num(input.elapsed, 0));
  const ie = num(input.intervalElapsed, 0);
  const ci = input.currentInterval;
  const low = ci?.hrTargetLowBpm;
  const high = ci?.hrTargetHighBpm;
  const hrMode = typeof low === "number";
  const fthr = typeof input.fthr === "number" && input.fthr > 0 ? input.fthr : null;

  const planTotal = I.reduce((sum, i) => sum + num(i.durationSeconds, 0), 0);
  let s0: number;
  let S: number;
  if (plan?.isBaseRide === true) {
    S = BASE_WINDOW;
    s0 = now - BASE_WINDOW / 2;
  } else {
    s0 = 0;
    S = Math.max(planTotal, now, 1);
  }
  const k = w / S;
  const X = (t: number) => (t - s0) * k;
  const Y = yOfPct;
  const xn = Math.min(w, Math.max(0, X(now)));

  // Minute labels, skipping times before the ride's start. x only grows, so the first label past
  // the right edge ends the run; a bogus plan length cannot make more labels than pixels.
  const step = S > 4800 ? 900 : 600;
  const minuteLabels: MinuteLabel[] = [];
  const maxLabels = Math.ceil(w) + 2;
  for (let t = Math.max(0, Math.ceil(s0 / step) * step); t <= s0 + S; t += step) {
    if (minuteLabels.length >= maxLabels) break;
    let x = X(t);
    let anchor: MinuteLabel["anchor"] = "middle";
    if (x < 6) {
      x = 3;
      anchor = "start";
    }
    if (x > w - 8) break;
    minuteLabels.push({ x, anchor, text: String(t / 60) });
  }

  // Stretched durations: the current interval lasts at least as long as it has been ridden.
  const D = I.map((iv, i) => (i === c ? Math.max(num(iv.durationSeconds, 0), ie) : num(iv.durationSeconds, 0)));
  const starts: number[] = [];
  let acc = 0;
  for (const d of D) {
    starts.push(acc);
    acc += d;
  }
  const start = (i: number) => (i >= 0 && i < n ? starts[i] : i >= n ? acc : 0);
  const liveOverlay = (i: number): GraphBlock => ({
    t0: start(i),
    t1: start(i) + Math.max(0, ie),
    p0: I[i].powerStartPct,
    p1: endPower(I[i]),
    kind: "kj-live",
  });

  const layout: Layout = { blocks: [], current: -1, overlays: [] };
  if (!hrMode && n > 0) {
    if (I.some((i) => i.isVoice === true)) {
      const base = mergeBaseIntervals(
        Array.isArray(plan.baseIntervals) ? plan.baseIntervals : I.filter((i) => i.isVoice !== true),
      );
      let q = start(c) + Math.max(0, ie);
      if (cur?.isVoice === true && present(cur.kilojouleTarget)) {
        q = Math.max(start(c), start(c) + Math.max(0, ie) - 0.5);
      }
      let t = 0;
      base.forEach((b, j) => {
        const t0 = t;
        let t1 = t0 + num(b.durationSeconds, 0);
        const isLast = j === base.length - 1;
        if (isLast) {
          t1 = Math.max(t1, q);
          if (plan.isSteadyPower === true && plan.isBaseRide === true) t1 = Math.max(t1, s0 + S);
        }
        t = t1;
        if (b.isFree === true) return;
        if (layout.current < 0 && q >= t0 && (q < t1 || isLast)) layout.current = layout.blocks.length;
        layout.blocks.push({ t0, t1, p0: b.powerStartPct, p1: endPower(b) });
      });
      I.forEach((iv, i) => {
        if (iv.isVoice !== true) return;
        const block = { t0: start(i), t1: start(i) + D[i], p0: iv.powerStartPct, p1: endPower(iv) };
        if (present(iv.kilojouleTarget)) {
          if (i === c) layout.overlays.push(liveOverlay(i));
          else if (i < c) layout.overlays.push({ ...block, kind: "kj" });
        } else {
          layout.overlays.push({ ...block, kind: "voice" });
        }
      });
    } else if (
      plan.isSteadyPower === true &&
      cur !== undefined &&
      !present(cur.kilojouleTarget) &&
      cur.intervalType === "steady" &&
      cur.isFree !== true
    ) {
      const level = num(plan.steadyPowerPct, num(cur.powerStartPct, 65));
      layout.blocks.push({ t0: 0, t1: s0 + S, p0: level, p1: level });
    } else if (cur !== undefined && present(cur.kilojouleTarget)) {
      const base = Array.isArray(plan.baseIntervals) ? plan.baseIntervals : I;
      let t = 0;
      for (const b of base) {
        const t0 = t;
        const t1 = t0 + num(b.durationSeconds, 0);
        t = t1;
        if (b.isFree === true) continue;
        if (layout.current < 0 && t0 <= now && now < t1) layout.current = layout.blocks.length;
        layout.blocks.push({ t0, t1, p0: b.powerStartPct, p1: b.powerEndPct });
      }
      layout.overlays.push(liveOverlay(c));
    } else {
      I.forEach((iv, i) => {
        if (iv.isFree === true) return;
        const block = { t0: start(i), t1: start(i) + D[i], p0: iv.powerStartPct, p1: endPower(iv) };
        if (present(iv.kilojouleTarget)) {
          layout.overlays.push({ ...block, kind: "kj" });
        } else if (i === c && ci?.isVoiceInterval === true) {
          layout.overlays.push({ ...block, kind: "voice" });
        } else {
          if (i === c) layout.current = layout.blocks.length;
          layout.blocks.push(block);
        }
      });
    }
  }

  // Ghosts stand where the ride was when they began, and vanish once expired.
  const rawGhosts: GraphBlock[] = [];
  if (Array.isArray(input.ghostIntervals)) {
    for (const g of input.ghostIntervals) {
      if (!g || !(g.expiresAt >= nowMs)) continue;
      const since = Math.max(0, (nowMs - g.startedAt) / 1000);
      const t0 = Math.max(0, num(input.elapsed, 0) - (Number.isFinite(since) ? since : 0));
      rawGhosts.push({
        t0,
        t1: t0 + num(g.durationSeconds, 0),
        p0: g.powerStartPct,
        p1: g.intervalType === "ramp" ? g.powerEndPct : g.powerStartPct,
      });
    }
  }

  // The traces are the sample runs of the sparkline, written straight into point lists: with a
  // 3-hour ride these are 10,800 points each, rebuilt at every clock tick.
  const samples = Array.isArray(input.sparklineData) ? input.sparklineData : [];
  let powerTraces: string[] = [];
  let hrTraces: string[] = [];
  if (samples.length > 1) {
    const xText = samples.map((s) => (typeof s?.elapsed === "number" && Number.isFinite(s.elapsed) ? numberText(X(s.elapsed)) : null));
    powerTraces = tracePolylines(samples, xText, (s) => s.powerPct, Y);
    hrTraces = tracePolylines(samples, xText, (s) => s.heartRate, (b) => Y(hrPct(b, fthr)));
  }

  let hrBand: RideGraphModel["hrBand"] = null;
  if (hrMode) {
    const yLow = Y(hrPct(low, fthr));
    const hasHigh = typeof high === "number";
    const yHigh = hasHigh ? Y(hrPct(high, fthr)) : PLOT_TOP;
    if (yLow > yHigh) {
      hrBand = {
        top: yHigh,
        bottom: yLow,
        topLineY: hasHigh ? roundPx(yHigh) + 0.5 : null,
        bottomLineY: roundPx(yLow) - 0.5,
      };
    }
  }

  const filterCurrent = (_b: GraphBlock, i: number) => i === layout.current;
  const blocks = blockPaths(layout.blocks, X, Y, BASELINE, w, (_b, i) => i !== layout.current);
  const currentBlock = layout.blocks[layout.current];
  const current = currentBlock
    ? {
        paths: blockPaths(layout.blocks, X, Y, BASELINE, w, filterCurrent),
        colour: zoneColour((currentBlock.p0 + currentBlock.p1) / 2),
      }
    : null;
  const overlays: Overlay[] = layout.overlays.map((o) => ({
    kind: o.kind as OverlayKind,
    colour: OVERLAY_COLOURS[o.kind as OverlayKind],
    className: o.kind === "kj-live" ? "kj-pulse" : undefined,
    paths: blockPaths([o], X, Y, BASELINE, w, undefined, true),
  }));

  let summit: RideGraphModel["summit"] = null;
  if (!hrMode) {
    const top = highestBlock([...layout.blocks, ...layout.overlays.filter((o) => o.kind === "voice")]);
    if (top !== null) {
      const cx = X(top.t);
      if (cx > 6 && cx < w - 6) summit = { cx, baseY: Y(top.pct) - 2 };
    }
  }

  // The time under the unrounded now x; with no width there is no x to read it from.
  const tNow = k > 0 ? xn / k + s0 : Math.min(s0 + S, Math.max(s0, now));
  const nowTop = hrMode ? null : blockTopAt([...layout.blocks, ...layout.overlays], tNow, Y);

  return {
    width: w,
    windowStart: s0,
    windowSpan: S,
    heartRateMode: hrMode,
    ftpY: roundPx(Y(100)) + 0.5,
    ftpLabel: { x: w - 4, y: 35.5 },
    hrBand,
    blocks,
    current,
    overlays,
    ghosts: rawGhosts.length > 0 ? blockPaths(rawGhosts, X, Y, BASELINE, w) : null,
    hrTraces,
    powerTraces,
    summit,
    nowLine: { x: roundPx(xn) + 0.5, top: nowTop ?? PLOT_TOP },
    minuteLabels,
    rawBlocks: layout.blocks,
    currentBlockIndex: layout.current,
    rawOverlays: layout.overlays,
    rawGhosts,
  };
}
