// The CryptoAPI engine through the dispatcher next to the same work done
// with raw OpenSSL CMS calls in the same run, with a warm GOST R 34.10-2001
// key (key-cache time-outs 3600, "Verify certificate on sign" NO) seeded
// into the CryptoAPI stand-in by capitool, a certificate from a CA made by
// the openssl CLI, at 1 KiB and 1 MiB:
//   - SignData against CMS_sign(DETACHED|BINARY|NOATTR) and i2d with the
//     same key, certificate and digest (GOST R 34.11-94);
//   - VerifyData against CMS_verify with a store holding the CA;
//   - EncodeData for the user against CMS_encrypt (GOST 28147-89) to the
//     same certificate;
//   - DecodeData of the engine's envelope for the user, in place, against
//     d2i and CMS_decrypt of the same envelope into a memory BIO, the
//     content then copied into the caller's buffer.
// Beside them, with the engine against itself (the ratio is the first
// call's time over the second's), VerifyData of 1 KiB:
//   - with a CRL of 100,000 entries (not naming the signer) in the CRL
//     folder against the same without a CRL folder (target at most 1.2),
//     and the same against CMS_verify checking that CRL;
//   - with 1,000 certificates in the abonents folder against an empty one
//     (target at most 1.1).
// BM_PeakMemory_*: SignData, VerifyData and DecodeData of 64 MiB, once
// each, VerifyData of a signature without certificate and RemoveSign of
// attached signatures with and without (the signer among the abonents):
// the growth of the process's peak resident memory during the call beyond
// the caller's buffers (peak_memory.h; counters "growth_MiB" and
// "growth_of_data"). Targets: SignData and both VerifyData at most 1/16 of
// the data, DecodeData (in place) at most twice the data and no more than
// BM_PeakMemory_RawCmsDecrypt (d2i of the same envelope and CMS_decrypt
// into a memory BIO, the content then copied into the caller's buffer).
// BM_PeakMemory_DecodeData_Streamed: the same for an envelope of openssl's
// streamed form (BER), beside the DER form of the same data (counter
// "time_over_der"); target at most twice the data as well.
// BM_Threads_*: VerifyData of 1 KiB on 1, 2, 4 and 8 threads through one
// handle shared by the threads and through one handle per thread, next to
// CMS_verify on the same threads (wall time, items per second).
// BM_ThreadScaling_VerifyData_1KiB/8: the same three on 1 and 8 threads,
// each case of ours between two raw runs (bench/thread_scaling.h): the
// counters shared_over_raw and own_over_raw (8-thread throughput over
// raw's, target at least 1), shared_scaling, own_scaling and raw_scaling
// (8 threads over 1), raw_over_raw (the control), the same ratios on one
// thread (*_1t_over_raw) and each case's CPU time per call on 8 threads
// over 1 (*_cpu_growth). One command runs it with the spread of each figure:
//   taskset -c 0-7 build/release/bin/bench_capi_bench
//     --benchmark_filter=ThreadScaling --benchmark_repetitions=5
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_paths.h"
#include "cxhub2x.h"
#include "envelope_forms.h"
#include "paired.h"
#include "peak_memory.h"
#include "raw_cms.h"
#include "thread_scaling.h"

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
  decltype(&::EncodeData) Encode = nullptr;
  decltype(&::DecodeData) Decode = nullptr;
  decltype(&::RemoveSign) Remove = nullptr;
  decltype(&::GetMaxEncodeAddition) MaxAddition = nullptr;
  decltype(&::SetCryptoParamValue) Set = nullptr;
  decltype(&::InitCryptoEngine) Init = nullptr;
  decltype(&::DoneCryptoEngine) Done = nullptr;
  // The same user with a CRL folder holding a CRL of 100,000 entries, and
  // with an abonents folder of 1,000 certificates; handles for threads.
  CxhubEngine* EngineCrl = nullptr;
  CxhubEngine* EngineAbonents = nullptr;
  // The user with its own certificate among the abonents (made on first use).
  CxhubEngine* EngineSigner = nullptr;
  std::vector<CxhubEngine*> Handles;
  std::mutex HandlesMutex;
  X509_STORE* CrlStore = nullptr;  // the CA and the CRL, CRL checking on
  fs::path Dir;
  ENGINE* Gost = nullptr;
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  X509_STORE* Store = nullptr;
  std::string Error;

  TFixture() { Error = Setup(); }
  ~TFixture() {
    for (CxhubEngine* e : {Engine, EngineCrl, EngineAbonents, EngineSigner})
      if (e) Done(e);
    for (CxhubEngine* e : Handles) Done(e);
    // The engines' libraries may have ended libcrypto at exit before this
    // static object goes: its objects then stay to the process's end.
    if (OPENSSL_init_crypto(0, nullptr) != 1) return;
    X509_STORE_free(CrlStore);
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
    Set = reinterpret_cast<decltype(Set)>(dlsym(Lib, "SetCryptoParamValue"));
    Sign = reinterpret_cast<decltype(Sign)>(dlsym(Lib, "SignData"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    Encode = reinterpret_cast<decltype(Encode)>(dlsym(Lib, "EncodeData"));
    Decode = reinterpret_cast<decltype(Decode)>(dlsym(Lib, "DecodeData"));
    Remove = reinterpret_cast<decltype(Remove)>(dlsym(Lib, "RemoveSign"));
    MaxAddition = reinterpret_cast<decltype(MaxAddition)>(dlsym(Lib, "GetMaxEncodeAddition"));
    Init = reinterpret_cast<decltype(Init)>(dlsym(Lib, "InitCryptoEngine"));
    Done = reinterpret_cast<decltype(Done)>(dlsym(Lib, "DoneCryptoEngine"));
    if (!Set || !Sign || !Verify || !Encode || !Decode || !Remove || !MaxAddition || !Init || !Done)
      return "dispatcher entries missing";
    Engine = Open("ab", "");
    if (!Engine) return "no \"Ms Crypto API 2.0\" engine, or its parameters refused";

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
    EVP_PKEY* caKey = readPem("ca.key", PEM_read_PrivateKey);
    Store = X509_STORE_new();
    CrlStore = X509_STORE_new();
    const bool stored = ca && Store && CrlStore && X509_STORE_add_cert(Store, ca) == 1 &&
                        X509_STORE_add_cert(CrlStore, ca) == 1;
    std::string error;
    if (!Key || !Cert || !caKey || !stored)
      error = "the raw key, certificate or CA could not be read";
    else
      error = MakeFolders(ca, caKey);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    if (!error.empty()) return error;
    EngineCrl = Open("ab", "crl");
    EngineAbonents = Open("ab1000", "");
    if (!EngineCrl || !EngineAbonents) return "the CRL or abonents engine not made";
    return {};
  }

  // An engine of the user with the abonents folder and the CRL folder (none
  // when empty).
  CxhubEngine* Open(const std::string& aAbonents, const std::string& aCrls) {
    CxhubEngine* e = Init(u"Ms Crypto API 2.0");
    if (!e) return nullptr;
    auto param = [&](int32_t n, const std::string& v) { return Set(e, n, U16(v).c_str()) == 0; };
    if (!param(1, kProvider) || !param(3, (Dir / "user.pem").string()) || !param(4, (Dir / "ca").string()) ||
        !param(5, (Dir / aAbonents).string()) || !param(7, "GOST_28147") || !param(9, "3600") ||
        !param(10, "3600") || !param(22, "CN") || !param(23, "CN") || !param(36, "NO") ||
        (!aCrls.empty() && !param(24, (Dir / aCrls).string()))) {
      Done(e);
      return nullptr;
    }
    return e;
  }

  CxhubEngine* Handle(int aIndex) {
    std::lock_guard<std::mutex> lock(HandlesMutex);
    while (int(Handles.size()) <= aIndex) Handles.push_back(Open("ab", ""));
    return Handles[size_t(aIndex)];
  }

  // crl/ with a CRL of the CA listing 100,000 serials (not the user's), and
  // ab1000/ with 1,000 certificates of the CA; the CRL also into CrlStore.
  std::string MakeFolders(X509* aCa, EVP_PKEY* aCaKey) {
    const EVP_MD* md = EVP_get_digestbyname("md_gost94");
    if (!md) return "no md_gost94";
    fs::create_directories(Dir / "crl");
    fs::create_directories(Dir / "ab1000");
    const auto writeDer = [](const fs::path& aPath, auto* aObj, auto aWriter) {
      unsigned char* der = nullptr;
      const int len = aWriter(aObj, &der);
      FILE* f = len > 0 ? fopen(aPath.c_str(), "wb") : nullptr;
      const bool ok = f && fwrite(der, 1, size_t(len), f) == size_t(len);
      if (f) fclose(f);
      OPENSSL_free(der);
      return ok;
    };
    const time_t now = time(nullptr);
    X509_CRL* crl = X509_CRL_new();
    ASN1_TIME* last = ASN1_TIME_set(nullptr, now - 3600);
    ASN1_TIME* next = ASN1_TIME_set(nullptr, now + 30 * 86400);
    bool ok = crl && last && next && X509_CRL_set_version(crl, 1) &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(aCa)) && X509_CRL_set1_lastUpdate(crl, last) &&
              X509_CRL_set1_nextUpdate(crl, next);
    for (uint64_t i = 0; ok && i < 100000; ++i) {
      X509_REVOKED* r = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      ok = r && serial && ASN1_INTEGER_set_uint64(serial, 0x100000 + i) && X509_REVOKED_set_serialNumber(r, serial) &&
           X509_REVOKED_set_revocationDate(r, last) && X509_CRL_add0_revoked(crl, r);
      ASN1_INTEGER_free(serial);
      if (!ok) X509_REVOKED_free(r);
    }
    ok = ok && X509_CRL_sort(crl) && X509_CRL_sign(crl, aCaKey, md) > 0 &&
         writeDer(Dir / "crl" / "crl1.crl", crl, i2d_X509_CRL) && X509_STORE_add_crl(CrlStore, crl) == 1;
    X509_CRL_free(crl);
    if (!ok) return "the CRL not made";
    X509_STORE_set_flags(CrlStore, X509_V_FLAG_CRL_CHECK);
    for (int i = 0; ok && i < 1000; ++i) {
      X509* c = X509_new();
      X509_NAME* name = X509_NAME_new();
      const std::string cn = "Abonent " + std::to_string(i);
      ok = c && name && X509_set_version(c, 2) &&
           ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), 0x200000 + uint64_t(i)) &&
           X509_set_issuer_name(c, X509_get_subject_name(aCa)) &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                      -1, -1, 0) &&
           X509_set_subject_name(c, name) && X509_set1_notBefore(c, last) && X509_set1_notAfter(c, next) &&
           X509_set_pubkey(c, Key) && X509_sign(c, aCaKey, md) > 0 &&
           writeDer(Dir / "ab1000" / ("a" + std::to_string(i) + ".cer"), c, i2d_X509);
      X509_NAME_free(name);
      X509_free(c);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    return ok ? "" : "the abonent certificates not made";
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

