#!/usr/bin/env bash
# Every library of the build folder, and the installed dispatcher component,
# looks for what it needs in its own folder only: RUNPATH exactly $ORIGIN, no
# RPATH; cxhub2x.so needs kernel32.so, which is installed beside it.
set -euo pipefail
build_dir=$1
bin="$build_dir/bin"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# check_runpath <file>: RUNPATH [$ORIGIN] and no RPATH.
check_runpath() {
  local dyn
  dyn=$(readelf -d "$1")
  grep -q 'Library runpath: \[\$ORIGIN\]$' <<<"$dyn" || fail "$1: RUNPATH is not [\$ORIGIN]: $(grep -E 'R(UN)?PATH' <<<"$dyn" || echo none)"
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

# Installed: the same entries, and kernel32.so beside cxhub2x.so.
work=$(mktemp -d /tmp/cx_runpath_XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" --component cxhub2x >/dev/null
lib=$(dirname "$(find "$work/prefix" -name cxhub2x.so | head -n 1)")
for f in "$lib/kernel32.so" "$lib/cxhub2x.so"; do
  if [ -f "$f" ]; then check_runpath "$f"; else fail "installed $f missing"; fi
done
[ -f "$lib/cxhub2x.so" ] && check_needs_kernel32 "$lib/cxhub2x.so"

if [ "$fails" -eq 0 ]; then
  echo "runpath check passed ($checked libraries)"
else
  exit 1
fi
