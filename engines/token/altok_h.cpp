#include "altok_h.h"

#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <cstdarg>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxSysTools.h"
#include "KxText.h"
#include "KxVKLib.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "cx_results_token.h"
#include "platform/platform.h"

namespace token {

namespace {

std::string Ansi(const std::u16string& s) { return plat::Utf16ToAnsi(s); }
std::u16string Wide(const std::string& s) { return plat::AnsiToUtf16(s); }

void LogAnsi(const std::string& aText) {
  if (IsDebugCallbackSet()) SendDebugMessage(std::u16string_view(Wide(aText)));
}

std::string Fmt(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* aFormat, ...) {
  char buf[1024];
  va_list args;
  va_start(args, aFormat);
  vsnprintf(buf, sizeof buf, aFormat, args);
  va_end(args);
  return buf;
}

// ---- Library cache -----------------------------------------------------------
struct TLibraryCache {
  std::mutex Lock;
  std::vector<std::pair<std::u16string, std::unique_ptr<TDllPKCS11>>> Items;
};
// Never destroyed: the engine cache unloads the libraries from its own
// release at unload or exit, which may come after this unit's statics end.
TLibraryCache& Libraries() {
  alignas(TLibraryCache) static unsigned char storage[sizeof(TLibraryCache)];
  static TLibraryCache* cache = new (storage) TLibraryCache;
  return *cache;
}

// ---- Process-wide PIN callbacks ------------------------------------------------
std::atomic<TPassRequestFunc> gPassReqFunc{nullptr};
std::atomic<TPassRequestExFunc> gPassReqExFunc{nullptr};

constexpr char kSafeTouchReader[] = "SAFETECH SAFETOUCH";

// DER parameter sets of the key templates.
const std::vector<uint8_t> kParamsCryptoProA = GOSTP11_OID_CRYPTOPRO_A_DER;
const std::vector<uint8_t> kHashParams94 = GOSTP11_OID_GOSTR3411_94_DER;
const std::vector<uint8_t> kHashParams2012_256 = GOSTP11_OID_GOSTR3411_12_256_DER;
const std::vector<uint8_t> kHashParams2012_512 = GOSTP11_OID_GOSTR3411_12_512_DER;
const std::vector<uint8_t> kParams512A = GOSTP11_OID_TC26_512_A_DER;

constexpr int32_t kRequestRoom = 10240;

// A new key ID: a GUID text, 38 characters, upper-case hexadecimal in braces.
std::string NewGuidText() {
  uint8_t b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  return Fmt("{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
}

// The certificate store's key of a UID (a serial number in hexadecimal).
std::u16string StoreKey(const std::string& aUID) { return plat::Utf8ToUtf16(aUID); }

}  // namespace

using cx::x509::TSubjectAttr;
const TSubjectAttr kSubjectOrder[kSubjectCount] = {
    TSubjectAttr::CN, TSubjectAttr::E,    TSubjectAttr::O,      TSubjectAttr::OU,    TSubjectAttr::L,
    TSubjectAttr::S,  TSubjectAttr::C,    TSubjectAttr::T,      TSubjectAttr::OGRN,  TSubjectAttr::OGRNIP,
    TSubjectAttr::SNILS, TSubjectAttr::INN, TSubjectAttr::STREET};

void TKeyGenParam::SetSubject(const std::string& aName, const std::string& aValue) {
  for (int i = 0; i < kSubjectCount; ++i)
    if (aName == cx::x509::NameOf(kSubjectOrder[i])) Subject[i] = aValue;
}

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ResetProcessPinCallbacks() {
  gPassReqFunc.store(nullptr);
  gPassReqExFunc.store(nullptr);
}

std::u16string DeviceLibraryName(const std::u16string& aDeviceName) {
  if (aDeviceName.empty() || cx::SameText(aDeviceName, kDeviceJaCarta)) return kJaCartaLibrary;
  if (cx::SameText(aDeviceName, kDeviceJaCarta2)) return kJaCarta2Library;
  return kRutokenLibrary;
}

// ---- TDllPKCS11 -------------------------------------------------------------------

void TDllPKCS11::LoadDLL(const std::u16string& aName) {
  if (LibraryLoaded) return;
  DllName = aName;
  FLoadErrorCode = 0;
  AllFunctionInited = false;
  LogAnsi("LoadDLL - Start " + Ansi(aName));
  FLibrary = TLibraryRef::Load(aName);
  if (!FLibrary) {
    FLoadErrorCode = int32_t(plat::GetLastError());
    LogAnsi(Fmt("LoadDLL - System error %d. %s", FLoadErrorCode,
                Ansi(GetLastErrorText()).c_str()));
    return;
  }
  LogAnsi("LoadDLL - LoadLibrary " + Ansi(aName) + " OK");
  LibraryLoaded = true;

  const std::string lib = Ansi(aName);
  auto firstMissing = [&](const TBindResult& r) {
    if (r.MissingRequired.empty()) return true;
    LogAnsi("Can not load \"" + r.MissingRequired.front() + "\" from \"" + lib + "\"");
    return false;
  };
  if (!firstMissing(BindEntries(FLibrary.Get(), aName, P, false))) return;
  if (IsRutoken()) {
    TRutokenExtensions ext;
    if (!firstMissing(BindEntries(FLibrary.Get(), aName, ext, false))) return;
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
  AllFunctionInited = true;
  LogAnsi("LoadDLL - AllFunctionInited OK " + lib);
}

int32_t TDllPKCS11::Initialize() {
  {
    std::lock_guard<std::mutex> lock(FInitCritSect);
    if (FInitialized) return 0;
  }
  std::lock_guard<std::mutex> lock(FInitCritSect);
  if (FInitialized) return 0;
  if (!P.FC_Initialize) return CX_TOKEN_LIBRARY_INCOMPLETE;
  int32_t code = 0;
  const CK_RV rv = P.FC_Initialize(nullptr);
  // CheckExec takes the section on a 400 result only, which C_Initialize
  // never answers; log directly here to keep the section held.
  code = int32_t(rv);
  LogAnsi(Fmt("[%s][%s] Result=%s, Error=%d", "TDllPKCS11.Initialize", "C_Initialize",
              rv == CKR_OK ? "True" : "False", code));
  if (rv == CKR_OK) {
    FDoFinalize = true;
  } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    FDoFinalize = false;
  } else {
    return code;
  }
  FInitialized = true;
  return 0;
}

bool TDllPKCS11::IsInitialized() const {
  std::lock_guard<std::mutex> lock(FInitCritSect);
  return FInitialized;
}

bool TDllPKCS11::CheckExec(const std::string& aProc, int32_t& aErrorCode,
                           const std::string& aFuncName, CK_RV aResult) {
  aErrorCode = int32_t(aResult);
  LogAnsi(Fmt("[%s][%s] Result=%s, Error=%d", aProc.c_str(), aFuncName.c_str(),
              aResult == CKR_OK ? "True" : "False", aErrorCode));
  if (aResult == CKR_CRYPTOKI_NOT_INITIALIZED) {
    std::lock_guard<std::mutex> lock(FInitCritSect);
    if (FInitialized) {
      LogAnsi(Fmt("[%s][%s] Library %s not initialized", aProc.c_str(), aFuncName.c_str(),
                  Ansi(DllName).c_str()));
      FInitialized = false;
      FDoFinalize = false;
    }
  }
  return aResult == CKR_OK;
}

bool TDllPKCS11::IsRutoken() const { return cx::SameText(DllName, kRutokenLibrary); }
bool TDllPKCS11::IsJaCarta2() const { return cx::SameText(DllName, kJaCarta2Library); }

std::u16string TDllPKCS11::ModulePath() const {
  return FLibrary ? GetModulePath(FLibrary.Get()) : std::u16string();
}

TDllPKCS11::~TDllPKCS11() {
  const std::string step = "TDllPKCS11.Destroy: ";
  const std::string name = Ansi(DllName);
  const int handle = int(reinterpret_cast<intptr_t>(FLibrary.Get()));
  LogAnsi(step + Fmt("Start unload \"%s\" handle %d", name.c_str(), handle));
  if (FLibrary && FDoFinalize && P.FC_Finalize) {
    LogAnsi(step + Fmt("Before call C_Finalize \"%s\" handle %d", name.c_str(), handle));
    int32_t code = 0;
    CheckExec("TDllPKCS11.Destroy", code, "C_Finalize", P.FC_Finalize(nullptr));
    LogAnsi(step + Fmt("After call C_Finalize \"%s\" handle %d", name.c_str(), handle));
  }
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
    std::lock_guard<std::mutex> lock(cache.Lock);
    LogAnsi("LoadDLLForDevice - DllLoadCritSect.Enter " + name);
    for (auto& [n, d] : cache.Items)
      if (n == file) dll = d.get();
    if (!dll) {
      LogAnsi("LoadDLLForDevice - New " + name);
      cache.Items.emplace_back(file, std::make_unique<TDllPKCS11>());
      dll = cache.Items.back().second.get();
      dll->LoadDLL(file);
    } else {
      LogAnsi("LoadDLLForDevice - Exists " + name);
    }
    aLoadErrorCode = dll->FLoadErrorCode;
    LogAnsi("LoadDLLForDevice - LoadCritSect.Leave " + name);
  }
  LogAnsi("LoadDLLForDevice - Finish " + name);
  return dll;
}

void UnloadDLL() {
  TLibraryCache& cache = Libraries();
  std::vector<std::pair<std::u16string, std::unique_ptr<TDllPKCS11>>> items;
  {
    std::lock_guard<std::mutex> lock(cache.Lock);
    items.swap(cache.Items);
  }
  items.clear();
}

// ---- TARDToken_DLL: life and logging ------------------------------------------

TARDToken_DLL::TARDToken_DLL(int32_t& aLoadDllErrorCode, const TUserParam& aParam) {
  dll = LoadDLLForDevice(aParam.DeviceName, aLoadDllErrorCode);
  FIsLibraryLoaded = dll->LibraryLoaded;
  FIsAllFunctionInited = dll->AllFunctionInited;
  Log("Init engine");
  Params = aParam;
}

TARDToken_DLL::~TARDToken_DLL() {
  if (FIsAllFunctionInited) Logout();
}

void TARDToken_DLL::Log(const std::string& aText) const {
  if (!IsDebugCallbackSet()) return;
  LogAnsi("[" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "] " + aText);
}

void TARDToken_DLL::StepLog(const std::string& aStep, const std::string& aText) const {
  if (!IsDebugCallbackSet()) return;
  Log(Fmt("[%lu][%lu][%s] ", static_cast<unsigned long>(FSlotID),
          static_cast<unsigned long>(FSession), aStep.c_str()) +
      aText);
}

bool TARDToken_DLL::Exec(const std::string& aStep, const char* aFunc, CK_RV aResult,
                         int32_t& aError, bool aNoLogout) {
  const bool ok = dll->CheckExec(aStep, aError, aFunc, aResult);
  if (aResult == CKR_FUNCTION_FAILED && !aNoLogout) Logout();
  return ok;
}

TCallSettings CallSettingsOf(const TUserParam& aParam) {
  TCallSettings s;
  s.LRK_TO = aParam.LRK_TO;
  s.LOK_TO = aParam.LOK_TO;
  s.SafeDevice = aParam.SafeDevice;
  s.SignMode = aParam.SignMode;
  s.HashAlg = aParam.HashAlg;
  s.SignAlg = aParam.SignAlg;
  return s;
}

void TARDToken_DLL::SetupUserParams(const TUserParam& aParam) {
  TWriteLock lock(TokenCache);
  Params.LRK_TO = aParam.LRK_TO;
  Params.LOK_TO = aParam.LOK_TO;
  Params.SafeDevice = aParam.SafeDevice;
  Params.SignMode = aParam.SignMode;
  Params.HashAlg = aParam.HashAlg;
  Params.SignAlg = aParam.SignAlg;
}

TCallSettings TARDToken_DLL::OwnSettings() {
  TReadLock lock(TokenCache);
  return CallSettingsOf(Params);
}

void TARDToken_DLL::SetInternalPasswordCallback(TPassRequestFunc aCallBack,
                                                TPassRequestExFunc aCallBackEx) {
  FPassReqFunc.store(aCallBack);
  FPassReqExFunc.store(aCallBackEx);
  TPassRequestFunc none = nullptr;
  if (aCallBack) gPassReqFunc.compare_exchange_strong(none, aCallBack);
  TPassRequestExFunc noneEx = nullptr;
  if (aCallBackEx) gPassReqExFunc.compare_exchange_strong(noneEx, aCallBackEx);
}

TLockLogSink TARDToken_DLL::LockLog() const {
  return [this](const std::string& aLine) { Log(aLine); };
}
TLoggedReadLock TARDToken_DLL::ReadScope(const std::string& aStep) {
  return TLoggedReadLock(
      TokenCache,
      {"Try Cache-BeginRead. " + aStep, "Cache-BeginRead. " + aStep, "Cache-EndRead. " + aStep},
      LockLog());
}
TLoggedWriteLock TARDToken_DLL::WriteScope(const std::string& aStep) {
  return TLoggedWriteLock(
      TokenCache,
      {"Try Cache-BeginWrite. " + aStep, "Cache-BeginWrite. " + aStep, "Cache-EndWrite. " + aStep},
      LockLog());
}
void TARDToken_DLL::EndKeptRead(const std::string& aStep) {
  TLoggedReadLock::EndKept(TokenCache, "Cache-EndRead. " + aStep, LockLog());
}

template <class F>
int32_t TARDToken_DLL::Exclusive(const std::string& aStep, F&& aBody) {
  TLoggedWriteLock lock = WriteScope(aStep);
  return aBody();
}

// ---- Token list -------------------------------------------------------------------

int32_t TARDToken_DLL::LoadTokens() {
  const std::string step = "LoadTokens";
  int32_t r = dll->Initialize();
  if (r != 0) return r;
  FTokenList.clear();
  CK_ULONG count = 0;
  if (!Exec(step, "C_GetSlotList (count)", dll->P.FC_GetSlotList(CK_TRUE, nullptr, &count), r))
    return r;
  StepLog(step, Fmt("Slots count %lu:", static_cast<unsigned long>(count)));
  std::vector<CK_SLOT_ID> ids(count);
  std::vector<CK_SLOT_INFO> slots(count);
  std::vector<CK_TOKEN_INFO> infos(count);
  std::vector<bool> present(count, false);
  if (count != 0) {
    // The second listing may differ from the first (a token plugged in or
    // out meanwhile): the library is given the array's room and only the
    // entries it filled are read.
    CK_ULONG recount = count;
    if (!Exec(step, "C_GetSlotList", dll->P.FC_GetSlotList(CK_TRUE, ids.data(), &recount), r))
      return r;
    if (recount > count) recount = count;
    StepLog(step, Fmt("Slots re-count %lu:", static_cast<unsigned long>(recount)));
    ids.resize(recount);
    for (CK_ULONG i = 0; i < recount; ++i) {
      StepLog(step, Fmt("Read info from Slot %lu", static_cast<unsigned long>(ids[i])));
      if (!Exec(step, "C_GetSlotInfo", dll->P.FC_GetSlotInfo(ids[i], &slots[i]), r)) return r;
      StepLog(step, Fmt("Slot %lu:\r\n", static_cast<unsigned long>(ids[i])) + SlotInfoText(slots[i]));
      if (slots[i].flags & CKF_TOKEN_PRESENT) {
        if (!Exec(step, "C_GetTokenInfo", dll->P.FC_GetTokenInfo(ids[i], &infos[i]), r)) return r;
        present[i] = true;
        StepLog(step, Fmt("Token in slot %lu:\r\n", static_cast<unsigned long>(ids[i])) +
                          TokenInfoText(infos[i]));
      } else {
        StepLog(step, Fmt("No Token in slot %lu", static_cast<unsigned long>(ids[i])));
      }
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!present[i]) continue;
    FTokenList.push_back(std::make_unique<TToken>(ids[i], slots[i], infos[i]));
    StepLog(step, "Add token SerialNo=\"" + FTokenList.back()->SerialNo() + "\"");
  }
  return 0;
}

int32_t TARDToken_DLL::FindSlotBySerial(const std::string& aSerial, int32_t& aIndex) {
  const std::string step = "FindSlotBySerial";
  StepLog(step, "Try find token SerialNo=\"" + aSerial + "\"");
  aIndex = -1;
  if (aSerial.empty()) return CX_TOKEN_NO_SERIAL;
  const std::string wanted = NormalizeSerialStr(aSerial);
  for (size_t i = 0; i < FTokenList.size(); ++i) {
    const std::string s = NormalizeSerialStr(FTokenList[i]->SerialNo());
    StepLog(step, "Compare to \"" + s + "\"");
    if (cx::SameText(Wide(s), Wide(wanted))) {
      aIndex = int32_t(i);
      StepLog(step, Fmt("Found index=\"%d\"", aIndex));
      return 0;
    }
  }
  return CX_TOKEN_SERIAL_NOT_FOUND;
}

int32_t TARDToken_DLL::GetTokenSerialListLocked(std::string& aList) {
  aList.clear();
  const int32_t r = LoadTokens();
  if (r != 0) return r;
  for (size_t i = 0; i < FTokenList.size(); ++i) {
    if (i) aList += "\r\n";
    aList += FTokenList[i]->SerialNo();
  }
  return 0;
}

int32_t TARDToken_DLL::GetMechanismInfoLocked(CK_MECHANISM_TYPE aType, const std::string& aSerial,
                                              CK_MECHANISM_INFO& aInfo) {
  const std::string step = "GetMechanismInfo";
  int32_t r = LoadTokens();
  if (r != 0) return r;
  int32_t index = -1;
  if (!aSerial.empty()) {
    r = FindSlotBySerial(aSerial, index);
    if (r != 0) return r;
  } else {
    if (FTokenList.empty()) return CX_TOKEN_NO_TOKEN;
    if (FTokenList.size() > 1) return CX_TOKEN_SEVERAL_TOKENS;
    index = 0;
  }
  if (!Exec(step, "C_GetMechanismInfo",
            dll->P.FC_GetMechanismInfo(FTokenList[size_t(index)]->FSlotID, aType, &aInfo), r))
    return r;
  StepLog(step, Fmt("MECHANISM_INFO of type $%lx: MinKeySize=%lu, MaxKeySize=%lu, flags=$%lx",
                    static_cast<unsigned long>(aType), static_cast<unsigned long>(aInfo.ulMinKeySize),
                    static_cast<unsigned long>(aInfo.ulMaxKeySize),
                    static_cast<unsigned long>(aInfo.flags)));
  return 0;
}

// ---- PIN and login ------------------------------------------------------------------

int32_t TARDToken_DLL::GetPaswordForToken(const std::string& aKeyName, TSecretString& aPin) {
  Log("GetPaswordForToken - KeyName=" + aKeyName);
  int32_t result = CX_TOKEN_PIN_CANCELLED;
  constexpr int32_t kRoom = 512;
  std::vector<char16_t> buf(kRoom + 1, u'\0');  // one more: always terminated
  TSecretU16String pin;
  auto fromBuffer = [&] {
    pin.Value.assign(buf.data());
    SecureZero(buf.data(), buf.size() * sizeof(char16_t));
  };
  const std::u16string keyName = Wide(aKeyName);
  if (TPassRequestExFunc ex = gPassReqExFunc.load()) {
    if (ex(keyName.c_str(), buf.data(), kRoom)) {
      fromBuffer();
      result = 0;
    }
  } else if (LoadVKLibrary()) {
    if (RequestKeyPinVK(keyName, pin.Value, -1, false) == 0) result = 0;
  } else if (TPassRequestFunc simple = gPassReqFunc.load()) {
    if (simple(buf.data(), kRoom)) {
      fromBuffer();
      result = 0;
    }
  } else {
    result = CX_TOKEN_NO_PIN_SOURCE;
  }
  SecureZero(buf.data(), buf.size() * sizeof(char16_t));
  if (result == 0 && pin.Value.empty()) result = CX_TOKEN_EMPTY_PIN;
  if (result == 0) aPin.Value = plat::Utf16ToAnsi(pin.Value);
  return result;
}

int32_t TARDToken_DLL::Login(int32_t aIndex, int32_t aSafeDevice) {
  const std::string step = "Login";
  if (aIndex < 0 || size_t(aIndex) >= FTokenList.size()) return CX_TOKEN_NO_TOKEN;
  const TToken& tok = *FTokenList[size_t(aIndex)];
  if (aSafeDevice == 1 && !tok.ReaderMatch(kSafeTouchReader)) return CX_TOKEN_READER_NOT_SAFE;
  int32_t r = 0;
  bool ok = Exec(step, "C_OpenSession",
                 dll->P.FC_OpenSession(tok.FSlotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr,
                                       nullptr, &FSession),
                 r);
  if (ok) {
    StepLog(step, Fmt("Session %lu OPENED", static_cast<unsigned long>(FSession)));
    TSecretString pin;
    r = GetPaswordForToken(tok.DisplayName() + " " + tok.SerialNo(), pin);
    if (r == 0) {
      const CK_RV rv = dll->P.FC_Login(FSession, CKU_USER,
                                       reinterpret_cast<CK_UTF8CHAR_PTR>(pin.Value.data()),
                                       CK_ULONG(pin.Value.size()));
      SecureClear(pin.Value);
      if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        int32_t ignored = 0;
        dll->CheckExec(step, ignored, "C_Login", rv);
        StepLog(step, Fmt("Session %lu (slot %lu) ALREADY_LOGGED_IN",
                          static_cast<unsigned long>(FSession), static_cast<unsigned long>(tok.FSlotID)));
        r = 0;
      } else {
        Exec(step, "C_Login", rv, r);
      }
    }
  }
  if (r == 0) {
    FTokenIndex = aIndex;
    FSlotID = tok.FSlotID;
    FSafeTouch = tok.ReaderMatch(kSafeTouchReader);
    FReaderName = tok.DisplayName();
    FHardwareHashOn = false;
    if (FSafeTouch && dll->C_useHardwareHash) {
      int32_t hr = 0;
      FHardwareHashOn = Exec(step, "useHardwareHash", dll->C_useHardwareHash(1), hr);
    }
    if (FVerifySession == 0) FVerifySession = FSession;
    StepLog(step, Fmt("Currently logged: Session=%lu, Slot=%lu, Reader=%s",
                      static_cast<unsigned long>(FSession), static_cast<unsigned long>(FSlotID),
                      FReaderName.c_str()));
  } else {
    Logout();
    // A session opened for the failed login is closed by Logout only when
    // it was recorded; make sure no handle is left behind.
    FSession = 0;
  }
  return r;
}

