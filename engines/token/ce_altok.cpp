/*
 * Connects a host's token calls to a shared cache of token-library contexts and to the result-code
 * texts. Each handle's settings come from its parameter table (kParams). Criteria joins the
 * settings that pick a context into one key, and GetCryptoAPI finds or makes the context for that
 * key in gContexts. Most token calls go through WithContext, which gets that context and then runs
 * its body inside GuardedOp. Calls that only parse a buffer, file or transfer text run under
 * GuardedOp without a context, so they need no library load. FreeContextCache drops every cached
 * context before it unloads the library.
 */
#include "ce_altok.h"
#include "RWSyncs.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "CallerBuffer.h"
#include "CodeText.h"
#include "DbugIntf.h"
#include "ExitRelease.h"
#include "KxText.h"
#include "ParamTable.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "cx_results_token.h"
#include "platform/platform.h"

namespace token {

namespace {

// Rows are Name, default value, a type code and a constraint text. A row's position plus one is
// its parameter number: ExportKeyGenParams reads the name of parameter N at kParams[N - 1], so
// reordering rows changes which name each kParam constant reaches.
constexpr cx::TParamDef kParams[kParamCount] = {
    {u"Device ID", u"", 2, u"32"},
    {u"Current certificate", u"A:\\self.cer", 10, u"*.cer"},
    {u"Certificates directory", u"A:\\ABONENTS", 11, u"*.cer"},
    {u"CA directory", u"A:\\CA", 11, u"*.cer"},
    {u"Encrypt for UID", u"NewUser", 4, u"255"},
    {u"Key request time out", u"60", 1, u"0..2147483640"},
    {u"Last operation key time out", u"5", 1, u"0..2147483640"},
    {u"Key gen - Device ID", u"", 2, u"32"},
    {u"Key gen - Request filename", u"A:\\new.req", 10, u"*.req"},
    {u"Key gen - Common name", u"", 2, u"255"},
    {u"Key gen - Country/Region", u"RU", 2, u"2"},
    {u"Key gen - State", u"", 2, u"255"},
    {u"Key gen - City", u"", 2, u"255"},
    {u"Key gen - Company", u"", 2, u"255"},
    {u"Key gen - Department", u"", 2, u"255"},
    {u"Key gen - Title", u"", 2, u"255"},
    {u"Key gen - e-mail", u"", 2, u"255"},
    {u"Key gen - OGRN", u"", 2, u"13"},
    {u"Key gen - OGRNIP", u"", 2, u"15"},
    {u"Key gen - SNILS", u"", 2, u"11"},
    {u"Key gen - INN", u"", 2, u"12"},
    {u"Cache ID", u"", 2, u"255"},
    {u"Device scan depth", u"32", 1, u"1..1024"},
    {u"Device name", u"", 7, u"eToken GOST / JaCarta GOST\r\nRuToken ECP"},
    {u"Key gen - Algorithm", u"0", 1, u"0..1"},
    {u"Safe device", u"", 1, u"0..1"},
    {u"Sign mode", u"0", 1, u"0..1"},
    {u"Hash algorithm", u"", 2, u"255"},
    {u"Sign algorithm", u"", 2, u"255"},
    {u"Key gen - Street", u"", 2, u"255"},
};

// Subject values of a request: the parameter of each short name.
using cx::x509::TSubjectAttr;
// Pairs one subject attribute of a certificate request with the engine parameter that holds its
// value; Name gives the attribute's short text for SetSubject and SubjectValue.
struct TSubjectParam {
  TSubjectAttr Attr;
  TTokenParam Param;
  const char* Name() const { return cx::x509::NameOf(Attr); }
};
// One table serves both directions: FillKeyGenParam reads parameters into request subjects, and
// ExportKeyGenParams reads certificate subjects back into "parameter name=value" lines.
constexpr TSubjectParam kSubjectParams[] = {
    {TSubjectAttr::CN, kParamKeyGenCommonName}, {TSubjectAttr::C, kParamKeyGenCountry},
    {TSubjectAttr::S, kParamKeyGenState},       {TSubjectAttr::L, kParamKeyGenCity},
    {TSubjectAttr::O, kParamKeyGenCompany},     {TSubjectAttr::OU, kParamKeyGenDepartment},
    {TSubjectAttr::T, kParamKeyGenTitle},       {TSubjectAttr::E, kParamKeyGenEMail},
    {TSubjectAttr::OGRN, kParamKeyGenOGRN},     {TSubjectAttr::OGRNIP, kParamKeyGenOGRNIP},
    {TSubjectAttr::SNILS, kParamKeyGenSNILS},   {TSubjectAttr::INN, kParamKeyGenINN},
    {TSubjectAttr::STREET, kParamKeyGenStreet}};

// Empty or non-numeric text gives the default: a "Key request time out" of "abc" yields 60 in
// FillUserParam.
int32_t IntOrDefault(const std::u16string& aText, int32_t aDefault) {
  int32_t v;
  return cx::TryTextToInt(aText, v) ? v : aDefault;
}

// The serial numbers and UIDs the token library takes and returns travel as narrow text; these two
// convert at that edge.
std::string EngineAnsi(const std::u16string& s) { return plat::Utf16ToAnsi(s); }
std::u16string EngineWide(const std::string& s) { return plat::AnsiToUtf16(s); }

// ---- Context cache ------------------------------------------------------------------
struct TContextCache {
  // Guards Items for every lookup, insert and swap; no token call is made while it is held.
  TEngineMutex Lock;
  // At most one entry per criteria text, because GetCryptoAPI adds one only after a search under
  // Lock finds none. The unique_ptrs keep each context at a fixed address, so a raw pointer handed
  // out stays usable after Lock is released, until FreeContextCache.
  std::vector<std::pair<std::string, std::unique_ptr<TARDToken_DLL>>> Items;
  ~TContextCache() { FreeContextCache(); }
};
// Shared by every engine instance: two handles with the same criteria use the same context and its
// login.
TContextCache gContexts;
// Also releases the contexts and the library at process exit; OperationFrame arms it after each
// operation.
cx::TExitRelease gContextsAtExit(&FreeContextCache);

// 4-byte flag answers of ExportObject.
int32_t ReturnFlag(int32_t aValue, void* aData, int32_t& aDataSize) {
  // An answer from CheckFixedRoom ends the call with that code; the memcpy below runs only when it
  // gives none.
  if (const auto answer = cx::CheckFixedRoom({.Room = 4, .ShortCode = CX_TOKEN_BAD_ARGUMENT},
                                             aData, aDataSize))
    return *answer;
  // Copies exactly 4 bytes, so the flag is the int32 value in the host's byte order.
  std::memcpy(aData, &aValue, 4);
  return 0;
}

// UTF-16 text with its zero: the needed size counts the zero, the size
// after the copy does not.
constexpr cx::TTextRule kWideTextRule{CX_TOKEN_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes,
                                      cx::TTerminator::NotCountedAfter};

// Copies aSize bytes from aData; callers check that the pointer is set and the size is positive
// first.
std::vector<uint8_t> BytesOf(const void* aData, int32_t aSize) {
  const auto* p = static_cast<const uint8_t*>(aData);
  return std::vector<uint8_t>(p, p + aSize);
}

// Takes the text up to its zero, without the zero, so a transfer text is parsed as the bytes the
// host wrote.
std::vector<uint8_t> TextBytes(const char* aText) {
  return std::vector<uint8_t>(aText, aText + std::strlen(aText));
}

// The key text of a report: after the first "\r\nPKey=\r\n", up to the next
// blank line; empty when either marker is missing.
bool KeyTextOfReport(const std::u16string& aReport, std::u16string& aKey) {
  // The added leading CRLF lets a marker at the very start match. Example: "PKey=\r\nXYZ\r\n\r\nB"
  // becomes "\r\nPKey=\r\nXYZ\r\n\r\nB", the marker is found at 0, start is 9, the blank line is
  // at 12, and aKey is "XYZ".
  const std::u16string text = u"\r\n" + aReport;
  const std::u16string marker = u"\r\nPKey=\r\n";
  const size_t b = text.find(marker);
  if (b == std::u16string::npos) return false;
  const size_t start = b + marker.size();
  const size_t e = text.find(u"\r\n\r\n", start);
  if (e == std::u16string::npos) return false;
  aKey = text.substr(start, e - start);
  return true;
}

}  // namespace

// Swaps the list out under the lock and destroys the contexts after releasing it, so a context's
// destructor never runs with the cache mutex held; UnloadDLL comes only after every context is
// gone.
void FreeContextCache() {
  std::vector<std::pair<std::string, std::unique_ptr<TARDToken_DLL>>> items;
  {
    TEngineGuard<TEngineMutex> lock(gContexts.Lock);
    items.swap(gContexts.Items);
  }
  items.clear();
  UnloadDLL();
}

// Loads every kParams row into FParamNames and FParamValues in table order, so each setting starts
// from its default.
TARDTokenEngine::TARDTokenEngine() { cx::AppendParams(kParams, FParamNames, FParamValues); }

// ---- Parameters and contexts --------------------------------------------------------

TUserParam TARDTokenEngine::FillUserParam() const {
  // Reads only the settings a token context needs; the timeout defaults of 60 and 5 match the
  // defaults in kParams.
  TUserParam p;
  p.SerialNo = EngineAnsi(Param(kParamDeviceID));
  p.CacheID = Param(kParamCacheID);
  p.PubKey = ExpandRootPath(Param(kParamCurrentCertificate));
  p.AbonentDir = ExpandRootDir(Param(kParamCertificatesDir));
  p.CADir = ExpandRootDir(Param(kParamCADir));
  p.LRK_TO = IntOrDefault(Param(kParamKeyRequestTimeOut), 60);
  p.LOK_TO = IntOrDefault(Param(kParamLastOperationTimeOut), 5);
  // An empty device name falls back to kDeviceJaCarta, so an unset name and that name give the
  // same criteria.
  p.DeviceName = Param(kParamDeviceName).empty() ? std::u16string(kDeviceJaCarta)
                                                 : Param(kParamDeviceName);
  p.SafeDevice = IntOrDefault(Param(kParamSafeDevice), 0);
  p.SignMode = IntOrDefault(Param(kParamSignMode), 0);
  p.HashAlg = Param(kParamHashAlgorithm);
  p.SignAlg = Param(kParamSignAlgorithm);
  return p;
}

// Built before the context is taken by each key-generation call, so the request reflects the
// parameters as they stand at the call.
TKeyGenParam TARDTokenEngine::FillKeyGenParam() const {
  TKeyGenParam k;
  k.SerialNo = EngineAnsi(Param(kParamKeyGenDeviceID));
  k.CertReq = ExpandRootPath(Param(kParamKeyGenRequestFilename));
  // A non-numeric scan depth gives 32, the table's default; the 1..1024 range in kParams is not
  // checked here.
  k.DeviceScanDepth = IntOrDefault(Param(kParamDeviceScanDepth), 32);
  k.DeviceName = Param(kParamDeviceName).empty() ? std::u16string(kDeviceJaCarta)
                                                 : Param(kParamDeviceName);
  k.SafeDevice = IntOrDefault(Param(kParamSafeDevice), 0);
  k.KeyAlg = IntOrDefault(Param(kParamKeyGenAlgorithm), 0);
  // Each value is trimmed, and values that end up empty are left out of the subject. Country keeps
  // only its first two characters, so "RUS" becomes "RU". Values are handed to SetSubject as
  // UTF-8.
  for (const TSubjectParam& s : kSubjectParams) {
    std::u16string v = cx::TrimText(Param(s.Param));
    if (s.Param == kParamKeyGenCountry) v = v.substr(0, 2);
    if (!v.empty()) k.SetSubject(s.Name(), plat::Utf16ToUtf8(v));
  }
  return k;
}

// Example: device name "A", serial "12" and other fields empty give "A\x1F12\x1F\x1F\x1F\x1F".
// Without a separator, serial "1" with key path "2x" and serial "12" with key path "x" would
// collide.
std::string TARDTokenEngine::Criteria(const TUserParam& p) {
  // The fields are joined with a separator no field holds, so that two
  // different parameter sets never give the same text; paths keep their case
  // and every character (UTF-8, never a lossy 8-bit form).
  constexpr char kSep = '\x1F';
  return plat::Utf16ToUtf8(p.DeviceName) + kSep + p.SerialNo + kSep +
         plat::Utf16ToUtf8(p.PubKey) + kSep + plat::Utf16ToUtf8(p.AbonentDir) + kSep +
         plat::Utf16ToUtf8(p.CADir) + kSep + plat::Utf16ToUtf8(p.CacheID);
}

// aContext is cleared first, so every failure path leaves it nil. The work runs inside GuardedOp,
// and WithContext returns its result before running any body.
int32_t TARDTokenEngine::GetCryptoAPI(TUserParam& aParam, TARDToken_DLL*& aContext) {
  aContext = nullptr;
  return GuardedOp(u"GetCryptoAPI", [&]() -> int32_t {
    aParam = FillUserParam();
    const std::string criteria = Criteria(aParam);
    // The separator is shown as '|' in the debug text only; the cache key keeps '\x1F'.
    std::string shown = criteria;
    for (char& c : shown)
      if (c == '\x1F') c = '|';
    if (IsDebugCallbackSet())
      SendDebugMessage(u"GetCryptoAPI for Criteria = " + plat::Utf8ToUtf16(shown));
    {
      TEngineGuard<TEngineMutex> lock(gContexts.Lock);
      // The search and the insert happen under one hold of the lock, so two threads with the same
      // criteria cannot both add a context.
      for (auto& [c, ctx] : gContexts.Items)
        if (c == criteria) aContext = ctx.get();
      if (!aContext) {
        int32_t loadError = 0;
        // The load error is kept in FLoadCComDllErrorCode even when the checks below fail. A
        // context that fails them is destroyed at the return and never cached, so the next call
        // tries the load again.
        auto ctx = std::make_unique<TARDToken_DLL>(loadError, aParam);
        FLoadCComDllErrorCode = loadError;
        if (!ctx->IsLibraryLoaded()) return CX_TOKEN_LIBRARY_NOT_LOADED;
        if (!ctx->IsAllFunctionInited()) return CX_TOKEN_LIBRARY_INCOMPLETE;
        aContext = ctx.get();
        gContexts.Items.emplace_back(criteria, std::move(ctx));
      }
    }
    // Runs on every call, outside the cache lock, so a shared context takes the password callbacks
    // of the handle that called it last.
    aContext->SetInternalPasswordCallback(PassRequest(), PassRequestEx());
    // The time-outs, sign mode and algorithms of this handle travel with its
    // calls (WithContext): a context shared with other handles keeps none.
    return 0;
  });
}

namespace {

// The changes the engine defers until the thread's engine locks are gone
// (DeferUntilLocksGone).
enum : int { kDeferredClearLogin, kDeferredFailedCallLogout };

// Declared ahead because WithContext, defined before the namespace block that holds the
// definition, passes it to DeferUntilLocksGone.
void RunDeferredFailedCallLogout(void* aContext, int);

}  // namespace

// Every token call that needs a context goes through here. GetCryptoAPI runs first and any nonzero
// code it gives is returned without running aBody; only then does the body run, under GuardedOp
// with aOperation as its name.
template <class F>
int32_t TARDTokenEngine::WithContext(const char16_t* aOperation, F&& aBody) {
  TUserParam up;
  TARDToken_DLL* ctx = nullptr;
  const int32_t r = GetCryptoAPI(up, ctx);
  if (r != 0) return r;
  return GuardedOp(aOperation, [&]() -> int32_t {
    // A body that takes the call's settings gets this handle's own.
    int32_t answer = 0;
    // Chosen at compile time: a body taking (context, TCallSettings) gets CallSettingsOf(up), the
    // values of this handle's own parameters; any other body gets the context alone.
    if constexpr (std::is_invocable_v<F, TARDToken_DLL&, const TCallSettings&>)
      answer = aBody(*ctx, CallSettingsOf(up));
    else
      answer = aBody(*ctx);
    // A call the token answered CKR_FUNCTION_FAILED under the context's
    // read lock: the context logs out once this thread holds no lock of
    // the engine (at the end of this operation, before its call returns;
    // from inside a host callback of another operation, when that one
    // ends).
    if (ctx->LogoutWanted()) DeferUntilLocksGone(ctx, kDeferredFailedCallLogout, &RunDeferredFailedCallLogout);
    return answer;
  });
}

// Arm runs after every operation, whatever its result, so the release at exit is set up once some
// operation has run.
int32_t TARDTokenEngine::OperationFrame(TGuardedCall aGuarded) {
  const int32_t r = aGuarded();
  gContextsAtExit.Arm();
  return r;
}

// ---- ClearCash --------------------------------------------------------------------------

namespace {

// The cached context of the criteria, or nil: none is made for a clear.
TARDToken_DLL* FindContext(const std::string& aCriteria) {
  // Only looks: unlike GetCryptoAPI it never creates a context or loads the library.
  TEngineGuard<TEngineMutex> lock(gContexts.Lock);
  for (auto& [c, ctx] : gContexts.Items)
    if (c == aCriteria) return ctx.get();
  return nullptr;
}

// A snapshot taken under the lock; callers walk it without the lock and so never call into a
// context while holding the cache mutex.
std::vector<TARDToken_DLL*> AllContexts() {
  std::vector<TARDToken_DLL*> all;
  TEngineGuard<TEngineMutex> lock(gContexts.Lock);
  for (auto& item : gContexts.Items) all.push_back(item.second.get());
  return all;
}

// A clear that waited for the end of the operation that asked for it: the
// context's login is given up, if the context is still there (nil: every
// context's).
void RunDeferredClear(void* aContext, int) {
  // The pointer is matched against the current snapshot before use, so a context freed since the
  // clear was deferred is never touched.
  for (TARDToken_DLL* ctx : AllContexts())
    if (!aContext || ctx == aContext) ctx->ClearLogin();
}

// The logout a call that failed under a context's read lock asked for, if
// the context is still there (nil: every context's that has one waiting).
void RunDeferredFailedCallLogout(void* aContext, int) {
  // Same check as RunDeferredClear: a stored pointer is only compared, never followed, unless it
  // is still cached.
  for (TARDToken_DLL* ctx : AllContexts())
    if (!aContext || ctx == aContext) ctx->LogoutAfterFailedCall();
}

}  // namespace

// With no cached context for the current settings there is no login to clear, and nothing is
// loaded to find out.
void TARDTokenEngine::ResetAllKeys() {
  TARDToken_DLL* ctx = FindContext(Criteria(FillUserParam()));
  if (!ctx) return;
  // From inside the PIN request of a load, this thread holds a context's
  // lock: the clear of that context would be undone by the login it
  // interrupts, and the write lock of another one could wait for a thread
  // that waits for this one. Either waits for the end of the operation.
  if (CalledBackUnderOwnLock([] {
        // True when some cached context's lock is held by the calling thread, as inside a PIN
        // request of a load.
        for (TARDToken_DLL* c : AllContexts())
          if (c->HeldByThisThread()) return true;
        return false;
      })) {
    if (IsDebugCallbackSet())
      SendDebugMessage(u"ClearCash - asked from inside a host callback of an operation that holds a token "
                       u"context: made when that operation ends");
    DeferUntilLocksGone(ctx, kDeferredClearLogin, &RunDeferredClear);
    return;
  }
  // The direct path, taken when this thread holds no context lock.
  ctx->ClearLogin();
}

// ---- Imports --------------------------------------------------------------------------

int32_t TARDTokenEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  // A null buffer or a non-positive size is refused before any context is loaded.
  if (!aData || aDataSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  return WithContext(u"IncludePKBufferCashOnly", [&](TARDToken_DLL& ctx) {
    return ctx.LoadPubKeyBuffer(static_cast<const uint8_t*>(aData), aDataSize);
  });
}

int32_t TARDTokenEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  return WithContext(u"IncludeSelfPKBufferCashOnly", [&](TARDToken_DLL& ctx) {
    return ctx.LoadSelfPubKeyBuffer(static_cast<const uint8_t*>(aData), aDataSize);
  });
}

