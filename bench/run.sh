#!/usr/bin/env bash
# Benchmarks linetoss against GNU shuf, sort -R, cat (the floor: just copying
# the bytes) and, for bigger-than-memory input, terashuf, on generated
# corpora. Writes bench/results*.md and .png and the figures of the README's
# performance section (between its bench-results markers).
#
#   bench/run.sh [--quick] [PASS...]
#
# PASS is one or more of
#   cores    every tool on all processors: files, then pipes (results.md, .png)
#   pinned   the same on the processors of BENCH_CPUS (results-N-cores.md, .png)
#   bigmem   corpora bigger than the memory limit under a memory cgroup, their
#            cached pages dropped first: the largest word corpus, and 40M and
#            400M lines of 8 bytes, on all processors and on those of
#            BENCH_CPUS (results-bigmem.md, .png); needs root and a memory
#            cgroup, and is skipped with the reason otherwise
# and all three by default. The README is updated when all three have results.
# --quick      smaller corpora (100k/1M word lines, ...) and a smaller memory
#              limit, for a fast check; results go to the cache folder only.
# Environment:
#   LINETOSS               binary to measure (default: build/linetoss of this checkout)
#   LINETOSS_COMMIT        what the reports name as its commit, when it comes from
#                          elsewhere
#   LINETOSS_BENCH_CACHE   corpora and scratch output
#                          (default: ${XDG_CACHE_HOME:-$HOME/.cache}/linetoss-bench)
#   ROUNDS                 runs of each command (default 3); medians are reported
#   BENCH_CPUS             CPU list for taskset in the pinned pass and the bigmem
#                          pass's pinned rows (default 0,1)
#   BENCH_TIMEOUT          seconds before a run is stopped and reported as a
#                          timeout (default 120; in the bigmem pass 300)
#   BIG_ROUNDS             runs of each command on the largest bigmem corpus
#                          (default 1: a round there takes minutes)
#   BIGMEM_LIMIT           memory limit of the bigmem pass, bytes with an optional
#                          K, M or G (default 256M, with --quick 32M)
#   TERASHUF               terashuf binary for the bigmem pass; without it that row
#                          is skipped
#   TERASHUF_MEMORY        terashuf's MEMORY (GiB of buffers) under the limit
#                          (default: 0.6 of BIGMEM_LIMIT, in GiB; with its 8 bytes
#                          a line besides, about the budget linetoss takes there)
#   TERASHUF_MEMORY_SHORT  the same for the corpora of 8-byte lines, where each
#                          line costs terashuf far more than its bytes (default:
#                          a quarter of BIGMEM_LIMIT: with 0.12 GiB under 256M,
#                          it reads its own pages back for minutes on 400M lines)
#
# Needs: bash, cc, python3, gnuplot (Debian gnuplot-nox), GNU time (Debian time),
# coreutils, util-linux (taskset), faketime (the bigmem pass's byte comparison).

# shellcheck disable=SC2016 # the commands below are expanded when they run
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

die() { echo "bench/run.sh: $*" >&2; exit 1; }

quick=0
passes=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    cores|pinned|bigmem) passes+=("$arg") ;;
    -h|--help) sed -n '2,/^$/{/^#/p}' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$arg' (usage: bench/run.sh [--quick] [cores|pinned|bigmem...])" ;;
  esac
