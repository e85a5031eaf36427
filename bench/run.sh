#!/usr/bin/env bash
# Benchmarks linetoss against GNU shuf, sort -R and cat (the floor: just
# copying the bytes) on generated corpora, and writes bench/results.md and
# bench/results.png.
#
#   bench/run.sh [--quick]
#
# --quick      smaller corpora (100k/1M word lines, ...) for a fast check;
#              the results then go to the cache folder, not to bench/.
# Environment:
#   LINETOSS               binary to measure (default: build/linetoss of this checkout)
#   LINETOSS_BENCH_CACHE   corpora and scratch output
#                          (default: ${XDG_CACHE_HOME:-$HOME/.cache}/linetoss-bench)
#   ROUNDS                 runs of each tool on each corpus (default 3); medians are reported
#   BENCH_CPUS             a CPU list for taskset (for instance 0,1): every tool runs
#                          on those processors only, and the results are written
#                          as results-N-cores.md and .png, N being their number
#
# Needs: bash, cc, python3, gnuplot (Debian gnuplot-nox), GNU time (Debian time),
# coreutils.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

die() { echo "bench/run.sh: $*" >&2; exit 1; }

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$arg' (usage: bench/run.sh [--quick])" ;;
  esac
done

linetoss=${LINETOSS:-$root/build/linetoss}
cache=${LINETOSS_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/linetoss-bench}
rounds=${ROUNDS:-3}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number, not '$rounds'"

[ -x "$linetoss" ] || die "no executable linetoss at $linetoss (build it, or set LINETOSS)"
[ -x /usr/bin/time ] || die "GNU time is missing (apt-get install time)"
command -v gnuplot >/dev/null || die "gnuplot is missing (apt-get install gnuplot-nox)"
command -v python3 >/dev/null || die "python3 is missing (apt-get install python3)"
command -v cc >/dev/null || die "no C compiler 'cc' (apt-get install gcc)"
for tool in shuf sort cat; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install coreutils)"
done

mkdir -p "$cache"

# Corpora: name, kind, lines, seed. The first two word corpora give the points
# of the plot and the per-line cost; sort -R only runs on the first one.
if [ "$quick" -eq 1 ]; then
  corpora=("words-100k words 100000 11" "words-1m words 1000000 11"
           "short-1m short 1000000 12" "long-10k long 10000 13")
  results_md=$cache/results-quick.md
  results_png=$cache/results-quick.png
else
  corpora=("words-1m words 1000000 11" "words-10m words 10000000 11"
           "short-10m short 10000000 12" "long-100k long 100000 13")
  results_md=$bench_dir/results.md
  results_png=$bench_dir/results.png
fi
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
  command -v taskset >/dev/null || die "taskset is missing (apt-get install util-linux)"
  pin=(taskset -c "$BENCH_CPUS")
  pinned=$("${pin[@]}" nproc) || die "BENCH_CPUS='$BENCH_CPUS' is not a CPU list taskset takes"
  results_md=${results_md%.md}-$pinned-cores.md
  results_png=${results_png%.png}-$pinned-cores.png
fi
sort_corpus=${corpora[0]%% *}

# The generator is rebuilt when its source changes, and a corpus is rebuilt
# when it was made by another version of the generator or with other
# arguments; otherwise the cached one is reused.
gen_hash=$(sha256sum "$bench_dir/gen_corpus.c" | cut -c1-16)
gen=$cache/gen_corpus-$gen_hash
if [ ! -x "$gen" ]; then
  echo "compiling the corpus generator" >&2
  cc -O2 -o "$gen.tmp" "$bench_dir/gen_corpus.c"
  mv "$gen.tmp" "$gen"
fi

for entry in "${corpora[@]}"; do
  read -r name kind lines seed <<<"$entry"
  file=$cache/$name.txt
  stamp="$gen_hash $kind $lines $seed"
  if [ -f "$file" ] && [ "$(cat "$file.stamp" 2>/dev/null)" = "$stamp" ]; then
    continue
  fi
  echo "generating $name ($lines lines)" >&2
  rm -f "$file.stamp"
  "$gen" "$kind" "$lines" "$seed" >"$file.tmp"
  mv "$file.tmp" "$file"
  echo "$stamp" >"$file.stamp"
done

raw=$cache/raw.tsv
out=$cache/out.txt
timing=$cache/timing.txt
errlog=$cache/stderr.txt
: >"$raw"

# Runs one tool once on one corpus, checks that it succeeded and wrote as
# many bytes as it read, and appends its wall, user and sys seconds and peak
# RSS to the raw table.
measure() {
  local name=$1 lines=$2 file=$3 round=$4 tool=$5
  shift 5
  rm -f "$out"
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$timing" "${pin[@]}" "$@" "$file" >"$out" 2>"$errlog" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$errlog" >&2
    die "$tool failed on $name with exit status $status"
  fi
  local in_size out_size
  in_size=$(stat -c %s "$file")
  out_size=$(stat -c %s "$out")
  [ "$in_size" = "$out_size" ] ||
    die "$tool wrote $out_size bytes for the $in_size of $name"
  # Drop the output now, so its dirty pages are not written back during
  # the next run.
  rm -f "$out"
  local wall user sys rss
  read -r wall user sys rss < <(tail -n 1 "$timing")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$name" "$lines" "$in_size" "$tool" "$round" "$wall" "$user" "$sys" "$rss" >>"$raw"
  printf '  %-9s round %d: %6s s wall, %6s s user, %6s s sys, %8s KB\n' \
    "$tool" "$round" "$wall" "$user" "$sys" "$rss" >&2
}

for entry in "${corpora[@]}"; do
  read -r name kind lines seed <<<"$entry"
  file=$cache/$name.txt
  echo "$name:" >&2
  for ((round = 1; round <= rounds; round++)); do
    cat "$file" >/dev/null # warm the page cache
    measure "$name" "$lines" "$file" "$round" linetoss "$linetoss"
    measure "$name" "$lines" "$file" "$round" shuf shuf
    if [ "$name" = "$sort_corpus" ]; then
      measure "$name" "$lines" "$file" "$round" "sort -R" sort -R
    fi
    measure "$name" "$lines" "$file" "$round" cat cat
  done
done

cpu=$(grep -m1 -E '^(model name|Model|cpu model)' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')
[ -n "$cpu" ] || cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
[ -n "$cpu" ] || cpu=unknown
cores=$("${pin[@]}" nproc)
date=$(date -u '+%Y-%m-%d %H:%M UTC')
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ "$commit" != unknown ] && [ -n "$(git -C "$root" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ]; then
  commit="$commit (with uncommitted changes to the sources)"
fi

plot_data=$cache/plot.dat
python3 "$bench_dir/report.py" --raw "$raw" --markdown "$results_md" --plot-data "$plot_data" \
  --cores "$cores" --cpu "$cpu" --date "$date" --commit "$commit" --rounds "$rounds" \
  --shuf-version "$(shuf --version | head -n 1)"

gnuplot -e "datafile='$plot_data'; outfile='$results_png'; cores='$cores'; date='$date'" \
  "$bench_dir/plot.gp"

cat "$results_md"
echo >&2
echo "wrote $results_md and $results_png" >&2
