// Width tracker: the current CSS-pixel width of a graph's container, so the graph always spans
// its whole box. Every change of the width re-renders the caller.

import { useCallback, useLayoutEffect, useState } from "preact/hooks";

function initialWidth(): number {
  return typeof window !== "undefined" ? window.innerWidth : 1920;
}

/**
 * Returns a ref callback for the container and its width. Until the container is attached the
 * width is the window's inner width; once attached (before the next paint) it is the element's
 * client width, then the content-box width of each resize notice. The observer is disconnected
 * when the element goes away or is replaced.
 */
export function useTrackedWidth(): [(el: HTMLElement | null) => void, number] {
  const [element, setElement] = useState<HTMLElement | null>(null);
  const [width, setWidth] = useState(initialWidth);
  const ref = useCallback((el: HTMLElement | null) => setElement(el), []);

  useLayoutEffect(() => {
    if (element === null) return;
    setWidth(element.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const first = entries[0];
      if (first !== undefined) setWidth(first.contentRect.width);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);

  return [ref, width];
}
