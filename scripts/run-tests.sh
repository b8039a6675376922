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
# With clang, one sanitizer build folder serves both the AddressSanitizer
# tests and the fuzz targets (scripts/asan-build.sh).
#
# The builds after the first run beside the test passes, at the lowest
# priority: the sanitizer builds start with the normal build and take
# the cores its test pass leaves idle, and the ThreadSanitizer build goes
# on beside the AddressSanitizer tests; each test pass starts once its
# build is done.
#
# CX_JOBS caps the parallel build jobs (default: every core). CX_TEST_JOBS
# sets how many tests run at the same time (default: twice CX_JOBS): many
# tests spend half their time waiting (time-outs, services they start,
# files synced to disk), so two per core keep the cores busy. The builds
# share build/release with scripts/run-main.sh, which switches the
# tests off there: every build here switches them on again, and ctest fails
# when it finds no test at all. A test running longer than CX_TEST_TIMEOUT
# seconds (default 600) fails the run with its name: every build folder is
# configured with that bound for each of its tests (cmake/CxTests.cmake).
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
# the background keeps its line too, in the order the phases end; the time
# the run then waited for it is a line of its own ("... wait").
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
  if [ -n "${BESIDE_WORK:-}" ]; then rm -rf "$BESIDE_WORK"; fi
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
  cmake -S . -B "$dir" -G Ninja -DCX_BUILD_TESTS=ON -DCX_TEST_TIMEOUT="$TEST_TIMEOUT" "$@"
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

# The sanitizer builds use clang when it is installed (build folders named
# -clang), else the default compiler.
SAN_SUFFIX=""
if command -v clang >/dev/null && command -v clang++ >/dev/null; then
  SAN_SUFFIX=-clang
fi
san_configure() {
  if [ -n "$SAN_SUFFIX" ]; then
    CC=clang CXX=clang++ configure "$@"
  else
    configure "$@"
  fi
}

# The sanitizer builds are configured beside the rest (below), each just
# before it is built.
# The AddressSanitizer+UBSan build: with clang, the folder the fuzz targets
# are built in too (scripts/asan-build.sh); without, the default compiler's
# and no fuzz targets.
if [ -n "$SAN_SUFFIX" ]; then
  source scripts/asan-build.sh
  configure_asan() { asan_configure -DCX_TEST_TIMEOUT="$TEST_TIMEOUT"; }
else
  ASAN_DIR=build/asan
  configure_asan() {
    configure "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DCX_SANITIZE="address;undefined" \
      -DCX_BUILD_BENCH=OFF
  }
fi
# The ThreadSanitizer build has only the multi-threaded tests: it builds
# them and what they link and load, nothing else.
TSAN_DIR=build/tsan$SAN_SUFFIX
configure_tsan() {
  san_configure "$TSAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DCX_SANITIZE=thread \
    -DCX_BUILD_BENCH=OFF -DCX_BUILD_GUI=OFF
}

# intercept_tls_get_addr=0: the sanitizer runtimes of GCC 12 and clang 14
# take a dynamic-TLS block that glibc happens to place 16 bytes into a page
# for one with the header of glibc before 2.25, read a made-up range from
# the two words before it, and the leak checker's tracer dies at exit
# ("Tracer caught signal 11") in programs that load and unload libraries
# with thread-local data. Without the interceptor the dynamic-TLS blocks
# are still found as heap blocks reachable from each thread's DTV, so no
# leak goes unseen. (The build lists each test program's cases by running
# it, under the same options.)
SAN_ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0
SAN_UBSAN_OPTIONS=print_stacktrace=1
# The builds run each test program once, to list its cases: without the
# leak check at exit, which would only repeat what every case's own run
# checks, and costs some 40 ms a program here.
SAN_BUILD_ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0

# The sanitizer builds run beside the rest, one after the other, at the
# lowest priority, in a process group of their own: they take what the
# normal build and the test passes leave of the cores (the configuration of
# the normal build runs on one core; a test pass waits for time-outs,
# services and disk much of its time). Each is configured, then built; its
# output is shown when the run comes to need it. The fuzz targets run after
# the last of them, with every core to themselves.
BESIDE_WORK=$(mktemp -d)
# configure_and_build <configure function> <folder> <target>
configure_and_build() {
  "$1" && cmake --build "$2" -j "$JOBS" --target "$3"
}
beside_builds() {
  local name conf dir target rc
  renice -n 19 -p "$BASHPID" >/dev/null
  while read -r name conf dir target; do
    rc=0
    phase "$name build" configure_and_build "$conf" "$dir" "$target" \
      >"$BESIDE_WORK/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$BESIDE_WORK/$name.rc"
    if ((rc)); then
      return "$rc"
    fi
  done <<EOF
asan configure_asan $ASAN_DIR all
tsan configure_tsan $TSAN_DIR cx_tests
EOF
}
# wait_build <name>: waits until the builds beside have done <name>, shows
# its output and fails when it failed.
wait_build() {
  local name=$1
  while [ ! -e "$BESIDE_WORK/$name.rc" ] && kill -0 "$BESIDE_PID" 2>/dev/null; do
    sleep 1
  done
  cat "$BESIDE_WORK/$name.log" 2>/dev/null || true
  [ "$(cat "$BESIDE_WORK/$name.rc" 2>/dev/null)" = 0 ]
}
set -m
ASAN_OPTIONS=$SAN_BUILD_ASAN_OPTIONS UBSAN_OPTIONS=$SAN_UBSAN_OPTIONS beside_builds &
BESIDE_PID=$!
set +m

# The normal build is optimised (-O2: the tests test the code as shipped)
# with line tables only (CX_DEBUG_INFO=lines): file and line in failures and
# sanitizer reports, for less compile time than full debug information.
# scripts/run-main.sh configures build/release with the same flags, so that
# running one script after the other rebuilds nothing.
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCX_DEBUG_INFO=lines
phase "release build" cmake --build build/release -j "$JOBS"
run_tests release build/release
phase "asan build wait" wait_build asan
ASAN_OPTIONS=$SAN_ASAN_OPTIONS UBSAN_OPTIONS=$SAN_UBSAN_OPTIONS run_tests asan "$ASAN_DIR"
phase "tsan build wait" wait_build tsan
wait "$BESIDE_PID"
BESIDE_PID=""
TSAN_OPTIONS=halt_on_error=1 run_tests tsan "$TSAN_DIR"

# Fuzz targets of the readers of outside input, a fixed time each (clang),
# one target per core, from the AddressSanitizer build.
phase "fuzz" bash scripts/run-fuzz.sh run
