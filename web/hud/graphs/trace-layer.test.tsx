// @vitest-environment happy-dom
// A long trace is drawn as pieces that join at shared points: together they are the whole run,
// grown sample by sample they are the pieces of a fresh drawing, and a new sample touches only
// the last piece.
import { cleanup, render } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import type { SparklineSample } from "../../shared/records";
import { PIECE_SEGMENTS, TraceLayer } from "./trace-layer";
import { runPoints, TraceLines } from "./trace-lines";

afterEach(cleanup);

const sample = (t: number): SparklineSample => ({
  elapsed: t,
  powerPct: 60 + 30 * Math.sin(t / 9),
  heartRate: 120 + (t % 30),
});

/** One ride's sparkline: one list, grown in place as the HUD's is. */
function ride() {
  const list: SparklineSample[] = [];
  return (n: number) => {
    while (list.length < n) list.push(sample(list.length));
    return list;
  };
}

function layer(lines: TraceLines, samples: SparklineSample[]) {
  return (
    <svg>
      <TraceLayer
        traces={lines.update(samples, 170, 0.5)}
        stretch={1}
        offset={0}
        heartRateMode={false}
      />
    </svg>
  );
}

/** A polyline's points as "x,y" each, however the engine writes the attribute back. */
function pointsOf(e: Element): string[] {
  const v = (e.getAttribute("points") ?? "").split(/[ ,]+/).filter(Boolean);
  return v.flatMap((x, i) => (i % 2 ? [] : [`${x},${v[i + 1]}`]));
}

const pieces = (root: ParentNode, cls: string) =>
  [...root.querySelectorAll(`polyline.${cls}`)].map(pointsOf);

describe("trace layer", () => {
  it("draws a run as pieces joined at shared points, the same grown or drawn afresh", () => {
    const n = 2 * PIECE_SEGMENTS + 40;
    const lines = new TraceLines();
    const samples = ride();
    const grown = render(layer(lines, samples(2)));
    for (let k = 3; k <= n; k++) grown.rerender(layer(lines, samples(k)));
    const fresh = render(layer(new TraceLines(), ride()(n)));
    const run = lines.update(samples(n), 170, 0.5);

    for (const [cls, whole] of [
      ["power-trace", runPoints(run.power[0])],
      ["hr-trace", runPoints(run.hr[0])],
    ] as const) {
      const got = pieces(grown.container, cls);
      expect(got).toEqual(pieces(fresh.container, cls));
      expect(got.map((p) => p.length)).toEqual([PIECE_SEGMENTS + 1, PIECE_SEGMENTS + 1, 40]);
      // Each piece starts where the one before it ends; joined, they are the run.
      for (let j = 1; j < got.length; j++) expect(got[j][0]).toBe(got[j - 1].at(-1));
      expect(
        got
          .map((p, j) => (j === 0 ? p : p.slice(1)))
          .flat()
          .join(" "),
      ).toBe(whole);
    }
  });

  it("leaves the finished pieces alone when a sample comes", async () => {
    const n = PIECE_SEGMENTS + 10;
    const lines = new TraceLines();
    const samples = ride();
    const view = render(layer(lines, samples(n)));
    const all = [...view.container.querySelectorAll("polyline")];
    const touched = new Set<Node>();
    const watch = new MutationObserver((records) => records.forEach((r) => touched.add(r.target)));
    watch.observe(view.container, { subtree: true, attributes: true, childList: true });
    view.rerender(layer(lines, samples(n + 1)));
    await Promise.resolve();
    watch.disconnect();
    // Per trace, one finished piece and the growing one; only the growing ones changed.
    expect(all).toHaveLength(4);
    const now = [...view.container.querySelectorAll("polyline")];
    expect(now.every((e, i) => e === all[i])).toBe(true);
    const growing = all.filter((e) => pointsOf(e).length === 11);
    expect(growing).toHaveLength(2);
    expect(touched.size).toBe(2);
    expect(growing.every((e) => touched.has(e))).toBe(true);
  });
});
