// Clocks that step once a second on their own and take each new sample as a correction.
// Pure state machines: the caller passes the wall-clock time (ms) and drives the ticks with
// its own 1000 ms timer; every method returns whether the shown value changed.

/**
 * Tells a new sample from a repeat: a feed's value is a sample only when it is a number and
 * differs from what the feed held at the previous look. A feed that goes absent and comes back
 * gives a sample even with its old value.
 */
export class SampleFeed {
  private prev: number | null = null;

  take(value: unknown): number | null {
    const v = typeof value === "number" && Number.isFinite(value) ? value : null;
    const fresh = v !== null && v !== this.prev;
    this.prev = v;
    return fresh ? v : null;
  }
}

const UP_RESET_BELOW = 5;
const UP_JUMP_ABOVE = 3;
const DOWN_RESET_ABOVE = 5;

/** Counts up from its samples; resets on a sample more than 5 s below, jumps on more than 3 s above. */
export class CountUpClock {
  shown = 0;
  private base = 0;
  private baseTime = 0;
  private hasValue = false;

  sample(v: number, now: number): boolean {
    const before = this.shown;
    if (!this.hasValue || v < this.shown - UP_RESET_BELOW) {
      this.shown = v;
      this.hasValue = true;
    } else if (v > this.shown + UP_JUMP_ABOVE) {
      this.shown = v;
    }
    this.base = v;
    this.baseTime = now;
    return this.shown !== before;
  }

  /** Never goes back: after a lower sample the clock holds until the extrapolation passes it. */
  tick(now: number): boolean {
    if (!this.hasValue) return false;
    const t = this.base + (now - this.baseTime) / 1000;
    const n = Math.max(this.shown, Math.floor(t));
    if (n === this.shown) return false;
    this.shown = n;
    return true;
  }
}

/** Counts down to 0 from its samples; none until the first one. Only a sample more than 5 s above resets. */
export class CountDownClock {
  shown: number | null = null;
  private base = 0;
  private baseTime = 0;

  sample(v: number, now: number): boolean {
    const before = this.shown;
    if (this.shown === null || v > this.shown + DOWN_RESET_ABOVE) this.shown = v;
    this.base = v;
    this.baseTime = now;
    return this.shown !== before;
  }

  /** Never raises the shown value and never goes below 0. */
  tick(now: number): boolean {
    if (this.shown === null) return false;
    const t = this.base - (now - this.baseTime) / 1000;
    const n = Math.max(Math.min(this.shown, Math.ceil(t)), 0);
    if (n === this.shown) return false;
    this.shown = n;
    return true;
  }
}

export interface CountdownInput {
  seconds: number;
  nextLabel: string | null;
  nextPowerPct: number;
}

/** What the countdown layer shows; `seconds` identifies each number. */
export type CountdownState = CountdownInput;

/**
 * The pre-interval countdown: started by the first input that announces one, then counted
 * down by its own ticks alone, keeping the label and power of its start.
 */
export class PreIntervalCountdown {
  state: CountdownState | null = null;
  private running = false;
  private remaining = 0;
  private prevSeconds: number | undefined = undefined;
  private prevLabel: string | null | undefined = undefined;

  /** Returns true when a countdown starts (the caller then starts its 1000 ms timer). */
  input(input: CountdownInput | null): boolean {
    const seconds = input?.seconds;
    const label = input?.nextLabel;
    if (seconds === this.prevSeconds && label === this.prevLabel) return false;
    this.prevSeconds = seconds;
    this.prevLabel = label;
    if (input === null || !(input.seconds > 0) || this.running) return false;
    this.running = true;
    this.remaining = input.seconds;
    this.state = {
      seconds: input.seconds,
      nextLabel: input.nextLabel,
      nextPowerPct: input.nextPowerPct,
    };
    return true;
  }

  get isRunning(): boolean {
    return this.running;
  }

  /** One second gone. Returns false once it has run out (the caller then stops its timer). */
  tick(): boolean {
    if (!this.running || this.state === null) return false;
    this.remaining -= 1;
    if (this.remaining > 0) {
      this.state = { ...this.state, seconds: this.remaining };
      return true;
    }
    this.state = null;
    this.running = false;
    return false;
  }
}
