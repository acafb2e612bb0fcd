// The HUD page: keeps the latest ride snapshot, the visibility map and the signed-out flag,
// derives what the drawing parts need, and lays out the overlay, the three graphs and the
// signed-out notice. Its only inputs are four host events and "hud-prefs.json".

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { RideDataReceiver } from "../ride/ride-data-receiver";
import { emitTo, listen, markReady } from "../shared/bridge";
import {
  AUTH_RESTORED,
  AUTH_SIGNED_OUT,
  HUD_VISIBILITY_TOGGLE,
  RIDE_DATA,
  RIDE_DATA_RESYNC,
  WINDOW_SETTINGS,
} from "../shared/events";
import { num, text } from "../shared/json-values";
import { startSnapshot, type RideMessage } from "../shared/records";
import { ElevationProfile } from "./graphs/elevation-profile";
import { RideGraph, type RideGraphProps } from "./graphs/ride-graph";
import { RouteMap } from "./graphs/route-map";
import { Guard } from "./guard";
import { HudOverlay, type HudOverlayProps } from "./hud-overlay";
import { HudPrefs, readToggle, type VisibilityMap } from "./hud-prefs";
import { pageLife } from "./page-life";
import { hudPrefsStore } from "./prefs-store";
import { SignedOutNotice } from "./signed-out-notice";
import { SnapshotArrivals } from "./snapshot-arrivals";
import {
  useClockValues,
  useHudClocks,
  type HudClocks,
  type HudClockValues,
} from "./use-hud-clocks";
import {
  carriesTrainerData,
  childrenShown,
  clocksRunning,
  graphIntervalOf,
  isRouteRide,
  readSnapshot,
} from "./view-model";

const NO_EVENTS: RideMessage[] = [];

/** The overlay with the clocks' values, drawn again by itself at each tick that moves one. */
function ClockedOverlay({
  clocks,
  ...rest
}: Omit<HudOverlayProps, keyof HudClockValues> & { clocks: HudClocks }) {
  const c = useClockValues(clocks);
  return (
    <HudOverlay
      {...rest}
      elapsed={c.elapsed}
      intervalElapsed={c.intervalElapsed}
      intervalRemaining={c.intervalRemaining}
      countdown={c.countdown}
    />
  );
}

/** The ride graph with the clocks' values: its now line and current block follow the ticks. */
function ClockedRideGraph({
  clocks,
  ...rest
}: Omit<RideGraphProps, "elapsed" | "intervalElapsed"> & { clocks: HudClocks }) {
  const c = useClockValues(clocks);
  return <RideGraph {...rest} elapsed={c.elapsed} intervalElapsed={c.intervalElapsed} />;
}

