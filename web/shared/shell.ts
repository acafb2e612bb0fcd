// Opens a link with the desktop's default handler ("plugin:shell|open"). The host admits only
// "mailto:", "tel:", "http://" and "https://" links with something after the prefix; others reject.

import { invoke } from "./bridge";

export function open(url: string): Promise<void> {
  return invoke<void>("plugin:shell|open", { path: url });
}
