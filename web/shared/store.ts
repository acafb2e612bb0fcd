// Key-value store files of the host ("plugin:store|…"): JSON files in the application's data
// directory, one in-memory store per file shared by both pages. Changes reach the disk on save().
//
// Thread: the page's script thread. Errors: every call rejects with the host's error text (an
// invalid file name, an unknown resource id, a failed save); callers catch and keep going.

import { invoke } from "./bridge";

export class Store {
  private constructor(readonly rid: number) {}

  /** Opens `path` (a bare file name such as "hud-prefs.json"); a file that is missing, not JSON or
   *  not an object opens empty. */
  static async load(path: string): Promise<Store> {
    return new Store(await invoke<number>("plugin:store|load", { path }));
  }

  /** The store of `path` if some page has loaded it already, else null. */
  static async find(path: string): Promise<Store | null> {
    const rid = await invoke<number | null>("plugin:store|get_store", { path });
    return rid === null ? null : new Store(rid);
  }

  /** The value under `key`, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>("plugin:store|get", { rid: this.rid, key });
    return exists ? value : undefined;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke<void>("plugin:store|set", { rid: this.rid, key, value: value ?? null });
  }

  has(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|has", { rid: this.rid, key });
  }

  /** Removes `key`; resolves whether it was there. */
  delete(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|delete", { rid: this.rid, key });
  }

  keys(): Promise<string[]> {
    return invoke<string[]>("plugin:store|keys", { rid: this.rid });
  }

  values<T = unknown>(): Promise<T[]> {
    return invoke<T[]>("plugin:store|values", { rid: this.rid });
  }

  entries<T = unknown>(): Promise<[string, T][]> {
    return invoke<[string, T][]>("plugin:store|entries", { rid: this.rid });
  }

  length(): Promise<number> {
    return invoke<number>("plugin:store|length", { rid: this.rid });
  }

  clear(): Promise<void> {
    return invoke<void>("plugin:store|clear", { rid: this.rid });
  }

  reset(): Promise<void> {
    return invoke<void>("plugin:store|reset", { rid: this.rid });
  }

  /** Replaces the contents with what is on disk. */
  reload(): Promise<void> {
    return invoke<void>("plugin:store|reload", { rid: this.rid });
  }

  /** Writes the whole store to its file, atomically. */
  save(): Promise<void> {
    return invoke<void>("plugin:store|save", { rid: this.rid });
  }
}

/** Opens the store file `path`; see Store.load. */
export const load = (path: string): Promise<Store> => Store.load(path);

/** The store of `path` if it is loaded already; see Store.find. */
export const getStore = (path: string): Promise<Store | null> => Store.find(path);
