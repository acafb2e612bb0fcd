// Launch at login ("plugin:autostart|…"): the desktop's autostart entry for this executable.
// enable/disable reject with the host's error text when the entry cannot be written or removed.

import { invoke } from "./bridge";

export function isEnabled(): Promise<boolean> {
  return invoke<boolean>("plugin:autostart|is_enabled");
}

export function enable(): Promise<void> {
  return invoke<void>("plugin:autostart|enable");
}

export function disable(): Promise<void> {
  return invoke<void>("plugin:autostart|disable");
}
