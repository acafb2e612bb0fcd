import type { ComponentChildren } from "preact";

/** A panel row of the settings page; `class` adds to its own classes (a larger minimum height). */
export function SettingsRow({
  children,
  class: extra = "",
}: {
  children: ComponentChildren;
  class?: string;
}) {
  return (
    <div
      class={`flex min-h-[52px] items-center gap-3 rounded-[3px] bg-tile-dark px-[18px] py-3 shadow-[inset_0_0_0_1px_var(--color-hair)] ${extra}`}
    >
      {children}
    </div>
  );
}

/** A settings row with a small rust square and a message, rendered as text. */
export function ErrorRow({ message }: { message: string }) {
  return (
    <SettingsRow>
      <span class="size-[6px] shrink-0 rounded-[1px] bg-rust" aria-hidden="true" />
      <span class="min-w-0 flex-1 font-sans text-[15px] leading-[1.3] text-white">{message}</span>
    </SettingsRow>
  );
}
