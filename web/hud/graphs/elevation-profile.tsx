import type { RoutePlan } from "../../shared/records";
import {
  BASELINE,
  HATCH_OPACITY,
  PLOT_TOP,
  SVG_HEIGHT,
  buildElevationProfile,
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

/**
 * Everything it draws lies inside its SVG's box, which clips: an unclipped SVG repaints its whole
 * box (the full window width, with the band under it) whenever the rider's line moves.
 *
 * The route's height over distance along the HUD's bottom edge, with grade hatching, segment
 * boxes, the summit and the rider's position. Draws nothing (not even its band) for a route of
 * fewer than 2 points or without a positive length; the container stays so its width is tracked.
 */
export function ElevationProfile(props: ElevationProfileProps) {
  const [ref, trackedWidth] = useTrackedWidth();
  const id = useInstanceId("elevation-profile");
  const plan = props.routePlan;
  const model = buildElevationProfile(
    {
      points: plan?.points,
      segments: plan?.segments,
      currentDistance: props.currentDistance,
      totalDistance: props.totalDistance,
      segmentName: props.segmentName,
      segmentState: props.segmentState,
    },
    trackedWidth,
    pixelRatio(),
  );
  const clip = `${id}-ground`;

  return (
    <div ref={ref} class="absolute inset-x-0 bottom-0 z-40 h-[200px] pointer-events-none">
      {model && (
        <>
          <ShadowBand width={model.width} height={200} meanFromBottom={110} seed={1381254401} />
          <div class="absolute inset-x-0 bottom-0 h-[120px]">
            <svg
              class="absolute inset-0"
              width={model.width}
              height={SVG_HEIGHT}
              style={{ overflow: "hidden" }}
            >
              <defs>
                <clipPath id={clip}>
                  <path d={model.ground} />
                </clipPath>
              </defs>
              <g class="hatching" clip-path={`url(#${clip})`}>
                {model.hatching.map((d, cls) =>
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
                points={model.line}
                style={{ fill: "none", stroke: PAPER }}
                stroke-width={1.5}
                stroke-linejoin="round"
              />
              {model.segments.map((s) => (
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
              <SummitGlyph cx={model.summit.cx} baseY={model.summit.baseY} height={6} />
              <line
                class="position-line"
                x1={model.riderX}
                y1={PLOT_TOP}
                x2={model.riderX}
                y2={BASELINE}
                style={{ stroke: PAPER }}
                stroke-width={1}
              />
            </svg>
            {model.kmLabels.map((l) => (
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
