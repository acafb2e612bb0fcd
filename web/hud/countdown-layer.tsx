// The big number before an interval starts. Each number is its own element (keyed by the
// number), so its one-shot burst starts afresh every second and nothing animates in between.

import type { CountdownState } from "./clocks";

export function CountdownLayer({ countdown }: { countdown: CountdownState }) {
  const label = countdown.nextLabel;
  return (
    <div
      class="pointer-events-none absolute inset-0 flex flex-col items-center justify-center"
      data-slot="countdown"
    >
      <div
        key={countdown.seconds}
        class="rush-in font-display text-[200px] font-semibold leading-none text-paper"
      >
        {countdown.seconds}
      </div>
      {typeof label === "string" && label !== "" && (
        <div class="absolute left-0 right-0 top-[calc(50%+124px)] text-center font-sans text-[20px] font-medium text-white-70">
          {label}
        </div>
      )}
    </div>
  );
}
