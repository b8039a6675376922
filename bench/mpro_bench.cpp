// The Message-PRO engine through the dispatcher (keys cached) next to raw
// CMS_sign / CMS_verify with the same key and certificates, in the same
// run:
//   - BM_Mpro_SignData / BM_Mpro_VerifyData (1 KiB, 1 MiB): each iteration
//     times the dispatcher call and its raw counterpart, in alternating
//     order, by the thread's CPU time (bench/paired.h); the counter "ratio"
//     is ours over raw. Targets: SignData 1 KiB at most 1.1.
//   - BM_Mpro_VerifyData_Crl: VerifyData of 1 KiB by a handle whose CRL
//     folder holds the CA's CRL of 100,000 revoked serials, against raw
//     CMS_verify without a CRL. Target: its ratio at most 1.2 times
//     BM_Mpro_VerifyData's at 1 KiB.
//   - BM_Threads_* (1, 2, 4, 8 threads, wall time, items per second):
//     VerifyData of 1 KiB through one handle shared by the threads and
//     through one handle per thread, next to raw CMS_verify on the same
//     threads.
//   - BM_ThreadScaling_VerifyData_1KiB/8: the same three on 1 and 8
//     threads, each case of ours between two raw runs (bench/
//     thread_scaling.h): the counters shared_over_raw and own_over_raw
//     (8-thread throughput over raw's, target at least 1), shared_scaling,
//     own_scaling and raw_scaling (8 threads over 1), and raw_over_raw (the
//     control). One command runs it with the spread of each figure:
//       taskset -c 0-7 build/release/bin/bench_mpro_bench
//         --benchmark_filter=ThreadScaling --benchmark_repetitions=5
//   - BM_Mpro_DecodeData (1 KiB, 1 MiB): DecodeData in place of the
//     engine's envelope for the user (EncodeData, GOST 28147-89) paired
//     with d2i and CMS_decrypt of the same envelope into a memory BIO, the
//     content then copied into the caller's buffer.
//   - BM_PeakMemory_SignData, BM_PeakMemory_AddSign: SignData (detached)
//     and AddSign (attached, in the caller's buffer) of 64 MiB, once each:
//     the growth of the process's peak resident memory during the call
//     beyond the caller's buffers (counters "growth_MiB" and
//     "growth_of_data"). Target: at most 1/16 of the data.
//   - BM_PeakMemory_DecodeData: DecodeData in place of the engine's
//     envelope of 64 MiB, the same growth. Target: at most twice the data.
//   - BM_PeakMemory_DecodeData_Streamed, _Pem, _StreamedPem: the same for
//     envelopes of the openssl command in its streamed form (BER), in PEM
//     and in PEM of the streamed form, each beside the DER form of the same
//     data (counter "time_over_der"). Targets: at most twice the data, and
//     at most one copy of the data more than the DER form.
//   - BM_FirstVerify_KeyChange: the first VerifyData of a new engine object
//     over the CA and CRL folders of a CA that changed its key 50 times
//     (bench/key_change_set.h: 50 certificates of one CA name, a CRL of
//     each key, the current key's listing 100,000 serials; a signature of
//     a user of the current key), fresh copies of the folders for each
//     call so that nothing read before counts; beside it the same first
//     call of a CryptoAPI engine object over copies of the same folders
//     (the process's CPU time, which a loaded machine does not stretch and
//     which counts an engine's worker threads too; counters "mpro_s",
//     "capi_s" and "ratio", Message-PRO's over CryptoAPI's). Target: Message-PRO within 2 s. The CA files
//     are numbered in the order of the keys, the current key's last: the
//     CryptoAPI engine, which tries the CA certificates in its store's
//     order until one verifies a CRL, checks the large CRL with every key.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "cxhub2x.h"
#include "envelope_forms.h"
#include "key_change_set.h"
#include "mespro3_pki.h"
#include "paired.h"
#include "peak_memory.h"
#include "raw_cms.h"
#include "thread_scaling.h"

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
  decltype(&::AddSign) Add = nullptr;
  decltype(&::EncodeData) Encode = nullptr;
  decltype(&::DecodeData) Decode = nullptr;
  decltype(&::GetMaxSignatureLength) MaxSignature = nullptr;
  CxhubEngine* Engine = nullptr;
  cxtest::TTempFolder Dir;
  std::vector<uint8_t> SigKiB, SigMiB;

  std::vector<CxhubEngine*> PerThread;
  std::mutex PerThreadLock;

  // With aCrl, the CRL folder holds that CRL (DER) as its only file.
  explicit THost(const std::vector<uint8_t>* aCrl = nullptr) {
    namespace fs = std::filesystem;
    const mptest::Pki& pki = mptest::Pki::Get();
    for (const char* d : {"keys", "certs", "ca", "crl"}) fs::create_directories(Dir / d);
    if (aCrl)
      std::ofstream(Dir / "crl/big.crl", std::ios::binary)
          .write(reinterpret_cast<const char*>(aCrl->data()), std::streamsize(aCrl->size()));
    fs::copy_file(pki / "pse/Ivanov.key", Dir / "keys/Ivanov.key");
    fs::copy_file(pki / "Ivanov.pem", Dir / "self.pem");
    fs::copy_file(pki / "ca.pem", Dir / "ca/ca.cer");
    Lib = dlopen((BenchBinDir() + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return;
    Init = reinterpret_cast<decltype(Init)>(dlsym(Lib, "InitCryptoEngine"));
    Set = reinterpret_cast<decltype(Set)>(dlsym(Lib, "SetCryptoParamValue"));
    Sign = reinterpret_cast<decltype(Sign)>(dlsym(Lib, "SignData"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    Add = reinterpret_cast<decltype(Add)>(dlsym(Lib, "AddSign"));
    Encode = reinterpret_cast<decltype(Encode)>(dlsym(Lib, "EncodeData"));
    Decode = reinterpret_cast<decltype(Decode)>(dlsym(Lib, "DecodeData"));
    MaxSignature = reinterpret_cast<decltype(MaxSignature)>(dlsym(Lib, "GetMaxSignatureLength"));
    Engine = NewHandle();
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
  CxhubEngine* NewHandle() {
    CxhubEngine* e = Init(u"M-Pro v2.x");
    auto set = [&](int32_t i, const std::string& v) { Set(e, i, std::u16string(v.begin(), v.end()).c_str()); };
    set(1, Dir / "self.pem");
    set(2, Dir / "certs");
    set(3, Dir / "keys");
    set(25, Dir / "ca");
    set(26, Dir / "crl");
    set(22, "3600");
    return e;
  }
  // A handle of its own for each benchmark thread (same settings).
  CxhubEngine* Handle(int aThread) {
    std::lock_guard<std::mutex> lock(PerThreadLock);
    while (int(PerThread.size()) <= aThread) PerThread.push_back(NewHandle());
    return PerThread[size_t(aThread)];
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

// The CA's CRL of kRevoked serials (none of them the user's), signed with
// the CA's key; DER.
constexpr int kRevoked = 100000;
std::vector<uint8_t> MakeBigCrl() {
  TRaw& r = Raw();
  const mptest::Pki& pki = mptest::Pki::Get();
  std::vector<uint8_t> der;
  FILE* f = fopen((pki / "ca.key").c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  f = fopen((pki / "ca.pem").c_str(), "r");
  X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  X509_CRL* crl = X509_CRL_new();
  if (key && ca && crl && r.Engine) {
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 30L * 86400);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (int i = 0; i < kRevoked; ++i) {
      X509_REVOKED* rev = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      ASN1_INTEGER_set(serial, 0x100000 + i);
      X509_REVOKED_set_serialNumber(rev, serial);
      X509_REVOKED_set_revocationDate(rev, now);
      X509_CRL_add0_revoked(crl, rev);
      ASN1_INTEGER_free(serial);
    }
    X509_CRL_sort(crl);
    const EVP_MD* md = ENGINE_get_digest(r.Engine, NID_id_GostR3411_94);
    if (md && X509_CRL_sign(crl, key, md) > 0) {
      unsigned char* p = nullptr;
      int n = i2d_X509_CRL(crl, &p);
      if (n > 0) der.assign(p, p + n);
      OPENSSL_free(p);
    }
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
  }
  X509_CRL_free(crl);
  X509_free(ca);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return der;
}
const std::vector<uint8_t>& BigCrl() {
  static const std::vector<uint8_t> crl = MakeBigCrl();
  return crl;
}
THost& CrlHost() {
  static THost host(&BigCrl());
  return host;
}

bool RawSign(const std::vector<uint8_t>& d) {
  TRaw& r = Raw();
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS;
  BIO* in = BIO_new_mem_buf(d.data(), int(d.size()));
  CMS_ContentInfo* cms = CMS_sign(r.Cert, r.Key, nullptr, in, flags);
  unsigned char* der = nullptr;
  const int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return n > 0;
}

bool RawVerify(const std::vector<uint8_t>& d, const std::vector<uint8_t>& sig) {
  TRaw& r = Raw();
  const unsigned char* p = sig.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(sig.size()));
  BIO* in = BIO_new_mem_buf(d.data(), int(d.size()));
  const bool ok = cms && CMS_verify(cms, r.Certs, r.Store, in, nullptr, CMS_BINARY) == 1;
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  ERR_clear_error();
  return ok;
}

void BM_Mpro_SignData(benchmark::State& state) {
  THost& h = Host();
  TRaw& r = Raw();
  if (!h.Engine || !r.Key) return state.SkipWithError("the Message-PRO engine, mespro3.so or GOST is not available");
  const auto& d = Data(size_t(state.range(0)));
  std::vector<uint8_t> sig(9216);
  cxbench::Paired(
      state, [] {},
      [&] {
        int32_t n = 9216;
        return h.Sign(h.Engine, d.data(), int32_t(d.size()), sig.data(), &n, nullptr) == 0;
      },
      [&] { return RawSign(d); }, int64_t(d.size()));
}

void VerifyPaired(benchmark::State& state, THost& h) {
  TRaw& r = Raw();
  if (!h.Engine || !r.Key) return state.SkipWithError("the Message-PRO engine, mespro3.so or GOST is not available");
  const auto& d = Data(size_t(state.range(0)));
  const auto& sig = state.range(0) == 1024 ? h.SigKiB : h.SigMiB;
  char16_t uid[800];
  cxbench::Paired(
      state, [] {},
      [&] { return h.Verify(h.Engine, d.data(), int32_t(d.size()), sig.data(), int32_t(sig.size()), uid) == 0; },
      [&] { return RawVerify(d, sig); }, int64_t(d.size()));
}
void BM_Mpro_VerifyData(benchmark::State& state) { VerifyPaired(state, Host()); }
void BM_Mpro_VerifyData_Crl(benchmark::State& state) {
  if (BigCrl().empty()) return state.SkipWithError("the CRL could not be made");
  state.counters["crl_kb"] = double(BigCrl().size()) / 1024;
  VerifyPaired(state, CrlHost());
}

// The engine's envelope of aData for the user (EncodeData in a buffer with
// the room of one recipient); empty when it fails.
std::vector<uint8_t> Envelope(THost& h, const std::vector<uint8_t>& aData) {
  std::vector<uint8_t> env(aData.size() + 1024);
  std::memcpy(env.data(), aData.data(), aData.size());
  int32_t size = int32_t(aData.size());
  if (!h.Encode || h.Encode(h.Engine, env.data(), &size, u"") != 0) return {};
  env.resize(size_t(size));
  return env;
}

void BM_Mpro_DecodeData(benchmark::State& state) {
  THost& h = Host();
  TRaw& r = Raw();
  if (!h.Engine || !h.Decode || !r.Key) return state.SkipWithError("the Message-PRO engine, mespro3.so or GOST is not available");
  const auto& d = Data(size_t(state.range(0)));
  const std::vector<uint8_t> sealed = Envelope(h, d);
  if (sealed.empty()) return state.SkipWithError("EncodeData failed");
  std::vector<uint8_t> buffer = sealed, raw(d.size());
  char16_t uid[800];
  const auto decode = [&] {
    int32_t n = int32_t(sealed.size());
    return h.Decode(h.Engine, buffer.data(), &n, uid) == 0 && n == int32_t(d.size());
  };
  if (!decode() || std::memcmp(buffer.data(), d.data(), d.size()) != 0) return state.SkipWithError("DecodeData failed");
  cxbench::Paired(
      state, [&] { std::memcpy(buffer.data(), sealed.data(), sealed.size()); }, decode,
      [&] { return cxbench::RawCmsDecrypt(r.Cert, r.Key, sealed.data(), sealed.size(), raw.data(), raw.size()); }, int64_t(d.size()));
}

// ---- peak memory ----

constexpr int64_t kBig = int64_t(64) << 20;
const std::vector<uint8_t>& BigData() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(static_cast<size_t>(kBig));
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 17);
    return d;
  }();
  return data;
}

void BM_PeakMemory_SignData(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine) return state.SkipWithError("the Message-PRO engine or mespro3.so is not available");
  const auto& d = BigData();
  std::vector<uint8_t> sig;
  cxbench::PeakGrowth(
      state, kBig, [&] { sig.assign(9216, 0); return true; },
      [&] {
        int32_t n = 9216;
        return h.Sign(h.Engine, d.data(), int32_t(d.size()), sig.data(), &n, nullptr) == 0;
      });
}

// The attached form, signed where the data is: the caller's buffer holds
// the data and the signature's room, filled before the call.
void BM_PeakMemory_AddSign(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine || !h.Add || !h.MaxSignature)
    return state.SkipWithError("the Message-PRO engine or mespro3.so is not available");
  const auto& d = BigData();
  std::vector<uint8_t> buffer;
  int32_t size = 0;
  cxbench::PeakGrowth(
      state, kBig,
      [&] {
        buffer.assign(d.size() + size_t(h.MaxSignature(h.Engine)), 0);
        std::memcpy(buffer.data(), d.data(), d.size());
        size = int32_t(d.size());
        return true;
      },
      [&] { return h.Add(h.Engine, buffer.data(), &size, nullptr) == 0 && size > int32_t(d.size()); });
}

