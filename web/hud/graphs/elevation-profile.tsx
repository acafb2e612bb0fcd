import { useMemo } from "preact/hooks";
import type { RoutePlan } from "../../shared/records";
import { memo } from "../memo";
import {
  BASELINE,
  HATCH_OPACITY,
  PLOT_TOP,
  SVG_HEIGHT,
  buildProfileRoute,
  placeRider,
  type ProfileRoute,
} from "./elevation-profile-model";
import { ShadowBand } from "./shadow-band";
import { SummitGlyph } from "./summit-glyph";
import { useInstanceId } from "./use-instance-id";
import { useTrackedWidth } from "./use-tracked-width";

export interface ElevationProfileProps {
  routePlan: RoutePlan;
  currentDistance: number;
  /** m; absent or 0 or less draws nothing. */
  totalDistance?: number | null;
  segmentName?: string | null;
  segmentState?: string | null;
}

const PAPER = "var(--color-paper)";
const PAPER_60 = "#f2f1f599";
const LABEL_STYLE = {
  fontFamily: "var(--font-mono)",
  fontSize: "12px",
  textTransform: "uppercase",
  letterSpacing: "0.08em",
} as const;

function pixelRatio(): number | undefined {
  return typeof window !== "undefined" ? window.devicePixelRatio : undefined;
}

/** The hatched ground and the profile line: drawn again only for another route, width or ratio. */
const RouteGround = memo(function RouteGround({
  route,
  clip,
}: {
  route: ProfileRoute;
  clip: string;
}) {
  return (
    <>
      <defs>
        <clipPath id={clip}>
          <path d={route.ground} />
        </clipPath>
      </defs>
      <g class="hatching" clip-path={`url(#${clip})`}>
        {route.hatching.map((d, cls) =>
          d ? (
            <path
              key={cls}
              class={`hatch-${cls}`}
              d={d}
              style={{ stroke: PAPER, fill: "none" }}
              stroke-opacity={HATCH_OPACITY[cls]}
              stroke-width={1}
            />
          ) : null,
        )}
      </g>
      <polyline
        class="profile-line"
        points={route.line}
        style={{ fill: "none", stroke: PAPER }}
        stroke-width={1.5}
        stroke-linejoin="round"
      />
    </>
  );
});

/**
 * Everything it draws lies inside its SVG's box, which clips: an unclipped SVG repaints its whole
 * box (the full window width, with the band under it) whenever the rider's line moves.
 *
 * The route's height over distance along the HUD's bottom edge, with grade hatching, segment
 * boxes, the summit and the rider's position. Draws nothing (not even its band) for a route of
 * fewer than 2 points or without a positive length; the container stays so its width is tracked.
 * What depends on the route alone is built once per plan, width and pixel ratio; a snapshot that
 * moves the rider costs the rider's line and the segment boxes.
 */
export function ElevationProfile(props: ElevationProfileProps) {
  const [ref, trackedWidth] = useTrackedWidth();
  const id = useInstanceId("elevation-profile");
  const plan = props.routePlan;
  const ratio = pixelRatio();
  const route = useMemo(
    () => buildProfileRoute(plan?.points, plan?.segments, props.totalDistance, trackedWidth, ratio),
    [plan?.points, plan?.segments, props.totalDistance, trackedWidth, ratio],
  );
  const rider = route
    ? placeRider(route, props.currentDistance, props.segmentName, props.segmentState)
    : null;
  const clip = `${id}-ground`;

  return (
    <div ref={ref} class="absolute inset-x-0 bottom-0 z-40 h-[200px] pointer-events-none">
      {route && rider && (
        <>
          <ShadowBand width={route.width} height={200} meanFromBottom={110} seed={1381254401} />
          <div class="absolute inset-x-0 bottom-0 h-[120px]">
            <svg
              class="absolute inset-0"
              width={route.width}
              height={SVG_HEIGHT}
              style={{ overflow: "hidden" }}
            >
              <RouteGround route={route} clip={clip} />
              {rider.segments.map((s) => (
                <g key={s.id} class={s.isActive ? "segment active" : "segment"}>
                  <rect
                    x={s.x1}
                    y={s.top}
                    width={s.x2 - s.x1}
                    height={BASELINE - s.top}
                    style={{ fill: "none", stroke: PAPER }}
                    stroke-opacity={s.isActive ? 1 : 0.45}
                    stroke-width={1}
                  />
                  {s.label && (
                    <text
                      x={(s.x1 + s.x2) / 2}
                      y={s.baseline}
                      text-anchor="middle"
                      style={{ ...LABEL_STYLE, fill: s.isActive ? PAPER : PAPER_60 }}
                    >
                      {s.label}
                    </text>
                  )}
                </g>
              ))}
              <SummitGlyph cx={route.summit.cx} baseY={route.summit.baseY} height={6} />
              <line
                class="position-line"
                x1={rider.riderX}
                y1={PLOT_TOP}
                x2={rider.riderX}
                y2={BASELINE}
                style={{ stroke: PAPER }}
                stroke-width={1}
              />
            </svg>
            {route.kmLabels.map((l) => (
              <div
                key={l.value}
                class="km-label absolute bottom-[2px] -translate-x-1/2 leading-none"
                style={{ ...LABEL_STYLE, left: `${l.leftPct}%`, color: PAPER_60 }}
              >
                {l.value}
              </div>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
