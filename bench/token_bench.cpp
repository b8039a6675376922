// The token engine through the dispatcher ("ZAZ Token GOST") on our GOST
// PKCS#11 module next to the same work done with raw OpenSSL calls in the
// same run, with the same key: a GOST R 34.10-2012 (256) key pair made on
// the token by the engine, its certificate from a CA made by the openssl
// CLI, and the private key read back from the token's files with the
// module's own store code (the module has no entry point that gives it
// out). At 1 KiB and 1 MiB:
//   - SignData mode 0 (PKCS#7) against CMS_sign(DETACHED|BINARY|NOSMIMECAP)
//     and i2d, signed attributes included, as the token signs;
//   - VerifyData of that signature (the module checks it against its
//     trusted folder, which holds the CA) against d2i and CMS_verify with
//     a store of the CA made once;
// and at 1 MiB SignData mode 1 (KxSIGN, "GOST2012(256)"/"GOST2001") against
// EVP_Digest (GOST R 34.11-2012 256) and EVP_PKEY_sign.
// The engine keeps its login (key time-outs 3600). BM_Raw_* run the raw
// calls alone; BM_Cx_* time the dispatcher call and, in the same iteration
// (in alternating order), its raw counterpart by the thread's CPU time (the
// module works on the calling thread); the counter "ratio" is the
// dispatcher's time over the raw time. Targets: VerifyData at most 1.1,
// SignData at 1 KiB at most 1.5. BM_Module_* time the module's own PKCS#7
// calls the same way, on the engine's login: the module's share.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "GostEngine.h"
#include "bench_paths.h"
#include "cx_datatypes.h"
#include "gostp11_core.h"
#include "hub_binding.h"
#include "paired.h"
#include "raw_cms.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace fs = std::filesystem;

#define TOKEN_BENCH_ENTRIES(X)                                                             \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)    \
  X(SetCryptoParamValue) X(ExportObject) X(Import) X(SignData) X(VerifyData)
CX_TEST_HUB(TOKEN_BENCH_ENTRIES)

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int32_t kSignRoom = 6144;
constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "87654321";
constexpr char kHeader[] = "KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:1A2B3C\r\n";

CxBool32 CX_STDCALL GivePin(const char16_t*, char16_t* aBuf, int32_t aSize) {
  const std::u16string pin(kUserPin, kUserPin + sizeof kUserPin - 1);
  if (int32_t(pin.size()) >= aSize) return 0;
  std::copy(pin.begin(), pin.end(), aBuf);
  aBuf[pin.size()] = 0;
  return 1;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The data of a size (1 KiB or 1 MiB).
const std::vector<uint8_t>& Data(int64_t aSize = kMiB) {
  static const std::vector<uint8_t> small = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kKiB));
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 131 + 17);
    return v;
  }();
  static const std::vector<uint8_t> large = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kMiB));
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 131 + 17);
    return v;
  }();
  return aSize == kKiB ? small : large;
}

using TParams = std::vector<std::pair<std::u16string, std::u16string>>;

// Two engines (modes 0 and 1) on one token key, and the same key and
// certificate for the raw calls.
struct TFixture {
  fs::path Dir;
  std::vector<CxhubEngine*> Engines;
  CxhubEngine* Cms = nullptr;
  CxhubEngine* Raw = nullptr;
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  X509_STORE* Store = nullptr;  // the CA, for the raw verification
  const EVP_MD* Md = nullptr;
  std::string Error;

  TFixture() { Error = Setup(); }
  ~TFixture() {
    for (CxhubEngine* e : Engines) Hub().DoneCryptoEngine(e);
    X509_STORE_free(Store);
    X509_free(Cert);
    EVP_PKEY_free(Key);
    if (!Dir.empty()) fs::remove_all(Dir);
  }

