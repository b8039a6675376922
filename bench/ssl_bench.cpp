// The OpenSSL engine through the dispatcher next to the same work done with
// raw OpenSSL calls in the same run, with an RSA-2048 key that the engine
// makes (GenerateNewSEK) and a certificate from a small CA, at 1 KiB and
// 1 MiB:
//   - SignData in sign mode "4" against CMS_sign(DETACHED|BINARY) and i2d,
//     with the same key, certificate and (default) digest;
//   - VerifyData against CMS_verify with a store holding the CA;
//   - EncodeData and DecodeData (RC4, one recipient) against the same
//     envelope made and opened with MD5, RSA_public_encrypt and RC4;
//   - HashData with the default method "SHA" (SHA-0, computed by the
//     engine) against OpenSSL's SHA1 of the same data;
//   - with the CA's CRL of 0, 1,000, 10,000 and 100,000 revoked serials in
//     the CRL folder (made once, in this process): VerifyData against
//     CMS_verify with the CA and the CRL in its store and
//     X509_V_FLAG_CRL_CHECK, VerifyData alone (BM_Cx_VerifyData_CrlAlone:
//     its time against the CRL's size), and EncodeData (whose recipient is
//     checked against the CA and the CRL) against the raw envelope, at
//     1 KiB.
//   - on 1, 2, 4 and 8 threads (BM_Threads_*): VerifyData of 1 KiB through
//     one handle shared by the threads and through one handle per thread,
//     next to CMS_verify on the same threads (wall time, items per second).
// BM_Raw_* run the raw calls alone. BM_Cx_* time the dispatcher call and,
// in the same iteration (in alternating order), its raw counterpart, by the
// thread's CPU time; the counter "ratio" is the dispatcher's time over the
// raw time, "raw_ms" the raw time per call. Target: ratio within 1.1 at 1 MiB; the 1 KiB figures
// are reported only.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "cxhub2x.h"
#include "mini_ca.h"
#include "paired.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr long kUserSerial = 0x83;
constexpr char kUserUID[] = "83";
// Revoked serials in the CRL benchmarks' CRLs; none is the user's.
constexpr long kFirstRevoked = 0x10000;
constexpr int32_t kSignRoom = 3072;
// Envelope room for one recipient: the data + 1079 + 24.
constexpr size_t kEnvelopeRoom = 1079 + 24;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

const std::vector<uint8_t>& Data(int64_t aSize) {
  static const std::vector<uint8_t> mib = [] {
    std::vector<uint8_t> d(static_cast<size_t>(kMiB));
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 17);
    return d;
  }();
  static const std::vector<uint8_t> kib(mib.begin(), mib.begin() + kKiB);
  return aSize == kMiB ? mib : kib;
}

// One OpenSSL engine behind the dispatcher, its key and certificate, and
// the same key, certificate and CA for the raw calls. With aRevoked >= 0
// the CA's CRL of that many revoked serials is in the engine's CRL folder
// and in the raw calls' store, whose checks then include it.
struct TFixture {
  long Revoked = -1;
  std::string Error;
  fs::path Dir;
  void* Lib = nullptr;
  CxhubEngine* Engine = nullptr;
  decltype(&::SignData) Sign = nullptr;
  decltype(&::VerifyData) Verify = nullptr;
  decltype(&::EncodeData) Encode = nullptr;
  decltype(&::DecodeData) Decode = nullptr;
  decltype(&::HashData) Hash = nullptr;
  cxdemo::TMiniCa Ca{"Bench CA"};
  EVP_PKEY* Key = nullptr;
  RSA* Rsa = nullptr;
  X509* Cert = nullptr;
  X509_STORE* Store = nullptr;

