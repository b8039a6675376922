// Base64 of 1 MiB: the framework codec next to OpenSSL's block functions.
// BM_OpenSSL_* run OpenSSL's calls alone; BM_EncodeBuffer and
// BM_DecodeBuffer time the codec and, in the same iteration (in alternating
// order, paired.h), OpenSSL's block function on the same bytes; the counter
// "ratio" is the codec's time over OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MIMECODE.h"
#include "paired.h"

namespace {

constexpr int kSize = 1 << 20;

const std::vector<uint8_t>& Data() {
  // Seed 1 makes every run encode the same bytes; the static builds them once per process.
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937 rng(1);
    for (auto& c : d) c = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

const std::string& Text() {
  // The decode benchmarks read the codec's own encoding of Data(), so both sides get identical
  // text.
  static const std::string text = EncodeBufferToString(Data().data(), kSize);
  return text;
}

void BM_EncodeBuffer(benchmark::State& state) {
  // EVP_EncodeBlock writes 4 characters per 3-byte group plus a closing NUL: for 1,048,576 bytes
  // that is 349,526 groups, so 1,398,104 characters and 1,398,105 bytes.
  std::vector<unsigned char> raw(4 * ((kSize + 2) / 3) + 1);
  cxbench::Paired(
      state, [] {},
      [] {
        uint8_t* out = nullptr;
        int32_t len = 0;
        EncodeBuffer(Data().data(), kSize, out, len);
        benchmark::DoNotOptimize(out);
        // The codec allocates its output, so each iteration frees it and the free falls inside the
        // codec's timed call.
        std::free(out);
        return len > 0;
      },
      [&] {
        const int n = EVP_EncodeBlock(raw.data(), Data().data(), kSize);
        benchmark::ClobberMemory();
        return n > 0;
      },
      kSize);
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
  // EVP_DecodeBlock writes 3 bytes per 4 characters, and 3 spare bytes leave room above that.
  std::vector<unsigned char> raw(3 * (text.size() / 4) + 3);
  cxbench::Paired(
      state, [] {},
      [&] {
        uint8_t* out = nullptr;
        int32_t len = 0;
        DecodeBuffer(text.data(), static_cast<int32_t>(text.size()), out, len);
        benchmark::DoNotOptimize(out);
        std::free(out);
        // The codec must give back exactly the 1 MiB that was encoded.
        return len == kSize;
      },
      [&] {
        const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        benchmark::ClobberMemory();
        // EVP_DecodeBlock also counts bytes for '=' padding, so its result is only checked to be
        // positive rather than compared with kSize.
        return n > 0;
      },
      kSize);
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
  // Bytes are counted as the decoded size, kSize, not the text length, so encode and decode
  // throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

// The paired benchmarks report the time Paired measures instead of the loop's own clock.
BENCHMARK(BM_EncodeBuffer)->UseManualTime();
BENCHMARK(BM_OpenSSL_EncodeBlock);
BENCHMARK(BM_DecodeBuffer)->UseManualTime();
BENCHMARK(BM_OpenSSL_DecodeBlock);

BENCHMARK_MAIN();
