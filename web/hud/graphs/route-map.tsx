import type { RoutePlan } from "../../shared/records";
import { CHEVRON_POINTS, MAP_HEIGHT, MAP_WIDTH, buildRouteMap } from "./route-map-model";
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

/**
 * A small map of the route above the HUD's bottom-right corner, stretched to its box, with the
 * rider's position. Everything is drawn through one soft dark drop shadow so the pale ink reads
 * over any desktop. Without a usable bounding box it draws an empty box.
 */
export function RouteMap({ routePlan, currentLat, currentLon }: RouteMapProps) {
  const id = useInstanceId("route-map");
  const model = buildRouteMap({
    boundingBox: routePlan?.boundingBox,
    points: routePlan?.points,
    landmarks: routePlan?.landmarks,
    currentLat,
    currentLon,
  });
  const shadow = `${id}-shadow`;

  return (
    <div class="absolute right-8 bottom-[240px] h-[300px] w-[390px] pointer-events-none">
      {model && (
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
            {model.line && (
              <polyline
                class="route-line"
                points={model.line}
                style={{ fill: "none", stroke: PAPER }}
                stroke-width={1.5}
                stroke-linecap="round"
                stroke-linejoin="round"
              />
            )}
            {model.chevrons.map((t, i) => (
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
            {model.start && (
              <rect
                class="start"
                x={model.start.x - 3}
                y={model.start.y - 3}
                width={6}
                height={6}
                rx={1}
                style={{ fill: PAPER }}
              />
            )}
            {model.summit && (
              <SummitGlyph cx={model.summit.x} baseY={model.summit.y - 3} height={8} />
            )}
            {model.landmarks.map((l, i) =>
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
                  <text
                    x={l.x + 6}
                    y={l.y + 4}
                    style={{ ...MONO, fontSize: "11px", fill: "#f2f1f5a8" }}
                  >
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
            {model.rider && (
              <>
                <circle
                  class="rider-halo"
                  cx={model.rider.x}
                  cy={model.rider.y}
                  r={8}
                  style={{ fill: PAPER }}
                  fill-opacity={0.15}
                />
                <circle
                  class="rider"
                  cx={model.rider.x}
                  cy={model.rider.y}
                  r={5}
                  style={{ fill: PAPER }}
                />
              </>
            )}
          </g>
        </svg>
      )}
    </div>
  );
}
