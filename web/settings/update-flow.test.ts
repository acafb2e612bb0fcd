import { describe, expect, it, vi } from "vitest";
import {
  applyReport,
  failureMessage,
  runUpdateCheck,
  START_VIEW,
  type ReportOrigin,
  type UpdateServices,
  type UpdateState,
  type UpdateStateName,
  type UpdateView,
} from "./update-flow";

const install = async () => {};
const shownOf: Record<string, UpdateState | null> = {
  none: null,
  checking: { state: "checking" },
  "up-to-date": { state: "up-to-date" },
  error: { state: "error", message: "offline" },
  available: { state: "available", version: "0.5.0", install },
  downloading: { state: "downloading" },
};
const reports: Array<[string, UpdateState, ReportOrigin]> = [
  ["checking", { state: "checking" }, "check"],
  ["up-to-date", { state: "up-to-date" }, "check"],
  ["available", { state: "available", version: "0.6.0", install }, "check"],
  ["check error", { state: "error", message: "timed out" }, "check"],
  ["downloading", { state: "downloading" }, "install"],
  ["install error", { state: "error", message: "bad signature" }, "install"],
];
// One letter per report above, in order: R, the report is shown afterwards; =, the shown state
// stays.
const table: Record<string, string> = {
  none: "RRRRRR",
  checking: "RRRRRR",
  "up-to-date": "RRRRRR",
  error: "RRRRRR",
  available: "=RR=RR",
  downloading: "=RR=RR",
};

describe("the reporter", () => {
  for (const [shownName, row] of Object.entries(table)) {
    [...row].forEach((expected, i) => {
      const [reportName, report, origin] = reports[i];
      const outcome = expected === "R" ? "the report" : "unchanged";
      it(`${shownName} × ${reportName} (${origin}) → ${outcome}`, () => {
        const shown = shownOf[shownName];
        const after = applyReport({ shown, install: null }, report, origin);
        expect(after.shown).toBe(expected === "R" ? report : shown);
      });
    });
  }

  it("holds the install action of the latest offer, whatever is shown later", () => {
    const first = async () => {};
    const second = async () => {};
    const steps: Array<[UpdateState, ReportOrigin]> = [
      [{ state: "available", version: "0.5.0", install: first }, "check"],
      [{ state: "checking" }, "check"],
      [{ state: "available", version: "0.5.1", install: second }, "check"],
      [{ state: "downloading" }, "install"],
      [{ state: "up-to-date" }, "check"],
      [{ state: "error", message: "x" }, "install"],
    ];
    const seen: Array<UpdateView["install"]> = [];
    let view = START_VIEW;
    for (const [r, o] of steps) {
      view = applyReport(view, r, o);
      seen.push(view.install);
    }
    expect(seen).toEqual([first, first, second, second, second, second]);
  });
});

describe("one check and its install action", () => {
  const record = () => {
    const reports: Array<[UpdateStateName, ReportOrigin, string?]> = [];
    const report = (r: UpdateState, o: ReportOrigin) => reports.push([r.state, o, r.message]);
    return { reports, report };
  };

  it("reports checking, then the offer, whose install downloads and restarts", async () => {
    const { reports, report } = record();
    const downloadAndInstall = vi.fn(async () => {});
    const services: UpdateServices = {
      check: async () => ({ version: "0.5.0", downloadAndInstall }),
      restart: vi.fn(async () => {}),
    };
    const offers: UpdateState[] = [];
    await runUpdateCheck((r, o) => {
      if (r.state === "available") offers.push(r);
      report(r, o);
    }, services);
    expect(offers[0].version).toBe("0.5.0");
    await offers[0].install!();
    expect(downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(services.restart).toHaveBeenCalledTimes(1);
    expect(reports).toEqual([
      ["checking", "check", undefined],
      ["available", "check", undefined],
      ["downloading", "install", undefined],
    ]);
  });

  it("reports an offer that can never be installed here as an error with its reason", async () => {
    const seen: Array<[UpdateState, ReportOrigin]> = [];
    const downloadAndInstall = vi.fn(async () => {});
    const why = "cannot write to the folder of the executable (/usr/bin): Permission denied";
    await runUpdateCheck((r, o) => seen.push([r, o]), {
      check: async () => ({ version: "0.5.0", cannotInstall: why, downloadAndInstall }),
      restart: async () => {},
    });
    expect(seen).toEqual([
      [{ state: "checking" }, "check"],
      [{ state: "error", message: why, reason: why }, "check"],
    ]);
    expect(downloadAndInstall).not.toHaveBeenCalled();
  });

  it("reports up-to-date when nothing newer is offered", async () => {
    const { reports, report } = record();
    await runUpdateCheck(report, { check: async () => null, restart: async () => {} });
    expect(reports.map((r) => r[0])).toEqual(["checking", "up-to-date"]);
  });

  const offering = (downloadAndInstall: () => Promise<void>) => async () => ({
    version: "0.5.0",
    downloadAndInstall,
  });
  const ok = async () => {};
  it.each<[string, UpdateServices, ReportOrigin, string]>([
    [
      "check",
      { check: () => Promise.reject(new Error("offline")), restart: ok },
      "check",
      "offline",
    ],
    [
      "download",
      { check: offering(() => Promise.reject("bad signature")), restart: ok },
      "install",
      "bad signature",
    ],
    [
      "restart",
      { check: offering(ok), restart: () => Promise.reject("cannot restart: EACCES") },
      "install",
      "cannot restart: EACCES",
    ],
  ])("reports a failed %s as an error of its origin", async (_, services, origin, message) => {
    const { reports, report } = record();
    let offer: UpdateState | undefined;
    const keep = (r: UpdateState, o: ReportOrigin) => {
      if (r.state === "available") offer = r;
      report(r, o);
    };
    await runUpdateCheck(keep, services);
    await offer?.install?.();
    expect(reports.at(-1)).toEqual(["error", origin, message]);
  });

  it("reads a failure's message from an error object, else its text form", () => {
    expect([new Error("boom"), "text", 42, null].map(failureMessage)).toEqual([
      "boom",
      "text",
      "42",
      "null",
    ]);
  });
});
