// Each ride message shows once, as a toast that stays 30 s and fades over 1 s. The list and
// the seen set live as long as this component, that is while the messages group is on.

import { useEffect, useState } from "preact/hooks";
import type { RideMessage } from "../shared/records";
import { EMPTY_BOOK, applyDeadline, takeEvents, toastDeadlines, type ToastBook } from "./toasts";
import { SpeakerIcon, Tile } from "./tiles";

export function MessageToasts({ events }: { events: readonly RideMessage[] }) {
  const [book, setBook] = useState<ToastBook>(EMPTY_BOOK);

  useEffect(() => {
    setBook((b) => takeEvents(b, events, Date.now()));
  }, [events]);

  // Re-armed whenever the list changes; deadlines count from each toast's appearance.
  useEffect(() => {
    const timers = toastDeadlines(book.toasts, Date.now()).map((d) =>
      setTimeout(() => setBook((b) => ({ ...b, toasts: applyDeadline(b.toasts, d) })), d.delay),
    );
    return () => timers.forEach(clearTimeout);
  }, [book.toasts]);

  if (book.toasts.length === 0) return null;
  return (
    <div class="flex flex-col items-center gap-[2px]">
      {book.toasts.map((t) => (
        <Tile key={`${t.appearedAt}|${t.id}`} class={t.fading ? "msg-out" : undefined}>
          <div class="flex items-center gap-[6px]" data-toast={t.id}>
            <SpeakerIcon />
            <span class="font-sans text-[16px] font-medium leading-none text-plum">
              {t.message}
            </span>
          </div>
        </Tile>
      ))}
    </div>
  );
}
