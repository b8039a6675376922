#!/usr/bin/env bash
# Builds the system and runs every test: a normal build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, and the multi-threaded
# tests under ThreadSanitizer. Services the tests need (pcscd with the
# virtual reader, an SMTP server) are started by the tests themselves; a
# virtual display is started here for the GUI tests.
#
# CX_JOBS caps the parallel build and test jobs (default: every core). The
# builds share build/release with scripts/run-main.sh, which switches the
# tests off there: every build here switches them on again, and ctest fails
# when it finds no test at all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${CX_JOBS:-$(nproc)}
XVFB_PID=""
cleanup() { if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      sleep 1
      break
    fi
  done
fi

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCX_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$JOBS"
}

run_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DCX_SANITIZE="address;undefined" -DCX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 \
  run_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DCX_SANITIZE=thread -DCX_BUILD_BENCH=OFF -DCX_BUILD_GUI=OFF

# Fuzz targets of the readers of outside input, a fixed time each (clang).
bash scripts/run-fuzz.sh
