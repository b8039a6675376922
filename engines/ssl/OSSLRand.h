// The OpenSSL library's random generator behind one process-wide lock,
// seeded once per process from the CryptoAPI source and before each use
// with the clock; with an optional seed file.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

#include "Cryp_dll.h"
#include "platform/platform.h"

namespace ossl {

class TMSProvider;

void RandCleanupNothing();

// The library's RAND functions. OpenSSL 3 cleans up by itself: the old
// clean-up call is a shim that does nothing.
#define OSSLRAND_ENTRIES(X)                                                                 \
  X(RAND_bytes, int, (unsigned char* buf, int num), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)     \
  X(RAND_seed, void, (const void* buf, int num), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)        \
  X(RAND_poll, int, (), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                 \
  X(RAND_cleanup, void, (), CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&RandCleanupNothing))           \
  X(RAND_file_name, const char*, (char* buf, size_t num), CX_REQUIRED, CX_NO_ALSO,           \
    CX_NO_SHIM)                                                                             \
  X(RAND_load_file, int, (const char* file, long max), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)  \
  X(RAND_write_file, int, (const char* file), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)
CX_DECLARE_BINDING(TRandEntries, OSSLRAND_ENTRIES);

class TOpenSSLRandomGenerator : public TCrypto_DLL {
 public:
  TOpenSSLRandomGenerator() = default;
  // Writes the generator's state back to the seed file when one is set and
  // releases the module reference the generator took.
  ~TOpenSSLRandomGenerator() override;

  bool InitRand();
  bool ClockSeed();
  bool GetRandomInBuf(void* aBuffer, int32_t aBufSize);
  bool ExternalSeed(const void* aBuffer, int32_t aBufSize);
  bool InitRandByFile(const std::u16string& aFilename);
  bool InitRandBySeed(const std::u16string& aRNDFilename, const void* aBuffer, int32_t aBufSize);

  // Whether the library is loaded and every RAND function bound, read under
  // the random lock.
  void GetState(bool& aLoaded, bool& aBound);
  const std::u16string& SeedFile() const { return RandomFilename; }

 private:
  // Binds the library on first use; true when every RAND function is bound.
  // Called under the random lock.
  bool Bind();

  std::u16string RandomFilename;
  TRandEntries E;
  bool InitFlag = false;
  // The system time (seconds, milliseconds) whose bytes ClockSeed gave the
  // library last; -1 before the first.
  int64_t FClockSecond = -1;
  int32_t FClockMilli = -1;
};

// Seeds the generator for one use (InitRand, then ClockSeed): 0; -63 when
// its library is not loaded, -64 when not every RAND function is bound, -10
// when seeding failed. The provider context's InitRandomGenerator is this
// on the process-wide generator.
int32_t SeedForUse(TOpenSSLRandomGenerator& aGenerator);

// The process-wide objects: the CryptoAPI source, the random lock and the
// generator. Started when the engine library loads (or on first use) and
// stopped, in reverse order, when it unloads.
void StartRandomUnit();
void StopRandomUnit();
TOpenSSLRandomGenerator& RandomGenerator();

}  // namespace ossl
