#!/usr/bin/env bash
# Installs the Debian packages that a fresh machine lacks for one purpose:
#   tools/deps.sh build     to build linetoss
#   tools/deps.sh test      to build it and run its tests
#   tools/deps.sh package   to build, lint, install and try the Debian package
#   tools/deps.sh fresh-root  to run .ci/fresh-root.sh
#   tools/deps.sh ci        everything the continuous integration run uses
# The lists below are the only ones: .ci/package-check.sh installs through
# this script, and the README's install sections name the same packages.
set -euo pipefail

build=(g++ cmake make)
# GoogleTest and Python for the tests; faketime freezes the clock; acl,
# attr, strace, util-linux (unshare, setpriv), mount (mount, umount,
# losetup), bsdutils (script), dmsetup and e2fsprogs make the faults the
# end-to-end tests need; GNU time measures a run's peak memory.
test=("${build[@]}" libgtest-dev python3 faketime acl attr strace util-linux mount bsdutils
  dmsetup e2fsprogs time)
# dpkg-shlibdeps (dpkg-dev) and file fill in the package's Depends field;
# man (man-db) shows the installed page; lintian checks the package.
package_tools=(dpkg-dev file man-db lintian)
# libFuzzer ships with clang's runtime.
fuzz=(clang libclang-rt-14-dev)
# mmdebstrap makes the minimal Debian root of .ci/fresh-root.sh, and git
# clones the checkout into it.
fresh_root=(mmdebstrap git)

case "${1:-build}" in
  build) packages=("${build[@]}") ;;
  test) packages=("${test[@]}") ;;
  package) packages=("${build[@]}" "${package_tools[@]}") ;;
  fresh-root) packages=("${fresh_root[@]}") ;;
  ci) packages=("${test[@]}" "${fuzz[@]}" "${package_tools[@]}" "${fresh_root[@]}") ;;
  *) echo "usage: tools/deps.sh build|test|package|fresh-root|ci" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
# Through env, not in front of sudo: sudo's env_reset would drop it.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