// The engine's envelope of the data opened where it lies, the buffer
// filled with a fresh copy before each call.
void BM_PeakMemory_DecodeData(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine || !h.Decode) return state.SkipWithError("the Message-PRO engine or mespro3.so is not available");
  const auto& d = BigData();
  const std::vector<uint8_t> sealed = Envelope(h, d);
  if (sealed.empty()) return state.SkipWithError("EncodeData failed");
  std::vector<uint8_t> buffer(sealed.size());
  char16_t uid[800];
  cxbench::PeakGrowth(
      state, kBig,
      [&] {
        std::memcpy(buffer.data(), sealed.data(), sealed.size());
        return true;
      },
      [&] {
        int32_t n = int32_t(sealed.size());
        return h.Decode(h.Engine, buffer.data(), &n, uid) == 0 && n == int32_t(kBig) &&
               std::memcmp(buffer.data(), d.data(), d.size()) == 0;
      });
}

// A correspondent's envelope of the 64 MiB made by the openssl command,
// streamed (BER: indefinite lengths, the content in pieces) or in PEM,
// opened in place beside the DER form openssl makes of the same data
// (envelope_forms.h: "time_over_der").
void PeakDecodeForm(benchmark::State& state, const char* aOptions) {
  THost& h = Host();
  if (!h.Engine || !h.Decode) return state.SkipWithError("the Message-PRO engine or mespro3.so is not available");
  const auto& d = BigData();
  const std::string recipient = h.Dir / "self.pem";
  static const std::vector<uint8_t> der = cxbench::OpensslEnvelope(h.Dir.Path(), d, recipient, "");
  const std::vector<uint8_t> form = cxbench::OpensslEnvelope(h.Dir.Path(), d, recipient, aOptions);
  std::vector<uint8_t> buffer;
  char16_t uid[800];
  cxbench::PeakDecodeBesideDer(state, d, form, der, buffer, [&](uint8_t* aBuffer, int32_t* aSize) {
    return h.Decode(h.Engine, aBuffer, aSize, uid) == 0;
  });
}
void BM_PeakMemory_DecodeData_Streamed(benchmark::State& state) { PeakDecodeForm(state, "-stream"); }
void BM_PeakMemory_DecodeData_Pem(benchmark::State& state) { PeakDecodeForm(state, "-outform PEM"); }
void BM_PeakMemory_DecodeData_StreamedPem(benchmark::State& state) { PeakDecodeForm(state, "-stream -outform PEM"); }