bool RawVerifyWith(X509_STORE* aStore, const std::vector<uint8_t>& aData, const uint8_t* aSig, int32_t aSize) {
  const unsigned char* p = aSig;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, aSize);
  BIO* in = BIO_new_mem_buf(aData.data(), int(aData.size()));
  const bool ok = cms && CMS_verify(cms, nullptr, aStore, in, nullptr, CMS_BINARY) == 1;
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return ok;
}

// An envelope for the user as the engine makes it: GOST 28147-89, the
// content key transported to the certificate. Its length, 0 on failure.
int32_t RawEncrypt(TFixture& f, const std::vector<uint8_t>& aData, std::vector<uint8_t>& aOut) {
  const EVP_CIPHER* cipher = ENGINE_get_cipher(f.Gost, NID_id_Gost28147_89);
  BIO* in = BIO_new_mem_buf(aData.data(), int(aData.size()));
  CMS_ContentInfo* cms = cipher && in ? CMS_encrypt(nullptr, in, cipher, CMS_BINARY | CMS_PARTIAL) : nullptr;
  int32_t length = 0;
  if (cms && CMS_add1_recipient_cert(cms, f.Cert, CMS_KEY_PARAM) && CMS_final(cms, in, nullptr, CMS_BINARY) == 1) {
    const int n = i2d_CMS_ContentInfo(cms, nullptr);
    if (n > 0) {
      aOut.resize(size_t(n));
      unsigned char* p = aOut.data();
      length = i2d_CMS_ContentInfo(cms, &p);
    }
  }
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return length;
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

// VerifyData of 1 KiB through aEngine paired with the same through
// aOther (nil: raw CMS_verify against aStore).
void PairedVerify(benchmark::State& state, CxhubEngine* aEngine, CxhubEngine* aOther, X509_STORE* aStore) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(kKiB);
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  if (sig.empty()) return state.SkipWithError("SignData failed");
  char16_t uid[4200];
  const auto verify = [&](CxhubEngine* e) {
    uid[0] = 0;
    return f.Verify(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid) == 0;
  };
  // The folders are read before the timing starts.
  if (!verify(aEngine) || (aOther && !verify(aOther))) return state.SkipWithError("VerifyData failed");
  cxbench::Paired(
      state, [] {}, [&] { return verify(aEngine); },
      [&] { return aOther ? verify(aOther) : RawVerifyWith(aStore, data, sig.data(), int32_t(sig.size())); },
      kKiB);
}