int32_t TARDToken_DLL::InitTokenWork(const std::string& aSerial, int32_t aSafeDevice) {
  int32_t r = dll->Initialize();
  if (r != 0) return r;
  Logout();
  r = LoadTokens();
  if (r != 0) return r;
  int32_t index = -1;
  r = FindSlotBySerial(aSerial, index);
  if (r != 0) return r;
  return Login(index, aSafeDevice);
}

int32_t TARDToken_DLL::Logout() {
  const std::string step = "Logout";
  int32_t r = 0;
  if (FVerifySession != 0 && FVerifySession != FSession) {
    Exec(step, "C_CloseSession", dll->P.FC_CloseSession(FVerifySession), r, true);
    FVerifySession = 0;
  }
  if (FSession != 0) {
    FTokenIndex = -1;
    FSlotID = 0;
    StepLog(step, Fmt("Start Logout Session %lu", static_cast<unsigned long>(FSession)));
    Exec(step, "C_Logout", dll->P.FC_Logout(FSession), r, true);
    Exec(step, "C_CloseSession", dll->P.FC_CloseSession(FSession), r, true);
    if (FVerifySession == FSession) FVerifySession = 0;
    FSession = 0;
    FPrivateKey = FPublicKey = FhSelfCrt = 0;
  }
  return r;
}

