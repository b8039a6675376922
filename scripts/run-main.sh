#!/usr/bin/env bash
# Installs what is missing, builds the system and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# CX_JOBS caps the parallel jobs (default: every core).
JOBS=${CX_JOBS:-$(nproc)}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_BUILD_TESTS=OFF
cmake --build build/release -j "$JOBS"
exec build/release/bin/cxhost_example "$@"
