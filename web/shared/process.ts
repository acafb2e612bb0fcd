// The process extension ("plugin:process|…").

import { invoke } from "./bridge";

/**
 * Ends the application and starts the executable again, without arguments. On success the page
 * goes away with its process and the promise never settles; it rejects with the host's error text
 * when the new start could not be made.
 */
export function restart(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}
