// GOST R 34.11-94 over 1 MiB: the engines' own hash next to the OpenSSL
// GOST engine's md_gost94 (same parameter set) in the same run.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>

#include "GostHash.h"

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

void BM_TGOSTHash_1MiB(benchmark::State& state) {
  cx::TGOSTHash h;
  for (auto _ : state) benchmark::DoNotOptimize(h.GetStrHash(Data()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().size()));
}
BENCHMARK(BM_TGOSTHash_1MiB)->Unit(benchmark::kMillisecond);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSSL_md_gost94_1MiB(benchmark::State& state) {
  ENGINE* e = ENGINE_by_id("gost");
  if (!e || !ENGINE_init(e)) {
    state.SkipWithError("OpenSSL GOST engine not available (set OPENSSL_ENGINES)");
    if (e) ENGINE_free(e);
    return;
  }
  const EVP_MD* md = ENGINE_get_digest(e, NID_id_GostR3411_94);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, e);
    EVP_DigestUpdate(ctx, Data().data(), Data().size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().size()));
  EVP_MD_CTX_free(ctx);
  ENGINE_finish(e);
  ENGINE_free(e);
}
#pragma GCC diagnostic pop
BENCHMARK(BM_OpenSSL_md_gost94_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
