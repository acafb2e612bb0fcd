// The sparkline traces of the ride graph. They are laid out once and placed by one transform, so
// a drawing whose window stays as it was leaves this layer alone, and a new sample appends one
// point to its polyline instead of writing the whole point list again (which the page engine would
// parse anew). A stretched layout (a ride past its plan's end) keeps widths and dashes in px.
//
// A run is drawn as pieces of at most `PIECE_SEGMENTS` segments, each piece a polyline that
// starts at the point where the one before it ends. The page engine rebuilds, measures and paints
// a polyline's whole path when a point is appended to it: a 3-hour trace as one polyline made
// every new second cost both traces' 10,800 points, on the page's main thread, in the frame that
// carries the new second, so that frame's snapshot reached the screen a display frame late. Now
// only the last piece grows; the others never change. The pieces are cut at fixed points of the
// run, so a trace grown sample by sample is cut where a fresh drawing of the same run is.

import { useLayoutEffect, useRef } from "preact/hooks";
import { memo } from "../memo";
import { PAPER } from "./ride-graph-model";
import { runPoints, type TraceRun, type Traces } from "./trace-lines";

/** Segments of one polyline of a run, at most. */
export const PIECE_SEGMENTS = 256;

/** The pieces of a run of `n` points: [first point, points] each, oldest first. */
export function runPieces(n: number): Array<[number, number]> {
  const out: Array<[number, number]> = [];
  for (let from = 0; from < n - 1; from += PIECE_SEGMENTS) {
    out.push([from, Math.min(n - from, PIECE_SEGMENTS + 1)]);
  }
  return out;
}

interface TraceLineProps {
  run: TraceRun;
  /** The run's first point that this piece shows. */
  from: number;
  /** The piece's points when drawn: a longer piece draws again. */
  count: number;
  class: string;
  opacity: number;
  width: number;
  dashes?: string;
  stretched: boolean;
}

/** What a polyline element shows of its run. */
interface Shown {
  id: number;
  from: number;
  count: number;
}

const shownOf = new WeakMap<Element, Shown>();

/**
 * Brings the element's points up to the `n` points of the run from `from`: the new points only
 * when it shows a prefix of them.
 */
function syncPoints(el: SVGPolylineElement, run: TraceRun, from: number, n: number): void {
  const shown = shownOf.get(el);
  const same = shown?.id === run.id && shown.from === from;
  if (same && shown.count === n) return;
  const list = el.points as SVGPointList | undefined;
  const svg = el.ownerSVGElement;
  if (
    same &&
    shown.count < n &&
    list !== undefined &&
    typeof list.appendItem === "function" &&
    svg !== null
  ) {
    for (let i = from + shown.count; i < from + n; i++) {
      const p = svg.createSVGPoint();
      p.x = run.xs[i];
      p.y = run.ys[i];
      list.appendItem(p);
    }
  } else {
    el.setAttribute("points", runPoints(run, from, from + n));
  }
  shownOf.set(el, { id: run.id, from, count: n });
}

const TraceLine = memo(function TraceLine(props: TraceLineProps) {
  const ref = useRef<SVGPolylineElement>(null);
  useLayoutEffect(() => {
    if (ref.current) syncPoints(ref.current, props.run, props.from, props.count);
  }, [props.run, props.from, props.count]);
  return (
    <polyline
      ref={ref}
      class={props.class}
      style={{ fill: "none", stroke: PAPER }}
      vector-effect={props.stretched ? "non-scaling-stroke" : undefined}
      stroke-linejoin="round"
      stroke-opacity={props.opacity}
      stroke-width={props.width}
      stroke-dasharray={props.dashes}
    />
  );
});

interface TraceLayerProps {
  traces: Traces;
  stretch: number;
  offset: number;
  heartRateMode: boolean;
}

/** The pieces of every run of one trace, each keyed on its run and its first point. */
function drawRuns(
  runs: readonly TraceRun[],
  key: string,
  line: Omit<TraceLineProps, "run" | "from" | "count">,
) {
  return runs.flatMap((run) =>
    runPieces(run.xs.length).map(([from, count]) => (
      <TraceLine key={`${key}${run.id}-${from}`} run={run} from={from} count={count} {...line} />
    )),
  );
}

/** Heart rate first, power over it. */
export const TraceLayer = memo(function TraceLayer(props: TraceLayerProps) {
  const { traces, heartRateMode } = props;
  const stretched = props.stretch !== 1;
  const transform = stretched
    ? `matrix(${String(props.stretch)} 0 0 1 ${String(props.offset)} 0)`
    : props.offset !== 0
      ? `translate(${String(props.offset)} 0)`
      : undefined;
  return (
    <g class="traces" transform={transform}>
      {drawRuns(traces.hr, "hr", {
        class: "hr-trace",
        opacity: heartRateMode ? 0.9 : 0.45,
        width: heartRateMode ? 1.5 : 1,
        dashes: heartRateMode ? undefined : "2 2",
        stretched,
      })}
      {drawRuns(traces.power, "p", {
        class: "power-trace",
        opacity: 0.6,
        width: 1,
        stretched,
      })}
    </g>
  );
});
