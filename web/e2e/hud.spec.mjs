// The HUD page in a real browser on the built bundle: slot geometry, type sizes, the marquee
// and screenshots of the main looks (written to web/test-results/ for a look by eye).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";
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

const plan = {
  type: "workout_plan",
  intervals: [
    {
      durationSeconds: 600,
      powerStartPct: 50,
      powerEndPct: 75,
      intervalType: "ramp",
      label: "Warmup",
    },
    {
      durationSeconds: 300,
      powerStartPct: 60,
      powerEndPct: 60,
      intervalType: "steady",
      label: "Recover",
    },
    {
      durationSeconds: 300,
      powerStartPct: 100,
      powerEndPct: 100,
      intervalType: "steady",
      label: "Threshold",
    },
    {
      durationSeconds: 180,
      powerStartPct: 110,
      powerEndPct: 110,
      intervalType: "steady",
      label: "VO2",
    },
  ],
};

const workout = snapshot({
  trainerData: {
    type: "trainer_data",
    power: 243,
    cadence: 88,
    heartRate: 142,
    targetPower: 250,
    targetPct: 100,
    ftp: 250,
    fthr: 170,
    elapsedSeconds: 1834,
    intervalElapsedSeconds: 95,
    intervalRemainingSeconds: 205,
    kilojoules: 412,
    intervalKilojoules: 23,
  },
  interval: { type: "interval_change", index: 2, label: "Threshold", intervalElapsedSeconds: 95 },
  workoutPlan: plan,
  events: [
    { elapsedSeconds: 1790, message: "Settle in, smooth pedalling" },
    { elapsedSeconds: 1830, message: "Hold it steady <b>you're doing great</b>" },
    {
      elapsedSeconds: 1832,
      message:
        "Next up: three minutes at VO2 max. Keep your cadence high, breathe through it and stay seated until the last thirty seconds of the block.",
    },
  ],
});

const hrInterval = snapshot({
  trainerData: { ...workout.trainerData, heartRate: 171, power: 212, targetPower: null },
  interval: {
    type: "interval_change",
    index: 2,
    label: "Aerobic",
    hrTargetLowBpm: 140,
    hrTargetHighBpm: 160,
  },
  workoutPlan: plan,
  transport: "server",
});

function routePlan(segmentName) {
  const points = [];
  for (let i = 0; i <= 40; i++) {
    points.push({
      lat: 45 + i * 0.002,
      lon: 6 + Math.sin(i / 6) * 0.01,
      ele: 400 + Math.sin(i / 8) * 120 + i * 4,
      dist: i * 1140,
    });
  }
  return {
    points,
    totalDistanceMeters: 45600,
    boundingBox: { minLat: 45, maxLat: 45.08, minLon: 5.99, maxLon: 6.01 },
    segments: [
      {
        id: 1,
        name: segmentName,
        startDistanceMeters: 10000,
        endDistanceMeters: 15000,
        climbCategory: 2,
      },
    ],
  };
}

function routeRide(segmentName, over = {}) {
  return snapshot({
    routePlan: routePlan(segmentName),
    trainerData: {
      type: "trainer_data",
      power: 265,
      cadence: 82,
      heartRate: 150,
      elapsedSeconds: 2400,
      kilojoules: 530,
      routeGradePct: 5.25,
      routeDistanceMeters: 12345,
      routeTotalDistance: 45600,
      routeLat: 45.02,
      routeLon: 6.0,
      segmentName,
      segmentState: "active",
      segmentProgress: 0.45,
      ...over,
    },
  });
}

async function openHud(snap) {
  const page = await h.open("/hud", {
    setup: withEmptyPrefs,
  });
  await page.evaluate(() => document.fonts.ready);
  if (snap) await sendSnapshot(page, snap);
  return page;
}

const box = (page, sel) =>
  page.locator(sel).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width };
  });

