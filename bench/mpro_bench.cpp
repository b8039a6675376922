// SignData and VerifyData of 1 KiB and 1 MiB with the Message-PRO engine
// through the dispatcher (keys cached), next to raw CMS_sign / CMS_verify
// with the same key and certificates in the same run. Target: within 1.3
// times the raw operations at 1 MiB.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "cxhub2x.h"
#include "mespro3_pki.h"

namespace {

const std::vector<uint8_t>& Data(size_t size) {
  static std::vector<uint8_t> kib, mib;
  std::vector<uint8_t>& d = size == 1024 ? kib : mib;
  if (d.empty()) {
    d.resize(size);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7 + 3);
  }
  return d;
}

struct THost {
  void* Lib = nullptr;
  decltype(&::InitCryptoEngine) Init = nullptr;
  decltype(&::SetCryptoParamValue) Set = nullptr;
  decltype(&::SignData) Sign = nullptr;
  decltype(&::VerifyData) Verify = nullptr;
  CxhubEngine* Engine = nullptr;
  mptest::TempDir Dir;
  std::vector<uint8_t> SigKiB, SigMiB;

  THost() {
    namespace fs = std::filesystem;
    const mptest::Pki& pki = mptest::Pki::Get();
    for (const char* d : {"keys", "certs", "ca"}) fs::create_directories(Dir / d);
    fs::copy_file(pki / "pse/Ivanov.key", Dir / "keys/Ivanov.key");
    fs::copy_file(pki / "Ivanov.pem", Dir / "self.pem");
    fs::copy_file(pki / "ca.pem", Dir / "ca/ca.cer");
    Lib = dlopen((BenchBinDir() + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return;
    Init = reinterpret_cast<decltype(Init)>(dlsym(Lib, "InitCryptoEngine"));
    Set = reinterpret_cast<decltype(Set)>(dlsym(Lib, "SetCryptoParamValue"));
    Sign = reinterpret_cast<decltype(Sign)>(dlsym(Lib, "SignData"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    Engine = Init(u"M-Pro v2.x");
    auto set = [&](int32_t i, const std::string& v) { Set(Engine, i, std::u16string(v.begin(), v.end()).c_str()); };
    set(1, Dir / "self.pem");
    set(2, Dir / "certs");
    set(3, Dir / "keys");
    set(25, Dir / "ca");
    set(22, "3600");
    for (auto* s : {&SigKiB, &SigMiB}) {
      const auto& d = Data(s == &SigKiB ? 1024 : 1 << 20);
      s->resize(9216);
      int32_t n = 9216;
      if (Sign(Engine, d.data(), int32_t(d.size()), s->data(), &n, nullptr) != 0) {
        Engine = nullptr;
        return;
      }
      s->resize(size_t(n));
    }
  }
};
THost& Host() {
  static THost host;
  return host;
}

// The same key, certificate and CA for the raw operations.
struct TRaw {
  ENGINE* Engine = nullptr;
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  X509_STORE* Store = nullptr;
  STACK_OF(X509)* Certs = nullptr;
  TRaw() {
    const mptest::Pki& pki = mptest::Pki::Get();
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    Engine = ENGINE_by_id("gost");
    if (!Engine || !ENGINE_init(Engine)) return;
    ENGINE_register_pkey_asn1_meths(Engine);
    ENGINE_register_pkey_meths(Engine);
    ENGINE_register_digests(Engine);
    FILE* f = fopen((pki / "Ivanov.key").c_str(), "r");
    if (f) Key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), fclose(f);
    f = fopen((pki / "Ivanov.pem").c_str(), "r");
    if (f) Cert = PEM_read_X509(f, nullptr, nullptr, nullptr), fclose(f);
    X509* ca = nullptr;
    f = fopen((pki / "ca.pem").c_str(), "r");
    if (f) ca = PEM_read_X509(f, nullptr, nullptr, nullptr), fclose(f);
    Store = X509_STORE_new();
    if (ca) X509_STORE_add_cert(Store, ca);
    X509_free(ca);
    Certs = sk_X509_new_null();
    sk_X509_push(Certs, Cert);
  }
};
TRaw& Raw() {
  static TRaw raw;
  return raw;
}

void BM_Mpro_SignData(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine) return state.SkipWithError("the Message-PRO engine or mespro3.so is not available");
  const auto& d = Data(size_t(state.range(0)));
  std::vector<uint8_t> sig(9216);
  for (auto _ : state) {
    int32_t n = 9216;
    if (h.Sign(h.Engine, d.data(), int32_t(d.size()), sig.data(), &n, nullptr) != 0)
      return state.SkipWithError("SignData failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Mpro_SignData)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_Mpro_VerifyData(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine) return state.SkipWithError("the Message-PRO engine or mespro3.so is not available");
  const auto& d = Data(size_t(state.range(0)));
  const auto& sig = state.range(0) == 1024 ? h.SigKiB : h.SigMiB;
  char16_t uid[800];
  for (auto _ : state) {
    if (h.Verify(h.Engine, d.data(), int32_t(d.size()), sig.data(), int32_t(sig.size()), uid) != 0)
      return state.SkipWithError("VerifyData failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Mpro_VerifyData)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_OpenSSL_CMS_sign(benchmark::State& state) {
  TRaw& r = Raw();
  if (!r.Key || !r.Cert) return state.SkipWithError("OpenSSL GOST engine not available");
  const auto& d = Data(size_t(state.range(0)));
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS;
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(d.data(), int(d.size()));
    CMS_ContentInfo* cms = CMS_sign(r.Cert, r.Key, nullptr, in, flags);
    unsigned char* der = nullptr;
    int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    if (n <= 0) return state.SkipWithError("CMS_sign failed");
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_OpenSSL_CMS_sign)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_OpenSSL_CMS_verify(benchmark::State& state) {
  TRaw& r = Raw();
  THost& h = Host();
  if (!r.Key || !r.Cert || !h.Engine) return state.SkipWithError("OpenSSL GOST engine not available");
  const auto& d = Data(size_t(state.range(0)));
  const auto& sig = state.range(0) == 1024 ? h.SigKiB : h.SigMiB;
  for (auto _ : state) {
    const unsigned char* p = sig.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(sig.size()));
    BIO* in = BIO_new_mem_buf(d.data(), int(d.size()));
    if (!cms || CMS_verify(cms, r.Certs, r.Store, in, nullptr, CMS_BINARY) != 1)
      return state.SkipWithError("CMS_verify failed");
    BIO_free(in);
    CMS_ContentInfo_free(cms);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_OpenSSL_CMS_verify)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