void BM_Cx_VerifyData_Crl100k_VsNoCrl(benchmark::State& state) {
  PairedVerify(state, Fixture().EngineCrl, Fixture().Engine, nullptr);
}
void BM_Cx_VerifyData_Crl100k_VsRawCrl(benchmark::State& state) {
  PairedVerify(state, Fixture().EngineCrl, nullptr, Fixture().CrlStore);
}
void BM_Cx_VerifyData_Abonents1000_VsEmpty(benchmark::State& state) {
  PairedVerify(state, Fixture().EngineAbonents, Fixture().Engine, nullptr);
}

void BM_Cx_EncodeData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> buffer(data.size() + 8192), raw;
  const auto encode = [&] {
    std::memcpy(buffer.data(), data.data(), data.size());
    int32_t size = int32_t(data.size());
    return f.Encode(f.Engine, buffer.data(), &size, u"Bench User") == 0 && size > int32_t(data.size());
  };
  if (!encode()) return state.SkipWithError("EncodeData failed");
  cxbench::Paired(state, [] {}, encode, [&] { return RawEncrypt(f, data, raw) > 0; }, state.range(0));
}

bool RawDecrypt(TFixture& f, const uint8_t* aEnvelope, int32_t aSize, uint8_t* aOut, size_t aContent) {
  return cxbench::RawCmsDecrypt(f.Cert, f.Key, aEnvelope, size_t(aSize), aOut, aContent);
}