// ---- threads ----

void BM_Threads_CmsVerify(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine || !Raw().Key) return state.SkipWithError("not available");
  const auto& d = Data(1024);
  for (auto _ : state)
    if (!RawVerify(d, h.SigKiB)) return state.SkipWithError("CMS_verify failed");
  state.SetItemsProcessed(state.iterations());
}
void ThreadsVerify(benchmark::State& state, CxhubEngine* aEngine) {
  THost& h = Host();
  if (!aEngine) return state.SkipWithError("no engine handle");
  const auto& d = Data(1024);
  char16_t uid[800];
  for (auto _ : state)
    if (h.Verify(aEngine, d.data(), int32_t(d.size()), h.SigKiB.data(), int32_t(h.SigKiB.size()), uid) != 0)
      return state.SkipWithError("VerifyData failed");
  state.SetItemsProcessed(state.iterations());
}
void BM_Threads_Mpro_VerifyData_SharedHandle(benchmark::State& state) { ThreadsVerify(state, Host().Engine); }
void BM_Threads_Mpro_VerifyData_HandlePerThread(benchmark::State& state) {
  ThreadsVerify(state, Host().Engine ? Host().Handle(state.thread_index()) : nullptr);
}

void BM_ThreadScaling_VerifyData_1KiB(benchmark::State& state) {
  THost& h = Host();
  if (!h.Engine || !Raw().Key) return state.SkipWithError("not available");
  const int threads = int(state.range(0));
  std::vector<CxhubEngine*> own;
  for (int t = 0; t < threads; ++t) own.push_back(h.Handle(t));
  const auto& d = Data(1024);
  auto verify = [&](CxhubEngine* e) {
    char16_t uid[800];
    return h.Verify(e, d.data(), int32_t(d.size()), h.SigKiB.data(), int32_t(h.SigKiB.size()), uid) == 0;
  };
  cxbench::ScalingAgainstRaw(
      state, [&](int) { return RawVerify(d, h.SigKiB); },
      {{"shared", [&](int) { return verify(h.Engine); }}, {"own", [&](int t) { return verify(own[size_t(t)]); }}},
      threads, 0.5);
}

