// How the HUD's sparkline grows. The HUD rebuilds each snapshot from the change the ride feed
// sent (ride-data-receiver.ts); a change that adds samples appends them to the list the HUD
// holds, in place, as the ride feed's own list grows (sparkline-sampler.ts). A new sample then
// costs the HUD one sample, in the third hour of a ride as in the first minute, where a new list
// per change would copy the whole ride every second.
//
// So a list only ever grows at its end, and every snapshot of one ride shares it: the snapshot on
// screen holds exactly the samples sent with it, and one no longer shown sees the list grow on.
// A graph that drew a list need only draw the samples past the length it drew while it is still
// the same list; a list that came another way (a resend, a new ride) is a new list.
//
// Thread: the page's script thread. Pure bookkeeping.

/** Appends `add` to `list` in place; gives `list`. */
export function extendSparkline<T>(list: T[], add: readonly T[]): T[] {
  for (const s of add) list.push(s);
  return list;
}

/**
 * True when `next` holds the first `length` samples of `prev` unchanged: the same list, grown
 * at its end since (lists are only ever grown), and at least `length` long.
 */
export function continuesSparkline(
  next: readonly unknown[],
  prev: readonly unknown[],
  length: number,
): boolean {
  return next === prev && next.length >= length;
}
