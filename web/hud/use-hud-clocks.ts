// Wires the HUD's three clocks and its pre-interval countdown to the view: the view feeds them on
// each of its drawings and runs their 1000 ms timer; a tick that moves a shown value redraws only
// the parts that show the clocks (useClockValues), not the view with its graphs around them.

import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import type { CurrentInterval, TrainerData } from "../shared/records";
import {
  CountDownClock,
  CountUpClock,
  PreIntervalCountdown,
  SampleFeed,
  type CountdownState,
} from "./clocks";
import { countdownInputOf } from "./view-model";

export class HudClocks {
  readonly elapsed = new CountUpClock();
  readonly elapsedFeed = new SampleFeed();
  readonly intervalElapsed = new CountUpClock();
  readonly intervalElapsedFromSample = new SampleFeed();
  readonly intervalElapsedFromInterval = new SampleFeed();
  readonly remaining = new CountDownClock();
  readonly remainingFeed = new SampleFeed();
  readonly countdown = new PreIntervalCountdown();
  /** Bumped at each countdown start, so its timer effect runs again. */
  countdownRun = 0;
  /** Bumped whenever a tick moves a shown value. */
  ticks = 0;
  private readonly listeners = new Set<() => void>();

  /** `listener` runs after each tick that moved a shown value. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Brings the three clocks to `now`; true when a shown value moved. */
  tick(now: number): boolean {
    const a = this.elapsed.tick(now);
    const b = this.intervalElapsed.tick(now);
    const r = this.remaining.tick(now);
    return a || b || r;
  }

  ticked(): void {
    this.ticks += 1;
    for (const l of [...this.listeners]) l();
  }

  get values(): HudClockValues {
    return {
      elapsed: this.elapsed.shown,
      intervalElapsed: this.intervalElapsed.shown,
      intervalRemaining: this.remaining.shown,
      countdown: this.countdown.state,
    };
  }

  feed(td: TrainerData | null, interval: CurrentInterval | null, now: number): void {
    const e = this.elapsedFeed.take(td?.elapsedSeconds);
    if (e !== null) this.elapsed.sample(e, now);
    // Both interval feeds changed in one snapshot: the sample's value first, the record's last.
    const a = this.intervalElapsedFromSample.take(td?.intervalElapsedSeconds);
    if (a !== null) this.intervalElapsed.sample(a, now);
    const b = this.intervalElapsedFromInterval.take(interval?.intervalElapsedSeconds);
    if (b !== null) this.intervalElapsed.sample(b, now);
    const r = this.remainingFeed.take(td?.intervalRemainingSeconds);
    if (r !== null) this.remaining.sample(r, now);
    if (this.countdown.input(countdownInputOf(td))) this.countdownRun += 1;
  }
}

export interface HudClockValues {
  elapsed: number;
  intervalElapsed: number;
  intervalRemaining: number | null;
  countdown: CountdownState | null;
}

/**
 * The view's clocks, fed with this drawing's sample and interval. Their ticks do not redraw the
 * caller: the parts that show them read them with `useClockValues`, below the caller.
 */
export function useHudClocks(
  td: TrainerData | null,
  interval: CurrentInterval | null,
  running: boolean,
): HudClocks {
  const ref = useRef<HudClocks | null>(null);
  ref.current ??= new HudClocks();
  const c = ref.current;
  const bump = () => c.ticked();

  const now = Date.now();
  c.feed(td, interval, now);
  // Each drawing of the view is a frame of the HUD anyway: the running clocks take its time, so
  // a second that has passed shows in it (the parts that show the clocks draw with the view), and
  // the timer's next tick finds nothing to move and draws no frame of its own. With the phone's
  // samples four times a second, the clocks cost no frame beside theirs.
  if (running) c.tick(now);

  // The three clocks start together and tick on one timer: one redraw a second for all three,
  // where three timers would fire within the same moment and redraw three times.
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => {
      if (c.tick(Date.now())) bump();
    }, 1000);
    return () => clearInterval(id);
  }, [running]);

  useEffect(() => {
    if (!c.countdown.isRunning) return;
    const id = setInterval(() => {
      if (!c.countdown.tick()) clearInterval(id);
      bump();
    }, 1000);
    return () => clearInterval(id);
  }, [c.countdownRun]);

  return c;
}

/**
 * The shown clock values, for a part drawn below the view that feeds `clocks`: it draws again at
 * each tick that moves one of them, and with the view's drawings (it must not skip those, as the
 * view feeds the clocks in them).
 */
export function useClockValues(clocks: HudClocks): HudClockValues {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const drawnAt = clocks.ticks;
  useLayoutEffect(() => {
    const off = clocks.subscribe(() => redraw(undefined));
    // A tick between this drawing and the subscription.
    if (clocks.ticks !== drawnAt) redraw(undefined);
    return off;
  }, [clocks]);
  return clocks.values;
}
