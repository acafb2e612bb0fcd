import { SectionLabel } from "../shared/ui/section-label";
import { SettingsRow } from "../shared/ui/settings-row";
import { ToggleSwitch } from "../shared/ui/toggle-switch";

const TEXT = "Start Velmor HUD when you log in";

// The launch-on-login section: its label over one row with the text and the switch.
export function LaunchOnLoginSection({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <section class="mt-5">
      <SectionLabel>Launch on login</SectionLabel>
      <SettingsRow class="min-h-[56px]">
        <span class="min-w-0 flex-1 text-[17px] leading-[1.2] font-medium text-white">{TEXT}</span>
        <ToggleSwitch checked={on} onClick={onToggle} label={TEXT} />
      </SettingsRow>
    </section>
  );
}
