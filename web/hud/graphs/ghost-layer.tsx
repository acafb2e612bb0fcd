// The ride graph's ghost blocks. Where they stand and whether they are still drawn depends on the
// wall clock (each is placed where the ride was when it began, and ends at its expiry), so they
// are judged again at each drawing of the graph and, while the graph is not drawn (the clocks
// stand still in a pause and the snapshots change nothing), at each snapshot the HUD takes and
// once a second while any is drawn (a snapshot that changes nothing is not sent at all): then this
// layer alone draws again, and only when its paths moved.

import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import type { GhostInterval } from "../../shared/records";
import type { SnapshotArrivals } from "../snapshot-arrivals";
import type { BlockPaths } from "./blocks";
import { PAPER, ghostPathsAt, type GraphWindow } from "./ride-graph-model";

export interface GhostLayerProps extends GraphWindow {
  ghostIntervals: GhostInterval[] | null;
  elapsed: number;
  /** The id of the graph's paper gradient. */
  gradient: string;
  arrivals?: SnapshotArrivals;
}

/** How often drawn ghosts are judged again by themselves. */
export const GHOST_RECHECK_MS = 1000;

const samePaths = (a: BlockPaths | null, b: BlockPaths | null) =>
  a === b || (a !== null && b !== null && a.shapes === b.shapes && a.edges === b.edges);

export function GhostLayer(props: GhostLayerProps) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const paths = ghostPathsAt(props.ghostIntervals, props.elapsed, Date.now(), props);
  // What the listener below judges against: this drawing's inputs and paths.
  const latest = useRef({ props, paths });
  latest.current = { props, paths };

  const recheck = () => {
    const { props: p, paths: drawn } = latest.current;
    if (!samePaths(ghostPathsAt(p.ghostIntervals, p.elapsed, Date.now(), p), drawn)) {
      redraw(undefined);
    }
  };
  const arrivals = props.arrivals;
  useLayoutEffect(
    () => (arrivals === undefined ? undefined : arrivals.subscribe(recheck)),
    [arrivals],
  );
  const shown = paths !== null && !!paths.shapes;
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(recheck, GHOST_RECHECK_MS);
    return () => clearInterval(timer);
  }, [shown]);

  if (!shown) return null;
  return (
    <g class="ghosts" opacity={0.35}>
      <path d={paths.shapes} style={{ fill: `url(#${props.gradient})` }} />
      <path
        d={paths.edges}
        style={{ stroke: PAPER, fill: "none" }}
        stroke-width={1}
        stroke-dasharray="2 2"
      />
    </g>
  );
}
