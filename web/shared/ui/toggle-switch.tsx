/** A switch (role "switch"); it shows `checked` and leaves the change to `onClick`. */
export function ToggleSwitch({
  checked,
  onClick,
  label,
}: {
  checked: boolean;
  onClick: () => void;
  label?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      class={`relative h-[26px] w-[44px] shrink-0 cursor-pointer rounded-[3px] transition-colors duration-150 ${
        checked ? "bg-primary" : "bg-night/55 shadow-[inset_0_0_0_1px_#ffffff29]"
      }`}
      onClick={onClick}
    >
      <span
        class={`absolute top-[3px] size-[20px] rounded-[2px] transition-[left,background-color] duration-150 ${
          checked ? "left-[21px] bg-paper" : "left-[3px] bg-white-45"
        }`}
      />
    </button>
  );
}
