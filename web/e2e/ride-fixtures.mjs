// Ride snapshots for the browser tests of the HUD, and how they reach the page: as "ride-data"
// through the fake bridge, then two frames so that effects after the drawing have run.

/** A ride snapshot with every record cleared, overridden by `over`. */
export function snapshot(over = {}) {
  return {
    trainerData: null,
    interval: null,
    rideState: "started",
    workoutPlan: null,
    countdown: null,
    events: [],
    ghostIntervals: null,
    routePlan: null,
    sparkline: [],
    transport: "lan",
    feedStale: false,
    ...over,
  };
}

export async function sendSnapshot(page, snap) {
  await page.evaluate((s) => window.__fakeBridge.emit("ride-data", s), snap);
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  );
}

/** Fake-bridge setup: the HUD's preferences file exists and holds nothing; writes succeed. */
export function withEmptyPrefs(fake) {
  fake.commands["plugin:store|load"] = () => 1;
  fake.commands["plugin:store|get"] = () => [null, false];
  fake.commands["plugin:store|set"] = () => null;
  fake.commands["plugin:store|save"] = () => null;
}