  explicit TFixture(long aRevoked = -1) : Revoked(aRevoked) { Error = Setup(); }
  ~TFixture() {
    for (CxhubEngine* e : Handles)
      if (e) reinterpret_cast<decltype(&::DoneCryptoEngine)>(dlsym(Lib, "DoneCryptoEngine"))(e);
    if (Engine) reinterpret_cast<decltype(&::DoneCryptoEngine)>(dlsym(Lib, "DoneCryptoEngine"))(Engine);
    X509_STORE_free(Store);
    X509_free(Cert);
    RSA_free(Rsa);
    EVP_PKEY_free(Key);
    if (!Dir.empty()) fs::remove_all(Dir);
    if (Lib) dlclose(Lib);
  }

  template <class F>
  F Bind(const char* aName) {
    return reinterpret_cast<F>(dlsym(Lib, aName));
  }

  // The parameters of the benchmarks' engines (after the key is made).
  // Long key-cache time-outs: the key file is read once.
  bool Configure(CxhubEngine* aEngine) {
    auto set = Bind<decltype(&::SetCryptoParamValue)>("SetCryptoParamValue");
    auto param = [&](int32_t n, const std::string& v) { return set(aEngine, n, U16(v).c_str()) == 0; };
    return param(1, (Dir / "keys").string() + "/") && param(2, (Dir / "self.cer").string()) &&
           param(3, (Dir / "ab").string()) && param(4, (Dir / "ca").string()) &&
           param(5, (Dir / "crl").string()) && param(22, "4") && param(10, "3600") &&
           param(11, "3600") && param(8, "RC4") && param(9, kUserUID);
  }

  // Another engine handle with the same parameters: the handle of thread
  // aIndex, made on its first use.
  std::mutex HandlesMutex;
  std::vector<CxhubEngine*> Handles;
  CxhubEngine* Handle(int aIndex) {
    std::lock_guard<std::mutex> lock(HandlesMutex);
    while (int(Handles.size()) <= aIndex) {
      CxhubEngine* e = Bind<decltype(&::InitCryptoEngine)>("InitCryptoEngine")(u"OpenSSL");
      if (e && !Configure(e)) {
        Bind<decltype(&::DoneCryptoEngine)>("DoneCryptoEngine")(e);
        e = nullptr;
      }
      Handles.push_back(e);
    }
    return Handles[size_t(aIndex)];
  }

