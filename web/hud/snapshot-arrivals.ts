// Each snapshot the HUD takes, whether it changed anything or not. The view draws again only on
// a change (one that changes nothing gives the snapshot it holds), but what a drawing judges
// against the wall clock (the ride graph's ghosts) must be right at each snapshot, so the part
// that shows it listens here and draws itself again when, and only when, it has moved.
//
// Thread: the HUD page's script thread.

export class SnapshotArrivals {
  private readonly listeners = new Set<() => void>();

  /** `listener` runs after each snapshot taken; the remover is returned. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** A snapshot was taken (the same one as before or a new one). */
  arrived(): void {
    for (const l of [...this.listeners]) l();
  }
}