// DecodeData in place of the engine's envelope of the data, each call on a
// fresh copy of it.
void BM_Cx_DecodeData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sealed(data.size() + 8192), buffer, raw(data.size());
  std::memcpy(sealed.data(), data.data(), data.size());
  int32_t size = int32_t(data.size());
  if (f.Encode(f.Engine, sealed.data(), &size, u"Bench User") != 0) return state.SkipWithError("EncodeData failed");
  sealed.resize(size_t(size));
  buffer = sealed;
  const auto decode = [&] {
    int32_t n = int32_t(sealed.size());
    return f.Decode(f.Engine, buffer.data(), &n, nullptr) == 0 && n == int32_t(data.size());
  };
  if (!decode() || std::memcmp(buffer.data(), data.data(), data.size()) != 0)
    return state.SkipWithError("DecodeData failed");
  cxbench::Paired(
      state, [&] { std::memcpy(buffer.data(), sealed.data(), sealed.size()); }, decode,
      [&] { return RawDecrypt(f, sealed.data(), int32_t(sealed.size()), raw.data(), data.size()); }, state.range(0));
}

// ---- peak memory ---------------------------------------------------------------

constexpr int64_t kBig = 64 * kMiB;

// The caller's buffers of the 64 MiB calls, made and touched once: the
// data, the envelope (data and the largest addition), the signature and
// the raw side's output.
struct TBigBuffers {
  std::vector<uint8_t> Data, Envelope, Signature, RawOut;
  int32_t EnvelopeSize = 0;
  TBigBuffers() : Data(size_t(kBig)), Signature(kSignRoom), RawOut(size_t(kBig)) {
    for (size_t i = 0; i < Data.size(); ++i) Data[i] = uint8_t(i * 131 + 17);
  }
};
TBigBuffers& Big() {
  static TBigBuffers big;
  return big;
}

