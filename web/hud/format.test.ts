import { describe, expect, it } from "vitest";
import type { PlanInterval } from "../shared/records";
import {
  clockText,
  connectionBadgeLook,
  driftLevel,
  durationGroups,
  heartRateTargetText,
  nextIntervalText,
  oneDecimal,
} from "./format";

describe("one decimal", () => {
  it.each([
    [5.25, "5.3"],
    [-5.25, "-5.3"],
    [-0.04, "-0.0"],
    [0.15, "0.2"], // a decimal half stored a hair below .15 still rounds up
    [1.005, "1.0"],
    [0, "0.0"],
    [12.345, "12.3"],
    [45.6, "45.6"],
    [9.96, "10.0"],
  ])("%s → %s", (x, text) => expect(oneDecimal(x)).toBe(text));
});

describe("duration display groups", () => {
  const show = (s: number) =>
    durationGroups(s)
      .map((g) => `${g.value}${g.unit}`)
      .join(" ");
  it.each([
    [0, "0s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [3600, "1h 0m 0s"],
    [3725, "1h 2m 5s"],
    [-5, "0s"],
  ])("%s s → %s", (s, text) => expect(show(s)).toBe(text));
});

describe("clock text", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [45296, "12:34:56"],
    [-3, "00:00"],
  ])("%s s → %s", (s, text) => expect(clockText(s)).toBe(text));
});

describe("drift level", () => {
  it.each([
    [255, 250, "on"],
    [250, 255, "on"],
    [255.01, 250, "drift"],
    [244, 250, "drift"],
    [265, 250, "drift"],
    [265.01, 250, "off"],
    [230, 250, "off"],
  ] as const)("%s against %s is %s", (v, t, level) => expect(driftLevel(v, t)).toBe(level));
});

describe("next-interval text", () => {
  const iv = (over: Partial<PlanInterval>): PlanInterval => ({
    durationSeconds: 300,
    powerStartPct: 95,
    powerEndPct: 95,
    ...over,
  });
  it.each([
    ["no FTP gives %", iv({}), null, false, "95% · 5:00"],
    ["label leads", iv({ label: "Threshold" }), 250, false, "Threshold 238W · 5:00"],
    [
      "an exact half rounds up",
      iv({ powerStartPct: 115, powerEndPct: 115 }),
      210,
      false,
      "242W · 5:00",
    ],
    ["an FTP of 0 gives %", iv({}), 0, false, "95% · 5:00"],
    [
      "a range whenever start and end differ",
      iv({ powerStartPct: 70, powerEndPct: 90 }),
      250,
      false,
      "175–225W · 5:00",
    ],
    [
      "a range in %",
      iv({ powerStartPct: 70, powerEndPct: 90, intervalType: "steady" }),
      null,
      false,
      "70–90% · 5:00",
    ],
    [
      "closed heart-rate band",
      iv({ hrTargetLowBpm: 120, hrTargetHighBpm: 140 }),
      250,
      false,
      "120–140 BPM · 5:00",
    ],
    ["open band wins over power", iv({ hrTargetLowBpm: 150 }), 250, false, "150+ BPM · 5:00"],
    ["compact leaves the duration off", iv({ label: "Base" }), null, true, "Base 95%"],
    ["empty label", iv({ label: "" }), null, false, "95% · 5:00"],
    ["90 s", iv({ durationSeconds: 90 }), null, false, "95% · 1:30"],
    ["59 s", iv({ durationSeconds: 59 }), null, false, "95% · 59s"],
    ["60 s", iv({ durationSeconds: 60 }), null, false, "95% · 1:00"],
    ["3600 s", iv({ durationSeconds: 3600 }), null, false, "95% · 60:00"],
    ["750 s", iv({ durationSeconds: 750 }), null, false, "95% · 12:30"],
  ])("%s", (_name, interval, ftp, compact, text) => {
    expect(nextIntervalText(interval, ftp, compact)).toBe(text);
  });
});

describe("heart-rate target text", () => {
  it.each([
    [140, 160, "150"],
    [140, 161, "151"],
    [140, null, "140+"],
  ])("%s..%s → %s", (low, high, text) => expect(heartRateTargetText(low, high)).toBe(text));
});

describe("connection badge", () => {
  it.each([
    [
      "lan",
      true,
      "wifi",
      true,
      "Reconnecting — feed quiet, clock still running",
      "Reconnecting, feed quiet",
    ],
    [
      "server",
      true,
      "cloud",
      true,
      "Reconnecting — feed quiet, clock still running",
      "Reconnecting, feed quiet",
    ],
    ["lan", false, "wifi", false, "Live — local network", "Live local connection"],
    ["server", false, "cloud", false, "Relayed — via server (1–2s delay)", "Relayed connection"],
    [
      "bluetooth",
      undefined,
      "cloud",
      false,
      "Relayed — via server (1–2s delay)",
      "Relayed connection",
    ],
  ])("%s, stale %s", (transport, stale, icon, isStale, title, label) => {
    expect(connectionBadgeLook(transport, stale)).toEqual({ icon, stale: isStale, title, label });
  });
});