// ---- the first verification over a CA of many keys ----

struct TKeyChangeHost {
  void* Lib = nullptr;
  decltype(&::InitCryptoEngine) Init = nullptr;
  decltype(&::DoneCryptoEngine) Done = nullptr;
  decltype(&::SetCryptoParamValue) Set = nullptr;
  decltype(&::VerifyData) Verify = nullptr;
  cxtest::TTempFolder Dir{"cx_keychange_"};
  std::unique_ptr<cxbench::TKeyChangeSet> Files;
  std::string Error;
  int Runs = 0;

  static constexpr const char* kProvider = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

  TKeyChangeHost() {
    namespace fs = std::filesystem;
    Files = std::make_unique<cxbench::TKeyChangeSet>(fs::path(Dir.Path()) / "set");
    Error = Files->Error();
    if (!Error.empty()) return;
    // The user's key in the CryptoAPI stand-in's own home under the folder.
    setenv("CX_CAPI_HOME", (Dir / "capi_home").c_str(), 1);
    const fs::path set = Files->Dir();
    const std::string seed = "'" + BenchBinDir() + "/capitool' import --provider '" + kProvider +
                             "' --container 'Key Change User' --key '" + (set / "user.key").string() + "' --cert '" +
                             (set / "user.pem").string() + "' >/dev/null 2>&1";
    if (std::system(seed.c_str()) != 0) Error = "capitool could not seed the CryptoAPI key";
    fs::create_directories(set / "ab");
    Lib = dlopen((BenchBinDir() + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) {
      Error = "cxhub2x.so not loaded";
      return;
    }
    Init = reinterpret_cast<decltype(Init)>(dlsym(Lib, "InitCryptoEngine"));
    Done = reinterpret_cast<decltype(Done)>(dlsym(Lib, "DoneCryptoEngine"));
    Set = reinterpret_cast<decltype(Set)>(dlsym(Lib, "SetCryptoParamValue"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    if (!Init || !Done || !Set || !Verify) Error = "dispatcher entries missing";
  }

  // Fresh copies of the CA and CRL folders (new names: no cache of a file
  // read before stands for them).
  std::filesystem::path FreshFolders() {
    namespace fs = std::filesystem;
    const fs::path run = fs::path(Dir.Path()) / ("run" + std::to_string(++Runs));
    fs::create_directories(run);
    fs::copy(Files->Dir() / "ca", run / "ca");
    fs::copy(Files->Dir() / "crl", run / "crl");
    return run;
  }

  CxhubEngine* Open(const char16_t* aType, const std::vector<std::pair<int32_t, std::string>>& aParams) {
    CxhubEngine* e = Init(aType);
    if (!e) return nullptr;
    for (const auto& [n, v] : aParams)
      if (Set(e, n, std::u16string(v.begin(), v.end()).c_str()) != 0) {
        Done(e);
        return nullptr;
      }
    return e;
  }
  CxhubEngine* OpenMpro(const std::filesystem::path& aRun) {
    const auto set = Files->Dir();
    return Open(u"M-Pro v2.x", {{1, set / "user.pem"},
                                {2, set / "certs"},
                                {3, set / "keys"},
                                {25, aRun / "ca"},
                                {26, aRun / "crl"},
                                {22, "3600"}});
  }
  CxhubEngine* OpenCapi(const std::filesystem::path& aRun) {
    const auto set = Files->Dir();
    return Open(u"Ms Crypto API 2.0", {{1, kProvider},
                                       {3, set / "user.pem"},
                                       {4, aRun / "ca"},
                                       {5, set / "ab"},
                                       {7, "GOST_28147"},
                                       {9, "3600"},
                                       {10, "3600"},
                                       {22, "CN"},
                                       {23, "CN"},
                                       {36, "NO"},
                                       {24, aRun / "crl"}});
  }
  static double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }
  // The process's CPU time in the first VerifyData of a new engine object
  // over fresh folders; negative when it did not answer 0.
  template <class O>
  double FirstVerify(O aOpen) {
    const auto run = FreshFolders();
    CxhubEngine* e = aOpen(run);
    if (!e) return -1;
    char16_t uid[800];
    const auto& d = Files->Data();
    const auto& sig = Files->Signature();
    const double t0 = ProcessSeconds();
    const int32_t r = Verify(e, d.data(), int32_t(d.size()), sig.data(), int32_t(sig.size()), uid);
    const double t = ProcessSeconds() - t0;
    Done(e);
    std::error_code ec;
    std::filesystem::remove_all(run, ec);
    return r == 0 ? t : -1;
  }
};

void BM_FirstVerify_KeyChange(benchmark::State& state) {
  static TKeyChangeHost host;
  if (!host.Error.empty()) return state.SkipWithError(host.Error.c_str());
  double mpro = 0, capi = 0;
  bool capiFirst = false;
  for (auto _ : state) {
    double m = 0, c = 0;
    if (capiFirst) c = host.FirstVerify([&](const auto& r) { return host.OpenCapi(r); });
    m = host.FirstVerify([&](const auto& r) { return host.OpenMpro(r); });
    if (!capiFirst) c = host.FirstVerify([&](const auto& r) { return host.OpenCapi(r); });
    capiFirst = !capiFirst;
    if (m < 0) return state.SkipWithError("Message-PRO's VerifyData did not answer 0");
    if (c < 0) return state.SkipWithError("CryptoAPI's VerifyData did not answer 0");
    mpro += m;
    capi += c;
    state.SetIterationTime(m);
  }
  const double n = double(state.iterations());
  state.counters["mpro_s"] = mpro / n;
  state.counters["capi_s"] = capi / n;
  if (capi > 0) state.counters["ratio"] = mpro / capi;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseManualTime();
}
void Threads(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (int t = 1; t <= 8; t *= 2) b->Threads(t);
}

// The handles and hosts made before the threads start (a benchmark's
// threads would otherwise race to make them).
void Warm(const benchmark::State&) {
  Host();
  Raw();
}

BENCHMARK(BM_Mpro_SignData)->Apply(Sizes);
BENCHMARK(BM_Mpro_VerifyData)->Apply(Sizes);
BENCHMARK(BM_Mpro_DecodeData)->Apply(Sizes);
BENCHMARK(BM_Threads_CmsVerify)->Apply(Threads)->Setup(Warm);
BENCHMARK(BM_Threads_Mpro_VerifyData_SharedHandle)->Apply(Threads)->Setup(Warm);
BENCHMARK(BM_Threads_Mpro_VerifyData_HandlePerThread)->Apply(Threads)->Setup(Warm);
BENCHMARK(BM_ThreadScaling_VerifyData_1KiB)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PeakMemory_SignData)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PeakMemory_AddSign)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PeakMemory_DecodeData)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PeakMemory_DecodeData_Streamed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PeakMemory_DecodeData_Pem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PeakMemory_DecodeData_StreamedPem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Mpro_VerifyData_Crl)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_FirstVerify_KeyChange)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
