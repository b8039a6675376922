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
# build/release is shared with scripts/run-tests.sh and configured with its
# compile flags (-O2, line tables only: CX_DEBUG_INFO=lines), so that
# running one script after the other recompiles nothing; only the test
# programs are switched off here. The job only runs the example and checks
# its signature: a crash report still names file and line, and full debug
# information (types and variables, for a debugger) would cost every
# compile a quarter more.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_DEBUG_INFO=lines \
  -DCX_BUILD_TESTS=OFF
cmake --build build/release -j "$JOBS"
DIR=${1:-build/main-job}
build/release/bin/cxhost_example "$DIR"
openssl cms -verify -inform DER -binary -in "$DIR/payment_order.txt.p7s" \
  -content "$DIR/payment_order.txt" -CAfile "$DIR/ca.pem" -out /dev/null
