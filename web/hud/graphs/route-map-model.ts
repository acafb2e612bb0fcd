// The route map's picture: the route stretched to fill a fixed box (each axis scaled on its own),
// direction chevrons, start, summit, landmarks and the rider. Pure. The route's part (MapRoute)
// is built once per route plan and pixel ratio; a drawing adds the rider (placeMapRider).

import {
  boundingBoxSpans,
  type BoundingBox,
  type Landmark,
  type RoutePoint,
} from "../../shared/records";

export const MAP_WIDTH = 390;
export const MAP_HEIGHT = 300;
const INSET = 12;
const INNER_WIDTH = MAP_WIDTH - 2 * INSET;
const INNER_HEIGHT = MAP_HEIGHT - 2 * INSET;
export const CHEVRON_POINTS = "-6,-5 0,0 -6,5";

export interface RouteMapInput {
  boundingBox: BoundingBox | null | undefined;
  points: readonly RoutePoint[] | null | undefined;
  landmarks?: readonly Landmark[] | null;
  currentLat: number;
  currentLon: number;
}

export interface MapLandmark {
  name: string;
  x: number;
  y: number;
  onRoute: boolean;
}

export interface RouteMapModel {
  line: string;
  /** SVG transforms, one per chevron. */
  chevrons: string[];
  /** Angles in degrees, screen coordinates, for tests. */
  chevronAngles: number[];
  start: { x: number; y: number } | null;
  summit: { x: number; y: number } | null;
  landmarks: MapLandmark[];
  rider: { x: number; y: number } | null;
}

function isFiniteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** Number of chevrons: one per 80 points, at least 2, at most 5. */
export function chevronCount(points: number): number {
  return Math.min(5, Math.max(2, Math.floor(points / 80)));
}

/** How far a thinned route line may pass from a point it leaves out, in device pixels. */
const THIN_TOLERANCE = 0.02;

/**
 * The points of a polyline worth drawing: those the line must pass through so that it never
 * runs farther than `tolerance` from a point left out (a Douglas-Peucker simplification, walked
 * with a stack of its own). The first and last points always stay. A recorded track has tens of
 * points to a pixel of the map; its line keeps a few per pixel of its own length.
 */
export function thinLine(xs: Float64Array, ys: Float64Array, tolerance: number): number[] {
  const n = xs.length;
  if (n <= 2) return Array.from({ length: n }, (_, i) => i);
  const keep = new Uint8Array(n);
  keep[0] = 1;
  keep[n - 1] = 1;
  const t2 = tolerance * tolerance;
  const stack: number[] = [0, n - 1];
  while (stack.length > 0) {
    const b = stack.pop()!;
    const a = stack.pop()!;
    const ax = xs[a];
    const ay = ys[a];
    const dx = xs[b] - ax;
    const dy = ys[b] - ay;
    const len2 = dx * dx + dy * dy;
    let far = -1;
    let farD2 = t2;
    for (let i = a + 1; i < b; i++) {
      // The squared distance from point i to the segment a-b.
      let px = xs[i] - ax;
      let py = ys[i] - ay;
      if (len2 > 0) {
        const f = Math.min(1, Math.max(0, (px * dx + py * dy) / len2));
        px -= f * dx;
        py -= f * dy;
      }
      const d2 = px * px + py * py;
      if (d2 > farD2) {
        farD2 = d2;
        far = i;
      }
    }
    if (far < 0) continue;
    keep[far] = 1;
    if (far - a > 1) stack.push(a, far);
    if (b - far > 1) stack.push(far, b);
  }
  const kept: number[] = [];
  for (let i = 0; i < n; i++) if (keep[i]) kept.push(i);
  return kept;
}

/** What the map draws of the route alone; a drawing adds the rider (placeMapRider). */
export interface MapRoute extends Omit<RouteMapModel, "rider"> {
  box: BoundingBox;
  spans: { lat: number; lon: number };
}

/**
 * Builds the route's part of the map, or null when the route plan has no usable bounding box
 * (nothing can be placed). An empty route gives the box without route marks: landmarks only.
 */