done
[ ${#passes[@]} -gt 0 ] || passes=(cores pinned bigmem)

linetoss=${LINETOSS:-$root/build/linetoss}
cache=${LINETOSS_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/linetoss-bench}
rounds=${ROUNDS:-3}
cpus=${BENCH_CPUS:-0,1}
run_timeout=${BENCH_TIMEOUT:-120}
big_rounds=${BIG_ROUNDS:-1}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number, not '$rounds'"
[[ "$run_timeout" =~ ^[1-9][0-9]*$ ]] || die "BENCH_TIMEOUT must be a positive whole number of seconds, not '$run_timeout'"
[[ "$big_rounds" =~ ^[1-9][0-9]*$ ]] || die "BIG_ROUNDS must be a positive whole number, not '$big_rounds'"

[ -x "$linetoss" ] || die "no executable linetoss at $linetoss (build it, or set LINETOSS)"
linetoss=$(cd "$(dirname "$linetoss")" && pwd)/$(basename "$linetoss")
[ -x /usr/bin/time ] || die "GNU time is missing (apt-get install time)"
command -v gnuplot >/dev/null || die "gnuplot is missing (apt-get install gnuplot-nox)"
command -v python3 >/dev/null || die "python3 is missing (apt-get install python3)"
command -v cc >/dev/null || die "no C compiler 'cc' (apt-get install gcc)"
for tool in shuf sort cat timeout cmp; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install coreutils diffutils)"
done
command -v taskset >/dev/null || die "taskset is missing (apt-get install util-linux)"

mkdir -p "$cache"

# Corpora: name, kind, lines, seed, whether the pipe rows run on it. The first
# two word corpora give the points of the plot and the per-line cost; sort -R
# only runs on the first one; the bigmem pass takes the second one.
if [ "$quick" -eq 1 ]; then
  corpora=("words-100k words 100000 11 no" "words-1m words 1000000 11 yes"
           "short-1m short 1000000 12 yes" "long-10k long 10000 13 no")
  big_corpora=("keys-1m keys 1000000 21 no" "keys-10m keys 10000000 22 no")
  out_dir=$cache
  suffix=-quick
  default_limit=32M
else
  corpora=("words-1m words 1000000 11 no" "words-10m words 10000000 11 yes"
           "short-10m short 10000000 12 yes" "long-100k long 100000 13 no")
  big_corpora=("keys-40m keys 40000000 21 no" "keys-100m keys 100000000 23 no"
               "keys-400m keys 400000000 22 no")
  out_dir=$bench_dir
  suffix=
  default_limit=256M
fi
sort_corpus=${corpora[0]%% *}
# The bigmem pass: the second word corpus (from a pipe too), then the corpora
# of 8-byte lines, the last of them the largest.
bigmem_corpora=("${corpora[1]}" "${big_corpora[@]}")
limit_text=${BIGMEM_LIMIT:-$default_limit}

to_bytes() {
  local v=$1 n unit
  [[ "$v" =~ ^([0-9]+)([KMG]?)$ ]] || return 1
  n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]}
  case "$unit" in
    K) n=$((n << 10)) ;; M) n=$((n << 20)) ;; G) n=$((n << 30)) ;;
  esac
  echo "$n"
}
limit_bytes=$(to_bytes "$limit_text") || die "BIGMEM_LIMIT must be bytes with an optional K, M or G, not '$limit_text'"
terashuf_memory=${TERASHUF_MEMORY:-$(python3 -c "print(f'{0.6 * $limit_bytes / 2**30:.3f}')")}
terashuf_memory_short=${TERASHUF_MEMORY_SHORT:-$(python3 -c "print(f'{0.25 * $limit_bytes / 2**30:.3f}')")}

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

# The corpora of the passes asked for.
wanted=("${corpora[@]}")
for p in "${passes[@]}"; do
  [ "$p" != bigmem ] || wanted+=("${big_corpora[@]}")
done
for entry in "${wanted[@]}"; do
  read -r name kind lines seed _ <<<"$entry"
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

out=$cache/out.txt
timing=$cache/timing.txt
errlog=$cache/stderr.txt
frozen_clock="2026-01-01 00:00:00"

