// The sparkline traces of the ride graph. They are laid out once and placed by one transform, so
// a drawing whose window stays as it was leaves this layer alone, and a new sample appends one
// point to its polyline instead of writing the whole point list again (which the page engine would
// parse anew). A stretched layout (a ride past its plan's end) keeps widths and dashes in px.

import { useLayoutEffect, useRef } from "preact/hooks";
import { memo } from "../memo";
import { PAPER } from "./ride-graph-model";
import { runPoints, type TraceRun, type Traces } from "./trace-lines";
import { numberText } from "./number-text";

interface TraceLineProps {
  run: TraceRun;
  /** The run's length when drawn: a longer run draws again. */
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
  count: number;
}

const shownOf = new WeakMap<Element, Shown>();

/** Brings the element's points up to the run: the new points only when it shows a prefix. */
function syncPoints(el: SVGPolylineElement, run: TraceRun): void {
  const shown = shownOf.get(el);
  const n = run.xs.length;
  if (shown !== undefined && shown.id === run.id && shown.count === n) return;
  const list = el.points as SVGPointList | undefined;
  const svg = el.ownerSVGElement;
  if (
    shown !== undefined &&
    shown.id === run.id &&
    shown.count < n &&
    list !== undefined &&
    typeof list.appendItem === "function" &&
    svg !== null
  ) {
    for (let i = shown.count; i < n; i++) {
      const p = svg.createSVGPoint();
      p.x = run.xs[i];
      p.y = run.ys[i];
      list.appendItem(p);
    }
  } else {
    el.setAttribute("points", runPoints(run));
  }
  shownOf.set(el, { id: run.id, count: n });
}

const TraceLine = memo(function TraceLine(props: TraceLineProps) {
  const ref = useRef<SVGPolylineElement>(null);
  useLayoutEffect(() => {
    if (ref.current) syncPoints(ref.current, props.run);
  }, [props.run, props.count]);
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

/** Heart rate first, power over it. */
export const TraceLayer = memo(function TraceLayer(props: TraceLayerProps) {
  const { traces, heartRateMode } = props;
  const stretched = props.stretch !== 1;
  const transform = stretched
    ? `matrix(${numberText(props.stretch)} 0 0 1 ${numberText(props.offset)} 0)`
    : props.offset !== 0
      ? `translate(${numberText(props.offset)} 0)`
      : undefined;
  return (
    <g class="traces" transform={transform}>
      {traces.hr.map((run) => (
        <TraceLine
          key={`hr${run.id}`}
          run={run}
          count={run.xs.length}
          class="hr-trace"
          opacity={heartRateMode ? 0.9 : 0.45}
          width={heartRateMode ? 1.5 : 1}
          dashes={heartRateMode ? undefined : "2 2"}
          stretched={stretched}
        />
      ))}
      {traces.power.map((run) => (
        <TraceLine
          key={`p${run.id}`}
          run={run}
          count={run.xs.length}
          class="power-trace"
          opacity={0.6}
          width={1}
          stretched={stretched}
        />
      ))}
    </g>
  );
});