int32_t TARDToken_DLL::OpenSessionForVerify() {
  const std::string step = "OpenSessionForVerify";
  int32_t r = dll->Initialize();
  if (r != 0) return r;
  Logout();
  r = LoadTokens();
  if (r != 0) return r;
  int32_t index = -1;
  r = FindSlotBySerial(Params.SerialNo, index);
  if (r != 0) return r;
  const CK_SLOT_ID slot = FTokenList[size_t(index)]->FSlotID;
  if (!Exec(step, "C_OpenSession",
            dll->P.FC_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &FVerifySession), r))
    return r;
  FTokenIndex = index;
  FSlotID = slot;
  StepLog(step, Fmt("Verify Session %lu OPENED (SlotID=%lu)",
                    static_cast<unsigned long>(FVerifySession), static_cast<unsigned long>(slot)));
  return 0;
}

bool TARDToken_DLL::CheckSession(CK_SESSION_HANDLE aSession, bool aNeedUser) {
  const std::string step = "CheckSession";
  if (aSession == 0) return false;
  CK_SESSION_INFO info{};
  int32_t r = 0;
  if (!Exec(step, "C_GetSessionInfo", dll->P.FC_GetSessionInfo(aSession, &info), r)) {
    StepLog(step, Fmt("Get Session %lu info failed", static_cast<unsigned long>(aSession)));
    return false;
  }
  StepLog(step, Fmt("Session %lu state is ", static_cast<unsigned long>(aSession)) +
                    SessionStateText(info.state));
  if (aNeedUser && info.state != CKS_RW_USER_FUNCTIONS) {
    StepLog(step, Fmt("No access to Session %lu", static_cast<unsigned long>(aSession)));
    return false;
  }
  return true;
}

bool TARDToken_DLL::LoginExpired(const TCallSettings& aCall) const {
  // Elapsed time on a monotonic clock: a login is never reused a day later
  // because the time of day happens to match.
  const int64_t now = FClock();
  if (aCall.LRK_TO <= 0 || aCall.LOK_TO <= 0) return true;
  if (now - LRKtime.load(std::memory_order_relaxed) > int64_t(aCall.LRK_TO) * 1000) return true;
  if (now - LOKtime.load(std::memory_order_relaxed) > int64_t(aCall.LOK_TO) * 1000) return true;
  return false;
}

bool TARDToken_DLL::LoginExpired() { return LoginExpired(OwnSettings()); }

void TARDToken_DLL::MarkLoggedIn() {
  const int64_t now = FClock();
  LRKtime.store(now, std::memory_order_relaxed);
  LOKtime.store(now, std::memory_order_relaxed);
}
void TARDToken_DLL::MarkUsed() { LOKtime.store(FClock(), std::memory_order_relaxed); }

