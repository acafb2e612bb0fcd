// The elevation profile's picture of a route: outline, hatched ground, segment boxes, summit,
// rider position and kilometre labels. Pure. What depends only on the route plan, the width and
// the pixel ratio (ProfileRoute) is built once for them; a drawing adds the rider's line and the
// emphasised segment (placeRider), so its cost does not grow with the route's points.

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
 * The points of a polyline worth drawing at pixel ratio `r`: of each run of consecutive points
 * whose x falls in one device pixel column, the first, the highest, the lowest and the last, in
 * their order. The line still passes through every extreme of every column, so it covers the
 * pixels the whole line covers; a recorded track's hundred points a column become four.
 */
export function columnExtremes(xs: Float64Array, ys: Float64Array, r: number): number[] {
  const kept: number[] = [];
  const n = xs.length;
  let i = 0;
  while (i < n) {
    const column = Math.floor(xs[i] * r);
    let lo = i;
    let hi = i;
    let j = i + 1;
    for (; j < n && Math.floor(xs[j] * r) === column; j++) {
      if (ys[j] < ys[lo]) lo = j;
      if (ys[j] > ys[hi]) hi = j;
    }
    const last = j - 1;
    kept.push(i);
    const a = Math.min(lo, hi);
    const b = Math.max(lo, hi);
    if (a !== i) kept.push(a);
    if (b !== a && b !== i) kept.push(b);
    if (last !== b && last !== i) kept.push(last);
    i = j;
  }
  return kept;
}

/**
 * For each [from, to] range of distances, the highest elevation of the points whose distance
 * lies within it (both ends included), or -Infinity for none: one sort of the points by distance
 * (none when they come in order, as routes do) and a range-maximum tree over them, so the cost
 * grows with the points plus the ranges, never with their product.
 */
