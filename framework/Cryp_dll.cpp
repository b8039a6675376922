/*
 * Binds a vendor library's binding list into entry points and holds module references.
 * BindLibraryEntries first looks up each row's exported names, then fills the gaps with shims
 * whose called rows are bound, and finally sorts what stays unbound into required and optional
 * names. TLibraryRef keeps one module reference of its own: Load keeps the loader's new reference,
 * or gets one through Take when the module was already loaded.
 */
#include "Cryp_dll.h"

#include <cstring>

#include "DbugIntf.h"
#include "KxSysTools.h"

namespace {

// The thread's last error, put back when the scope ends (lookups and log
// lines must not change what the caller reads).
class TKeepLastError {
 public:
  TKeepLastError() : FCode(plat::GetLastError()) {}
  ~TKeepLastError() { plat::SetLastError(FCode); }

 private:
  uint32_t FCode;
};

}  // namespace

TBindResult BindLibraryEntries(plat::HMODULE module, const std::u16string& libraryName,
                               const std::vector<TBindRow>& rows, TBoundProc* procs,
                               bool logMissing) {
  TKeepLastError keep;
  TBindResult result;
  std::vector<bool> exported(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    procs[i] = nullptr;
    void* p = plat::GetProcAddress(module, rows[i].Name);
    // The later names are tried only while nothing has been found, so the first exported name
    // wins.
    for (size_t a = 0; p == nullptr && a < rows[i].Also.size(); ++a)
      p = plat::GetProcAddress(module, rows[i].Also[a]);
    procs[i] = reinterpret_cast<TBoundProc>(p);
    exported[i] = p != nullptr;
  }
  // Shims may call rows bound through other shims: repeat until nothing
  // more can be bound.
  auto rowBound = [&](const char* name) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (std::strcmp(rows[i].Name, name) == 0) return procs[i] != nullptr;
    return false;  // a shim that calls what no row binds is never bound
  };
  // Passes repeat while any shim was bound: if row A's shim calls row B and B comes later, B's
  // shim binds in pass one and A's in pass two. Shims that call each other never bind.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (procs[i] != nullptr || rows[i].Shim == nullptr) continue;
      bool ready = true;
      for (const char* callee : rows[i].ShimCalls) ready = ready && rowBound(callee);
      if (ready) {
        procs[i] = rows[i].Shim;
        changed = true;
      }
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (procs[i] != nullptr) continue;
    // Optional rows are only reported, never logged.
    if (!rows[i].Required) {
      result.MissingOptional.emplace_back(rows[i].Name);
      continue;
    }
    result.MissingRequired.emplace_back(rows[i].Name);
    if (logMissing && IsDebugCallbackSet())
      SendDebugMessage(u"Can not load \"" + plat::Utf8ToUtf16(rows[i].Name) + u"\" from \"" +
                       libraryName + u"\"");
  }
  return result;
}

TLibraryRef& TLibraryRef::operator=(TLibraryRef&& other) noexcept {
  if (this != &other) {
    // The self-check keeps the module from being released before it would be taken back.
    Reset();
    FModule = std::exchange(other.FModule, nullptr);
  }
  return *this;
}

TLibraryRef TLibraryRef::Load(const std::u16string& name) {
  bool newReference = false;
  plat::HMODULE module = CxhubLoadLibrary(name, &newReference);
  if (module == nullptr) {
    TKeepLastError keep;
    if (IsDebugCallbackSet())
      SendDebugMessage(u"Can not load library \"" + name + u"\". " + GetLastErrorText());
    return TLibraryRef();
  }
  if (newReference) return TLibraryRef(module);
  // The loader gave no reference of its own for an already loaded module, so one is taken by
  // loading its file again.
  return Take(module);
}

TLibraryRef TLibraryRef::Take(plat::HMODULE module) {
  if (module == nullptr) return TLibraryRef();
  const std::u16string file = plat::GetModuleFileName(module);
  if (file.empty()) return TLibraryRef();
  plat::HMODULE again = plat::LoadLibrary(file);
  if (again == nullptr) {
    TKeepLastError keep;
    if (IsDebugCallbackSet())
      SendDebugMessage(u"Can not load library \"" + file + u"\". " + GetLastErrorText());
  }
  // On failure again is nullptr, so the holder comes back empty.
  return TLibraryRef(again);
}

void TLibraryRef::Reset() {
  // The handle is cleared before it is freed, so a second Reset frees nothing.
  if (FModule != nullptr) plat::FreeLibrary(std::exchange(FModule, nullptr));
}

TCrypto_DLL::TCrypto_DLL() : FIsLibraryLoaded(false), FIsAllFunctionInited(false) {}

TCrypto_DLL::~TCrypto_DLL() = default;