export function HudView() {
  const [snapshot, setSnapshot] = useState<unknown>(startSnapshot);
  const [signedOut, setSignedOut] = useState(false);
  const prefsRef = useRef<HudPrefs | null>(null);
  prefsRef.current ??= new HudPrefs(hudPrefsStore);
  const prefs = prefsRef.current;
  const [visibility, setVisibility] = useState<VisibilityMap>(prefs.current);
  // The values of the page's life, taken from each snapshot as it arrives; only the toggle,
  // which a click flips, is mirrored as view state so that a flip redraws.
  const [life] = useState(() => pageLife());
  const [tileToggle, setTileToggle] = useState(() => life.intervalTileToggle);
  const onTileFlip = useCallback(() => setTileToggle(life.flipIntervalTile()), [life]);
  const [arrivals] = useState(() => new SnapshotArrivals());
  // The page loads with the HUD window hidden at start-up and no ride: the overlay is first built
  // when the page is first shown or an event that changes the view arrives, whichever comes
  // first, so the start does not build, style and lay out a HUD that nobody sees (the settings
  // page's first view waits behind it on the same script thread). Once drawn it stays drawn.
  const [drawn, setDrawn] = useState(() => document.visibilityState !== "hidden");
  const draw = useCallback(() => setDrawn(true), []);

  useEffect(() => {
    if (drawn) return;
    const onVisibility = () => {
      if (document.visibilityState !== "hidden") draw();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => document.removeEventListener("visibilitychange", onVisibility);
  }, [drawn, draw]);

  useEffect(() => {
    const unsubscribe = prefs.subscribe(setVisibility);
    let gone = false;
    const unlisteners: Array<() => void> = [];
    // "ride-data" carries each snapshot as a change against the one before; the receiver rebuilds
    // it, and asks the ride feed for the whole snapshot when it has nothing to build on.
    const rideData = new RideDataReceiver({
      requestResync: () => void emitTo(WINDOW_SETTINGS, RIDE_DATA_RESYNC, {}).catch(() => {}),
    });
    const on = <T,>(event: string, handler: (payload: T) => void) =>
      listen<T>(event, (e) => handler(e.payload)).then(
        (off) => (gone ? off() : unlisteners.push(off)),
        () => {},
      );
    const registered = [
      on(HUD_VISIBILITY_TOGGLE, (payload) => {
        const t = readToggle(payload);
        if (t) prefs.toggle(t);
        draw();
      }),
      on(RIDE_DATA, (payload) => {
        const snapshot = rideData.receive(payload);
        if (snapshot === undefined) return;
        draw();
        life.take(readSnapshot(snapshot));
        setSnapshot(snapshot);
        if (carriesTrainerData(snapshot)) setSignedOut(false);
        // The same snapshot draws nothing again; what depends on the time is judged anew.
        arrivals.arrived();
      }),
      on(AUTH_SIGNED_OUT, () => {
        setSignedOut(true);
        draw();
      }),
      on(AUTH_RESTORED, () => {
        setSignedOut(false);
        draw();
      }),
    ];
    // The host holds this window's events until the listeners are in place.
    void Promise.all(registered).then(() => {
      if (gone) return;
      markReady();
      rideData.start();
    });
    void prefs.load();
    return () => {
      gone = true;
      unsubscribe();
      for (const off of unlisteners) off();
    };
  }, []);

  const s = useMemo(() => readSnapshot(snapshot), [snapshot]);
  const td = s.trainerData;
  const running = clocksRunning(s.rideState);
  const graphInterval = graphIntervalOf(s, life.rememberedInterval);
  const clocks = useHudClocks(td, s.interval, running);
  const route = isRouteRide(s);
  const shown = childrenShown(s, visibility, graphInterval);

  const overlay: Omit<HudOverlayProps, keyof HudClockValues> = {
    trainerData: td,
    currentInterval: route ? null : s.interval,
    events: route ? NO_EVENTS : s.events,
    visibility,
    workoutPlan: route ? null : s.workoutPlan,
    routePlan: route ? s.routePlan : null,
    isRouteRide: route,
    ftp: life.ftp,
    transport: s.transport,
    feedStale: s.feedStale,
    intervalTileToggle: tileToggle,
    onIntervalTileFlip: onTileFlip,
  };

  // The layers stand against this root, which is the window, with absolute positions: the page
  // never scrolls, so they lie where fixed ones would, and the engine gives every fixed element a
  // compositing layer of its own, which doubled what each frame of the HUD cost to draw.
  const rootClass = "relative h-[100vh] w-[100vw] overflow-hidden bg-transparent";
  if (!drawn) return <div class={rootClass} />;
  return (
    <div class={rootClass}>
      <Guard resetKeys={[snapshot, visibility]}>
        <ClockedOverlay {...overlay} clocks={clocks} />
      </Guard>
      {shown.routeMap && s.routePlan && (
        <Guard resetKeys={[snapshot]}>
          <RouteMap
            routePlan={s.routePlan}
            currentLat={num(td?.routeLat) as number}
            currentLon={num(td?.routeLon) as number}
          />
        </Guard>
      )}
      {shown.elevationProfile && s.routePlan && (
        <Guard resetKeys={[snapshot]}>
          <ElevationProfile
            routePlan={s.routePlan}
            currentDistance={num(td?.routeDistanceMeters) ?? 0}
            totalDistance={num(s.routePlan.totalDistanceMeters)}
            segmentName={text(td?.segmentName) ?? undefined}
            segmentState={text(td?.segmentState) ?? undefined}
          />
        </Guard>
      )}
      {shown.rideGraph && s.workoutPlan && graphInterval && (
        <Guard resetKeys={[snapshot]}>
          <ClockedRideGraph
            clocks={clocks}
            workoutPlan={s.workoutPlan}
            currentIntervalIndex={num(graphInterval.index) ?? 0}
            currentInterval={graphInterval}
            ghostIntervals={s.ghostIntervals}
            sparklineData={s.sparkline}
            fthr={life.fthr}
            arrivals={arrivals}
          />
        </Guard>
      )}
      {signedOut && <SignedOutNotice />}
    </div>
  );
}
