// The ride's sparkline: at most one sample per whole second of ride time, power as a smoothed
// share of an FTP latched once per sparkline, and the heart rate as it came.
//
// Contract with the snapshot's travel (ride-data-sender.ts): `samples` only ever grows by
// appending in place; a reset starts a new list. A sender that holds the list it sent last can
// therefore send just the samples added since, and knows a reset by the list's identity.
//
// Thread: the settings page's script thread; fed only by the ride controller.

import { ftpOf, type SparklineSample, type TrainerData } from "../shared/records";

/** Power readings averaged into one sample's `powerPct`. */
export const POWER_WINDOW = 5;

export class SparklineSampler {
  private list: SparklineSample[] = [];
  private latchedFtp: number | null = null;
  private lastWholeSecond = -1;
  private powerWindow: number[] = [];

  /** The current ride's samples in rising `elapsed` order. Read only: the sampler owns it. */
  get samples(): SparklineSample[] {
    return this.list;
  }

  /** Empties the sparkline and forgets the FTP latch and the smoothing window. */
  reset(): void {
    this.list = [];
    this.latchedFtp = null;
    this.lastWholeSecond = -1;
    this.powerWindow = [];
  }

  /** Takes one trainer data record; adds at most one sample. */
  sample(td: TrainerData): void {
    const elapsed = td?.elapsedSeconds;
    // A record without a usable ride time cannot be placed; it is skipped, changing nothing.
    if (typeof elapsed !== "number" || !Number.isFinite(elapsed)) return;
    const second = Math.floor(elapsed);
    if (this.list.length > 0 && second < this.lastWholeSecond) this.reset();
    if (second <= this.lastWholeSecond) return;
    this.lastWholeSecond = second;

    // Latched once per sparkline, even a derived 0: it then gives no percentages until a reset.
    if (this.latchedFtp === null) this.latchedFtp = ftpOf(td);

    let powerPct: number | null = null;
    const power = td.power;
    const ftp = this.latchedFtp;
    if (typeof power === "number" && Number.isFinite(power) && ftp !== null && ftp > 0) {
      this.powerWindow.push((power * 100) / ftp);
      if (this.powerWindow.length > POWER_WINDOW) this.powerWindow.shift();
      powerPct = this.powerWindow.reduce((a, b) => a + b, 0) / this.powerWindow.length;
    }
    this.list.push({ elapsed: second, powerPct, heartRate: td.heartRate ?? null });
  }
}
