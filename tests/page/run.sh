#!/usr/bin/env bash
# Runs the start-up page's browser tests: installs the test project's own
# packages from its lock file when they are missing, then node's test runner
# over every *.test.mjs, each test driving Debian's chromium headless.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi

cores=$(nproc 2>/dev/null || echo 2)
concurrency=$(( cores > 4 ? 4 : cores ))
exec node --test --test-concurrency="$concurrency" --test-reporter=tap tests/*.test.mjs
