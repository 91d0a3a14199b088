// @ts-check
// Holds the event subscriptions of one start-up run so that they can all be
// ended together, including those still being set up when the run is ended.

export class ListenerOwner {
  constructor() {
    this.disposed = false;
    this.unlisteners = [];
    this.pending = new Set();
    this.disposing = null;
  }

  // Waits until the subscription is in place. A subscription that completes
  // after dispose() is ended at once. A failed subscription fails track().
  async track(subscription) {
    const settled = Promise.resolve(subscription);
    const marker = settled.then(
      () => {},
      () => {},
    );
    this.pending.add(marker);
    try {
      const unlisten = await settled;
      if (this.disposed) {
        await unlisten();
      } else {
        this.unlisteners.push(unlisten);
      }
    } finally {
      this.pending.delete(marker);
    }
  }

  dispose() {
    if (!this.disposing) {
      this.disposed = true;
      this.disposing = (async () => {
        await Promise.allSettled([...this.pending]);
        const unlisteners = this.unlisteners;
        this.unlisteners = [];
        await Promise.allSettled(unlisteners.map(async (unlisten) => unlisten()));
      })();
    }
    return this.disposing;
  }
}
