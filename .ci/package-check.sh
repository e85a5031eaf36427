#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, runs lintian on
# it, installs it, checks what it installed, and removes it again.
#
#   .ci/package-check.sh BUILD_DIR
#
# Run as root (or with sudo at hand). Missing tools for the packaging step
# (dpkg-dev, file, man-db, lintian) are installed by tools/deps.sh package.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
if [[ ! -f "$build_dir/CPackConfig.cmake" ]]; then
  echo "package check: $build_dir holds no CPackConfig.cmake; configure it first" >&2
  exit 2
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

# The tools the packaging and the checks need, from the one list of them,
# installed only when missing.
"$(dirname "${BASH_SOURCE[0]}")/../tools/deps.sh" package

work=$(mktemp -d)
installed_by_us=0
cleanup() {
  if [[ $installed_by_us -eq 1 ]] && dpkg-query -W -f='${Status}' linetoss 2>/dev/null | grep -q ' installed$'; then
    "${as_root[@]}" dpkg -r linetoss >/dev/null || echo "package check: dpkg -r linetoss failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
# check NAME FUNCTION: runs one check and counts it. Each check function
# returns non-zero on the first thing that is wrong, after saying what.
check() {
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}
fail() {
  echo "  $*" >&2
  return 1
}

# --- build the package -----------------------------------------------------
(cd "$build_dir" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "package check: cpack failed" >&2
  exit 1
}
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if [[ ${#debs[@]} -ne 1 ]]; then
  cat "$work/cpack.log" >&2
  echo "package check: expected one .deb from cpack, got ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package check: built $(basename "$deb")"

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
source_dir=$(sed -n 's/^linetoss_SOURCE_DIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)

check_metadata() {
  local field value
  [[ -n $version ]] || fail "no package version in CPackConfig.cmake" || return 1
  [[ $(basename "$deb") == "linetoss_${version}_${arch}.deb" ]] ||
    fail "file name $(basename "$deb") is not linetoss_${version}_${arch}.deb" || return 1
  for field in Package:linetoss Version:"$version" Architecture:"$arch" Section:utils; do
    value=$(dpkg-deb -f "$deb" "${field%%:*}")
    [[ $value == "${field#*:}" ]] || fail "${field%%:*} is '$value', expected '${field#*:}'" || return 1
  done
  # dpkg-shlibdeps must have filled in the libraries the binary links.
  value=$(dpkg-deb -f "$deb" Depends)
  [[ $value == *libc6* ]] || fail "Depends '$value' does not name libc6" || return 1
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer field" || return 1
  return 0
}
check "package metadata" check_metadata

# The program's banner, the manual page and the newest heading of NEWS
# give the package's version.
check_version() {
  local banner page news
  [[ -n $source_dir ]] || fail "no source tree found from CMakeCache.txt" || return 1
  banner=$("$build_dir/linetoss" 2>&1 >/dev/null | sed -n '1s/^LINETOSS v\([^ ]*\) .*/\1/p') || true
  [[ $banner == "$version" ]] || fail "the banner gives version '$banner', the package '$version'" || return 1
  page=$(sed -n 's/^\.TH LINETOSS "1" "[^"]*" "linetoss \([^"]*\)".*/\1/p' "$source_dir/doc/linetoss.1")
  [[ $page == "$version" ]] || fail "the manual page gives version '$page', the package '$version'" || return 1
  news=$(awk '/^=+$/ { print previous; exit } { previous = $0 }' "$source_dir/NEWS" | cut -d ' ' -f 1)
  [[ $news == "$version" ]] || fail "the newest heading of NEWS gives '$news', the package '$version'" || return 1
  return 0
}
check "one version" check_version

# Any error or warning fails; the overrides in packaging/lintian-overrides,
# each with its reason, are the only tags let through. The report goes to
# the log with its information tags. (--show-overrides is left out: with it,
# lintian fails on the overridden tags too.)
check_lintian() {
  local status=0
  lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || status=$?
  sed 's/^/  lintian: /' "$work/lintian.log"
  ! grep -qE '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings" || return 1
  [[ $status -eq 0 ]] || fail "lintian exit status $status" || return 1
  return 0
}
check "lintian" check_lintian

# --- install it --------------------------------------------------------------
installed_by_us=1
"${as_root[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log" >&2
  echo "package check: dpkg -i failed" >&2
  exit 1
}

check_contents() {
  local list
  list=$(dpkg -L linetoss) || fail "dpkg -L linetoss failed" || return 1
  grep -qx /usr/bin/linetoss <<<"$list" || fail "dpkg -L does not list /usr/bin/linetoss" || return 1
  grep -qE '^/usr/share/man/man1/linetoss\.1(\.gz)?$' <<<"$list" ||
    fail "dpkg -L does not list the man page" || return 1
  [[ -x /usr/bin/linetoss ]] || fail "/usr/bin/linetoss is not an executable file" || return 1
  [[ -f /usr/share/man/man1/linetoss.1.gz || -f /usr/share/man/man1/linetoss.1 ]] ||
    fail "the man page is listed but not on disk (a dpkg path-exclude?)" || return 1
  return 0
}
check "installed files" check_contents

# gzipped FILE SOURCE: FILE is SOURCE compressed with gzip -9n: the best
# compression flag (XFL 2), and neither a file name (FLG bit 3) nor a time
# stamp (MTIME 0), so that the same sources always give the same bytes.
gzipped() {
  local header
  [[ -f $1 ]] || fail "$1 is missing (a dpkg path-exclude?)" || return 1
  header=$(head -c 10 "$1" | od -An -tu1 | tr -s ' ' | sed 's/^ //')
  [[ $header =~ ^31\ 139\ 8\ ([0-9]+)\ 0\ 0\ 0\ 0\ 2\  ]] ||
    fail "$1 does not start as gzip -9n output: $header" || return 1
  (( (BASH_REMATCH[1] & 8) == 0 )) || fail "$1 stores a file name" || return 1
  gzip -dc "$1" | cmp -s - "$2" || fail "$1 does not hold $2" || return 1
  return 0
}

# The licence paragraph of the copyright file, unfolded, must be the
# permission notice of LICENSE word for word, so that the two cannot drift.
same_licence() {
  local copyright=$1 licence=$2
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$copyright is not in the machine-readable format" || return 1
  grep -qx 'License: Expat' "$copyright" || fail "$copyright names no Expat (MIT) licence" || return 1
  diff <(awk '{ blank = ($0 == "") }
                 after_blank && $0 == "License: Expat" { text = 1 }
                 blank { text = 0 }
                 text && /^ / { line = substr($0, 2); print (line == "." ? "" : line) }
                 { after_blank = blank }' "$copyright") \
       <(sed -n '/^Permission is hereby granted/,$p' "$licence") >"$work/licence.diff" ||
    { cat "$work/licence.diff" >&2; fail "the licence in $copyright differs from $licence"; return 1; }
  return 0
}

check_docs() {
  local doc=/usr/share/doc/linetoss
  [[ -n $source_dir && -f $source_dir/NEWS ]] || fail "no source tree found from CMakeCache.txt" || return 1
  cmp -s "$doc/copyright" "$source_dir/packaging/copyright" ||
    fail "$doc/copyright is not packaging/copyright" || return 1
  same_licence "$doc/copyright" "$source_dir/LICENSE" || return 1
  gzipped "$doc/changelog.gz" "$source_dir/NEWS" || return 1
  gzipped /usr/share/man/man1/linetoss.1.gz "$source_dir/doc/linetoss.1" || return 1
  [[ -z $(find "$doc" /usr/share/lintian/overrides/linetoss ! -perm 644 -type f) ]] ||
    fail "a document is not mode 644" || return 1
  return 0
}
check "copyright, changelog and manual page" check_docs

# A small input with a repeated line, a CR byte, an empty line and a last
# line without a newline: the output must hold exactly the same lines, the
# last one now ending in a newline, in any order.
printf 'alpha\nbeta\r\ngamma\n\nalpha\ndelta\nlast line' >"$work/input.txt"
printf 'alpha\nbeta\r\ngamma\n\nalpha\ndelta\nlast line\n' | LC_ALL=C sort >"$work/expected.txt"

same_lines() { # same_lines FILE: FILE holds exactly the expected lines
  local bytes
  bytes=$(wc -c <"$1")
  [[ $bytes -eq $(wc -c <"$work/expected.txt") ]] ||
    fail "$1 has $bytes bytes, expected $(wc -c <"$work/expected.txt")" || return 1
  [[ $(tail -c 1 "$1" | od -An -c | tr -d ' ') == '\n' ]] || fail "$1 does not end with a newline" || return 1
  LC_ALL=C sort "$1" | cmp -s - "$work/expected.txt" || fail "$1 does not hold the input lines" || return 1
  return 0
}

check_run_stdout() {
  local status=0
  /usr/bin/linetoss "$work/input.txt" >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
  [[ $status -eq 0 ]] || fail "exit status $status" || return 1
  [[ $(head -n 1 "$work/stderr.txt") == "LINETOSS v0.4b by the linetoss developers" ]] ||
    fail "stderr does not start with the banner" || return 1
  same_lines "$work/stdout.txt"
}
check "installed binary, standard output" check_run_stdout

check_run_outfile() {
  local status=0
  /usr/bin/linetoss "$work/input.txt" "$work/out.txt" 2>/dev/null >"$work/stdout2.txt" || status=$?
  [[ $status -eq 0 ]] || fail "exit status $status" || return 1
  [[ ! -s $work/stdout2.txt ]] || fail "output file named, but standard output got bytes" || return 1
  same_lines "$work/out.txt"
}
check "installed binary, output file" check_run_outfile

check_usage_status() {
  local status=0
  /usr/bin/linetoss >/dev/null 2>&1 || status=$?
  [[ $status -eq 1 ]] || fail "without arguments: exit status $status, expected 1" || return 1
  return 0
}
check "installed binary, usage status" check_usage_status

check_man() {
  local page
  if ! page=$(man -w linetoss 2>/dev/null); then
    "${as_root[@]}" mandb -q || true
    page=$(man -w linetoss 2>/dev/null) || fail "man -w linetoss finds no page" || return 1
  fi
  [[ $page == /usr/share/man/man1/linetoss.1* ]] || fail "man -w linetoss gives '$page'" || return 1
  MANWIDTH=80 man -P cat linetoss 2>/dev/null | grep -q 'put the lines of a text file into random order' ||
    fail "man linetoss does not show the NAME line" || return 1
  return 0
}
check "man page" check_man

check_remove() {
  "${as_root[@]}" dpkg -r linetoss >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log" >&2; fail "dpkg -r failed"; return 1; }
  installed_by_us=0
  [[ ! -e /usr/bin/linetoss ]] || fail "/usr/bin/linetoss is still there" || return 1
  [[ ! -e /usr/share/man/man1/linetoss.1.gz && ! -e /usr/share/man/man1/linetoss.1 ]] ||
    fail "the man page is still there" || return 1
  [[ ! -e /usr/share/doc/linetoss ]] || fail "/usr/share/doc/linetoss is still there" || return 1
  return 0
}
check "package removal" check_remove

echo "package-check: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