  CxhubEngine* Engine(const TParams& aParams) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"ZAZ Token GOST");
    if (!e) return nullptr;
    Engines.push_back(e);
    if (Hub().Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&GivePin), 0) != 0) return nullptr;
    for (const auto& [name, value] : aParams) {
      const int32_t i = cxtest::ParamNumberByName(Hub(), e, name);
      if (i == 0 || Hub().SetCryptoParamValue(e, i, value.c_str()) != 0) return nullptr;
    }
    return e;
  }

  std::string Setup() {
    if (!Hub().Lib) return "cxhub2x.so not loaded";
    char tmpl[] = "/tmp/tokenbenchXXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    Dir = tmpl;
    const fs::path slot = Dir / "slots" / "slot0";
    fs::create_directories(slot);
    fs::create_directories(Dir / "capi");
    std::ofstream(slot / "slot.conf") << "description=Virtual Reader 00\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n";
    setenv("CX_GOSTP11_DIR", (Dir / "slots").c_str(), 1);
    setenv("CX_CAPI_HOME", (Dir / "capi").c_str(), 1);
    const std::string module = BenchBinDir() + "/gostp11.so";
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + module + ";jcPKCS11y.dll=" + module + ";KxVK.dll=no_such_kxvk.so").c_str(), 1);
    const std::string p11 = "pkcs11-tool --module " + module;
    if (system((p11 + " --init-token --label cxbench --so-pin " + kSoPin + " >/dev/null 2>&1 && " + p11 +
                " --init-pin --login --so-pin " + kSoPin + " --pin " + kUserPin + " >/dev/null 2>&1")
                   .c_str()) != 0)
      return "token not initialised (pkcs11-tool)";

    // The key pair and its request, made by the engine on the token.
    CxhubEngine* gen = Engine({{u"Device name", u"RuToken ECP"},
                               {u"Key gen - Device ID", u"00A1B2C3D4"},
                               {u"Key gen - Algorithm", u"1"},
                               {u"Key gen - Common name", u"Bench User"},
                               {u"Cache ID", u"keygen"}});
    if (!gen) return "key-generation engine not set up";
    std::vector<char> req(10240);
    int32_t size = int32_t(req.size());
    if (Hub().ExportObject(gen, CX_EXPORT_REQUEST_FOR_NEW_KEY, nullptr, 0, 0, req.data(), &size) != 0)
      return "no key pair and request from the engine";
    std::ofstream(Dir / "user.req", std::ios::binary).write(req.data(), size);
    const std::string command =
        "cd '" + Dir.string() + "' && "
        "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key && "
        "openssl req -engine gost -x509 -new -key ca.key -subj /CN=BenchCA -days 30 -out ca.pem && "
        "openssl x509 -engine gost -req -in user.req -CA ca.pem -CAkey ca.key -set_serial 0x1A2B3C -days 30"
        " -outform DER -out user.cer";
    if (system((command + " >/dev/null 2>&1").c_str()) != 0) return "certificate not issued (openssl)";
    // The module's trusted folder holds the CA.
    fs::create_directories(Dir / "slots" / "ca");
    fs::copy_file(Dir / "ca.pem", Dir / "slots" / "ca" / "ca.pem");

    const TParams user = {{u"Device name", u"RuToken ECP"},
                          {u"Device ID", u"00a1b2c3d4"},
                          {u"Current certificate", U16((Dir / "user.cer").string())},
                          {u"Key request time out", u"3600"},
                          {u"Last operation key time out", u"3600"}};
    TParams cms = user, raw = user;
    cms.emplace_back(u"Cache ID", u"cms");
    raw.insert(raw.end(), {{u"Cache ID", u"raw"},
                           {u"Sign mode", u"1"},
                           {u"Hash algorithm", u"GOST2012(256)"},
                           {u"Sign algorithm", u"GOST2001"}});
    Cms = Engine(cms);
    Raw = Engine(raw);
    if (!Cms || !Raw) return "signing engines not set up";

    // The raw side: the token's own private key, read from its files.
    if (!cx::GostEngine()) return "the GOST engine is not available";
    std::vector<gostp11::TStoredKey> keys;
    const CK_RV rv = gostp11::Guard([&] {
      keys = gostp11::ReadStoredPrivateKeys(slot.string(), kUserPin);
      return CK_RV(CKR_OK);
    });
    if (rv != CKR_OK || keys.size() != 1) return "the token's private key not read";
    const gostp11::TSecret info = gostp11::PrivateKeyInfo(keys[0].Params, keys[0].Value);
    const unsigned char* q = info.data();
    Key = d2i_AutoPrivateKey(nullptr, &q, long(info.size()));
    std::ifstream cer(Dir / "user.cer", std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(cer)), std::istreambuf_iterator<char>());
    q = der.data();
    Cert = d2i_X509(nullptr, &q, long(der.size()));
    Md = ENGINE_get_digest(cx::GostEngine(), NID_id_GostR3411_2012_256);
    if (!Key || !Cert || !Md) return "the raw key, certificate or digest not had";
    if (X509_check_private_key(Cert, Key) != 1) return "the key read is not the certificate's";
    Store = X509_STORE_new();
    X509_LOOKUP* lookup = Store ? X509_STORE_add_lookup(Store, X509_LOOKUP_file()) : nullptr;
    if (!lookup || X509_LOOKUP_load_file(lookup, (Dir / "ca.pem").c_str(), X509_FILETYPE_PEM) != 1)
      return "the CA not loaded for the raw verification";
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

