// The HUD graphs in a real browser on the built bundle: the HUD view mounts them from scripted
// "ride-data" snapshots; geometry is read back from the page and screenshots are written to
// web/test-results/ for a look by eye. Run `npx vite build` first.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { decodePng, startHarness } from "./harness.mjs";
import { sendSnapshot, snapshot, withEmptyPrefs } from "./ride-fixtures.mjs";

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const W = 1280;
const H = 720;

const steady = (durationSeconds, pct, label, over = {}) => ({
  durationSeconds,
  powerStartPct: pct,
  powerEndPct: pct,
  intervalType: "steady",
  label,
  ...over,
});

const plan = {
  type: "workout_plan",
  intervals: [
    {
      durationSeconds: 600,
      powerStartPct: 45,
      powerEndPct: 75,
      intervalType: "ramp",
      label: "Warmup",
    },
    steady(300, 95, "Threshold"),
    steady(120, 50, "Free", { isFree: true }),
    steady(300, 110, "VO2", { kilojouleTarget: 40 }),
    steady(240, 60, "Recover"),
    steady(360, 100, "Threshold"),
    {
      durationSeconds: 480,
      powerStartPct: 70,
      powerEndPct: 40,
      intervalType: "ramp",
      label: "Cooldown",
    },
  ],
};

/** A ride's sparkline up to `seconds`, power wandering around the plan, heart rate rising. */
function sparkline(seconds, { gapAt = -1 } = {}) {
  const out = [];
  for (let t = 0; t <= seconds; t++) {
    const target = t < 600 ? 45 + (t / 600) * 30 : 95;
    out.push({
      elapsed: t,
      powerPct:
        Math.abs(t - gapAt) < 20 ? null : target + 8 * Math.sin(t / 17) + 3 * Math.sin(t / 3.1),
      heartRate: 100 + Math.min(60, t / 15) + 3 * Math.sin(t / 40),
    });
  }
  return out;
}

const elapsed = 780;
const workout = snapshot({
  trainerData: {
    type: "trainer_data",
    power: 240,
    heartRate: 150,
    targetPower: 238,
    targetPct: 95,
    ftp: 250,
    elapsedSeconds: elapsed,
    intervalElapsedSeconds: 180,
    intervalRemainingSeconds: 120,
  },
  interval: { type: "interval_change", index: 1, label: "Threshold", intervalElapsedSeconds: 180 },
  workoutPlan: plan,
  sparkline: sparkline(elapsed, { gapAt: 300 }),
  ghostIntervals: [
    // set from the page clock when sent
    {
      startedAt: 0,
      expiresAt: 0,
      durationSeconds: 300,
      powerStartPct: 110,
      powerEndPct: 110,
      intervalType: "steady",
    },
  ],
});

const hrWorkout = snapshot({
  ...workout,
  trainerData: { ...workout.trainerData, fthr: 170, targetPower: null },
  interval: {
    type: "interval_change",
    index: 4,
    label: "Aerobic",
    hrTargetLowBpm: 130,
    hrTargetHighBpm: 150,
  },
  ghostIntervals: null,
});

const baseRide = snapshot({
  trainerData: {
    type: "trainer_data",
    power: 170,
    heartRate: 128,
    ftp: 250,
    elapsedSeconds: 1500,
    intervalElapsedSeconds: 1500,
  },
  interval: { type: "interval_change", index: 0, label: "Base" },
  workoutPlan: { intervals: [steady(5400, 68, "Base")], isBaseRide: true },
  sparkline: sparkline(1500),
});

