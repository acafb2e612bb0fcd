import { memo } from "../memo";
import { shadowBand } from "./shapes";
import { useInstanceId } from "./use-instance-id";

export interface ShadowBandProps {
  width: number;
  height: number;
  meanFromBottom: number;
  depth?: number;
  softness?: number;
  seed: number;
  color?: string;
  opacity?: number;
}

/**
 * The blurred dark band behind a graph, first child of its container so everything draws over
 * it. Decorative only: hidden from assistive technology and from the pointer. Its props are plain
 * values that rarely change (the width), so the graph's drawings at each snapshot and clock tick
 * skip it instead of building the same band again. The blur runs in sRGB: the path is one colour,
 * so only its alpha is spread, the same in either space but for rounding; in the engine's 8-bit
 * linearRGB that colour's dark channels round to a few levels, and the band would show steps of
 * other hues as its alpha falls off.
 */
export const ShadowBand = memo(function ShadowBand(props: ShadowBandProps) {
  const filterId = useInstanceId("shadow-band");
  const band = shadowBand(props);
  return (
    <svg
      class="absolute bottom-0 left-0 pointer-events-none"
      width={band.width}
      height={band.height}
      aria-hidden="true"
      style={{ overflow: "visible" }}
    >
      <defs>
        <filter
          id={filterId}
          filterUnits="userSpaceOnUse"
          x={band.filter.x}
          y={band.filter.y}
          width={band.filter.width}
          height={band.filter.height}
          color-interpolation-filters="sRGB"
        >
          <feGaussianBlur stdDeviation={`${band.blurX} ${band.blurY}`} />
        </filter>
      </defs>
      <path
        d={band.path}
        filter={`url(#${filterId})`}
        style={{ fill: props.color ?? "var(--color-night)" }}
        fill-opacity={props.opacity ?? 0.92}
      />
    </svg>
  );
});
