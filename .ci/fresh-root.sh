#!/usr/bin/env bash
# Runs the README's two commands, exactly as the README writes them, in a
# fresh minimal Debian 12 root (mmdebstrap --variant=apt bookworm) with
# /tmp on a tmpfs, as a new machine would: as root, or with --user as a
# user with sudo whose clone lies in a home folder of mode 0700.
#
#   .ci/fresh-root.sh [--user] [--tmp-on-disk]
#
# Run as root, from a git checkout: the root gets a clone of its last
# commit. /proc, /sys and /dev are bound into the root for the run; every
# mount under the root is undone, and the root removed, on any exit. When
# mmdebstrap cannot make the root (no mirror within reach), the check is
# skipped with the reason, and the script exits with 0.
set -euo pipefail
cd "$(dirname "$0")/.."

as_user=0
tmp_in_memory=1
for option in "$@"; do
  case "$option" in
    --user) as_user=1 ;;
    --tmp-on-disk) tmp_in_memory=0 ;;
    *) echo "usage: $0 [--user] [--tmp-on-disk]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "fresh root: needs root (chroot and mounts)" >&2
  exit 2
fi
tools/deps.sh fresh-root

# The README's commands, taken from it so that what runs is what it says.
readme_command() {
  local found
  found=$(grep -x "tools/deps.sh $1 && .*" README.md) || true
  if [[ $(printf '%s' "$found" | grep -c .) -ne 1 ]]; then
    echo "fresh root: README.md has no single line \"tools/deps.sh $1 && ...\"" >&2
    exit 1
  fi
  printf '%s\n' "$found"
}
build_command=$(readme_command build)
test_command=$(readme_command test)

# On disk: the root grows to about a gigabyte, and a root in memory would
# be no fresh machine's.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/linetoss-fresh-root.XXXXXX")
root=$work/root

# Every mount at or below the root, deepest first.
mounts_below() {
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts |
    sort -r
}
cleanup() {
  local status=$? target
  for target in $(mounts_below); do
    umount "$target" 2>/dev/null || umount -l "$target" || true
  done
  if [[ -n $(mounts_below) ]]; then
    echo "fresh root: still mounted, $work left in place:" >&2
    mounts_below >&2
    exit 1
  fi
  # Never across into another file system, whatever is left.
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

include=()
[[ $as_user -eq 1 ]] && include=(--include=sudo)
started=$SECONDS
if ! mmdebstrap --quiet --variant=apt "${include[@]}" bookworm "$root" >"$work/mmdebstrap.log" 2>&1; then
  echo "fresh root: skipped, mmdebstrap cannot make a bookworm root here:"
  tail -n 5 "$work/mmdebstrap.log" | sed 's/^/  /'
  exit 0
fi
echo "fresh root: bookworm root made in $((SECONDS - started)) s"

for place in proc sys dev; do
  mount --rbind "/$place" "$root/$place"
  # Nothing unmounted below the root reaches the machine's own mounts.
  mount --make-rslave "$root/$place"
done
if [[ $tmp_in_memory -eq 1 ]]; then
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
fi

if [[ $as_user -eq 1 ]]; then
  chroot "$root" useradd --create-home --shell /bin/bash tester
  chmod 0700 "$root/home/tester"
  echo "tester ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/tester"
  chmod 0440 "$root/etc/sudoers.d/tester"
  home=/home/tester
  run=(chroot "$root" runuser -u tester --)
else
  home=/root
  run=(chroot "$root")
fi
# The checkout may be another user's, when run through sudo.
git -c safe.directory="$PWD" clone --quiet "$PWD" "$root$home/repo"
[[ $as_user -eq 1 ]] && chroot "$root" chown -R tester:tester "$home/repo"

started=$SECONDS
# A login's plain environment, none of this shell's.
"${run[@]}" env -i HOME="$home" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 USER="$(basename "$home")" LOGNAME="$(basename "$home")" \
  bash -c "cd ~/repo && set -x && $build_command && $test_command"
echo "fresh root: the README's commands passed in $((SECONDS - started)) s" \
  "($([[ $as_user -eq 1 ]] && echo "as a user with sudo" || echo "as root")," \
  "/tmp $([[ $tmp_in_memory -eq 1 ]] && echo "on a tmpfs" || echo "on disk"))"
