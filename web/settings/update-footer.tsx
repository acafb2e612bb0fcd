import { PrimaryButton } from "../shared/ui/buttons";
import { SectionLabel } from "../shared/ui/section-label";
import { ErrorRow } from "../shared/ui/settings-row";
import type { UpdateStateName } from "./update-flow";

// The footer under the scroll area: what the update flow shows, then always the version line.
// It draws the state's name and, after "Update failed", the reason of an offer that can never be
// installed here; neither the offered version nor an error's own message shows.
export function UpdateFooter({
  state,
  reason,
  versionLine,
  onInstall,
}: {
  state: UpdateStateName | null;
  reason?: string;
  versionLine: string;
  onInstall: () => void;
}) {
  return (
    <footer class="relative flex flex-col gap-6 px-6 pt-3 pb-6">
      {state === "available" && (
        <PrimaryButton class="h-12 w-full text-[20px]" onClick={onInstall}>
          Update and restart
        </PrimaryButton>
      )}
      {state === "downloading" && (
        <p class="text-[15px] leading-[1.3] text-white-70">Downloading update</p>
      )}
      {state === "error" && (
        <ErrorRow message={reason === undefined ? "Update failed" : `Update failed: ${reason}`} />
      )}
      <SectionLabel bare>{versionLine}</SectionLabel>
    </footer>
  );
}