describe("slot geometry", () => {
  it("anchors the slots 32 px in from the sides and the lower ones 160 px above the bottom", async () => {
    const page = await openHud(workout);
    const power = await box(page, '[data-slot="power"]');
    const intervals = await box(page, '[data-slot="intervals"]');
    const misc = await box(page, '[data-slot="misc"]');
    const total = await box(page, '[data-slot="total-time"]');
    const toasts = await box(page, '[data-slot="messages"]');
    assert.deepEqual([power.right, power.top], [W - 32, 32]);
    assert.deepEqual([intervals.left, intervals.top], [32, 32]);
    assert.deepEqual([misc.left, misc.bottom], [32, H - 160]);
    assert.deepEqual([total.right, total.bottom], [W - 32, H - 160]);
    assert.equal(toasts.bottom, H - 160);
    assert.ok(Math.abs((toasts.left + toasts.right) / 2 - W / 2) <= 0.5, "toasts centred");
    assert.ok(toasts.width <= W / 2);
    assert.deepEqual(h.errors(page), []);
    await page.context().close();
  });

  it("draws values at 48, 32 and 24 px, labels at 13 px and units at 14 px", async () => {
    const page = await openHud(workout);
    const sizes = await page.evaluate(() => {
      const q = (sel) => document.querySelector(sel);
      const size = (el) => el && getComputedStyle(el).fontSize;
      const power = q('[data-slot="power"]');
      const [hero, target] = [
        ...power.querySelectorAll("div.flex.items-start.gap-\\[6px\\] > span:first-child"),
      ];
      const total = q('[data-slot="total-time"]');
      return {
        hero: size(hero),
        target: size(target),
        duration: size(total.querySelector("span")),
        label: size(total.querySelector("p")),
        unit: size(total.querySelector("span + span")),
        toast: size(q("[data-toast] span")),
      };
    });
    assert.deepEqual(sizes, {
      hero: "48px",
      target: "24px",
      duration: "32px",
      label: "13px",
      unit: "14px",
      toast: "16px",
    });
    await page.context().close();
  });

  it("lets the pointer through everywhere but the clickable intervals column", async () => {
    const page = await openHud(workout);
    const hits = await page.evaluate(() => {
      const hit = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        const el = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          overlay: !!el?.closest('[data-slot="overlay"]'),
          cursor: el ? getComputedStyle(el).cursor : null,
        };
      };
      return {
        intervals: hit('[data-slot="intervals"]'),
        power: hit('[data-slot="power"]'),
        misc: hit('[data-slot="misc"]'),
      };
    });
    assert.deepEqual(hits.intervals, { overlay: true, cursor: "pointer" });
    assert.equal(hits.power.overlay, false);
    assert.equal(hits.misc.overlay, false);
    await page.locator('[data-slot="intervals"]').click();
    assert.match(await page.locator('[data-slot="intervals"]').innerText(), /1\s*M\s*3[5-9]\s*S/);
    await page.context().close();
  });

  it("sets the countdown number at 200 px in the middle and its label 124 px below the middle", async () => {
    const page = await openHud(
      snapshot({
        trainerData: { elapsedSeconds: 10, countdownSeconds: 5, countdownNextLabel: "Threshold" },
      }),
    );
    const got = await page.locator('[data-slot="countdown"]').evaluate((layer) => {
      const [num, label] = layer.children;
      const n = num.getBoundingClientRect();
      return {
        size: getComputedStyle(num).fontSize,
        centre: [Math.round(n.left + n.width / 2), Math.round(n.top + n.height / 2)],
        labelTop: label.getBoundingClientRect().top,
        label: label.textContent,
      };
    });
    // the number is caught mid-burst (scaled), so its centre is what stays put
    assert.deepEqual(got, {
      size: "200px",
      centre: [W / 2, H / 2],
      labelTop: H / 2 + 124,
      label: "Threshold",
    });
    await h.screenshot(page, "hud-countdown");
    await page.context().close();
  });

  // The layers stand against the window without fixed positioning: the engine gives each fixed
  // element a compositing layer of its own, and the HUD's full-window ones doubled what every
  // frame cost to draw.
  it("lays the overlay, the notice, the bottom strips and the route map against the window, none fixed", async () => {
    const layers = async (page) =>
      page.evaluate(() => {
        const rect = (el) => {
          if (!el) return null;
          const r = el.getBoundingClientRect();
          return [r.left, r.top, r.right, r.bottom];
        };
        return {
          fixed: [...document.querySelectorAll("*")].filter(
            (e) => getComputedStyle(e).position === "fixed",
          ).length,
          overlay: rect(document.querySelector('[data-slot="overlay"]')),
          notice: rect(document.querySelector('[data-slot="signed-out"]')),
          strip: rect(document.querySelector("div.h-\\[200px\\]")),
          map: rect(document.querySelector("div.h-\\[300px\\]")),
        };
      });
    const page = await openHud(workout);
    await page.evaluate(() => window.__fakeBridge.emit("auth-signed-out", {}));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    const workoutLayers = await layers(page);
    await page.context().close();
    const routePage = await openHud(routeRide("Short climb"));
    const routeLayers = await layers(routePage);
    await routePage.context().close();
    assert.deepEqual(workoutLayers, {
      fixed: 0,
      overlay: [0, 0, W, H],
      notice: [0, 0, W, H],
      strip: [0, H - 200, W, H],
      map: null,
    });
    assert.equal(routeLayers.fixed, 0);
    assert.deepEqual(routeLayers.strip, [0, H - 200, W, H]);
    assert.deepEqual(routeLayers.map, [W - 32 - 390, H - 240 - 300, W - 32, H - 240]);
  });

  it("puts the route column in the top-left corner on a route ride", async () => {
    const page = await openHud(routeRide("Short climb"));
    const route = await box(page, '[data-slot="route"]');
    assert.deepEqual([route.left, route.top], [32, 32]);
    assert.equal(await page.locator('[data-slot="intervals"]').count(), 0);
    await page.context().close();
  });
});

