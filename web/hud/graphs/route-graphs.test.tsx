// @vitest-environment happy-dom
// The route graphs over a recorded track's plan: a snapshot that moves only the rider builds
// nothing of the route again (counted: the route builders' calls and the DOM writes), and what
// is drawn equals a fresh drawing of the same snapshot.
import { cleanup, render } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RoutePlan } from "../../shared/records";
import * as profileModel from "./elevation-profile-model";
import * as mapModel from "./route-map-model";
import { ElevationProfile } from "./elevation-profile";
import { RouteMap } from "./route-map";

vi.mock("./elevation-profile-model", async (original) => {
  const m = await original<typeof import("./elevation-profile-model")>();
  return { ...m, buildProfileRoute: vi.fn(m.buildProfileRoute) };
});
vi.mock("./route-map-model", async (original) => {
  const m = await original<typeof import("./route-map-model")>();
  return { ...m, buildMapRoute: vi.fn(m.buildMapRoute) };
});

beforeEach(() => {
  // happy-dom lays nothing out: give the containers the width of a HUD window.
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1280);
  vi.mocked(profileModel.buildProfileRoute).mockClear();
  vi.mocked(mapModel.buildMapRoute).mockClear();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** A recorded track: 100,000 points 2 m apart over rolling ground, with 30 climbs. */
function longPlan(points = 100_000, segments = 30): RoutePlan {
  const length = (points - 1) * 2;
  const pts = Array.from({ length: points }, (_, i) => {
    const d = i * 2;
    const a = (2 * Math.PI * d) / length;
    return {
      lat: 46 + 0.2 * (1 - Math.cos(a)) + 0.0004 * Math.sin(d / 250),
      lon: 7 + 0.3 * Math.sin(a),
      ele: 480 + 12 * Math.sin(d / 900) + 40 * Math.max(0, Math.sin(d / 3000)),
      dist: d,
    };
  });
  const span = length / segments;
  return {
    points: pts,
    totalDistanceMeters: length,
    boundingBox: { minLat: 46, maxLat: 46.4004, minLon: 6.7, maxLon: 7.3 },
    segments: Array.from({ length: segments }, (_, k) => ({
      id: `seg-${k}`,
      name: `Climb ${k + 1}`,
      startDistanceMeters: span * (k + 0.25),
      endDistanceMeters: span * (k + 0.75),
    })),
    landmarks: [{ name: "Col", lat: 46.2, lon: 7.3, onRoute: true }],
  };
}

const builds = (f: unknown) => vi.mocked(f as () => unknown).mock.calls.length;

/** Each instance names its clip path and filter apart; the drawing is the rest. */
const withoutIds = (html: string) =>
  html.replace(/(elevation-profile|route-map|shadow-band)-\d+/g, "$1");

function graphs(plan: RoutePlan, at: number) {
  const p = plan.points[at];
  return (
    <>
      <ElevationProfile
        routePlan={plan}
        currentDistance={p.dist}
        totalDistance={plan.totalDistanceMeters}
        segmentName="Climb 3"
        segmentState={at % 2 === 0 ? "active" : "approaching"}
      />
      <RouteMap routePlan={plan} currentLat={p.lat} currentLon={p.lon} />
    </>
  );
}

describe("route graphs over a long route", () => {
  it("build the route once and move only the rider's marks per snapshot", () => {
    const plan = longPlan();
    const view = render(graphs(plan, 1000));
    // Once, and once more when the container's width is first measured.
    const profileBuilds = builds(profileModel.buildProfileRoute);
    const mapBuilds = builds(mapModel.buildMapRoute);
    expect(profileBuilds).toBeLessThanOrEqual(2);
    expect(mapBuilds).toBe(1);
    const line = view.container.querySelector(".profile-line")!;
    // Thinned to what the pixels show: a few points per pixel column, not the track's 100,000.
    expect(line.getAttribute("points")!.split(" ").length).toBeLessThan(4 * 1280 + 4);

    const written: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target as Element;
        written.push(`${el.getAttribute?.("class") ?? el.nodeName}:${r.attributeName ?? r.type}`);
      }
    });
    observer.observe(view.container, { subtree: true, attributes: true, childList: true });
    for (let at = 1001; at < 1041; at++) view.rerender(graphs(plan, at));
    observer.disconnect();

    expect(builds(profileModel.buildProfileRoute)).toBe(profileBuilds);
    expect(builds(mapModel.buildMapRoute)).toBe(mapBuilds);
    // The rider's line, the rider's dot and halo and the emphasis of the boxes; never the
    // route's line, ground, hatching, map line or marks.
    const touched = new Set(written);
    for (const w of touched) {
      expect(w).toMatch(/^(position-line|rider|rider-halo|segment( active)?|rect|text):/);
    }

    // The same snapshot drawn from scratch draws the same.
    const fresh = render(graphs(plan, 1040));
    expect(withoutIds(view.container.innerHTML)).toBe(withoutIds(fresh.container.innerHTML));
  });

  it("build the route again for another plan", () => {
    const view = render(graphs(longPlan(20_000, 200), 100));
    const [profileBuilds, mapBuilds] = [
      builds(profileModel.buildProfileRoute),
      builds(mapModel.buildMapRoute),
    ];
    view.rerender(graphs(longPlan(20_001, 200), 100));
    expect(builds(profileModel.buildProfileRoute)).toBe(profileBuilds + 1);
    expect(builds(mapModel.buildMapRoute)).toBe(mapBuilds + 1);
  });
});
