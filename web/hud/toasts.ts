// Bookkeeping of the message toasts: which ride messages are new, and when each toast fades
// and goes. Pure; the component owns the timers and the wall clock.

export const FADE_DELAY_MS = 30_000;
export const FADE_LENGTH_MS = 1_000;

export interface Toast {
  id: string;
  message: string;
  appearedAt: number;
  fading: boolean;
}

export interface ToastBook {
  toasts: readonly Toast[];
  /** Keys met since the events list was last empty. */
  seen: ReadonlySet<string>;
}

export const EMPTY_BOOK: ToastBook = { toasts: [], seen: new Set() };

/** A value whose text is its own: not an object, whose text comes from members it carries (a
 *  `toString` that is no function makes the conversion throw). */
function readable(value: unknown): boolean {
  return value == null || (typeof value !== "object" && typeof value !== "function");
}

/** The text a value prints as: a string as it is, nothing as "", anything else converted. */
function printed(value: unknown): string {
  return typeof value === "string" ? value : value == null ? "" : String(value);
}

/**
 * A message is identified by its position, its ride time and its text together, so the same
 * text twice shows twice and an entry that moves shows again. Numbers print in their shortest
 * form ("3:1250:Great work", "0:12.5:Go").
 */
export function toastKey(
  index: number,
  event: { elapsedSeconds?: unknown; message?: unknown },
): string {
  return `${index}:${printed(event.elapsedSeconds)}:${printed(event.message)}`;
}

/**
 * Takes one events list in. An empty (or non-array) list forgets every key; shown toasts stay
 * and run out on their own. Returns the same book when nothing changed. An entry that is not an
 * object, or whose message or ride time is not a value that reads as text (an object: its text
 * would be "[object Object]", or a conversion that throws), is skipped on its own; the other
 * entries keep their positions and show.
 */
export function takeEvents(book: ToastBook, events: unknown, now: number): ToastBook {
  const list = Array.isArray(events) ? events : [];
  if (list.length === 0) {
    return book.seen.size === 0 ? book : { toasts: book.toasts, seen: new Set() };
  }
  let seen: Set<string> | null = null;
  const added: Toast[] = [];
  list.forEach((event, i) => {
    if (event === null || typeof event !== "object") return;
    const e = event as { elapsedSeconds?: unknown; message?: unknown };
    if (!readable(e.message) || !readable(e.elapsedSeconds)) return;
    const id = toastKey(i, e);
    if ((seen ?? book.seen).has(id)) return;
    seen ??= new Set(book.seen);
    seen.add(id);
    added.push({ id, message: printed(e.message), appearedAt: now, fading: false });
  });
  if (seen === null) return book;
  return { toasts: added.length ? [...book.toasts, ...added] : book.toasts, seen };
}

export interface ToastDeadline {
  id: string;
  kind: "fade" | "remove";
  /** ms from now, 0 when already due. */
  delay: number;
}

/** Deadlines from each toast's appearance, so re-arming never moves one. */
export function toastDeadlines(toasts: readonly Toast[], now: number): ToastDeadline[] {
  const out: ToastDeadline[] = [];
  for (const t of toasts) {
    if (!t.fading)
      out.push({ id: t.id, kind: "fade", delay: Math.max(0, t.appearedAt + FADE_DELAY_MS - now) });
    out.push({
      id: t.id,
      kind: "remove",
      delay: Math.max(0, t.appearedAt + FADE_DELAY_MS + FADE_LENGTH_MS - now),
    });
  }
  return out;
}

/** Fading and removal act on every toast with the key (one may come back while still shown). */
export function applyDeadline(
  toasts: readonly Toast[],
  d: Pick<ToastDeadline, "id" | "kind">,
): readonly Toast[] {
  if (d.kind === "remove") return toasts.filter((t) => t.id !== d.id);
  return toasts.map((t) => (t.id === d.id && !t.fading ? { ...t, fading: true } : t));
}
