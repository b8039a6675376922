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
# load_dyns <file>...: the dynamic section of each file into DYN, all read by
# one readelf; the checks below match them with the shell's own patterns.
declare -A DYN
load_dyns() {
  local out line name="" text=""
  if (($# == 1)); then
    DYN[$1]=$(readelf -d "$1")
    return
  fi
  out=$(readelf -d "$@")
  while IFS= read -r line; do
    if [[ $line == "File: "* ]]; then
      if [ -n "$name" ]; then DYN[$name]=$text; fi
      name=${line#File: }
      text=""
    else
      text+=$line$'\n'
    fi
  done <<<"$out"
  if [ -n "$name" ]; then DYN[$name]=$text; fi
}
dyn_of() {
  if [ -z "${DYN[$1]+set}" ]; then load_dyns "$1"; fi
  printf '%s' "${DYN[$1]}"
}

check_runpath() {
  local dyn want=${2:-\$ORIGIN} found="" kept="" entry
  dyn=$(dyn_of "$1")
  if [[ $dyn =~ Library\ runpath:\ \[([^]]*)\] ]]; then found=${BASH_REMATCH[1]}; fi
  if [ -n "${3:-}" ]; then
    local IFS=:
    for entry in $found; do
      [[ $entry == /* ]] || kept=${kept:+$kept:}$entry
    done
    found=$kept
  fi
  if [ "$found" != "$want" ]; then
    local paths="" line
    while IFS= read -r line; do [[ $line == *RPATH* || $line == *RUNPATH* ]] && paths+="$line"; done <<<"$dyn"
    fail "$1: RUNPATH is not [$want]: ${paths:-none}"
  fi
  if [[ $dyn == *"(RPATH)"* ]]; then fail "$1 has an RPATH"; fi
}
check_needs_kernel32() {
  [[ $(dyn_of "$1") == *"Shared library: [kernel32.so]"* ]] || fail "$1 does not need kernel32.so"
}

checked=0
load_dyns "$bin"/*.so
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
load_dyns "$lib"/*.so "$work/prefix"/bin/*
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
