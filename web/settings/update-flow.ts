// The settings page's side of updates: one check, the install action it offers, and the rule by
// which the reports of checks and installs replace what the footer shows. Pure: the updater and
// the restart come in as services, so nothing here touches the host or a component.
//
// Checks are not serialised: every trigger starts one, and the reports of all of them go through
// the same reporter in the order in which they come.

export type UpdateStateName = "checking" | "up-to-date" | "available" | "downloading" | "error";

/** Downloads and installs one offered release, then restarts; reports through its reporter. */
export type InstallAction = () => Promise<void>;

/** What the update footer draws: its `state`, and with an error its `reason` if it has one. */
export interface UpdateState {
  state: UpdateStateName;
  /** With "available": the offered version. */
  version?: string;
  /** With "available": installs that release. */
  install?: InstallAction;
  /** With "error": the failure's message. */
  message?: string;
  /**
   * With "error" of a check whose offer can never be installed here (the executable's folder
   * takes no new files): why, which the error row shows after "Update failed". Other failures
   * have none; their message is not shown.
   */
  reason?: string;
}

/** Who made a report: an update check, or an install action. */
export type ReportOrigin = "check" | "install";

export type Reporter = (report: UpdateState, origin: ReportOrigin) => void;

/** The page's update values: the shown state and the install action of the latest offer. */
export interface UpdateView {
  shown: UpdateState | null;
  install: InstallAction | null;
}

export const START_VIEW: UpdateView = { shown: null, install: null };

/**
 * One report applied to the page's update values. An offer or a running download on screen stays
 * through a check's "checking" and through the error of a failed check; every other report
 * replaces what is shown, and an install's reports always do. An "available" report's install
 * becomes the page's install action.
 */
export function applyReport(
  view: UpdateView,
  report: UpdateState,
  origin: ReportOrigin,
): UpdateView {
  const install = report.state === "available" ? (report.install ?? null) : view.install;
  const held = view.shown?.state === "available" || view.shown?.state === "downloading";
  const passing = report.state === "checking" || report.state === "error";
  const shown = origin === "check" && held && passing ? view.shown : report;
  return { shown, install };
}

/** An offered release as the updater hands it over. */
export interface UpdateHandle {
  version: string;
  /** Present when no install of it can succeed here: why. */
  cannotInstall?: string;
  downloadAndInstall(): Promise<void>;
}

export interface UpdateServices {
  /** null when nothing newer is offered. */
  check(): Promise<UpdateHandle | null>;
  /** Ends the application and starts it again; settles only when that failed. */
  restart(): Promise<void>;
}

/** A failure as the error row would read it: an error object's message, else its text form. */
export function failureMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The install action for one offer: "downloading", then the restart, or "error". */
export function installAction(
  update: UpdateHandle,
  report: Reporter,
  services: UpdateServices,
): InstallAction {
  return async () => {
    report({ state: "downloading" }, "install");
    try {
      await update.downloadAndInstall();
      await services.restart();
    } catch (err) {
      report({ state: "error", message: failureMessage(err) }, "install");
    }
  };
}

/**
 * One update check: "checking", then "up-to-date", "available" or "error". An offer that can never
 * be installed here is reported as an error with its reason, not as an offer: its button would
 * fail at every click.
 */
export async function runUpdateCheck(report: Reporter, services: UpdateServices): Promise<void> {
  report({ state: "checking" }, "check");
  let update: UpdateHandle | null;
  try {
    update = await services.check();
  } catch (err) {
    report({ state: "error", message: failureMessage(err) }, "check");
    return;
  }
  if (update === null) {
    report({ state: "up-to-date" }, "check");
    return;
  }
  if (update.cannotInstall !== undefined) {
    const why = update.cannotInstall;
    report({ state: "error", message: why, reason: why }, "check");
    return;
  }
  const install = installAction(update, report, services);
  report({ state: "available", version: update.version, install }, "check");
}
