#!/usr/bin/env bash
# Times linetoss and terashuf in memory cgroups of a sweep of limits, one
# run at a time, each input's cached pages dropped before every run, and
# writes a table and a plot of time against the limit:
#
#   bench/sweep_times.sh LINETOSS TERASHUF [REPORT.md]
#
# REPORT.md defaults to bench/results-sweep.md; the plot goes beside it
# (.png). terashuf takes MEMORY (GiB of buffers) of a quarter and of an
# eighth of the limit, and the quicker run of the two that ends well
# counts: each of its short lines costs it far more than its bytes, so no
# one share is its best at every limit. A linetoss run counts when its
# bytes are those of its in-memory run (the clock frozen by libfaketime, so
# every run has the same seed), a terashuf run when it has the input's
# lines and bytes. Environment:
#   SWEEP_DIR      corpora, references and outputs (default /tmp/budget-sweep,
#                  shared with bench/budget_sweep.sh)
#   SWEEP_INPUTS   names among keys10m keys40m words10m (default all three)
#   SWEEP_LIMITS   MiB (default "16 24 32 48 64 96 128")
#   SWEEP_TIMEOUT  seconds before a run is stopped (default 120)
# Needs root and a writable memory cgroup (v1 or v2: child groups of this
# process's own, removed afterwards), libfaketime, cc, python3, gnuplot and
# GNU time.
set -u
bin=$(realpath "${1:?usage: sweep_times.sh LINETOSS TERASHUF [REPORT.md]}")
tera=$(realpath "${2:?usage: sweep_times.sh LINETOSS TERASHUF [REPORT.md]}")
here=$(cd "$(dirname "$0")" && pwd)
report=${3:-$here/results-sweep.md}
plot=${report%.md}.png
dir=${SWEEP_DIR:-/tmp/budget-sweep}
inputs=${SWEEP_INPUTS:-"keys10m keys40m words10m"}
limits=${SWEEP_LIMITS:-"16 24 32 48 64 96 128"}
timeout=${SWEEP_TIMEOUT:-120}
for tool in cc python3 gnuplot /usr/bin/time timeout; do
  command -v "$tool" >/dev/null || { echo "sweep_times: $tool is missing" >&2; exit 1; }
done
me=sweep_times
# shellcheck source=bench/sweep_lib.sh
. "$here/sweep_lib.sh"
[ -n "$cgroup_base" ] || { echo "sweep_times: no writable memory cgroup" >&2; exit 1; }
base=$cgroup_base
# shellcheck disable=SC2086 # a list of names
prepare_inputs $inputs

drop_cache() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$1"
}

# Runs "$@" in a new child group of `mib` MiB with the clock frozen;
# prints "STATUS SECONDS PEAK_MiB".
in_group() {
  local mib=$1
  shift
  local group=$base/sweep-times-$$ status
  mkdir "$group" || exit 1
  if [ "$cgroup_v" = 1 ]; then
    echo $((mib << 20)) >"$group/memory.limit_in_bytes"
  else
    echo $((mib << 20)) >"$group/memory.max"
    echo 0 >"$group/memory.swap.max" 2>/dev/null
  fi
  frozen_clock /usr/bin/time -f "%x %e" -o "$dir/out/time" timeout "$timeout" \
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@"
  status=$(tail -1 "$dir/out/time")
  grep -q "terminated by signal" "$dir/out/time" && status="killed -"
  local peak
  if [ "$cgroup_v" = 1 ]; then
    peak=$(cat "$group/memory.max_usage_in_bytes")
  else
    peak=$(cat "$group/memory.peak" 2>/dev/null || echo 0)
  fi
  rmdir "$group"
  echo "$status $((peak >> 20))"
}

