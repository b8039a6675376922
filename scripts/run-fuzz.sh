#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, coverage feedback for all code) in build/fuzz and runs each one
# for a fixed time, starting from its seed inputs, several side by side.
# Without clang it says so and does nothing. Each target's executions are
# printed at the end.
#   CX_FUZZ_SECONDS  time per target (default 20)
#   CX_JOBS          build jobs and targets run at once (default: the number
#                    of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "run-fuzz: clang is not installed; fuzz targets skipped"
  exit 0
fi
SECONDS_PER_TARGET=${CX_FUZZ_SECONDS:-20}
JOBS=${CX_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCX_SANITIZE="address;undefined" -DCX_BUILD_FUZZ=ON -DCX_FUZZ_COVERAGE=ON \
  -DCX_BUILD_TESTS=OFF -DCX_BUILD_BENCH=OFF -DCX_BUILD_GUI=OFF
cmake --build build/fuzz -j "$JOBS" --target cx_fuzz

work=$(mktemp -d)
# Files the targets read and write by name, in memory when /dev/shm is there.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$scratch"' EXIT
export CX_FUZZ_SCRATCH="$scratch"
# One target: its seeds copied into a scratch corpus (the seeds are only
# read), a fixed time, its status and log left in the work folder.
run_target() {
  local name=$1 seeds=$2
  local corpus="$work/$name" log="$work/$name.log"
  mkdir -p "$corpus"
  cp "$seeds"* "$corpus"/ 2>/dev/null || true
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build/fuzz/bin/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name-" "$corpus" >"$log" 2>&1; then
    echo ok > "$work/$name.status"
  else
    echo fault > "$work/$name.status"
  fi
}
# The targets run side by side, at most CX_JOBS at a time, so that the
# fuzz phase takes about the time of one target per CX_JOBS targets.
names=()
for seeds in fuzz/seeds/*/; do
  name=$(basename "$seeds")
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  echo "run-fuzz: fuzz_$name for ${SECONDS_PER_TARGET}s"
  run_target "$name" "$seeds" &
done
wait
summary=""
for name in "${names[@]}"; do
  log="$work/$name.log"
  if [ "$(cat "$work/$name.status" 2>/dev/null)" != ok ]; then
    tail -n 60 "$log"
    for a in "$work/$name"-*; do
      [ -e "$a" ] && echo "run-fuzz: input that fails: $a" && base64 "$a" | head -c 4000 && echo
    done
    echo "run-fuzz: fuzz_$name found a fault"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+="fuzz_$name: ${runs:-?} executions in ${SECONDS_PER_TARGET}s"$'\n'
done
echo "run-fuzz: no finding"
printf '%s' "$summary"
