// The in-process function table of the emulation engines. The engine
// libraries' own export layer (EngineExports.h) serves the table, so that an
// emulation engine answers each entry exactly as an engine library's export
// does; the emulation answers -1 for an operation that raises, which is what
// the host sees through the dispatcher for any engine.
#include <string_view>

#include "CryptSet.h"
#include "EngineExports.h"
#include "ce_emul1.h"
#include "ce_emul2.h"

namespace cxhub {
namespace {

constexpr cx::TEngineLibraryConstants kEmulation{"cxhub2x", -1, cx::TExportGuard::AllEntries,
                                                 false, {}};

TCryptoEngine* CreateEmulator(const char16_t* EngineName) {
  const std::u16string_view name = EngineName != nullptr ? EngineName : u"";
  if (name == u"Emulation/1.0") return new TEmu1CryptoEngine;
  if (name == u"Emulation/2.0") return new TEmu2CryptoEngine;
  return nullptr;
}

// The table entry of type Entry that calls the export layer's Core with the
// emulation's constants.
template <class Entry, auto Core>
struct TEmuEntry;
template <class R, class... P, auto Core>
struct TEmuEntry<R(CX_STDCALL*)(P...), Core> {
  static R CX_STDCALL Call(P... a) { return Core(kEmulation, a...); }
};

// GetCryptObj creates the emulation engines.
template <>
struct TEmuEntry<::TGetCryptObj, &cx::TEngineExportsCore::GetCryptObj> {
  static void* CX_STDCALL Call(const char16_t* EngineName) {
    return cx::TEngineExportsCore::GetCryptObj(kEmulation, &CreateEmulator, EngineName);
  }
};

}  // namespace

void FillEmulatorFunctions(TCryptEngineFunctions& f) {
#define CX_FILL(No, Name) f.Name = &TEmuEntry<::T##Name, &cx::TEngineExportsCore::Name>::Call;
  CX_ENGINE_ENTRIES(CX_FILL)
#undef CX_FILL
}

}  // namespace cxhub
