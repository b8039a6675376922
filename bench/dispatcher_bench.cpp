// Cost of one call forwarded by the dispatcher against the same call made
// directly on an engine library's export: SignData of 64 bytes with the
// test engine ("Sign word" signatures), in the same run.
//   BM_SignDirect            the engine library's SignData export
//   BM_SignDispatcherEmu     cxhub2x SignData on an "Emulation/2.0" handle
//   BM_SignDispatcherLibrary cxhub2x SignData forwarded to that engine library
//   BM_SignLibraryOverhead   both of the last two roads in alternating
//                            batches of one run, timed by the thread's CPU
//                            time, so that both see the same load on a busy
//                            machine: the counter "overhead_pct" is the
//                            median over the batches of the forwarded time
//                            over the direct time, less one, in percent.
// Target: the forwarded call within 10 % of the direct one.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "cx_engine.h"
#include "cxhub2x.h"

namespace fs = std::filesystem;

namespace {

// The test engine, built into the build folder's bench_fixtures/ beside bin/.
std::string BenchEngine() { return BenchBinDir() + "/../bench_fixtures/cx_pct2x.so"; }

void* Open(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::exit(2);
  }
  return h;
}

template <class F>
F* Sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F*>(p);
}
#define HUB(name) Sym<decltype(::name)>(Dispatcher(), #name)

// A temporary folder, removed when the program ends.
struct TTempRoot {
  fs::path Path;
  TTempRoot() {
    char tmpl[] = "/tmp/cxhub_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    Path = tmpl;
  }
  ~TTempRoot() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
};

// The dispatcher, with a fresh process root whose EXE folder holds a copy of
// the benchmark engine library (served as engine type "PayControl").
void* Dispatcher() {
  static TTempRoot tempRoot;
  static void* lib = [] {
    const fs::path& root = tempRoot.Path;
    fs::create_directories(root / "EXE");
    fs::copy_file(BenchEngine(), root / "EXE" / "cx_pct2x.so");
    void* h = Open(BenchBinDir() + "/cxhub2x.so");
    const std::string r = root.string();
    const std::u16string r16(r.begin(), r.end());
    Sym<decltype(::SetDllRoot)>(h, "SetDllRoot")(r16.c_str());
    return h;
  }();
  return lib;
}

unsigned char gData[64];

// The engine library loaded on its own, with one engine object.
struct TDirectEngine {
  void* Lib = Open(BenchEngine());
  TSignData Sign = Sym<std::remove_pointer_t<TSignData>>(Lib, "SignData");
  void* Engine = Sym<std::remove_pointer_t<TGetCryptObj>>(Lib, "GetCryptObj")(u"PayControl");
  ~TDirectEngine() {
    Sym<std::remove_pointer_t<TDoneEngine>>(Lib, "DoneEngine")(Engine);
    dlclose(Lib);
  }
};

void BM_SignDirect(benchmark::State& state) {
  TDirectEngine direct;
  unsigned char signature[255];
  for (auto _ : state) {
    int32_t size = sizeof signature;
    const int32_t rc = direct.Sign(direct.Engine, gData, sizeof gData, signature, &size, nullptr);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(signature);
  }
}

void SignThroughDispatcher(benchmark::State& state, const char16_t* type) {
  CxhubEngine* h = HUB(InitCryptoEngine)(type);
  if (h == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  auto sign = HUB(SignData);
  unsigned char signature[255];
  for (auto _ : state) {
    int32_t size = sizeof signature;
    const int32_t rc = sign(h, gData, sizeof gData, signature, &size, nullptr);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(signature);
  }
  HUB(DoneCryptoEngine)(h);
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_SignLibraryOverhead(benchmark::State& state) {
  TDirectEngine direct;
  CxhubEngine* h = HUB(InitCryptoEngine)(u"PayControl");
  if (h == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  auto sign = HUB(SignData);
  unsigned char signature[255];
  constexpr int kBatch = 2000;
  auto directBatch = [&] {
    const double start = ThreadSeconds();
    for (int i = 0; i < kBatch; ++i) {
      int32_t size = sizeof signature;
      const int32_t rc = direct.Sign(direct.Engine, gData, sizeof gData, signature, &size, nullptr);
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(signature);
    }
    return ThreadSeconds() - start;
  };
  auto forwardedBatch = [&] {
    const double start = ThreadSeconds();
    for (int i = 0; i < kBatch; ++i) {
      int32_t size = sizeof signature;
      const int32_t rc = sign(h, gData, sizeof gData, signature, &size, nullptr);
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(signature);
    }
    return ThreadSeconds() - start;
  };
  std::vector<double> ratios;
  bool directFirst = true;
  for (auto _ : state) {
    double directTime, forwardedTime;
    if (directFirst) {
      directTime = directBatch();
      forwardedTime = forwardedBatch();
    } else {
      forwardedTime = forwardedBatch();
      directTime = directBatch();
    }
    directFirst = !directFirst;
    if (directTime > 0) ratios.push_back(forwardedTime / directTime);
  }
  HUB(DoneCryptoEngine)(h);
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["overhead_pct"] = (ratios[ratios.size() / 2] - 1) * 100;
}

void BM_SignDispatcherEmu(benchmark::State& state) { SignThroughDispatcher(state, u"Emulation/2.0"); }
void BM_SignDispatcherLibrary(benchmark::State& state) { SignThroughDispatcher(state, u"PayControl"); }

BENCHMARK(BM_SignDirect);
BENCHMARK(BM_SignDispatcherEmu);
BENCHMARK(BM_SignDispatcherLibrary);
BENCHMARK(BM_SignLibraryOverhead);

}  // namespace

BENCHMARK_MAIN();
