#!/usr/bin/env bash
# Builds the libFuzzer target fuzz_lines.cc with AddressSanitizer and
# UndefinedBehaviorSanitizer (CMake's LINETOSS_FUZZ option) and runs it for
# a bounded time.
#
#   bash fuzz/run.sh [SECONDS]     (default 60)
#
# Everything it makes goes under fuzz/out/: the build, a working corpus
# (seeded from fuzz/corpus/ and kept from run to run), the log, and any
# crashing input as fuzz/out/artifacts/crash-*. Exits non-zero when the
# target fails a check or a sanitizer fires. CXX selects the compiler
# (clang++ by default; it must ship the libFuzzer runtime).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]  (a positive whole number of seconds)" >&2
  exit 2
fi

cxx=${CXX:-}
if [[ -z $cxx ]]; then
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null; then
      cxx=$candidate
      break
    fi
  done
fi
if [[ -z $cxx ]]; then
  echo "fuzz: no clang++ found (tools/deps.sh ci installs clang and libclang-rt-14-dev)" >&2
  exit 2
fi

out=$here/out
corpus=$out/corpus
artifacts=$out/artifacts
log=$out/fuzz.log
mkdir -p "$out" "$corpus" "$artifacts"

# Built by CMake with LINETOSS_FUZZ, in a build folder of its own.
echo "fuzz: building fuzz_lines with $cxx"
CXX=$cxx cmake -S "$root" -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINETOSS_FUZZ=ON \
  -DLINETOSS_TESTS=OFF >"$out/configure.log" || { cat "$out/configure.log" >&2; exit 2; }
cmake --build "$out/build" --target fuzz_lines -j2 >"$out/build.log" || { cat "$out/build.log" >&2; exit 2; }
binary=$out/build/fuzz_lines

cp "$here"/corpus/* "$corpus"/

# The target makes its scratch directory under TMPDIR and removes it at
# exit, which a crash skips: it goes under a directory of this run's own,
# removed here whatever the outcome.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-lines-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

echo "fuzz: running for $seconds s on $corpus (log in $log)"
status=0
"$binary" -max_total_time="$seconds" -max_len=200000 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?

if [[ $status -ne 0 ]]; then
  tail -n 60 "$log" >&2
  unit=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
  echo "fuzz: FAILED with status $status" >&2
  if [[ -n $unit ]]; then
    echo "fuzz: the failing input is $unit; to replay it: $binary $unit" >&2
  fi
  exit "$status"
fi
# The last stats line libFuzzer prints, and its totals.
grep -E '^#[0-9]+' "$log" | tail -n 1
grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
echo "fuzz: no failure in $seconds s"