bool TARDToken_DLL::GetCryptodataFromCache(const TCallSettings& aCall, bool aNeedPrivate,
                                           bool aNeedStore, bool aNeedVerify) {
  const std::string step = "GetCryptodataFromCache";
  if (!dll->IsInitialized()) return false;
  if (aNeedStore && !PubStore.GetIsDirLoaded()) return false;
  if (aNeedPrivate && !CheckSession(FSession, true)) return false;
  if (aNeedVerify && (!aNeedPrivate || FVerifySession != FSession) &&
      !CheckSession(FVerifySession, false))
    return false;
  if (aNeedPrivate) {
    if (FSelfPubKeyChanged) {
      StepLog(step, "Self PubKey Changed");
      return false;
    }
    if (FPrivateKey && FPublicKey && FhSelfCrt && FSession) {
      if (LoginExpired(aCall)) {
        StepLog(step, "SecKey Timeout is finised");
        return false;
      }
      MarkUsed();
      return true;
    }
    StepLog(step, "Secret CryptodataCache not Exists");
    return false;
  }
  if (aNeedVerify && FVerifySession == 0) {
    StepLog(step, "VerifySession CryptodataCache not Exists");
    return false;
  }
  return true;
}

int32_t TARDToken_DLL::LoadCryptoDataInCache(const TCallSettings& aCall, bool aNeedPrivate,
                                             bool aNeedStore, bool aNeedVerify) {
  const std::string step = "LoadCryptoDataInCache";
  TLoggedWriteLock lock = WriteScope(step);
  if (GetCryptodataFromCache(aCall, aNeedPrivate, aNeedStore, aNeedVerify)) return 0;
  StepLog(step, "Cache not Exist");
  int32_t r = 0;
  if (aNeedPrivate) {
    r = LoadSelfPrivateKey(aCall);
    if (r == 0) {
      MarkLoggedIn();
      StepLog(step, "Self Private Key Loaded");
    }
  } else if (aNeedVerify) {
    r = OpenSessionForVerify();
    if (r == 0) StepLog(step, "VerifySession opened");
  }
  if (r == 0 && aNeedStore && !PubStore.GetIsDirLoaded()) {
    PubStore.StartDirLoad();
    PubStore.CommitDirLoad();
  }
  StepLog(step, Fmt("Result=%d", r));
  return r;
}

bool TARDToken_DLL::LockCryptoOperations(const TCallSettings& aCall, bool aNeedPrivate,
                                         bool aNeedStore, bool aNeedVerify, int32_t& aResult) {
  const std::string step = "LockCryptoOperations";
  {
    TLoggedReadLock lock = ReadScope(step);
    if (GetCryptodataFromCache(aCall, aNeedPrivate, aNeedStore, aNeedVerify)) {
      lock.Keep();  // held until UnLockCryptoOperations
      aResult = 0;
      return true;
    }
  }
  aResult = LoadCryptoDataInCache(aCall, aNeedPrivate, aNeedStore, aNeedVerify);
  if (aResult != 0) return false;
  ReadScope(step + " after LoadCryptoDataInCache").Keep();
  return true;
}

void TARDToken_DLL::UnLockCryptoOperations() { EndKeptRead("UnLockCryptoOperations"); }

// ---- Own certificate ----------------------------------------------------------------

int32_t TARDToken_DLL::LoadSelfPubKeyBuffer(const uint8_t* aBuffer, int32_t aLength) {
  const std::string step = "LoadSelfPubKeyBuffer";
  if (!aBuffer || aLength <= 0) return CX_TOKEN_BAD_ARGUMENT;
  std::vector<uint8_t> bytes(aBuffer, aBuffer + aLength);
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(bytes, der)) bytes.swap(der);
  TLoggedWriteLock lock = WriteScope(step);
  int32_t r = 0;
  if (bytes != SelfPubData.Buf) {
    SelfPubData = {};
    TCertInfo info;
    r = FCertInfoReader(bytes, info);
    if (r == 0) {
      SelfPubData.Buf = bytes;
      SelfPubData.Info = info;
      FSelfPubKeyChanged = true;
    }
  }
  StepLog(step, Fmt("Result=%d", r));
  return r;
}

int32_t TARDToken_DLL::ILoadSelfPubKeyFromFile(const std::u16string& aName) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aName, bytes)) return CX_TOKEN_OWN_CERT_UNREADABLE;
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(bytes, der)) bytes.swap(der);
  if (bytes == SelfPubData.Buf && !bytes.empty()) return 0;
  SelfPubData = {};
  TCertInfo info;
  const int32_t r = FCertInfoReader(bytes, info);
  if (r != 0) return r;
  SelfPubData.Buf = bytes;
  SelfPubData.Info = info;
  FSelfPubKeyChanged = true;
  return 0;
}

bool TARDToken_DLL::CheckSelfCertificateLoaded() {
  return !Params.PubKey.empty() || !SelfPubData.Buf.empty();
}

int32_t TARDToken_DLL::GetCurrentUID(std::string& aUID) {
  aUID.clear();
  if (!Params.PubKey.empty()) return GetUIDByCertFile(Params.PubKey, aUID);
  if (!SelfPubData.Buf.empty()) {
    aUID = SelfPubData.Info.UID;
    return 0;
  }
  return CX_TOKEN_NO_CURRENT_CERT;
}

int32_t TARDToken_DLL::GetUIDByCertFile(const std::u16string& aFile, std::string& aUID) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aFile, bytes)) return CX_TOKEN_CERT_FILE_UNREADABLE;
  return GetCertUIDBuffer(bytes, aUID);
}

int32_t TARDToken_DLL::GetCertUIDBuffer(const std::vector<uint8_t>& aBytes, std::string& aUID) {
  TCertInfo info;
  const int32_t r = FCertInfoReader(aBytes, info);
  if (r == 0) aUID = info.UID;
  return r;
}

bool TARDToken_DLL::LockSelfCertificate(std::vector<uint8_t>& aBytes) {
  TLoggedReadLock lock = ReadScope("LockSelfCertificate");
  if (SelfPubData.Buf.empty()) return false;
  aBytes = SelfPubData.Buf;
  lock.Keep();  // held until UnLockSelfCertificate
  return true;
}

void TARDToken_DLL::UnLockSelfCertificate() { EndKeptRead("UnLockSelfCertificate"); }

int32_t TARDToken_DLL::LoadPubKeyBuffer(const uint8_t* aBuffer, int32_t aLength) {
  if (!aBuffer || aLength <= 0) return CX_TOKEN_BAD_ARGUMENT;
  std::vector<uint8_t> bytes(aBuffer, aBuffer + aLength);
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(bytes, der)) bytes.swap(der);
  TCertInfo info;
  const int32_t r = FCertInfoReader(bytes, info);
  if (r != 0) return r;
  PubStore.AddCertificate(StoreKey(info.UID), {}, bytes.data(), int32_t(bytes.size()), info);
  return 0;
}

bool TARDToken_DLL::FindCertInStore(const std::string& aUID, std::vector<uint8_t>& aBytes) {
  return PubStore.CopyCertificate(StoreKey(aUID), aBytes);
}

// ---- Token objects -------------------------------------------------------------------

int32_t TARDToken_DLL::FindObject(TAttrTemplate& aTemplate, CK_OBJECT_HANDLE& aObject) {
  const std::string step = "FindObject";
  aObject = 0;
  int32_t r = 0;
  if (!Exec(step, "C_FindObjectsInit",
            dll->P.FC_FindObjectsInit(FSession, aTemplate.Data(), aTemplate.Count()), r))
    return r;
  CK_ULONG found = 0;
  const bool ok = Exec(step, "C_FindObjects", dll->P.FC_FindObjects(FSession, &aObject, 1, &found), r);
  int32_t fr = 0;
  Exec(step, "C_FindObjectsFinal", dll->P.FC_FindObjectsFinal(FSession), fr);
  if (!ok) return r;
  if (found == 0 || aObject == 0) {
    aObject = 0;
    return CX_TOKEN_OBJECT_NOT_FOUND;
  }
  return 0;
}

int32_t TARDToken_DLL::PrivKeyExist(const std::string& aID, bool& aExists) {
  TAttrTemplate t;
  t.SetText(CKA_ID, aID);
  t.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  CK_OBJECT_HANDLE h = 0;
  const int32_t r = FindObject(t, h);
  aExists = r == 0;
  return r == CX_TOKEN_OBJECT_NOT_FOUND ? 0 : r;
}

