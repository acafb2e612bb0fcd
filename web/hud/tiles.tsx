// Drawing pieces of the HUD tiles. Stateless: each draws its props and nothing else.

import type { ComponentChildren } from "preact";
import { connectionBadgeLook, durationGroups } from "./format";
import type { Tone } from "./overlay-model";

/** Trims a text box to cap height above and the baseline below, so tops align at cap tops. */
export const CAP_TRIM = "[text-box:trim-both_cap_alphabetic]";

export const TONE_CLASS: Record<Tone, string> = {
  on: "text-drift-on",
  drift: "text-drift-drift",
  off: "text-drift-off",
  plain: "text-plum",
};

export type ValueSize = "hero" | "regular" | "small";

const SIZE_CLASS: Record<ValueSize, string> = {
  hero: "text-[48px]",
  regular: "text-[32px]",
  small: "text-[24px]",
};

const LABEL_TYPE = "font-mono text-[13px] font-normal uppercase tracking-[0.08em] leading-none";

export function Tile({ children, class: extra }: { children: ComponentChildren; class?: string }) {
  return (
    <div
      class={`flex flex-col items-start gap-[12px] rounded-[3px] bg-paper px-[18px] py-[12px] text-plum [--tile-label:var(--color-label-on-paper)] ${extra ?? ""}`}
    >
      {children}
    </div>
  );
}

export function TileLabel({ text }: { text: string }) {
  return <p class={`${LABEL_TYPE} text-(--tile-label)`}>{text}</p>;
}

export function UnitCaption({ text }: { text: string }) {
  return (
    <span
      class={`font-mono text-[14px] font-normal uppercase tracking-[0.08em] leading-none text-(--tile-label) ${CAP_TRIM}`}
    >
      {text}
    </span>
  );
}

export function ValueWithUnit({
  value,
  unit,
  size = "regular",
}: {
  value: string | number;
  unit: string;
  size?: ValueSize;
}) {
  return (
    <div class="flex items-start gap-[6px]">
      <span class={`font-mono font-normal leading-none ${SIZE_CLASS[size]} ${CAP_TRIM}`}>
        {value}
      </span>
      <UnitCaption text={unit} />
    </div>
  );
}

export function DurationDisplay({
  seconds,
  size = "regular",
}: {
  seconds: number;
  size?: ValueSize;
}) {
  return (
    <div class="flex items-start gap-[8px]">
      {durationGroups(seconds).map((g) => (
        <div key={g.unit} class="flex items-start gap-[3px]">
          <span class={`font-mono font-normal leading-none ${SIZE_CLASS[size]} ${CAP_TRIM}`}>
            {g.value}
          </span>
          <UnitCaption text={g.unit} />
        </div>
      ))}
    </div>
  );
}

const GRADIENT_ICON =
  "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 10'%3E" +
  "%3Cpath d='M24 10H0L24 0Z' fill='%23254471'/%3E%3C/svg%3E";

export function GradientIcon({ class: extra }: { class?: string }) {
  return (
    <img
      src={GRADIENT_ICON}
      alt=""
      width={24}
      height={10}
      class={`h-[10px] w-[24px] shrink-0 ${extra ?? ""}`}
    />
  );
}

function WifiIcon() {
  return (
    <svg viewBox="0 0 18 13" width={18} height={13} fill="currentColor" aria-hidden="true">
      <path d="M0.515 4.515A12 12 0 0 1 17.485 4.515L15.718 6.282A9.5 9.5 0 0 0 2.282 6.282Z" />
      <path d="M3.697 7.697A7.5 7.5 0 0 1 14.303 7.697L12.536 9.464A5 5 0 0 0 5.464 9.464Z" />
      <path d="M9 13L6.879 10.879A3 3 0 0 1 11.121 10.879Z" />
    </svg>
  );
}

