import type { ComponentChildren } from "preact";

/** Caption above a section of the settings page. `bare` leaves out the space below it. */
export function SectionLabel({
  children,
  bare = false,
}: {
  children: ComponentChildren;
  bare?: boolean;
}) {
  return (
    <p
      class={`font-mono text-[13px] leading-none tracking-[0.08em] text-label-on-dark uppercase ${
        bare ? "" : "mb-3"
      }`}
    >
      {children}
    </p>
  );
}
