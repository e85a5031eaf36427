# What bench/budget_sweep.sh and bench/sweep_times.sh share, sourced by
# both with `me` (the script's name, for messages), `here` (the bench
# folder), `dir` (corpora, references and outputs) and `bin` (linetoss)
# set: the frozen clock, the memory cgroup the runs go in, and the corpora
# with the in-memory run's output of each.
frozen='@2026-01-01 00:00:00'
mkdir -p "$dir/out"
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
[ -n "$libfaketime" ] || { echo "$me: libfaketime is missing" >&2; exit 1; }

# Runs a command with the clock frozen at $frozen: the file times as they
# are (the program compares them to see the input change), and the
# sanitizers' runtime, if any, not insisting on coming first.
frozen_clock() {
  LD_PRELOAD="$libfaketime${LD_PRELOAD:+ $LD_PRELOAD}" FAKETIME="$frozen" NO_FAKE_STAT=1 \
    ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$@"
}

# The memory cgroup runs go in: a child of this process's own group
# (cgroup_base empty where there is none to write).
cgroup_base=""
cgroup_v=""
if [ -d /sys/fs/cgroup/memory ]; then
  own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
  [ -n "$own" ] && [ -w "/sys/fs/cgroup/memory$own" ] && cgroup_base=/sys/fs/cgroup/memory$own && cgroup_v=1
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  own=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
  [ -w "/sys/fs/cgroup$own" ] && cgroup_base=/sys/fs/cgroup$own && cgroup_v=2
fi

# Makes each named corpus, $dir/NAME.txt, and its reference, $dir/NAME.ref:
# the in-memory run, with all the memory it wants.
prepare_inputs() {
  local gen=$dir/gen_corpus input args
  [ -x "$gen" ] || cc -O2 -o "$gen" "$here/gen_corpus.c" || exit 1
  for input in "$@"; do
    case $input in
      keys1m) args="keys 1000000 3" ;;
      keys10m) args="keys 10000000 2" ;;
      keys40m) args="keys 40000000 1" ;;
      words10m) args="words 10000000 11" ;;
      *) echo "$me: no corpus named $input" >&2; exit 1 ;;
    esac
    # shellcheck disable=SC2086 # the generator's arguments, split
    [ -s "$dir/$input.txt" ] || "$gen" $args >"$dir/$input.txt" || exit 1
    if [ ! -s "$dir/$input.ref" ]; then
      frozen_clock env -u LINETOSS_MEMORY "$bin" "$dir/$input.txt" "$dir/$input.ref" 2>/dev/null ||
        { echo "$me: the in-memory run of $input failed" >&2; exit 1; }
    fi
  done
}
