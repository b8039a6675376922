#!/usr/bin/env bash
# Every library of the build folder, and every library of the installed
# tree, looks for what it needs in its own folder only: RUNPATH exactly
# $ORIGIN, no RPATH; cxhub2x.so needs kernel32.so, which is installed beside
# it. The installed programs look in their own folder and in the library
# folder relative to it.
set -euo pipefail
build_dir=$1
bin="$build_dir/bin"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# check_runpath <file> [runpath [absolute]]: RUNPATH [runpath] ($ORIGIN by
# default) and no RPATH. With "absolute", absolute folders may stand
# besides (a program of a sanitizer build finds its run-time in the
# compiler's folder).
check_runpath() {
  local dyn want=${2:-\$ORIGIN} found
  dyn=$(readelf -d "$1")
  found=$(sed -n 's/.*Library runpath: \[\(.*\)\]$/\1/p' <<<"$dyn")
  if [ -n "${3:-}" ]; then
    found=$(tr ':' '\n' <<<"$found" | grep -v '^/' | paste -sd:)
  fi
  [ "$found" = "$want" ] || fail "$1: RUNPATH is not [$want]: $(grep -E 'R(UN)?PATH' <<<"$dyn" || echo none)"
  if grep -q '(RPATH)' <<<"$dyn"; then fail "$1 has an RPATH"; fi
}
check_needs_kernel32() {
  readelf -d "$1" | grep -q 'Shared library: \[kernel32.so\]' || fail "$1 does not need kernel32.so"
}

checked=0
for f in "$bin"/*.so; do
  check_runpath "$f"
  checked=$((checked + 1))
done
[ "$checked" -ge 2 ] || fail "no libraries in $bin"
for f in "$bin"/kernel32.so "$bin"/cxhub2x.so; do
  [ -f "$f" ] || fail "$f missing"
done
check_needs_kernel32 "$bin/cxhub2x.so"
readelf --dyn-syms "$bin/kernel32.so" | grep -q ' GetLastError$' || fail "kernel32.so does not export GetLastError"
readelf --dyn-syms "$bin/kernel32.so" | grep -q ' SetLastError$' || fail "kernel32.so does not export SetLastError"

# Installed: the same entries for every library, and kernel32.so beside
# cxhub2x.so; the programs find the library folder from theirs.
work=$(mktemp -d /tmp/cx_runpath_XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" --component cxhub2x >/dev/null
lib=$(dirname "$(find "$work/prefix" -name cxhub2x.so | head -n 1)")
for f in "$lib/kernel32.so" "$lib/cxhub2x.so"; do
  [ -f "$f" ] || fail "installed $f missing"
done
installed=0
for f in "$lib"/*.so; do
  [ -L "$f" ] && continue
  check_runpath "$f"
  installed=$((installed + 1))
done
[ "$installed" -ge 10 ] || fail "only $installed libraries installed in $lib"
[ -f "$lib/cxhub2x.so" ] && check_needs_kernel32 "$lib/cxhub2x.so"
rel=$(realpath --relative-to="$work/prefix/bin" "$lib")
for f in "$work/prefix"/bin/*; do
  check_runpath "$f" "\$ORIGIN:\$ORIGIN/$rel" absolute
  installed=$((installed + 1))
done
[ -x "$work/prefix/bin/capitool" ] || fail "capitool is not installed"

if [ "$fails" -eq 0 ]; then
  echo "runpath check passed ($checked libraries built, $installed files installed)"
else
  exit 1
fi
