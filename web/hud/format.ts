// Text and number formats of the HUD tiles. Pure: no UI import, no state.

import { num } from "../shared/json-values";
import { hrBandOf, type PlanInterval } from "../shared/records";

/** The dash that stands for a missing value. */
export const MISSING = "\u2014";

/** Nearest whole number, halves upward (237.5 → 238, −2.5 → −2). */
export function roundHalfUp(x: number): number {
  return Math.round(x);
}

/**
 * Fixed point with one decimal, exact decimal halves away from zero (5.25 → "5.3"), and a
 * negative value keeps its minus sign even when it rounds to zero (−0.04 → "-0.0").
 * The scaled value goes through 12 significant digits first so that binary noise
 * (0.15 is stored as 0.1499…) does not decide the rounding of a decimal half.
 */
export function oneDecimal(x: number): string {
  const abs = Math.abs(x);
  const tenths = Math.round(Number((abs * 10).toPrecision(12)));
  const whole = Math.floor(tenths / 10);
  return `${x < 0 ? "-" : ""}${whole}.${tenths - whole * 10}`;
}

export type DurationUnit = "h" | "m" | "s";
export interface DurationGroup {
  value: number;
  unit: DurationUnit;
}

/** Groups of the duration display: hours and minutes only when they carry something. */
export function durationGroups(seconds: number): DurationGroup[] {
  const r = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const hours = Math.floor(r / 3600);
  const minutes = Math.floor((r % 3600) / 60);
  const out: DurationGroup[] = [];
  if (hours > 0) out.push({ value: hours, unit: "h" });
  if (hours > 0 || minutes > 0) out.push({ value: minutes, unit: "m" });
  out.push({ value: r % 60, unit: "s" });
  return out;
}

const two = (n: number) => (n < 10 ? `0${n}` : `${n}`);

/** H:MM:SS from one hour on, MM:SS below. Negative time reads as 0. */
export function clockText(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = Math.floor(s % 60);
  return hours > 0 ? `${hours}:${two(minutes)}:${two(secs)}` : `${two(minutes)}:${two(secs)}`;
}

export type DriftLevel = "on" | "drift" | "off";

/** Within 5 is on, within 15 drift, else off; both ends inclusive, raw numbers. */
export function driftLevel(value: number, target: number): DriftLevel {
  const d = Math.abs(value - target);
  if (d <= 5) return "on";
  if (d <= 15) return "drift";
  return "off";
}

/** "5:00", "12:30", "60:00" from a minute on; "45s" below. */
export function nextDurationText(durationSeconds: number): string {
  const d =
    Number.isFinite(durationSeconds) && durationSeconds > 0 ? Math.floor(durationSeconds) : 0;
  const minutes = Math.floor(d / 60);
  const secs = d % 60;
  return minutes >= 1 ? `${minutes}:${two(secs)}` : `${secs}s`;
}

/**
 * One line announcing a plan interval: label, target, and (unless compact) its duration,
 * as in "Threshold 238W · 5:00". A heart-rate target wins over a power target; without an
 * FTP above 0 power shows in % of FTP.
 */
export function nextIntervalText(
  interval: PlanInterval,
  ftp: number | null,
  compact: boolean,
): string {
  const band = hrBandOf(interval);
  let target: string;
  if (band !== null) {
    target = band.high !== null ? `${band.low}\u2013${band.high} BPM` : `${band.low}+ BPM`;
  } else {
    const start = num(interval.powerStartPct) ?? 0;
    const end = num(interval.powerEndPct) ?? start;
    const watts = ftp !== null && ftp > 0;
    // pct * ftp / 100 is exact for whole inputs, so halves round up as they should (115 % of 210).
    const show = (pct: number) => roundHalfUp(watts ? (pct * ftp) / 100 : pct);
    const unit = watts ? "W" : "%";
    target = start !== end ? `${show(start)}\u2013${show(end)}${unit}` : `${show(start)}${unit}`;
  }
  const label = typeof interval.label === "string" ? interval.label : "";
  const text = label !== "" ? `${label} ${target}` : target;
  if (compact) return text;
  return `${text} \u00b7 ${nextDurationText(num(interval.durationSeconds) ?? 0)}`;
}

/** Middle of a closed band to the nearest whole number, or the low bound with "+". */
export function heartRateTargetText(low: number, high: number | null): string {
  return high !== null ? `${roundHalfUp((low + high) / 2)}` : `${low}+`;
}

export interface ConnectionBadgeLook {
  icon: "wifi" | "cloud";
  stale: boolean;
  title: string;
  label: string;
}

/** The icon follows the transport; staleness changes only colour and texts. */
export function connectionBadgeLook(transport: unknown, feedStale: unknown): ConnectionBadgeLook {
  const lan = transport === "lan";
  const stale = feedStale === true;
  const icon = lan ? "wifi" : "cloud";
  if (stale) {
    return {
      icon,
      stale,
      title: "Reconnecting \u2014 feed quiet, clock still running",
      label: "Reconnecting, feed quiet",
    };
  }
  if (lan)
    return { icon, stale, title: "Live \u2014 local network", label: "Live local connection" };
  return {
    icon,
    stale,
    title: "Relayed \u2014 via server (1\u20132s delay)",
    label: "Relayed connection",
  };
}
