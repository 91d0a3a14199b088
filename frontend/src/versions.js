// @ts-check
// Shell version comparison for the downloaded-update decisions at start-up.

const PLAIN_VERSION = /^(\d+)\.(\d+)\.(\d+)$/;

function parsePlain(text) {
  const match = PLAIN_VERSION.exec(text.trim());
  return match ? match.slice(1, 4).map(Number) : null;
}

// Negative, zero or positive. Plain major.minor.patch versions compare by
// number (0.2.10 is newer than 0.2.9); anything else falls back to a
// locale-aware text comparison of the untrimmed texts.
export function compareShellVersions(left, right) {
  const a = left ?? '';
  const b = right ?? '';
  const pa = parsePlain(String(a));
  const pb = parsePlain(String(b));
  if (pa && pb) {
    for (let i = 0; i < 3; i += 1) {
      if (pa[i] !== pb[i]) return pa[i] - pb[i];
    }
    return 0;
  }
  return String(a).localeCompare(String(b));
}

// A downloaded shell update is due when it is newer than the running shell and
// has not been tried automatically yet.
export function isNewerShellUpdate(currentVersion, pendingVersion, lastAttemptedVersion) {
  const pending = String(pendingVersion ?? '').trim();
  if (pending === '') return false;
  if (!(compareShellVersions(pendingVersion, currentVersion) > 0)) return false;
  return pending !== String(lastAttemptedVersion ?? '').trim();
}
