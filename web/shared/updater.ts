// Updates of the application ("plugin:updater|…"). The host fetches its release manifest, answers
// an offer only for a version strictly newer than the running one, and installs an offer only
// after its signature has been verified against the compiled-in key.
//
// check resolves with null when there is nothing newer; an offer is named by the id the host gave
// it, so a page never hands the host an address to download. Both calls reject with the host's
// error text.

import { invoke } from "./bridge";

/** One offered release, as the host answers it. */
export interface UpdateOffer {
  /** The host's id of this offer; download_and_install takes it. */
  rid: number;
  /** The offered version, e.g. "0.5.0". */
  version: string;
  /** The running version the offer was compared with. */
  currentVersion: string;
  notes: string;
  pubDate: string;
  /** Present when the release can never be installed here (the host's text saying why). */
  cannotInstall?: string;
}

/** An offered release that can be installed. */
export interface Update extends UpdateOffer {
  /** Downloads, verifies and installs the release over the running executable; no restart. */
  downloadAndInstall(): Promise<void>;
}

function readOffer(answer: unknown): UpdateOffer {
  const o = answer as Partial<UpdateOffer> | null;
  if (!o || typeof o !== "object" || typeof o.rid !== "number" || typeof o.version !== "string") {
    throw new Error("malformed update offer");
  }
  return {
    rid: o.rid,
    version: o.version,
    currentVersion: typeof o.currentVersion === "string" ? o.currentVersion : "",
    notes: typeof o.notes === "string" ? o.notes : "",
    pubDate: typeof o.pubDate === "string" ? o.pubDate : "",
    ...(typeof o.cannotInstall === "string" ? { cannotInstall: o.cannotInstall } : {}),
  };
}

export async function check(): Promise<Update | null> {
  const answer = await invoke<unknown>("plugin:updater|check");
  if (answer === null) return null;
  const offer = readOffer(answer);
  return {
    ...offer,
    downloadAndInstall: () =>
      invoke<void>("plugin:updater|download_and_install", { rid: offer.rid }),
  };
}
