/*
 * Maps engine type strings to tables of engine functions and serves the engine calls that need
 * only a type. GetFunctionsForEngineType finds the type's row in kEngineRows. For a library row,
 * it loads the library once under FLock and binds its exports. For an in-dispatcher row, it fills
 * the emulator table. A table is marked Ready with a release store only when all mandatory entries
 * are bound, so later lookups read it without the lock. The libraries stay loaded until the single
 * TCryptoCollections object is destroyed, which frees them in kUnloadOrder.
 */
#include "CryptSet.h"

#include <string>

#include "CatchAll.h"
#include "DbugIntf.h"
#include "KxSysTools.h"

namespace cxhub {

namespace {

// Engine type strings and their libraries, in lookup order. The first row
// whose type equals the given one exactly (with case) wins.
using HandleField = plat::HMODULE TCryptoCollections::*;
using TableField = TCryptoCollections::TBoundFunctions TCryptoCollections::*;

}  // namespace

// Handle and Table are pointers to members, so one static row can reach the matching library
// handle and function table inside the single TCryptoCollections object; Handle is nullptr for
// rows served inside the dispatcher.
struct TCryptoCollections::TEngineRow {
  std::u16string_view EngineType;
  const char16_t* LibraryFile;  // nullptr: served inside the dispatcher
  HandleField Handle;
  TableField Table;
};

// The name is pasted into name_DLLHandle and name_Functions, so it must match a pair of members;
// rows naming the same pair share one loaded library and one bound table.
#define CX_ROW(type, file, name) \
  {type, file, &TCryptoCollections::name##_DLLHandle, &TCryptoCollections::name##_Functions}

// Both emulation rows share one table, and two other rows share one library and table, so a lookup
// of either type loads and binds that library only once.
const TCryptoCollections::TEngineRow TCryptoCollections::kEngineRows[] = {
    {u"Emulation/1.0", nullptr, nullptr, &TCryptoCollections::FEmulators_Functions},
    {u"Emulation/2.0", nullptr, nullptr, &TCryptoCollections::FEmulators_Functions},
    CX_ROW(u"Excellence/4.0", u"cx_ex42x.dll", FExcellence4),
    CX_ROW(u"LAN Crypto/2.35", u"cx_vst2x.dll", FVesta235),
    CX_ROW(u"Verba-OW/4", u"cx_vow2x.dll", FVerbaOW4),
    CX_ROW(u"Message-PRO 1.1", u"cx_mp11x.dll", FMessagePro),
    CX_ROW(u"Crypto COM/2.2", u"cx_c22x.dll", FCcom22),
    CX_ROW(u"M-Pro v2.x", u"cx_mpro2x.dll", FMessagePro2x),
    CX_ROW(u"Ms Crypto API 2.0", u"cx_capi2x.dll", FCryptoPro),
    CX_ROW(u"M-Pro v1.34 (GOST PSE)", u"cx_mp13x.dll", FMessageProWin),
    CX_ROW(u"CryptoPro CSP/1.1", u"cx_capi2x.dll", FCryptoPro),
    CX_ROW(u"Base Guard", u"cx_bzs2x.dll", FBazis),
    CX_ROW(u"OpenSSL", u"cx_ssl2x.dll", FOSSL),
    CX_ROW(u"Domain-K (c) Infotecs JSC.", u"cx_ift2x.dll", FInfotex),
    CX_ROW(u"Validata Crypto Engine", u"cx_vld2x.dll", FValidata),
    CX_ROW(u"Crypto-C", u"cx_cc2x.dll", FCryptoC),
    CX_ROW(u"Tumar CSP", u"cx_tmr2x.dll", FTumar),
    CX_ROW(u"CryptoCom 32x", u"cx_ccom2x.dll", FCryptoCom3x),
    CX_ROW(u"Agava-C", u"cx_agv2x.dll", FAgavaC),
    CX_ROW(u"LirSSL", u"cx_lrs2x.dll", FLirSSL),
    CX_ROW(u"SMS", u"cx_sms2x.dll", FSMS),
    CX_ROW(u"Password", u"cx_pw2x.dll", FPASS),
    CX_ROW(u"eToken Pass", u"cx_epw2x.dll", FEPASS),
    CX_ROW(u"CryptoCom 33x", u"cx_c33x.dll", FCryptoCom33),
    CX_ROW(u"ZAZ Token GOST", u"cx_token2x.dll", FARDToken),
    CX_ROW(u"PayControl", u"cx_pct2x.dll", FPayControl),
};
#undef CX_ROW

namespace {

// Order in which the libraries are freed when the dispatcher unloads.
const HandleField kUnloadOrder[] = {
    &TCryptoCollections::FExcellence4_DLLHandle,  &TCryptoCollections::FVesta235_DLLHandle,
    &TCryptoCollections::FVerbaOW4_DLLHandle,     &TCryptoCollections::FMessagePro_DLLHandle,
    &TCryptoCollections::FCcom22_DLLHandle,       &TCryptoCollections::FCryptoPro_DLLHandle,
    &TCryptoCollections::FMessageProWin_DLLHandle, &TCryptoCollections::FBazis_DLLHandle,
    &TCryptoCollections::FOSSL_DLLHandle,         &TCryptoCollections::FInfotex_DLLHandle,
    &TCryptoCollections::FValidata_DLLHandle,     &TCryptoCollections::FMessagePro2x_DLLHandle,
    &TCryptoCollections::FCryptoC_DLLHandle,      &TCryptoCollections::FTumar_DLLHandle,
    &TCryptoCollections::FCryptoCom3x_DLLHandle,  &TCryptoCollections::FAgavaC_DLLHandle,
    &TCryptoCollections::FLirSSL_DLLHandle,       &TCryptoCollections::FSMS_DLLHandle,
    &TCryptoCollections::FPASS_DLLHandle,         &TCryptoCollections::FEPASS_DLLHandle,
    &TCryptoCollections::FCryptoCom33_DLLHandle,  &TCryptoCollections::FARDToken_DLLHandle,
    &TCryptoCollections::FPayControl_DLLHandle,
};

// Created when the dispatcher loads, destroyed (unloading the engine
// libraries) when it unloads.
TCryptoCollections gCollections;

}  // namespace

// The object lives at namespace scope, so it exists from the dispatcher's static initialisation
// until its static destruction.
TCryptoCollections& TCryptoCollections::Instance() { return gCollections; }

// Each entry adds one && term; an entry numbered above the mandatory count adds true, so a missing
// optional entry leaves the answer true while any null mandatory entry makes it false.
bool FunctionsReady(const TCryptEngineFunctions& f) noexcept {
  // Entries 1 to 68 are mandatory, the rest optional.
#define CX_ENTRY_SET(No, Name) &&(No > CX_ENGINE_MANDATORY_ENTRY_COUNT || f.Name != nullptr)
  return true CX_ENGINE_ENTRIES(CX_ENTRY_SET);
#undef CX_ENTRY_SET
}

// Each entry is looked up under its own name as the export name; an export the library lacks
// leaves that entry null.
void BindCryptFunctions(plat::HMODULE library, TCryptEngineFunctions& f) {
#define CX_ENTRY_BIND(No, Name) \
  f.Name = reinterpret_cast<::T##Name>(plat::GetProcAddress(library, #Name));
  CX_ENGINE_ENTRIES(CX_ENTRY_BIND)
#undef CX_ENTRY_BIND
}

TCryptoCollections::TCryptoCollections() = default;

// Each loaded library is freed once, because every handle member appears once in kUnloadOrder;
// handles never loaded are still nullptr and are skipped.
TCryptoCollections::~TCryptoCollections() noexcept(false) {
  try {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    for (HandleField field : kUnloadOrder) {
      plat::HMODULE& handle = this->*field;
      if (handle != nullptr) CxhubFreeLibrary(handle);
    }
  } CX_CATCH_ALL {
    // Unloading must not fail the process's library unload.
  }
}

// The acquire load lets a ready table skip the lock. This answers true even when the library
// loaded but its table is still not Ready, so the caller checks Ready itself.
bool TCryptoCollections::LoadCryptFunctions(const TEngineRow& row) {
  TBoundFunctions& table = this->*row.Table;
  if (table.Ready.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  plat::HMODULE& handle = this->*row.Handle;
  if (handle == nullptr) {
    // Only rows with a library file reach this point. The library stays loaded until the
    // destructor, even when its exports turn out incomplete.
    handle = CxhubLoadLibrary(std::u16string(row.LibraryFile));
    if (handle == nullptr) {
      SendDebugMessage(u"LoadCryptFunctions - can not load library " +
                       std::u16string(row.LibraryFile));
      return false;
    }
  }
  // Checked again under the lock, since another thread may have made the table ready between the
  // first check and taking the lock.
  if (!table.Ready.load(std::memory_order_relaxed)) {
    // A library lacking a mandatory export is bound again at every lookup.
    TCryptEngineFunctions bound;
    BindCryptFunctions(handle, bound);
    table.Functions = bound;
    // The release store pairs with the acquire loads of Ready, so a thread that sees Ready also
    // sees every bound entry; once Ready, the table is not written again.
    if (FunctionsReady(bound)) table.Ready.store(true, std::memory_order_release);
  }
  return true;
}

const TCryptEngineFunctions* TCryptoCollections::GetFunctionsForEngineType(
    std::u16string_view engineType) {
  try {
    // An empty type is answered with nullptr without searching the rows.
    if (engineType.empty()) return nullptr;
    const TEngineRow* found = nullptr;
    for (const TEngineRow& row : kEngineRows) {
      if (row.EngineType == engineType) {
        found = &row;
        break;
      }
    }
    TBoundFunctions* table = nullptr;
    // An in-dispatcher row gets the same double-checked fill as a library row, using
    // FillEmulatorFunctions instead of binding exports.
    if (found != nullptr && found->LibraryFile == nullptr) {
      table = &(this->*found->Table);
      if (!table->Ready.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(FLock);
        if (!table->Ready.load(std::memory_order_relaxed)) {
          FillEmulatorFunctions(table->Functions);
          if (FunctionsReady(table->Functions)) table->Ready.store(true, std::memory_order_release);
        }
      }
    } else if (found != nullptr) {
      if (!LoadCryptFunctions(*found)) return nullptr;
      table = &(this->*found->Table);
    }
    // table is still nullptr for a type no row matches; a library missing a mandatory export
    // reaches this point with Ready false.
    if (table == nullptr || !table->Ready.load(std::memory_order_acquire)) {
      SendDebugMessage(u"GetFunctionsForEngineType - Functions not Ready for " +
                       std::u16string(engineType));
      return nullptr;
    }
    return &table->Functions;
  } CX_CATCH_ALL {
    return nullptr;
  }
}

// *aFunctions is set even on failure, to nullptr, so the caller can store it beside the engine
// object either way.
void* TCryptoCollections::InitCryptoEngine(std::u16string_view engineType,
                                           const TCryptEngineFunctions** aFunctions) {
  const TCryptEngineFunctions* f = GetFunctionsForEngineType(engineType);
  if (aFunctions != nullptr) *aFunctions = f;
  if (f == nullptr) {
    SendDebugMessage(u"InitCryptoEngine - Can not GetFunctionsForEngineType " +
                     std::u16string(engineType));
    return nullptr;
  }
  // The engine library reads the type as zero-terminated text.
  const std::u16string type(engineType);
  void* engine = f->GetCryptObj(type.c_str());
  if (engine == nullptr)
    SendDebugMessage(u"InitCryptoEngine - Can not GetCryptObj " + type);
  return engine;
}

// The type is looked up again to reach its DoneEngine; if the lookup fails, no engine function is
// called.
void TCryptoCollections::DoneCryptoEngine(void* aEngine, std::u16string_view engineType) {
  if (aEngine == nullptr) return;
  if (const TCryptEngineFunctions* f = GetFunctionsForEngineType(engineType))
    f->DoneEngine(aEngine);
}

// 1 when the type resolves to a ready table; as a side effect this may load the type's library.
int32_t TCryptoCollections::GetCryptoEngineStatus(std::u16string_view engineType) {
  return GetFunctionsForEngineType(engineType) != nullptr ? 1 : 0;
}

int32_t TCryptoCollections::CheckEngineCompatibles(const char16_t* engineType1,
                                                   const char16_t* engineType2) {
  if (engineType1 == nullptr || engineType2 == nullptr) return 0;
  const std::u16string_view type1(engineType1), type2(engineType2);
  // Equal strings answer 1 without loading any library.
  if (type1 == type2) return 1;
  // Both types are looked up (and their libraries loaded) before either
  // answer counts.
  const TCryptEngineFunctions* f1 = GetFunctionsForEngineType(type1);
  const TCryptEngineFunctions* f2 = GetFunctionsForEngineType(type2);
  if (f1 == nullptr || f2 == nullptr || f1->CheckCompatibles == nullptr ||
      f2->CheckCompatibles == nullptr)
    return 0;
  // Compatibility must be reported both ways: if the first answers 1 and the second answers 0, the
  // result is 0.
  if (f1->CheckCompatibles(engineType2) != 1) return 0;
  return f2->CheckCompatibles(engineType1) == 1 ? 1 : 0;
}

}  // namespace cxhub
