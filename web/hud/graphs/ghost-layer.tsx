// The ride graph's ghost blocks. Where they stand and whether they are still drawn depends on the
// wall clock (each is placed where the ride was when it began, and ends at its expiry), so they
// are judged again at each drawing of the graph and, while the graph is not drawn (the clocks
// stand still in a pause and the snapshots change nothing), at each snapshot the HUD takes: then
// this layer alone draws again, and only when its paths moved.

import { useLayoutEffect, useReducer, useRef } from "preact/hooks";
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

const samePaths = (a: BlockPaths | null, b: BlockPaths | null) =>
  a === b || (a !== null && b !== null && a.shapes === b.shapes && a.edges === b.edges);

export function GhostLayer(props: GhostLayerProps) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const paths = ghostPathsAt(props.ghostIntervals, props.elapsed, Date.now(), props);
  // What the listener below judges against: this drawing's inputs and paths.
  const latest = useRef({ props, paths });
  latest.current = { props, paths };

  const arrivals = props.arrivals;
  useLayoutEffect(() => {
    if (arrivals === undefined) return;
    return arrivals.subscribe(() => {
      const { props: p, paths: drawn } = latest.current;
      if (!samePaths(ghostPathsAt(p.ghostIntervals, p.elapsed, Date.now(), p), drawn)) {
        redraw(undefined);
      }
    });
  }, [arrivals]);

  if (paths === null || !paths.shapes) return null;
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
