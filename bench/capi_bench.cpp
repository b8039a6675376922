// The CryptoAPI engine through the dispatcher next to the same work done
// with raw OpenSSL CMS calls in the same run, with a warm GOST R 34.10-2001
// key (key-cache time-outs 3600, "Verify certificate on sign" NO) seeded
// into the CryptoAPI stand-in by capitool, a certificate from a CA made by
// the openssl CLI, at 1 KiB and 1 MiB:
//   - SignData against CMS_sign(DETACHED|BINARY|NOATTR) and i2d with the
//     same key, certificate and digest (GOST R 34.11-94);
//   - VerifyData against CMS_verify with a store holding the CA.
// BM_Raw_* run the raw calls alone. BM_Cx_* time the dispatcher call and,
// in the same iteration (in alternating order), its raw counterpart, by the
// thread's CPU time (the stand-in runs on the calling thread; paired.h);
// the counter "ratio" is the dispatcher's time over the raw time. Targets:
// ratio at most 1.5 at 1 KiB and 1.2 at 1 MiB.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_paths.h"
#include "cxhub2x.h"
#include "paired.h"
#include "raw_cms.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int32_t kSignRoom = 6144;
constexpr char kProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const std::vector<uint8_t>& Data(int64_t aSize) {
  static const std::vector<uint8_t> mib = [] {
    std::vector<uint8_t> d(static_cast<size_t>(kMiB));
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 17);
    return d;
  }();
  static const std::vector<uint8_t> kib(mib.begin(), mib.begin() + kKiB);
  return aSize == kMiB ? mib : kib;
}

// The engine with its key and certificate, and the same key, certificate
// and CA for the raw calls.
struct TFixture {
  void* Lib = nullptr;
  CxhubEngine* Engine = nullptr;
  decltype(&::SignData) Sign = nullptr;
  decltype(&::VerifyData) Verify = nullptr;
  fs::path Dir;
  ENGINE* Gost = nullptr;
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  X509_STORE* Store = nullptr;
  std::string Error;

  TFixture() { Error = Setup(); }
  ~TFixture() {
    if (Engine) reinterpret_cast<decltype(&::DoneCryptoEngine)>(dlsym(Lib, "DoneCryptoEngine"))(Engine);
    X509_STORE_free(Store);
    X509_free(Cert);
    EVP_PKEY_free(Key);
    if (Gost) {
      ENGINE_finish(Gost);
      ENGINE_free(Gost);
    }
    if (!Dir.empty()) fs::remove_all(Dir);
  }

