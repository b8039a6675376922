// Peak memory of one call: the growth of the process's peak resident size
// (VmHWM) during the call beyond what was resident before it. The peak is
// reset to the current resident size (clear_refs 5) after the untimed
// preparation, so buffers the caller made and touched before do not count.
// Counters: "growth_MiB" and "growth_of_data" (the growth over the bytes
// the call processes).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "paired.h"

namespace cxbench {

// A field of /proc/self/status in KiB (-1: not there).
inline int64_t StatusKiB(const char* aField) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(aField);
  while (std::getline(in, line))
    if (line.compare(0, n, aField) == 0) return std::atoll(line.c_str() + n);
  return -1;
}

// One call per iteration: aPrepare untimed, then the peak reset and the
// growth of the peak during aCall kept. aBytes: the data the call handles.
template <class P, class C>
void PeakGrowth(benchmark::State& state, int64_t aBytes, P aPrepare, C aCall) {
  for (auto _ : state) {
    if (!aPrepare()) return state.SkipWithError("the preparing call failed");
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
      if (!reset.flush()) return state.SkipWithError("the peak resident size cannot be reset");
    }
    const int64_t before = StatusKiB("VmRSS:");
    const double t0 = ThreadSeconds();
    const bool ok = aCall();
    state.SetIterationTime(ThreadSeconds() - t0);
    const int64_t peak = StatusKiB("VmHWM:");
    if (!ok) return state.SkipWithError("the call failed");
    if (before < 0 || peak < 0) return state.SkipWithError("no VmRSS or VmHWM");
    state.counters["growth_MiB"] = double(peak - before) / 1024.0;
    state.counters["growth_of_data"] = double(peak - before) * 1024.0 / double(aBytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * aBytes);
}

}  // namespace cxbench
