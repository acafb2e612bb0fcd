// The HUD's visibility map and its file "hud-prefs.json" (key "visibility").
//
// Read once at load and laid over the defaults; every toggle changes the map at once and
// writes the whole map. Writes run one after another so the file ends with the map of the
// last toggle. A toggle that comes while the first read is still out is kept in memory and
// its write waits for the read: written earlier, it would drop the stored state of the other
// groups, and a read landing after it would see the toggle's map instead of the rider's file.

import { defaultHudVisibility, type HudVisibility } from "../shared/hud-groups";
import { isObject } from "../shared/json-values";

/** Group id → shown. Holds the eleven groups and any further id a toggle or the file brought. */
export type VisibilityMap = HudVisibility & Record<string, boolean>;

/** How the map reaches its file; both may fail, and failures are swallowed by the caller. */
export interface VisibilityStore {
  /** The stored "visibility" value, or undefined when the key is absent. */
  read(): Promise<unknown>;
  write(map: VisibilityMap): Promise<void>;
}

/** The defaults overlaid key by key with a stored object; anything else leaves the defaults. */
export function overlayStored(stored: unknown): VisibilityMap {
  const map: VisibilityMap = { ...defaultHudVisibility() };
  if (isObject(stored)) {
    Object.assign(map, stored);
  }
  return map;
}

export interface VisibilityToggle {
  group: string;
  visible: boolean;
}

export function readToggle(payload: unknown): VisibilityToggle | null {
  if (payload === null || typeof payload !== "object") return null;
  const { group, visible } = payload as { group?: unknown; visible?: unknown };
  if (typeof group !== "string" || typeof visible !== "boolean") return null;
  return { group, visible };
}

export class HudPrefs {
  private map: VisibilityMap = defaultHudVisibility();
  private loaded = false;
  /** Toggles made before the read finished, replayed over the stored map. */
  private early: VisibilityToggle[] = [];
  private writes: Promise<void> = Promise.resolve();
  private readonly subscribers = new Set<(map: VisibilityMap) => void>();

  constructor(private readonly store: VisibilityStore) {}

  get current(): VisibilityMap {
    return this.map;
  }

  subscribe(fn: (map: VisibilityMap) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /** Starts the one read of the page's life; resolves when it has been applied. */
  async load(): Promise<void> {
    let stored: unknown;
    let ok = true;
    try {
      stored = await this.store.read();
    } catch {
      ok = false;
    }
    const map: VisibilityMap = ok ? overlayStored(stored) : { ...defaultHudVisibility() };
    for (const t of this.early) map[t.group] = t.visible;
    const hadEarly = this.early.length > 0;
    this.early = [];
    this.loaded = true;
    this.set(map);
    if (hadEarly) this.queueWrite(map);
  }

  toggle(t: VisibilityToggle): void {
    const map = { ...this.map, [t.group]: t.visible };
    this.set(map);
    if (!this.loaded) {
      this.early.push(t);
      return;
    }
    this.queueWrite(map);
  }

  /** Settles once every write started so far has ended (tests). */
  flushed(): Promise<void> {
    return this.writes;
  }

  private set(map: VisibilityMap): void {
    this.map = map;
    for (const fn of this.subscribers) fn(map);
  }

  private queueWrite(map: VisibilityMap): void {
    this.writes = this.writes.then(() => this.store.write(map)).catch(() => {});
  }
}