int32_t TARDTokenEngine::IncludeCAKeyBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  // No argument check here; the buffer and size go to LoadCAPubKeyBuffer as given.
  return WithContext(u"IncludeCAKeyBufferCashOnly", [&](TARDToken_DLL& ctx) {
    return ctx.LoadCAPubKeyBuffer(static_cast<const uint8_t*>(aData), aDataSize);
  });
}

int32_t TARDTokenEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  // Only flag value 0 registers the extended password callback; any other flag is ignored, and the
  // call still returns 0.
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  return 0;
}

// ---- Exports --------------------------------------------------------------------------

int32_t TARDTokenEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  // A null or short buffer is answered by ReturnFlag's room check alone, so a size query never
  // loads the library.
  if (!aData || aDataSize < 4) return ReturnFlag(0, aData, aDataSize);  // size query, short output
  return WithContext(u"ExportSelfOpenKeyPresenFlag", [&](TARDToken_DLL& ctx) {
    return ReturnFlag(ctx.CheckSelfCertificateLoaded() ? 1 : 0, aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  // A constant answer: no context is needed, only room for 4 bytes.
  return ReturnFlag(1, aData, aDataSize);
}

int32_t TARDTokenEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return ReturnFlag(1, aData, aDataSize);
}

int32_t TARDTokenEngine::ExportTransferContent(int32_t, void* aParamData, void* aData,
                                               int32_t& aDataSize) {
  // aParamData must be zero-terminated narrow text; its bytes are returned without the zero.
  if (!aParamData) return CX_TOKEN_BAD_ARGUMENT;
  const char* text = static_cast<const char*>(aParamData);
  return cx::ReturnBytes(CX_TOKEN_BUFFER_TOO_SMALL, text, std::strlen(text), aData, aDataSize);
}

int32_t TARDTokenEngine::ExportRequestForNewKey(int32_t, void* aData, int32_t& aDataSize) {
  // Read before WithContext, so the request uses this handle's key-generation parameters.
  const TKeyGenParam kg = FillKeyGenParam();
  return WithContext(u"ExportRequestForNewKey", [&](TARDToken_DLL& ctx) {
    return ctx.GenerateNewKeyBuffer(kg, static_cast<char*>(aData), aDataSize);
  });
}

int32_t TARDTokenEngine::ReportOfBuffer(const std::vector<uint8_t>& aData, std::u16string& aReport) {
  // The buffer is parsed first as a certificate and then as a request. Only the second attempt's
  // code is returned when the first fails, so an error reported for a certificate shows the
  // request parser's code.
  int32_t r = IntelGetReportByCert(aData, aReport);
  if (IsDebugCallbackSet())
    SendDebugMessage("InternalGetReportByBuffer - IntelGetReportByCert Result=" + std::to_string(r));
  if (r == 0) return 0;
  r = IntelGetReportByReq(aData, aReport);
  if (IsDebugCallbackSet())
    SendDebugMessage("InternalGetReportByBuffer - IntelGetReportByReq Result=" + std::to_string(r));
  return r;
}

int32_t TARDTokenEngine::ExportKeyReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  // Parses the buffer alone, so no token context or library load is involved.
  return GuardedOp(u"ExportKeyReportByBuffer", [&]() -> int32_t {
    std::u16string report;
    const int32_t r = ReportOfBuffer(BytesOf(aParamData, aParamDataSize), report);
    if (r != 0) return r;
    return cx::ReturnText({CX_TOKEN_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes,
                           cx::TTerminator::None},
                          report, aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  // Room for GetMaxUIDLength UTF-16 characters plus their zero, in bytes: a maximum of 64 gives 64
  // * 2 + 2 = 130.
  const int32_t needed = GetMaxUIDLength() * 2 + 2;
  if (const auto answer = cx::CheckFixedRoom({.Room = needed, .ShortCode = CX_TOKEN_BAD_ARGUMENT},
                                             aData, aDataSize))
    return *answer;
  return WithContext(u"ExportCheckedUID",
                     [&](TARDToken_DLL& ctx, const TCallSettings& call) -> int32_t {
    // The UID is read only when the private key check passes, so the answer names a UID whose key
    // is present.
    int32_t r = ctx.CheckSelfPrivKeyExist(call);
    if (r != 0) return r;
    std::string uid;
    r = ctx.GetCurrentUID(uid);
    if (r != 0) return r;
    // Cut to the maximum length so that it and its zero fit the needed/2 characters that CopyText
    // gets.
    std::u16string w = EngineWide(uid).substr(0, size_t(GetMaxUIDLength()));
    CopyText(w, static_cast<char16_t*>(aData), needed / 2);
    // The size reported back counts bytes without the zero.
    aDataSize = int32_t(w.size() * 2);
    return 0;
  });
}

int32_t TARDTokenEngine::ExportCertUIDBySign(int32_t, void* aParamData, int32_t aParamDataSize,
                                             void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  return GuardedOp(u"ExportCertUIDBySign", [&]() -> int32_t {
    // The signer certificate's serial, else the serial the signer
    // information names.
    TCertInfo info;
    std::string uid;
    // A failed IntelGetSignUID keeps r at the code from IntelGetSignInfo, so that first error is
    // what the host sees.
    int32_t r = IntelGetSignInfo(aParamData, aParamDataSize, info);
    if (r == 0) {
      uid = info.UID;
    } else if (IntelGetSignUID(aParamData, aParamDataSize, uid)) {
      r = 0;
    }
    if (r != 0) return r;
    static constexpr cx::TTextRule kRule{CX_TOKEN_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes,
                                         cx::TTerminator::NotCountedAfter};
    return cx::ReturnText(kRule, std::u16string_view(EngineWide(uid)), aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  if (const auto answer = cx::CheckFixedRoom({255}, aData, aDataSize)) return *answer;
  if (!aParamData || aParamDataSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  return GuardedOp(u"ExportSignReader", [&]() -> int32_t {
    std::string value;
    const int32_t r = IntelGetSignerUnauthAttr("2.5.4.5", aParamData, aParamDataSize, value);
    if (r != 0) {
      if (IsDebugCallbackSet())
        SendDebugMessage(u"ExportSignReader - error " + EngineWide(std::to_string(r)) + u" on IntelGetSignerUnauthAttr");
      return r;
    }
    std::string reader, rest;
    // Only the reader part is returned; rest is not used.
    SplitBracketPair(value, reader, rest);
    static constexpr cx::TTextRule kRule{CX_TOKEN_BAD_ARGUMENT, cx::TSizeUnit::Chars,
                                         cx::TTerminator::NotCountedAfter};
    // This rule counts size in characters and answers a short buffer with CX_TOKEN_BAD_ARGUMENT,
    // unlike the byte-counted rules elsewhere.
    return cx::ReturnText(kRule, std::string_view(reader), aData, aDataSize);
  });
}

int32_t TARDTokenEngine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                  const char16_t*) {
  // Null data is allowed only with size 0, so an empty message can be signed; the signature buffer
  // is always required.
  if (!mSignData || (!mData && mSize > 0) || mSize < 0) return CX_TOKEN_BAD_ARGUMENT;
  return WithContext(u"SignData", [&](TARDToken_DLL& ctx, const TCallSettings& call) {
    // The host's buffer holds the engine's largest signature.
    mSignSize = GetMaxSignatureLength();
    return ctx.SignData(call, static_cast<const uint8_t*>(mData), mSize,
                        static_cast<uint8_t*>(mSignData), mSignSize);
  });
}

int32_t TARDTokenEngine::VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                    char16_t* UID) {
  if (!mSignData || mSignSize <= 0 || (!mData && mSize > 0) || mSize < 0) return CX_TOKEN_BAD_ARGUMENT;
  return WithContext(u"VerifyData", [&](TARDToken_DLL& ctx) {
    std::string uid;
    const int32_t r = ctx.VerifyData(static_cast<const uint8_t*>(mData), mSize,
                                     static_cast<const uint8_t*>(mSignData), mSignSize, uid);
    // The signer UID is written only on success and only when the host gave a buffer, capped at
    // GetMaxUIDLength characters.
    if (r == 0 && UID) CopyText(EngineWide(uid), UID, GetMaxUIDLength());
    return r;
  });
}

int32_t TARDTokenEngine::ExportCheckDeviceList(int32_t, void* aData, int32_t& aDataSize) {
  // "0;1" is 3 UTF-16 characters plus the zero, 4 * 2 = 8 bytes, all copied below.
  static constexpr char16_t kText[] = u"0;1";
  if (const auto answer = cx::CheckFixedRoom({8}, aData, aDataSize)) return *answer;
  if (aDataSize < 8) return CX_TOKEN_BAD_ARGUMENT;
  std::memcpy(aData, kText, 8);
  return 0;
}

int32_t TARDTokenEngine::CheckSignAlgCompatible(const std::u16string& aEngineTypeName,
                                                const std::u16string&, bool& aCompatible) {
  // Only two exact engine type names count as compatible; any other, including a change of case,
  // gives false. The second argument is ignored and the code is always 0.
  aCompatible = aEngineTypeName == u"Ms Crypto API 2.0" || aEngineTypeName == u"M-Pro v2.x";
  return 0;
}

int32_t TARDTokenEngine::ExportTokenSerialList(int32_t, void*, int32_t, int32_t, void* aData,
                                               int32_t& aDataSize) {
  // The room check runs before the context, so a short buffer does not load the library.
  if (const auto answer = cx::CheckFixedRoom({2048}, aData, aDataSize)) return *answer;
  return WithContext(u"ExportTokenSerialList", [&](TARDToken_DLL& ctx) -> int32_t {
    std::string list;
    const int32_t r = ctx.GetTokenSerialList(list);
    if (r != 0) return r;
    // The needed size holds the whole UTF-16 zero (two bytes).
    return cx::ReturnText(kWideTextRule, EngineWide(list), aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportKeyGenParams(int32_t, void* aParamData, int32_t aParamDataSize,
                                            int32_t, void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  // Both inputs are checked before parsing: the certificate must be present and the output buffer
  // must pass the 2048-byte room check.
  if (const auto answer = cx::CheckFixedRoom({.Room = 2048, .NilAnswer = CX_TOKEN_BAD_ARGUMENT},
                                             aData, aDataSize))
    return *answer;
  return GuardedOp(u"ExportKeyGenParams", [&]() -> int32_t {
    TCertInfo info;
    const int32_t r = IntelGetCertInfo(BytesOf(aParamData, aParamDataSize), info);
    if (r != 0) return r;
    std::string text;
    // Each subject value the certificate holds becomes one "parameter name=value\r\n" line; absent
    // values add nothing, and a certificate with none gives empty text.
    for (const TSubjectParam& s : kSubjectParams) {
      const std::string v = info.SubjectValue(s.Name());
      if (v.empty()) continue;
      text += plat::Utf16ToUtf8(kParams[s.Param - 1].Name) + "=" + v + "\r\n";
    }
    return cx::ReturnText({CX_TOKEN_BAD_ARGUMENT, cx::TSizeUnit::Bytes,
                           cx::TTerminator::NotCountedAfter},
                          text, aData, aDataSize);
  });
}

int32_t TARDTokenEngine::ExportTokenNameList(int32_t, void*, int32_t, int32_t, void* aData,
                                             int32_t& aDataSize) {
  if (const auto answer = cx::CheckFixedRoom({512}, aData, aDataSize)) return *answer;
  // A fixed list of the two built-in device names joined by CRLF; no token is asked.
  const std::u16string list = std::u16string(kDeviceJaCarta) + u"\r\n" + kDeviceRutoken;
  return cx::ReturnText(kWideTextRule, list, aData, aDataSize);
}

int32_t TARDTokenEngine::ExportTokenMechanismInfo(int32_t, void* aParamData, int32_t aParamDataSize,
                                                  int32_t aFlags, void* aData, int32_t& aDataSize) {
  if (const auto answer = cx::CheckFixedRoom({12}, aData, aDataSize)) return *answer;
  // A negative size, or a positive size with no buffer, is refused; no serial at all is allowed.
  if (aParamDataSize < 0 || (aParamDataSize > 0 && !aParamData)) return CX_TOKEN_BAD_ARGUMENT;
  std::string serial;
  // The parameter is UTF-16: the byte size is halved, an odd last byte is dropped, and the text is
  // cut at its first zero. Ten bytes holding "AB12" and a zero become 5 characters, then "AB12". A
  // size of 1 leaves the serial empty.
  if (aParamData && aParamDataSize > 1) {
    std::u16string w(size_t(aParamDataSize) / 2, u'\0');
    std::memcpy(w.data(), aParamData, w.size() * 2);
    w.resize(std::char_traits<char16_t>::length(w.c_str()));
    serial = EngineAnsi(w);
  }
  return WithContext(u"ExportTokenMechanismInfo", [&](TARDToken_DLL& ctx) -> int32_t {
    CK_MECHANISM_INFO info{};
    // aFlags is taken as the mechanism type to query.
    const int32_t r =
        ctx.GetMechanismInfo(CK_MECHANISM_TYPE(uint32_t(aFlags)), serial, info);
    if (r != 0) return r;
    // The record as the host knows it: three 32-bit fields.
    const uint32_t packed[3] = {uint32_t(info.ulMinKeySize), uint32_t(info.ulMaxKeySize),
                                uint32_t(info.flags)};
    return cx::ReturnBytes(CX_TOKEN_BUFFER_TOO_SMALL, packed, sizeof packed, aData, aDataSize);
  });
}

// ---- Operations ------------------------------------------------------------------------

int32_t TARDTokenEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return CX_TOKEN_BAD_ARGUMENT;
  // The encode UID is the sign UID itself, copied up to GetMaxUIDLength; a failed copy reports
  // CX_TOKEN_EXCEPTION.
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? 0 : CX_TOKEN_EXCEPTION;
}

int32_t TARDTokenEngine::GetCurrentUID(char16_t* CurrentUID) {
  if (!CurrentUID) return CX_TOKEN_BAD_ARGUMENT;
  return WithContext(u"GetCurrentUID", [&](TARDToken_DLL& ctx) -> int32_t {
    std::string uid;
    const int32_t r = ctx.GetCurrentUID(uid);
    // Room for the maximum UID length plus its zero.
    if (r == 0) CopyText(EngineWide(uid), CurrentUID, GetMaxUIDLength() + 1);
    return r;
  });
}

int32_t TARDTokenEngine::GenerateNewSSK() {
  const TKeyGenParam kg = FillKeyGenParam();
  // GenerateNewSSK and GenerateNewSEK make the same call with the same parameters.
  return WithContext(u"GenerateNewSSK",
                     [&](TARDToken_DLL& ctx) { return ctx.GenerateNewKey(kg); });
}

int32_t TARDTokenEngine::GenerateNewSEK() {
  const TKeyGenParam kg = FillKeyGenParam();
  return WithContext(u"GenerateNewSEK",
                     [&](TARDToken_DLL& ctx) { return ctx.GenerateNewKey(kg); });
}

int32_t TARDTokenEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath,
                                                   char* aPublicKeyTransfer) {
  if (!aDestPath || !aPublicKeyTransfer) return CX_TOKEN_BAD_ARGUMENT;
  // An exception stores no text.
  return Guarded(ClassName(), u"SavePublicKeyFromTransfer", ExceptionCode(), false, [&]() -> int32_t {
    std::u16string dir = aDestPath;
    // A separator is added only when missing: "C:\keys" and "C:\keys\" both give
    // "C:\keys\new.req".
    if (!dir.empty() && dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
    const std::u16string file = ExpandRootPath(dir + u"new.req");
    // The transfer is written up to its zero; a failed write becomes CX_TOKEN_REQUEST_NOT_SAVED.
    if (!cx::SafeWriteFile(plat::ToNativePath(file), std::string_view(aPublicKeyTransfer)).Ok())
      return CX_TOKEN_REQUEST_NOT_SAVED;
    return 0;
  });
}

int32_t TARDTokenEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer,
                                               int32_t& aStep) {
  if (!aPublicKeyTransfer) return CX_TOKEN_BAD_ARGUMENT;
  TKeyGenParam kg = FillKeyGenParam();
  return WithContext(u"RemoteGenerateStartEx", [&](TARDToken_DLL& ctx) -> int32_t {
    const int32_t room = GetMaxPublicKeyTransferSize();
    // The library gets the whole transfer room and sets size to the request's length.
    int32_t size = room;
    const int32_t r = ctx.RemoteGenerateNewKey(kg, aPublicKeyTransfer, size);
    if (r != 0) return r;
    // The zero after the request must fit the transfer buffer as well.
    if (size >= room) return CX_TOKEN_BUFFER_TOO_SMALL;
    aPublicKeyTransfer[size] = 0;
    // aStep is set only on success; on failure it keeps the host's value.
    aStep = 1;
    return 0;
  });
}

int32_t TARDTokenEngine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  // aStep is set before the call, so the host sees 1 whatever RemoteGenerateFinish returns.
  aStep = 1;
  return RemoteGenerateFinish(aPublicKeyTransfer);
}

int32_t TARDTokenEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer,
                                                    const char16_t* aFilenames) {
  if (!aPublicKeyTransfer || !aFilenames) return CX_TOKEN_BAD_ARGUMENT;
  return GuardedOp(u"GetPublicKeyTransferByFile", [&]() -> int32_t {
    std::vector<uint8_t> bytes;
    if (!ReadFileToBytes(ExpandRootPath(aFilenames), bytes))
      return CX_TOKEN_CERT_FILE_UNREADABLE;
    TCertInfo info;
    // The file must parse as a certificate before it is turned into PEM; a parse failure returns
    // that code.
    const int32_t r = IntelGetCertInfo(bytes, info);
    if (r != 0) return r;
    const std::string pem = CertificateToPEM(bytes);
    // The PEM text and its zero must fit, so a text of GetMaxPublicKeyTransferSize characters or
    // more is refused.
    if (int64_t(pem.size()) >= GetMaxPublicKeyTransferSize())
      return CX_TOKEN_BUFFER_TOO_SMALL;
    std::memcpy(aPublicKeyTransfer, pem.c_str(), pem.size() + 1);
    return 0;
  });
}

int32_t TARDTokenEngine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return CX_TOKEN_BAD_ARGUMENT;
  return WithContext(u"GetReport", [&](TARDToken_DLL& ctx) -> int32_t {
    // A null or empty UID means the current UID, read from the token.
    std::string uid = UID ? EngineAnsi(UID) : std::string();
    int32_t r = 0;
    if (uid.empty()) {
      r = ctx.GetCurrentUID(uid);
      if (r != 0) return r;
    }
    std::vector<uint8_t> cert;
    // The certificate comes from the context's store, not from the token.
    if (!ctx.FindCertInStore(uid, cert)) return CX_TOKEN_CERT_NOT_IN_STORE;
    std::u16string report;
    r = ReportOfBuffer(cert, report);
    if (r == 0) CopyText(report, Report, GetMaxReportSize());
    return r;
  });
}

int32_t TARDTokenEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  if (!aPublicKeyTransfer || !UID) return CX_TOKEN_BAD_ARGUMENT;
  return GuardedOp(u"GetUIDByPublicKeyTransfer", [&]() -> int32_t {
    TCertInfo info;
    // The transfer text is parsed without a context, so the library is not loaded.
    const int32_t r = IntelGetCertInfo(TextBytes(aPublicKeyTransfer), info);
    if (r == 0) CopyText(EngineWide(info.UID), UID, GetMaxUIDLength() + 1);
    return r;
  });
}

int32_t TARDTokenEngine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  if (!aPublicKeyTransfer || !Report) return CX_TOKEN_BAD_ARGUMENT;
  return GuardedOp(u"GetReportByTransfer", [&]() -> int32_t {
    std::u16string report;
    // Same two-step parse as ExportKeyReportByBuffer, with the report copied up to
    // GetMaxReportSize.
    const int32_t r = ReportOfBuffer(TextBytes(aPublicKeyTransfer), report);
    if (r == 0) CopyText(report, Report, GetMaxReportSize());
    return r;
  });
}

int32_t TARDTokenEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!aFilename || !Report) return CX_TOKEN_BAD_ARGUMENT;
  return GuardedOp(u"GetReportByFile", [&]() -> int32_t {
    std::vector<uint8_t> bytes;
    // The file name is expanded like the other paths before reading.
    if (!ReadFileToBytes(ExpandRootPath(aFilename), bytes))
      return CX_TOKEN_CERT_FILE_UNREADABLE;
    std::u16string report;
    const int32_t r = ReportOfBuffer(bytes, report);
    if (r == 0) CopyText(report, Report, GetMaxReportSize());
    return r;
  });
}

