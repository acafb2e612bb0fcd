// Graph blocks: the pieces from which the ride graph draws a workout. Pure functions, no state;
// the caller hands in its own coordinate mappings.

import { isFreeInterval, type PlanInterval } from "../../shared/records";

export type OverlayKind = "kj-live" | "kj" | "voice";

/** A stretch of ride time (s) with a straight top from `p0` to `p1` (% of FTP). */
export interface GraphBlock {
  t0: number;
  t1: number;
  p0: number;
  p1: number;
  /** Only on overlay blocks. */
  kind?: OverlayKind;
}

/** Path data: one closed outline per drawn block, one open top line per drawn block. */
export interface BlockPaths {
  shapes: string;
  edges: string;
}

export interface HighestBlock {
  /** s, the middle of the block */
  t: number;
  /** %, the higher of the block's two powers */
  pct: number;
}

const GAP_INSET = 0.75;
const MAX_RADIUS = 1;

function continues(last: PlanInterval, next: PlanInterval): boolean {
  if (
    last.powerStartPct === last.powerEndPct &&
    next.powerStartPct === last.powerStartPct &&
    next.powerEndPct === last.powerEndPct
  ) {
    return true;
  }
  if (last.durationSeconds <= 0 || next.durationSeconds <= 0) return false;
  if (!(Math.abs(last.powerEndPct - next.powerStartPct) < 1e-6)) return false;
  const slopeLast = (last.powerEndPct - last.powerStartPct) / last.durationSeconds;
  const slopeNext = (next.powerEndPct - next.powerStartPct) / next.durationSeconds;
  return Math.abs(slopeLast - slopeNext) < 1e-6;
}

/**
 * Joins consecutive intervals that continue one another (same label, type and free flag, and a
 * power that carries on without a step or a change of slope) into one. The input is not changed.
 */
export function mergeBaseIntervals(intervals: readonly PlanInterval[]): PlanInterval[] {
  const out: PlanInterval[] = [];
  for (const next of intervals) {
    const last = out[out.length - 1];
    if (
      last !== undefined &&
      (last.label ?? undefined) === (next.label ?? undefined) &&
      (last.intervalType ?? undefined) === (next.intervalType ?? undefined) &&
      isFreeInterval(last) === isFreeInterval(next) &&
      continues(last, next)
    ) {
      out[out.length - 1] = {
        ...last,
        durationSeconds: last.durationSeconds + next.durationSeconds,
        powerEndPct: next.powerEndPct,
      };
    } else {
      out.push(next);
    }
  }
  return out;
}

/**
 * Path data for a row of blocks with 1.5 px gaps between neighbours and softly rounded top
 * corners. Insets follow each block's position in the whole array, also for blocks the filter
 * rejects, so a row drawn in several passes with complementary filters lines up exactly.
 * `alone` insets both sides of every block (an overlay drawn by itself).
 */
export function blockPaths(
  blocks: readonly GraphBlock[],
  x: (t: number) => number,
  y: (p: number) => number,
  baseline: number,
  width: number,
  filter: (b: GraphBlock, i: number) => boolean = () => true,
  alone = false,
): BlockPaths {
  let shapes = "";
  let edges = "";
  blocks.forEach((b, i) => {
    if (!filter(b, i)) return;
    if (!(b.t1 > b.t0)) return;
    const xa = x(b.t0);
    const xb = x(b.t1);
    if (!Number.isFinite(xa) || !Number.isFinite(xb)) return;
    if (xb < -2 || xa > width + 2) return;
    const xL = alone || i > 0 ? xa + GAP_INSET : xa;
    const xR = alone || i < blocks.length - 1 ? xb - GAP_INSET : xb;
    if (xR <= xL) return;
    const ya = y(b.p0);
    const yz = y(b.p1);
    if (!Number.isFinite(ya) || !Number.isFinite(yz)) return;
    const m = (yz - ya) / Math.max(1, xR - xL);
    const r = Math.min(MAX_RADIUS, (xR - xL) / 2);
    shapes +=
      `M${xL},${baseline}L${xL},${ya + r}Q${xL},${ya} ${xL + r},${ya + m * r}` +
      `L${xR - r},${yz - m * r}Q${xR},${yz} ${xR},${yz + r}L${xR},${baseline}Z`;
    edges += `M${xL + r / 2},${ya + (m * r) / 2 + GAP_INSET}L${xR - r / 2},${yz - (m * r) / 2 + GAP_INSET}`;
  });
  return { shapes, edges };
}

/** The block with the greatest mean power (the earlier on a tie), or null when none has length. */
export function highestBlock(blocks: readonly GraphBlock[]): HighestBlock | null {
  let best: GraphBlock | null = null;
  let bestMean = -Infinity;
  for (const b of blocks) {
    if (!(b.t1 > b.t0)) continue;
    const mean = (b.p0 + b.p1) / 2;
    if (mean > bestMean) {
      best = b;
      bestMean = mean;
    }
  }
  return best === null ? null : { t: (best.t0 + best.t1) / 2, pct: Math.max(best.p0, best.p1) };
}

const ZONES: readonly [number, string][] = [
  [56, "#6B7280"],
  [76, "#22C55E"],
  [91, "#EAB308"],
  [106, "#F97316"],
  [121, "#EF4444"],
  [151, "#A855F7"],
];

/** Training-zone colour of a power in % of FTP; above the top zone it falls back to grey. */
export function zoneColour(pct: number): string {
  for (const [below, colour] of ZONES) if (pct < below) return colour;
  return "#6B7280";
}

/**
 * The highest screen y (smallest value) of the block tops over time t, borders inclusive, or null
 * when no block covers t.
 */
export function blockTopAt(
  blocks: readonly GraphBlock[],
  t: number,
  y: (p: number) => number,
): number | null {
  let top: number | null = null;
  for (const b of blocks) {
    if (!(b.t1 > b.t0) || t < b.t0 || t > b.t1) continue;
    const yt = y(b.p0 + ((b.p1 - b.p0) * (t - b.t0)) / (b.t1 - b.t0));
    if (Number.isFinite(yt) && (top === null || yt < top)) top = yt;
  }
  return top;
}
