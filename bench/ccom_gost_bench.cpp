// Signing and verifying 1 KiB with the Crypto-COM engine through the
// dispatcher, next to the same GOST R 34.10-2001 operations done directly
// with OpenSSL's GOST engine (EVP_DigestSign/EVP_DigestVerify) in the same
// run. Targets: SignData within 1.5 times and VerifyData within 1.25 times
// the direct operations.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cxhub2x.h"

namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1024);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7 + 3);
    return d;
  }();
  return data;
}

// The engine with a key set made for the benchmark.
struct TCcomHost {
  void* Lib = nullptr;
  decltype(&::InitCryptoEngine) Init = nullptr;
  decltype(&::SetCryptoParamValue) Set = nullptr;
  decltype(&::GenerateNewSEK) Generate = nullptr;
  decltype(&::SignData) Sign = nullptr;
  decltype(&::VerifyData) Verify = nullptr;
  decltype(&::HashData) Hash = nullptr;
  CxhubEngine* Engine = nullptr;
  std::string Dir;
  std::vector<uint8_t> Signature;

  TCcomHost() {
    Lib = dlopen(CX_BIN_DIR "/cxhub2x.so", RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return;
    Init = reinterpret_cast<decltype(Init)>(dlsym(Lib, "InitCryptoEngine"));
    Set = reinterpret_cast<decltype(Set)>(dlsym(Lib, "SetCryptoParamValue"));
    Generate = reinterpret_cast<decltype(Generate)>(dlsym(Lib, "GenerateNewSEK"));
    Sign = reinterpret_cast<decltype(Sign)>(dlsym(Lib, "SignData"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    Hash = reinterpret_cast<decltype(Hash)>(dlsym(Lib, "HashData"));
    Engine = Init(u"CryptoCom 32x");
    char tmpl[] = "/tmp/ccombenchXXXXXX";
    Dir = mkdtemp(tmpl);
    std::filesystem::create_directories(Dir + "/keys");
    std::filesystem::create_directories(Dir + "/abonents");
    auto set = [&](int32_t i, const std::string& v) {
      Set(Engine, i, std::u16string(v.begin(), v.end()).c_str());
    };
    set(18, Dir + "/self.pub");
    set(19, Dir + "/keys/");
    if (Generate(Engine) != 0) {
      Engine = nullptr;
      return;
    }
    set(1, Dir + "/self.pub");
    set(2, Dir + "/keys/");
    set(4, Dir + "/abonents/");
    set(7, "3600");
    set(8, "3600");
    Signature.resize(337);
    int32_t size = 337;
    if (Sign(Engine, const_cast<uint8_t*>(Data().data()), int32_t(Data().size()),
             Signature.data(), &size, nullptr) != 0)
      Engine = nullptr;
    Signature.resize(size_t(size));
  }
  ~TCcomHost() {
    if (!Dir.empty()) std::filesystem::remove_all(Dir);
    if (Lib) dlclose(Lib);
  }
};

TCcomHost& Host() {
  static TCcomHost host;
  return host;
}

void BM_Ccom_SignData_1KiB(benchmark::State& state) {
  TCcomHost& h = Host();
  if (!h.Engine) return state.SkipWithError("the Crypto-COM engine or ccom.so is not available");
  std::vector<uint8_t> sig(337);
  for (auto _ : state) {
    int32_t size = 337;
    if (h.Sign(h.Engine, const_cast<uint8_t*>(Data().data()), int32_t(Data().size()), sig.data(),
               &size, nullptr) != 0)
      return state.SkipWithError("SignData failed");
  }
}
BENCHMARK(BM_Ccom_SignData_1KiB)->Unit(benchmark::kMicrosecond);

void BM_Ccom_VerifyData_1KiB(benchmark::State& state) {
  TCcomHost& h = Host();
  if (!h.Engine) return state.SkipWithError("the Crypto-COM engine or ccom.so is not available");
  char16_t uid[255];
  for (auto _ : state) {
    if (h.Verify(h.Engine, const_cast<uint8_t*>(Data().data()), int32_t(Data().size()),
                 h.Signature.data(), int32_t(h.Signature.size()), uid) != 0)
      return state.SkipWithError("VerifyData failed");
  }
}
BENCHMARK(BM_Ccom_VerifyData_1KiB)->Unit(benchmark::kMicrosecond);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// A GOST R 34.10-2001 key (parameter set A) from OpenSSL's GOST engine.
struct TOpensslKey {
  ENGINE* Engine = nullptr;
  EVP_PKEY* Key = nullptr;
  const EVP_MD* Md = nullptr;
  TOpensslKey() {
    Engine = ENGINE_by_id("gost");
    if (!Engine || !ENGINE_init(Engine)) return;
    ENGINE_set_default(Engine, ENGINE_METHOD_ALL);
    Md = ENGINE_get_digest(Engine, NID_id_GostR3411_94);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, Engine);
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0)
      EVP_PKEY_keygen(ctx, &Key);
    EVP_PKEY_CTX_free(ctx);
  }
};
TOpensslKey& OsslKey() {
  static TOpensslKey key;
  return key;
}

void BM_OpenSSL_DigestSign_1KiB(benchmark::State& state) {
  TOpensslKey& k = OsslKey();
  if (!k.Key || !k.Md) return state.SkipWithError("OpenSSL GOST engine not available");
  unsigned char sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, k.Md, k.Engine, k.Key);
    EVP_DigestSign(ctx, sig, &len, Data().data(), Data().size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpenSSL_DigestSign_1KiB)->Unit(benchmark::kMicrosecond);

void BM_OpenSSL_DigestVerify_1KiB(benchmark::State& state) {
  TOpensslKey& k = OsslKey();
  if (!k.Key || !k.Md) return state.SkipWithError("OpenSSL GOST engine not available");
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, k.Md, k.Engine, k.Key);
  EVP_DigestSign(sctx, sig, &len, Data().data(), Data().size());
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, k.Md, k.Engine, k.Key);
    if (EVP_DigestVerify(ctx, sig, len, Data().data(), Data().size()) != 1)
      return state.SkipWithError("EVP_DigestVerify failed");
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_OpenSSL_DigestVerify_1KiB)->Unit(benchmark::kMicrosecond);

// HashData of 1 MiB next to md_gost94 of the same bytes. Target: within
// 1.1 times.
const std::vector<uint8_t>& MiB() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1 << 20);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 17);
    return d;
  }();
  return data;
}

void BM_Ccom_HashData_1MiB(benchmark::State& state) {
  TCcomHost& h = Host();
  if (!h.Engine || !h.Hash) return state.SkipWithError("the Crypto-COM engine or ccom.so is not available");
  unsigned char digest[32];
  for (auto _ : state) {
    int32_t size = 32;
    if (h.Hash(h.Engine, MiB().data(), uint32_t(MiB().size()), 0, digest, &size) != 0)
      return state.SkipWithError("HashData failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MiB().size()));
}
BENCHMARK(BM_Ccom_HashData_1MiB)->Unit(benchmark::kMillisecond);

void BM_OpenSSL_md_gost94_1MiB(benchmark::State& state) {
  TOpensslKey& k = OsslKey();
  if (!k.Md) return state.SkipWithError("OpenSSL GOST engine not available");
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(MiB().data(), MiB().size(), digest, &len, k.Md, k.Engine);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MiB().size()));
}
BENCHMARK(BM_OpenSSL_md_gost94_1MiB)->Unit(benchmark::kMillisecond);
#pragma GCC diagnostic pop

}  // namespace
BENCHMARK_MAIN();
