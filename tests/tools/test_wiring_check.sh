#!/usr/bin/env bash
# Configures a tiny tree wired with cmake/CxTests.cmake and checks that a
# test naming a target that does not exist fails the configure step (with
# the test and the target named), while a wiring whose targets all exist,
# or a test the sanitizer filter leaves out by design, configures; and that
# the tests of a folder wired alike are built as one program, unless a test
# asks for a program of its own.
# Usage: test_wiring_check.sh <source dir> <cmake>
set -euo pipefail
src=$1
cmake=${2:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# make_tree <dir> <wiring of tests/demo>
make_tree() {
  local dir=$1 wiring=$2
  mkdir -p "$dir/tests/demo"
  cat > "$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(wiring_check CXX)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
include($src/cmake/CxTests.cmake)
add_subdirectory(tests/demo)
# Defined after the tests that name it.
add_library(late_fixture SHARED tests/demo/fixture.cpp)
CMAKE
  echo 'cx_add_gtests()' > "$dir/tests/demo/CMakeLists.txt"
  echo "$wiring" > "$dir/tests/demo/wiring.cmake"
  echo 'int Fixture() { return 1; }' > "$dir/tests/demo/fixture.cpp"
  for t in plain_test special_test special_mt_test; do
    printf '#include <gtest/gtest.h>\nTEST(Demo, %s) {}\n' "$t" > "$dir/tests/demo/$t.cpp"
  done
}

# expect <name> ok|fail <text expected in the output or ""> <wiring> [sanitizer]
# One tree and one build folder serve every case (the compiler is detected
# once); each case writes its wiring and configures again.
tree="$work/tree"
make_tree "$tree" ""
expect() {
  local name=$1 want=$2 text=$3 wiring=$4 sanitizer=${5:-} rc=0
  echo "$wiring" > "$tree/tests/demo/wiring.cmake"
  "$cmake" -S "$tree" -B "$tree/build" -G Ninja -DCX_SANITIZE="$sanitizer" \
    > "$work/out.txt" 2>&1 || rc=$?
  local got=ok
  [ "$rc" -eq 0 ] || got=fail
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: configure gave $got, expected $want"
    cat "$work/out.txt"
    failures=$((failures + 1))
  elif [ -n "$text" ] && ! tr -s ' \n' '  ' < "$work/out.txt" | grep -qF "$text"; then
    echo "FAIL $name: output lacks: $text"
    cat "$work/out.txt"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect existing_targets ok "" \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp LIBS late_fixture DEPENDS late_fixture)'
expect missing_dependency fail \
  'demo_special_test needs target "no_such_fixture", which does not exist' \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp DEPENDS no_such_fixture)'
expect missing_library fail \
  'demo_special_test needs target "no_such_library", which does not exist' \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp LIBS no_such_library)'
expect missing_imported_target fail \
  'demo_special_test needs target "No::Such", which does not exist' \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp LIBS No::Such)'
expect missing_required_target fail \
  'demo.extra needs target "no_such_program", which does not exist' \
  'cx_require_targets(demo.extra no_such_program)'
# The ThreadSanitizer build leaves out tests that are not multi-threaded by
# design; a multi-threaded test is still checked.
expect filtered_by_sanitizer ok "" \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp DEPENDS no_such_fixture)' thread
expect multithreaded_under_sanitizer fail \
  'demo_special_mt_test needs target "no_such_fixture", which does not exist' \
  'cx_add_gtest(demo_special_mt_test SOURCES special_mt_test.cpp DEPENDS no_such_fixture)' \
  thread
expect missing_source fail 'source missing_test.cpp does not exist' \
  'cx_add_gtest(demo_special_test SOURCES missing_test.cpp)'

# Tests of a folder wired alike become one program; other wiring, or a
# test wired OWN_PROGRAM (its sources set up the whole process before
# main), keeps its own.
# expect_programs <name> <program names, sorted, space-separated>
expect_programs() {
  local name=$1 want=$2 got
  got=$(grep -o 'CXX_EXECUTABLE_LINKER__demo_[a-z0-9_]*' "$tree/build/build.ninja" \
        | sed 's/^CXX_EXECUTABLE_LINKER__//; s/_$//' | sort -u | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: programs \"$got\", expected \"$want\""
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
expect alike_wiring ok "" ''
expect_programs alike_programs "demo_special_mt_test demo_tests1"
expect other_wiring ok "" \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp DEFINES DEMO_SPECIAL=1)'
expect_programs other_wiring_programs "demo_plain_test demo_special_mt_test demo_special_test"
expect extra_depends ok "" \
  'cx_add_gtest(demo_special_test SOURCES special_test.cpp DEPENDS late_fixture)'
expect_programs extra_depends_programs "demo_special_mt_test demo_tests1"
printf '#include <gtest/gtest.h>\n__attribute__((constructor)) void Early() {}\nTEST(Demo, early) {}\n' \
  > "$tree/tests/demo/early_test.cpp"
expect process_setup ok "" 'cx_add_gtest(demo_early_test SOURCES early_test.cpp OWN_PROGRAM)'
expect_programs process_setup_programs "demo_early_test demo_special_mt_test demo_tests1"
rm "$tree/tests/demo/early_test.cpp"

# Every test, whether cx_add_gtest or a plain add_test registers it, finds
# the tests' tools (the resolved "python3") first on its PATH; a folder
# registering tests without that environment fails the configure step.
expect plain_test_environment ok "" 'add_test(NAME demo.plain COMMAND true)'
if ! grep -q 'demo.plain.*ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:' \
    "$tree/build/tests/demo/CTestTestfile.cmake"; then
  echo "FAIL plain_test_environment: demo.plain has no PATH of the tests' tools"
  failures=$((failures + 1))
fi
mkdir -p "$tree/tests/bare"
echo 'add_test(NAME bare.plain COMMAND true)' > "$tree/tests/bare/CMakeLists.txt"
expect folder_without_environment fail "registers tests without the tests' environment" \
  'add_subdirectory(${CMAKE_SOURCE_DIR}/tests/bare ${CMAKE_BINARY_DIR}/tests/bare)'

if [ "$failures" -eq 0 ]; then
  echo "wiring checks passed"
else
  echo "$failures wiring checks failed"
  exit 1
fi
