// The vendor PKCS#11 libraries: loading and binding, initialisation, and
// the process-wide cache of loaded libraries (tok_pkcs11_library.h).
#include "RWSyncs.h"
#include "tok_pkcs11_library.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "KxSysTools.h"
#include "KxText.h"
#include "cx_results_token.h"
#include "tok_text.h"

namespace token {

namespace {

// ---- Library cache -----------------------------------------------------------
struct TLibraryCache {
  // Guards Items; LoadDLLForDevice holds it across the whole lookup and LoadDLL, so two threads
  // asking for the same file get one object.
  TEngineMutex Lock;
  // Pairs a library file name with its library object. Entries are added only by LoadDLLForDevice
  // and removed only by UnloadDLL.
  std::vector<std::pair<std::u16string, std::unique_ptr<TDllPKCS11>>> Items;
};
// Never destroyed: the engine cache unloads the libraries from its own
// release at unload or exit, which may come after this unit's statics end.
TLibraryCache& Libraries() {
  alignas(TLibraryCache) static unsigned char storage[sizeof(TLibraryCache)];
  // Placement new into raw static storage means no destructor is ever registered for the cache.
  // The function-local static makes construction happen once, on first call, even under concurrent
  // callers.
  static TLibraryCache* cache = new (storage) TLibraryCache;
  return *cache;
}

}  // namespace

std::u16string DeviceLibraryName(const std::u16string& aDeviceName) {
  // An empty name and the JaCarta name both give the JaCarta library. The comparison ignores case,
  // so "jacarta-2 gost" also reaches the next line.
  if (aDeviceName.empty() || cx::SameText(aDeviceName, kDeviceJaCarta)) return kJaCartaLibrary;
  if (cx::SameText(aDeviceName, kDeviceJaCarta2)) return kJaCarta2Library;
  // Every other name gives the Rutoken library, including unknown ones.
  return kRutokenLibrary;
}

// ---- TDllPKCS11 -------------------------------------------------------------------

void TDllPKCS11::LoadDLL(const std::u16string& aName) {
  // A loaded library keeps its bindings. A failed load leaves LibraryLoaded false, so a later call
  // on the same object tries again.
  if (LibraryLoaded) return;
  DllName = aName;
  FLoadErrorCode = 0;
  AllFunctionInited = false;
  LogAnsi("LoadDLL - Start " + Ansi(aName));
  FLibrary = TLibraryRef::Load(aName);
  if (!FLibrary) {
    // Read before any logging call can overwrite the platform's last error.
    FLoadErrorCode = int32_t(plat::GetLastError());
    LogAnsi(Fmt("LoadDLL - System error %d. %s", FLoadErrorCode,
                Ansi(GetLastErrorText()).c_str()));
    return;
  }
  LogAnsi("LoadDLL - LoadLibrary " + Ansi(aName) + " OK");
  // Set before binding, so a library that loads but lacks a function stays loaded with
  // AllFunctionInited false, and the destructor still unloads it.
  LibraryLoaded = true;

  const std::string lib = Ansi(aName);
  // Logs only the first missing required name. It answers true when nothing required is missing.
  auto firstMissing = [&](const TBindResult& r) {
    if (r.MissingRequired.empty()) return true;
    LogAnsi("Can not load \"" + r.MissingRequired.front() + "\" from \"" + lib + "\"");
    return false;
  };
  if (!firstMissing(BindEntries(FLibrary.Get(), aName, P, false))) return;
  // IsRutoken compares DllName, which was set above.
  if (IsRutoken()) {
    TRutokenExtensions ext;
    if (!firstMissing(BindEntries(FLibrary.Get(), aName, ext, false))) return;
    // For Rutoken, C_pkcs7Verify and C_useHardwareHash stay null; signature verification relies on
    // that to pick another library.
    C_EX_CreateCSR = ext.FC_EX_CreateCSR;
    C_EX_FreeBuffer = ext.FC_EX_FreeBuffer;
    C_EX_PKCS7Sign = ext.FC_EX_PKCS7Sign;
  } else {
    TJaCartaExtensions ext;
    if (!firstMissing(BindEntries(FLibrary.Get(), aName, ext, false))) return;
    C_EX_CreateCSR = ext.FcreateCSR;
    C_EX_FreeBuffer = ext.FfreeBuffer;
    C_EX_PKCS7Sign = ext.Fpkcs7Sign;
    C_pkcs7Verify = ext.Fpkcs7Verify;
    C_useHardwareHash = ext.FuseHardwareHash;
  }
  // Reached only when the standard list and the vendor extensions all bound.
  AllFunctionInited = true;
  LogAnsi("LoadDLL - AllFunctionInited OK " + lib);
}

int32_t TDllPKCS11::Initialize() {
  {
    TEngineGuard<TEngineMutex> lock(FInitCritSect);
    if (FInitialized) return 0;
  }
  TEngineGuard<TEngineMutex> lock(FInitCritSect);
  // Checked again while this lock is held, so a thread that finished C_Initialize in between is
  // not followed by a second call.
  if (FInitialized) return 0;
  // Without a bound C_Initialize, this reports an incomplete library instead of calling through a
  // null pointer.
  if (!P.FC_Initialize) return CX_TOKEN_LIBRARY_INCOMPLETE;
  int32_t code = 0;
  const CK_RV rv = P.FC_Initialize(nullptr);
  // CheckExec takes the section on a 400 result only, which C_Initialize
  // never answers; log directly here to keep the section held.
  code = int32_t(rv);
  LogAnsi(Fmt("[%s][%s] Result=%s, Error=%d", "TDllPKCS11.Initialize", "C_Initialize",
              rv == CKR_OK ? "True" : "False", code));
  // Only a successful call of our own makes the destructor call C_Finalize.
  if (rv == CKR_OK) {
    FDoFinalize = true;
  } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    FDoFinalize = false;
  } else {
    // Any other result leaves FInitialized false, so the next Initialize calls C_Initialize again.
    return code;
  }
  FInitialized = true;
  return 0;
}

