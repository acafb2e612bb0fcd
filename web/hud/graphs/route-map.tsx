import { useMemo } from "preact/hooks";
import type { RoutePlan } from "../../shared/records";
import { memo } from "../memo";
import {
  CHEVRON_POINTS,
  MAP_HEIGHT,
  MAP_WIDTH,
  buildMapRoute,
  placeMapRider,
  type MapRoute,
} from "./route-map-model";
import { SummitGlyph } from "./summit-glyph";
import { useInstanceId } from "./use-instance-id";

export interface RouteMapProps {
  routePlan: RoutePlan;
  currentLat: number;
  currentLon: number;
}

const PAPER = "var(--color-paper)";
const MONO = {
  fontFamily: "var(--font-mono)",
  textTransform: "uppercase",
  letterSpacing: "0.08em",
} as const;

/** The route's marks: drawn again only for another route plan or pixel ratio. */
const RouteMarks = memo(function RouteMarks({ route }: { route: MapRoute }) {
  return (
    <>
      {route.line && (
        <polyline
          class="route-line"
          points={route.line}
          style={{ fill: "none", stroke: PAPER }}
          stroke-width={1.5}
          stroke-linecap="round"
          stroke-linejoin="round"
        />
      )}
      {route.chevrons.map((t, i) => (
        <polyline
          key={i}
          class="chevron"
          points={CHEVRON_POINTS}
          transform={t}
          style={{ fill: "none", stroke: PAPER }}
          stroke-opacity={0.45}
          stroke-width={1.5}
          stroke-linecap="round"
          stroke-linejoin="round"
        />
      ))}
      {route.start && (
        <rect
          class="start"
          x={route.start.x - 3}
          y={route.start.y - 3}
          width={6}
          height={6}
          rx={1}
          style={{ fill: PAPER }}
        />
      )}
      {route.summit && <SummitGlyph cx={route.summit.x} baseY={route.summit.y - 3} height={8} />}
      {route.landmarks.map((l, i) =>
        l.onRoute ? (
          <g key={i} class="landmark on-route">
            <rect
              x={l.x - 1.5}
              y={l.y - 1.5}
              width={3}
              height={3}
              rx={0.5}
              style={{ fill: PAPER }}
              fill-opacity={0.5}
            />
            <text x={l.x + 6} y={l.y + 4} style={{ ...MONO, fontSize: "11px", fill: "#f2f1f5a8" }}>
              {l.name}
            </text>
          </g>
        ) : (
          <text
            key={i}
            class="landmark"
            x={l.x}
            y={l.y}
            style={{ ...MONO, fontSize: "10px", fill: "#f2f1f554" }}
          >
            {l.name}
          </text>
        ),
      )}
    </>
  );
});

/**
 * A small map of the route above the HUD's bottom-right corner, stretched to its box, with the
 * rider's position. Everything is drawn through one soft dark drop shadow so the pale ink reads
 * over any desktop. Without a usable bounding box it draws an empty box. The route's part is
 * built once per plan and pixel ratio; a snapshot moves the rider.
 */
export function RouteMap({ routePlan, currentLat, currentLon }: RouteMapProps) {
  const id = useInstanceId("route-map");
  const ratio = typeof window !== "undefined" ? window.devicePixelRatio : undefined;
  const route = useMemo(
    () => buildMapRoute(routePlan?.boundingBox, routePlan?.points, routePlan?.landmarks, ratio),
    [routePlan?.boundingBox, routePlan?.points, routePlan?.landmarks, ratio],
  );
  const rider = route ? placeMapRider(route, currentLat, currentLon) : null;
  const shadow = `${id}-shadow`;

  return (
    <div class="absolute right-8 bottom-[240px] h-[300px] w-[390px] pointer-events-none">
      {route && (
        <svg
          class="absolute inset-0"
          width={MAP_WIDTH}
          height={MAP_HEIGHT}
          style={{ overflow: "visible" }}
        >
          <defs>
            <filter id={shadow} x="-10%" y="-10%" width="120%" height="120%">
              <feDropShadow
                dx={0}
                dy={0}
                stdDeviation={1.5}
                flood-color="#0f1729"
                flood-opacity={0.55}
              />
            </filter>
          </defs>
          <g filter={`url(#${shadow})`}>
            <RouteMarks route={route} />
            {rider && (
              <>
                <circle
                  class="rider-halo"
                  cx={rider.x}
                  cy={rider.y}
                  r={8}
                  style={{ fill: PAPER }}
                  fill-opacity={0.15}
                />
                <circle class="rider" cx={rider.x} cy={rider.y} r={5} style={{ fill: PAPER }} />
              </>
            )}
          </g>
        </svg>
      )}
    </div>
  );
}
