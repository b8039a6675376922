#!/usr/bin/env bash
# Installs what is missing, builds the system and runs the example host (a
# client and its bank, each with an OpenSSL engine) in a folder: the first
# argument, build/main-job by default. Then the openssl command line checks
# the client's PKCS#7 signature of the payment order against the example's
# CA; the script's exit code is that check's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# CX_JOBS caps the parallel jobs (default: every core).
JOBS=${CX_JOBS:-$(nproc)}
# The compiler cache (when installed) stays within CCACHE_MAXSIZE.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_BUILD_TESTS=OFF
cmake --build build/release -j "$JOBS"
DIR=${1:-build/main-job}
build/release/bin/cxhost_example "$DIR"
openssl cms -verify -inform DER -binary -in "$DIR/payment_order.txt.p7s" \
  -content "$DIR/payment_order.txt" -CAfile "$DIR/ca.pem" -out /dev/null