int32_t TARDTokenEngine::CertAndRequestTransferMatch(char* aCertificateTransfer,
                                                     char* aRequestTransfer,
                                                     CxBool32& aMatchResult) {
  // Cleared first, so every early return reports no match.
  aMatchResult = 0;
  if (!aCertificateTransfer || !aRequestTransfer) return CX_TOKEN_BAD_ARGUMENT;
  std::u16string certReport, reqReport;
  int32_t r = ReportOfBuffer(TextBytes(aCertificateTransfer), certReport);
  if (r != 0) return r;
  r = ReportOfBuffer(TextBytes(aRequestTransfer), reqReport);
  if (r != 0) return r;
  // Both reports are cut to the size a host's report buffer holds, so the keys compared are the
  // ones GetReport would show.
  const size_t room = size_t(GetMaxReportSize());
  certReport = certReport.substr(0, room);
  reqReport = reqReport.substr(0, room);
  std::u16string a, b;
  // A match is reported as -1; a missing PKey block in either report counts as no match, and the
  // code is still 0.
  if (KeyTextOfReport(certReport, a) && KeyTextOfReport(reqReport, b) && a == b) aMatchResult = -1;
  return 0;
}

int32_t TARDTokenEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                      int32_t& aInfoLength) {
  // An unknown number gets CX_TOKEN_NO_SUCH_PARAM before anything is written.
  const cx::TParamDef* def = cx::FindParam(kParams, aParamNum);
  if (!def) return CX_TOKEN_NO_SUCH_PARAM;
  return cx::ReturnParamInfo(CX_TOKEN_BAD_ARGUMENT, *def, aParamType, aParamInfo, aInfoLength);
}

