#!/usr/bin/env bash
# Installs the dispatcher component into a fresh prefix and builds and runs a
# host project against it (CMake package and pkg-config file).
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d /tmp/cxhub_package_XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" --component cxhub2x >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
# CX_JOBS caps the build jobs here too.
cmake --build "$work/build" ${CX_JOBS:+-j "$CX_JOBS"} >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/build/host_cmake"
"$work/build/host_pkgconfig"
echo "package host passed"
