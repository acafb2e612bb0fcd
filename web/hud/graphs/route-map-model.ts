// The route map's picture: the route stretched to fill a fixed box (each axis scaled on its own),
// direction chevrons, start, summit, landmarks and the rider. Pure; rebuilt at every drawing.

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

/**
 * Builds the map, or null when the route plan has no usable bounding box (nothing can be placed).
 * An empty route draws the box without route marks: landmarks and the rider only.
 */
export function buildRouteMap(input: RouteMapInput): RouteMapModel | null {
  const box = input.boundingBox;
  if (!box || !isFiniteNumber(box.minLat) || !isFiniteNumber(box.maxLat)) return null;
  if (!isFiniteNumber(box.minLon) || !isFiniteNumber(box.maxLon)) return null;
  const { lat: dLat, lon: dLon } = boundingBoxSpans(box);
  const x = (lon: number) => INSET + ((lon - box.minLon) / dLon) * INNER_WIDTH;
  const y = (lat: number) => INSET + ((box.maxLat - lat) / dLat) * INNER_HEIGHT;

  const raw = Array.isArray(input.points) ? input.points : [];
  const pts = raw.filter((p) => isFiniteNumber(p?.lat) && isFiniteNumber(p?.lon));
  const xy = pts.map((p) => ({ x: x(p.lon), y: y(p.lat) }));
  const line = xy.map((p) => `${p.x},${p.y}`).join(" ");

  const chevrons: string[] = [];
  const chevronAngles: number[] = [];
  const c = xy.length;
  if (c > 0) {
    const N = chevronCount(c);
    for (let i = 0; i < N; i++) {
      const j = Math.floor(((i + 1) / (N + 1)) * c);
      const a = xy[Math.max(0, j - 3)];
      const b = xy[Math.min(c - 1, j + 3)];
      const angle = (Math.atan2(b.y - a.y, b.x - a.x) * 180) / Math.PI;
      chevronAngles.push(angle);
      chevrons.push(`translate(${xy[j].x},${xy[j].y}) rotate(${angle})`);
    }
  }

  let summit: RouteMapModel["summit"] = null;
  let best = -Infinity;
  pts.forEach((p, i) => {
    if (isFiniteNumber(p.ele) && p.ele > best) {
      best = p.ele;
      summit = xy[i];
    }
  });

  const landmarks: MapLandmark[] = [];
  for (const l of Array.isArray(input.landmarks) ? input.landmarks : []) {
    if (!isFiniteNumber(l?.lat) || !isFiniteNumber(l.lon)) continue;
    const lx = x(l.lon);
    const ly = y(l.lat);
    if (lx < 0 || lx > MAP_WIDTH || ly < 0 || ly > MAP_HEIGHT) continue;
    landmarks.push({
      name: String(l.name ?? "").toUpperCase(),
      x: lx,
      y: ly,
      onRoute: l.onRoute === true,
    });
  }

  const rider =
    isFiniteNumber(input.currentLat) && isFiniteNumber(input.currentLon)
      ? { x: x(input.currentLon), y: y(input.currentLat) }
      : null;

  return { line, chevrons, chevronAngles, start: xy[0] ?? null, summit, landmarks, rider };
}
