// The ride feed of the settings page: the ride controller wired to the host's bridge, with the
// snapshots going to the HUD as changes (ride-data-sender.ts).
//
// Use, in the settings page's script, once per page load (the state must outlive the window's
// hiding, so keep the feed at module level, not in a component):
//
//   const rideFeed = createRideFeed(serviceClient);
//   rideFeed.start(); // whenever an access token is stored: at page start, after each sign-in
//   rideFeed.stop();  // at sign out
//
// `start` while started starts afresh (no listener is registered twice); `stop` ends polls,
// listeners and the phone link but leaves a ride on screen as it is. Neither waits for the work
// it starts, neither throws; failures are handled, and logged where the controller says so.
//
// Thread: the settings page's script thread.

import { emitTo, listen } from "../shared/bridge";
import { RIDE_DATA, RIDE_DATA_RESYNC, WINDOW_HUD } from "../shared/events";
import * as hostCommands from "../shared/host-commands";
import type { ServiceClient } from "../shared/service-api";
import { RideController, type RideControllerDeps, type RideHost } from "./ride-controller";
import { RideDataSender } from "./ride-data-sender";

/** The page script's load: the first update check counts from here. */
const PAGE_LOADED_AT = Date.now();

export interface RideFeed {
  /** Starts the ride controller, or starts it afresh while started. */
  start(): void;
  /** Stops the ride controller. */
  stop(): void;
  /** The HUD was told the rider is signed out: it waits for a snapshot with trainer data. */
  hudSignedOut(): void;
}

/** The host as the ride controller uses it, through the page bridge. */
export function bridgeRideHost(): RideHost {
  return {
    showHud: hostCommands.showHud,
    hideHud: hostCommands.hideHud,
    preventSleep: hostCommands.preventSleep,
    allowSleep: hostCommands.allowSleep,
    startPollTimer: hostCommands.startPollTimer,
    stopPollTimer: hostCommands.stopPollTimer,
    // Passed on as the service gave them: the host's dispatcher rejects a value of the wrong type.
    connectWs: (ip, port, code) =>
      hostCommands.connectWs(ip as string, port as number, code as string),
    disconnectWs: hostCommands.disconnectWs,
    listen: (event, handler) => listen(event, (e) => handler(e.payload)),
    emitTo: (label, event, payload) => emitTo(label, event, payload),
  };
}

/** Options for tests; the settings page passes none. */
export type RideFeedOptions = Partial<Omit<RideControllerDeps, "service" | "publish">>;

/** The ride feed over the page bridge, calling the service through `service`. */
export function createRideFeed(service: ServiceClient, options: RideFeedOptions = {}): RideFeed {
  const host = options.host ?? bridgeRideHost();
  const sender = new RideDataSender((payload) => host.emitTo(WINDOW_HUD, RIDE_DATA, payload));
  const controller = new RideController({
    loadedAt: PAGE_LOADED_AT,
    ...options,
    host,
    service,
    publish: (snapshot) => sender.send(snapshot),
  });
  // Kept for the page's life, stop included: a HUD that reloads after a sign-out still gets the
  // ride it showed back.
  let resyncListening = false;
  const listenForResync = () => {
    if (resyncListening) return;
    resyncListening = true;
    host
      .listen(RIDE_DATA_RESYNC, () => sender.resend())
      .catch(() => {
        resyncListening = false;
      });
  };
  return {
    start() {
      listenForResync();
      controller.start();
    },
    stop() {
      controller.stop();
    },
    hudSignedOut() {
      sender.sendEvenUnchanged();
    },
  };
}