  std::string Setup() {
    if (!Ca.Ok()) return "the CA could not be made";
    char tmpl[] = "/tmp/sslbenchXXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    Dir = tmpl;
    for (const char* sub : {"keys", "ab", "ca", "crl"}) fs::create_directories(Dir / sub);
    Lib = dlopen((BenchBinDir() + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return "cxhub2x.so not loaded";
    auto set = Bind<decltype(&::SetCryptoParamValue)>("SetCryptoParamValue");
    Sign = Bind<decltype(Sign)>("SignData");
    Verify = Bind<decltype(Verify)>("VerifyData");
    Encode = Bind<decltype(Encode)>("EncodeData");
    Decode = Bind<decltype(Decode)>("DecodeData");
    Hash = Bind<decltype(Hash)>("HashData");
    Engine = Bind<decltype(&::InitCryptoEngine)>("InitCryptoEngine")(u"OpenSSL");
    if (!Engine) return "no \"OpenSSL\" engine";
    auto param = [&](int32_t n, const std::string& v) { return set(Engine, n, U16(v).c_str()) == 0; };
    // The engine makes the key and its request.
    if (!param(12, "2048") || !param(13, "Bench User") || !param(20, (Dir / "new.req").string()) ||
        !param(21, (Dir / "keys").string() + "/"))
      return "parameters refused";
    if (Bind<decltype(&::GenerateNewSEK)>("GenerateNewSEK")(Engine) != 0) return "GenerateNewSEK failed";
    Cert = Ca.Issue(ReadText(Dir / "new.req"), kUserSerial, 365);
    if (!Cert) return "the request could not be certified";
    WriteText(Dir / "self.cer", cxdemo::Der(Cert));
    WriteText(Dir / "ca" / "ca1.cer", cxdemo::Der(Ca.Certificate()));
    std::string crlDer;
    if (Revoked >= 0) {
      crlDer = Ca.Crl(kFirstRevoked, Revoked, 30);
      if (crlDer.empty()) return "the CRL could not be made";
      WriteText(Dir / "crl" / "ca1.crl", crlDer);
    }
    if (!Configure(Engine)) return "parameters refused";
    // The same key for the raw calls, from the engine's key file.
    const std::vector<unsigned char> der = cxdemo::Base64Decode(ReadText(Dir / "keys" / "new.key"));
    const unsigned char* p = der.data();
    Key = der.empty() ? nullptr : d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    Rsa = Key ? EVP_PKEY_get1_RSA(Key) : nullptr;
    if (!Rsa) return "the engine's key file could not be read";
    if (RSA_size(Rsa) != 256) return "the key is not RSA-2048";
    Store = X509_STORE_new();
    if (!Store || X509_STORE_add_cert(Store, Ca.Certificate()) != 1) return "no CA store";
    if (Revoked >= 0) {
      const unsigned char* c = reinterpret_cast<const unsigned char*>(crlDer.data());
      X509_CRL* crl = d2i_X509_CRL(nullptr, &c, long(crlDer.size()));
      const bool added = crl && X509_STORE_add_crl(Store, crl) == 1;
      X509_CRL_free(crl);
      if (!added || X509_STORE_set_flags(Store, X509_V_FLAG_CRL_CHECK) != 1) return "no CRL in the store";
    }
    return {};
  }
};

std::mutex gFixturesMutex;  // the thread benchmarks ask from several threads
std::map<long, std::unique_ptr<TFixture>> gFixtures;

TFixture& Fixture(long aRevoked = -1) {
  std::lock_guard<std::mutex> lock(gFixturesMutex);
  std::unique_ptr<TFixture>& f = gFixtures[aRevoked];
  if (!f) f = std::make_unique<TFixture>(aRevoked);
  return *f;
}

// ---- raw counterparts -----------------------------------------------------

// CMS_sign(DETACHED|BINARY) and its DER form; the data read in place.
int32_t RawSign(TFixture& f, const std::vector<uint8_t>& aData, uint8_t* aOut) {
  BIO* in = BIO_new_mem_buf(aData.data(), int(aData.size()));
  CMS_ContentInfo* cms = in ? CMS_sign(f.Cert, f.Key, nullptr, in, CMS_DETACHED | CMS_BINARY)
                            : nullptr;
  int32_t len = 0;
  if (cms && i2d_CMS_ContentInfo(cms, nullptr) <= kSignRoom) {
    unsigned char* p = aOut;
    len = i2d_CMS_ContentInfo(cms, &p);
  }
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return len;
}

bool RawVerify(TFixture& f, const std::vector<uint8_t>& aData, const uint8_t* aSig, int32_t aLen) {
  const unsigned char* p = aSig;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, aLen);
  BIO* in = BIO_new_mem_buf(aData.data(), int(aData.size()));
  const bool ok = cms && in && CMS_verify(cms, nullptr, f.Store, in, nullptr, CMS_BINARY) == 1;
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return ok;
}

// The engine's RC4 envelope for one recipient: count, method, UID and zero
// byte, block length, RSA block of (session key, MD5 of the data), the
// ciphertext, the ciphertext's offset.
int32_t RawEncode(TFixture& f, const std::vector<uint8_t>& aData, uint8_t* aOut) {
  unsigned char block[32];
  if (RAND_bytes(block, 16) != 1) return 0;
  MD5(aData.data(), aData.size(), block + 16);
  const int32_t rsaLen = RSA_size(f.Rsa);
  const int32_t uidLen = int32_t(sizeof kUserUID);
  const int32_t offset = 8 + uidLen + 4 + rsaLen;
  auto put = [](uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); };
  put(aOut, 1);
  put(aOut + 4, 1);
  std::memcpy(aOut + 8, kUserUID, size_t(uidLen));
  put(aOut + 8 + uidLen, rsaLen);
  if (RSA_public_encrypt(32, block, aOut + 12 + uidLen, f.Rsa, RSA_PKCS1_PADDING) != rsaLen)
    return 0;
  RC4_KEY key;
  RC4_set_key(&key, 16, block);
  RC4(&key, aData.size(), aData.data(), aOut + offset);
  put(aOut + offset + int32_t(aData.size()), offset);
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
  return offset + int32_t(aData.size()) + 4;
}

