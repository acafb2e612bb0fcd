import { useEffect, useState } from "preact/hooks";
import { PrimaryButton, SecondaryButton, TextButton } from "../shared/ui/buttons";
import { SectionLabel } from "../shared/ui/section-label";
import { ErrorRow, SettingsRow } from "../shared/ui/settings-row";
import { sectionState, type AccountFields, type AccountState } from "./account-state";
import type { SignInFlows } from "./sign-in-flows";

export const PASTE_HINT =
  "Didn’t come back to the app? On the browser page, tap “Copy link” and paste it here:";
export const PASTE_PLACEHOLDER = "velmor://auth/callback?…";

function useAccountFields(state: AccountState): AccountFields {
  const [fields, setFields] = useState(state.get());
  useEffect(() => {
    setFields(state.get());
    return state.subscribe(setFields);
  }, [state]);
  return fields;
}

const FIELD_CLASSES =
  "h-[52px] min-w-0 flex-1 rounded-[3px] border-0 bg-paper px-[18px] text-[17px] text-plum " +
  "outline-none [color-scheme:light] placeholder:text-plum-60 " +
  "focus:shadow-[inset_0_0_0_1px_var(--color-primary)]";

// Set as an attribute: where "autocorrect" is a boolean property (Chromium, WebKit), a text
// value given to the property would read as on.
const offAutocorrect = (el: HTMLInputElement | null) => el?.setAttribute("autocorrect", "off");

function PasteBox({ flows, text }: { flows: SignInFlows; text: string }) {
  return (
    <div class="flex flex-col gap-2 py-3">
      <p class="text-[15px] leading-[1.3] text-white-70">{PASTE_HINT}</p>
      <div class="flex gap-[2px]">
        <input
          type="text"
          value={text}
          placeholder={PASTE_PLACEHOLDER}
          spellcheck={false}
          autocapitalize="off"
          ref={offAutocorrect}
          class={FIELD_CLASSES}
          onInput={(e) => flows.setPasteText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.isComposing) flows.submitPastedLink();
          }}
        />
        <PrimaryButton
          class="h-[52px] shrink-0 px-[18px] text-[17px]"
          disabled={text.trim() === ""}
          onClick={flows.submitPastedLink}
        >
          Sign in
        </PrimaryButton>
      </div>
    </div>
  );
}

/** The "Account" section of the settings page: signed in, waiting for the browser or signed out. */
export function AccountSection({ flows }: { flows: SignInFlows }) {
  const fields = useAccountFields(flows.state);
  const state = sectionState(fields);
  return (
    <section class="mt-6">
      <SectionLabel>Account</SectionLabel>
      <div class="flex flex-col gap-[2px]">
        {state === "signed-in" && (
          <SettingsRow>
            <span class="min-w-0 flex-1 truncate text-[17px] leading-[1.2] font-medium text-white">
              {fields.email}
            </span>
            <TextButton onClick={() => void flows.signOut()}>Sign out</TextButton>
          </SettingsRow>
        )}
        {state === "waiting" && (
          <>
            <SettingsRow>
              <span class="text-[17px] leading-[1.2] text-white">
                Complete sign-in in your browser
              </span>
            </SettingsRow>
            {fields.pasteBox && <PasteBox flows={flows} text={fields.pasteText} />}
            <SecondaryButton class="h-[44px] w-full text-[17px]" onClick={flows.cancel}>
              Cancel
            </SecondaryButton>
          </>
        )}
        {state === "signed-out" && (
          <PrimaryButton class="h-12 w-full text-[20px]" onClick={() => void flows.startSignIn()}>
            Sign in
          </PrimaryButton>
        )}
        {fields.error && <ErrorRow message={fields.error} />}
      </div>
    </section>
  );
}