bool SignBig(TFixture& f) {
  TBigBuffers& b = Big();
  b.Signature.resize(kSignRoom);
  int32_t size = 0;
  const bool ok = f.Sign(f.Engine, b.Data.data(), int32_t(kBig), b.Signature.data(), &size, nullptr) == 0;
  b.Signature.resize(ok ? size_t(size) : 0);
  return ok;
}

// The data enveloped for the user in place, in the envelope buffer.
bool EncodeBig(TFixture& f) {
  TBigBuffers& b = Big();
  b.Envelope.resize(size_t(kBig) + size_t(f.MaxAddition(f.Engine)));
  std::memcpy(b.Envelope.data(), b.Data.data(), size_t(kBig));
  b.EnvelopeSize = int32_t(kBig);
  return f.Encode(f.Engine, b.Envelope.data(), &b.EnvelopeSize, u"Bench User") == 0;
}

void BM_PeakMemory_SignData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  cxbench::PeakGrowth(state, kBig, [] { Big().Signature.resize(kSignRoom); return true; }, [&] { return SignBig(f); });
}

void BM_PeakMemory_VerifyData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  TBigBuffers& b = Big();
  char16_t uid[4200];
  cxbench::PeakGrowth(
      state, kBig, [&] { return SignBig(f); },
      [&] {
        uid[0] = 0;
        return f.Verify(f.Engine, b.Data.data(), int32_t(kBig), b.Signature.data(), int32_t(b.Signature.size()),
                        uid) == 0;
      });
}

// The user's engine with its own certificate among the abonents.
CxhubEngine* SignerEngine(TFixture& f) {
  if (!f.EngineSigner) {
    std::error_code ec;
    fs::create_directories(f.Dir / "abuser", ec);
    if (!ec) fs::copy_file(f.Dir / "user.pem", f.Dir / "abuser" / "user.cer", fs::copy_options::overwrite_existing, ec);
    if (!ec) f.EngineSigner = f.Open("abuser", "");
  }
  return f.EngineSigner;
}

// VerifyData of a signature without certificate (CMS_sign with
// CMS_NOCERTS, as a correspondent's software may send it): the engine finds
// the signer by issuer and serial among the abonents, whose folder holds the
// user's certificate here, and checks it through the low-level message
// decoder, which takes the data after the signature.
void BM_PeakMemory_VerifyData_NoCerts(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  TBigBuffers& b = Big();
  CxhubEngine* const engine = SignerEngine(f);
  if (!engine) return state.SkipWithError("the engine with the signer among the abonents not made");
  static const std::vector<uint8_t> bare = [&] {
    std::vector<uint8_t> sig(kSignRoom);
    sig.resize(size_t(cxbench::RawCmsSign(f.Cert, f.Key, b.Data.data(), b.Data.size(),
                                          CMS_DETACHED | CMS_BINARY | CMS_NOATTR | CMS_NOCERTS, sig.data(),
                                          kSignRoom)));
    return sig;
  }();
  if (bare.empty()) return state.SkipWithError("CMS_sign failed");
  char16_t uid[4200];
  cxbench::PeakGrowth(
      state, kBig, [] { return true; },
      [&] {
        uid[0] = 0;
        return f.Verify(engine, b.Data.data(), int32_t(kBig), bare.data(), int32_t(bare.size()), uid) == 0;
      });
}