export function highestWithin(
  points: readonly RoutePoint[],
  ranges: readonly (readonly [number, number])[],
): number[] {
  const n = points.length;
  let order: number[] | null = null;
  for (let i = 1; i < n; i++) {
    if (points[i].dist < points[i - 1].dist) {
      order = Array.from({ length: n }, (_, k) => k).sort(
        (a, b) => points[a].dist - points[b].dist,
      );
      break;
    }
  }
  const dist = new Float64Array(n);
  const tree = new Float64Array(2 * n);
  for (let k = 0; k < n; k++) {
    const p = points[order ? order[k] : k];
    dist[k] = p.dist;
    tree[n + k] = p.ele;
  }
  for (let k = n - 1; k > 0; k--) tree[k] = Math.max(tree[2 * k], tree[2 * k + 1]);
  // The first index whose distance is at least (or, `after`, above) d.
  const bound = (d: number, after: boolean) => {
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (after ? dist[mid] <= d : dist[mid] < d) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  return ranges.map(([from, to]) => {
    let lo = bound(from, false) + n;
    let hi = bound(to, true) + n; // one past the last
    let best = -Infinity;
    while (lo < hi) {
      if (lo & 1) best = Math.max(best, tree[lo++]);
      if (hi & 1) best = Math.max(best, tree[--hi]);
      lo >>= 1;
      hi >>= 1;
    }
    return best;
  });
}

/** A segment's box as the route alone places it; whether it is emphasised comes per drawing. */
export interface RouteBox extends Omit<SegmentBox, "isActive"> {
  name: unknown;
}

/**
 * What the profile draws of the route alone, for one width and pixel ratio: everything but the
 * rider's line and which segment is emphasised. A drawing whose plan, width and pixel ratio are
 * those of the last one draws from the same ProfileRoute.
 */
export interface ProfileRoute {
  width: number;
  totalDistance: number;
  line: string;
  ground: string;
  hatching: [string, string, string];
  summit: { cx: number; baseY: number };
  boxes: RouteBox[];
  kmLabels: KmLabel[];
}

/**
 * Builds the route's part of the profile, or null when there is nothing to draw: fewer than 2
 * usable points, or no positive route length.
 */
export function buildProfileRoute(
  points: readonly RoutePoint[] | null | undefined,
  segments: readonly RouteSegment[] | null | undefined,
  totalDistance: number | null | undefined,
  width: number,
  devicePixelRatio?: number,
): ProfileRoute | null {
  const L = totalDistance;
  const raw = Array.isArray(points) ? points : [];
  // A point without a finite height or distance cannot be placed; leave it out.
  const pts = raw.filter((p) => isFiniteNumber(p?.ele) && isFiniteNumber(p?.dist));
  if (pts.length < 2 || !isFiniteNumber(L) || L <= 0) return null;
  const w = isFiniteNumber(width) ? Math.max(0, width) : 0;
  const r = Math.max(isFiniteNumber(devicePixelRatio) ? devicePixelRatio : 1, 1);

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

  const xs = new Float64Array(pts.length);
  const ys = new Float64Array(pts.length);
  pts.forEach((p, i) => {
    xs[i] = X(p.dist);
    ys[i] = Y(p.ele);
  });
  const kept = columnExtremes(xs, ys, r);
  const line = kept.map((i) => `${xs[i]},${ys[i] + 0.75}`).join(" ");
  const ground = `M${xs[0]},${BASELINE}L${kept.map((i) => `${xs[i]},${ys[i]}`).join("L")}L${
    xs[xs.length - 1]
  },${BASELINE}Z`;

  const segs = (Array.isArray(segments) ? segments : []).filter(
    (seg) => isFiniteNumber(seg?.startDistanceMeters) && isFiniteNumber(seg.endDistanceMeters),
  );
  const tops = highestWithin(
    pts,
    segs.map((seg) => [seg.startDistanceMeters, seg.endDistanceMeters] as const),
  );
  const boxes: RouteBox[] = [];
  segs.forEach((seg, k) => {
    const x1 = roundPx(X(seg.startDistanceMeters)) + 0.5;
    const x2 = roundPx(X(seg.endDistanceMeters)) - 0.5;
    if (x2 <= x1) return;
    const topEle = tops[k];
    const yTop = topEle > -Infinity ? Y(topEle) : PLOT_TOP;
    const baseline = Math.max(12, yTop - 11);
    const room = Math.floor((x2 - x1 - 8) / CHAR_ADVANCE);
    const name = String(seg.name ?? "").toUpperCase();
    let label = "";
    if (room >= 3) label = name.length <= room ? name : `${name.slice(0, room - 1).trimEnd()}…`;
    const top = Math.max(0.5, (label !== "" ? baseline - 12 : Math.min(24, yTop - 4)) + 0.5);
    boxes.push({ id: seg.id, name: seg.name, x1, x2, baseline, label, top });
  });

  return {
    width: w,
    totalDistance: L,
    line,
    ground,
    hatching: gradeHatching(pts, L, w, BASELINE, devicePixelRatio),
    summit: { cx: Math.min(Math.max(X(summit.dist), 6), w - 6), baseY: Y(summit.ele) - 2 },
    boxes,
    kmLabels: kmLabels(L),
  };
}

/** The rider's line on a pixel centre, and the boxes with the named active segment emphasised. */
export function placeRider(
  route: ProfileRoute,
  currentDistance: number,
  segmentName?: string | null,
  segmentState?: string | null,
): { riderX: number; segments: SegmentBox[] } {
  const w = route.width;
  const cur = isFiniteNumber(currentDistance) ? currentDistance : 0;
  const riderX = roundPx(Math.min(w, Math.max(0, (cur / route.totalDistance) * w))) + 0.5;
  const segments = route.boxes.map(({ name, ...box }) => ({
    ...box,
    isActive: segmentName === name && segmentState === "active",
  }));
  return { riderX, segments };
}

/**
 * Builds the whole profile, or null when there is nothing to draw: fewer than 2 usable points,
 * or no positive route length.
 */
export function buildElevationProfile(
  input: ElevationProfileInput,
  width: number,
  devicePixelRatio?: number,
): ElevationProfileModel | null {
  const route = buildProfileRoute(
    input.points,
    input.segments,
    input.totalDistance,
    width,
    devicePixelRatio,
  );
  if (!route) return null;
  const { riderX, segments } = placeRider(
    route,
    input.currentDistance,
    input.segmentName,
    input.segmentState,
  );
  const { boxes: _boxes, totalDistance: _total, ...drawn } = route;
  return { ...drawn, riderX, segments };
}
