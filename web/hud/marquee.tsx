// One line of text in a box of limited width; a text wider than its room scrolls endlessly
// to the left. Frames are requested only while it scrolls, and the offset is written to the
// strip directly, so scrolling costs no component redraw.

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { MARQUEE_GAP, MARQUEE_SPEED, marqueeOffset, marqueeScrolls } from "./marquee-motion";

export interface MarqueeProps {
  text: string;
  /** Classes of the text style; a change of them measures again. */
  textClass: string;
  maxWidth: number;
  gap?: number;
  speed?: number;
}

export function Marquee({
  text,
  textClass,
  maxWidth,
  gap = MARQUEE_GAP,
  speed = MARQUEE_SPEED,
}: MarqueeProps) {
  const measureRef = useRef<HTMLSpanElement>(null);
  const stripRef = useRef<HTMLSpanElement>(null);
  const [width, setWidth] = useState<number | null>(null);

  // Before paint, so the first frame already has the right box.
  useLayoutEffect(() => {
    const el = measureRef.current;
    if (el) setWidth(Math.ceil(el.getBoundingClientRect().width));
  }, [text, textClass]);

  const scrolls = width !== null && marqueeScrolls(width, maxWidth);
  const cycle = scrolls ? (width as number) + gap : 0;

  useLayoutEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    if (!scrolls) {
      strip.style.transform = "";
      return;
    }
    let frame = 0;
    let start: number | null = null;
    const step = (t: number) => {
      start ??= t;
      strip.style.transform = `translateX(${marqueeOffset((t - start) / 1000, speed, cycle)}px)`;
      frame = requestAnimationFrame(step);
    };
    strip.style.transform = "translateX(0px)";
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [scrolls, cycle, speed]);

  return (
    <span
      data-marquee={scrolls ? "scrolling" : "still"}
      class="relative inline-flex overflow-hidden whitespace-nowrap align-baseline"
      style={width === null ? undefined : { width: `${scrolls ? maxWidth : width}px` }}
    >
      <span
        ref={measureRef}
        aria-hidden="true"
        class={`invisible absolute left-0 top-0 whitespace-nowrap ${textClass}`}
      >
        {text}
      </span>
      <span ref={stripRef} class="inline-flex shrink-0 whitespace-nowrap">
        <span class={textClass}>{text}</span>
        {scrolls && (
          <span aria-hidden="true" class={textClass} style={{ marginLeft: `${gap}px` }}>
            {text}
          </span>
        )}
      </span>
    </span>
  );
}
