#!/usr/bin/env bash
# Fuzzes one target for a given time, growing a working corpus outside the
# repository from the target's kept corpus. A fault leaves its input as
# WORK/NAME/crash-* (or leak-, timeout-, oom-) and fails the run; add that
# input to the kept corpus once the fault is fixed.
#   run_target.sh BINARY NAME CORPUS WORK SECONDS [libFuzzer options...]
# FUZZ_SECONDS, when set, replaces SECONDS (`make fuzz`).
set -euo pipefail
binary=$1 name=$2 corpus=$3 work=$4 seconds=${FUZZ_SECONDS:-$5}
shift 5
mkdir -p "$work/$name/corpus"
cd "$work/$name"
exec "$binary" "$@" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/$name/" "$work/$name/corpus" "$corpus"
