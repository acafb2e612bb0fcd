// The elevation profile's picture of a route: outline, hatched ground, segment boxes, summit,
// rider position and kilometre labels. Pure; rebuilt at every drawing.

import type { RoutePoint, RouteSegment } from "../../shared/records";

export const SVG_HEIGHT = 120;
export const PLOT_TOP = 24;
export const BASELINE = 104;
const PLOT_HEIGHT = BASELINE - PLOT_TOP;
const MIN_RANGE = 10;
const FLAT_SPACING = 6.5;
const STEEP_SPACING = 1.75;
const FULL_GRADE = 10;
const STEEPNESS_EXPONENT = 0.6;
/** 12 px monospaced capitals with 0.08 em letter spacing. */
const CHAR_ADVANCE = 12 * 0.6 + 12 * 0.08;

export interface ElevationProfileInput {
  points: readonly RoutePoint[];
  segments?: readonly RouteSegment[] | null;
  currentDistance: number;
  totalDistance: number | null | undefined;
  segmentName?: string | null;
  segmentState?: string | null;
}

export interface SegmentBox {
  id: string | number;
  x1: number;
  x2: number;
  isActive: boolean;
  baseline: number;
  label: string;
  top: number;
}

export interface KmLabel {
  value: number;
  /** Horizontal centre, % of the strip's width. */
  leftPct: number;
}

export interface ElevationProfileModel {
  width: number;
  line: string;
  ground: string;
  /** Hatching path data per opacity class 0, 1, 2. */
  hatching: [string, string, string];
  riderX: number;
  summit: { cx: number; baseY: number };
  segments: SegmentBox[];
  kmLabels: KmLabel[];
}

export const HATCH_OPACITY = [0.5, 0.65, 0.8] as const;

function roundPx(v: number): number {
  return Math.floor(v + 0.5);
}

function isFiniteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** 0 on flat or falling ground, 1 from 10 % up, eased in between. */
export function gradeSteepness(gradePct: number): number {
  return (Math.min(Math.max(gradePct, 0), FULL_GRADE) / FULL_GRADE) ** STEEPNESS_EXPONENT;
}

/**
 * Vertical hatch lines whose spacing narrows and whose class rises with the gradient under them.
 * One interpolated elevation and one steepness per pixel column, found by a single forward walk
 * over the points. Lines are snapped to the device pixel grid for the given pixel ratio.
 */
export function gradeHatching(
  points: readonly RoutePoint[],
  totalDistance: number,
  width: number,
  baseline: number,
  devicePixelRatio: number | undefined,
): [string, string, string] {
  const out: [string, string, string] = ["", "", ""];
  if (points.length < 2 || !(totalDistance > 0) || !(width > 0)) return out;
  const n = Math.max(Math.ceil(width), 2);
  const m = totalDistance / width;
  const last = points.length - 1;

  const elevation = new Float64Array(n);
  let p = 0;
  for (let k = 0; k < n; k++) {
    const dk = (k + 0.5) * m;
    while (p < last - 1 && points[p + 1].dist < dk) p++;
    const a = points[p];
    const b = points[p + 1];
    const f = b.dist > a.dist ? Math.min(1, Math.max(0, (dk - a.dist) / (b.dist - a.dist))) : 0;
    elevation[k] = a.ele + (b.ele - a.ele) * f;
  }

  const h = Math.max(1, roundPx(Math.max(0.006 * totalDistance, 30) / m));
  const steepness = new Float64Array(n);
  for (let k = 0; k < n; k++) {
    const a = Math.max(k - h, 0);
    const z = Math.min(k + h, n - 1);
    const run = (z - a) * m;
    const s = run > 0 ? gradeSteepness(((elevation[z] - elevation[a]) / run) * 100) : 0;
    steepness[k] = Number.isFinite(s) ? s : 0;
  }

  const r = Math.max(isFiniteNumber(devicePixelRatio) ? devicePixelRatio : 1, 1);
  for (let x = 0.5; x < width;) {
    const s = steepness[Math.min(Math.floor(x), n - 1)];
    const drawn = roundPx((x - 0.5) * r) / r + 0.5;
    const cls = Math.min(Math.floor(s * 3), 2);
    out[cls] += `M${drawn},0V${baseline}`;
    x += FLAT_SPACING + (STEEP_SPACING - FLAT_SPACING) * s;
  }
  return out;
}

