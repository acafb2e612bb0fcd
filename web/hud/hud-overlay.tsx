// The full-window layer of live tiles. Each slot is its own memoised piece fed with plain
// values, so a clock tick or a new sample redraws only the tiles whose text changed.

import type { RideMessage } from "../shared/records";
import { CountdownLayer } from "./countdown-layer";
import { Guard } from "./guard";
import { Marquee } from "./marquee";
import { memo } from "./memo";
import { MessageToasts } from "./message-toasts";
import {
  intervalsColumnModel,
  miscModel,
  powerRowModel,
  routeModel,
  segmentNameRoom,
  type IntervalsColumnModel,
  type MiscModel,
  type OverlayInputs,
  type PowerRowModel,
  type RouteModel,
} from "./overlay-model";
import {
  BoltIcon,
  ConnectionBadge,
  DurationDisplay,
  GradientIcon,
  HeartIcon,
  LABEL_TYPE,
  Tile,
  TileLabel,
  ValueWithUnit,
} from "./tiles";

const RUNNING_TEXT = "font-sans text-[16px] font-medium leading-none text-plum";

const RouteColumn = memo(function RouteColumn(p: RouteModel) {
  if (p.gradeText === null && p.distanceText === null && p.segmentName === null) return null;
  return (
    <div
      class="absolute left-[32px] top-[32px] flex flex-col items-start gap-[2px]"
      data-slot="route"
    >
      {p.gradeText !== null && (
        <Tile>
          <TileLabel text="Gradient" />
          <div class="flex items-start gap-[12px]">
            <GradientIcon class="mt-[4px]" />
            <span class="font-mono text-[32px] font-normal leading-none">{p.gradeText}</span>
          </div>
        </Tile>
      )}
      {p.distanceText !== null && (
        <Tile>
          <TileLabel text="Distance" />
          <ValueWithUnit value={p.distanceText} unit="KM" />
        </Tile>
      )}
      {p.segmentName !== null && (
        <SegmentTile name={p.segmentName} label={p.segmentLabel} progress={p.segmentProgress} />
      )}
    </div>
  );
});

function SegmentTile({
  name,
  label,
  progress,
}: {
  name: string;
  label: string | null;
  progress: number;
}) {
  return (
    <div
      class="relative max-w-[240px] overflow-hidden rounded-[3px] bg-paper px-[18px] py-[12px] text-plum"
      data-slot="segment"
    >
      {progress > 0 && (
        <div
          class="pointer-events-none absolute inset-y-0 left-0 bg-[#25447124] transition-[width] duration-300 ease-[steps(6,jump-start)]"
          style={{ width: `${progress * 100}%` }}
          data-part="progress"
        />
      )}
      <div class="relative flex items-center gap-[12px]">
        {label !== null && (
          <span class="shrink-0 font-mono text-[13px] font-normal uppercase leading-none tracking-[0.08em] text-plum">
            {label}
          </span>
        )}
        <Marquee text={name} textClass={RUNNING_TEXT} maxWidth={segmentNameRoom(label !== null)} />
      </div>
    </div>
  );
}

interface IntervalsColumnProps extends IntervalsColumnModel {
  onFlip: () => void;
}

const IntervalsColumn = memo(function IntervalsColumn(p: IntervalsColumnProps) {
  return (
    <div
      class={`absolute left-[32px] top-[32px] flex flex-col items-start gap-[2px]${p.clickable ? " pointer-events-auto cursor-pointer" : ""}`}
      data-slot="intervals"
      onClick={p.clickable ? p.onFlip : undefined}
    >
      <Tile>
        <p class="font-sans text-[17px] font-medium leading-tight text-plum">{p.title}</p>
        {p.kj ? (
          <>
            <ValueWithUnit value={p.kjValue} unit="KJ" />
            <p class={`${LABEL_TYPE} text-(--tile-label)`}>{p.elapsedText}</p>
          </>
        ) : (
          <DurationDisplay seconds={p.shownTime} />
        )}
      </Tile>
      {p.nextText !== null && (
        <Tile>
          <div class="flex items-baseline gap-[12px]">
            <TileLabel text="Next" />
            <span class={RUNNING_TEXT}>{p.nextText}</span>
          </div>
        </Tile>
      )}
    </div>
  );
});

