// Base64 of 1 MiB: the framework codec next to OpenSSL's block functions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MIMECODE.h"

namespace {

constexpr int kSize = 1 << 20;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937 rng(1);
    for (auto& c : d) c = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

const std::string& Text() {
  static const std::string text = EncodeBufferToString(Data().data(), kSize);
  return text;
}

void BM_EncodeBuffer(benchmark::State& state) {
  for (auto _ : state) {
    uint8_t* out = nullptr;
    int32_t len = 0;
    EncodeBuffer(Data().data(), kSize, out, len);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_OpenSSL_EncodeBlock(benchmark::State& state) {
  std::vector<unsigned char> out(4 * ((kSize + 2) / 3) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), Data().data(), kSize));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_DecodeBuffer(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    uint8_t* out = nullptr;
    int32_t len = 0;
    DecodeBuffer(text.data(), static_cast<int32_t>(text.size()), out, len);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_OpenSSL_DecodeBlock(benchmark::State& state) {
  const std::string& text = Text();
  std::vector<unsigned char> out(3 * (text.size() / 4) + 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(
        out.data(), reinterpret_cast<const unsigned char*>(text.data()),
        static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

BENCHMARK(BM_EncodeBuffer);
BENCHMARK(BM_OpenSSL_EncodeBlock);
BENCHMARK(BM_DecodeBuffer);
BENCHMARK(BM_OpenSSL_DecodeBlock);

BENCHMARK_MAIN();
