// The dispatcher's engine collection: maps engine type strings to engine
// libraries, loads and binds each library once and hands out its table of
// entry points.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "cx_entries.h"
#include "platform/platform.h"

namespace cxhub {

// The bound entry points of one engine library, in interface order, typed
// as in cx_engine.h; nil where the library lacks the export.
struct TCryptEngineFunctions {
#define CX_ENTRY_FIELD(No, Name) ::T##Name Name = nullptr;
  CX_ENGINE_ENTRIES(CX_ENTRY_FIELD)
#undef CX_ENTRY_FIELD
};

// True when entries 1 to 68 are all set.
bool FunctionsReady(const TCryptEngineFunctions& f) noexcept;
// Every entry becomes the library's export of the field's name.
void BindCryptFunctions(plat::HMODULE library, TCryptEngineFunctions& f);

// One process-wide object, alive while the dispatcher is loaded.
class TCryptoCollections {
 public:
  TCryptoCollections();
  // Frees every engine library loaded so far. The unloading logs: a thread
  // that the host's callback ends unwinds out of here.
  ~TCryptoCollections() noexcept(false);
  TCryptoCollections(const TCryptoCollections&) = delete;
  TCryptoCollections& operator=(const TCryptoCollections&) = delete;

  // The type's table when the type can be served (its library loaded now if
  // needed and every mandatory entry bound), else nullptr. A table once ready
  // never changes while the dispatcher is loaded, so the pointer stays valid
  // and may be used without the lock. Logs as the lookup does; never throws.
  const TCryptEngineFunctions* GetFunctionsForEngineType(std::u16string_view engineType);

  // A new engine object of the type, or nullptr; *aFunctions (when given)
  // receives the type's table.
  void* InitCryptoEngine(std::u16string_view engineType,
                         const TCryptEngineFunctions** aFunctions = nullptr);
  void DoneCryptoEngine(void* aEngine, std::u16string_view engineType);
  int32_t GetCryptoEngineStatus(std::u16string_view engineType);
  int32_t CheckEngineCompatibles(const char16_t* engineType1, const char16_t* engineType2);

  // What a forwarded call answers when it cannot reach the engine: -1, or
  // nothing for a procedure.
  template <class R>
  static R Failed() noexcept {
    if constexpr (!std::is_void_v<R>) return R(-1);
  }

  // The process-wide object (created with the dispatcher).
  static TCryptoCollections& Instance();

 private:
  struct TEngineRow;
  static const TEngineRow kEngineRows[];
  bool LoadCryptFunctions(const TEngineRow& row);

  // The collection lock: held while a library is loaded and bound, while the
  // emulation table is filled and while the libraries are unloaded.
  std::recursive_mutex FLock;

 public:
  // Module handles of the engine libraries (nullptr: not loaded).
  plat::HMODULE FExcellence4_DLLHandle = nullptr, FVesta235_DLLHandle = nullptr,
                FVerbaOW4_DLLHandle = nullptr, FMessagePro_DLLHandle = nullptr,
                FCcom22_DLLHandle = nullptr, FCryptoPro_DLLHandle = nullptr,
                FMessageProWin_DLLHandle = nullptr, FBazis_DLLHandle = nullptr,
                FOSSL_DLLHandle = nullptr, FInfotex_DLLHandle = nullptr,
                FValidata_DLLHandle = nullptr, FCryptoC_DLLHandle = nullptr,
                FMessagePro2x_DLLHandle = nullptr, FTumar_DLLHandle = nullptr,
                FCryptoCom3x_DLLHandle = nullptr, FAgavaC_DLLHandle = nullptr,
                FLirSSL_DLLHandle = nullptr, FSMS_DLLHandle = nullptr, FPASS_DLLHandle = nullptr,
                FEPASS_DLLHandle = nullptr, FCryptoCom33_DLLHandle = nullptr,
                FARDToken_DLLHandle = nullptr, FPayControl_DLLHandle = nullptr;

  // A bound table and whether it is ready (published with release order, so
  // that a reader who sees it ready sees the whole table).
  struct TBoundFunctions {
    TCryptEngineFunctions Functions;
    std::atomic<bool> Ready{false};
  };
  TBoundFunctions FEmulators_Functions, FExcellence4_Functions, FVesta235_Functions,
      FVerbaOW4_Functions, FMessagePro_Functions, FCcom22_Functions, FCryptoPro_Functions,
      FMessageProWin_Functions, FBazis_Functions, FOSSL_Functions, FInfotex_Functions,
      FValidata_Functions, FCryptoC_Functions, FMessagePro2x_Functions, FTumar_Functions,
      FCryptoCom3x_Functions, FAgavaC_Functions, FLirSSL_Functions, FSMS_Functions,
      FPASS_Functions, FEPASS_Functions, FCryptoCom33_Functions, FARDToken_Functions,
      FPayControl_Functions;
};

// Fills a table with the adapters of the two emulation engines.
void FillEmulatorFunctions(TCryptEngineFunctions& f);

}  // namespace cxhub
