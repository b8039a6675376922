// The Crypto-COM engine through the dispatcher next to the same GOST
// R 34.10-2001 operations done directly with OpenSSL's GOST engine
// (EVP_DigestSign/EVP_DigestVerify with md_gost94, parameter set A) in the
// same run:
//   - BM_Pair_SignData, BM_Pair_VerifyData (1 KiB, 1 MiB) and
//     BM_Pair_HashData (1 MiB, against md_gost94): both sides in every
//     iteration, alternating, on the thread's CPU time (paired.h); the
//     counter "ratio" is the engine's time over the raw time. Targets:
//     SignData and VerifyData of 1 MiB at most 0.5, of 1 KiB at most 1.1.
//   - BM_Pair_VerifyData_Abonents: VerifyData with 10,000 abonents, the
//     signer's key found last in the folder, against the same call of an
//     engine with the signer as its only abonent. Target: at most 1.05.
//   - BM_PeakMemory_*: SignData, VerifyData, EncodeData and DecodeData of
//     128 MiB, once each: the growth of the process's peak resident memory
//     during the call beyond the caller's buffers (counters "growth_MiB"
//     and "growth_of_data"). Target: at most 1/16 of the data.
//   - BM_Threads_*: VerifyData of 1 KiB on 1, 2, 4 and 8 threads, through
//     one engine handle shared by the threads and through one handle per
//     thread, next to raw verification on the same threads (wall time,
//     items per second). Target: at 8 threads at least 0.95 of raw.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "cxhub2x.h"
#include "paired.h"
#include "peak_memory.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int32_t kSignRoom = 337;
constexpr int kAbonents = 10000;
constexpr int kMaxThreads = 8;