int32_t TARDToken_DLL::ReadAttribute(const std::string& aStep, CK_OBJECT_HANDLE aObject,
                                     CK_ATTRIBUTE_TYPE aType, std::vector<uint8_t>& aValue) {
  CK_ATTRIBUTE a{aType, nullptr, 0};
  int32_t r = 0;
  if (!Exec(aStep, "C_GetAttributeValue", dll->P.FC_GetAttributeValue(FSession, aObject, &a, 1), r))
    return r;
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return int32_t(CKR_ATTRIBUTE_TYPE_INVALID);
  aValue.assign(a.ulValueLen, 0);
  a.pValue = aValue.empty() ? nullptr : aValue.data();
  if (!Exec(aStep, "C_GetAttributeValue", dll->P.FC_GetAttributeValue(FSession, aObject, &a, 1), r))
    return r;
  aValue.resize(a.ulValueLen);
  return 0;
}

int32_t TARDToken_DLL::FindTokenPublicKey(const std::vector<uint8_t>& aValue,
                                          CK_OBJECT_HANDLE& aObject) {
  const std::string step = "FindTokenPublicKey";
  aObject = 0;
  TAttrTemplate t;
  t.SetBool(CKA_TOKEN, true);
  t.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  int32_t r = 0;
  if (!Exec(step, "C_FindObjectsInit", dll->P.FC_FindObjectsInit(FSession, t.Data(), t.Count()), r))
    return r;
  r = CX_TOKEN_PUBLIC_KEY_NOT_ON_TOKEN;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    int32_t fr = 0;
    if (!Exec(step, "C_FindObjects", dll->P.FC_FindObjects(FSession, &h, 1, &found), fr)) {
      r = fr;
      break;
    }
    if (found == 0) break;
    std::vector<uint8_t> value;
    // A key whose value cannot be read is skipped.
    if (ReadAttribute(step, h, CKA_VALUE, value) == 0 && value == aValue) {
      aObject = h;
      r = 0;
      break;
    }
  }
  int32_t fr = 0;
  Exec(step, "C_FindObjectsFinal", dll->P.FC_FindObjectsFinal(FSession), fr);
  return r;
}

int32_t TARDToken_DLL::LoadKeyPair() {
  const std::string step = "LoadKeyPair";
  int32_t r = FindTokenPublicKey(SelfPubData.Info.PubData, FPublicKey);
  if (r != 0) return r;
  std::vector<uint8_t> id, type;
  r = ReadAttribute(step, FPublicKey, CKA_ID, id);
  if (r != 0) return r;
  r = ReadAttribute(step, FPublicKey, CKA_KEY_TYPE, type);
  if (r != 0) return r;
  FPublicKeyType = 0;
  if (type.size() == sizeof(CK_KEY_TYPE)) std::memcpy(&FPublicKeyType, type.data(), type.size());
  TAttrTemplate t;
  t.SetBytes(CKA_ID, id);
  t.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  r = FindObject(t, FPrivateKey);
  return r == CX_TOKEN_OBJECT_NOT_FOUND ? CX_TOKEN_PRIVATE_KEY_NOT_ON_TOKEN : r;
}

int32_t TARDToken_DLL::FindCertByName(const std::string& aUID, CK_OBJECT_HANDLE& aObject) {
  TAttrTemplate t;
  t.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.SetText(CKA_ID, aUID);
  const int32_t r = FindObject(t, aObject);
  return r == CX_TOKEN_OBJECT_NOT_FOUND ? 0 : r;
}

int32_t TARDToken_DLL::LoadCERWith(const char* aStep, TAttrTemplate& aTemplate,
                                   const std::vector<uint8_t>& aCert, CK_OBJECT_HANDLE& aObject) {
  aTemplate.SetBytes(CKA_VALUE, aCert);
  int32_t r = 0;
  if (Exec(std::string(aStep) + " DoLoad", "C_CreateObject",
           dll->P.FC_CreateObject(FSession, aTemplate.Data(), aTemplate.Count(), &aObject), r))
    return 0;
  std::vector<uint8_t> der;
  if (!DecodePEMCertificate(aCert, der)) return r;
  aTemplate.SetBytes(CKA_VALUE, der);
  Exec(std::string(aStep) + " DoLoad", "C_CreateObject",
       dll->P.FC_CreateObject(FSession, aTemplate.Data(), aTemplate.Count(), &aObject), r);
  return r;
}

namespace {
void CertificateTemplate(TAttrTemplate& t, const std::string& aUID) {
  t.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.SetText(CKA_ID, aUID);
  t.SetBool(CKA_TOKEN, true);
  t.SetBool(CKA_PRIVATE, false);
  t.SetBytes(CKA_VALUE, nullptr, 0);
  t.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
}
}  // namespace

int32_t TARDToken_DLL::LoadCER(const std::vector<uint8_t>& aCert, const TCertInfo&,
                               CK_OBJECT_HANDLE& aObject, const std::string& aUID) {
  TAttrTemplate t;
  CertificateTemplate(t, aUID);
  return LoadCERWith("LoadCER", t, aCert, aObject);
}

int32_t TARDToken_DLL::LoadCERJC2(const std::vector<uint8_t>& aCert, const TCertInfo& aInfo,
                                  CK_OBJECT_HANDLE& aObject, const std::string& aUID) {
  TAttrTemplate t;
  CertificateTemplate(t, aUID);
  t.SetBytes(CKA_SERIAL_NUMBER, aInfo.SerialDer);
  t.SetBytes(CKA_SUBJECT, aInfo.SubjectDer);
  return LoadCERWith("LoadCERJC2", t, aCert, aObject);
}

int32_t TARDToken_DLL::EnsureSelfCertificate() {
  if (!SelfPubData.Buf.empty()) return 0;
  if (Params.PubKey.empty()) return CX_TOKEN_OWN_CERT_NOT_LOADED;
  return ILoadSelfPubKeyFromFile(Params.PubKey);
}

int32_t TARDToken_DLL::LoadSelfPrivateKey(const TCallSettings& aCall) {
  const std::string step = "LoadSelfPrivateKey";
  int32_t r = EnsureSelfCertificate();
  if (r != 0) return r;
  r = InitTokenWork(Params.SerialNo, aCall.SafeDevice);
  if (r != 0) return r;
  PubStore.AddCertificate(StoreKey(SelfPubData.Info.UID), {}, SelfPubData.Buf.data(),
                          int32_t(SelfPubData.Buf.size()), SelfPubData.Info);
  r = LoadKeyPair();
  if (r != 0) return r;
  r = FindCertByName(SelfPubData.Info.UID, FhSelfCrt);
  if (r != 0) return r;
  if (FhSelfCrt == 0) {
    r = dll->IsJaCarta2()
            ? LoadCERJC2(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, SelfPubData.Info.UID)
            : LoadCER(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, SelfPubData.Info.UID);
    if (r != 0) return r;
  }
  FSelfPubKeyChanged = false;
  StepLog(step, "Result=0");
  return 0;
}

// ---- Key generation -------------------------------------------------------------------

