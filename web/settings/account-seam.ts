// Where the account code meets the settings page that hosts it. The page owns the loading flag
// and the launch-on-login flag and hands the account code their setters; the account code gives
// the page its account load, its sign-in link hookup and its section.

import type { ComponentChildren } from "preact";
import type { Subscriptions } from "./subscriptions";

/** What the account code may write of the page. */
export interface AccountPage {
  /** The page's loading flag; the account load sets it to false when it ends, whatever happened. */
  setLoading(loading: boolean): void;
  /** The launch-on-login flag, from the launch-at-login extension's is_enabled answer. */
  setLaunchOnLogin(on: boolean): void;
}

/** What the page hosts of the account code, made by a hook called once per render. */
export interface AccountBinding {
  /** The account load; the page runs it first at mount. Never rejects. */
  load(): Promise<void>;
  /**
   * The sign-in link hookup; the page runs it third at mount. Its listeners go on `subs`, which
   * the page closes at unmount and waits for before it tells the host it is ready; the function
   * it returns undoes the rest (a global it defined).
   */
  hookUp(subs: Subscriptions): () => void;
  /** The account section, drawn after the introduction; it brings its own 24 px top margin. */
  section: ComponentChildren;
}

export type UseAccount = (page: AccountPage) => AccountBinding;
