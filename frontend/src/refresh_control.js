// @ts-check
// The two guards of the diagnostics screen's loads, free of the document:
// the single-flight refresh (one load at a time, at most one follow-up) and
// the poller (one load now, then one every few seconds while switched on).

export const POLL_INTERVAL_MS = 3000;

/**
 * @param {{ load: (options: { refreshAuxiliaryCards: boolean }) => Promise<void>,
 *   setLoading: () => void, hasRenderedContent: () => boolean }} options
 */
export function createSingleFlightRefresh({ load, setLoading, hasRenderedContent }) {
  /** @type {Promise<void> | null} */
  let inFlight = null;
  let followUp = false;

  function start() {
    const first = !hasRenderedContent();
    if (first) setLoading();
    const promise = Promise.resolve()
      .then(() => load({ refreshAuxiliaryCards: first }))
      .catch(() => {})
      .finally(() => {
        inFlight = null;
        if (followUp) {
          followUp = false;
          start();
        }
      });
    inFlight = promise;
    return promise;
  }

  return {
    // Answers the promise of the load in flight or of the one it starts; a
    // caller waits for that load, not for a queued follow-up.
    /** @param {{ queueIfInFlight?: boolean }} [options] */
    refresh({ queueIfInFlight = true } = {}) {
      if (inFlight) {
        if (queueIfInFlight) followUp = true;
        return inFlight;
      }
      return start();
    },
    inFlight: () => inFlight !== null,
  };
}

/**
 * @param {{ refresh: (options?: { queueIfInFlight?: boolean }) => Promise<void>, intervalMs?: number }} options
 */
export function createPoller({ refresh, intervalMs = POLL_INTERVAL_MS }) {
  let on = false;
  /** @type {ReturnType<typeof setInterval> | null} */
  let timer = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  return {
    /** @param {boolean} wanted */
    sync(wanted) {
      if (wanted === on) return;
      on = wanted;
      if (!on) {
        stop();
        return;
      }
      refresh();
      // A tick during a load in flight is dropped, not queued.
      timer = setInterval(() => {
        refresh({ queueIfInFlight: false });
      }, intervalMs);
    },
    dispose() {
      on = false;
      stop();
    },
    isOn: () => on,
  };
}