function routePlan(pointCount = 300) {
  const points = [];
  const total = 42195;
  for (let i = 0; i < pointCount; i++) {
    const f = i / (pointCount - 1);
    points.push({
      lat: 45 + f * 0.09 + Math.sin(f * 9) * 0.01,
      lon: 6 + Math.sin(f * 5) * 0.06 + f * 0.03,
      ele: 400 + Math.max(0, Math.sin(f * Math.PI * 1.6)) * 650 + Math.sin(f * 40) * 12,
      dist: f * total,
    });
  }
  return {
    points,
    totalDistanceMeters: total,
    boundingBox: {
      minLat: Math.min(...points.map((p) => p.lat)),
      maxLat: Math.max(...points.map((p) => p.lat)),
      minLon: Math.min(...points.map((p) => p.lon)),
      maxLon: Math.max(...points.map((p) => p.lon)),
    },
    segments: [
      {
        id: 1,
        name: "Long Valley Road Climb",
        startDistanceMeters: 4000,
        endDistanceMeters: 12000,
        climbCategory: 2,
      },
      { id: 2, name: "Ridge", startDistanceMeters: 20000, endDistanceMeters: 22000 },
    ],
    landmarks: [
      { name: "Col Pass", lat: points[150].lat, lon: points[150].lon, onRoute: true },
      { name: "Lake", lat: 45.03, lon: 6.07 },
      { name: "Far away", lat: 47, lon: 6.05 },
    ],
  };
}

function routeRide(plan, over = {}) {
  const p = plan.points[90] ?? { lat: 45.02, lon: 6.02 };
  return snapshot({
    routePlan: plan,
    trainerData: {
      type: "trainer_data",
      power: 265,
      elapsedSeconds: 2400,
      routeGradePct: 6.2,
      routeDistanceMeters: 12700,
      routeTotalDistance: 42195,
      routeLat: p.lat,
      routeLon: p.lon,
      segmentName: "Long Valley Road Climb",
      segmentState: "active",
      segmentProgress: 0.9,
      ...over,
    },
  });
}

async function openHud(snap) {
  const page = await h.open("/hud", {
    setup: withEmptyPrefs,
  });
  // A desktop-like backdrop behind the transparent HUD, so pale ink shows in the screenshots.
  await page.addStyleTag({ content: "html { background: #7f8fa3 !important; }" });
  await page.evaluate(() => document.fonts.ready);
  if (snap) await send(page, snap);
  return page;
}

// Ghosts written with startedAt 0 are placed around the browser's own clock.
async function send(page, snap) {
  snap = await page.evaluate((s) => {
    for (const g of s.ghostIntervals ?? []) {
      if (g.startedAt === 0) {
        g.startedAt = Date.now() - 60_000;
        g.expiresAt = Date.now() + 600_000;
      }
    }
    return s;
  }, snap);
  await sendSnapshot(page, snap);
}

/** Attribute values of every element under `sel` that hold NaN or Infinity. */
const badAttributes = (page, sel) =>
  page
    .locator(sel)
    .evaluateAll((els) =>
      els.flatMap((root) =>
        [root, ...root.querySelectorAll("*")].flatMap((el) =>
          [...el.attributes]
            .filter((a) => /NaN|Infinity/.test(a.value))
            .map((a) => `${el.tagName}.${a.name}=${a.value}`),
        ),
      ),
    );

const rect = (page, sel) =>
  page
    .locator(sel)
    .first()
    .evaluate((el) => {
      const r = el.getBoundingClientRect();
      return {
        left: r.left,
        top: r.top,
        right: r.right,
        bottom: r.bottom,
        width: r.width,
        height: r.height,
      };
    });

function pixel(png, x, y) {
  const { width, rgba } = decodePng(png);
  const i = (Math.round(y) * width + Math.round(x)) * 4;
  return [rgba[i], rgba[i + 1], rgba[i + 2]];
}

const near = (a, b, tol = 12) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

