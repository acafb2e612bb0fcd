// Wires the HUD's three clocks and its pre-interval countdown to the view: feeds them on each
// drawing, runs their 1000 ms timer and redraws only when a shown value moves.

import { useEffect, useReducer, useRef } from "preact/hooks";
import type { CurrentInterval, TrainerData } from "../shared/records";
import {
  CountDownClock,
  CountUpClock,
  PreIntervalCountdown,
  SampleFeed,
  type CountdownState,
} from "./clocks";
import { countdownInputOf } from "./view-model";

class HudClocks {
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

export function useHudClocks(
  td: TrainerData | null,
  interval: CurrentInterval | null,
  running: boolean,
): HudClockValues {
  const ref = useRef<HudClocks | null>(null);
  ref.current ??= new HudClocks();
  const c = ref.current;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const bump = () => redraw(undefined);

  c.feed(td, interval, Date.now());

  // The three clocks start together and tick on one timer: one redraw a second for all three,
  // where three timers would fire within the same moment and redraw three times.
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => {
      const now = Date.now();
      const a = c.elapsed.tick(now);
      const b = c.intervalElapsed.tick(now);
      const r = c.remaining.tick(now);
      if (a || b || r) bump();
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

  return {
    elapsed: c.elapsed.shown,
    intervalElapsed: c.intervalElapsed.shown,
    intervalRemaining: c.remaining.shown,
    countdown: c.countdown.state,
  };
}