describe("marquee", () => {
  const marquee = (page) =>
    page.locator("[data-marquee]").evaluate((el) => ({
      state: el.dataset.marquee,
      width: el.getBoundingClientRect().width,
      copies: el.children[1].children.length,
      transform: el.children[1].style.transform,
    }));

  it("keeps a name that fits still, in a box of its own width", async () => {
    const page = await openHud(routeRide("Short climb"));
    const m = await marquee(page);
    assert.equal(m.state, "still");
    assert.equal(m.copies, 1);
    assert.ok(m.width > 0 && m.width < 148, `width ${m.width}`);
    await page.context().close();
  });

  it("scrolls a name wider than its room inside a box as wide as the room", async () => {
    const page = await openHud(routeRide("Col de la Montagne Longue et Sinueuse"));
    const first = await marquee(page);
    assert.equal(first.state, "scrolling");
    assert.equal(first.width, 148); // a category label takes 56 px of the 204
    assert.equal(first.copies, 2);
    await page.waitForTimeout(300);
    const later = await marquee(page);
    assert.notEqual(later.transform, first.transform);
    // Without a category the room is 204 px.
    await sendSnapshot(page, {
      ...routeRide("Col de la Montagne Longue et Sinueuse"),
      routePlan: {
        ...routePlan("Col de la Montagne Longue et Sinueuse"),
        segments: [
          {
            id: 1,
            name: "Col de la Montagne Longue et Sinueuse",
            startDistanceMeters: 0,
            endDistanceMeters: 1,
          },
        ],
      },
    });
    assert.equal((await marquee(page)).width, 204);
    await page.context().close();
  });
});

