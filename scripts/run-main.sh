#!/usr/bin/env bash
# Installs what is missing, builds the system and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/bin/cxhost_example "$@"
