// Throughput on several threads, ours against raw OpenSSL, measured so that
// a machine whose load drifts during the run shows it: every case of ours
// runs between two runs of the raw case, on 1 and on n threads, and the
// raw runs next to each other give a raw-over-raw control (1.0 on a steady
// machine). One benchmark iteration runs the whole sequence and reports:
//   <case>_per_s      calls per second of the case on n threads
//   raw_per_s         calls per second of raw on n threads (all raw runs)
//   <case>_over_raw   the case's n-thread throughput over the mean of the
//                     raw runs before and after it
//   raw_over_raw      the middle raw run over the mean of the first and
//                     last (the control)
//   <case>_scaling    the case's n-thread throughput over its 1-thread one
//   raw_scaling       the same for raw
//   <case>_1t_over_raw the case's 1-thread throughput over the mean of the
//                     raw runs before and after it on one thread
//   <case>_cpu_growth the process's CPU time per call of the case on n
//                     threads over the same on one thread: what the threads
//                     cost each other beyond waiting (1.0: nothing), readable
//                     also where other work keeps the cores busy
//   raw_cpu_growth    the same for raw
// Run with --benchmark_repetitions to see each figure's spread, and pin
// the program to the cores it may use (taskset -c 0-7).
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cxbench {

// One call on thread aThread (0 .. threads-1); false when it failed.
using TScalingCall = std::function<bool(int aThread)>;

inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Calls per second of aCall on aThreads threads, each calling it again and
// again for aSeconds of wall time after all have started; -1 when a call
// failed. aCpuPerCall, when given: the process's CPU time per call meanwhile.
inline double Throughput(const TScalingCall& aCall, int aThreads, double aSeconds, double* aCpuPerCall = nullptr) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<long> calls(size_t(aThreads), 0);
  std::vector<std::thread> threads;
  using TClock = std::chrono::steady_clock;
  TClock::time_point start, end;
  for (int t = 0; t < aThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const auto stop = start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aSeconds));
      long n = 0;
      while (TClock::now() < stop) {
        if (!aCall(t)) {
          failed = true;
          break;
        }
        ++n;
      }
      calls[size_t(t)] = n;
    });
  while (ready.load() < aThreads) std::this_thread::yield();
  const double cpu = ProcessCpuSeconds();
  start = TClock::now();
  go = true;
  for (auto& th : threads) th.join();
  end = TClock::now();
  if (failed) return -1;
  long total = 0;
  for (long n : calls) total += n;
  if (aCpuPerCall) *aCpuPerCall = total ? (ProcessCpuSeconds() - cpu) / double(total) : 0;
  return double(total) / std::chrono::duration<double>(end - start).count();
}

// A case of ours beside raw.
struct TScalingCase {
  std::string Name;
  TScalingCall Call;
};

// The sequence described above, once per benchmark iteration: raw, then
// each case followed by raw, on one thread and then on aThreads threads,
// aSeconds each run.
inline void ScalingAgainstRaw(benchmark::State& state, const TScalingCall& aRaw,
                              const std::vector<TScalingCase>& aCases, int aThreads, double aSeconds) {
  // Each case once, briefly, on every thread: whatever a first call makes
  // is made before the timed runs.
  for (const auto& c : aCases)
    if (Throughput(c.Call, aThreads, 0.05) < 0) return state.SkipWithError((c.Name + " failed").c_str());
  if (Throughput(aRaw, aThreads, 0.05) < 0) return state.SkipWithError("raw failed");
  std::vector<double> ours1(aCases.size()), oursN(aCases.size()), overRaw(aCases.size()), overRaw1(aCases.size());
  std::vector<double> cpu1(aCases.size()), cpuN(aCases.size());
  double raw1 = 0, rawN = 0, control = 0, rawCpu1 = 0, rawCpuN = 0;
  for (auto _ : state) {
    for (int threads : {1, aThreads}) {
      double rawCpu = 0, cpu = 0;
      std::vector<double> raws{Throughput(aRaw, threads, aSeconds, &rawCpu)};
      for (size_t i = 0; i < aCases.size(); ++i) {
        const double ours = Throughput(aCases[i].Call, threads, aSeconds, &cpu);
        (threads == 1 ? cpu1 : cpuN)[i] = cpu;
        raws.push_back(Throughput(aRaw, threads, aSeconds, &cpu));
        rawCpu += cpu;
        if (ours < 0) return state.SkipWithError((aCases[i].Name + " failed").c_str());
        (threads == 1 ? ours1 : oursN)[i] = ours;
        (threads == 1 ? overRaw1 : overRaw)[i] = ours / ((raws[i] + raws[i + 1]) / 2);
      }
      double sum = 0;
      for (double r : raws) {
        if (r < 0) return state.SkipWithError("raw failed");
        sum += r;
      }
      (threads == 1 ? raw1 : rawN) = sum / double(raws.size());
      (threads == 1 ? rawCpu1 : rawCpuN) = rawCpu / double(raws.size());
      // The middle raw run against the first and last.
      if (threads != 1) control = raws[raws.size() / 2] / ((raws.front() + raws.back()) / 2);
    }
  }
  for (size_t i = 0; i < aCases.size(); ++i) {
    const std::string& n = aCases[i].Name;
    state.counters[n + "_per_s"] = oursN[i];
    state.counters[n + "_over_raw"] = overRaw[i];
    state.counters[n + "_scaling"] = oursN[i] / ours1[i];
    state.counters[n + "_1t_over_raw"] = overRaw1[i];
    if (cpu1[i] > 0) state.counters[n + "_cpu_growth"] = cpuN[i] / cpu1[i];
  }
  state.counters["raw_per_s"] = rawN;
  state.counters["raw_over_raw"] = control;
  state.counters["raw_scaling"] = rawN / raw1;
  if (rawCpu1 > 0) state.counters["raw_cpu_growth"] = rawCpuN / rawCpu1;
}

}  // namespace cxbench