// RemoveSign of an attached signature of 64 MiB (CMS_sign with, or
// without, the signer's certificate), the signer among the abonents: the
// content left in the caller's buffer, which held the signature.
void PeakRemoveSign(benchmark::State& state, bool aWithCert) {
  CX_NEED_FIXTURE(f);
  TBigBuffers& b = Big();
  CxhubEngine* const engine = SignerEngine(f);
  if (!engine) return state.SkipWithError("the engine with the signer among the abonents not made");
  std::vector<uint8_t> attached(size_t(kBig) + size_t(kSignRoom));
  attached.resize(size_t(cxbench::RawCmsSign(f.Cert, f.Key, b.Data.data(), b.Data.size(),
                                             CMS_BINARY | CMS_NOATTR | (aWithCert ? 0 : CMS_NOCERTS),
                                             attached.data(), int32_t(attached.size()))));
  if (attached.empty()) return state.SkipWithError("CMS_sign failed");
  char16_t uid[4200];
  int32_t size = 0;
  cxbench::PeakGrowth(
      state, kBig,
      [&] {
        b.Envelope.assign(attached.begin(), attached.end());
        size = int32_t(attached.size());
        return true;
      },
      [&] {
        uid[0] = 0;
        return f.Remove(engine, b.Envelope.data(), &size, uid) == 0 && size == int32_t(kBig) &&
               std::memcmp(b.Envelope.data(), b.Data.data(), size_t(kBig)) == 0;
      });
}
void BM_PeakMemory_RemoveSign(benchmark::State& state) { PeakRemoveSign(state, true); }
void BM_PeakMemory_RemoveSign_NoCerts(benchmark::State& state) { PeakRemoveSign(state, false); }

void BM_PeakMemory_DecodeData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  TBigBuffers& b = Big();
  cxbench::PeakGrowth(
      state, kBig, [&] { return EncodeBig(f); },
      [&] {
        int32_t size = b.EnvelopeSize;
        return f.Decode(f.Engine, b.Envelope.data(), &size, nullptr) == 0 && size == int32_t(kBig) &&
               std::memcmp(b.Envelope.data(), b.Data.data(), size_t(kBig)) == 0;
      });
}

// A correspondent's envelope of the 64 MiB made by the openssl command,
// streamed (BER: indefinite lengths, the content in pieces), opened in place
// beside the DER form openssl makes of the same data (envelope_forms.h:
// "time_over_der"). Target: at most twice the data, as the DER form.
void BM_PeakMemory_DecodeData_Streamed(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  TBigBuffers& b = Big();
  static const std::vector<uint8_t> der =
      cxbench::OpensslEnvelope(f.Dir.string(), b.Data, (f.Dir / "user.pem").string(), "");
  static const std::vector<uint8_t> streamed =
      cxbench::OpensslEnvelope(f.Dir.string(), b.Data, (f.Dir / "user.pem").string(), "-stream");
  cxbench::PeakDecodeBesideDer(state, b.Data, streamed, der, b.Envelope, [&](uint8_t* aBuffer, int32_t* aSize) {
    return f.Decode(f.Engine, aBuffer, aSize, nullptr) == 0;
  });
}

// The same envelope opened by raw OpenSSL: decoded, decrypted into a
// memory BIO, the content copied into the caller's buffer.
void BM_PeakMemory_RawCmsDecrypt(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  TBigBuffers& b = Big();
  cxbench::PeakGrowth(
      state, kBig, [&] { return EncodeBig(f); },
      [&] {
        return RawDecrypt(f, b.Envelope.data(), b.EnvelopeSize, b.RawOut.data(), size_t(kBig)) &&
               std::memcmp(b.RawOut.data(), b.Data.data(), size_t(kBig)) == 0;
      });
}