rows=$dir/out/rows
: >"$rows"
for input in $inputs; do
  txt=$dir/$input.txt
  ref=$dir/$input.ref
  bytes=$(stat -c %s "$txt")
  lines=$(wc -l <"$txt")
  for mib in $limits; do
    out=$dir/out/$input.out
    drop_cache "$txt"
    read -r status seconds peak < <(in_group "$mib" env -u LINETOSS_MEMORY "$bin" "$txt" "$out" 2>/dev/null)
    if [ "$status" = 0 ] && ! cmp -s "$out" "$ref"; then status="other-bytes"; fi
    echo "$input $mib linetoss $status $seconds $peak -" >>"$rows"
    best="" best_row=""
    for share in 4 8; do
      memory=$(awk -v m="$mib" -v s="$share" 'BEGIN {printf "%.4f", m / s / 1024}')
      drop_cache "$txt"
      read -r status seconds peak < <(in_group "$mib" env MEMORY="$memory" sh -c \
        'exec "$1" <"$2" >"$3"' sh "$tera" "$txt" "$out" 2>/dev/null)
      if [ "$status" = 0 ] && { [ "$(stat -c %s "$out")" != "$bytes" ] ||
        [ "$(wc -l <"$out")" != "$lines" ]; }; then status="other-lines"; fi
      row="$input $mib terashuf $status $seconds $peak $memory"
      if [ "$status" = 0 ] && { [ -z "$best" ] ||
        awk -v a="$seconds" -v b="$best" 'BEGIN {exit !(a < b)}'; }; then
        best=$seconds best_row=$row
      fi
      [ -z "$best_row" ] && [ "$share" = 8 ] && best_row=$row
    done
    echo "$best_row" >>"$rows"
    rm -f "$out"
    tail -2 "$rows" >&2
  done
done

{
  echo "# linetoss and terashuf against the memory limit"
  echo
  echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), \`nproc\` = $(nproc)"
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); linetoss commit: ${LINETOSS_COMMIT:-$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)}"
  echo "- each run alone in a new memory cgroup of the limit, on all processors, the input's cached pages dropped before it; one run a step"
  echo "- terashuf: the quicker of \`MEMORY\` = a quarter and an eighth of the limit that ends with the input's lines and bytes; linetoss: its bytes are those of its run without a limit"
  echo "- seconds of wall time; peak: the group's, page cache included"
  echo
  for input in $inputs; do
    echo "## $input: $(wc -l <"$dir/$input.txt") lines, $(stat -c %s "$dir/$input.txt") bytes"
    echo
    echo "| limit MiB | linetoss s | terashuf s | terashuf MEMORY | x faster | linetoss peak MiB | terashuf peak MiB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    awk -v name="$input" '
      $1 == name && $3 == "linetoss" { l[$2] = ($4 == 0 ? $5 : $4); lp[$2] = $6; order[++n] = $2 }
      $1 == name && $3 == "terashuf" { t[$2] = ($4 == 0 ? $5 : $4); tp[$2] = $6; tm[$2] = $7 }
      END {
        for (i = 1; i <= n; ++i) {
          m = order[i]; x = ""
          if (l[m] + 0 > 0 && t[m] + 0 > 0) x = sprintf("%.2f", t[m] / l[m])
          printf "| %s | %s | %s | %s | %s | %s | %s |\n", m, l[m], t[m], tm[m], x, lp[m], tp[m]
        }
      }' "$rows"
    echo
  done
  echo "![time against the limit]($(basename "$plot"))"
} >"$report"

# The plot: one panel an input, seconds (log scale) against the limit.
panels=""
count=0
for input in $inputs; do
  awk -v name="$input" '$1 == name && $3 == "linetoss" && $4 == 0 {print $2, $5}' "$rows" >"$dir/out/$input.linetoss"
  awk -v name="$input" '$1 == name && $3 == "terashuf" && $4 == 0 {print $2, $5}' "$rows" >"$dir/out/$input.terashuf"
  panels+="set title '$input'; plot '$dir/out/$input.linetoss' with linespoints title 'linetoss', '$dir/out/$input.terashuf' with linespoints title 'terashuf';"
  count=$((count + 1))
done
gnuplot -e "set terminal pngcairo size $((count * 420)),360 noenhanced; set output '$plot';
  set multiplot layout 1,$count; set logscale y; set xlabel 'memory cgroup limit, MiB';
  set ylabel 'seconds'; set key top right; set grid; $panels unset multiplot" ||
  gnuplot -e "set terminal png size $((count * 420)),360; set output '$plot';
  set multiplot layout 1,$count; set logscale y; set xlabel 'memory cgroup limit, MiB';
  set ylabel 'seconds'; set key top right; set grid; $panels unset multiplot"
echo "wrote $report and $plot" >&2
