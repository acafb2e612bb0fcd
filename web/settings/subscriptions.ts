// Host event listeners that the settings page makes at mount and removes at unmount. A listener
// that cannot be made is skipped without a message; one that is made after close() is removed at
// once.

import { listen, type ListenOptions } from "../shared/bridge";

export class Subscriptions {
  #offs: Array<() => void> = [];
  #pending: Promise<void>[] = [];
  #closed = false;

  on<T>(event: string, handler: (payload: T) => void, opts?: ListenOptions): void {
    const made = listen<T>(event, (e) => handler(e.payload), opts).then(
      (off) => {
        if (this.#closed) off();
        else this.#offs.push(off);
      },
      () => {},
    );
    this.#pending.push(made);
  }

  /** Resolves once every listener asked for so far is in place or was refused. */
  settled(): Promise<void> {
    return Promise.all(this.#pending).then(() => {});
  }

  close(): void {
    this.#closed = true;
    for (const off of this.#offs.splice(0)) off();
  }
}