describe("ride graph", () => {
  it("draws a workout across the bottom with the current block in its zone colour", async () => {
    const page = await openHud(workout);
    const svg = await rect(page, "#ride-graph");
    assert.deepEqual([svg.left, svg.width, svg.bottom, svg.height], [0, W, H, 120]);
    assert.deepEqual(await badAttributes(page, "#ride-graph, #ride-graph ~ *, svg"), []);
    const ftp = await page.locator("#ride-graph .ftp-line").getAttribute("y1");
    assert.equal(ftp, "38.5");
    assert.equal(
      await page.locator("#ride-graph .kj-pulse").count(),
      0,
      "kJ interval not yet ridden",
    );
    assert.equal(await page.locator("#ride-graph .ghosts").count(), 1);
    assert.ok(
      (await page.locator("#ride-graph .power-trace").count()) >= 2,
      "the gap splits the power trace",
    );
    const png = await h.screenshot(page, "graphs-workout");
    await h.screenshot(page, "graphs-workout-detail", {
      clip: { x: 280, y: H - 120, width: 480, height: 120 },
    });
    // The current block (600–900 s of 2400 s at 95 %) in orange, just above the baseline.
    const x = (650 / 2400) * W;
    assert.ok(
      near(pixel(png, x, H - 120 + 100), [0xf9, 0x73, 0x16]),
      `got ${pixel(png, x, H - 20)}`,
    );
    assert.deepEqual(h.errors(page), []);
  });

  it("shows the heart-rate band and no blocks in a heart-rate interval", async () => {
    const page = await openHud(hrWorkout);
    assert.equal(await page.locator("#ride-graph .hr-band").count(), 1);
    assert.equal(await page.locator("#ride-graph .blocks, #ride-graph .current-block").count(), 0);
    assert.equal(await page.locator("#ride-graph .now-line").getAttribute("y1"), "22");
    await h.screenshot(page, "graphs-heart-rate");
    assert.deepEqual(h.errors(page), []);
  });

  it("rolls a base ride's hour around now", async () => {
    const page = await openHud(baseRide);
    const labels = await page.locator("#ride-graph text").allTextContents();
    assert.deepEqual(labels, ["FTP", "0", "10", "20", "30", "40", "50"]);
    const nowX = Number(await page.locator("#ride-graph .now-line").getAttribute("x1"));
    assert.equal(nowX, W / 2 + 0.5);
    await h.screenshot(page, "graphs-base-ride");
    assert.deepEqual(h.errors(page), []);
  });

  it("follows the window's width", async () => {
    const page = await openHud(workout);
    await page.setViewportSize({ width: 900, height: H });
    await page.evaluate(
      () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
    );
    assert.equal(await page.locator("#ride-graph").getAttribute("width"), "900");
  });
});

describe("route ride", () => {
  it("draws the elevation profile and the route map in their places", async () => {
    const page = await openHud(routeRide(routePlan()));
    assert.equal(await page.locator("#ride-graph").count(), 0);
    assert.deepEqual(await badAttributes(page, "svg"), []);
    const labels = await page.locator(".km-label").allTextContents();
    assert.deepEqual(labels, ["5", "10", "15", "20", "25", "30", "35", "40"]);
    const km5 = await rect(page, ".km-label");
    assert.ok(
      Math.abs((km5.left + km5.right) / 2 - (5000 / 42195) * W) < 1,
      "5 km label centred on its place",
    );
    assert.ok(Math.abs(km5.bottom - (H - 2)) < 1, "labels stand 2 px above the bottom");
    assert.equal(await page.locator(".segment.active").count(), 1);
    assert.ok((await page.locator(".hatching path").count()) >= 2);

    const map = await rect(page, ".route-line");
    const mapBox = await page
      .locator(".route-line")
      .evaluate((el) => el.ownerSVGElement.getBoundingClientRect().toJSON());
    assert.deepEqual(
      [mapBox.right, mapBox.bottom, mapBox.width, mapBox.height],
      [W - 32, H - 240, 390, 300],
    );
    assert.ok(map.width > 0);
    const names = await page.locator(".landmark text, text.landmark").allTextContents();
    assert.deepEqual(names, ["COL PASS", "LAKE"]);
    await h.screenshot(page, "graphs-route");
    await h.screenshot(page, "graphs-route-map", {
      clip: { x: W - 32 - 400, y: H - 240 - 305, width: 410, height: 310 },
    });
    assert.deepEqual(h.errors(page), []);
  });

  it("keeps the HUD drawing for routes it cannot draw", async () => {
    const page = await openHud();
    for (const plan of [
      { ...routePlan(), points: [] },
      { ...routePlan(), points: routePlan().points.slice(0, 1) },
      { ...routePlan(), totalDistanceMeters: null, boundingBox: null },
    ]) {
      await send(page, routeRide(plan));
      assert.deepEqual(await badAttributes(page, "svg"), []);
      assert.equal(await page.locator(".profile-line").count(), 0);
    }
    await h.screenshot(page, "graphs-route-degenerate");
    assert.deepEqual(h.errors(page), []);
  });
});
