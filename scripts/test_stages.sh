#!/usr/bin/env bash
# Runs the stages of `make test` one after another and ends with one line per
# stage: its name, its wall time and whether it passed.
#   test_stages.sh "name=make target [VAR=value ...]" ...
# Every stage runs even when an earlier one failed (a later stage then shows
# what else is wrong), except that a failed set-up ends the run. The exit
# status is non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."

make_cmd=${MAKE:-make}
names=()
times=()
results=()
failed=0

for stage in "$@"; do
  name=${stage%%=*}
  read -r -a goal <<<"${stage#*=}"
  echo "[stages] ${name}: ${make_cmd} ${goal[*]}"
  started=$(date +%s)
  if "$make_cmd" --no-print-directory "${goal[@]}"; then
    result=passed
  else
    result=FAILED
    failed=1
  fi
  elapsed=$(( $(date +%s) - started ))
  names+=("$name")
  times+=("$(printf '%d:%02d' $((elapsed / 60)) $((elapsed % 60)))")
  results+=("$result")
  if [ "$result" = FAILED ] && [ "${#names[@]}" -eq 1 ]; then
    break
  fi
done

echo
echo "[stages] stage          wall time  result"
for i in "${!names[@]}"; do
  printf '[stages] %-14s %9s  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}"
done
exit "$failed"
