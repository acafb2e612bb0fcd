// "hud-prefs.json" through the host's key-value store extension. Every call may reject (no
// host, store refused); HudPrefs swallows those.

import { invoke } from "../shared/bridge";
import type { VisibilityMap, VisibilityStore } from "./hud-prefs";

const FILE = "hud-prefs.json";
const KEY = "visibility";

function open(): Promise<number> {
  return invoke<number>("plugin:store|load", { path: FILE });
}

export const hudPrefsStore: VisibilityStore = {
  async read(): Promise<unknown> {
    const rid = await open();
    const answer = await invoke<unknown>("plugin:store|get", { rid, key: KEY });
    // [value, exists]; anything else counts as a missing key.
    if (!Array.isArray(answer) || answer[1] !== true) return undefined;
    return answer[0];
  },
  async write(map: VisibilityMap): Promise<void> {
    const rid = await open();
    await invoke("plugin:store|set", { rid, key: KEY, value: map });
    await invoke("plugin:store|save", { rid });
  },
};
