// The dispatcher's host interface: thin, exception-proof wrappers around the
// engine collection.
#define CXHUB_BUILDING 1
#include "cxhub2x.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

#include "CatchAll.h"
#include "CryEnSet.h"
#include "CryptSet.h"
#include "DbugIntf.h"
#include "KxSysTools.h"
#include "cryptobj.h"

using cxhub::TCryptEngineFunctions;
using cxhub::TCryptoCollections;
using cxhub::TCryptoEngineWithName;
using cxhub::TEngineHandles;

namespace cxhub {

TCryptoEngineWithName::~TCryptoEngineWithName() {
  if (EngineHandle != nullptr) TCryptoCollections::Instance().DoneCryptoEngine(EngineHandle, EngineType);
}

}  // namespace cxhub

namespace {

constexpr int32_t kMaxCryptoEngineTypeLength = CXHUB_MAX_ENGINE_TYPE_LENGTH;

// Runs one forwarded call on the handle's table: -1 (nothing for a
// procedure) for a handle that is not live (nil, freed, made up) or any
// exception on the way. A handle exists only for a type that could be
// served, and its table never changes.
template <class R, class Call>
[[gnu::noinline]] R DispatchGeneral(CxhubEngine* aHandle, Call call) {
  try {
    TEngineHandles::TUse use(aHandle);
    const TEngineHandles::TSlot* slot = use.Slot();
    if (slot == nullptr) return TCryptoCollections::Failed<R>();
    return call(*slot->Functions, slot->EngineHandle);
  } CX_CATCH_ALL {
    return TCryptoCollections::Failed<R>();
  }
}

// Ends a use begun the short way, also when the call throws.
struct TShortUse {
  TEngineHandles::TEntry* Entry;
  ~TShortUse() { TEngineHandles::EndShortUse(Entry); }
};

// The same, for most calls without a function call of its own before the
// engine's: a call that is not nested begins its use inline; the others
// take the general way.
template <class R, class Call>
R Dispatch(CxhubEngine* aHandle, Call&& call) {
  TEngineHandles::TSlot* slot;
  TEngineHandles::TEntry* entry = TEngineHandles::BeginShortUse(aHandle, slot);
  if (entry == nullptr) [[unlikely]] {
    if (slot == nullptr) return TCryptoCollections::Failed<R>();
    return DispatchGeneral<R>(aHandle, call);
  }
  try {
    TShortUse use{entry};
    return call(*slot->Functions, slot->EngineHandle);
  } CX_CATCH_ALL {
    return TCryptoCollections::Failed<R>();
  }
}

// Copies at most aMaxChars characters of a text and a terminating zero.
void CopyBounded(std::u16string_view text, char16_t* dest, size_t aMaxChars) {
  const size_t n = std::min(text.size(), aMaxChars);
  std::copy_n(text.data(), n, dest);
  dest[n] = u'\0';
}

// An argument as the host passed it, in the type of the engine library's
// entry: the same value, a data pointer with the entry's qualifiers.
template <class P, class A>
P Adapt(A a) {
  if constexpr (std::is_same_v<P, A>) {
    return a;
  } else {
    static_assert(std::is_pointer_v<P> && !std::is_function_v<std::remove_pointer_t<P>>,
                  "only data pointers differ between the two interfaces");
    return const_cast<P>(a);
  }
}

template <class R, class... P, class... A>
R CallEntry(R(CX_STDCALL* entry)(void*, P...), void* aEngine, A... a) {
  return entry(aEngine, Adapt<P>(a)...);
}

}  // namespace

// ---- Forwarded engine calls ------------------------------------------------

#define CX_WITH_HANDLE(...) CxhubEngine* aHandle __VA_OPT__(, ) __VA_ARGS__
// A handle holds a table only once every mandatory entry of it is bound; an
// optional entry may be missing (-1, nothing for a procedure).
#define CX_FORWARD_ENTRY(Name, Ret, Params, Args, CheckEntry)                               \
  CX_EXPORT Ret CX_STDCALL Name(CX_WITH_HANDLE Params) {                                    \
    return Dispatch<Ret>(aHandle, [=](const TCryptEngineFunctions& f, void* aEngine) -> Ret { \
      if (CheckEntry && f.Name == nullptr) return TCryptoCollections::Failed<Ret>();        \
      return CallEntry(f.Name, CX_ARGS_WITH_ENGINE Args);                                   \
    });                                                                                     \
  }
#define CX_FORWARD_MAND(Name, Ret, Params, Args) CX_FORWARD_ENTRY(Name, Ret, Params, Args, false)
#define CX_FORWARD_OPT(Name, Ret, Params, Args) CX_FORWARD_ENTRY(Name, Ret, Params, Args, true)
#define CX_FORWARD_MANDX(Name, Ret, Params, Args)
#define CX_FORWARD_OWN(Name, Ret, Params, Args)
#define CX_FORWARD_OPTOWN(Name, Ret, Params, Args)
#define CX_FORWARD_DONE(Name, Ret, Params, Args)
#define CX_FORWARD(No, Name, Ret, Kind, Params, Args) CX_FORWARD_##Kind(Name, Ret, Params, Args)
CXHUB_ENGINE_ENTRIES(CX_FORWARD)

