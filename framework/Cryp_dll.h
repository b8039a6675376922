// Base of the provider-library wrappers of the engines, and the one way
// they load and bind a vendor library: a list of entry points written once
// as an X-macro, loaded through the logged loader and bound by name.
/* A binding list names one entry per row:
 *
 *   #define MYLIB_ENTRIES(X)                                                   \
 *     X(lib_open, int, (const char* path), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM) \
 *     X(lib_version, unsigned long, (void), CX_OPTIONAL,                       \
 *       CX_ALSO("lib_version_num"), CX_NO_SHIM)                                \
 *     X(lib_init_all, void, (void), CX_REQUIRED, CX_NO_ALSO,                   \
 *       CX_SHIM(&MyInitAll, "lib_init"))                                       \
 *     X(lib_init, int, (unsigned long opts), CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)
 *   CX_DECLARE_BINDING(TMyLibEntries, MYLIB_ENTRIES);
 *
 * Each row: the name looked up first (it also names the field, "F" + name),
 * the result type, the parameters, required or optional, the names tried
 * after the first one in order (an entry renamed in later versions of the
 * library), and a project function of the same type used when no name is
 * exported (a shim), with the rows it calls: a shim counts as bound only
 * when every row it calls is bound. A wrapper then calls
 * LoadAndBind(u"mylib.dll", FEntries) and reads FEntries.Flib_open. */
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// An entry point as the binding stores it before it takes its own type.
using TBoundProc = void (*)();

// One row of a binding list.
struct TBindRow {
  const char* Name;                    // looked up first
  std::vector<const char*> Also;       // tried after Name, in this order
  TBoundProc Shim = nullptr;           // used when no name is exported
  std::vector<const char*> ShimCalls;  // first names of the rows the shim calls
  bool Required = true;
};

// A row whose shim, when given, has the entry's own type.
template <class F>
TBindRow CxBindRow(const char* name, bool required, std::initializer_list<const char*> also,
                   F* shim, std::initializer_list<const char*> shimCalls) {
  return TBindRow{name, std::vector<const char*>(also),
                  reinterpret_cast<TBoundProc>(shim), std::vector<const char*>(shimCalls),
                  required};
}

// What binding a list found: the first names of the rows left unbound.
struct TBindResult {
  std::vector<std::string> MissingRequired;
  std::vector<std::string> MissingOptional;
  bool Complete() const { return MissingRequired.empty(); }
};

// Binds every row from the module into procs (one per row, same order): the
// first of its names that the module exports, else its shim when every row
// the shim calls is bound, else nullptr. Logs "Can not load "<name>" from
// "<library>"" for every required row left unbound, unless logMissing is
// false (bindings that write their own log lines). The thread's last error
// is kept.
TBindResult BindLibraryEntries(plat::HMODULE module, const std::u16string& libraryName,
                               const std::vector<TBindRow>& rows, TBoundProc* procs,
                               bool logMissing = true);

// Binds a list declared with CX_DECLARE_BINDING into its fields.
template <class Binding>
TBindResult BindEntries(plat::HMODULE module, const std::u16string& libraryName,
                        Binding& entries, bool logMissing = true) {
  const std::vector<TBindRow> rows = Binding::Rows();
  std::vector<TBoundProc> procs(rows.size());
  TBindResult result = BindLibraryEntries(module, libraryName, rows, procs.data(), logMissing);
  entries.Store(procs.data());
  return result;
}

// One reference to a loaded module, released once when the holder goes.
// Holders release only what they took: the logged loader hands back a
// module that is already loaded without a new reference, so Load takes one
// of its own then, by loading that module's file again.
class TLibraryRef {
 public:
  TLibraryRef() = default;
  ~TLibraryRef() { Reset(); }
  TLibraryRef(TLibraryRef&& other) noexcept : FModule(std::exchange(other.FModule, nullptr)) {}
  TLibraryRef& operator=(TLibraryRef&& other) noexcept;
  TLibraryRef(const TLibraryRef&) = delete;
  TLibraryRef& operator=(const TLibraryRef&) = delete;

  // Loads through CxhubLoadLibrary and holds a reference of its own. Empty
  // on failure, after logging "Can not load library "<name>". " + the
  // loader's error text; the thread's last error then stays the loader's.
  static TLibraryRef Load(const std::u16string& name);
  // A new reference to a module the caller has (its file loaded again);
  // empty for nullptr or a module that cannot be loaded again.
  static TLibraryRef Take(plat::HMODULE module);

  plat::HMODULE Get() const { return FModule; }
  explicit operator bool() const { return FModule != nullptr; }
  // Releases the reference (once); the holder is empty afterwards.
  void Reset();

 private:
  explicit TLibraryRef(plat::HMODULE owned) : FModule(owned) {}
  plat::HMODULE FModule = nullptr;
};

class TCrypto_DLL {
 public:
  TCrypto_DLL();
  virtual ~TCrypto_DLL();
  TCrypto_DLL(const TCrypto_DLL&) = delete;
  TCrypto_DLL& operator=(const TCrypto_DLL&) = delete;

  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }

 protected:
  // Loads the library into FLibrary (a reference of this object's own,
  // released when it is destroyed) and binds the list into entries.
  // FIsLibraryLoaded tells whether it loaded, FIsAllFunctionInited whether
  // every required row is bound (the answer too); result (when given)
  // receives the names left unbound.
  template <class Binding>
  bool LoadAndBind(const std::u16string& name, Binding& entries, TBindResult* result = nullptr) {
    FIsAllFunctionInited = false;
    FLibrary = TLibraryRef::Load(name);
    FIsLibraryLoaded = static_cast<bool>(FLibrary);
    if (!FIsLibraryLoaded) return false;
    TBindResult bound = BindEntries(FLibrary.Get(), name, entries);
    FIsAllFunctionInited = bound.Complete();
    if (result != nullptr) *result = std::move(bound);
    return FIsAllFunctionInited;
  }

  // Set by the wrapper once its library is loaded, and once every entry
  // point it needs is bound.
  bool FIsLibraryLoaded;
  bool FIsAllFunctionInited;
  // The wrapper's own reference to its library (LoadAndBind).
  TLibraryRef FLibrary;
};

// ---- Binding lists -----------------------------------------------------------

#define CX_REQUIRED true
#define CX_OPTIONAL false
// Names tried after the row's first name, in order.
#define CX_ALSO(...) {__VA_ARGS__}
#define CX_NO_ALSO {}
// A project function of the entry's type and the rows (first names) it calls.
#define CX_SHIM(function, ...) function, {__VA_ARGS__}
#define CX_NO_SHIM nullptr, {}

#define CX_BIND_FIELD_(Name, Ret, Params, Need, Also, Shim) Ret(*F##Name) Params = nullptr;
#define CX_BIND_ROW_(Name, Ret, Params, Need, Also, Shim) \
  ::CxBindRow<Ret Params>(#Name, Need, Also, Shim),
#define CX_BIND_STORE_(Name, Ret, Params, Need, Also, Shim) \
  F##Name = reinterpret_cast<Ret(*) Params>(procs[i++]);

// A struct with one field "F" + name per row of the list, the rows, and the
// store of a binding's result.
#define CX_DECLARE_BINDING(Struct, List)                                     \
  struct Struct {                                                           \
    List(CX_BIND_FIELD_)                                                    \
    static std::vector<::TBindRow> Rows() { return {List(CX_BIND_ROW_)}; } \
    void Store(const ::TBoundProc* procs) {                                 \
      size_t i = 0;                                                         \
      List(CX_BIND_STORE_)(void) i;                                         \
    }                                                                       \
  }
