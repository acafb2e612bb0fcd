// Stands in for the account code until it lands: the account load only asks the launch-at-login
// extension and ends the loading flag; the section is its label over an empty column of rows;
// there is no sign-in hookup.

import { isEnabled } from "../shared/autostart";
import { SectionLabel } from "../shared/ui/section-label";
import type { AccountBinding, AccountPage } from "./account-seam";

export async function standInAccountLoad(page: AccountPage): Promise<void> {
  try {
    page.setLaunchOnLogin((await isEnabled()) === true);
  } catch {
    // The flag keeps its value; nothing is shown.
  } finally {
    page.setLoading(false);
  }
}

function AccountSectionStandIn() {
  return (
    <section class="mt-6">
      <SectionLabel>Account</SectionLabel>
      <div class="flex flex-col gap-[2px]" />
    </section>
  );
}

export function useAccountStandIn(page: AccountPage): AccountBinding {
  return {
    load: () => standInAccountLoad(page),
    hookUp: () => () => {},
    section: <AccountSectionStandIn />,
  };
}
