// The HUD's visibility groups, in menu order: the ids of "hud-prefs.json" and of the
// "hud-visibility-toggle" event; the last five apply only to route rides. The host's tray menu
// keeps its own list with the labels, held to this one by hud-groups.test.ts.

export const HUD_GROUP_IDS = [
  "power",
  "totalTime",
  "intervals",
  "misc",
  "messages",
  "rideGraph",
  "gradient",
  "distance",
  "segment",
  "routeMap",
  "elevationProfile",
] as const;

export type HudGroupId = (typeof HUD_GROUP_IDS)[number];

/** Map from group id to shown; every group is shown by default. */
export type HudVisibility = Record<HudGroupId, boolean>;

export function isHudGroupId(value: unknown): value is HudGroupId {
  return typeof value === "string" && (HUD_GROUP_IDS as readonly string[]).includes(value);
}

/** All groups on, as a fresh object. */
export function defaultHudVisibility(): HudVisibility {
  const out = {} as HudVisibility;
  for (const id of HUD_GROUP_IDS) out[id] = true;
  return out;
}