// d2i and CMS_verify of a detached signature against the CA.
bool RawVerify(TFixture& f, const std::vector<uint8_t>& aData, const std::vector<uint8_t>& aSig) {
  const unsigned char* p = aSig.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(aSig.size()));
  BIO* in = BIO_new_mem_buf(aData.data(), int(aData.size()));
  const bool ok = cms && in && CMS_verify(cms, nullptr, f.Store, in, nullptr, CMS_BINARY) == 1;
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return ok;
}

// A detached CMS as the token makes it; its length, 0 on failure.
int32_t RawCms(TFixture& f, const std::vector<uint8_t>& aData, uint8_t* aOut) {
  return cxbench::RawCmsSign(f.Cert, f.Key, aData.data(), aData.size(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP,
                             aOut, kSignRoom);
}

// The GOST R 34.11-2012 (256) digest of the data; false on failure.
bool RawDigest(TFixture& f, const std::vector<uint8_t>& aData, unsigned char aDigest[32]) {
  unsigned int n = 0;
  return EVP_Digest(aData.data(), aData.size(), aDigest, &n, f.Md, nullptr) == 1 && n == 32;
}

// The raw signature of the digest of the data; its length, 0 on failure.
size_t RawDigestSign(TFixture& f, const std::vector<uint8_t>& aData, uint8_t* aOut) {
  unsigned char digest[32];
  if (!RawDigest(f, aData, digest)) return 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.Key, nullptr);
  size_t n = 64;
  const bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, aOut, &n, digest, sizeof digest) > 0;
  EVP_PKEY_CTX_free(ctx);
  return ok ? n : 0;
}

// ---- the engine -------------------------------------------------------------------

std::vector<uint8_t> EngineSignature(CxhubEngine* e, const std::vector<uint8_t>& aData) {
  std::vector<uint8_t> sig(kSignRoom);
  int32_t size = kSignRoom;
  if (Hub().SignData(e, aData.data(), int32_t(aData.size()), sig.data(), &size, u"") != 0) return {};
  sig.resize(size_t(size));
  return sig;
}

// The first signature of each mode, before the timing: it logs in and
// writes the certificate object. The raw signature is checked against the
// raw key, so both sides are known to sign with the same key.
std::string FirstSignatures(TFixture& f) {
  const auto& data = Data();
  if (EngineSignature(f.Cms, data).empty()) return "SignData mode 0 failed";
  const std::vector<uint8_t> raw = EngineSignature(f.Raw, data);
  const size_t header = sizeof kHeader - 1;
  if (raw.size() != header + 64 || std::memcmp(raw.data(), kHeader, header) != 0)
    return "SignData mode 1 gave another form";
  unsigned char digest[32];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.Key, nullptr);
  const bool ok = RawDigest(f, data, digest) && ctx && EVP_PKEY_verify_init(ctx) > 0 &&
                  EVP_PKEY_verify(ctx, raw.data() + header, 64, digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return "the token's signature does not verify with the raw key";
  // The files the module reads (its objects, the trusted folder) older
  // than the file times' resolution, so the module keeps what it read of
  // them from the first timed call on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  return {};
}

#define CX_NEED_SIGNATURES(f)                                       \
  CX_NEED_FIXTURE(f);                                               \
  static const std::string first = FirstSignatures(f);              \
  if (!first.empty()) return state.SkipWithError(first.c_str())

void BM_Raw_CmsSign(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom);
  for (auto _ : state)
    if (RawCms(f, data, sig.data()) == 0) return state.SkipWithError("CMS_sign failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_SignDataPkcs7(benchmark::State& state) {
  CX_NEED_SIGNATURES(f);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom), rawSig(kSignRoom);
  cxbench::Paired(
      state, [] {},
      [&] {
        int32_t size = kSignRoom;
        return Hub().SignData(f.Cms, data.data(), int32_t(data.size()), sig.data(), &size, u"") == 0;
      },
      [&] { return RawCms(f, data, rawSig.data()) > 0; }, state.range(0));
}

void BM_Raw_CmsVerify(benchmark::State& state) {
  CX_NEED_SIGNATURES(f);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f.Cms, data);
  for (auto _ : state)
    if (!RawVerify(f, data, sig)) return state.SkipWithError("CMS_verify failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Cx_VerifyData(benchmark::State& state) {
  CX_NEED_SIGNATURES(f);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f.Cms, data);
  if (sig.empty()) return state.SkipWithError("no signature to verify");
  char16_t uid[51];
  cxbench::Paired(
      state, [] {},
      [&] {
        return Hub().VerifyData(f.Cms, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()),
                                uid) == 0;
      },
      [&] { return RawVerify(f, data, sig); }, state.range(0));
}