  std::string Setup() {
    char tmpl[] = "/tmp/capibenchXXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    Dir = tmpl;
    setenv("CX_CAPI_HOME", (Dir / "home").c_str(), 1);
    const std::string command =
        "cd '" + Dir.string() + "' && mkdir ca ab && "
        "openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key"
        " -subj '/CN=Bench CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer && "
        "openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout user.key"
        " -subj '/CN=Bench User' -out user.csr && "
        "openssl x509 -engine gost -req -in user.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x77 -days 30"
        " -out user.pem && '" + BenchBinDir() + "/capitool' import --provider '" + std::string(kProvider) +
        "' --container 'Bench User' --key user.key --cert user.pem";
    if (system((command + " >/dev/null 2>&1").c_str()) != 0) return "fixture not made (openssl, capitool)";
    // The stand-in keeps a key decoded only once its files are a second
    // old: the timed signatures use a warm key from the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Lib = dlopen((BenchBinDir() + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return "cxhub2x.so not loaded";
    auto set = reinterpret_cast<decltype(&::SetCryptoParamValue)>(dlsym(Lib, "SetCryptoParamValue"));
    Sign = reinterpret_cast<decltype(Sign)>(dlsym(Lib, "SignData"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    Engine = reinterpret_cast<decltype(&::InitCryptoEngine)>(dlsym(Lib, "InitCryptoEngine"))(u"Ms Crypto API 2.0");
    if (!Engine) return "no \"Ms Crypto API 2.0\" engine";
    auto param = [&](int32_t n, const std::string& v) { return set(Engine, n, U16(v).c_str()) == 0; };
    if (!param(1, kProvider) || !param(3, (Dir / "user.pem").string()) || !param(4, (Dir / "ca").string()) ||
        !param(5, (Dir / "ab").string()) || !param(9, "3600") || !param(10, "3600") || !param(22, "CN") ||
        !param(23, "CN") || !param(36, "NO"))
      return "parameters refused";

    // The raw side: OpenSSL with the GOST engine, the same key and files.
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    Gost = ENGINE_by_id("gost");
    if (!Gost || !ENGINE_init(Gost) || !ENGINE_register_pkey_asn1_meths(Gost) || !ENGINE_register_pkey_meths(Gost) ||
        !ENGINE_register_digests(Gost))
      return "the GOST engine is not available";
    auto readPem = [&](const char* name, auto reader) {
      FILE* f = fopen((Dir / name).c_str(), "r");
      auto* obj = f ? reader(f, nullptr, nullptr, nullptr) : nullptr;
      if (f) fclose(f);
      return obj;
    };
    Key = readPem("user.key", PEM_read_PrivateKey);
    Cert = readPem("user.pem", PEM_read_X509);
    X509* ca = readPem("ca/ca.cer", PEM_read_X509);
    Store = X509_STORE_new();
    const bool stored = ca && Store && X509_STORE_add_cert(Store, ca) == 1;
    X509_free(ca);
    if (!Key || !Cert || !stored) return "the raw key, certificate or CA could not be read";
    return {};
  }
};

TFixture& Fixture() {
  static TFixture f;
  return f;
}

#define CX_NEED_FIXTURE(f)  \
  TFixture& f = Fixture(); \
  if (!f.Error.empty()) return state.SkipWithError(f.Error.c_str())

// ---- raw OpenSSL --------------------------------------------------------------

// A detached signature as the engine makes it: no signed attributes, the
// signer's certificate included. Its length, 0 on failure.
int32_t RawSign(TFixture& f, const std::vector<uint8_t>& aData, uint8_t* aOut) {
  return cxbench::RawCmsSign(f.Cert, f.Key, aData.data(), aData.size(), CMS_DETACHED | CMS_BINARY | CMS_NOATTR,
                             aOut, kSignRoom);
}

bool RawVerify(TFixture& f, const std::vector<uint8_t>& aData, const uint8_t* aSig, int32_t aSize) {
  const unsigned char* p = aSig;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, aSize);
  BIO* in = BIO_new_mem_buf(aData.data(), int(aData.size()));
  const bool ok = cms && CMS_verify(cms, nullptr, f.Store, in, nullptr, CMS_BINARY) == 1;
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return ok;
}

std::vector<uint8_t> EngineSignature(TFixture& f, const std::vector<uint8_t>& aData) {
  std::vector<uint8_t> sig(kSignRoom);
  int32_t size = 0;
  if (f.Sign(f.Engine, aData.data(), int32_t(aData.size()), sig.data(), &size, nullptr) != 0) return {};
  sig.resize(size_t(size));
  return sig;
}

void BM_Raw_CmsSign(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom);
  for (auto _ : state)
    if (RawSign(f, data, sig.data()) == 0) return state.SkipWithError("CMS_sign failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_SignData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom), rawSig(kSignRoom);
  // The key is loaded before the timing starts.
  if (EngineSignature(f, data).empty()) return state.SkipWithError("SignData failed");
  cxbench::Paired(
      state, [] {},
      [&] {
        int32_t size = 0;
        return f.Sign(f.Engine, data.data(), int32_t(data.size()), sig.data(), &size, nullptr) == 0;
      },
      [&] { return RawSign(f, data, rawSig.data()) > 0; }, state.range(0));
}

void BM_Raw_CmsVerify(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  if (sig.empty()) return state.SkipWithError("SignData failed");
  for (auto _ : state)
    if (!RawVerify(f, data, sig.data(), int32_t(sig.size()))) return state.SkipWithError("CMS_verify failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_VerifyData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  if (sig.empty()) return state.SkipWithError("SignData failed");
  char16_t uid[4200];
  cxbench::Paired(
      state, [] {},
      [&] {
        uid[0] = 0;
        return f.Verify(f.Engine, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid) == 0;
      },
      [&] { return RawVerify(f, data, sig.data(), int32_t(sig.size())); }, state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(kKiB)->Arg(kMiB)->Unit(benchmark::kMicrosecond); }
void PairedSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  b->UseManualTime();
}

}  // namespace

BENCHMARK(BM_Raw_CmsSign)->Apply(Sizes);
BENCHMARK(BM_Cx_SignData)->Apply(PairedSizes);
BENCHMARK(BM_Raw_CmsVerify)->Apply(Sizes);
BENCHMARK(BM_Cx_VerifyData)->Apply(PairedSizes);

BENCHMARK_MAIN();
