#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, coverage feedback for all code) in the sanitizer build folder
# that scripts/run-tests.sh runs its AddressSanitizer tests in
# (scripts/asan-build.sh), and runs each one for a fixed time, starting
# from its seed inputs; as many targets run at a time as there are jobs,
# each on one core. Without clang it says so and does nothing. Each
# target's executions are printed at the end.
#   run-fuzz.sh [build|run]  only build the targets, or only run them
#                            (built before); both by default
#   CX_FUZZ_SECONDS  time per target (default 20)
#   CX_JOBS          build jobs and targets run at a time (default: the
#                    number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "run-fuzz: clang is not installed; fuzz targets skipped"
  exit 0
fi
MODE=${1:-all}
SECONDS_PER_TARGET=${CX_FUZZ_SECONDS:-20}
JOBS=${CX_JOBS:-$(nproc)}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

source scripts/asan-build.sh
if [ "$MODE" != run ]; then
  asan_configure
  cmake --build "$ASAN_DIR" -j "$JOBS" --target cx_fuzz
fi
if [ "$MODE" = build ]; then
  exit 0
fi

work=$(mktemp -d)
# Files the targets read and write by name, in memory when /dev/shm is there.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$scratch"' EXIT

# fuzz_one <name>: runs one target in a scratch folder of its own; its log
# is $work/<name>.log. A target with a dictionary (fuzz/dicts/<name>.dict:
# the tokens of a format its seeds alone reach slowly) gets it.
fuzz_one() {
  local name=$1
  local corpus="$work/$name"
  local dict=()
  mkdir -p "$corpus" "$scratch/$name"
  cp "fuzz/seeds/$name/"* "$corpus"/ 2>/dev/null || true
  if [ -f "fuzz/dicts/$name.dict" ]; then
    dict=(-dict="fuzz/dicts/$name.dict")
  fi
  echo "run-fuzz: fuzz_$name for ${SECONDS_PER_TARGET}s"
  # The seeds are only read; new inputs go to the scratch corpus.
  CX_FUZZ_SCRATCH="$scratch/$name" ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$ASAN_DIR/bin/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name-" "${dict[@]}" "$corpus" \
    >"$work/$name.log" 2>&1
}

names=()
for seeds in fuzz/seeds/*/; do
  names+=("$(basename "$seeds")")
done
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do
    wait -n || true
  done
  { rc=0; fuzz_one "$name" || rc=$?; echo "$rc" >"$work/$name.rc"; } &
done
wait
failed=()
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" != 0 ]; then
    failed+=("$name")
  fi
done

for name in "${failed[@]}"; do
  tail -n 60 "$work/$name.log"
  for a in "$work/$name"-*; do
    [ -e "$a" ] && echo "run-fuzz: input that fails: $a" && base64 "$a" | head -c 4000 && echo
  done
  echo "run-fuzz: fuzz_$name found a fault"
done
if ((${#failed[@]})); then
  exit 1
fi
echo "run-fuzz: no finding"
for name in "${names[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
  echo "fuzz_$name: ${runs:-?} executions in ${SECONDS_PER_TARGET}s"
done