function CloudIcon() {
  return (
    <svg viewBox="0 0 18 12" width={18} height={12} fill="currentColor" aria-hidden="true">
      <path
        fill-rule="evenodd"
        d="M4.5 12C2 12 0 10.2 0 7.8 0 5.6 1.7 3.8 3.9 3.6 4.7 1.5 6.7 0 9 0c2.9 0 5.3 2.2 5.5 5.1C16.5 5.4 18 7.1 18 9.1 18 10.7 16.7 12 15.1 12ZM4.5 10.2C3 10.2 1.8 9.1 1.8 7.8S2.9 5.4 4.2 5.4H5.2L5.5 4.5C6 2.9 7.4 1.8 9 1.8c2 0 3.7 1.6 3.7 3.6V6.8L14.2 6.9C15.3 7 16.2 7.9 16.2 9.1 16.2 9.7 15.7 10.2 15.1 10.2Z"
      />
    </svg>
  );
}

export function ConnectionBadge({
  transport,
  feedStale,
}: {
  transport: string;
  feedStale: boolean;
}) {
  const look = connectionBadgeLook(transport, feedStale);
  return (
    <div
      role="img"
      title={look.title}
      aria-label={look.label}
      data-icon={look.icon}
      class={`flex h-[24px] w-[24px] items-center justify-center rounded-[3px] bg-paper ${look.stale ? "text-plum-60" : "text-plum"}`}
    >
      {look.icon === "wifi" ? <WifiIcon /> : <CloudIcon />}
    </div>
  );
}

// A change of the icon's colour is eased over 200 ms in four steps of 50 ms, the first at once:
// the engine draws a whole frame of the HUD for each step (on the composited path, with
// software GL, a tenth of a core for a dozen frames), so a power that crosses a drift bound
// every second or so stays cheap to show. The segment's progress fill steps alike.
export function BoltIcon({ tone }: { tone: Tone }) {
  return (
    <svg
      viewBox="0 0 13 24"
      width={13}
      height={24}
      aria-hidden="true"
      class={`mt-[5px] shrink-0 fill-current transition-colors duration-200 ease-[steps(4,jump-start)] ${TONE_CLASS[tone]}`}
    >
      <path d="M7.5 0L0 14H5.5V24L13 10H7.5V0Z" />
    </svg>
  );
}

export function HeartIcon({ tone }: { tone: Tone }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width={22}
      height={22}
      aria-hidden="true"
      class={`mt-[6px] shrink-0 fill-current transition-colors duration-200 ease-[steps(4,jump-start)] ${TONE_CLASS[tone]}`}
    >
      <path d="M12 21.35l-1.45-1.32C5.4 15.36 2 12.28 2 8.5 2 5.42 4.42 3 7.5 3c1.74 0 3.41.81 4.5 2.09C13.09 3.81 14.76 3 16.5 3 19.58 3 22 5.42 22 8.5c0 3.78-3.4 6.86-8.55 11.54L12 21.35z" />
    </svg>
  );
}

export function SpeakerIcon() {
  return (
    <svg
      viewBox="0 0 12 14"
      width={12}
      height={14}
      aria-hidden="true"
      class="shrink-0 text-[#25447173]"
    >
      <path
        fill="currentColor"
        d="M5.5 0.5 L2.5 3 H1 a0.5 0.5 0 0 0 -0.5 0.5 v7 a0.5 0.5 0 0 0 0.5 0.5 h1.5 l3 2.5 a0.5 0.5 0 0 0 0.8 -0.4 V0.9 a0.5 0.5 0 0 0 -0.8 -0.4 z"
      />
      <path
        d="M8 4.5 a3 3 0 0 1 0 5"
        fill="none"
        stroke="currentColor"
        stroke-width={1}
        stroke-linecap="round"
      />
      <path
        d="M9.5 2.5 a5 5 0 0 1 0 9"
        fill="none"
        stroke="currentColor"
        stroke-width={1}
        stroke-linecap="round"
      />
    </svg>
  );
}

export { LABEL_TYPE };
