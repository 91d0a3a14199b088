#!/usr/bin/env bash
# Checks the start-up page's sources in place with the tools the page build
# installed into its copy of the page project (the build tree keeps the only
# node_modules, so several build trees never share one install).
#   check_page.sh tsc|eslint <page project copy in the build tree>
#
# tsc checks every module that starts with "// @ts-check" against jsconfig.json.
# ESLint loads its configuration from the copy, where its packages resolve,
# and lints the sources from here.
set -euo pipefail
tool=$1
work=$2
cd "$(dirname "$0")/.."
if [ ! -d "$work/node_modules" ]; then
  echo "Failed to check the page: $work/node_modules is missing (build the tree first)" >&2
  exit 1
fi
case "$tool" in
  tsc)
    exec node "$work/node_modules/typescript/bin/tsc" -p jsconfig.json
    ;;
  eslint)
    cp eslint.config.js "$work/eslint.config.js"
    exec node "$work/node_modules/eslint/bin/eslint.js" --max-warnings 0 -c "$work/eslint.config.js" \
      src '*.config.js'
    ;;
  *)
    echo "Failed to check the page: unknown tool '$tool' (tsc or eslint)" >&2
    exit 2
    ;;
esac