const PowerRow = memo(function PowerRow(p: PowerRowModel) {
  return (
    <div class="absolute right-[32px] top-[32px] flex items-stretch gap-[2px]" data-slot="power">
      <Tile>
        <div class="flex items-start gap-[6px]">
          {p.hr ? <HeartIcon tone={p.tone} /> : <BoltIcon tone={p.tone} />}
          <ValueWithUnit value={p.value} unit={p.hr ? "BPM" : "W"} size="hero" />
        </div>
      </Tile>
      {p.target !== null && (
        <Tile>
          {p.hr && <TileLabel text="Target" />}
          <ValueWithUnit value={p.target} unit={p.hr ? "BPM" : "W"} size="small" />
        </Tile>
      )}
    </div>
  );
});

const MiscColumn = memo(function MiscColumn(p: MiscModel) {
  return (
    <div
      class="absolute bottom-[160px] left-[32px] flex flex-col items-start gap-[2px]"
      data-slot="misc"
    >
      <ConnectionBadge transport={p.transport} feedStale={p.feedStale} />
      {p.secondLabel !== null && (
        <ValueTile label={p.secondLabel} value={p.secondValue} unit={p.secondUnit} />
      )}
      {p.energy !== null && <ValueTile label="Energy" value={p.energy} unit="KJ" />}
      {p.cadence !== null && <ValueTile label="Cadence" value={p.cadence} unit="RPM" />}
    </div>
  );
});

function ValueTile({ label, value, unit }: { label: string; value: string; unit: string }) {
  return (
    <Tile>
      <TileLabel text={label} />
      <ValueWithUnit value={value} unit={unit} />
    </Tile>
  );
}

const TotalTime = memo(function TotalTime({ seconds }: { seconds: number }) {
  return (
    <div class="absolute bottom-[160px] right-[32px]" data-slot="total-time">
      <Tile>
        <TileLabel text="Time Elapsed" />
        <DurationDisplay seconds={seconds} />
      </Tile>
    </div>
  );
});

const Toasts = memo(function Toasts({ events }: { events: readonly RideMessage[] }) {
  return (
    <div
      class="absolute bottom-[160px] left-1/2 flex max-w-[50vw] -translate-x-1/2 flex-col items-center"
      data-slot="messages"
    >
      <MessageToasts events={events} />
    </div>
  );
});

export interface HudOverlayProps extends OverlayInputs {
  /** The HUD view's interval tile toggle: on, the intervals tile shows time into the interval. */
  intervalTileToggle: boolean;
  /** Flips the toggle; called on a click of the clickable intervals column. */
  onIntervalTileFlip: () => void;
}

function HudOverlayImpl(p: HudOverlayProps) {
  const v = p.visibility;
  const keys = [p.currentInterval, p.workoutPlan, p.routePlan, p.events, p.countdown];
  const route = routeModel(p);
  const intervals = intervalsColumnModel(p, p.intervalTileToggle);
  const power = v.power === true ? powerRowModel(p) : null;
  const misc = miscModel(p);

  return (
    <div class="pointer-events-none absolute inset-0 z-50 font-mono text-plum" data-slot="overlay">
      {route && (
        <Guard resetKeys={keys}>
          <RouteColumn {...route} />
        </Guard>
      )}
      {intervals && (
        <Guard resetKeys={keys}>
          <IntervalsColumn {...intervals} onFlip={p.onIntervalTileFlip} />
        </Guard>
      )}
      {power && (
        <Guard resetKeys={keys}>
          <PowerRow {...power} />
        </Guard>
      )}
      {misc && (
        <Guard resetKeys={keys}>
          <MiscColumn {...misc} />
        </Guard>
      )}
      {v.totalTime === true && <TotalTime seconds={Math.floor(p.elapsed)} />}
      {v.messages === true && (
        <Guard resetKeys={keys}>
          <Toasts events={p.events} />
        </Guard>
      )}
      {p.countdown !== null && p.countdown.seconds > 0 && (
        <CountdownLayer countdown={p.countdown} />
      )}
    </div>
  );
}

export const HudOverlay = memo(HudOverlayImpl);
