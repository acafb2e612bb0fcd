import { useEffect, useReducer, useState } from "preact/hooks";
import logoUrl from "../assets/velmor-logo.svg?url";
import { getVersion } from "../shared/app";
import * as autostart from "../shared/autostart";
import { markReady, windowLabel } from "../shared/bridge";
import { RECHECK_UPDATE, WINDOW_FOCUS, WINDOW_SETTINGS } from "../shared/events";
import { restart } from "../shared/process";
import * as updater from "../shared/updater";
import { useAccount } from "./account-binding";
import { toggleLaunchOnLogin } from "./launch-on-login";
import { LaunchOnLoginSection } from "./launch-on-login-section";
import { Subscriptions } from "./subscriptions";
import { UpdateFooter } from "./update-footer";
import {
  applyReport,
  runUpdateCheck,
  START_VIEW,
  type ReportOrigin,
  type UpdateServices,
  type UpdateState,
} from "./update-flow";
import { versionLine } from "./version-line";

const INTRODUCTION =
  "The HUD shows your ride over whatever you are watching. It appears when you start a ride on " +
  "your phone and goes when you end it. Click-through, mostly out of the way.";

const services: UpdateServices = { check: updater.check, restart };

interface Report {
  report: UpdateState;
  origin: ReportOrigin;
}

// The settings view: a fixed plum ground with a still film grain; over it the scroll area (logo,
// title, introduction, account section, launch-on-login section) and, under it and never
// scrolled, the update footer with the version line.
export function SettingsPage() {
  const [loading, setLoading] = useState(true);
  const [launchOnLogin, setLaunchOnLogin] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  const [updates, dispatch] = useReducer(
    (view, r: Report) => applyReport(view, r.report, r.origin),
    START_VIEW,
  );
  const account = useAccount({ setLoading, setLaunchOnLogin });

  useEffect(() => {
    const subs = new Subscriptions();
    let gone = false;
    // 1. The account load; it ends the loading flag.
    void account.load();
    // 2. The version, then the update flow: one check now, one per focus gained, one per
    //    "recheck-update". The answers of all three steps may come in any order.
    getVersion().then(
      (v) => setVersion(typeof v === "string" ? v : null),
      () => {},
    );
    const report = (r: UpdateState, origin: ReportOrigin) => dispatch({ report: r, origin });
    const check = () => void runUpdateCheck(report, services);
    check();
    subs.on(WINDOW_FOCUS, check, { target: windowLabel() ?? WINDOW_SETTINGS });
    subs.on(RECHECK_UPDATE, check);
    // 3. The sign-in link hookup.
    const unhook = account.hookUp(subs);
    // The host holds this window's events until its listeners are in place.
    void subs.settled().then(() => {
      if (!gone) markReady();
    });
    return () => {
      gone = true;
      subs.close();
      unhook();
    };
  }, []);

  const toggle = () => void toggleLaunchOnLogin(launchOnLogin, autostart, setLaunchOnLogin);
  const install = () => void updates.install?.();

  return (
    <div class="relative flex h-screen flex-col overflow-hidden font-sans text-white [color-scheme:dark]">
      <div class="pointer-events-none fixed inset-0">
        <div class="absolute inset-0 bg-plum-deep" />
        <svg
          aria-hidden="true"
          class="absolute inset-0 opacity-[0.16] mix-blend-overlay"
          width="100%"
          height="100%"
        >
          <filter id="settings-grain">
            <feTurbulence
              type="fractalNoise"
              baseFrequency="0.9"
              numOctaves={3}
              stitchTiles="stitch"
            />
            <feColorMatrix type="saturate" values="0" />
          </filter>
          <rect width="100%" height="100%" filter="url(#settings-grain)" />
        </svg>
      </div>
      <div class="relative min-h-0 flex-1 overflow-y-auto px-6 pt-6 pb-5" data-scroll-area>
        <img src={logoUrl} alt="Velmor" class="h-5 w-auto" />
        <h1 class="mt-4 font-display text-[36px] leading-[0.9] font-semibold text-white-92">
          Settings
        </h1>
        <p class="mt-3 text-[17px] leading-[1.35] text-white-70">{INTRODUCTION}</p>
        {account.section}
        <LaunchOnLoginSection on={launchOnLogin} onToggle={toggle} />
      </div>
      <UpdateFooter
        state={updates.shown?.state ?? null}
        reason={updates.shown?.state === "error" ? updates.shown.reason : undefined}
        versionLine={versionLine(loading, version)}
        onInstall={install}
      />
    </div>
  );
}
