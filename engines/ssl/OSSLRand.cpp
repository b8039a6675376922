#include "OSSLRand.h"
#include "RWSyncs.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "CatchAll.h"
#include "CxExcept.h"
#include "MsRND.h"
#include "ossl_h.h"

namespace ossl {

namespace {
struct TRandomUnit {
  std::unique_ptr<TMSProvider> Ms;
  TEngineMutex Lock;  // the innermost lock of the engine: nothing is taken under it
  std::unique_ptr<TOpenSSLRandomGenerator> Gen;
  bool Stopped = false;
};

TRandomUnit& RandomUnit() {
  static TRandomUnit u;
  return u;
}

std::once_flag gStartOnce;

void DoStart() {
  TRandomUnit& u = RandomUnit();
  u.Ms = std::make_unique<TMSProvider>();
  u.Gen = std::make_unique<TOpenSSLRandomGenerator>();
}

}  // namespace

void RandCleanupNothing() {}

void StartRandomUnit() { std::call_once(gStartOnce, DoStart); }

void StopRandomUnit() {
  StartRandomUnit();
  TRandomUnit& u = RandomUnit();
  u.Gen.reset();
  u.Ms.reset();
  u.Stopped = true;
}

TOpenSSLRandomGenerator& RandomGenerator() {
  StartRandomUnit();
  if (!RandomUnit().Gen) throw Exception(u"The random generator is stopped");
  return *RandomUnit().Gen;
}

TOpenSSLRandomGenerator::~TOpenSSLRandomGenerator() {
  try {
    // A plain guard: its release sends no held debug line to the host from
    // this destructor, whose frame no forced unwind of the host may leave
    // (the lines go with the thread's next line or engine call).
    std::lock_guard<TEngineMutex> lock(RandomUnit().Lock);
    if (!RandomFilename.empty() && E.FRAND_write_file)
      E.FRAND_write_file(plat::Utf16ToAnsi(plat::NormalizePath(RandomFilename)).c_str());
    RandomFilename.clear();
    // The module reference goes with FLibrary.
  } catch (...) {
  }
}

bool TOpenSSLRandomGenerator::Bind() {
  // A failed load is tried again by the next operation.
  if (!FIsLibraryLoaded) LoadAndBind(kLibraryName, E);
  return FIsAllFunctionInited;
}

void TOpenSSLRandomGenerator::GetState(bool& aLoaded, bool& aBound) {
  TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
  aLoaded = FIsLibraryLoaded;
  aBound = FIsAllFunctionInited;
}

bool TOpenSSLRandomGenerator::InitRand() {
  try {
    TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
    if (!Bind()) return false;
    if (InitFlag) return true;
    std::vector<uint8_t> seed(1024);
    if (RandomUnit().Ms && RandomUnit().Ms->GetRandomFromMsDRV(seed.data(), uint32_t(seed.size()))) {
      E.FRAND_seed(seed.data(), int(seed.size()));
    } else if (E.FRAND_poll() != 1) {
      return false;
    }
    InitFlag = true;
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

bool TOpenSSLRandomGenerator::ClockSeed() {
  try {
    TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
    if (!Bind()) return false;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The same millisecond gives the same four bytes as the last seeding:
    // they add nothing, and with OpenSSL 3 each RAND_seed reseeds the
    // generator from the system, which costs as much as a small envelope's
    // cipher work. Different times are seeded as always.
    const int32_t milli = int32_t(ts.tv_nsec / 1000000);
    if (int64_t(ts.tv_sec) == FClockSecond && milli == FClockMilli) return true;
    FClockSecond = int64_t(ts.tv_sec);
    FClockMilli = milli;
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const uint16_t sec = uint16_t(local.tm_sec), ms = uint16_t(ts.tv_nsec / 1000000);
    const uint8_t bytes[4] = {uint8_t(sec & 0xFF), uint8_t(sec >> 8), uint8_t(ms & 0xFF),
                              uint8_t(ms >> 8)};
    E.FRAND_seed(bytes, 4);
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

bool TOpenSSLRandomGenerator::GetRandomInBuf(void* aBuffer, int32_t aBufSize) {
  try {
    TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
    if (!Bind() || !aBuffer || aBufSize < 0) return false;
    E.FRAND_bytes(static_cast<unsigned char*>(aBuffer), aBufSize);
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

bool TOpenSSLRandomGenerator::ExternalSeed(const void* aBuffer, int32_t aBufSize) {
  try {
    TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
    if (!Bind() || !aBuffer || aBufSize < 0) return false;
    E.FRAND_seed(aBuffer, aBufSize);
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

bool TOpenSSLRandomGenerator::InitRandByFile(const std::u16string& aFilename) {
  try {
    TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
    if (!Bind()) return false;
    if (!RandomFilename.empty()) return true;
    const std::string name = plat::Utf16ToAnsi(plat::NormalizePath(aFilename));
    if (E.FRAND_load_file(name.c_str(), 1024) != 1024) return false;
    RandomFilename = aFilename;
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

bool TOpenSSLRandomGenerator::InitRandBySeed(const std::u16string& aRNDFilename,
                                             const void* aBuffer, int32_t aBufSize) {
  try {
    TEngineGuard<TEngineMutex> lock(RandomUnit().Lock);
    if (!Bind() || !aBuffer || aBufSize < 0) return false;
    if (RandomFilename.empty()) {
      E.FRAND_seed(aBuffer, aBufSize);
      RandomFilename = aRNDFilename;
    }
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

int32_t TOpenSSL_DLL::InitRandomGenerator() { return SeedForUse(RandomGenerator()); }

int32_t SeedForUse(TOpenSSLRandomGenerator& gen) {
  if (gen.InitRand() && gen.ClockSeed()) return CX_SSL_OK;
  bool loaded = false, bound = false;
  gen.GetState(loaded, bound);
  if (!loaded) return CX_SSL_RANDOM_NO_LIBRARY;
  if (!bound) return CX_SSL_RANDOM_INCOMPLETE_LIBRARY;
  return CX_SSL_RANDOM_INIT_FAILED;
}

}  // namespace ossl
