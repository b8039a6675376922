// Timing of a pair, ours against raw, in one benchmark: both calls run in
// every iteration, in alternating order, timed by the thread's CPU time
// (on a loaded machine a wall time also counts the time others ran). The
// benchmark's own time is ours (manual time); the counter "ratio" is our
// time over the raw time, "raw_ms" the raw time per call. Run with
// --benchmark_repetitions to see the ratio's spread.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

namespace cxbench {

inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// aPrepare runs untimed before each pair; aCx and aRaw answer whether they
// succeeded. aBytes: the bytes one call processes (0: none reported).
template <class P, class C, class R>
void Paired(benchmark::State& state, P aPrepare, C aCx, R aRaw, int64_t aBytes) {
  double cx = 0, raw = 0;
  bool rawFirst = false;
  for (auto _ : state) {
    aPrepare();
    double tc = 0, tr = 0;
    auto timed = [](auto& op, double& t) {
      const double t0 = ThreadSeconds();
      const bool ok = op();
      t = ThreadSeconds() - t0;
      return ok;
    };
    bool ok;
    if (rawFirst) ok = timed(aRaw, tr) && timed(aCx, tc);
    else ok = timed(aCx, tc) && timed(aRaw, tr);
    rawFirst = !rawFirst;
    if (!ok) return state.SkipWithError("a call failed");
    cx += tc;
    raw += tr;
    state.SetIterationTime(tc);
  }
  if (raw > 0) {
    state.counters["ratio"] = cx / raw;
    state.counters["raw_ms"] = raw * 1e3 / double(state.iterations());
  }
  if (aBytes > 0) state.SetBytesProcessed(int64_t(state.iterations()) * aBytes);
}

}  // namespace cxbench
