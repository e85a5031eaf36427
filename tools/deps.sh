#!/usr/bin/env bash
# Installs the Debian packages that a fresh machine lacks for one purpose:
#   tools/deps.sh build   to build linetoss
#   tools/deps.sh test    to build it and run its tests
#   tools/deps.sh ci      everything the continuous integration run uses
set -euo pipefail

case "${1:-build}" in
  build) packages=(g++ cmake make) ;;
  test) packages=(g++ cmake make libgtest-dev python3 faketime) ;;
  ci) packages=(g++ cmake make libgtest-dev python3 faketime clang libclang-rt-14-dev
                dpkg-dev file man-db util-linux lintian) ;;
  *) echo "usage: tools/deps.sh build|test|ci" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
