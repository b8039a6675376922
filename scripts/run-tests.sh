#!/usr/bin/env bash
# Builds the system and runs every test: a normal build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, and the multi-threaded
# tests under ThreadSanitizer. Services the tests need (pcscd with the
# virtual reader, an SMTP server) are started by the tests themselves; a
# virtual display is started here for the GUI tests.
#
# The normal build uses the default compiler (GCC). The sanitizer builds use
# clang when clang and clang++ are installed (it compiles the instrumented
# code much faster than GCC, whose UndefinedBehaviorSanitizer checks make
# the test sources far more costly to compile), the default compiler
# otherwise. Each compiler has a build folder of its own
# (build/asan-clang, build/asan), since CMake keeps the compiler a build
# folder was first configured with: a later run reuses its folder whichever
# compiler the machine has.
#
# CX_JOBS caps the parallel build jobs (default: every core). CX_TEST_JOBS
# sets how many tests run at the same time (default: twice CX_JOBS): many
# tests spend half their time waiting (time-outs, services they start,
# files synced to disk), so two per core keep the cores busy. The builds
# share build/release with scripts/run-main.sh, which switches the
# tests off there: every build here switches them on again, and ctest fails
# when it finds no test at all. A test running longer than CX_TEST_TIMEOUT
# seconds (default 600) fails the run with its name.
#
# The builds compile through ccache when it is installed, its size bounded
# by CCACHE_MAXSIZE (default 5G). The run ends with the wall time of each
# phase.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${CX_JOBS:-$(nproc)}
TEST_JOBS=${CX_TEST_JOBS:-$((2 * JOBS))}
TEST_TIMEOUT=${CX_TEST_TIMEOUT:-600}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# phase <name> <command...>: runs the command and keeps its wall time for
# the summary printed at the end (also when a phase fails). A phase run in
# the background keeps its line too, in the order the phases end.
PHASES=$(mktemp)
RUN_START=$SECONDS
phase() {
  local name=$1; shift
  local start=$SECONDS rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start))
  {
    printf '%-16s %4dm%02ds' "$name" $((took / 60)) $((took % 60))
    if ((rc)); then printf ' (failed)'; fi
    printf '\n'
  } >>"$PHASES"
  return "$rc"
}
summary() {
  local took=$((SECONDS - RUN_START))
  printf '\nrun-tests: wall time per phase (%s build jobs, %s test jobs)\n%s\n%-16s %4dm%02ds\n' \
    "$JOBS" "$TEST_JOBS" "$(cat "$PHASES")" \
    "all" $((took / 60)) $((took % 60))
  rm -f "$PHASES"
}

XVFB_PID=""
BESIDE_PID=""
cleanup() {
  if [ -n "$BESIDE_PID" ]; then kill -- "-$BESIDE_PID" 2>/dev/null || kill "$BESIDE_PID" 2>/dev/null || true; fi
  summary
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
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

# configure <folder> <cmake options...>: configures a build folder with its
# tests.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCX_BUILD_TESTS=ON "$@"
}
# run_tests <name> <folder>: runs the tests of a build folder.
run_tests() {
  local name=$1 dir=$2
  # Keys and certificates the tests share (tests/support/fixture_cache.h)
  # are made fresh by every test pass.
  rm -rf "$dir/fixture-cache"
  # ctest starts the tests that took longest last time first, from the cost
  # list it keeps in the build folder. A build folder without one borrows
  # the normal build's, which the pass before has just written: the same
  # tests are long in every build, and a long test started last would run
  # alone at the end of the pass.
  local costs=Testing/Temporary/CTestCostData.txt
  if [ ! -e "$dir/$costs" ] && [ -e "build/release/$costs" ]; then
    mkdir -p "$dir/Testing/Temporary"
    cp "build/release/$costs" "$dir/$costs"
  fi
  phase "$name tests" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    --timeout "$TEST_TIMEOUT" -j "$TEST_JOBS"
}
# run_build <name> <folder> <target> <cmake options...>: configures and builds
# the target (all: everything) and runs the folder's tests.
run_build() {
  local name=$1 dir=$2 target=$3; shift 3
  configure "$dir" "$@"
  phase "$name build" cmake --build "$dir" -j "$JOBS" --target "$target"
  run_tests "$name" "$dir"
}

