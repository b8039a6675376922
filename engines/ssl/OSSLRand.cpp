#include "OSSLRand.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "CxExcept.h"
#include "MsRND.h"
#include "ossl_h.h"

namespace ossl {

namespace {
struct TRandomUnit {
  std::unique_ptr<TMSProvider> Ms;
  std::mutex Lock;  // the innermost lock of the engine: nothing is taken under it
  std::unique_ptr<TOpenSSLRandomGenerator> Gen;
  bool Stopped = false;
};

TRandomUnit& Unit() {
  static TRandomUnit u;
  return u;
}

std::once_flag gStartOnce;

void DoStart() {
  TRandomUnit& u = Unit();
  u.Ms = std::make_unique<TMSProvider>();
  u.Gen = std::make_unique<TOpenSSLRandomGenerator>();
}

template <class T>
void BindRand(plat::HMODULE m, const char* name, T& field, bool& all) {
  field = reinterpret_cast<T>(ResolveRow(m, TBindRow{name, true, nullptr, nullptr}));
  if (!field) all = false;
}

void RandCleanupNothing() {}
}  // namespace

void StartRandomUnit() { std::call_once(gStartOnce, DoStart); }

void StopRandomUnit() {
  StartRandomUnit();
  TRandomUnit& u = Unit();
  u.Gen.reset();
  u.Ms.reset();
  u.Stopped = true;
}

TOpenSSLRandomGenerator& RandomGenerator() {
  StartRandomUnit();
  if (!Unit().Gen) throw Exception(u"The random generator is stopped");
  return *Unit().Gen;
}

TMSProvider& MsProvider() {
  StartRandomUnit();
  if (!Unit().Ms) throw Exception(u"The random source is stopped");
  return *Unit().Ms;
}

TOpenSSLRandomGenerator::~TOpenSSLRandomGenerator() {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!RandomFilename.empty() && FRAND_write_file)
      FRAND_write_file(plat::Utf16ToAnsi(plat::NormalizePath(RandomFilename)).c_str());
    RandomFilename.clear();
    ReleaseOwnReference(FDLLHandle);
  } catch (...) {
  }
}

bool TOpenSSLRandomGenerator::Bind() {
  if (!FDLLHandle) {
    FDLLHandle = LoadOwnReference(kLibraryName);
    if (!FDLLHandle) return false;
    FIsLibraryLoaded = true;
    bool all = true;
    BindRand(FDLLHandle, "RAND_bytes", FRAND_bytes, all);
    BindRand(FDLLHandle, "RAND_seed", FRAND_seed, all);
    BindRand(FDLLHandle, "RAND_poll", FRAND_poll, all);
    // OpenSSL 3 cleans up by itself: the old clean-up call does nothing.
    FRAND_cleanup = reinterpret_cast<void (*)()>(
        plat::GetProcAddress(FDLLHandle, "RAND_cleanup"));
    if (!FRAND_cleanup) FRAND_cleanup = &RandCleanupNothing;
    BindRand(FDLLHandle, "RAND_file_name", FRAND_file_name, all);
    BindRand(FDLLHandle, "RAND_load_file", FRAND_load_file, all);
    BindRand(FDLLHandle, "RAND_write_file", FRAND_write_file, all);
    FIsAllFunctionInited = all;
  }
  return FIsAllFunctionInited;
}

void TOpenSSLRandomGenerator::GetState(bool& aLoaded, bool& aBound) {
  std::lock_guard<std::mutex> lock(Unit().Lock);
  aLoaded = FIsLibraryLoaded;
  aBound = FIsAllFunctionInited;
}

bool TOpenSSLRandomGenerator::InitRand() {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!Bind()) return false;
    if (InitFlag) return true;
    std::vector<uint8_t> seed(1024);
    if (Unit().Ms && Unit().Ms->GetRandomFromMsDRV(seed.data(), uint32_t(seed.size()))) {
      FRAND_seed(seed.data(), int(seed.size()));
    } else if (FRAND_poll() != 1) {
      return false;
    }
    InitFlag = true;
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::ClockSeed() {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!Bind()) return false;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const uint16_t sec = uint16_t(local.tm_sec), ms = uint16_t(ts.tv_nsec / 1000000);
    const uint8_t bytes[4] = {uint8_t(sec & 0xFF), uint8_t(sec >> 8), uint8_t(ms & 0xFF),
                              uint8_t(ms >> 8)};
    FRAND_seed(bytes, 4);
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::GetRandomInBuf(void* aBuffer, int32_t aBufSize) {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!Bind() || !aBuffer || aBufSize < 0) return false;
    FRAND_bytes(static_cast<unsigned char*>(aBuffer), aBufSize);
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::ExternalSeed(const void* aBuffer, int32_t aBufSize) {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!Bind() || !aBuffer || aBufSize < 0) return false;
    FRAND_seed(aBuffer, aBufSize);
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::InitRandByFile(const std::u16string& aFilename) {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!Bind()) return false;
    if (!RandomFilename.empty()) return true;
    const std::string name = plat::Utf16ToAnsi(plat::NormalizePath(aFilename));
    if (FRAND_load_file(name.c_str(), 1024) != 1024) return false;
    RandomFilename = aFilename;
    return true;
  } catch (...) {
    return false;
  }
}

bool TOpenSSLRandomGenerator::InitRandBySeed(const std::u16string& aRNDFilename,
                                             const void* aBuffer, int32_t aBufSize) {
  try {
    std::lock_guard<std::mutex> lock(Unit().Lock);
    if (!Bind() || !aBuffer || aBufSize < 0) return false;
    if (RandomFilename.empty()) {
      FRAND_seed(aBuffer, aBufSize);
      RandomFilename = aRNDFilename;
    }
    return true;
  } catch (...) {
    return false;
  }
}

int32_t TOpenSSL_DLL::InitRandomGenerator() { return SeedForUse(RandomGenerator()); }

int32_t SeedForUse(TOpenSSLRandomGenerator& gen) {
  if (gen.InitRand() && gen.ClockSeed()) return kOk;
  bool loaded = false, bound = false;
  gen.GetState(loaded, bound);
  if (!loaded) return kRandomNoLibrary;
  if (!bound) return kRandomIncomplete;
  return kRandomSeedFailed;
}

}  // namespace ossl