int32_t TARDToken_DLL::CheckVendorVersion(const TKeyGenParam& aKGParam) {
  const std::string step = "CheckVendorVersion";
  int v[4] = {0, 0, 0, 0};
  const std::u16string path = dll->ModulePath();
  bool read;
  if (FVersionReader) {
    read = FVersionReader(path, v);
  } else {
    read = GetFileVersion(path, v[0], v[1], v[2], v[3]);
  }
  StepLog(step, Fmt("KeyAlg=%d, Version %d.%d.%d.%d: %s", aKGParam.KeyAlg, v[0], v[1], v[2], v[3],
                    Ansi(path).c_str()));
  if (aKGParam.KeyAlg == 0 || !read) return 0;
  const auto cmp = [&](int a, int b, int c, int d) {
    const int w[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
      if (v[i] != w[i]) return v[i] < w[i] ? -1 : 1;
    return 0;
  };
  if (dll->IsRutoken()) {
    if (aKGParam.KeyAlg == 1) return cmp(1, 5, 1, 0) >= 0 ? 0 : CX_TOKEN_DRIVER_TOO_OLD;
    return cmp(1, 5, 1, 0) > 0 ? 0 : CX_TOKEN_DRIVER_TOO_OLD;
  }
  if (cx::SameText(dll->DllName, kJaCartaLibrary)) return CX_TOKEN_DRIVER_TOO_OLD;
  return 0;
}

int32_t TARDToken_DLL::CheckKeyPairMechanism(CK_MECHANISM_TYPE aMechanism) {
  const std::string step = "CheckKeyPairMechanism";
  CK_MECHANISM_INFO info{};
  int32_t r = 0;
  const CK_RV rv = dll->P.FC_GetMechanismInfo(FSlotID, aMechanism, &info);
  if (rv == CKR_MECHANISM_INVALID) {
    Exec(step, "C_GetMechanismInfo", rv, r);
    return CX_TOKEN_KEY_PAIR_MECHANISM;
  }
  if (!Exec(step, "C_GetMechanismInfo", rv, r)) return r;
  return (info.flags & CKF_GENERATE_KEY_PAIR) ? 0 : CX_TOKEN_KEY_PAIR_MECHANISM;
}

int32_t TARDToken_DLL::GenerateKeyPair(const TKeyGenParam& aKGParam, CK_OBJECT_HANDLE& aPrivateKey,
                                       CK_OBJECT_HANDLE& aPublicKey) {
  std::string step = "GenerateKeyPair";
  aPrivateKey = aPublicKey = 0;
  int32_t r = CheckVendorVersion(aKGParam);
  if (r != 0) return r;
  r = InitTokenWork(aKGParam.SerialNo, dll->IsRutoken() ? aKGParam.SafeDevice : 0);
  if (r != 0) return r;
  std::string id;
  bool freeId = false;
  for (int32_t i = 0; i < aKGParam.DeviceScanDepth && !freeId; ++i) {
    id = NewGuidText();
    bool exists = false;
    r = PrivKeyExist(id, exists);
    if (r != 0) return r;
    freeId = !exists;
  }
  if (!freeId) return CX_TOKEN_NO_FREE_KEY_ID;
  const bool jc2 = dll->IsJaCarta2();

  // The templates of this call only.
  TAttrTemplate pub, priv;
  CK_MECHANISM_TYPE mech = CKM_GOSTR3410_KEY_PAIR_GEN;
  CK_KEY_TYPE keyType = CKK_GOSTR3410;
  if (aKGParam.KeyAlg == 2) {
    mech = kMechGost2012_512KeyPairGen;
    keyType = kKeyTypeGost2012_512;
  } else if (aKGParam.KeyAlg != 0 && aKGParam.KeyAlg != 1) {
    return CX_TOKEN_UNKNOWN_KEY_ALGORITHM;
  }
  pub.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  pub.SetText(CKA_LABEL, "Public key " + id);
  pub.SetText(CKA_ID, id);
  pub.SetUlong(CKA_KEY_TYPE, keyType);
  pub.SetBool(CKA_TOKEN, true);
  pub.SetBool(CKA_PRIVATE, false);
  priv.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  priv.SetText(CKA_LABEL, "Private key " + id);
  priv.SetText(CKA_ID, id);
  priv.SetUlong(CKA_KEY_TYPE, keyType);
  priv.SetBool(CKA_TOKEN, true);
  priv.SetBool(CKA_PRIVATE, true);
  switch (aKGParam.KeyAlg) {
    case 0:
      step = "GenerateKeyPair2001";
      if (jc2) {
        pub.SetBool(CKA_VERIFY, true);
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        pub.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams94);
        priv.SetBool(CKA_SIGN, true);
      } else {
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
      }
      priv.SetBool(CKA_DERIVE, true);
      priv.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
      break;
    case 1:
      if (jc2) {
        step = "GenerateKeyPair2012_256_JC2";
        pub.SetBool(CKA_VERIFY, true);
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        pub.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams2012_256);
        priv.SetBool(CKA_SIGN, true);
        priv.SetBool(CKA_DERIVE, true);
        priv.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
      } else {
        step = "GenerateKeyPair2012_256";
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        priv.SetBool(CKA_DERIVE, true);
        priv.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        priv.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams2012_256);
      }
      break;
    default:
      step = "GenerateKeyPair2012_512";
      pub.SetBytes(CKA_GOSTR3410_PARAMS, kParams512A);
      priv.SetBool(CKA_DERIVE, true);
      priv.SetBytes(CKA_GOSTR3410_PARAMS, kParams512A);
      priv.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams2012_512);
      break;
  }
  r = CheckKeyPairMechanism(mech);
  if (r != 0) return r;
  CK_MECHANISM m{mech, nullptr, 0};
  Exec(step, "C_GenerateKeyPair",
       dll->P.FC_GenerateKeyPair(FSession, &m, pub.Data(), pub.Count(), priv.Data(), priv.Count(),
                                 &aPublicKey, &aPrivateKey),
       r);
  return r;
}

int32_t TARDToken_DLL::CreateCertReq(const TKeyGenParam& aKGParam, CK_OBJECT_HANDLE aPublicKey,
                                     CK_OBJECT_HANDLE aPrivateKey, int32_t& aSize, char* aBuffer) {
  const std::string step = "CreateCertReq";
  std::vector<std::string> texts;
  for (int i = 0; i < kSubjectCount; ++i) {
    if (aKGParam.Subject[i].empty()) continue;
    texts.emplace_back(cx::x509::OidOf(kSubjectOrder[i]));
    texts.push_back(aKGParam.Subject[i]);
  }
  std::vector<CK_CHAR_PTR> dn;
  for (std::string& s : texts) dn.push_back(reinterpret_cast<CK_CHAR_PTR>(s.data()));
  std::string extName = "keyUsage", extValue = "digitalSignature,keyEncipherment";
  CK_CHAR_PTR ext[2] = {reinterpret_cast<CK_CHAR_PTR>(extName.data()),
                        reinterpret_cast<CK_CHAR_PTR>(extValue.data())};
  CK_BYTE_PTR csr = nullptr;
  CK_ULONG csrLen = 0;
  int32_t r = 0;
  const bool ok =
      Exec(step, "C_EX_CreateCSR",
           dll->C_EX_CreateCSR(FSession, aPublicKey, dn.empty() ? nullptr : dn.data(),
                               CK_ULONG(dn.size()), &csr, &csrLen, aPrivateKey, nullptr, 0, ext, 2),
           r, true);
  if (!ok) {
    if (csr) dll->C_EX_FreeBuffer(csr);
    return r;
  }
  std::vector<uint8_t> der(csr, csr + csrLen);
  dll->C_EX_FreeBuffer(csr);
  const std::string pem = RequestToPEM(der);
  // The caller's buffer holds at least 10240 bytes; a longer request is
  // refused rather than written past it.
  if (int64_t(pem.size()) > aSize) {
    aSize = int32_t(pem.size());
    return CX_TOKEN_BUFFER_TOO_SMALL;
  }
  std::memcpy(aBuffer, pem.data(), pem.size());
  aSize = int32_t(pem.size());
  return 0;
}

int32_t TARDToken_DLL::GenerateNewKeyBufferLocked(const TKeyGenParam& aKGParam, char* aBuffer,
                                            int32_t& aSize) {
  const std::string step = "GenerateNewKeyBuffer";
  if (const auto answer = cx::CheckFixedRoom({.Room = kRequestRoom, .ShortCode = CX_TOKEN_BUFFER_TOO_SMALL},
                                             aBuffer, aSize))
    return *answer;
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  int32_t r = GenerateKeyPair(aKGParam, priv, pub);
  if (r != 0) return r;
  r = CreateCertReq(aKGParam, pub, priv, aSize, aBuffer);
  if (r != 0) {
    int32_t dr = 0;
    Exec(step, "C_DestroyObject", dll->P.FC_DestroyObject(FSession, priv), dr, true);
    Exec(step, "C_DestroyObject", dll->P.FC_DestroyObject(FSession, pub), dr, true);
  }
  return r;
}

int32_t TARDToken_DLL::GenerateNewKey(const TKeyGenParam& aKGParam) {
  const std::string step = "GenerateNewKey";
  int32_t size = 0;
  GenerateNewKeyBuffer(aKGParam, nullptr, size);
  std::vector<char> buf(size_t(size) + 1, 0);
  int32_t r;
  {
    TLoggedWriteLock lock = WriteScope(step);
    r = GenerateNewKeyBuffer(aKGParam, buf.data(), size);
  }
  if (r != 0) return r;
  const std::u16string file = aKGParam.CertReq;
  const size_t slash = file.find_last_of(u"/\\");
  if (slash != std::u16string::npos) ForceDirs(file.substr(0, slash));
  if (!cx::SafeWriteFile(plat::ToNativePath(file), std::string_view(buf.data(), size_t(size))).Ok())
    return CX_TOKEN_REQUEST_NOT_SAVED;
  return 0;
}

int32_t TARDToken_DLL::ReadRemoteKeyGenParams(TKeyGenParam& aKGParam) {
  int32_t r = EnsureSelfCertificate();
  if (r != 0) return r;
  aKGParam.SerialNo = Params.SerialNo;
  aKGParam.CertReq.clear();
  for (const cx::x509::TSubjectAttrInfo& a : cx::x509::kSubjectAttrs)
    aKGParam.SetSubject(a.Name, SelfPubData.Info.SubjectValue(a.Name));
  return 0;
}

int32_t TARDToken_DLL::RemoteGenerateNewKey(TKeyGenParam& aKGParam, char* aBuffer, int32_t& aSize) {
  // The own certificate may be loaded on the way: all under the write lock.
  return Exclusive("RemoteGenerateNewKey", [&] {
    const int32_t r = ReadRemoteKeyGenParams(aKGParam);
    if (r != 0) return r;
    return GenerateNewKeyBufferLocked(aKGParam, aBuffer, aSize);
  });
}

// ---- Operations that rebuild the token list or use the session -----------------
// They run under the context's write lock: the token list, the session and
// the key handles belong to the context, and host threads share contexts.

int32_t TARDToken_DLL::GetTokenSerialList(std::string& aList) {
  return Exclusive("GetTokenSerialList", [&] { return GetTokenSerialListLocked(aList); });
}

