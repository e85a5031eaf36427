#!/usr/bin/env bash
# The bigger-than-memory benchmark: the 10-million-line words corpus (910 MB)
# shuffled under a 256 MiB memory cgroup, with its cached pages dropped
# before each run, side by side with terashuf given the same memory and with
# `cat FILE > OUT` under the same limit. Checks first that the limited runs,
# from the file and from a pipe, give the bytes of the unlimited run under
# the same frozen clock. Writes bench/results-external.md.
#
#   bench/external.sh
#
# Needs root and a cgroup v1 memory hierarchy (a child of this shell's own
# group is made and removed), faketime, GNU time, python3, cc.
# Environment:
#   LINETOSS               binary to measure (default: build/linetoss of this checkout)
#   TERASHUF               the terashuf binary; without it its row is skipped
#   LINETOSS_BENCH_CACHE   corpus, scratch and outputs
#                          (default: ${XDG_CACHE_HOME:-$HOME/.cache}/linetoss-bench)
#   ROUNDS                 timed runs of each (default 3); medians are reported
#   LIMIT_MIB              the cgroup's limit (default 256)
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
die() { echo "bench/external.sh: $*" >&2; exit 1; }

linetoss=${LINETOSS:-$root/build/linetoss}
terashuf=${TERASHUF:-}
cache=${LINETOSS_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/linetoss-bench}
rounds=${ROUNDS:-3}
limit_mib=${LIMIT_MIB:-256}
[ -x "$linetoss" ] || die "no executable linetoss at $linetoss (build it, or set LINETOSS)"
[ "$(id -u)" -eq 0 ] || die "needs root, to make a memory cgroup"
[ -x /usr/bin/time ] || die "GNU time is missing (apt-get install time)"
command -v faketime >/dev/null || die "faketime is missing (apt-get install faketime)"
own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
parent=/sys/fs/cgroup/memory${own%/}
[ -n "$own" ] && [ -d "$parent" ] || die "no cgroup v1 memory hierarchy holds this shell"

mkdir -p "$cache"
corpus=$cache/words-10m.txt
gen=$cache/gen_corpus-external
if [ ! -s "$corpus" ]; then
  cc -O2 -o "$gen" "$bench_dir/gen_corpus.c"
  "$gen" words 10000000 11 > "$corpus"
fi
scratch=$cache/scratch
mkdir -p "$scratch"
out=$cache/external-out.txt

group=$parent/linetoss-bench-$$
mkdir "$group"
trap 'rmdir "$group" 2>/dev/null || true' EXIT
echo $((limit_mib << 20)) > "$group/memory.limit_in_bytes"

drop() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$1"
}

# Runs a shell command inside the group; prints "seconds peak_kib".
limited() {
  rm -f "$out"
  drop "$corpus"
  local t
  t=$(mktemp)
  bash -c 'echo $$ > "$1/cgroup.procs"; shift; exec /usr/bin/time -o "$1" -f "%e %M" bash -c "$2"' \
    _ "$group" "$t" "$1" >/dev/null 2>&1 || { cat "$t" >&2; rm -f "$t"; die "failed: $1"; }
  cat "$t"
  rm -f "$t"
}

clock="2026-01-01 00:00:00"
echo "== the same bytes as the unlimited run, under a frozen clock"
TMPDIR=$scratch faketime -f "$clock" "$linetoss" "$corpus" "$cache/external-ref.txt" 2>/dev/null
for how in file pipe; do
  if [ $how = file ]; then cmd="faketime -f '$clock' '$linetoss' '$corpus' '$out'"
  else cmd="cat '$corpus' | faketime -f '$clock' '$linetoss' /dev/stdin '$out'"; fi
  limited "TMPDIR='$scratch' $cmd" >/dev/null
  cmp -s "$out" "$cache/external-ref.txt" || die "the limited run from a $how differs"
  echo "from a $how: identical"
done
rm -f "$cache/external-ref.txt"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# name, then a tab, then the command
tab=$'\t'
rows=("linetoss FILE OUT${tab}TMPDIR='$scratch' '$linetoss' '$corpus' '$out'"
      "cat FILE | linetoss /dev/stdin OUT${tab}cat '$corpus' | TMPDIR='$scratch' '$linetoss' /dev/stdin '$out'")
# terashuf is given the budget linetoss takes from the limit: three quarters, less 8 MiB.
budget_gb=$(python3 -c "print(round(($limit_mib * 3 / 4 - 8) / 1024, 3))")
if [ -n "$terashuf" ]; then
  [ -x "$terashuf" ] || die "TERASHUF=$terashuf is not executable"
  rows+=("terashuf < FILE > OUT (MEMORY=$budget_gb)${tab}MEMORY=$budget_gb TMPDIR='$scratch' '$terashuf' < '$corpus' > '$out'")
else
  echo "TERASHUF not set: the terashuf row is skipped"
fi
rows+=("cat FILE > OUT${tab}cat '$corpus' > '$out'")

results=$bench_dir/results-external.md
{
  echo "# Bigger than memory: 10M lines of words, 910 MB, under a $limit_mib MiB memory cgroup"
  echo
  echo "Cached pages of the corpus dropped before every run; median of $rounds runs;"
  echo "$(nproc) processors; $(date -u +%Y-%m-%d)."
  echo
  echo "| command | wall s | peak RSS MiB | every run, s |"
  echo "|---|---:|---:|---|"
} > "$results"
for row in "${rows[@]}"; do
  name=${row%%"$tab"*}
  cmd=${row#*"$tab"}
  times=()
  peaks=()
  for _ in $(seq "$rounds"); do
    read -r t p < <(limited "$cmd")
    times+=("$t")
    peaks+=("$p")
  done
  med=$(printf '%s\n' "${times[@]}" | median)
  peak=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
  echo "$name: ${times[*]} s, peak $((peak / 1024)) MiB"
  echo "| \`${name//|/\\|}\` | $med | $((peak / 1024)) | ${times[*]} |" >> "$results"
done
rm -f "$out"
echo "wrote $results"
