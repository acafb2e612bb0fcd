// What the HUD view keeps for the life of its page, that is for every ride of one run of the
// application: the page loads once and lives until the application quits. These values are not
// view state (setting one does not by itself redraw): the view takes them from each snapshot as
// it arrives and reads them when it draws. They belong to the page rather than to one mount of
// the view, so a remount of the view starts from them.

import { fthrOf, ftpOf, type CurrentInterval } from "../shared/records";
import type { SnapshotView } from "./view-model";

export class PageLife {
  /** The first FTP derived in this run; never replaced. */
  ftp: number | null = null;
  /** The first FTHR above 0 in this run; never replaced. */
  fthr: number | null = null;
  /** The last interval any snapshot carried; never cleared, so it outlives a ride stop. */
  rememberedInterval: CurrentInterval | null = null;
  /** On: the intervals tile shows time into the interval instead of time left. Never stored. */
  intervalTileToggle = false;

  /** Takes what one arriving snapshot sets: whichever latch is still empty, the interval. */
  take(s: SnapshotView): void {
    if (s.interval !== null) this.rememberedInterval = s.interval;
    if (this.ftp === null) {
      // A derived FTP of 0 or less (a zero target) is not latched: it would keep the real one
      // out for the rest of the run.
      const ftp = ftpOf(s.trainerData);
      if (ftp !== null && ftp > 0) this.ftp = ftp;
    }
    if (this.fthr === null) this.fthr = fthrOf(s.trainerData);
  }

  /** Flips the interval tile toggle; returns its new state. */
  flipIntervalTile(): boolean {
    this.intervalTileToggle = !this.intervalTileToggle;
    return this.intervalTileToggle;
  }
}

let thisPage = new PageLife();

/** The values of the page this script runs in. */
export function pageLife(): PageLife {
  return thisPage;
}

/** Starts the values of a freshly loaded page (tests mount several "pages" in one module). */
export function resetPageLife(): void {
  thisPage = new PageLife();
}