// The module alone, as the engine calls it: pkcs7Sign on a session of the
// module the engine loaded (its login is the engine's), with the key pair
// and certificate objects the engine uses. Shows the module's share of
// the engine's SignData.
struct TModule {
  void* Lib = nullptr;
  GOSTP11_PKCS7_SIGN Sign = nullptr;
  GOSTP11_PKCS7_VERIFY Verify = nullptr;
  GOSTP11_FREE_BUFFER Free = nullptr;
  CK_SESSION_HANDLE Session = 0;
  CK_OBJECT_HANDLE Cert = 0, Key = 0;
  std::string Error;

  TModule() {
    Lib = dlopen((BenchBinDir() + "/gostp11.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto list = Lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(Lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!list || list(&f) != CKR_OK) {
      Error = "the module not loaded";
      return;
    }
    Sign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(dlsym(Lib, "pkcs7Sign"));
    Verify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(dlsym(Lib, "pkcs7Verify"));
    Free = reinterpret_cast<GOSTP11_FREE_BUFFER>(dlsym(Lib, "freeBuffer"));
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &Session) != CKR_OK) {
      Error = "no session of the module (not initialised by the engine?)";
      return;
    }
    for (auto [cls, out] : {std::pair<CK_OBJECT_CLASS, CK_OBJECT_HANDLE*>{CKO_CERTIFICATE, &Cert},
                            {CKO_PRIVATE_KEY, &Key}}) {
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      CK_ULONG n = 0;
      if (f->C_FindObjectsInit(Session, &t, 1) != CKR_OK || f->C_FindObjects(Session, out, 1, &n) != CKR_OK ||
          f->C_FindObjectsFinal(Session) != CKR_OK || n != 1)
        Error = "the engine's objects not found on the token";
    }
  }
};

TModule& Module() {
  static TModule m;
  return m;
}

void BM_Module_Pkcs7Sign(benchmark::State& state) {
  CX_NEED_SIGNATURES(f);
  TModule& m = Module();
  if (!m.Error.empty()) return state.SkipWithError(m.Error.c_str());
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> rawSig(kSignRoom);
  cxbench::Paired(
      state, [] {},
      [&] {
        CK_BYTE_PTR sig = nullptr;
        CK_ULONG len = 0;
        const CK_RV rv = m.Sign(m.Session, const_cast<uint8_t*>(data.data()), data.size(), m.Cert, &sig, &len,
                                m.Key, nullptr, 0, 1);
        m.Free(sig);
        return rv == CKR_OK;
      },
      [&] { return RawCms(f, data, rawSig.data()) > 0; }, state.range(0));
}

void BM_Module_Pkcs7Verify(benchmark::State& state) {
  CX_NEED_SIGNATURES(f);
  TModule& m = Module();
  if (!m.Error.empty()) return state.SkipWithError(m.Error.c_str());
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> sig = EngineSignature(f.Cms, data);
  cxbench::Paired(
      state, [] {},
      [&] {
        return m.Verify(const_cast<uint8_t*>(sig.data()), sig.size(), const_cast<uint8_t*>(data.data()),
                        data.size()) == CKR_OK;
      },
      [&] { return RawVerify(f, data, sig); }, state.range(0));
}

void BM_Raw_DigestSign(benchmark::State& state) {
  CX_NEED_FIXTURE(f);
  uint8_t sig[64];
  for (auto _ : state)
    if (RawDigestSign(f, Data(), sig) == 0) return state.SkipWithError("EVP_PKEY_sign failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}

void BM_Cx_SignDataKx1(benchmark::State& state) {
  CX_NEED_SIGNATURES(f);
  const auto& data = Data();
  std::vector<uint8_t> sig(kSignRoom);
  uint8_t rawSig[64];
  cxbench::Paired(
      state, [] {},
      [&] {
        int32_t size = kSignRoom;
        return Hub().SignData(f.Raw, data.data(), int32_t(data.size()), sig.data(), &size, u"") == 0;
      },
      [&] { return RawDigestSign(f, data, rawSig) > 0; }, kMiB);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(kKiB)->Arg(kMiB)->Unit(benchmark::kMicrosecond); }
void PairedSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  b->UseManualTime();
}

}  // namespace

BENCHMARK(BM_Raw_CmsSign)->Apply(Sizes);
BENCHMARK(BM_Cx_SignDataPkcs7)->Apply(PairedSizes);
BENCHMARK(BM_Raw_CmsVerify)->Apply(Sizes);
BENCHMARK(BM_Cx_VerifyData)->Apply(PairedSizes);
BENCHMARK(BM_Module_Pkcs7Sign)->Apply(PairedSizes);
BENCHMARK(BM_Module_Pkcs7Verify)->Apply(PairedSizes);
BENCHMARK(BM_Raw_DigestSign)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cx_SignDataKx1)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