// Opens what RawEncode made; the data's length, or -1.
int32_t RawDecode(TFixture& f, const uint8_t* aEnv, int32_t aSize, uint8_t* aOut) {
  int32_t offset = 0;
  std::memcpy(&offset, aEnv + aSize - 4, 4);
  const int32_t uidLen = int32_t(sizeof kUserUID);
  unsigned char block[256];
  if (RSA_private_decrypt(RSA_size(f.Rsa), aEnv + 12 + uidLen, block, f.Rsa,
                          RSA_PKCS1_PADDING) != 32)
    return -1;
  const int32_t n = aSize - offset - 4;
  RC4_KEY key;
  RC4_set_key(&key, 16, block);
  RC4(&key, size_t(n), aEnv + offset, aOut);
  unsigned char digest[16];
  MD5(aOut, size_t(n), digest);
  const bool ok = std::memcmp(digest, block + 16, 16) == 0;
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
  return ok ? n : -1;
}

// ---- timing ---------------------------------------------------------------

// Both sides in the same iteration (paired.h); range(0) is the data size.
template <class P, class C, class R>
void Paired(benchmark::State& state, P aPrepare, C aCx, R aRaw) {
  cxbench::Paired(state, aPrepare, aCx, aRaw, state.range(0));
}

#define CX_NEED_FIXTURE(f)                                   \
  TFixture& f = Fixture();                                   \
  if (!f.Error.empty()) return state.SkipWithError(f.Error.c_str())

// ---- signatures -----------------------------------------------------------

void BM_Raw_CmsSign(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom);
  for (auto _ : state)
    if (RawSign(f, data, sig.data()) <= 0) return state.SkipWithError("CMS_sign failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_SignData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom), rawSig(kSignRoom);
  Paired(
      state, [] {},
      [&] {
        int32_t size = kSignRoom;
        return f.Sign(f.Engine, data.data(), int32_t(data.size()), sig.data(), &size, nullptr) == 0;
      },
      [&] { return RawSign(f, data, rawSig.data()) > 0; });
}

// One signature of the data, made by the engine.
std::vector<uint8_t> EngineSignature(TFixture& f, const std::vector<uint8_t>& aData) {
  std::vector<uint8_t> sig(kSignRoom);
  int32_t size = kSignRoom;
  if (f.Sign(f.Engine, aData.data(), int32_t(aData.size()), sig.data(), &size, nullptr) != 0) return {};
  sig.resize(size_t(size));
  return sig;
}

