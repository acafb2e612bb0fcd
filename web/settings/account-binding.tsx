// The account code bound to the settings page. One token store and one token session serve the
// page for its whole life: the sign-in flows read and write the tokens through them, and the ride
// controller is to get its tokens and make its service calls through the same session. The
// account load starts the controller and sign out stops it; the ride code and the account code
// never see each other, only this page joins them.

import { useMemo } from "preact/hooks";
import { AccountSection } from "../account/account-section";
import { createRideFeed } from "../ride/ride-feed";
import { SignInFlows, type AccountController } from "../account/sign-in-flows";
import { TokenSession } from "../account/token-session";
import { TokenStore } from "../account/token-store";
import type { AccountBinding, AccountPage } from "./account-seam";

interface AccountServices {
  tokens: TokenStore;
  session: TokenSession;
  controller: AccountController;
}

// Made on the first use, in the settings window only (the HUD window loads the same script but
// never renders the settings page), and kept at module level so that they outlive a hidden
// window, as the ride state must.
let services: AccountServices | undefined;
function accountServices(): AccountServices {
  if (!services) {
    const tokens = new TokenStore();
    // The ride controller as the account flows drive it: the ride feed, made once from the
    // session (its ServiceClient). The account load starts it and sign out stops it; after a
    // refused refresh, the HUD's signed-out notice waits for the feed's next snapshot.
    const session = new TokenSession({ tokens, onSignedOut: () => feed.hudSignedOut() });
    const feed = createRideFeed(session);
    services = { tokens, session, controller: feed };
  }
  return services;
}

export function useAccount(page: AccountPage): AccountBinding {
  const flows = useMemo(() => {
    const { tokens, controller } = accountServices();
    return new SignInFlows({
      tokens,
      controller,
      page: { setLoading: page.setLoading, setLaunchAtLogin: page.setLaunchOnLogin },
    });
  }, []);
  return {
    load: flows.accountLoad,
    hookUp: (subs) => flows.hookup((event, handler) => subs.on(event, handler)),
    section: <AccountSection flows={flows} />,
  };
}