export function buildMapRoute(
  boundingBox: BoundingBox | null | undefined,
  points: readonly RoutePoint[] | null | undefined,
  landmarks?: readonly Landmark[] | null,
  devicePixelRatio?: number,
): MapRoute | null {
  const box = boundingBox;
  if (!box || !isFiniteNumber(box.minLat) || !isFiniteNumber(box.maxLat)) return null;
  if (!isFiniteNumber(box.minLon) || !isFiniteNumber(box.maxLon)) return null;
  const spans = boundingBoxSpans(box);
  const x = (lon: number) => INSET + ((lon - box.minLon) / spans.lon) * INNER_WIDTH;
  const y = (lat: number) => INSET + ((box.maxLat - lat) / spans.lat) * INNER_HEIGHT;
  const r = Math.max(isFiniteNumber(devicePixelRatio) ? devicePixelRatio : 1, 1);

  const raw = Array.isArray(points) ? points : [];
  const pts = raw.filter((p) => isFiniteNumber(p?.lat) && isFiniteNumber(p?.lon));
  const c = pts.length;
  const xs = new Float64Array(c);
  const ys = new Float64Array(c);
  pts.forEach((p, i) => {
    xs[i] = x(p.lon);
    ys[i] = y(p.lat);
  });
  const line = thinLine(xs, ys, THIN_TOLERANCE / r)
    .map((i) => `${xs[i]},${ys[i]}`)
    .join(" ");

  const chevrons: string[] = [];
  const chevronAngles: number[] = [];
  if (c > 0) {
    const N = chevronCount(c);
    for (let i = 0; i < N; i++) {
      const j = Math.floor(((i + 1) / (N + 1)) * c);
      const a = Math.max(0, j - 3);
      const b = Math.min(c - 1, j + 3);
      const angle = (Math.atan2(ys[b] - ys[a], xs[b] - xs[a]) * 180) / Math.PI;
      chevronAngles.push(angle);
      chevrons.push(`translate(${xs[j]},${ys[j]}) rotate(${angle})`);
    }
  }

  let summit: RouteMapModel["summit"] = null;
  let best = -Infinity;
  pts.forEach((p, i) => {
    if (isFiniteNumber(p.ele) && p.ele > best) {
      best = p.ele;
      summit = { x: xs[i], y: ys[i] };
    }
  });

  const marks: MapLandmark[] = [];
  for (const l of Array.isArray(landmarks) ? landmarks : []) {
    if (!isFiniteNumber(l?.lat) || !isFiniteNumber(l.lon)) continue;
    const lx = x(l.lon);
    const ly = y(l.lat);
    if (lx < 0 || lx > MAP_WIDTH || ly < 0 || ly > MAP_HEIGHT) continue;
    marks.push({
      name: String(l.name ?? "").toUpperCase(),
      x: lx,
      y: ly,
      onRoute: l.onRoute === true,
    });
  }

  const start = c > 0 ? { x: xs[0], y: ys[0] } : null;
  return { box, spans, line, chevrons, chevronAngles, start, summit, landmarks: marks };
}

/** The rider on the map's projection, not held inside the box; null without a position. */
export function placeMapRider(
  route: MapRoute,
  currentLat: number,
  currentLon: number,
): RouteMapModel["rider"] {
  if (!isFiniteNumber(currentLat) || !isFiniteNumber(currentLon)) return null;
  const { box, spans } = route;
  return {
    x: INSET + ((currentLon - box.minLon) / spans.lon) * INNER_WIDTH,
    y: INSET + ((box.maxLat - currentLat) / spans.lat) * INNER_HEIGHT,
  };
}

/**
 * Builds the whole map, or null when the route plan has no usable bounding box (nothing can be
 * placed). An empty route draws the box without route marks: landmarks and the rider only.
 */
export function buildRouteMap(
  input: RouteMapInput,
  devicePixelRatio?: number,
): RouteMapModel | null {
  const route = buildMapRoute(input.boundingBox, input.points, input.landmarks, devicePixelRatio);
  if (!route) return null;
  const { box: _box, spans: _spans, ...drawn } = route;
  return { ...drawn, rider: placeMapRider(route, input.currentLat, input.currentLon) };
}
