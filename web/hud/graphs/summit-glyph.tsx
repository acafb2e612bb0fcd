import { summitTransform } from "./shapes";
import { SUMMIT_PATH } from "./summit-outline";

export interface SummitGlyphProps {
  cx: number;
  baseY: number;
  height?: number;
  fill?: string;
}

/** The small mountain that marks the highest point of a graph; placed inside the caller's SVG. */
export function SummitGlyph({
  cx,
  baseY,
  height = 6,
  fill = "var(--color-paper)",
}: SummitGlyphProps) {
  return (
    <path
      class="summit"
      d={SUMMIT_PATH}
      transform={summitTransform(cx, baseY, height)}
      style={{ fill }}
    />
  );
}
