# The clang AddressSanitizer+UndefinedBehaviorSanitizer build folder that
# serves both the sanitizer tests of scripts/run-tests.sh and the fuzz
# targets of scripts/run-fuzz.sh: the libraries are compiled once for both.
# Sourced by the two scripts from the top of the tree.
#
# All code is instrumented for libFuzzer's coverage feedback (the tests'
# own sources apart) and optimised at -O1, the level AddressSanitizer is
# meant for: the fuzz targets run fast, and so do the tests, whose code
# would otherwise run unoptimised under the sanitizers. Assertions stay
# on. Every program, fuzz targets included, links the shared sanitizer
# run-time (cmake/CxToolchain.cmake).

ASAN_DIR=build/asan-clang

# asan_configure [cmake options...]: configures $ASAN_DIR with clang.
asan_configure() {
  CC=clang CXX=clang++ cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DCX_SANITIZE="address;undefined" \
    -DCX_BUILD_FUZZ=ON -DCX_FUZZ_COVERAGE=ON -DCX_BUILD_TESTS=ON -DCX_BUILD_BENCH=OFF "$@"
}
