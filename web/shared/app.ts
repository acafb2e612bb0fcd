// The application's identity as the host reports it ("plugin:app|…").

import { invoke } from "./bridge";

/** The application version the host was built with, e.g. "1.2.3". */
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function getName(): Promise<string> {
  return invoke<string>("plugin:app|name");
}

export function getIdentifier(): Promise<string> {
  return invoke<string>("plugin:app|identifier");
}