// More marks than any route needs (20 km apart that is 20,000 km): a bogus length stops here.
const MAX_KM_LABELS = 1000;

/** Kilometre marks at a round step, strictly between the start and the finish. */
export function kmLabels(totalDistance: number): KmLabel[] {
  const K = totalDistance / 1000;
  if (!(K > 0)) return [];
  const step = K > 100 ? 20 : K > 50 ? 10 : K > 20 ? 5 : K > 5 ? 2 : 1;
  const labels: KmLabel[] = [];
  for (let i = 1; i * step < K && i <= MAX_KM_LABELS; i++) {
    const value = i * step;
    labels.push({ value, leftPct: ((value * 1000) / totalDistance) * 100 });
  }
  return labels;
}

/**
 * Builds the profile, or null when there is nothing to draw: fewer than 2 usable points, or no
 * positive route length.
 */
export function buildElevationProfile(
  input: ElevationProfileInput,
  width: number,
  devicePixelRatio?: number,
): ElevationProfileModel | null {
  const L = input.totalDistance;
  const raw = Array.isArray(input.points) ? input.points : [];
  // A point without a finite height or distance cannot be placed; leave it out.
  const pts = raw.filter((p) => isFiniteNumber(p?.ele) && isFiniteNumber(p?.dist));
  if (pts.length < 2 || !isFiniteNumber(L) || L <= 0) return null;
  const w = isFiniteNumber(width) ? Math.max(0, width) : 0;

  let minE = Infinity;
  let maxE = -Infinity;
  let summit = pts[0];
  for (const p of pts) {
    if (p.ele < minE) minE = p.ele;
    if (p.ele > maxE) {
      maxE = p.ele;
      summit = p;
    }
  }
  const R = Math.max(maxE - minE, MIN_RANGE);
  const V = 1.15 * R;
  const bottom = minE - 0.05 * R;
  const X = (d: number) => (d / L) * w;
  const Y = (e: number) => BASELINE - ((e - bottom) / V) * PLOT_HEIGHT;

  const line = pts.map((p) => `${X(p.dist)},${Y(p.ele) + 0.75}`).join(" ");
  let ground = `M${X(pts[0].dist)},${BASELINE}`;
  for (const p of pts) ground += `L${X(p.dist)},${Y(p.ele)}`;
  ground += `L${X(pts[pts.length - 1].dist)},${BASELINE}Z`;

  const cur = isFiniteNumber(input.currentDistance) ? input.currentDistance : 0;
  const riderX = roundPx(Math.min(w, Math.max(0, X(cur)))) + 0.5;

  const segments: SegmentBox[] = [];
  for (const seg of Array.isArray(input.segments) ? input.segments : []) {
    if (!isFiniteNumber(seg?.startDistanceMeters) || !isFiniteNumber(seg.endDistanceMeters))
      continue;
    const x1 = roundPx(X(seg.startDistanceMeters)) + 0.5;
    const x2 = roundPx(X(seg.endDistanceMeters)) - 0.5;
    if (x2 <= x1) continue;
    const isActive = input.segmentName === seg.name && input.segmentState === "active";
    let topEle = -Infinity;
    for (const p of pts) {
      if (p.dist >= seg.startDistanceMeters && p.dist <= seg.endDistanceMeters && p.ele > topEle)
        topEle = p.ele;
    }
    const yTop = topEle > -Infinity ? Y(topEle) : PLOT_TOP;
    const baseline = Math.max(12, yTop - 11);
    const room = Math.floor((x2 - x1 - 8) / CHAR_ADVANCE);
    const name = String(seg.name ?? "").toUpperCase();
    let label = "";
    if (room >= 3) label = name.length <= room ? name : `${name.slice(0, room - 1).trimEnd()}…`;
    const top = Math.max(0.5, (label !== "" ? baseline - 12 : Math.min(24, yTop - 4)) + 0.5);
    segments.push({ id: seg.id, x1, x2, isActive, baseline, label, top });
  }

  return {
    width: w,
    line,
    ground,
    hatching: gradeHatching(pts, L, w, BASELINE, devicePixelRatio),
    riderX,
    summit: { cx: Math.min(Math.max(X(summit.dist), 6), w - 6), baseY: Y(summit.ele) - 2 },
    segments,
    kmLabels: kmLabels(L),
  };
}