int32_t TARDToken_DLL::GetMechanismInfo(CK_MECHANISM_TYPE aType, const std::string& aSerial,
                                        CK_MECHANISM_INFO& aInfo) {
  return Exclusive("GetMechanismInfo", [&] { return GetMechanismInfoLocked(aType, aSerial, aInfo); });
}

int32_t TARDToken_DLL::GenerateNewKeyBuffer(const TKeyGenParam& aKGParam, char* aBuffer,
                                            int32_t& aSize) {
  return Exclusive("GenerateNewKeyBuffer",
                   [&] { return GenerateNewKeyBufferLocked(aKGParam, aBuffer, aSize); });
}

// ---- Signatures ----------------------------------------------------------------------

namespace {

constexpr char kKxSignMagic[] = "KxSIGN:1;";
constexpr size_t kKxSignMagicLen = sizeof kKxSignMagic - 1;
constexpr char kSignDeviceOID[] = "2.5.4.5";

struct TAlgName {
  const char* Name;
  CK_MECHANISM_TYPE Mechanism;
};
constexpr TAlgName kHashAlgs[] = {{"SHA1", CKM_SHA_1},
                                  {"GOST", CKM_GOSTR3411},
                                  {"GOST2012(256)", CKM_GOSTR3411_12_256},
                                  {"GOST2012(512)", CKM_GOSTR3411_12_512}};
constexpr TAlgName kSignAlgs[] = {{"RSA", CKM_RSA_PKCS},
                                  {"GOST2001", CKM_GOSTR3410},
                                  {"GOST2012(512)", CKM_GOSTR3410_512}};

bool SameAnsi(const std::string& a, const char* b) { return cx::SameText(Wide(a), Wide(b)); }

// Decimal, or hexadecimal after "$"; the whole text must be the number.
bool ParseNumber(const std::string& aText, unsigned long long& aValue) {
  std::string t = aText;
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    t.erase(0, 1);
    base = 16;
  }
  if (t.empty()) return false;
  for (char c : t)
    if (!(base == 16 ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c))))
      return false;
  errno = 0;
  aValue = std::strtoull(t.c_str(), nullptr, base);
  return errno == 0;
}

template <size_t N>
bool MechanismOf(const std::string& aText, const TAlgName (&aTable)[N], CK_MECHANISM_TYPE& aMech) {
  for (const TAlgName& a : aTable)
    if (SameAnsi(aText, a.Name)) {
      aMech = a.Mechanism;
      return true;
    }
  unsigned long long v = 0;
  if (!ParseNumber(aText, v) || v > 0xFFFFFFFFull) return false;
  aMech = CK_MECHANISM_TYPE(v);
  return true;
}

// Releases the context's read lock on every way out.
struct TCryptoUnlock {
  TARDToken_DLL& Owner;
  ~TCryptoUnlock() { Owner.UnLockCryptoOperations(); }
};

}  // namespace

int32_t TARDToken_DLL::AlgorithmMechanisms(const std::string& aHash, const std::string& aSign,
                                           CK_MECHANISM_TYPE& aHashMech, CK_MECHANISM_TYPE& aSignMech) {
  if (!MechanismOf(aHash, kHashAlgs, aHashMech)) return CX_TOKEN_BAD_HASH_ALGORITHM;
  if (!MechanismOf(aSign, kSignAlgs, aSignMech)) return CX_TOKEN_BAD_SIGN_ALGORITHM;
  return 0;
}

bool TARDToken_DLL::IsKxSign(const uint8_t* aSign, int32_t aSignSize) {
  return aSign && aSignSize >= int32_t(kKxSignMagicLen) + 1 &&
         std::memcmp(aSign, kKxSignMagic, kKxSignMagicLen) == 0;
}

int32_t TARDToken_DLL::SignData(const TCallSettings& aCall, const uint8_t* aData, int32_t aSize,
                                uint8_t* aSignData, int32_t& aSignSize) {
  int32_t r = 0;
  if (!LockCryptoOperations(aCall, true, true, false, r)) return r;
  TCryptoUnlock unlock{*this};
  return aCall.SignMode == 1 ? ISignDataKx1(aCall, aData, aSize, aSignData, aSignSize)
                             : ISignDataPkcs7(aCall, aData, aSize, aSignData, aSignSize);
}

int32_t TARDToken_DLL::SignData(const uint8_t* aData, int32_t aSize, uint8_t* aSignData,
                                int32_t& aSignSize) {
  return SignData(OwnSettings(), aData, aSize, aSignData, aSignSize);
}

int32_t TARDToken_DLL::CheckSelfPrivKeyExist(const TCallSettings& aCall) {
  int32_t r = 0;
  if (!LockCryptoOperations(aCall, true, true, false, r)) return r;
  UnLockCryptoOperations();
  return 0;
}

int32_t TARDToken_DLL::CheckSelfPrivKeyExist() { return CheckSelfPrivKeyExist(OwnSettings()); }