const std::vector<uint8_t>& Data(int64_t aSize) {
  static const std::vector<uint8_t> mib = [] {
    std::vector<uint8_t> d(static_cast<size_t>(kMiB));
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 17);
    return d;
  }();
  static const std::vector<uint8_t> kib(mib.begin(), mib.begin() + kKiB);
  return aSize == kMiB ? mib : kib;
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The dispatcher's entry points.
struct TDispatcher {
  void* Lib = nullptr;
  decltype(&::InitCryptoEngine) Init = nullptr;
  decltype(&::DoneCryptoEngine) Done = nullptr;
  decltype(&::SetCryptoParamValue) Set = nullptr;
  decltype(&::GenerateNewSEK) Generate = nullptr;
  decltype(&::SignData) Sign = nullptr;
  decltype(&::VerifyData) Verify = nullptr;
  decltype(&::HashData) Hash = nullptr;
  decltype(&::EncodeData) Encode = nullptr;
  decltype(&::DecodeData) Decode = nullptr;
  decltype(&::GetMaxEncodeAddition) MaxAddition = nullptr;
  TDispatcher() {
    Lib = dlopen((BenchBinDir() + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return;
    Init = reinterpret_cast<decltype(Init)>(dlsym(Lib, "InitCryptoEngine"));
    Done = reinterpret_cast<decltype(Done)>(dlsym(Lib, "DoneCryptoEngine"));
    Set = reinterpret_cast<decltype(Set)>(dlsym(Lib, "SetCryptoParamValue"));
    Generate = reinterpret_cast<decltype(Generate)>(dlsym(Lib, "GenerateNewSEK"));
    Sign = reinterpret_cast<decltype(Sign)>(dlsym(Lib, "SignData"));
    Verify = reinterpret_cast<decltype(Verify)>(dlsym(Lib, "VerifyData"));
    Hash = reinterpret_cast<decltype(Hash)>(dlsym(Lib, "HashData"));
    Encode = reinterpret_cast<decltype(Encode)>(dlsym(Lib, "EncodeData"));
    Decode = reinterpret_cast<decltype(Decode)>(dlsym(Lib, "DecodeData"));
    MaxAddition = reinterpret_cast<decltype(MaxAddition)>(dlsym(Lib, "GetMaxEncodeAddition"));
  }
  void SetText(CxhubEngine* e, int32_t aIndex, const std::string& aValue) const {
    Set(e, aIndex, std::u16string(aValue.begin(), aValue.end()).c_str());
  }
};

// A signer with a key set made for the benchmark, and verifiers that know
// the signer from an abonent folder: one with the signer alone, one with
// 10,000 abonents of which the signer's file comes last, and handles for
// the thread benchmarks.
struct THost {
  TDispatcher D;
  std::string Error;
  fs::path Dir;
  CxhubEngine* Signer = nullptr;
  CxhubEngine* Verifier = nullptr;      // the signer as the only abonent
  CxhubEngine* ManyVerifier = nullptr;  // 10,000 abonents
  std::vector<CxhubEngine*> Handles;    // one per thread
  std::mutex HandlesMutex;
  std::vector<uint8_t> SignatureKiB, SignatureMiB;

  THost() { Error = Setup(); }
  ~THost() {
    for (CxhubEngine* e : Handles) D.Done(e);
    for (CxhubEngine* e : {Signer, Verifier, ManyVerifier})
      if (e) D.Done(e);
    if (!Dir.empty()) fs::remove_all(Dir);
    if (D.Lib) dlclose(D.Lib);
  }

  // An engine with the key set of aName (made when aGenerate) and the
  // abonent folder aAbonents.
  CxhubEngine* NewEngine(const std::string& aName, const fs::path& aAbonents, bool aGenerate) {
    CxhubEngine* e = D.Init(u"CryptoCom 32x");
    if (!e) return nullptr;
    const fs::path pub = Dir / (aName + ".pub"), keys = Dir / (aName + "_keys");
    if (aGenerate) {
      fs::create_directories(keys);
      D.SetText(e, 9, aName);  // the UID
      D.SetText(e, 18, pub.string());
      D.SetText(e, 19, keys.string() + "/");
      if (D.Generate(e) != 0) {
        D.Done(e);
        return nullptr;
      }
    }
    D.SetText(e, 1, pub.string());
    D.SetText(e, 2, keys.string() + "/");
    D.SetText(e, 4, aAbonents.string() + "/");
    D.SetText(e, 7, "3600");
    D.SetText(e, 8, "3600");
    return e;
  }
  CxhubEngine* NewVerifier(const fs::path& aAbonents) { return NewEngine("verifier", aAbonents, false); }

  std::vector<uint8_t> SignatureOf(const std::vector<uint8_t>& aData) {
    std::vector<uint8_t> sig(kSignRoom);
    int32_t size = kSignRoom;
    if (D.Sign(Signer, const_cast<uint8_t*>(aData.data()), int32_t(aData.size()), sig.data(),
               &size, nullptr) != 0)
      return {};
    sig.resize(size_t(size));
    return sig;
  }

  std::string Setup() {
    if (!D.Lib || !D.Init) return "cxhub2x.so is not available";
    char tmpl[] = "/tmp/ccombenchXXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    Dir = tmpl;
    fs::create_directories(Dir / "one");
    fs::create_directories(Dir / "many");
    Signer = NewEngine("signer_uid_00000", Dir / "one", true);
    if (!Signer) return "the Crypto-COM engine is not available or made no key";
    // The verifiers' own key set, made once and shared by their handles.
    CxhubEngine* first = NewEngine("verifier", Dir / "one", true);
    if (!first) return "no verifier key";
    D.Done(first);
    // The abonent folders: the signer's public key, and in "many" 9,999
    // other UIDs before it (the same key under other names: only the
    // signer's entry is ever checked).
    const std::vector<uint8_t> pub = ReadBytes(Dir / "signer_uid_00000.pub");
    if (pub.size() < 16) return "no public key file";
    WriteBytes(Dir / "one" / "zz_signer.pub", pub);
    WriteBytes(Dir / "many" / "zz_signer.pub", pub);
    int32_t uidLen = 0;
    for (size_t i = 10; i + 1 < pub.size() && !(pub[i] == '\r' && pub[i + 1] == '\n'); ++i) ++uidLen;
    if (uidLen < 5) return "an unexpected public key file";
    for (int i = 1; i < kAbonents; ++i) {
      std::vector<uint8_t> other = pub;
      char digits[8];
      snprintf(digits, sizeof digits, "%05d", i);
      std::memcpy(other.data() + 10 + uidLen - 5, digits, 5);
      WriteBytes(Dir / "many" / ("a" + std::string(digits) + ".pub"), other);
    }
    Verifier = NewVerifier(Dir / "one");
    ManyVerifier = NewVerifier(Dir / "many");
    if (!Verifier || !ManyVerifier) return "no verifier";
    SignatureKiB = SignatureOf(Data(kKiB));
    SignatureMiB = SignatureOf(Data(kMiB));
    if (SignatureKiB.empty() || SignatureMiB.empty()) return "SignData failed";
    for (CxhubEngine* e : {Verifier, ManyVerifier}) {
      const int32_t r = VerifyCode(e, kKiB);
      if (r != 0) return "VerifyData failed: " + std::to_string(r);
    }
    return {};
  }

  const std::vector<uint8_t>& Signature(int64_t aSize) const {
    return aSize == kMiB ? SignatureMiB : SignatureKiB;
  }

  int32_t VerifyCode(CxhubEngine* e, int64_t aSize) const {
    char16_t uid[255];
    const auto& data = Data(aSize);
    const auto& sig = Signature(aSize);
    return D.Verify(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()),
                    const_cast<uint8_t*>(sig.data()), int32_t(sig.size()), uid);
  }
  bool Verify(CxhubEngine* e, int64_t aSize) const { return VerifyCode(e, aSize) == 0; }

  // The handle of thread aIndex, made on its first use.
  CxhubEngine* Handle(int aIndex) {
    std::lock_guard<std::mutex> lock(HandlesMutex);
    while (int(Handles.size()) <= aIndex) Handles.push_back(NewVerifier(Dir / "one"));
    return Handles[size_t(aIndex)];
  }
};

THost& Host() {
  static THost host;
  return host;
}

// A GOST R 34.10-2001 key (parameter set A) from OpenSSL's GOST engine.
struct TRaw {
  ENGINE* Engine = nullptr;
  EVP_PKEY* Key = nullptr;
  const EVP_MD* Md = nullptr;
  std::vector<uint8_t> SignatureKiB;
  TRaw() {
    Engine = ENGINE_by_id("gost");
    if (!Engine || !ENGINE_init(Engine)) return;
    Md = ENGINE_get_digest(Engine, NID_id_GostR3411_94);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, Engine);
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0)
      EVP_PKEY_keygen(ctx, &Key);
    EVP_PKEY_CTX_free(ctx);
    if (Key) SignatureKiB = Sign(Data(kKiB));
  }
  std::vector<uint8_t> Sign(const std::vector<uint8_t>& aData) const {
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, Md, Engine, Key) > 0 &&
                    EVP_DigestSign(ctx, sig.data(), &len, aData.data(), aData.size()) > 0;
    EVP_MD_CTX_free(ctx);
    return ok ? sig : std::vector<uint8_t>();
  }
  bool Verify(const std::vector<uint8_t>& aData, const std::vector<uint8_t>& aSig) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, Md, Engine, Key) > 0 &&
                    EVP_DigestVerify(ctx, aSig.data(), aSig.size(), aData.data(), aData.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

TRaw& Raw() {
  static TRaw raw;
  return raw;
}

#define CX_NEED_HOST(h)                                                    \
  THost& h = Host();                                                       \
  if (!h.Error.empty()) return state.SkipWithError(h.Error.c_str());       \
  if (!Raw().Key) return state.SkipWithError("OpenSSL's GOST engine is not available")

void BM_Pair_SignData(benchmark::State& state) {
  CX_NEED_HOST(h);
  const auto& data = Data(state.range(0));
  std::vector<uint8_t> sig(kSignRoom);
  cxbench::Paired(
      state, [] {},
      [&] {
        int32_t size = kSignRoom;
        return h.D.Sign(h.Signer, const_cast<uint8_t*>(data.data()), int32_t(data.size()),
                        sig.data(), &size, nullptr) == 0;
      },
      [&] { return !Raw().Sign(data).empty(); }, state.range(0));
}

void BM_Pair_VerifyData(benchmark::State& state) {
  CX_NEED_HOST(h);
  const auto& data = Data(state.range(0));
  const std::vector<uint8_t> rawSig = Raw().Sign(data);
  cxbench::Paired(
      state, [] {}, [&] { return h.Verify(h.Verifier, state.range(0)); },
      [&] { return Raw().Verify(data, rawSig); }, state.range(0));
}

void BM_Pair_HashData(benchmark::State& state) {
  CX_NEED_HOST(h);
  const auto& data = Data(state.range(0));
  unsigned char digest[32], raw[32];
  cxbench::Paired(
      state, [] {},
      [&] {
        int32_t size = 32;
        return h.D.Hash(h.Signer, data.data(), uint32_t(data.size()), 0, digest, &size) == 0;
      },
      [&] {
        unsigned int len = 0;
        return EVP_Digest(data.data(), data.size(), raw, &len, Raw().Md, Raw().Engine) > 0;
      },
      state.range(0));
}

// Ours: 10,000 abonents; "raw": the signer alone.
void BM_Pair_VerifyData_Abonents(benchmark::State& state) {
  CX_NEED_HOST(h);
  cxbench::Paired(
      state, [] {}, [&] { return h.Verify(h.ManyVerifier, kKiB); },
      [&] { return h.Verify(h.Verifier, kKiB); }, kKiB);
}

// ---- peak memory --------------------------------------------------------------

constexpr int64_t kBig = 128 * kMiB;

// The caller's buffers of the 128 MiB calls, made and touched once: the
// data, the envelope (data and the largest addition) and the signature.
struct TBigBuffers {
  std::vector<uint8_t> Data, Envelope, Signature;
  int32_t EnvelopeSize = 0;
  TBigBuffers() : Data(size_t(kBig)), Signature(kSignRoom) {
    for (size_t i = 0; i < Data.size(); ++i) Data[i] = uint8_t(i * 131 + 17);
  }
};
TBigBuffers& Big() {
  static TBigBuffers big;
  return big;
}

constexpr char16_t kSelf[] = u"signer_uid_00000";

bool SignBig(THost& h) {
  TBigBuffers& b = Big();
  int32_t size = kSignRoom;
  const bool ok = h.D.Sign(h.Signer, b.Data.data(), int32_t(kBig), b.Signature.data(), &size,
                           nullptr) == 0;
  b.Signature.resize(ok ? size_t(size) : 0);
  return ok;
}

bool EncodeBig(THost& h) {
  TBigBuffers& b = Big();
  b.EnvelopeSize = int32_t(kBig);
  return h.D.Encode(h.Signer, b.Envelope.data(), &b.EnvelopeSize, kSelf) == 0;
}

// The data copied into the envelope buffer (made on first use).
bool PrepareEnvelopeBuffer(THost& h) {
  TBigBuffers& b = Big();
  b.Envelope.resize(size_t(kBig) + size_t(h.D.MaxAddition(h.Signer)));
  std::memcpy(b.Envelope.data(), b.Data.data(), size_t(kBig));
  return true;
}

void BM_PeakMemory_SignData(benchmark::State& state) {
  CX_NEED_HOST(h);
  cxbench::PeakGrowth(state, kBig, [] { Big().Signature.resize(kSignRoom); return true; }, [&] { return SignBig(h); });
}

void BM_PeakMemory_VerifyData(benchmark::State& state) {
  CX_NEED_HOST(h);
  TBigBuffers& b = Big();
  char16_t uid[255];
  cxbench::PeakGrowth(
      state, kBig, [&] { b.Signature.resize(kSignRoom); return SignBig(h); },
      [&] {
        return h.D.Verify(h.Verifier, b.Data.data(), int32_t(kBig), b.Signature.data(),
                          int32_t(b.Signature.size()), uid) == 0;
      });
}

void BM_PeakMemory_EncodeData(benchmark::State& state) {
  CX_NEED_HOST(h);
  cxbench::PeakGrowth(state, kBig, [&] { return PrepareEnvelopeBuffer(h); }, [&] { return EncodeBig(h); });
}

void BM_PeakMemory_DecodeData(benchmark::State& state) {
  CX_NEED_HOST(h);
  TBigBuffers& b = Big();
  cxbench::PeakGrowth(
      state, kBig, [&] { return PrepareEnvelopeBuffer(h) && EncodeBig(h); },
      [&] {
        int32_t size = b.EnvelopeSize;
        return h.D.Decode(h.Signer, b.Envelope.data(), &size, nullptr) == 0 &&
               size == int32_t(kBig) && std::memcmp(b.Envelope.data(), b.Data.data(), 64) == 0;
      });
}

// ---- threads ----------------------------------------------------------------

void BM_Threads_VerifyData_SharedHandle(benchmark::State& state) {
  CX_NEED_HOST(h);
  for (auto _ : state)
    if (!h.Verify(h.Verifier, kKiB)) return state.SkipWithError("VerifyData failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Threads_VerifyData_HandlePerThread(benchmark::State& state) {
  CX_NEED_HOST(h);
  CxhubEngine* e = h.Handle(state.thread_index());
  if (!e) return state.SkipWithError("no handle");
  for (auto _ : state)
    if (!h.Verify(e, kKiB)) return state.SkipWithError("VerifyData failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Threads_RawVerify(benchmark::State& state) {
  CX_NEED_HOST(h);
  const TRaw& raw = Raw();
  for (auto _ : state)
    if (!raw.Verify(Data(kKiB), raw.SignatureKiB)) return state.SkipWithError("EVP_DigestVerify failed");
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kKiB)->Arg(kMiB)->Unit(benchmark::kMicrosecond)->UseManualTime();
}
void Once(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
}
void Threads(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (int t = 1; t <= kMaxThreads; t *= 2) b->Threads(t);
}

BENCHMARK(BM_Pair_SignData)->Apply(Sizes);
BENCHMARK(BM_Pair_VerifyData)->Apply(Sizes);
BENCHMARK(BM_Pair_HashData)->Arg(kMiB)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Pair_VerifyData_Abonents)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_PeakMemory_SignData)->Apply(Once);
BENCHMARK(BM_PeakMemory_VerifyData)->Apply(Once);
BENCHMARK(BM_PeakMemory_EncodeData)->Apply(Once);
BENCHMARK(BM_PeakMemory_DecodeData)->Apply(Once);
BENCHMARK(BM_Threads_RawVerify)->Apply(Threads);
BENCHMARK(BM_Threads_VerifyData_SharedHandle)->Apply(Threads);
BENCHMARK(BM_Threads_VerifyData_HandlePerThread)->Apply(Threads);

}  // namespace
BENCHMARK_MAIN();
