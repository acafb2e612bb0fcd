// Geometry of the drawing pieces shared by the HUD graphs: the seeded wavy shadow band that keeps
// pale ink readable over any desktop, and the placement of the summit glyph. Pure, no state: the
// band's generator is created afresh for every drawing, so equal inputs give an equal band.

import { SUMMIT_BASE_Y, SUMMIT_HEIGHT, SUMMIT_WIDTH } from "./summit-outline";

/** The published mulberry32 generator: each call gives a number in [0, 1). */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export interface ShadowBandInput {
  width: number;
  height: number;
  meanFromBottom: number;
  depth?: number;
  softness?: number;
  seed: number;
}

export interface ShadowBandModel {
  /** SVG width: the band width, at least 1. */
  width: number;
  height: number;
  path: string;
  /** Blur filter region in user space. */
  filter: { x: number; y: number; width: number; height: number };
  /** Gaussian blur standard deviations, horizontal and vertical. */
  blurX: number;
  blurY: number;
  /** The crest and trough points of the wave, for tests. */
  points: { x: number; y: number }[];
}

export const BAND_DEFAULT_DEPTH = 32;
export const BAND_DEFAULT_SOFTNESS = 7;

function finiteOr(v: number | undefined, fallback: number): number {
  return v !== undefined && Number.isFinite(v) ? v : fallback;
}

/**
 * Builds the band: a wave of alternating crests and troughs joined by cubic curves with
 * horizontal tangents, running from at or left of the blur margin to beyond it on the right,
 * closed down below the bottom edge. The order of the generator draws is part of the contract.
 */
export function shadowBand(input: ShadowBandInput): ShadowBandModel {
  const W = Math.max(finiteOr(input.width, 0), 1);
  const h = finiteOr(input.height, 0);
  const m = finiteOr(input.meanFromBottom, 0);
  const d = finiteOr(input.depth, BAND_DEFAULT_DEPTH);
  const s = finiteOr(input.softness, BAND_DEFAULT_SOFTNESS);
  const g = 4 * s;
  const rand = mulberry32(finiteOr(input.seed, 0));

  const amplitude = Math.min(d, 0.07 * W) * (0.75 + 0.25 * rand());
  const wavelength = W / (0.8 + 0.5 * rand());
  let skew = 0.1 + 0.15 * rand();
  if (!(rand() < 0.5)) skew = -skew;
  let crest = rand() < 0.5;
  const run = (fromCrest: boolean) => (wavelength / 2) * (fromCrest ? 1 - skew : 1 + skew);

  const y0 = h - m;
  const points: { x: number; y: number }[] = [];
  let x = -g - rand() * run(crest);
  // Runs are at least 0.375 × W / 1.3 long, so the walk always ends.
  for (;;) {
    points.push({ x, y: crest ? y0 - amplitude / 2 : y0 + amplitude / 2 });
    if (x > W + g) break;
    x += run(crest);
    crest = !crest;
  }

  const first = points[0];
  const last = points[points.length - 1];
  let path = `M${first.x},${first.y}`;
  for (let i = 1; i < points.length; i++) {
    const p = points[i - 1];
    const c = points[i];
    const span = c.x - p.x;
    const a = 0.34 + 0.08 * rand();
    const b = 0.34 + 0.08 * rand();
    path += `C${p.x + span * a},${p.y} ${c.x - span * b},${c.y} ${c.x},${c.y}`;
  }
  path += `L${last.x},${h + g}L${first.x},${h + g}Z`;

  return {
    width: W,
    height: h,
    path,
    filter: { x: -g, y: -g, width: W + 2 * g, height: h + 2 * g },
    blurX: 0.7 * s,
    blurY: s,
    points,
  };
}

/**
 * Transform that scales the glyph's outline to `height` px with its base on `baseY` and its
 * design box centred on `cx`.
 */
export function summitTransform(cx: number, baseY: number, height = 6): string {
  const q = height / SUMMIT_HEIGHT;
  return `translate(${cx - (SUMMIT_WIDTH / 2) * q},${baseY - SUMMIT_BASE_Y * q}) scale(${q})`;
}

/** Drawn width of a glyph of the given height. */
export function summitWidth(height = 6): number {
  return (SUMMIT_WIDTH * height) / SUMMIT_HEIGHT;
}
