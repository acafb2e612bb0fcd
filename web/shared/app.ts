// The application's identity as the host reports it ("plugin:app|…").

import { invoke } from "./bridge";

/** The configured application version, e.g. "0.4.101". */
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function getName(): Promise<string> {
  return invoke<string>("plugin:app|name");
}

export function getIdentifier(): Promise<string> {
  return invoke<string>("plugin:app|identifier");
}