// ---- threads -----------------------------------------------------------------

const std::vector<uint8_t>& ThreadSignature() {
  static const std::vector<uint8_t> sig = EngineSignature(Fixture(), Data(kKiB));
  return sig;
}

void BM_Threads_CmsVerify(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const std::vector<uint8_t>& sig = ThreadSignature();
  if (sig.empty()) return state.SkipWithError("SignData failed");
  for (auto _ : state)
    if (!RawVerify(f, Data(kKiB), sig.data(), int32_t(sig.size()))) return state.SkipWithError("CMS_verify failed");
  state.SetItemsProcessed(state.iterations());
}

void ThreadsVerify(benchmark::State& state, CxhubEngine* aEngine) {
  CX_NEED_FIXTURE(f);
  const std::vector<uint8_t>& sig = ThreadSignature();
  if (sig.empty() || !aEngine) return state.SkipWithError("SignData failed or no handle");
  const auto& data = Data(kKiB);
  char16_t uid[4200];
  for (auto _ : state)
    if (f.Verify(aEngine, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid) != 0)
      return state.SkipWithError("VerifyData failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Threads_VerifyData_SharedHandle(benchmark::State& state) { ThreadsVerify(state, Fixture().Engine); }
void BM_Threads_VerifyData_HandlePerThread(benchmark::State& state) {
  ThreadsVerify(state, Fixture().Handle(state.thread_index()));
}

void BM_ThreadScaling_VerifyData_1KiB(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const std::vector<uint8_t>& sig = ThreadSignature();
  if (sig.empty()) return state.SkipWithError("SignData failed");
  const int threads = int(state.range(0));
  const auto& data = Data(kKiB);
  const auto verify = [&](CxhubEngine* e) {
    char16_t uid[4200];
    uid[0] = 0;
    return f.Verify(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid) == 0;
  };
  std::vector<CxhubEngine*> own;
  for (int t = 0; t < threads; ++t) own.push_back(f.Handle(t));
  for (CxhubEngine* e : own)
    if (!e) return state.SkipWithError("a handle of its own not made");
  cxbench::ScalingAgainstRaw(
      state, [&](int) { return RawVerify(f, data, sig.data(), int32_t(sig.size())); },
      {{"shared", [&](int) { return verify(f.Engine); }}, {"own", [&](int t) { return verify(own[size_t(t)]); }}},
      threads, 0.5);
}

void Threads(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (int t = 1; t <= 8; t *= 2) b->Threads(t);
}

void Once(benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime(); }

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
BENCHMARK(BM_Cx_VerifyData_Crl100k_VsNoCrl)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Cx_VerifyData_Crl100k_VsRawCrl)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Cx_VerifyData_Abonents1000_VsEmpty)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Cx_EncodeData)->Apply(PairedSizes);
BENCHMARK(BM_Cx_DecodeData)->Apply(PairedSizes);
BENCHMARK(BM_PeakMemory_SignData)->Apply(Once);
BENCHMARK(BM_PeakMemory_VerifyData)->Apply(Once);
BENCHMARK(BM_PeakMemory_VerifyData_NoCerts)->Apply(Once);
BENCHMARK(BM_PeakMemory_RemoveSign)->Apply(Once);
BENCHMARK(BM_PeakMemory_RemoveSign_NoCerts)->Apply(Once);
BENCHMARK(BM_PeakMemory_DecodeData)->Apply(Once);
BENCHMARK(BM_PeakMemory_DecodeData_Streamed)->Apply(Once);
BENCHMARK(BM_PeakMemory_RawCmsDecrypt)->Apply(Once);
BENCHMARK(BM_Threads_CmsVerify)->Apply(Threads);
BENCHMARK(BM_Threads_VerifyData_SharedHandle)->Apply(Threads);
BENCHMARK(BM_Threads_VerifyData_HandlePerThread)->Apply(Threads);
BENCHMARK(BM_ThreadScaling_VerifyData_1KiB)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
