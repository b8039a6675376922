// GOST R 34.11-94 over 1 KiB and 1 MiB: the engines' own hash next to the
// OpenSSL GOST engine's md_gost94 (same parameter set) in the same
// iterations, alternating, on the thread's CPU time (paired.h); "ratio" is
// our time over md_gost94's.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>

#include "GostHash.h"
#include "paired.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const std::string& Data() {
  static const std::string data = [] {
    std::string s(1 << 20, '\0');
    std::mt19937 gen(1);
    for (auto& c : s) c = char(gen() & 0xFF);
    return s;
  }();
  return data;
}

// OpenSSL's GOST engine and its md_gost94, loaded once.
struct TGostEngine {
  ENGINE* Engine = nullptr;
  const EVP_MD* Md = nullptr;
  TGostEngine() {
    Engine = ENGINE_by_id("gost");
    if (Engine && ENGINE_init(Engine)) Md = ENGINE_get_digest(Engine, NID_id_GostR3411_94);
  }
};
const TGostEngine& Gost() {
  static TGostEngine gost;
  return gost;
}

void BM_Pair_TGOSTHash(benchmark::State& state) {
  const TGostEngine& g = Gost();
  if (!g.Md) return state.SkipWithError("OpenSSL GOST engine not available (set OPENSSL_ENGINES)");
  const size_t size = size_t(state.range(0));
  const auto* p = reinterpret_cast<const std::uint8_t*>(Data().data());
  cx::TGOSTHash h;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t ours[32];
  unsigned char theirs[EVP_MAX_MD_SIZE];
  cxbench::Paired(
      state, [] {},
      [&] {
        h.Init();
        h.Update(p, size);
        h.Final(ours);
        benchmark::DoNotOptimize(ours);
        return true;
      },
      [&] {
        unsigned int len = 0;
        return EVP_DigestInit_ex(ctx, g.Md, g.Engine) > 0 && EVP_DigestUpdate(ctx, p, size) > 0 &&
               EVP_DigestFinal_ex(ctx, theirs, &len) > 0;
      },
      state.range(0));
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_Pair_TGOSTHash)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
