// Text of coordinates for long point lists. Writing a double out is most of the cost of a
// 3-hour sparkline trace, and from one drawing to the next nearly every coordinate is the same
// number, so the text of recently written numbers is kept. A number's text never changes, so a
// drawing still depends on its inputs alone; the memo only saves the work.

const MAX_ENTRIES = 1 << 16;
let memo = new Map<number, string>();

/** String(v), remembered for the numbers written lately. */
export function numberText(v: number): string {
  let text = memo.get(v);
  if (text === undefined) {
    text = String(v);
    // Dropped whole when full: a moving window (base rides) writes new x values every second.
    if (memo.size >= MAX_ENTRIES) memo = new Map();
    memo.set(v, text);
  }
  return text;
}
