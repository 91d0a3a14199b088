'use strict';
// Test knobs shared by the Node stand-ins (see payload/README.md). Every knob
// is an environment variable MARROWBY_STANDIN_<KNOB>; the per-service form
// MARROWBY_STANDIN_<SERVICE>_<KNOB> wins over it, so a test can aim a knob at
// one service although all three inherit the same environment.

function makeKnobs(service, tag) {
  const log = (message) => console.log(`[${tag}] ${message}`);

  function raw(name) {
    for (const variable of [`MARROWBY_STANDIN_${service}_${name}`, `MARROWBY_STANDIN_${name}`]) {
      const value = process.env[variable];
      if (value !== undefined && value.trim() !== '') return value.trim();
    }
    return undefined;
  }

  function seconds(name) {
    const value = raw(name);
    if (value === undefined) return undefined;
    const n = Number(value);
    if (!Number.isFinite(n)) {
      log(`ignoring ${name}=${JSON.stringify(value)}: not a number of seconds`);
      return undefined;
    }
    return Math.max(n, 0);
  }

  function integer(name, fallback) {
    const value = raw(name);
    if (value === undefined) return fallback;
    if (!/^[+-]?\d+$/.test(value)) {
      log(`ignoring ${name}=${JSON.stringify(value)}: not a whole number`);
      return fallback;
    }
    return Number.parseInt(value, 10);
  }

  const startedAt = Date.now();
  const healthDelay = seconds('HEALTH_DELAY_SECONDS') ?? 0;

  return {
    log,
    raw,
    integer,
    healthy: () => Date.now() - startedAt >= healthDelay * 1000,
    // Arms the "exit with code K after N seconds" knob, when it is set.
    armExit() {
      const after = seconds('EXIT_AFTER_SECONDS');
      if (after === undefined) return;
      const code = integer('EXIT_CODE', 1);
      setTimeout(() => {
        log(`exiting with code ${code}`);
        process.exit(code);
      }, after * 1000);
    },
  };
}

module.exports = { makeKnobs };