// ---- Error texts ---------------------------------------------------------------------------

namespace {

// The texts of the result codes. A text that names the token library file
// reads Text, the file name, then After.
using cx::TCodeText;

// The engine's own codes.
const TCodeText kOwnTexts[] = {
    {CX_TOKEN_INIT_FAILED, u"Ошибка инициализации библиотеки"},
    {CX_TOKEN_EXCEPTION, u"Исключительная ситуация при вызове библиотечной функции. "},
    {CX_TOKEN_UNKNOWN, u"Неизвестная ошибка"},
    {CX_TOKEN_NOT_SUPPORTED, u"Функция не поддерживается библиотекой"},
    {CX_TOKEN_BAD_ARGUMENT,
     u"В функцию передан неверный указатель, данные заведомо неверной длины либо блок "
     u"крипто-данных с нарушенной структурой."},
    {CX_TOKEN_LIBRARY_NOT_LOADED, u"Невозможно загрузить библиотеку ПБЗИ ", u"."},
    {CX_TOKEN_LIBRARY_INCOMPLETE, u"Библиотека ",
     u" не содержит всех необходимых для корректной работы функций. Проверьте версию "
     u"библиотеки."},
    {CX_TOKEN_NO_PIN_SOURCE, u"Не задана функция обратного вызова для считывания пароля"},
    {CX_TOKEN_PIN_CANCELLED, u"Ввод пароля отменен пользователем"},
    {CX_TOKEN_REQUEST_NOT_SAVED, u"Ошибка сохранения запроса на сертификат"},
    {CX_TOKEN_NO_CURRENT_CERT, u"Не задан текущий сертификат пользователя."},
    {CX_TOKEN_SERIAL_NOT_FOUND, u"Устройство с заданным серийным номером не найдено."},
    {CX_TOKEN_BUFFER_TOO_SMALL, u"Недостаточный размер буфера."},
    {CX_TOKEN_NO_SERIAL, u"Не задан серийный номер устройства."},
    {CX_TOKEN_EMPTY_PIN, u"Введен неверный пароль."},
    {CX_TOKEN_OWN_CERT_NOT_LOADED, u"Не загружен собственный открытый ключ."},
    {CX_TOKEN_OWN_CERT_UNREADABLE, u"Ошибка чтения файла собственного открытого ключа."},
    {CX_TOKEN_CERT_FILE_UNREADABLE, u"Ошибка чтения файла открытого ключа."},
    {CX_TOKEN_OBJECT_NOT_FOUND, u"Объект на токене не найден."},
    {CX_TOKEN_NO_FREE_KEY_ID, u"Невозможно определить идентификатор нового ключа."},
    {CX_TOKEN_NO_SUCH_PARAM, u"Некорректный номер параметра."},
    {CX_TOKEN_CERT_NOT_IN_STORE, u"Сертификат не найден в хранилище."},
    {CX_TOKEN_PUBLIC_KEY_NOT_ON_TOKEN, u"Открытый ключ не найден на токене."},
    {CX_TOKEN_PRIVATE_KEY_NOT_ON_TOKEN, u"Секретный ключ не найден на токене."},
    {CX_TOKEN_NO_REQUEST_IN_CMC, u"В структуре CMC не найден запрос на сертификат."},
    {CX_TOKEN_UNKNOWN_KEY_ALGORITHM, u"Неизвестный алгоритм генерации ключевой пары."},
    {CX_TOKEN_SEVERAL_TOKENS, u"Обнаружено несколько устройств."},
    {CX_TOKEN_NO_TOKEN, u"Устройство не обнаружено."},
    {CX_TOKEN_READER_NOT_SAFE,
     u"Использование данного считывателя смарт-карт для работы в режиме визуализации "
     u"подписываемых данных не поддерживается в системе ДБО."},
    {CX_TOKEN_DRIVER_TOO_OLD,
     u"Выбранный алгоритм генерации ключей не поддерживается текущей версией драйвера."},
    {CX_TOKEN_KEY_PAIR_MECHANISM,
     u"Выбранный алгоритм генерации ключей не поддерживается устройством."},
    {CX_TOKEN_HASH_NOT_SUPPORTED, u"Выбранный алгоритм хэширования не поддерживается устройством."},
    {CX_TOKEN_SIGN_NOT_SUPPORTED, u"Выбранный алгоритм подписи не поддерживается устройством."},
    {CX_TOKEN_BAD_HASH_ALGORITHM, u"Некорректно задан алгоритм хэширования."},
    {CX_TOKEN_BAD_SIGN_ALGORITHM, u"Некорректно задан алгоритм подписи."},
    {CX_TOKEN_BAD_SIGNATURE_FORMAT, u"Некорректный формат подписи."},
    {CX_TOKEN_SIGNER_CERT_NOT_FOUND, u"Сертификат подписанта не найден."},
    {CX_TOKEN_ALGORITHMS_INCOMPATIBLE, u"Выбранные алгоритмы подписи и хэширования несовместимы."},
};

// PKCS#11 results of the token library with a text of their own.
const TCodeText kPkcs11Texts[] = {
    {int32_t(CKR_OK), u"Завершение без ошибок"},
    {int32_t(CKR_CANCEL), u"Пользователь отказался от выполнения операции."},
    {int32_t(CKR_HOST_MEMORY), u"Недостаточно памяти для выполнения функции."},
    {int32_t(CKR_SLOT_ID_INVALID), u"Неправильный идентификатор слота."},
    {int32_t(CKR_GENERAL_ERROR),
     u"Критическая ошибка, связанная с аппаратным обеспечением. Функции pkcs7Verify не "
     u"удалось проверить путь сертификации."},
    {int32_t(CKR_FUNCTION_FAILED), u"При выполнении функции возник сбой."},
    {int32_t(CKR_ARGUMENTS_BAD), u"Недопустимый аргумент."},
    {int32_t(CKR_NO_EVENT),
     u"Устройства eToken ГОСТ и JaCarta ГОСТ не подключались и не отключались."},
    {int32_t(CKR_CANT_LOCK),
     u"Приложение не поддерживает защиту потоков от одновременного использования "
     u"различными функциями."},
    {int32_t(CKR_ATTRIBUTE_READ_ONLY),
     u"Предпринята попытка присвоения значения атрибуту, который нельзя изменять."},
    {int32_t(CKR_ATTRIBUTE_SENSITIVE), u"Запрашиваемый атрибут недоступен для чтения."},
    {int32_t(CKR_ATTRIBUTE_TYPE_INVALID), u"Некорректный тип атрибута."},
    {int32_t(CKR_ATTRIBUTE_VALUE_INVALID), u"Атрибут нулевой длины."},
    {int32_t(CKR_DEVICE_ERROR), u"Ошибка при обращении к устройству или слоту."},
    {int32_t(CKR_DEVICE_MEMORY), u"Для выполнения функции недостаточно памяти в устройстве."},
    {int32_t(CKR_DEVICE_REMOVED), u"При выполнении функции устройство было отключено."},
    {int32_t(CKR_ENCRYPTED_DATA_LEN_RANGE),
     u"Выбранный механизм не поддерживает расшифрование данных выбранной длины."},
    {int32_t(CKR_FUNCTION_NOT_SUPPORTED),
     u"Вызванная функция не поддерживается модулем сопряжения или не найден "
     u"дополнительный подключаемый модуль."},
    {int32_t(CKR_KEY_HANDLE_INVALID), u"Функции передан некорректный дескриптор ключа."},
    {int32_t(CKR_KEY_SIZE_RANGE), u"Недопустимый размер ключа."},
    {int32_t(CKR_KEY_TYPE_INCONSISTENT),
     u"Данный тип ключа не может использоваться с данным механизмом."},
    {int32_t(CKR_KEY_FUNCTION_NOT_PERMITTED),
     u"Ключ, используемый для выполнения криптографических операций, имеет атрибуты, не "
     u"позволяющие использовать его для данных операций."},
    {int32_t(CKR_KEY_NOT_WRAPPABLE), u"Ключ не может быть экспортирован."},
    {int32_t(CKR_MECHANISM_INVALID),
     u"При выполнении криптографической функции был указан неправильный механизм."},
    {int32_t(CKR_MECHANISM_PARAM_INVALID),
     u"При выполнении криптографической функции были заданы некорректные параметры "
     u"механизма."},
    {int32_t(CKR_OBJECT_HANDLE_INVALID), u"Функции передан некорректный дескриптор объекта."},
    {int32_t(CKR_OPERATION_ACTIVE),
     u"Одна или несколько выполняющихся операций препятствует выполнению новой операции."},
    {int32_t(CKR_OPERATION_NOT_INITIALIZED),
     u"Выполнение операции без предварительного указания параметров невозможно."},
    {int32_t(CKR_PIN_INCORRECT), u"Функции передан неверный ПИН-код."},
    {int32_t(CKR_PIN_INVALID), u"Значение ПИН-кода содержит недопустимые символы."},
    {int32_t(CKR_PIN_LEN_RANGE), u"Недопустимая длина ПИН-кода."},
    {int32_t(CKR_PIN_LOCKED), u"ПИН-код заблокирован."},
    {int32_t(CKR_SESSION_CLOSED), u"При выполнении функции сеанс был закрыт."},
    {int32_t(CKR_SESSION_COUNT),
     u"Достигнуто предельное количество открытых сеансов для данного устройства."},
    {int32_t(CKR_SESSION_HANDLE_INVALID), u"Функции передан некорректный дескриптор сеанса."},
    {int32_t(CKR_SESSION_PARALLEL_NOT_SUPPORTED), u"Невозможно открыть параллельный сеанс."},
    {int32_t(CKR_SESSION_READ_ONLY), u"Открыт сеанс только для чтения. Смена режима невозможна."},
    {int32_t(CKR_SESSION_EXISTS),
     u"Открыт сеанс работы с тем же устройством. Поэтому устройство не может быть "
     u"инициализировано с помощью функции C_InitToken."},
    {int32_t(CKR_SESSION_READ_WRITE_SO_EXISTS),
     u" Открыт сеанс чтения/записи. Открыть сеанс только для чтения невозможно."},
    {int32_t(CKR_SIGNATURE_INVALID), u"Неправильное значение ЭП или имитовставки."},
    {int32_t(CKR_SIGNATURE_LEN_RANGE), u"Значение ЭП неверно по крайней мере по длине."},
    {int32_t(CKR_TEMPLATE_INCOMPLETE), u"Для создания объекта недостаточно атрибутов."},
    {int32_t(CKR_TEMPLATE_INCONSISTENT),
     u"Заданные в шаблоне значения атрибутов противоречат друг другу."},
    {int32_t(CKR_TOKEN_NOT_PRESENT), u"В момент выполнения функции устройство было отключено."},
    {int32_t(CKR_TOKEN_NOT_RECOGNIZED),
     u"Невозможно определить тип устройства, подключенного к слоту."},
    {int32_t(CKR_TOKEN_WRITE_PROTECTED), u"Устройство недоступно для записи."},
    {int32_t(CKR_USER_ALREADY_LOGGED_IN),
     u"Устройство уже работает в режиме, включение которого требует ввода данного "
     u"ПИН-кода."},
    {int32_t(CKR_USER_NOT_LOGGED_IN), u"Неверный режим работы устройства."},
    {int32_t(CKR_USER_PIN_NOT_INITIALIZED), u"Начальное значение ПИН-кода не установлено."},
    {int32_t(CKR_USER_TYPE_INVALID), u"Задан некорректный режим работы с модулем сопряжения."},
    {int32_t(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
     u"Переключение из режима администратора в режим пользователя или из режима "
     u"пользователя в режим администратора невозможно."},
    {int32_t(CKR_BUFFER_TOO_SMALL),
     u"Размер заданного буфера является недостаточным для сохранения результатов "
     u"функции."},
    {int32_t(CKR_INFORMATION_SENSITIVE), u"Запрашиваемый объект недоступен для чтения."},
    {int32_t(CKR_CRYPTOKI_NOT_INITIALIZED),
     u"Выполнение функции без инициализации модуля сопряжения невозможно."},
    {int32_t(CKR_CRYPTOKI_ALREADY_INITIALIZED),
     u"Повторная попытка инициализировать модуль сопряжения без предварительного "
     u"выполнения функции C_Finalize."},
    {int32_t(CKR_FUNCTION_REJECTED), u"Запрос ЭП отклонён пользователем."},
};

// PKCS#11 results the text gives by their name.
#define CX_TOKEN_CKR_NAME(aName) {int32_t(aName), u"" #aName}
// Each entry's text is the stringized constant name, so these codes show their PKCS#11 names.
const TCodeText kPkcs11Names[] = {
    CX_TOKEN_CKR_NAME(CKR_NEED_TO_CREATE_THREADS),
    CX_TOKEN_CKR_NAME(CKR_DATA_INVALID),
    CX_TOKEN_CKR_NAME(CKR_DATA_LEN_RANGE),
    CX_TOKEN_CKR_NAME(CKR_ENCRYPTED_DATA_INVALID),
    CX_TOKEN_CKR_NAME(CKR_FUNCTION_CANCELED),
    CX_TOKEN_CKR_NAME(CKR_FUNCTION_NOT_PARALLEL),
    CX_TOKEN_CKR_NAME(CKR_KEY_NOT_NEEDED),
    CX_TOKEN_CKR_NAME(CKR_KEY_CHANGED),
    CX_TOKEN_CKR_NAME(CKR_KEY_NEEDED),
    CX_TOKEN_CKR_NAME(CKR_KEY_INDIGESTIBLE),
    CX_TOKEN_CKR_NAME(CKR_KEY_UNEXTRACTABLE),
    CX_TOKEN_CKR_NAME(CKR_PIN_EXPIRED),
    CX_TOKEN_CKR_NAME(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    CX_TOKEN_CKR_NAME(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    CX_TOKEN_CKR_NAME(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    CX_TOKEN_CKR_NAME(CKR_WRAPPED_KEY_INVALID),
    CX_TOKEN_CKR_NAME(CKR_WRAPPED_KEY_LEN_RANGE),
    CX_TOKEN_CKR_NAME(CKR_WRAPPING_KEY_HANDLE_INVALID),
    CX_TOKEN_CKR_NAME(CKR_WRAPPING_KEY_SIZE_RANGE),
    CX_TOKEN_CKR_NAME(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    CX_TOKEN_CKR_NAME(CKR_RANDOM_SEED_NOT_SUPPORTED),
    CX_TOKEN_CKR_NAME(CKR_RANDOM_NO_RNG),
    CX_TOKEN_CKR_NAME(CKR_DOMAIN_PARAMS_INVALID),
    CX_TOKEN_CKR_NAME(CKR_SAVED_STATE_INVALID),
    CX_TOKEN_CKR_NAME(CKR_STATE_UNSAVEABLE),
    CX_TOKEN_CKR_NAME(CKR_MUTEX_BAD),
    CX_TOKEN_CKR_NAME(CKR_MUTEX_NOT_LOCKED),
    CX_TOKEN_CKR_NAME(CKR_NEW_PIN_MODE),
    CX_TOKEN_CKR_NAME(CKR_NEXT_OTP),
    CX_TOKEN_CKR_NAME(CKR_VENDOR_DEFINED),
};
#undef CX_TOKEN_CKR_NAME

}  // namespace

std::u16string TARDTokenEngine::ErrorText(int32_t aCode) const {
  // Lookup order is the engine's own codes, then PKCS#11 texts, then PKCS#11 names; the first
  // table that has the code wins.
  const TCodeText* t = cx::FindCodeText(kOwnTexts, aCode);
  if (!t) t = cx::FindCodeText(kPkcs11Texts, aCode);
  if (!t) t = cx::FindCodeText(kPkcs11Names, aCode);
  // A code found in no table gets a generic line with its number and the system's message for that
  // code.
  if (!t)
    return u"Crypto toolkit library error code: " + plat::Utf8ToUtf16(std::to_string(aCode)) +
           u". " + plat::SystemErrorMessage(uint32_t(aCode));
  if (!t->After) return t->Text;
  // Texts that have an After part get the library name of the configured device inserted between
  // Text and After.
  return t->Text + DeviceLibraryName(Param(kParamDeviceName)) + t->After;
}

void TARDTokenEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  WriteErrorString(ErrorStr, {TErrorClear::MaxChars, false}, [&] {
    std::u16string text = ErrorText(ErrorCode);
    // For CX_TOKEN_EXCEPTION, the details of the last caught exception are added after the fixed
    // text.
    if (ErrorCode == CX_TOKEN_EXCEPTION) text += FFiledCause.GetLastExceptionInfo();
    return text;
  });
}

}  // namespace token
