#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source file under src/
# that the build tree's compile database names, then prints each finding once
# and a count per check. Exits non-zero when there is any finding.
#   tidy.sh <build tree> [jobs]
#
# clang-tidy 19: the tree is C++23 and uses std::expected, which the default
# clang-tidy of Debian 12 (14) cannot parse with GCC 12's library.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build tree}
jobs=${2:-$(nproc)}
tidy=clang-tidy-19
if ! command -v "$tidy" >/dev/null 2>&1 || ! command -v run-$tidy >/dev/null 2>&1; then
  bash scripts/setup.sh "$tidy"
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "Failed to run clang-tidy: $build/compile_commands.json is missing (configure the tree first)" >&2
  exit 1
fi

src=$(pwd)/src
log="$build/clang-tidy.log"
# Headers are included through the build tree's links to the module folders
# (<build>/module_include/<module>/<module>/...; see cmake/modules.cmake).
links=$(cd "$build" && pwd)/module_include
# Only files under src/: the generated page asset table in the build tree is not ours to lint.
run-$tidy -p "$build" -j "$jobs" -quiet -clang-tidy-binary "$(command -v $tidy)" \
  -header-filter="^($src|$links)/" "^$src/" >"$log" 2>&1 || true

# A header's finding is reported once per file that includes it: keep one,
# named by its place under src/.
findings=$(grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[a-z0-9.,-]+\]$' "$log" \
  | sed -E "s#^$links/[^/]+/#$src/#" | sort -u || true)
if grep -q 'clang-diagnostic-error' <<<"$findings"; then
  echo "clang-tidy could not compile some files; see $log" >&2
fi
if [ -z "$findings" ]; then
  echo "[tidy] no findings"
  exit 0
fi
echo "$findings"
echo
echo "[tidy] findings per check (full output: $log):"
sed -E 's/.*\[([a-z0-9.,-]+)\]$/\1/' <<<"$findings" | tr ',' '\n' | sort | uniq -c | sort -rn
exit 1
