// Values the HUD keeps for the life of its page, that is for every ride of one run of the
// application: they sit at module level, outside any component, so no remount loses them.

import type { CurrentInterval, TrainerData } from "../shared/records";
import { fthrOf, ftpOf } from "./view-model";

export interface PageLife {
  /** The first FTP derived in this run; never replaced. */
  ftp: number | null;
  /** The first FTHR above 0 in this run; never replaced. */
  fthr: number | null;
  /** The last interval any snapshot carried; never cleared, so it outlives a ride stop. */
  rememberedInterval: CurrentInterval | null;
  /** On: the intervals tile shows time into the interval instead of time left. Never stored. */
  intervalTileToggle: boolean;
}

export const pageLife: PageLife = {
  ftp: null,
  fthr: null,
  rememberedInterval: null,
  intervalTileToggle: false,
};

/** Sets whichever latch is still empty from one sample. */
export function latchFrom(td: TrainerData | null): void {
  if (pageLife.ftp === null) pageLife.ftp = ftpOf(td);
  if (pageLife.fthr === null) pageLife.fthr = fthrOf(td);
}

/** Back to the values of a freshly loaded page (tests mount several "pages" in one module). */
export function resetPageLife(): void {
  pageLife.ftp = null;
  pageLife.fthr = null;
  pageLife.rememberedInterval = null;
  pageLife.intervalTileToggle = false;
}
