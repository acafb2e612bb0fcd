// Motion of the marquee: whether a text scrolls and where the strip stands at a moment.

export const MARQUEE_GAP = 24;
export const MARQUEE_SPEED = 30;

/** Only a text strictly wider than its room scrolls; an empty one (width 0) never does. */
export function marqueeScrolls(measuredWidth: number, maxWidth: number): boolean {
  return measuredWidth > 0 && measuredWidth > maxWidth;
}

/**
 * Offset of the two-copy strip, t seconds after scrolling began: computed from the time, not
 * accumulated, so a dropped frame does not change the speed. After one cycle (width + gap) the
 * second copy stands where the first began.
 */
export function marqueeOffset(tSeconds: number, speed: number, cycle: number): number {
  if (!(cycle > 0)) return 0;
  const off = -((tSeconds * speed) % cycle);
  return off === 0 ? 0 : off;
}