// The value is cut to the engine's maximum value length before it is
// forwarded; an engine that cannot tell its maximum gets nothing.
CX_EXPORT int32_t CX_STDCALL SetCryptoParamValue(CxhubEngine* aHandle, int32_t i,
                                                 const char16_t* Value) {
  return Dispatch<int32_t>(aHandle, [&](const TCryptEngineFunctions& f, void* aEngine) {
    const int32_t maxLength = f.GetMaxCryptoParamValueLength(aEngine);
    if (maxLength < 0) return int32_t(-1);
    if (Value != nullptr) {
      const std::u16string_view value(Value);
      if (value.size() > static_cast<size_t>(maxLength)) {
        const std::u16string cut(value.substr(0, static_cast<size_t>(maxLength)));
        return CallEntry(f.SetCryptoParamValue, aEngine, i, cut.c_str());
      }
    }
    return CallEntry(f.SetCryptoParamValue, aEngine, i, Value);
  });
}

// Fixes the dispatcher's own process root first; a root different from the
// one already in force changes nothing, in the dispatcher or the engine.
CX_EXPORT void CX_STDCALL SetRootPath(CxhubEngine* aHandle, const char16_t* RootPath) {
  Dispatch<void>(aHandle, [&](const TCryptEngineFunctions& f, void* aEngine) {
    try {
      SetGlobalRootPath(RootPath != nullptr ? std::u16string(RootPath) : std::u16string());
    } CX_CATCH_ALL {
      return;
    }
    f.SetRootPath(aEngine, RootPath);
  });
}

// An engine without a certificate cache update (-1) has its caches cleared.
CX_EXPORT int32_t CX_STDCALL UpdateCertificateCash(CxhubEngine* aHandle, const char16_t* aUID) {
  return Dispatch<int32_t>(aHandle, [&](const TCryptEngineFunctions& f, void* aEngine) {
    const int32_t result = f.UpdateCertificateCash(aEngine, aUID);
    if (result != -1) return result;
    f.ClearCash(aEngine);
    return int32_t(0);
  });
}

// ---- The dispatcher's own exports ---------------------------------------------

// The dispatcher's own calls are seen by the process's end too (see
// TEngineHandles::TCall): once the process is ending on another thread they
// do nothing.

CX_EXPORT void CX_STDCALL SetCryptDebugCallBackProc(TCryptDebugCallBackProc aCallBack) {
  try {
    const TEngineHandles::TCall call;
    if (call.Refused()) return;
    SetCryptDebugCallBackProcImpl(aCallBack);
  } CX_CATCH_ALL {
  }
}

CX_EXPORT void CX_STDCALL SetDllRoot(const char16_t* aRoot) {
  try {
    const TEngineHandles::TCall call;
    if (call.Refused()) return;
    SetGlobalRootPath(aRoot != nullptr ? std::u16string(aRoot) : std::u16string());
  } CX_CATCH_ALL {
    // A later, different root is refused; the first one stays in force.
  }
}

CX_EXPORT int32_t CX_STDCALL CheckEngineCompatibles(const char16_t* aEngineType1,
                                                    const char16_t* aEngineType2) {
  try {
    const TEngineHandles::TCall call;
    if (call.Refused()) return 0;
    return TCryptoCollections::Instance().CheckEngineCompatibles(aEngineType1, aEngineType2);
  } CX_CATCH_ALL {
    return 0;
  }
}

CX_EXPORT int32_t CX_STDCALL GenerateNewSEKMDM(void* aReserved) { return -1; }

CX_EXPORT int32_t CX_STDCALL GetCryptoEngineStatus(const char16_t* aEngineType) {
  try {
    if (aEngineType == nullptr) return 0;
    const TEngineHandles::TCall call;
    if (call.Refused()) return -1;
    return TCryptoCollections::Instance().GetCryptoEngineStatus(aEngineType);
  } CX_CATCH_ALL {
    return -1;
  }
}

CX_EXPORT int32_t CX_STDCALL GetMaxCryptoEngineTypeLength(void) {
  return kMaxCryptoEngineTypeLength;
}

CX_EXPORT void CX_STDCALL GetCryptoEngineType(CxhubEngine* aHandle, char16_t* aEngineType) {
  try {
    if (aEngineType == nullptr) return;
    TEngineHandles::TUse use(aHandle);
    if (use.Slot() == nullptr) return;
    CopyBounded(use.Slot()->Engine->EngineType, aEngineType, kMaxCryptoEngineTypeLength - 1);
  } CX_CATCH_ALL {
  }
}

CX_EXPORT void CX_STDCALL DoneCryptoEngine(CxhubEngine* aHandle) {
  try {
    const TEngineHandles::TCall call;
    if (call.Refused()) return;
    // A handle that is not live (nil, already freed, made up) is ignored.
    TEngineHandles::Remove(aHandle);
  } CX_CATCH_ALL {
  }
}

CX_EXPORT CxhubEngine* CX_STDCALL InitCryptoEngine(const char16_t* aEngineType) {
  try {
    const TEngineHandles::TCall call;
    if (call.Refused()) return nullptr;
    auto* h = new TCryptoEngineWithName;
    try {
      h->EngineType = aEngineType != nullptr ? std::u16string(aEngineType) : std::u16string();
      h->EngineHandle =
          TCryptoCollections::Instance().InitCryptoEngine(h->EngineType, &h->Functions);
    } CX_CATCH_ALL {
      h->EngineHandle = nullptr;
    }
    if (h->EngineHandle == nullptr) {
      delete h;
      return nullptr;
    }
    CxhubEngine* handle = TEngineHandles::Add(h);
    if (handle == nullptr) delete h;
    return handle;
  } CX_CATCH_ALL {
    return nullptr;
  }
}

CX_EXPORT void CX_STDCALL GetCryptoEngineTypes(int32_t aNumber, char16_t* aEngineType) {
  try {
    if (aEngineType == nullptr) return;
    aEngineType[0] = u'\0';
    CopyBounded(GetCryptoEngineTypeName(aNumber), aEngineType, kMaxCryptoEngineTypeLength - 1);
  } CX_CATCH_ALL {
  }
}
