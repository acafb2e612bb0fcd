// Browser build of the scripted fake bridge: the e2e harness bundles this file as one classic
// script and injects it before any page script runs, so the page finds `window.__HOST_IPC__`
// exactly as the host would put it there. The controller is `window.__fakeBridge`.
import { installFakeBridge, type FakeBridge, type FakeBridgeOptions } from "../shared/bridge.fake";

declare global {
  interface Window {
    __fakeBridge?: FakeBridge;
  }
}

export function install(opts: FakeBridgeOptions): FakeBridge {
  const fake = installFakeBridge(opts);
  window.__fakeBridge = fake;
  return fake;
}
