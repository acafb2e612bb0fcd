// The rider's token set in the store file "auth.json" (the host keeps the file protected at rest;
// the page sees plain members). Every operation opens the file by name, which gives the one
// in-memory store that the host keeps for it, and every change ends with a save.
//
// The operations of one TokenStore run one at a time, in the order they were asked for, so a read
// never sees half of a save and a save never interleaves with a clear. Each write also moves a
// version on, so that work started on one token set (a refresh) can tell that the set was
// replaced or removed before it writes its own result.
//
// The settings page is the only writer of the file, and all of its writes go through its one
// TokenStore, so the set read last (or written last) is kept in memory and later reads answer
// from it without asking the host: the ride controller reads the tokens at every poll. A write
// drops the kept set before its first step and keeps the new one only once every step has
// succeeded, so after a failed write the next read asks the host again, as before.
//
// Thread: the page's script thread. Errors: the key-value store's error text; a failed step ends
// its operation and the steps after it do not run.

import { Store } from "../shared/store";

export const AUTH_FILE = "auth.json";

/** What is stored: each member a text, or null when missing, null or not a text. */
export interface StoredTokens {
  accessToken: string | null;
  refreshToken: string | null;
  email: string | null;
}

/** What is saved: three texts, "email" "" when none is known. */
export interface TokenSet {
  accessToken: string;
  refreshToken: string;
  email: string;
}

const MEMBERS = ["accessToken", "refreshToken", "email"] as const;

export class TokenStore {
  private tail: Promise<unknown> = Promise.resolve();
  private queued = 0;
  private writes = 0;
  /** The stored set as last read or written whole; null when the host must be asked. */
  private known: StoredTokens | null = null;
  private readonly clearedListeners = new Set<() => void>();

  read(): Promise<StoredTokens> {
    return this.serial(() => this.readNow());
  }

  save(tokens: TokenSet): Promise<void> {
    return this.serial(() => this.saveNow(tokens));
  }

  clear(): Promise<void> {
    return this.serial(() => this.clearNow());
  }

  /** A read, with the version of the set it saw. */
  readVersioned(): Promise<{ tokens: StoredTokens; version: number }> {
    return this.serial(async () => ({ version: this.writes, tokens: await this.readNow() }));
  }

  /** Saves only when nothing was written since `version` was read; resolves whether it saved. */
  saveIfUnchanged(version: number, tokens: TokenSet): Promise<boolean> {
    return this.serial(async () => {
      if (this.writes !== version) return false;
      await this.saveNow(tokens);
      return true;
    });
  }

  /** Clears only when nothing was written since `version` was read; resolves whether it cleared. */
  clearIfUnchanged(version: number): Promise<boolean> {
    return this.serial(async () => {
      if (this.writes !== version) return false;
      await this.clearNow();
      return true;
    });
  }

  /**
   * Calls `fn` after every clear that reached the file, whoever asked for it (a sign out, or the
   * refusal of a refresh); returns the remover.
   */
  onCleared(fn: () => void): () => void {
    this.clearedListeners.add(fn);
    return () => this.clearedListeners.delete(fn);
  }

  /** Runs `op` after the operations before it; at once when none is under way, so that its
   *  first host call goes out in the caller's turn. */
  private serial<T>(op: () => Promise<T>): Promise<T> {
    const result = this.queued === 0 ? op() : this.tail.then(op);
    this.queued++;
    const done = () => {
      this.queued--;
    };
    this.tail = result.then(done, done);
    return result;
  }

  private async readNow(): Promise<StoredTokens> {
    if (this.known) return { ...this.known };
    const store = await Store.load(AUTH_FILE);
    const out: StoredTokens = { accessToken: null, refreshToken: null, email: null };
    for (const key of MEMBERS) {
      const value = await store.get(key);
      out[key] = typeof value === "string" ? value : null;
    }
    this.known = out;
    return { ...out };
  }

  private async saveNow(tokens: TokenSet): Promise<void> {
    this.writes++;
    this.known = null;
    const store = await Store.load(AUTH_FILE);
    const saved: StoredTokens = { accessToken: null, refreshToken: null, email: null };
    for (const key of MEMBERS) {
      await store.set(key, tokens[key]);
      // As a read would give it back: a member that is not a text reads as none.
      saved[key] = typeof tokens[key] === "string" ? tokens[key] : null;
    }
    await store.save();
    this.known = saved;
  }

  private async clearNow(): Promise<void> {
    this.writes++;
    this.known = null;
    const store = await Store.load(AUTH_FILE);
    for (const key of MEMBERS) await store.delete(key);
    await store.save();
    this.known = { accessToken: null, refreshToken: null, email: null };
    for (const fn of [...this.clearedListeners]) fn();
  }
}