# san_build <run_build arguments>: run_build with clang when it is installed
# (build folder named -clang), else with the default compiler.
SAN_SUFFIX=""
if command -v clang >/dev/null && command -v clang++ >/dev/null; then
  SAN_SUFFIX=-clang
fi
san_build() {
  if [ -n "$SAN_SUFFIX" ]; then
    CC=clang CXX=clang++ run_build "$@"
  else
    run_build "$@"
  fi
}
san_configure() {
  if [ -n "$SAN_SUFFIX" ]; then
    CC=clang CXX=clang++ configure "$@"
  else
    configure "$@"
  fi
}

# The normal build is optimised (-O2: the tests test the code as shipped)
# with line tables only (CX_DEBUG_INFO=lines): file and line in failures and
# sanitizer reports, for less compile time than full debug information. scripts/run-main.sh configures build/release with the same
# flags, so that running one script after the other rebuilds nothing.
run_build release build/release all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_DEBUG_INFO=lines
# intercept_tls_get_addr=0: the sanitizer runtimes of GCC 12 and clang 14
# take a dynamic-TLS block that glibc happens to place 16 bytes into a page
# for one with the header of glibc before 2.25, read a made-up range from
# the two words before it, and the leak checker's tracer dies at exit
# ("Tracer caught signal 11") in programs that load and unload libraries
# with thread-local data. Without the interceptor the dynamic-TLS blocks
# are still found as heap blocks reachable from each thread's DTV, so no
# leak goes unseen.
# The fuzz targets are built and run by the fuzz pass, in a build of their own.
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  san_build asan build/asan$SAN_SUFFIX all -DCMAKE_BUILD_TYPE=Debug -DCX_BUILD_FUZZ=OFF \
  -DCX_SANITIZE="address;undefined" -DCX_BUILD_BENCH=OFF

# Fuzz targets of the readers of outside input, a fixed time each (clang),
# one target per core. The ThreadSanitizer build has only the multi-threaded
# tests (it builds them and what they link and load, nothing else); it
# starts once the last fuzz target has started, when cores fall idle as the
# other targets end (17 targets on 8 cores leave the last one running
# alone), at the lowest priority, so that it takes only what the targets
# leave of the cores. Its output is shown when it ends, and its tests run
# when both are done.
phase "fuzz build" bash scripts/run-fuzz.sh build
TSAN_DIR=build/tsan$SAN_SUFFIX
san_configure "$TSAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DCX_SANITIZE=thread \
  -DCX_BUILD_BENCH=OFF -DCX_BUILD_GUI=OFF
TSAN_BUILD_LOG=$(mktemp)
FUZZ_STARTED=$(mktemp -u)
# when_fuzz_started <command...>: runs the command once the last fuzz
# target has started (or the fuzz pass has ended without starting any).
when_fuzz_started() {
  while [ ! -e "$FUZZ_STARTED" ]; do
    sleep 1
  done
  "$@"
}
set -m
when_fuzz_started phase "tsan build" nice -n 19 cmake --build "$TSAN_DIR" -j "$JOBS" \
  --target cx_tests >"$TSAN_BUILD_LOG" 2>&1 &
BESIDE_PID=$!
set +m
fuzz_rc=0
phase "fuzz" env CX_FUZZ_LAST_STARTED="$FUZZ_STARTED" bash scripts/run-fuzz.sh run || fuzz_rc=$?
: >"$FUZZ_STARTED"
tsan_rc=0
wait "$BESIDE_PID" || tsan_rc=$?
BESIDE_PID=""
rm -f "$FUZZ_STARTED"
cat "$TSAN_BUILD_LOG"
rm -f "$TSAN_BUILD_LOG"
if ((fuzz_rc || tsan_rc)); then
  exit 1
fi
TSAN_OPTIONS=halt_on_error=1 run_tests tsan "$TSAN_DIR"