void BM_Raw_CmsVerify(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  for (auto _ : state)
    if (!RawVerify(f, data, sig.data(), int32_t(sig.size())))
      return state.SkipWithError("CMS_verify failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_VerifyData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  char16_t uid[51];
  Paired(
      state, [] {},
      [&] {
        return f.Verify(f.Engine, data.data(), int32_t(data.size()), sig.data(),
                        int32_t(sig.size()), uid) == 0;
      },
      [&] { return RawVerify(f, data, sig.data(), int32_t(sig.size())); });
}

// ---- envelopes ------------------------------------------------------------

void BM_Raw_EnvelopeEncode(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> env(data.size() + kEnvelopeRoom);
  for (auto _ : state)
    if (RawEncode(f, data, env.data()) <= 0) return state.SkipWithError("raw envelope failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_EncodeData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> buf(data.size() + kEnvelopeRoom), env(data.size() + kEnvelopeRoom);
  Paired(
      state, [&] { std::memcpy(buf.data(), data.data(), data.size()); },
      [&] {
        int32_t size = int32_t(data.size());
        return f.Encode(f.Engine, buf.data(), &size, nullptr) == 0;
      },
      [&] { return RawEncode(f, data, env.data()) > 0; });
}

void BM_Raw_EnvelopeDecode(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> env(data.size() + kEnvelopeRoom), out(data.size());
  const int32_t size = RawEncode(f, data, env.data());
  for (auto _ : state)
    if (RawDecode(f, env.data(), size, out.data()) != int32_t(data.size()))
      return state.SkipWithError("raw envelope not opened");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_DecodeData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  // The engine's envelope, opened in place: a fresh copy before each call.
  std::vector<uint8_t> envelope(data.begin(), data.end());
  envelope.resize(data.size() + kEnvelopeRoom);
  int32_t envSize = int32_t(data.size());
  if (f.Encode(f.Engine, envelope.data(), &envSize, nullptr) != 0)
    return state.SkipWithError("EncodeData failed");
  std::vector<uint8_t> buf(static_cast<size_t>(envSize)), rawEnv(data.size() + kEnvelopeRoom), out(data.size());
  const int32_t rawSize = RawEncode(f, data, rawEnv.data());
  Paired(
      state, [&] { std::memcpy(buf.data(), envelope.data(), size_t(envSize)); },
      [&] {
        int32_t size = envSize;
        return f.Decode(f.Engine, buf.data(), &size, nullptr) == 0 && size == int32_t(data.size());
      },
      [&] { return RawDecode(f, rawEnv.data(), rawSize, out.data()) == int32_t(data.size()); });
}

// ---- hashes ----------------------------------------------------------------

// SHA-0 in hex (the engine's default method) against OpenSSL's SHA-1.
void BM_Cx_HashData(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  char hex[64];
  unsigned char digest[SHA_DIGEST_LENGTH];
  Paired(
      state, [] {},
      [&] {
        int32_t size = sizeof hex;
        return f.Hash(f.Engine, data.data(), uint32_t(data.size()), 2, hex, &size) == 0 && size == 40;
      },
      [&] { return SHA1(data.data(), data.size(), digest) != nullptr; });
}

// ---- with a CRL ------------------------------------------------------------

#define CX_NEED_CRL_FIXTURE(f)                               \
  TFixture& f = Fixture(long(state.range(0)));               \
  if (!f.Error.empty()) return state.SkipWithError(f.Error.c_str())

// Both sides check the signer against the CA and the CRL of range(0)
// entries; 1 KiB of data.
void BM_Cx_VerifyData_Crl(benchmark::State& state) {
  CX_NEED_CRL_FIXTURE(f);
  const auto& data = Data(kKiB);
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  char16_t uid[51];
  Paired(
      state, [] {},
      [&] {
        return f.Verify(f.Engine, data.data(), int32_t(data.size()), sig.data(),
                        int32_t(sig.size()), uid) == 0;
      },
      [&] { return RawVerify(f, data, sig.data(), int32_t(sig.size())); });
  state.SetBytesProcessed(int64_t(state.iterations()) * kKiB);
}

// VerifyData alone with the CRL of range(0) entries, by the thread's CPU
// time: what the CRL's size costs the engine's call, without the raw call
// in between (whose work on a large CRL leaves the caches cold for the
// next call). 1 KiB of data.
void BM_Cx_VerifyData_CrlAlone(benchmark::State& state) {
  CX_NEED_CRL_FIXTURE(f);
  const auto& data = Data(kKiB);
  const std::vector<uint8_t> sig = EngineSignature(f, data);
  char16_t uid[51];
  for (auto _ : state) {
    const double t0 = cxbench::ThreadSeconds();
    const int32_t code = f.Verify(f.Engine, data.data(), int32_t(data.size()), sig.data(),
                                  int32_t(sig.size()), uid);
    state.SetIterationTime(cxbench::ThreadSeconds() - t0);
    if (code != 0) return state.SkipWithError("VerifyData failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kKiB);
}

// The engine checks the recipient against the CA and the CRL; the raw
// envelope checks nothing. 1 KiB of data.
void BM_Cx_EncodeData_Crl(benchmark::State& state) {
  CX_NEED_CRL_FIXTURE(f);
  const auto& data = Data(kKiB);
  std::vector<uint8_t> buf(data.size() + kEnvelopeRoom), env(data.size() + kEnvelopeRoom);
  Paired(
      state, [&] { std::memcpy(buf.data(), data.data(), data.size()); },
      [&] {
        int32_t size = int32_t(data.size());
        return f.Encode(f.Engine, buf.data(), &size, nullptr) == 0;
      },
      [&] { return RawEncode(f, data, env.data()) > 0; });
  state.SetBytesProcessed(int64_t(state.iterations()) * kKiB);
}

// ---- threads -----------------------------------------------------------------

// VerifyData of 1 KiB on 1, 2, 4 and 8 threads through the fixture's one
// handle and through a handle per thread, next to CMS_verify on the same
// threads; wall time, items per second over all threads.
std::vector<uint8_t>& ThreadSignature() {
  static std::vector<uint8_t> sig = EngineSignature(Fixture(), Data(kKiB));
  return sig;
}

void BM_Threads_CmsVerify(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(kKiB);
  const std::vector<uint8_t>& sig = ThreadSignature();
  for (auto _ : state)
    if (!RawVerify(f, data, sig.data(), int32_t(sig.size())))
      return state.SkipWithError("CMS_verify failed");
  state.SetItemsProcessed(state.iterations());
}

void ThreadsVerify(benchmark::State& state, CxhubEngine* aEngine) {
  CX_NEED_FIXTURE(f);
  if (!aEngine) return state.SkipWithError("no engine handle");
  const auto& data = Data(kKiB);
  const std::vector<uint8_t>& sig = ThreadSignature();
  char16_t uid[51];
  for (auto _ : state)
    if (f.Verify(aEngine, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid) != 0)
      return state.SkipWithError("VerifyData failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Threads_VerifyData_SharedHandle(benchmark::State& state) {
  ThreadsVerify(state, Fixture().Engine);
}

void BM_Threads_VerifyData_HandlePerThread(benchmark::State& state) {
  ThreadsVerify(state, Fixture().Handle(state.thread_index()));
}

void Threads(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (int t = 1; t <= 8; t *= 2) b->Threads(t);
}

void CrlSizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseManualTime();
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kKiB)->Arg(kMiB)->Unit(benchmark::kMicrosecond);
}
void PairedSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  b->UseManualTime();
}

BENCHMARK(BM_Raw_CmsSign)->Apply(Sizes);
BENCHMARK(BM_Cx_SignData)->Apply(PairedSizes);
BENCHMARK(BM_Raw_CmsVerify)->Apply(Sizes);
BENCHMARK(BM_Cx_VerifyData)->Apply(PairedSizes);
BENCHMARK(BM_Raw_EnvelopeEncode)->Apply(Sizes);
BENCHMARK(BM_Cx_EncodeData)->Apply(PairedSizes);
BENCHMARK(BM_Raw_EnvelopeDecode)->Apply(Sizes);
BENCHMARK(BM_Cx_DecodeData)->Apply(PairedSizes);
BENCHMARK(BM_Cx_HashData)->Apply(PairedSizes);
BENCHMARK(BM_Cx_VerifyData_Crl)->Apply(CrlSizes);
BENCHMARK(BM_Cx_VerifyData_CrlAlone)->Apply(CrlSizes);
BENCHMARK(BM_Cx_EncodeData_Crl)->Apply(CrlSizes);
BENCHMARK(BM_Threads_CmsVerify)->Apply(Threads);
BENCHMARK(BM_Threads_VerifyData_SharedHandle)->Apply(Threads);
BENCHMARK(BM_Threads_VerifyData_HandlePerThread)->Apply(Threads);

}  // namespace

// The fixtures' engines are freed before main returns: the dispatcher
// releases what it holds at exit, before static objects are destroyed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gFixtures.clear();
  return 0;
}