# The commands measured, as bash text over F (the corpus), O (the output),
# LT (linetoss), TERASHUF and, when FROZEN is set, CLOCK: the time at which
# libfaketime stops the clock. Each row is the label the report shows, "@@" and
# the command.
file_rows=(
  'linetoss@@"$LT" "$F" > "$O"'
  'shuf@@shuf "$F" > "$O"'
  'sort -R@@sort -R "$F" > "$O"'
  'cat@@cat "$F" > "$O"'
)
pipe_rows=(
  'cat F | linetoss /dev/stdin > O@@cat "$F" | "$LT" /dev/stdin > "$O"'
  'linetoss F | cat > O@@"$LT" "$F" | cat > "$O"'
  'cat F | cat > O@@cat "$F" | cat > "$O"'
  'cat F | shuf > O@@cat "$F" | shuf > "$O"'
  'shuf F | cat > O@@shuf "$F" | cat > "$O"'
)
# Rows that end in ", 2 cores" (the count of BENCH_CPUS) run under taskset;
# the pipe row runs on the corpora marked for pipes only.
bigmem_rows=(
  'linetoss F > O, no limit@@${FROZEN:+env LD_PRELOAD="$FAKETIME_LIB" FAKETIME="$CLOCK" NO_FAKE_STAT=1} "$LT" "$F" > "$O"'
  'linetoss F > O@@${FROZEN:+env LD_PRELOAD="$FAKETIME_LIB" FAKETIME="$CLOCK" NO_FAKE_STAT=1} "$LT" "$F" > "$O"'
  'cat F | linetoss /dev/stdin > O@@cat "$F" | ${FROZEN:+env LD_PRELOAD="$FAKETIME_LIB" FAKETIME="$CLOCK" NO_FAKE_STAT=1} "$LT" /dev/stdin > "$O"'
  'terashuf < F > O@@MEMORY=$TM "$TERASHUF" < "$F" > "$O"'
  'linetoss F > O, pinned@@${FROZEN:+env LD_PRELOAD="$FAKETIME_LIB" FAKETIME="$CLOCK" NO_FAKE_STAT=1} "$LT" "$F" > "$O"'
  'terashuf < F > O, pinned@@MEMORY=$TM "$TERASHUF" < "$F" > "$O"'
  'cat F > O@@cat "$F" > "$O"'
)
# libfaketime is preloaded directly rather than through the faketime
# wrapper, which names a semaphore after its process id and now and then
# failed at once ("faketime: sem_open: File exists", status 1).
faketime_lib=""
for lib in $(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$') \
  /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
  [ -f "$lib" ] && { faketime_lib=$lib; break; }
done
export LT=$linetoss O=$out FROZEN='' CLOCK=$frozen_clock TZ=UTC TERASHUF=${TERASHUF:-} TM=$terashuf_memory \
  FAKETIME_LIB=$faketime_lib

status=0
wall=0 user=0 sys=0 rss=0
# Runs one command (bash text) once under /usr/bin/time, stopped after
# BENCH_TIMEOUT seconds (status 124); the words after it (taskset and its CPU
# list) go before the shell that runs it. Sets status, and wall, user and sys
# seconds and the peak RSS in KB of the largest process.
timed() {
  local cmd=$1
  shift
  rm -f "$out"
  status=0
  /usr/bin/time -f '%e %U %S %M' -o "$timing" \
    timeout -k 5 "$run_timeout" "$@" bash -c "$cmd" >/dev/null 2>"$errlog" || status=$?
  read -r wall user sys rss < <(tail -n 1 "$timing")
}

# The pinned and unpinned passes: every file row on every corpus, then the
# pipe rows on the corpora marked for them. A failure ends the bench.
run_cores_pass() {
  local pin=("$@")
  local raw=$cache/raw$suffix-$pass.tsv
  : >"$raw"
  for entry in "${corpora[@]}"; do
    read -r name _ lines _ pipes <<<"$entry"
    export F=$cache/$name.txt
    local in_size
    in_size=$(stat -c %s "$F")
    local rows=("${file_rows[@]}")
    [ "$pipes" = yes ] && rows+=("${pipe_rows[@]}")
    echo "$name:" >&2
    for ((round = 1; round <= rounds; round++)); do
      cat "$F" >/dev/null # warm the page cache
      for row in "${rows[@]}"; do
        local tool=${row%%@@*} cmd=${row#*@@}
        if [ "$tool" = "sort -R" ] && [ "$name" != "$sort_corpus" ]; then
          continue
        fi
        timed "$cmd" "${pin[@]}"
        if [ "$status" -ne 0 ]; then
          cat "$errlog" >&2
          [ "$status" -eq 124 ] && die "'$tool' on $name took more than $run_timeout s"
          die "'$tool' failed on $name with exit status $status"
        fi
        local out_size
        out_size=$(stat -c %s "$out")
        [ "$in_size" = "$out_size" ] || die "'$tool' wrote $out_size bytes for the $in_size of $name"
        # Drop the output now, so its dirty pages are not written back during
        # the next run.
        rm -f "$out"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
          "$name" "$lines" "$in_size" "$tool" "$round" "$wall" "$user" "$sys" "$rss" >>"$raw"
        printf '  %-34s round %d: %6s s wall, %6s s user, %6s s sys, %8s KB\n' \
          "$tool" "$round" "$wall" "$user" "$sys" "$rss" >&2
      done
    done
  done
}

# Drops the cached pages of one file, and of no other.
drop_cached() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fdatasync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$1"
}

# The memory cgroup that a bigmem run gets: a fresh child of this process's
# own group, made per run and removed after it.
cg_parent=
cg_version=
cg_current=
cg_problem=
cg_runs=0
# Finds the memory cgroup of this process (cg_parent, cg_version), or returns
# 1 with the reason in cg_problem.
find_cgroup() {
  cg_problem=
  [ "$(id -u)" -eq 0 ] || { cg_problem="it needs root, to make a memory cgroup"; return 1; }
  local line path
  line=$(grep -E '^[0-9]+:([^:]*,)?memory(,[^:]*)?:' /proc/self/cgroup || true)
  if [ -n "$line" ]; then
    path=${line#*:*:}
    cg_parent=/sys/fs/cgroup/memory${path%/}
    cg_version=1
    [ -f "$cg_parent/memory.limit_in_bytes" ] ||
      { cg_problem="the memory cgroup $cg_parent has no memory.limit_in_bytes"; return 1; }
  else
    line=$(grep -E '^0::' /proc/self/cgroup || true)
    [ -n "$line" ] || { cg_problem="this process is in no memory cgroup"; return 1; }
    path=${line#0::}
    cg_parent=/sys/fs/cgroup${path%/}
    cg_version=2
    grep -qw memory "$cg_parent/cgroup.subtree_control" 2>/dev/null ||
      { cg_problem="the memory controller is not enabled for the children of $cg_parent"; return 1; }
  fi
  [ -w "$cg_parent" ] || { cg_problem="$cg_parent is not writable"; return 1; }
}

remove_cgroup() {
  [ -n "$cg_current" ] && [ -d "$cg_current" ] || return 0
  local pid tries
  # The group goes once its last process has exited, which can take a moment
  # after a kill.
  for ((tries = 0; tries < 100; tries++)); do
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$cg_current/cgroup.procs"
    rmdir "$cg_current" 2>/dev/null && break
    sleep 0.1
  done
  [ ! -d "$cg_current" ] || echo "bench/run.sh: could not remove the cgroup $cg_current" >&2
  cg_current=
}
trap remove_cgroup EXIT

make_cgroup() {
  if [ -z "$cg_version" ] || [ ! -f "$cg_parent/cgroup.procs" ]; then
    die "no memory cgroup to make a child of"
  fi
  cg_runs=$((cg_runs + 1))
  cg_current=$cg_parent/linetoss-bench-$$-$cg_runs
  mkdir "$cg_current"
  if [ "$cg_version" -eq 1 ]; then
    echo "$limit_bytes" >"$cg_current/memory.limit_in_bytes"
  else
    echo "$limit_bytes" >"$cg_current/memory.max"
  fi
}

# Peak memory of the group, page cache included (KB), or nothing where the
# kernel does not keep it.
cgroup_peak() {
  local f=$cg_current/memory.max_usage_in_bytes
  [ "$cg_version" -eq 1 ] || f=$cg_current/memory.peak
  [ -r "$f" ] && echo $(($(cat "$f") / 1024))
}

cgroup_oom_kills() {
  local f=$cg_current/memory.oom_control
  [ "$cg_version" -eq 1 ] || f=$cg_current/memory.events
  sed -n 's/^oom_kill //p' "$f" 2>/dev/null || echo 0
}

bigmem_skip() {
  echo "skipping the bigmem pass: $1" >&2
  printf '%s\n' "$1" >"$cache/bigmem$suffix-skipped.txt"
  python3 "$bench_dir/report.py" skipped --reason "$1" --markdown "$out_dir/results-bigmem$suffix.md" \
    --summary "$cache/summary$suffix-bigmem.json"
}

run_bigmem_pass() {
  if ! find_cgroup; then
    bigmem_skip "$cg_problem"
    return 0
  fi
  [ -n "$faketime_lib" ] || { bigmem_skip "libfaketime is missing (apt-get install faketime)"; return 0; }
  local raw=$cache/raw$suffix-bigmem.tsv ref=$cache/bigmem-reference.txt
  : >"$raw"
  rm -f "$cache/bigmem$suffix-skipped.txt"
  local pinned_count
  pinned_count=$(taskset -c "$cpus" nproc) || die "BENCH_CPUS='$cpus' is not a CPU list taskset takes"
  local timeout_here=${BENCH_TIMEOUT:-300}
  [ -n "$TERASHUF" ] || echo "  no TERASHUF binary given: its rows are skipped" >&2
  local entry last=${bigmem_corpora[-1]%% *}
  for entry in "${bigmem_corpora[@]}"; do
    local name kind lines pipes
    read -r name kind lines _ pipes <<<"$entry"
    export F=$cache/$name.txt
    TM=$terashuf_memory
    [ "$kind" = words ] || TM=$terashuf_memory_short
    local in_size corpus_rounds=$rounds
    [ "$name" != "$last" ] || corpus_rounds=$big_rounds
    in_size=$(stat -c %s "$F")
    echo "$name under a $limit_text memory cgroup ($cg_parent), terashuf with MEMORY=$TM:" >&2
    for row in "${bigmem_rows[@]}"; do
      local tool=${row%%@@*} cmd=${row#*@@} limited=yes pin=()
      [ "$tool" = "${tool%, no limit}" ] || limited=no
      case "$tool" in *'/dev/stdin'*) [ "$pipes" = yes ] || continue ;; esac
      if [ "$tool" != "${tool%, pinned}" ]; then
        pin=(taskset -c "$cpus")
        tool="${tool%, pinned}, $pinned_count cores"
      fi
      if [ "${tool%% *}" = terashuf ] && [ -z "$TERASHUF" ]; then
        printf '%s\t%s\t%s\t%s\t1\t0\t0\t0\t0\tskipped\t\tno TERASHUF binary given\n' \
          "$name" "$lines" "$in_size" "$tool" >>"$raw"
        continue
      fi
      FROZEN=
      case "$cmd" in *'$CLOCK'*) FROZEN=yes ;; esac
      local round
      for ((round = 1; round <= corpus_rounds; round++)); do
        drop_cached "$F"
        local peak= kills=0
        if [ "$limited" = yes ]; then
          make_cgroup
          # Only the measured command enters the group: the shell that runs it
          # moves itself in before it starts the command.
          run_timeout=$timeout_here timed "echo \$\$ >'$cg_current/cgroup.procs' && $cmd" "${pin[@]}"
          peak=$(cgroup_peak || true)
          kills=$(cgroup_oom_kills)
          remove_cgroup
        else
          run_timeout=$timeout_here timed "$cmd"
        fi
        local result=ok check=
        if [ "$status" -eq 124 ]; then
          result=timeout
        elif [ "$status" -ne 0 ]; then
          result="status $status"
          [ "$limited" = yes ] && [ "${kills:-0}" -gt 0 ] && result="killed (out of memory)"
        fi
        if [ "$result" = ok ]; then
          local out_size
          out_size=$(stat -c %s "$out")
          if [ "$in_size" != "$out_size" ]; then
            check="$out_size bytes written"
          elif [ -n "$FROZEN" ]; then
            if [ "$limited" = no ] && [ "$round" -eq 1 ]; then
              mv "$out" "$ref"
              check=reference
            elif cmp -s "$out" "$ref"; then
              check=same
            else
              check=different
            fi
          fi
        fi
        rm -f "$out"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$lines" "$in_size" "$tool" \
          "$round" "$wall" "$user" "$sys" "$rss" "$result" "$peak" "$check" >>"$raw"
        printf '  %-34s round %d: %6s s wall, %8s KB, group peak %8s KB, %s %s\n' \
          "$tool" "$round" "$wall" "$rss" "${peak:-?}" "$result" "$check" >&2
        if [ "$result" != ok ]; then
          tail -n 3 "$errlog" | sed 's/^/    /' >&2
          # A run that timed out or was killed would do the same again.
          break
        fi
      done
    done
    rm -f "$ref"
  done
}

cpu=$(grep -m1 -E '^(model name|Model|cpu model)' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')
[ -n "$cpu" ] || cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
[ -n "$cpu" ] || cpu=unknown
date=$(date -u '+%Y-%m-%d %H:%M UTC')
# The commit of the sources the binary is built from, not of the bench; a
# binary from elsewhere is named by LINETOSS_COMMIT.
if [ -n "${LINETOSS_COMMIT:-}" ]; then
  commit=$LINETOSS_COMMIT
elif [ -n "${LINETOSS:-}" ]; then
  commit="unknown (a binary given as LINETOSS)"
else
  commit=$(git -C "$root" log -1 --format=%h -- src CMakeLists.txt 2>/dev/null || true)
  [ -n "$commit" ] || commit=unknown
  if [ "$commit" != unknown ] && [ -n "$(git -C "$root" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ]; then
    commit="$commit (with uncommitted changes to the sources)"
  fi
fi

report() {
  local kind=$1 cores=$2 md=$3 png=$4
  local raw=$cache/raw$suffix-$pass.tsv
  python3 "$bench_dir/report.py" "$kind" --raw "$raw" --markdown "$md" \
    --plot-data "$cache/plot$suffix-$pass" --summary "$cache/summary$suffix-$pass.json" \
    --cores "$cores" --cpu "$cpu" --date "$date" --commit "$commit" --rounds "$rounds" \
    --shuf-version "$(shuf --version | head -n 1)" --limit "$limit_text" \
    --terashuf-memory "$terashuf_memory" --terashuf-memory-short "$terashuf_memory_short" \
    --timeout "$run_timeout" --bigmem-timeout "${BENCH_TIMEOUT:-300}" --load "$load" \
    --cpu-list "$cpu_list"
  gnuplot -e "mode='$kind'; data='$cache/plot$suffix-$pass'; outfile='$png'; cores='$cores'; date='$date'; limit='$limit_text'" \
    "$bench_dir/plot.gp"
  echo "wrote $md and $png" >&2
}

for pass in "${passes[@]}"; do
  # Other work on the machine shows in the figures; the load says how much.
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  cpu_list=
  [ "$pass" != pinned ] || cpu_list=$cpus
  case "$pass" in
    cores)
      run_cores_pass
      report cores "$(nproc)" "$out_dir/results$suffix.md" "$out_dir/results$suffix.png"
      ;;
    pinned)
      pinned=$(taskset -c "$cpus" nproc) || die "BENCH_CPUS='$cpus' is not a CPU list taskset takes"
      run_cores_pass taskset -c "$cpus"
      report cores "$pinned" "$out_dir/results$suffix-$pinned-cores.md" "$out_dir/results$suffix-$pinned-cores.png"
      ;;
    bigmem)
      run_bigmem_pass
      if [ ! -f "$cache/bigmem$suffix-skipped.txt" ]; then
        report bigmem "$(nproc)" "$out_dir/results-bigmem$suffix.md" "$out_dir/results-bigmem$suffix.png"
      fi
      ;;
  esac
done

# The README's figures come from the latest full result of each pass.
summaries=("$cache/summary$suffix-cores.json" "$cache/summary$suffix-pinned.json" "$cache/summary$suffix-bigmem.json")
readme=()
if [ "$quick" -eq 0 ]; then
  readme=(--readme "$root/README.md")
fi
for s in "${summaries[@]}"; do
  [ -f "$s" ] || { readme=(); echo "not every pass has results yet: the README stays as it is" >&2; break; }
done
if [ -f "${summaries[0]}" ]; then
  echo >&2
  echo "the README's figures:" >&2
  python3 "$bench_dir/report.py" readme --summaries "${summaries[@]}" "${readme[@]}"
fi
