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
frozen='@2026-01-01 00:00:00'
message="Virtual memory exceeded in \`new'"
mkdir -p "$dir/out"
for tool in cc cmp /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "budget_sweep: $tool is missing" >&2; exit 1; }
done
# libfaketime is preloaded directly, as the tests do, rather than through
# the faketime wrapper: the wrapper names a semaphore after its process
# id, and runs side by side now and then failed with "faketime: sem_open:
# File exists", their output then unlike the reference.
libfaketime=""
for lib in $(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$') \
  /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1 \
  /usr/local/lib/faketime/libfaketime.so.1; do
  [ -f "$lib" ] && { libfaketime=$lib; break; }
done
[ -n "$libfaketime" ] || { echo "budget_sweep: libfaketime is missing" >&2; exit 1; }

# Runs a command with the clock frozen at $frozen: the file times as they
# are (the program compares them to see the input change), and the
# sanitizers' runtime, if any, not insisting on coming first.
frozen_clock() {
  LD_PRELOAD="$libfaketime${LD_PRELOAD:+ $LD_PRELOAD}" FAKETIME="$frozen" NO_FAKE_STAT=1 \
    ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$@"
}

# The memory cgroup runs go in: a child of this process's own group.
cgroup_base=""
if [ -d /sys/fs/cgroup/memory ]; then
  own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
  [ -n "$own" ] && [ -w "/sys/fs/cgroup/memory$own" ] && cgroup_base=/sys/fs/cgroup/memory$own && cgroup_v=1
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  own=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
  [ -w "/sys/fs/cgroup$own" ] && cgroup_base=/sys/fs/cgroup$own && cgroup_v=2
fi

gen=$dir/gen_corpus
[ -x "$gen" ] || cc -O2 -o "$gen" "$here/gen_corpus.c" || exit 1
fixture() {
  case $1 in
    keys1m) echo "keys 1000000 3" ;;
    keys10m) echo "keys 10000000 2" ;;
    keys40m) echo "keys 40000000 1" ;;
    words10m) echo "words 10000000 11" ;;
  esac
}
for input in $inputs; do
  [ -s "$dir/$input.txt" ] || "$gen" $(fixture "$input") >"$dir/$input.txt" || exit 1
  # The reference: the in-memory run, with all the memory it wants.
  if [ ! -s "$dir/$input.ref" ]; then
    frozen_clock env -u LINETOSS_MEMORY "$bin" "$dir/$input.txt" "$dir/$input.ref" 2>/dev/null ||
      { echo "budget_sweep: the in-memory run of $input failed" >&2; exit 1; }
  fi
done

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