describe("motion", () => {
  // The computed `props` of the element `sel` at each of `times` (ms), its one animation or
  // transition paused and set to each time, so the steps show whatever the clock does.
  const styleAt = (page, sel, props, times) =>
    page.evaluate(
      ([sel, props, times]) => {
        const el = document.querySelector(sel);
        const [a] = el.getAnimations();
        a.pause();
        return times.map((ms) => {
          a.currentTime = ms;
          const s = getComputedStyle(el);
          return props.map((p) => s[p]);
        });
      },
      [sel, props, times],
    );

  // Holds every animation the page starts from now on at its first moment, so that one which is
  // over before a loaded machine gets to sample it is still there; styleAt sets the times.
  const freeze = async (page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Animation.enable");
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 0 });
  };

  it("runs no animation while nothing changes", async () => {
    const page = await openHud(workout);
    await page.waitForTimeout(1200);
    assert.deepEqual(
      await page.evaluate(() =>
        document.getAnimations().map((a) => a.animationName ?? "transition"),
      ),
      [],
    );
    await page.context().close();
  });

  it("eases a change of the power colour over 200 ms and of the segment's progress over 300 ms, in 50 ms steps", async () => {
    const sample = async (page, sel, prop, times) =>
      (await styleAt(page, sel, [prop], times)).map(([v]) => v);
    const page = await openHud(workout);
    await freeze(page);
    await sendSnapshot(page, { ...workout, trainerData: { ...workout.trainerData, power: 251 } });
    const colours = await sample(
      page,
      '[data-slot="power"] svg',
      "color",
      [1, 49, 51, 99, 101, 149, 151, 199],
    );
    await page.context().close();
    // A new level every 50 ms from the first moment, four in all, the last at 150 ms.
    for (let i = 0; i < 8; i += 2) assert.equal(colours[i], colours[i + 1], `step ${i / 2}`);
    assert.equal(new Set(colours).size, 4, colours.join(" "));

    const route = await openHud(routeRide("Short climb"));
    await freeze(route);
    await sendSnapshot(route, routeRide("Short climb", { segmentProgress: 0.75 }));
    const widths = await sample(
      route,
      '[data-part="progress"]',
      "width",
      [1, 49, 75, 125, 175, 225, 251, 299],
    );
    await route.context().close();
    // Six widths 50 ms apart, the first at once, held between steps.
    assert.equal(widths[0], widths[1]);
    assert.equal(widths[6], widths[7]);
    assert.equal(new Set(widths).size, 6, widths.join(" "));
  });

  it("fades a toast in ten 100 ms steps and bursts a countdown number in six, on the ease-out curve", async () => {
    // Opacity and transform at the start and the end of each step, and the opacity held after.
    const steps = async (page, sel, n, stepMs) => {
      const times = [];
      for (let i = 0; i < n; i++) times.push(i * stepMs + 1, (i + 1) * stepMs - 1);
      const got = (await styleAt(page, sel, ["opacity", "transform"], [...times, n * stepMs])).map(
        ([o, t]) => [Number(o), t],
      );
      const out = [];
      for (let i = 0; i < n; i++) out.push([got[2 * i], got[2 * i + 1]]);
      return { steps: out, end: got[2 * n][0] };
    };
    const page = await openHud(workout);
    await freeze(page);
    await page.evaluate(() => {
      const el = document.createElement("div");
      el.id = "fading";
      el.className = "msg-out";
      el.textContent = "toast";
      document.body.append(el);
    });
    const fade = await steps(page, "#fading", 10, 100);
    await sendSnapshot(
      page,
      snapshot({
        trainerData: { elapsedSeconds: 10, countdownSeconds: 5, countdownNextLabel: "VO2" },
      }),
    );
    const burst = await steps(page, '[data-slot="countdown"] .rush-in', 6, 100);
    await page.context().close();
    for (const [name, got] of [
      ["fade", fade],
      ["burst", burst],
    ]) {
      const levels = got.steps.map(([start, end]) => {
        assert.deepEqual(start, end, `${name}: held within a step`);
        return start[0];
      });
      // The first step at once, each lower than the last, the end state held at 0.
      assert.ok(levels[0] < 1, `${name}: ${levels}`);
      for (let i = 1; i < levels.length; i++)
        assert.ok(levels[i] < levels[i - 1], `${name}: ${levels}`);
      assert.equal(levels.at(-1), 0);
      assert.equal(got.end, 0);
      // Ease-out: the first step falls further than the last but one.
      const drops = levels.map((v, i) => (i ? levels[i - 1] : 1) - v);
      assert.ok(drops[0] > drops.at(-2) * 2, `${name}: ${drops}`);
    }
    // The number grows with its fade.
    assert.equal(new Set(burst.steps.map(([s]) => s[1])).size, 6);
  });

  it("wraps a long message inside half the window", async () => {
    const page = await openHud(workout);
    const toast = await page
      .locator("[data-toast]")
      .last()
      .evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { width: r.width, height: r.height };
      });
    assert.ok(toast.width <= W / 2, `width ${toast.width}`);
    assert.ok(toast.height > 16 * 1.5, `height ${toast.height}`);
    await page.context().close();
  });

  // The one real-time run of the timing rules: clock ticks, countdown steps, toast fade and removal.
  it("ticks, counts down and lets a toast fade at 30 s and go at 31 s in real time", async () => {
    const page = await openHud();
    const t0 = Date.now();
    await sendSnapshot(
      page,
      snapshot({
        trainerData: {
          elapsedSeconds: 100,
          countdownSeconds: 3,
          countdownNextLabel: "VO2",
          countdownNextPowerPct: 120,
        },
        events: [{ elapsedSeconds: 100, message: "Real time" }],
      }),
    );
    const at = async (ms) => page.waitForTimeout(Math.max(0, t0 + ms - Date.now()));
    const look = () =>
      page.evaluate(() => ({
        countdown: document.querySelector('[data-slot="countdown"]')?.textContent ?? null,
        elapsed: document.querySelector('[data-slot="total-time"]').textContent,
        toast: document.querySelector("[data-toast]")?.closest(".msg-out")
          ? "fading"
          : document.querySelector("[data-toast]")
            ? "shown"
            : "gone",
      }));
    await at(1500);
    assert.deepEqual(await look(), {
      countdown: "2VO2",
      elapsed: "Time Elapsed1m41s",
      toast: "shown",
    });
    await at(3500);
    assert.deepEqual(await look(), {
      countdown: null,
      elapsed: "Time Elapsed1m43s",
      toast: "shown",
    });
    await at(29_700);
    assert.equal((await look()).toast, "shown");
    await at(30_400);
    assert.equal((await look()).toast, "fading");
    await at(31_500);
    assert.equal((await look()).toast, "gone");
    await page.context().close();
  });
});

describe("screenshots", () => {
  it("workout ride", async () => {
    const page = await openHud(workout);
    await h.screenshot(page, "hud-workout");
    // A message is drawn as text: the markup in it stays visible.
    assert.match(
      await page.locator("[data-toast]").nth(1).innerText(),
      /<b>you're doing great<\/b>/,
    );
    await page.context().close();
  });

  it("heart-rate interval", async () => {
    const page = await openHud(hrInterval);
    await h.screenshot(page, "hud-heart-rate-interval");
    await page.context().close();
  });

  it("route ride", async () => {
    const page = await openHud(routeRide("Col de la Montagne Longue et Sinueuse"));
    await h.screenshot(page, "hud-route");
    await page.context().close();
  });

  it("signed-out notice", async () => {
    const page = await openHud(workout);
    await page.evaluate(() => window.__fakeBridge.emit("auth-signed-out", {}));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    await h.screenshot(page, "hud-signed-out");
    await page.context().close();
  });
});
