import { useEffect } from "preact/hooks";
import logoUrl from "../assets/velmor-logo.svg?url";
import { markReady } from "../shared/bridge";

// The settings view: fills the window as a vertical box that clips its overflow, over a fixed
// plum ground with a still film grain. Its sections follow the title in the scroll area.
export function SettingsPage() {
  // The host holds this page's events until it says it is ready; the page subscribes to what it
  // needs during mount, so mounting is the moment.
  useEffect(() => {
    markReady();
  }, []);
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
      <div class="relative min-h-0 flex-1 overflow-y-auto px-6 pt-6 pb-5">
        <img src={logoUrl} alt="Velmor" class="h-5 w-auto" />
        <h1 class="mt-4 font-display text-[36px] leading-[0.9] font-semibold text-white-92">
          Settings
        </h1>
      </div>
    </div>
  );
}
