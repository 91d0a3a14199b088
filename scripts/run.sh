#!/usr/bin/env bash
# Starts the shell from the build tree, under Xvfb when there is no display.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/marrowby-desktop" ]; then
  echo "[run] $build/marrowby-desktop is not built yet; nothing to start." >&2
  exit 1
fi
exec "$(dirname "$0")/with-display.sh" "$build/marrowby-desktop"
