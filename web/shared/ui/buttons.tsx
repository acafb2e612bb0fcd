import type { ComponentChildren } from "preact";

interface ButtonProps {
  children: ComponentChildren;
  onClick?: () => void;
  /** Size classes from the use: height, width, text size, padding. */
  class?: string;
}

const base =
  "flex items-center justify-center rounded-[3px] font-display font-medium leading-none cursor-pointer transition-[filter] duration-150";

/** Filled button in the primary colour; disabled it fades and keeps the plain pointer. */
export function PrimaryButton({
  children,
  onClick,
  class: size = "",
  disabled = false,
}: ButtonProps & { disabled?: boolean }) {
  return (
    <button
      type="button"
      class={`${base} bg-primary text-paper enabled:hover:brightness-[1.08] disabled:cursor-default disabled:opacity-40 ${size}`}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** Dark button with a hairline frame; it has no disabled look. */
export function SecondaryButton({ children, onClick, class: size = "" }: ButtonProps) {
  return (
    <button
      type="button"
      class={`${base} bg-tile-dark text-white shadow-[inset_0_0_0_1px_var(--color-hair)] hover:brightness-[1.08] ${size}`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** Plain text button, dim until the pointer is over it. */
export function TextButton({ children, onClick }: Omit<ButtonProps, "class">) {
  return (
    <button
      type="button"
      class="shrink-0 cursor-pointer font-display text-[15px] leading-none font-medium text-white-45 transition-colors duration-150 hover:text-white"
      onClick={onClick}
    >
      {children}
    </button>
  );
}
