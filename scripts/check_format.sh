#!/usr/bin/env bash
# Fails, listing each difference, when a C++ file under src/, tests/, bench/
# or fuzz/ is not formatted the way .clang-format says.
#   check_format.sh [clang-format binary]
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${1:-clang-format}
mapfile -d '' files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) \
  -not -path '*/node_modules/*' -print0 | sort -z)
exec "$clang_format" --dry-run --Werror "${files[@]}"