int32_t TARDToken_DLL::VerifyData(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                                  int32_t aSignSize, std::string& aUID) {
  aUID.clear();
  if (!aSignData || aSignSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  const bool raw = IsKxSign(aSignData, aSignSize);
  int32_t r = 0;
  // No login: the settings of a call play no part.
  if (!LockCryptoOperations(TCallSettings{}, false, true, raw, r)) return r;
  TCryptoUnlock unlock{*this};
  return raw ? IVerifyDataKx1(aData, aSize, aSignData, aSignSize, aUID)
             : IVerifyDataPkcs7(aData, aSize, aSignData, aSignSize, aUID);
}

std::string TARDToken_DLL::SignDeviceText() const {
  // "[reader]:" with a terminating zero that counts in the value's length,
  // as every writer of this attribute stores it.
  if (FReaderName.empty()) return {};
  std::string text = MakeBracketPair(FReaderName, std::string());
  text.push_back('\0');
  return text;
}

int32_t TARDToken_DLL::ISignDataPkcs7(const TCallSettings& aCall, const uint8_t* aData,
                                      int32_t aSize, uint8_t* aSignData, int32_t& aSignSize) {
  const std::string step = "ISignDataPkcs7";
  if (aCall.SafeDevice == 1 && !FSafeTouch) return CX_TOKEN_READER_NOT_SAFE;
  if (!dll->C_EX_PKCS7Sign || !dll->C_EX_FreeBuffer) return CX_TOKEN_NOT_SUPPORTED;
  const CK_ULONG flags = (FSafeTouch && dll->IsRutoken()) ? 3 : 1;
  StepLog(step, Fmt("ISignData -  C_EX_PKCS7Sign aFlags=%lu", static_cast<unsigned long>(flags)));
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG signLen = 0;
  int32_t r = 0;
  if (!Exec(step, "C_EX_PKCS7Sign",
            dll->C_EX_PKCS7Sign(FSession, const_cast<CK_BYTE_PTR>(aData), CK_ULONG(aSize), FhSelfCrt,
                                &sign, &signLen, FPrivateKey, nullptr, 0, flags),
            r))
    return r;
  struct TFree {
    TDllPKCS11* Dll;
    CK_BYTE_PTR Buf;
    ~TFree() { Dll->C_EX_FreeBuffer(Buf); }
  } release{dll, sign};
  const int32_t capacity = aSignSize;
  r = IntelAddSignerUnauthAttr(kSignDeviceOID, sign, int32_t(signLen), aSignSize, aSignData,
                               SignDeviceText());
  if (r == 0) return 0;
  // The attribute never fails the signature: the plain one when it fits.
  StepLog(step, Fmt("Error %d IntelAddSignerUnauthAttr.", r));
  aSignSize = capacity;
  if (capacity < 0 || CK_ULONG(capacity) < signLen) return CX_TOKEN_BUFFER_TOO_SMALL;
  std::memcpy(aSignData, sign, signLen);
  aSignSize = int32_t(signLen);
  return 0;
}

int32_t TARDToken_DLL::ISignDataKx1(const TCallSettings& aCall, const uint8_t* aData,
                                    int32_t aSize, uint8_t* aSignData, int32_t& aSignSize) {
  const std::string step = "ISignDataKx1";
  if (aCall.SafeDevice == 1 && !FSafeTouch) return CX_TOKEN_READER_NOT_SAFE;
  const std::string hashText = Ansi(aCall.HashAlg), signText = Ansi(aCall.SignAlg);
  CK_MECHANISM_TYPE hashMech = 0, signMech = 0;
  int32_t r = AlgorithmMechanisms(hashText, signText, hashMech, signMech);
  if (r != 0) return r;
  StepLog(step, Fmt("Read HashAlg=%s($%lx)", hashText.c_str(), static_cast<unsigned long>(hashMech)));
  StepLog(step, Fmt("Read SignAlg=%s($%lx)", signText.c_str(), static_cast<unsigned long>(signMech)));

  std::vector<uint8_t> digest;
  r = DigestData(step, FSession, hashMech, aData, aSize, digest);
  if (r != 0) return r;

  CK_MECHANISM sm{signMech, nullptr, 0};
  if (!Exec(step, "C_SignInit", dll->P.FC_SignInit(FSession, &sm, FPrivateKey), r)) return r;
  CK_ULONG sigLen = 0;
  if (!Exec(step, "C_Sign", dll->P.FC_Sign(FSession, digest.data(), CK_ULONG(digest.size()), nullptr, &sigLen), r))
    return r;
  const std::string header =
      kKxSignMagic +
      Fmt("HA:%s;SA:%s;KT:$%lX;UID:%s", hashText.c_str(), signText.c_str(),
          static_cast<unsigned long>(FPublicKeyType), SelfPubData.Info.UID.c_str()) +
      "\r\n";
  // The signature is made even when it will not fit: a started operation
  // left open would refuse the next C_SignInit of the session.
  std::vector<uint8_t> sig(sigLen ? sigLen : 1);
  const CK_RV rv = dll->P.FC_Sign(FSession, digest.data(), CK_ULONG(digest.size()), sig.data(), &sigLen);
  const bool tooSmall = aSignSize < 0 || size_t(aSignSize) < header.size() + sigLen;
  if (rv == CKR_DATA_LEN_RANGE) {
    dll->CheckExec(step, r, "C_Sign", rv);
    return tooSmall ? CX_TOKEN_BUFFER_TOO_SMALL : CX_TOKEN_ALGORITHMS_INCOMPATIBLE;
  }
  if (tooSmall) return CX_TOKEN_BUFFER_TOO_SMALL;
  if (!Exec(step, "C_Sign", rv, r)) return r;
  std::memcpy(aSignData, header.data(), header.size());
  std::memcpy(aSignData + header.size(), sig.data(), sigLen);
  aSignSize = int32_t(header.size() + sigLen);
  return 0;
}

int32_t TARDToken_DLL::DigestData(const std::string& aStep, CK_SESSION_HANDLE aSession,
                                  CK_MECHANISM_TYPE aMech, const uint8_t* aData, int32_t aSize,
                                  std::vector<uint8_t>& aDigest) {
  int32_t r = 0;
  CK_MECHANISM hm{aMech, nullptr, 0};
  const CK_RV rv = dll->P.FC_DigestInit(aSession, &hm);
  if (rv == CKR_MECHANISM_INVALID) {
    dll->CheckExec(aStep, r, "C_DigestInit", rv);
    return CX_TOKEN_HASH_NOT_SUPPORTED;
  }
  if (!Exec(aStep, "C_DigestInit", rv, r)) return r;
  CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(aData);
  CK_ULONG len = 0;
  if (!Exec(aStep, "C_Digest", dll->P.FC_Digest(aSession, data, CK_ULONG(aSize), nullptr, &len), r)) return r;
  aDigest.assign(len ? len : 1, 0);
  if (!Exec(aStep, "C_Digest", dll->P.FC_Digest(aSession, data, CK_ULONG(aSize), aDigest.data(), &len), r))
    return r;
  aDigest.resize(len);
  return 0;
}

int32_t TARDToken_DLL::IVerifyDataPkcs7(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                                        int32_t aSignSize, std::string& aUID) {
  const std::string step = "IVerifyDataPkcs7";
  TCertInfo info;
  int32_t r = IntelGetSignInfo(aSignData, aSignSize, info);
  if (r != 0) return r;
  aUID = info.UID;
  // The Rutoken library has no verification: the JaCarta-2 library, then
  // the eToken/JaCarta one.
  TDllPKCS11* lib = dll;
  if (!lib->C_pkcs7Verify) {
    int32_t loadError = 0;
    lib = LoadDLLForDevice(kDeviceJaCarta2, loadError);
    if (!lib || !lib->AllFunctionInited) lib = LoadDLLForDevice(kDeviceJaCarta, loadError);
    if (!lib || !lib->AllFunctionInited || !lib->C_pkcs7Verify) return CX_TOKEN_NOT_SUPPORTED;
  }
  const CK_RV rv = lib->C_pkcs7Verify(const_cast<CK_BYTE_PTR>(aSignData), CK_ULONG(aSignSize),
                                      const_cast<CK_BYTE_PTR>(aData), CK_ULONG(aSize));
  lib->CheckExec(step, r, "pkcs7Verify", rv);
  return int32_t(rv);
}

int32_t TARDToken_DLL::ParseSignKx1(const uint8_t* aSign, int32_t aSignSize, TKxSignHeader& aHeader) {
  aHeader = {};
  const std::string_view all(reinterpret_cast<const char*>(aSign), size_t(aSignSize));
  const size_t end = all.find("\r\n");
  if (end == std::string_view::npos || end == 0) {
    Log("ParseSignKx1 - no end of header");
    return CX_TOKEN_BAD_SIGNATURE_FORMAT;
  }
  const std::string header(all.substr(0, end));
  Log("ParseSignKx1 - header: " + header);
  aHeader.Signature.assign(aSign + end + 2, aSign + aSignSize);
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string::npos) semi = header.size();
    const std::string piece = header.substr(pos, semi - pos);
    pos = semi + 1;
    const size_t colon = piece.find(':');
    const std::string name = colon == std::string::npos ? std::string() : piece.substr(0, colon);
    const std::string value = colon == std::string::npos ? piece : piece.substr(colon + 1);
    if (SameAnsi(name, "HA")) {
      aHeader.HashAlg = value;
    } else if (SameAnsi(name, "SA")) {
      aHeader.SignAlg = value;
    } else if (SameAnsi(name, "KT")) {
      unsigned long long v = 0;
      if (!ParseNumber(value, v)) {
        Log("ParseSignKx1 - bad value of keyType: " + value);
        return CX_TOKEN_BAD_SIGNATURE_FORMAT;
      }
      aHeader.KeyType = CK_KEY_TYPE(v);
    } else if (SameAnsi(name, "UID")) {
      aHeader.UID = value;
    }
  }
  if (aHeader.HashAlg.empty() || aHeader.SignAlg.empty() || aHeader.UID.empty()) {
    Log("ParseSignKx1 - not all sign params read");
    return CX_TOKEN_BAD_SIGNATURE_FORMAT;
  }
  return 0;
}

int32_t TARDToken_DLL::CreatePubKeyByUID(const std::string& aUID, CK_KEY_TYPE aKeyType,
                                         CK_OBJECT_HANDLE& aObject) {
  const std::string step = "CreatePubKeyByUID";
  aObject = 0;
  TCertInfo info;
  if (!PubStore.GetCertificateInfo(StoreKey(aUID), info)) return CX_TOKEN_SIGNER_CERT_NOT_FOUND;
  TAttrTemplate t;
  t.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  t.SetBool(CKA_TOKEN, false);
  t.SetBool(CKA_PRIVATE, false);
  t.SetUlong(CKA_KEY_TYPE, aKeyType);
  t.SetBytes(CKA_VALUE, info.PubData);
  int32_t r = 0;
  if (!Exec(step, "C_CreateObject", dll->P.FC_CreateObject(FVerifySession, t.Data(), t.Count(), &aObject), r)) {
    aObject = 0;
    return r;
  }
  return 0;
}

int32_t TARDToken_DLL::IVerifyDataKx1(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                                      int32_t aSignSize, std::string& aUID) {
  const std::string step = "IVerifyDataKx1";
  TKxSignHeader h;
  int32_t r = ParseSignKx1(aSignData, aSignSize, h);
  if (r != 0) return r;
  aUID = h.UID;
  CK_MECHANISM_TYPE hashMech = 0, signMech = 0;
  r = AlgorithmMechanisms(h.HashAlg, h.SignAlg, hashMech, signMech);
  if (r != 0) return r;
  std::vector<uint8_t> digest;
  r = DigestData(step, FVerifySession, hashMech, aData, aSize, digest);
  if (r != 0) return r;
  CK_OBJECT_HANDLE key = 0;
  r = CreatePubKeyByUID(h.UID, h.KeyType, key);
  if (r != 0) return r;
  // The session key object goes whatever the outcome.
  struct TDestroy {
    TARDToken_DLL& Owner;
    CK_OBJECT_HANDLE Key;
    ~TDestroy() {
      int32_t e = 0;
      Owner.Exec("IVerifyDataKx1", "C_DestroyObject",
                 Owner.dll->P.FC_DestroyObject(Owner.FVerifySession, Key), e, true);
    }
  } destroy{*this, key};
  CK_MECHANISM sm{signMech, nullptr, 0};
  if (!Exec(step, "C_VerifyInit", dll->P.FC_VerifyInit(FVerifySession, &sm, key), r)) return r;
  std::vector<uint8_t> sig = h.Signature;
  Exec(step, "C_Verify",
       dll->P.FC_Verify(FVerifySession, digest.data(), CK_ULONG(digest.size()), sig.data(),
                        CK_ULONG(sig.size())),
       r);
  return r;
}

}  // namespace token
