#!/usr/bin/env bash
# Runs a command with an X display: the current one, or a private Xvfb server
# (scripts/with-display.py).
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec python3 "$(dirname "$0")/with-display.py" "$@"