bool TDllPKCS11::IsInitialized() const {
  // Read under the section because CheckExec may clear the flag from another thread.
  TEngineGuard<TEngineMutex> lock(FInitCritSect);
  return FInitialized;
}

bool TDllPKCS11::CheckExec(const std::string& aProc, int32_t& aErrorCode,
                           const std::string& aFuncName, CK_RV aResult) {
  aErrorCode = int32_t(aResult);
  LogAnsi(Fmt("[%s][%s] Result=%s, Error=%d", aProc.c_str(), aFuncName.c_str(),
              aResult == CKR_OK ? "True" : "False", aErrorCode));
  // The library reports it is no longer initialised. Clearing FInitialized makes the next
  // Initialize call C_Initialize again, and clearing FDoFinalize keeps the destructor from
  // finalising.
  if (aResult == CKR_CRYPTOKI_NOT_INITIALIZED) {
    TEngineGuard<TEngineMutex> lock(FInitCritSect);
    // Logs only on the change of state, so repeated failures log once.
    if (FInitialized) {
      LogAnsi(Fmt("[%s][%s] Library %s not initialized", aProc.c_str(), aFuncName.c_str(),
                  Ansi(DllName).c_str()));
      FInitialized = false;
      FDoFinalize = false;
    }
  }
  return aResult == CKR_OK;
}

// Both tests compare file names without regard to case, so they mean something only after LoadDLL
// has set DllName.
bool TDllPKCS11::IsRutoken() const { return cx::SameText(DllName, kRutokenLibrary); }
bool TDllPKCS11::IsJaCarta2() const { return cx::SameText(DllName, kJaCarta2Library); }

std::u16string TDllPKCS11::ModulePath() const {
  return FLibrary ? GetModulePath(FLibrary.Get()) : std::u16string();
}

TDllPKCS11::~TDllPKCS11() {
  const std::string step = "TDllPKCS11.Destroy: ";
  const std::string name = Ansi(DllName);
  // Used only in the log lines.
  const int handle = int(reinterpret_cast<intptr_t>(FLibrary.Get()));
  LogAnsi(step + Fmt("Start unload \"%s\" handle %d", name.c_str(), handle));
  // C_Finalize runs only when the module is loaded, this object's own C_Initialize succeeded, and
  // the entry is bound.
  if (FLibrary && FDoFinalize && P.FC_Finalize) {
    LogAnsi(step + Fmt("Before call C_Finalize \"%s\" handle %d", name.c_str(), handle));
    int32_t code = 0;
    CheckExec("TDllPKCS11.Destroy", code, "C_Finalize", P.FC_Finalize(nullptr));
    LogAnsi(step + Fmt("After call C_Finalize \"%s\" handle %d", name.c_str(), handle));
  }
  // Unloading follows C_Finalize, which must run while the module is still mapped.
  FLibrary.Reset();
  AllFunctionInited = false;
  LibraryLoaded = false;
  LogAnsi(step + Fmt("Finish unload \"%s\"", name.c_str()));
}

TDllPKCS11* LoadDLLForDevice(const std::u16string& aDeviceName, int32_t& aLoadErrorCode) {
  const std::u16string file = DeviceLibraryName(aDeviceName);
  const std::string name = Ansi(file);
  LogAnsi("LoadDLLForDevice - Start " + name);
  aLoadErrorCode = 0;
  TLibraryCache& cache = Libraries();
  TDllPKCS11* dll = nullptr;
  {
    TEngineGuard<TEngineMutex> lock(cache.Lock);
    LogAnsi("LoadDLLForDevice - DllLoadCritSect.Enter " + name);
    // An exact comparison of file names. The names come from DeviceLibraryName, so the cache holds
    // at most three entries.
    for (auto& [n, d] : cache.Items)
      if (n == file) dll = d.get();
    if (!dll) {
      LogAnsi("LoadDLLForDevice - New " + name);
      // The object stays in the cache even when its load fails. Later calls find it and do not
      // call LoadDLL again; they get the same FLoadErrorCode.
      cache.Items.emplace_back(file, std::make_unique<TDllPKCS11>());
      dll = cache.Items.back().second.get();
      // Runs with the cache lock held, so callers for any library wait until this load ends.
      dll->LoadDLL(file);
    } else {
      LogAnsi("LoadDLLForDevice - Exists " + name);
    }
    // Zero means the module loaded, not that every function bound; callers test AllFunctionInited
    // for that.
    aLoadErrorCode = dll->FLoadErrorCode;
    LogAnsi("LoadDLLForDevice - LoadCritSect.Leave " + name);
  }
  LogAnsi("LoadDLLForDevice - Finish " + name);
  // The pointer stays valid until UnloadDLL frees the cached objects.
  return dll;
}

void UnloadDLL() {
  TLibraryCache& cache = Libraries();
  std::vector<std::pair<std::u16string, std::unique_ptr<TDllPKCS11>>> items;
  {
    TEngineGuard<TEngineMutex> lock(cache.Lock);
    // The swap empties the cache under the lock. A concurrent LoadDLLForDevice then creates fresh
    // objects.
    items.swap(cache.Items);
  }
  // The destructors, with C_Finalize and unloading, run here outside the lock, so a slow finalise
  // does not block other callers.
  items.clear();
}

}  // namespace token
