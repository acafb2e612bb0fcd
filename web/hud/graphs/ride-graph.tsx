import type {
  CurrentInterval,
  GhostInterval,
  SparklineSample,
  WorkoutPlan,
} from "../../shared/records";
import { useRef } from "preact/hooks";
import type { SnapshotArrivals } from "../snapshot-arrivals";
import { GhostLayer } from "./ghost-layer";
import {
  BASELINE,
  OVERLAY_OPACITY,
  PAPER,
  PLOT_TOP,
  SVG_HEIGHT,
  buildRideGraphFrame,
} from "./ride-graph-model";
import { ShadowBand } from "./shadow-band";
import { TraceLayer } from "./trace-layer";
import { TraceLines } from "./trace-lines";
import { SummitGlyph } from "./summit-glyph";
import { useInstanceId } from "./use-instance-id";
import { useTrackedWidth } from "./use-tracked-width";

export interface RideGraphProps {
  workoutPlan: WorkoutPlan;
  currentIntervalIndex: number;
  intervalElapsed: number;
  currentInterval: CurrentInterval;
  ghostIntervals: GhostInterval[] | null;
  elapsed: number;
  sparklineData: SparklineSample[];
  fthr: number | null;
  /** The snapshots the HUD takes: the ghosts are judged again at each (ghost-layer.tsx). */
  arrivals?: SnapshotArrivals;
}

const LABEL_STYLE = {
  fontFamily: "var(--font-mono)",
  fontSize: "12px",
  textTransform: "uppercase",
  letterSpacing: "0.08em",
  fill: "#f2f1f599",
} as const;

/**
 * The graph's own SVG clips to its box: a change inside an unclipped SVG repaints the whole box
 * (the full window width, with the band under it), while a clipped one repaints only what
 * changed, such as the traces' new second or the now line. The one shape that may stand out
 * above the box, the summit of a very high block, sits in an unclipped SVG of its own that
 * rarely changes. That draws it after the now line and the minute labels instead of before
 * them, which gives the same pixels: the now line is the same opaque paper, and the labels lie
 * below the plot where no summit stands.
 *
 * The workout graph along the HUD's bottom edge: plan blocks over ride time, overlays, ghosts,
 * traces, FTP and now lines. Every drawing is computed afresh from the inputs but the traces,
 * which grow by the samples added since the drawing before (the same lines as from scratch,
 * trace-lines.ts); the ghosts are judged against the wall clock at each drawing and at each
 * snapshot the HUD takes (ghost-layer.tsx).
 */
export function RideGraph(props: RideGraphProps) {
  const [ref, trackedWidth] = useTrackedWidth();
  const id = useInstanceId("ride-graph");
  const lines = useRef<TraceLines | null>(null);
  lines.current ??= new TraceLines();
  const g = buildRideGraphFrame(props, trackedWidth, Date.now());
  const traces = lines.current.update(
    props.sparklineData,
    props.fthr,
    g.traceTransform.layoutScale,
  );
  const w = g.width;
  const gradient = `${id}-paper`;

  return (
    <div ref={ref} class="absolute inset-x-0 bottom-0 z-40 h-[200px] pointer-events-none">
      <ShadowBand width={w} height={200} meanFromBottom={110} softness={26} seed={1196574209} />
      <svg
        id="ride-graph"
        class="absolute bottom-0 left-0"
        width={w}
        height={SVG_HEIGHT}
        style={{ overflow: "hidden" }}
      >
        <defs>
          <linearGradient
            id={gradient}
            gradientUnits="userSpaceOnUse"
            x1={0}
            y1={PLOT_TOP}
            x2={0}
            y2={BASELINE}
          >
            <stop offset="0" style={{ stopColor: PAPER, stopOpacity: 1 }} />
            <stop offset="1" style={{ stopColor: PAPER, stopOpacity: 0.18 }} />
          </linearGradient>
        </defs>
        <line
          class="ftp-line"
          x1={0}
          y1={g.ftpY}
          x2={w}
          y2={g.ftpY}
          style={{ stroke: PAPER }}
          stroke-opacity={0.6}
          stroke-width={1}
          stroke-dasharray="2 3"
        />
        <text x={g.ftpLabel.x} y={g.ftpLabel.y} text-anchor="end" style={LABEL_STYLE}>
          FTP
        </text>
        {g.hrBand && (
          <g class="hr-band">
            <rect
              x={0}
              y={g.hrBand.top}
              width={w}
              height={g.hrBand.bottom - g.hrBand.top}
              style={{ fill: PAPER }}
              fill-opacity={0.1}
            />
            {g.hrBand.topLineY !== null && (
              <line
                x1={0}
                y1={g.hrBand.topLineY}
                x2={w}
                y2={g.hrBand.topLineY}
                style={{ stroke: PAPER }}
                stroke-opacity={0.5}
                stroke-width={1}
              />
            )}
            <line
              x1={0}
              y1={g.hrBand.bottomLineY}
              x2={w}
              y2={g.hrBand.bottomLineY}
              style={{ stroke: PAPER }}
              stroke-opacity={0.5}
              stroke-width={1}
            />
          </g>
        )}
        {g.blocks.shapes && (
          <path class="blocks" d={g.blocks.shapes} style={{ fill: PAPER, stroke: "none" }} />
        )}
        {g.current && g.current.paths.shapes && (
          <path
            class="current-block"
            d={g.current.paths.shapes}
            style={{ fill: g.current.colour, stroke: "none" }}
          />
        )}
        {g.overlays.map((o, i) =>
          o.paths.shapes ? (
            <g key={i} class={o.className} data-kind={o.kind}>
              <path d={o.paths.shapes} style={{ fill: o.colour }} fill-opacity={OVERLAY_OPACITY} />
              <path
                d={o.paths.edges}
                style={{ stroke: o.colour, fill: "none" }}
                stroke-width={1.5}
                stroke-linecap="butt"
              />
            </g>
          ) : null,
        )}
        <GhostLayer
          ghostIntervals={props.ghostIntervals}
          elapsed={props.elapsed}
          windowStart={g.windowStart}
          windowSpan={g.windowSpan}
          width={w}
          gradient={gradient}
          arrivals={props.arrivals}
        />
        <TraceLayer
          traces={traces}
          stretch={g.traceTransform.stretch}
          offset={g.traceTransform.offset}
          heartRateMode={g.heartRateMode}
        />
        <line
          class="now-line"
          x1={g.nowLine.x}
          y1={g.nowLine.top}
          x2={g.nowLine.x}
          y2={BASELINE}
          style={{ stroke: PAPER }}
          stroke-width={1}
        />
        {g.minuteLabels.map((l) => (
          <text key={l.text} x={l.x} y={117} text-anchor={l.anchor} style={LABEL_STYLE}>
            {l.text}
          </text>
        ))}
      </svg>
      {g.summit && (
        <svg
          class="absolute bottom-0 left-0"
          width={w}
          height={SVG_HEIGHT}
          style={{ overflow: "visible" }}
        >
          <SummitGlyph cx={g.summit.cx} baseY={g.summit.baseY} height={6} />
        </svg>
      )}
    </div>
  );
}
