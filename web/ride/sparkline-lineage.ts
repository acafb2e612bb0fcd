// Which sparkline lists grew out of which. The HUD rebuilds each snapshot's sparkline as a new
// list (the one before plus the samples added), so list identity alone cannot tell a graph that
// only the tail is new; a lineage can. Every list in one lineage holds every earlier list of it as
// its prefix, so a graph that drew an earlier list need only draw the samples past its length.
//
// Thread: the page's script thread. Pure bookkeeping: weak references only, nothing kept alive.

interface Lineage {
  /** The newest list of the lineage: only it may be extended within the lineage. */
  tip: WeakRef<readonly unknown[]>;
}

const lineages = new WeakMap<readonly unknown[], Lineage>();

function lineageOf(list: readonly unknown[]): Lineage {
  let l = lineages.get(list);
  if (l === undefined) {
    l = { tip: new WeakRef(list) };
    lineages.set(list, l);
  }
  return l;
}

/**
 * `base` followed by `add`, as a new list. It joins `base`'s lineage when `base` is the newest
 * list of it; a list extended a second time starts a lineage of its own, since the two
 * extensions are not prefixes of each other.
 */
export function extendSparkline<T>(base: readonly T[], add: readonly T[]): T[] {
  const next = base.concat(add);
  const l = lineageOf(base);
  if (l.tip.deref() === base) {
    l.tip = new WeakRef(next);
    lineages.set(next, l);
  }
  return next;
}

/**
 * True when `next` holds the first `length` samples of `prev` unchanged: the same list (grown in
 * place at its end, as lists are only ever grown) or a later list of the same lineage.
 */
export function continuesSparkline(
  next: readonly unknown[],
  prev: readonly unknown[],
  length: number,
): boolean {
  if (next.length < length) return false;
  if (next === prev) return true;
  const l = lineages.get(next);
  return l !== undefined && l === lineages.get(prev) && prev.length >= length;
}
