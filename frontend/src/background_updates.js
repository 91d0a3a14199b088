// @ts-check
// Background updates after the services first report healthy.
//
// Only the guard is in place so far: one pass at a time, a pass that comes
// while another runs is dropped. The runtime payload check and the shell
// self-update with their toasts plug in here.

let running = false;

export function backgroundUpdatesRunning() {
  return running;
}

export async function runBackgroundUpdates() {
  if (running) return;
  running = true;
  try {
    // Update passes are added here.
  } finally {
    running = false;
  }
}
