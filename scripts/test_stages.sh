#!/usr/bin/env bash
# Runs the stages of `make test` and ends with one line per stage: its name,
# its wall time and whether it passed, then the whole run's wall time.
#   test_stages.sh STAGE ...
# where each STAGE is one of
#   "name=goal ..."   runs `make goal ...` and waits for it
#   "name&=goal ..."  starts `make goal ...` beside the stages that follow;
#                     its output is held back and shown when it is waited for
#   "@name"           waits for the stage `name` started with &=
# Every stage runs even when an earlier one failed (a later stage then shows
# what else is wrong), except that a failed first stage (the set-up) ends the
# run. The exit status is non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."

make_cmd=${MAKE:-make}
run_started=$(date +%s)
names=()
times=()
results=()
notes=()
failed=0
declare -A bg_pid bg_log bg_started bg_index

held=$(mktemp -d)
trap 'for p in "${bg_pid[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$held"' EXIT

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

record() {  # name seconds result
  names+=("$1")
  times+=("$(clock "$2")")
  results+=("$3")
  notes+=("")
  [ "$3" = passed ] || failed=1
}

for stage in "$@"; do
  if [[ $stage == @* ]]; then
    name=${stage#@}
    echo "[stages] waiting for ${name}"
    if wait "${bg_pid[$name]}"; then result=passed; else result=FAILED; fi
    elapsed=$(($(date +%s) - bg_started[$name]))
    cat "${bg_log[$name]}"
    i=${bg_index[$name]}
    times[i]=$(clock "$elapsed")
    results[i]=$result
    [ "$result" = passed ] || failed=1
    unset 'bg_pid[$name]'
    continue
  fi
  if [[ $stage == *"&="* ]]; then
    name=${stage%%&=*}
    read -r -a goal <<<"${stage#*&=}"
    echo "[stages] ${name}: ${make_cmd} ${goal[*]} (beside what follows; its output comes when it is done)"
    bg_log[$name]="$held/${#names[@]}.log"
    bg_started[$name]=$(date +%s)
    "$make_cmd" --no-print-directory "${goal[@]}" >"${bg_log[$name]}" 2>&1 &
    bg_pid[$name]=$!
    bg_index[$name]=${#names[@]}
    names+=("$name")
    times+=("-")
    results+=("running")
    notes+=("(beside the stages after it)")
    continue
  fi
  name=${stage%%=*}
  read -r -a goal <<<"${stage#*=}"
  echo "[stages] ${name}: ${make_cmd} ${goal[*]}"
  started=$(date +%s)
  if "$make_cmd" --no-print-directory "${goal[@]}"; then result=passed; else result=FAILED; fi
  record "$name" $(($(date +%s) - started)) "$result"
  if [ "$result" = FAILED ] && [ "${#names[@]}" -eq 1 ]; then
    break
  fi
done

for name in "${!bg_pid[@]}"; do
  if wait "${bg_pid[$name]}"; then result=passed; else result=FAILED; fi
  cat "${bg_log[$name]}"
  times[bg_index[$name]]=$(clock $(($(date +%s) - bg_started[$name])))
  results[bg_index[$name]]=$result
  [ "$result" = passed ] || failed=1
done

total=$(($(date +%s) - run_started))
echo
echo "[stages] stage               wall time  result"
for i in "${!names[@]}"; do
  printf '[stages] %-19s %9s  %-7s %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}" "${notes[$i]}"
done
printf '[stages] %-19s %9s\n' "whole run" "$(clock "$total")"
exit "$failed"
