#!/usr/bin/env bash
# Installs what is missing, builds the system and runs the example host (a
# client and its bank with each engine type that runs on one machine) in a
# folder: the first argument, build/main-job by default. Then the openssl
# command line checks every PKCS#7 signature of the payment order from
# outside, against the CA of that engine's sub-folder (with OpenSSL's GOST
# engine for the GOST engines). The exit code is 0 only when every step of
# the example host and every check held.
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
# its signatures: a crash report still names file and line, and full debug
# information (types and variables, for a debugger) would make every
# compile dearer for nothing that job reads.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_DEBUG_INFO=lines \
  -DCX_BUILD_TESTS=OFF
cmake --build build/release -j "$JOBS"
DIR=${1:-build/main-job}
status=0
build/release/bin/cxhost_example "$DIR" || status=1

# The engines whose signatures are PKCS#7: their sub-folder, and whether
# openssl needs its GOST engine for them.
echo
echo "Checks from outside: openssl cms -verify"
for entry in openssl: capi:gost mpro:gost token:gost; do
  name=${entry%%:*}
  engine=()
  [ "${entry#*:}" = gost ] && engine=(-engine gost)
  sub="$DIR/$name"
  # openssl's verdict: its line "CMS Verification successful" or
  # "Verification failure", else its last line (an error that came first).
  if verdict=$(openssl cms -verify "${engine[@]}" -inform DER -binary -in "$sub/payment_order.txt.p7s" \
      -content "$sub/payment_order.txt" -CAfile "$sub/ca.pem" -out /dev/null 2>&1); then
    ok=1
  else
    ok=0
  fi
  line=$(printf '%s\n' "$verdict" | grep -E 'Verification (successful|failure)' | tail -n 1 || true)
  [ -n "$line" ] || line=$(printf '%s\n' "$verdict" | grep -v '^Engine "gost" set\.$' | tail -n 1 || true)
  verdict=$line
  printf '%-8s %s\n' "$name:" "${verdict:-no verdict}"
  if [ "$ok" != 1 ] || [ "$verdict" != "CMS Verification successful" ]; then
    status=1
  fi
done
exit "$status"
