// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RoutePlan, WorkoutPlan } from "../../shared/records";
import { ElevationProfile } from "./elevation-profile";
import { RideGraph } from "./ride-graph";
import { RouteMap } from "./route-map";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** happy-dom lays nothing out: give containers the width of a HUD window. */
function layOut(width = 1280) {
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(width);
}

const plan: WorkoutPlan = {
  intervals: [
    { durationSeconds: 300, powerStartPct: 50, powerEndPct: 50, intervalType: "steady" },
    {
      durationSeconds: 300,
      powerStartPct: 90,
      powerEndPct: 90,
      intervalType: "steady",
      kilojouleTarget: 20,
    },
  ],
};
const route: RoutePlan = {
  points: [
    { lat: 45, lon: 6, ele: 100, dist: 0 },
    { lat: 45.5, lon: 6.5, ele: 180, dist: 1500 },
    { lat: 46, lon: 7, ele: 120, dist: 3000 },
  ],
  totalDistanceMeters: 3000,
  boundingBox: { minLat: 45, maxLat: 46, minLon: 6, maxLon: 7 },
  segments: [{ id: "s1", name: "Climb", startDistanceMeters: 0, endDistanceMeters: 1500 }],
  landmarks: [{ name: "Pass", lat: 45.5, lon: 6.5, onRoute: true }],
};

function rideGraph() {
  return (
    <RideGraph
      workoutPlan={plan}
      currentIntervalIndex={1}
      intervalElapsed={60}
      currentInterval={{ index: 1, kilojouleTarget: 20 }}
      ghostIntervals={null}
      elapsed={360}
      sparklineData={[]}
      fthr={null}
    />
  );
}

function everyAttribute(root: Element): string[] {
  return [...root.querySelectorAll("*")].flatMap((el) =>
    [...el.attributes].map((a) => `${a.name}=${a.value}`),
  );
}

/** Every url(#id) reference in the subtree resolves to an element of that subtree. */
function expectReferencesResolve(root: Element) {
  const refs = everyAttribute(root).flatMap((a) =>
    [...a.matchAll(/url\(#([^)]+)\)/g)].map((m) => m[1]),
  );
  expect(refs.length).toBeGreaterThan(0);
  for (const id of refs) expect(root.querySelector(`[id="${id}"]`)).not.toBeNull();
}

describe("graph components", () => {
  it("draw all three graphs with no NaN in any attribute and resolving references", () => {
    layOut();
    const { container } = render(
      <div>
        {rideGraph()}
        <ElevationProfile
          routePlan={route}
          currentDistance={700}
          totalDistance={3000}
          segmentName="Climb"
          segmentState="active"
        />
        <RouteMap routePlan={route} currentLat={45.2} currentLon={6.2} />
      </div>,
    );
    expect(everyAttribute(container).filter((a) => /NaN|Infinity/.test(a))).toEqual([]);
    expectReferencesResolve(container);
    expect(container.querySelector("#ride-graph .kj-pulse")).not.toBeNull();
    expect(container.querySelectorAll(".km-label")).toHaveLength(2);
    expect(container.querySelector(".segment.active text")?.textContent).toBe("CLIMB");
    expect(container.querySelector(".landmark.on-route text")?.textContent).toBe("PASS");
  });

  it("give each instance its own ids", () => {
    layOut();
    const { container } = render(
      <div>
        {rideGraph()}
        {rideGraph()}
        <ElevationProfile routePlan={route} currentDistance={0} totalDistance={3000} />
        <ElevationProfile routePlan={route} currentDistance={0} totalDistance={3000} />
      </div>,
    );
    const ids = [...container.querySelectorAll("defs [id]")].map((el) => el.id);
    expect(ids.length).toBeGreaterThanOrEqual(8);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("draw nothing but an empty container for unusable routes", () => {
    const { container } = render(
      <div>
        <ElevationProfile
          routePlan={{ ...route, points: route.points.slice(0, 1) }}
          currentDistance={0}
          totalDistance={3000}
        />
        <ElevationProfile routePlan={route} currentDistance={0} totalDistance={null} />
        <RouteMap
          routePlan={{ ...route, boundingBox: undefined as unknown as RoutePlan["boundingBox"] }}
          currentLat={45}
          currentLon={6}
        />
      </div>,
    );
    expect(container.querySelectorAll("svg")).toHaveLength(0);
  });
});

describe("width tracker", () => {
  it("follows the container's resize notices and disconnects when it goes away", () => {
    let notify: (entries: unknown[]) => void = () => {};
    const disconnect = vi.fn();
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(cb: (entries: unknown[]) => void) {
          notify = cb;
        }
        observe() {}
        disconnect = disconnect;
      },
    );
    const { container, unmount } = render(rideGraph());
    const svgWidth = () => container.querySelector("#ride-graph")?.getAttribute("width");
    // measured on attach: happy-dom lays nothing out, so the client width is 0
    expect(svgWidth()).toBe("0");
    act(() => notify([{ contentRect: { width: 640 } }]));
    expect(svgWidth()).toBe("640");
    act(() => notify([]));
    expect(svgWidth()).toBe("640");
    unmount();
    expect(disconnect).toHaveBeenCalledTimes(1);
  });
});
