#!/usr/bin/env bash
# Runs linetoss at a sweep of memory budgets, set by LINETOSS_MEMORY and by
# the limit of a memory cgroup, and prints a table: for each input and
# budget, the exit status, the peak resident memory, the seconds and
# whether the output is the bytes of the in-memory run (the clock frozen by
# libfaketime, so every run has the same seed).
#
#   bench/budget_sweep.sh LINETOSS [JOBS]
#
# A run passes when it gives the in-memory run's bytes within its budget,
# or ends with 255 and the out-of-memory message; one killed, over its
# budget or with other bytes fails. Environment:
#   SWEEP_DIR      fixtures, references and outputs (default /tmp/budget-sweep)
#   SWEEP_INPUTS   names among keys1m keys10m keys40m words10m (default all)
#   SWEEP_BUDGETS  MiB (default "8 12 16 20 24 32 48 64 96")
#   SWEEP_MODES    env and/or cgroup (default both; cgroup needs a writable
#                  memory cgroup, v1 or v2, and is skipped without one)
# The cgroup runs take child groups of this process's own group, removed
# afterwards. Needs libfaketime, cc, cmp, awk and GNU time.
set -u
bin=$(realpath "${1:?usage: budget_sweep.sh LINETOSS [JOBS]}")
jobs=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
dir=${SWEEP_DIR:-/tmp/budget-sweep}
inputs=${SWEEP_INPUTS:-"keys1m keys10m keys40m words10m"}
budgets=${SWEEP_BUDGETS:-"8 12 16 20 24 32 48 64 96"}
modes=${SWEEP_MODES:-"env cgroup"}
message="Virtual memory exceeded in \`new'"
for tool in cc cmp /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "budget_sweep: $tool is missing" >&2; exit 1; }
done
me=budget_sweep
# shellcheck source=bench/sweep_lib.sh
. "$here/sweep_lib.sh"
# shellcheck disable=SC2086 # a list of names
prepare_inputs $inputs

# One run: prints its row.
run_one() {
  local input=$1 mode=$2 mib=$3
  local name=$input-$mode-$mib out=$dir/out/$input-$mode-$mib.out err=$dir/out/$input-$mode-$mib.err
  local limit=$((mib * 1048576)) start end status rss group="" usage="-"
  rm -f "$out"
  start=$(date +%s.%N)
  if [ "$mode" = env ]; then
    LINETOSS_MEMORY=${mib}M frozen_clock /usr/bin/time -f "%x %M" -o "$err.time" \
      "$bin" "$dir/$input.txt" "$out" 2>"$err"
  else
    group=$cgroup_base/sweep-$$-$name
    mkdir "$group" || return
    if [ "$cgroup_v" = 1 ]; then
      echo "$limit" >"$group/memory.limit_in_bytes"
    else
      echo "$limit" >"$group/memory.max"
      echo 0 >"$group/memory.swap.max" 2>/dev/null
    fi
    frozen_clock env -u LINETOSS_MEMORY /usr/bin/time -f "%x %M" -o "$err.time" \
      sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" \
      "$bin" "$dir/$input.txt" "$out" 2>"$err"
    if [ "$cgroup_v" = 1 ]; then
      usage=$(($(cat "$group/memory.max_usage_in_bytes") / 1048576))
    else
      usage=$(($(cat "$group/memory.peak" 2>/dev/null || echo 0) / 1048576))
    fi
  fi
  end=$(date +%s.%N)
  # GNU time says "Command terminated by signal N" for a killed run.
  read -r status rss < <(tail -1 "$err.time")
  if grep -q "terminated by signal" "$err.time"; then
    status="killed($(grep -o 'signal [0-9]*' "$err.time" | cut -d' ' -f2))"
  fi
  local same="-" verdict=ok
  if [ "$status" = 0 ]; then
    if cmp -s "$out" "$dir/$input.ref"; then same=yes; else same=no; verdict=FAIL; fi
  elif [ "$status" = 255 ] && grep -qF "$message" "$err"; then
    same="-"
  else
    verdict=FAIL
  fi
  local rss_mib
  rss_mib=$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}')
  if awk -v k="$rss" -v m="$mib" 'BEGIN {exit !(k / 1024 > m)}'; then verdict=FAIL; fi
  printf "%-9s %-7s %5s %-10s %8s %8s %7.1f %-4s %s\n" "$input" "$mode" "$mib" "$status" "$rss_mib" \
    "$usage" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "$same" "$verdict"
  rm -f "$out"
  [ -n "$group" ] && rmdir "$group"
}
export -f run_one frozen_clock
export bin dir frozen libfaketime message cgroup_base cgroup_v

printf "%-9s %-7s %5s %-10s %8s %8s %7s %-4s %s\n" input mode MiB status "rss MiB" "cg MiB" seconds same verdict
for input in $inputs; do
  for mode in $modes; do
    if [ "$mode" = cgroup ] && [ -z "$cgroup_base" ]; then
      echo "budget_sweep: no writable memory cgroup: the cgroup runs are skipped" >&2
      continue
    fi
    for mib in $budgets; do echo "$input $mode $mib"; done
  done
done | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ | sort -k1,1 -k2,2 -k3,3n
