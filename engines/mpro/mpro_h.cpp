#include "mpro_h.h"
#include "cx_results_mpro.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "DbugIntf.h"
#include "KxVKCnst.h"
#include "KxVKLib.h"
#include "RGenUtil.h"
#include "SCardInfo.h"
#include "SecureWipe.h"
#include "crtinfo.h"
#include "mpro_errors.h"
#include "platform/platform.h"
#include "subject_attributes.h"

namespace mpro {

using cx::x509::BufferToBytes;
using cx::x509::IntelGetReportByCert;
using cx::x509::IntelGetReportByReq;
using cx::x509::OidOf;
using cx::x509::TSubjectAttr;

namespace {

// ---- The library, bound once per process ----
struct TMProLibrary : TCrypto_DLL {
  TMProEntries Entries;
  TMProSessionEntries Sessions;
  void Load() {
    LoadAndBind(kMProLibraryName, Entries);
    if (IsLibraryLoaded()) BindEntries(FLibrary.Get(), kMProLibraryName, Sessions, false);
  }
  plat::HMODULE Module() const { return FLibrary.Get(); }
};
std::mutex MProLoadCritSect;
TMProLibrary* gLibrary = nullptr;
std::atomic<bool> MProLibraryLoaded{false};
std::atomic<bool> MProAllFunctionInited{false};

void LoadMProDLL() {
  if (MProLibraryLoaded) return;
  SendDebugMessage(u"LoadMProDLL - Start");
  {
    TLoggedMutexLock<std::mutex> lock(
        MProLoadCritSect, {"", "LoadMProDLL - MProLoadCritSect.Enter", "LoadMProDLL - MProLoadCritSect.Leave"});
    if (!MProLibraryLoaded) {
      MProAllFunctionInited = false;
      auto lib = std::make_unique<TMProLibrary>();
      lib->Load();
      if (lib->IsLibraryLoaded()) {
        SendDebugMessage(u"LoadMProDLL - LoadLibrary mespro3.dll OK");
        gLibrary = lib.release();
        const bool all = gLibrary->IsAllFunctionInited();
        if (all) {
          SendDebugMessage(u"LoadMProDLL - MProAllFunctionInited OK");
          gLibrary->Entries.FClearLastTokenError();
          SendDebugMessage(u"LoadMProDLL - FClearLastTokenError OK");
          gLibrary->Entries.FSetInputCodePage(5);
          SendDebugMessage(u"LoadMProDLL - FSetInputCodePage OK");
          gLibrary->Entries.FSetOutputCodePage(5);
          SendDebugMessage(u"LoadMProDLL - FSetOutputCodePage OK");
        }
        MProAllFunctionInited = all;
        MProLibraryLoaded = true;
      }
    }
  }
  SendDebugMessage(u"LoadMProDLL - Finish");
}

// ---- Password requests: the host's callbacks and the key-password state ----
std::atomic<TPassRequestFunc> gPassCallBack{nullptr};
std::atomic<TPassRequestExFunc> gPassCallBackEx{nullptr};
std::mutex gKeyNameLock;
// A plain array: the engine library's finalisation clears it when the
// unit's other statics may have gone already.
char gLastKeyName[1024] = {};
void SetLastKeyName(const std::string& aName) {
  std::snprintf(gLastKeyName, sizeof gLastKeyName, "%s", aName.c_str());
}
std::atomic<bool> gPasswordRejected{false};

// Verification flags are the library's, shared by every context: a
// sequence that changes them and verifies runs alone (exclusive lock);
// calls that keep them as they are run side by side (shared lock).
std::shared_mutex gVerifyFlagsLock;

// A library without sessions keeps its keys, CAs and CRLs for the whole
// process: every operation that loads or uses them holds this lock shared,
// and clearing them for the whole process holds it exclusive, so that no
// operation finds them gone half way.
std::shared_mutex gLibraryCacheLock;

std::string Ansi(const std::u16string& s) { return plat::Utf16ToAnsi(s); }
std::u16string FromUtf8(const char* s) { return s ? plat::Utf8ToUtf16(s) : std::u16string(); }

// What the library's password callback answers when no password was given.
constexpr int kNoPassword = -1;

// The password for a key or token, or kNoPassword: the host's extended callback, the
// on-screen keyboard, the host's simple callback.
int GetPaswordForTokenEx(std::u16string& aPassword, int aSize, const std::string& aKeyName) {
  SendDebugMessage(u"GetPaswordForTokenEx KeyName=" + plat::AnsiToUtf16(aKeyName));
  const std::u16string display = PasswordDisplayName(aKeyName);
  SendDebugMessage(u"GetPaswordForTokenEx for " + display);
  std::vector<char16_t, TWipingAllocator<char16_t>> buf(size_t(aSize) + 1, 0);
  bool got = false;
  bool asked = false;
  if (TPassRequestExFunc ex = gPassCallBackEx.load()) {
    SendDebugMessage(u"GetPaswordForTokenEx. beg-Call FPasswordExCallBack");
    got = ex(display.c_str(), buf.data(), aSize) != 0;
    SendDebugMessage(std::string("GetPaswordForTokenEx. end-Call FPasswordExCallBack. Result=") + (got ? "1" : "0"));
    asked = true;
  }
  if (!asked) {
    std::u16string pin;
    SendDebugMessage(u"GetPaswordForTokenEx. beg-Call RequestPin");
    int32_t r = RequestKeyPinVK(display, pin, 255, !IsTokenPath(plat::AnsiToUtf16(aKeyName)));
    SendDebugMessage("GetPaswordForTokenEx. end-Call RequestPin. Result=" + std::to_string(r));
    if (r != VK_ERROR_LOAD_LIBRARY) {
      asked = true;
      got = r == 0;
      if (got) {
        size_t n = std::min(pin.size(), size_t(aSize));
        std::copy(pin.begin(), pin.begin() + long(n), buf.begin());
      }
      SecureClear(pin);
    }
  }
  if (!asked) {
    if (TPassRequestFunc simple = gPassCallBack.load()) {
      SendDebugMessage(u"GetPaswordForTokenEx. beg-Call FPasswordCallBack");
      got = simple(buf.data(), aSize) != 0;
      SendDebugMessage(std::string("GetPaswordForTokenEx. end-Call FPasswordCallBack. Result=") + (got ? "1" : "0"));
    }
  }
  buf[size_t(aSize)] = 0;
  if (!got) return kNoPassword;
  aPassword.assign(buf.data());
  return int(aPassword.size());
}

int MP_CALL LibraryPasswordCallback(char* aBuf, int aSize, int, const char* aKeyName) {
  try {
    std::string name;
    if (aKeyName) {
      name = aKeyName;
    } else if (gLibrary) {
      const char* n = gLibrary->Entries.FGetKeyFileNameForPassword();
      name = n ? n : "";
    }
    {
      std::lock_guard<std::mutex> lock(gKeyNameLock);
      SetLastKeyName(name);
    }
    if (!aBuf || aSize <= 0) return kNoPassword;
    std::u16string password;
    int n = GetPaswordForTokenEx(password, aSize, name);
    if (n <= 0) return n;
    // To the 8-bit code page and from there to UTF-8, every copy wiped.
    std::string ansi = plat::Utf16ToAnsi(password);
    std::u16string back = plat::AnsiToUtf16(ansi);
    std::string utf8 = plat::Utf16ToUtf8(back);
    SecureClear(password);
    SecureClear(ansi);
    SecureClear(back);
    size_t len = std::min(utf8.size(), size_t(aSize));
    std::memcpy(aBuf, utf8.data(), len);
    aBuf[len] = 0;
    SecureClear(utf8);
    return int(len);
  } catch (...) {
    return kNoPassword;
  }
}

int MP_CALL LibraryKeyErrorCallback(int aCode, const char* aKeyName) {
  if (aCode == 107 && aKeyName) {
    std::lock_guard<std::mutex> lock(gKeyNameLock);
    if (std::strcmp(gLastKeyName, aKeyName) == 0) gPasswordRejected = true;
  }
  return 0;
}

}  // namespace

void ResetKeyPasswordState() {
  std::lock_guard<std::mutex> lock(gKeyNameLock);
  gLastKeyName[0] = 0;
  gPasswordRejected = false;
}
bool TakeKeyPasswordRejected() {
  std::lock_guard<std::mutex> lock(gKeyNameLock);
  bool r = gPasswordRejected.exchange(false);
  gLastKeyName[0] = 0;
  return r;
}

void FreeMProLibrary() {
  std::lock_guard<std::mutex> lock(MProLoadCritSect);
  delete gLibrary;
  gLibrary = nullptr;
  MProLibraryLoaded = false;
  MProAllFunctionInited = false;
  std::lock_guard<std::mutex> names(gKeyNameLock);
  gLastKeyName[0] = 0;
}

std::u16string PasswordDisplayName(const std::string& aKeyName) {
  std::u16string name = plat::AnsiToUtf16(aKeyName);
  auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (IsTokenPath(name)) {
    size_t last = name.find_last_of(u"\\/");
    if (cx::UpperText(name).rfind(u"PKCS11", 0) == 0) return last == std::u16string::npos ? name : name.substr(last + 1);
    if (last == std::u16string::npos) return name;
    size_t prev = last == 0 ? std::u16string::npos : name.find_last_of(u"\\/", last - 1);
    size_t from = prev == std::u16string::npos ? 0 : prev + 1;
    (void)isSep;
    return name.substr(from, last - from);
  }
  std::u16string out;
  for (size_t i = 0; i < name.size(); i += 35) out += u"\r\n" + name.substr(i, 35);
  return out;
}

// ---- Key locations ----

std::u16string GetTokenPrefix(const std::u16string& aLocation) {
  const std::u16string u = cx::UpperText(aLocation);
  auto typeWord = [&](const std::u16string& word) {
    if (u.rfind(word, 0) != 0) return false;
    size_t i = word.size();
    while (i < u.size() && u[i] >= u'0' && u[i] <= u'9') ++i;
    return i < u.size() && u[i] == u':';
  };
  if (typeWord(u"ETOKEN")) return u"ETOKEN";
  if (typeWord(u"RUTOKEN")) return u"RUTOKEN";
  if (typeWord(u"IKEY")) return u"IKEY";
  if (typeWord(u"PKCS11")) {
    size_t colon = u.find(u':');
    std::u16string rest = u.substr(colon + 1);
    if (rest.rfind(u"\\RTPKCS11ECP", 0) == 0) return u"PKCS11:\\RTPKCS11ECP";
    if (rest.rfind(u"\\ETPKCS11G", 0) == 0 || rest.rfind(u"\\JCPKCS11", 0) == 0) return u"PKCS11:\\JCPKCS11";
  }
  return {};
}

std::u16string NormalizeKeyPath(const std::u16string& aLocation) {
  std::u16string u = cx::UpperText(aLocation);
  if (u.rfind(u"PKCS11", 0) == 0)
    for (size_t p; (p = u.find(u"ETPKCS11G")) != std::u16string::npos;) u.replace(p, 9, u"JCPKCS11");
  return u;
}

bool IsTokenPath(const std::u16string& aText) {
  const std::u16string u = cx::UpperText(aText);
  for (const char16_t* w : {u"ETOKEN", u"RUTOKEN", u"IKEY", u"PKCS11"})
    if (u.rfind(w, 0) == 0) return true;
  return false;
}

std::string GetKeyFileDir(const std::string& aKeyFile) {
  const bool pkcs11 = cx::UpperText(plat::AnsiToUtf16(aKeyFile.substr(0, 6))) == u"PKCS11";
  size_t last = aKeyFile.find_last_of("\\/");
  if (last == std::string::npos) return {};
  size_t cut = last;
  if (!pkcs11 && last > 0) {
    size_t prev = aKeyFile.find_last_of("\\/", last - 1);
    if (prev != std::string::npos) cut = prev;
  }
  if (cut == 0) return {};
  return aKeyFile.substr(0, cut + 1);
}

double NowMoment() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::time_t asUtc = timegm(&local);
  return double(asUtc) / 86400.0 + 25569.0;
}

// ---- The context ----

TLibrarySession::TLibrarySession(void* aSession) {
  if (!aSession || !gLibrary || !gLibrary->Sessions.FMP_UseSession) return;
  FPrevious = gLibrary->Sessions.FMP_UseSession(aSession);
  FSelected = true;
}

TLibrarySession::~TLibrarySession() {
  if (FSelected) gLibrary->Sessions.FMP_UseSession(FPrevious);
}

TMProDLL::TMProDLL(const TMProSecKeysParams& aParams) : FParams(aParams) {
  LoadMProDLL();
  FIsLibraryLoaded = MProLibraryLoaded;
  FIsAllFunctionInited = MProAllFunctionInited;
  FParams.RealSecDir.clear();
  SKeyTimeOut = NowMoment();
  if (FIsAllFunctionInited && LibraryHasSessions()) FSession = gLibrary->Sessions.FMP_OpenSession();
}

TMProDLL::~TMProDLL() {
  std::lock_guard<std::mutex> lock(FInitCritSect);
  if (FIsPKCS7Inited && gLibrary) {
    L().FPKCS7Final();
    FIsPKCS7Inited = false;
  }
  if (FSession && gLibrary) gLibrary->Sessions.FMP_CloseSession(FSession);
}

TMProEntries& TMProDLL::L() const { return gLibrary->Entries; }

// The parameters change under the write lock of the cache, so that an
// operation (holding the read lock) sees one set of them throughout.
void TMProDLL::SetParams(const TMProSecKeysParams& aParams) {
  TWriteLock cache(MesproCache);
  std::lock_guard<std::mutex> lock(FParamsLock);
  FParams = aParams;
}
void TMProDLL::SetUserParams(const TMProSecKeysParams& aParams) {
  // The same settings as before (the usual case): nothing to wait for.
  {
    std::lock_guard<std::mutex> lock(FParamsLock);
    if (FParams.IncludeCertInSign == aParams.IncludeCertInSign &&
        FParams.CertificateVerifyFlagOnSign == aParams.CertificateVerifyFlagOnSign &&
        FParams.CheckKeyTimeOut == aParams.CheckKeyTimeOut && FParams.TokenID == aParams.TokenID)
      return;
  }
  TWriteLock cache(MesproCache);
  std::lock_guard<std::mutex> lock(FParamsLock);
  FParams.IncludeCertInSign = aParams.IncludeCertInSign;
  FParams.CertificateVerifyFlagOnSign = aParams.CertificateVerifyFlagOnSign;
  FParams.CheckKeyTimeOut = aParams.CheckKeyTimeOut;
  FParams.TokenID = aParams.TokenID;
}

void TMProDLL::Log(const std::u16string& aText) {
  if (!IsDebugCallbackSet()) return;
  SendDebugMessage(u"[" + plat::Utf8ToUtf16(std::to_string(reinterpret_cast<uintptr_t>(this))) + u"] " + aText);
}

int32_t TMProDLL::CodeOrLast(int32_t aCode) {
  if (aCode != 0) return aCode;
  int32_t last = L().FGetMessageProLastError();
  return last != 0 ? last : 1004;
}

int32_t TMProDLL::EnsureInitialized() { return InitializeThreadData(); }

int32_t TMProDLL::InitializeThreadData() {
  if (FInitialized) return 0;
  std::lock_guard<std::mutex> lock(FInitCritSect);
  if (FInitialized) return 0;
  TMProSecKeysParams P;
  {
    std::lock_guard<std::mutex> pl(FParamsLock);
    P = FParams;
  }
  int32_t r = 0;
  L().FClearLastTokenError();
  Log(u"InitializeThreadData - FClearLastTokenError OK");
  ResetKeyPasswordState();
  FBadKeyPasswordFlag = false;
  Log(u"InitializeThreadData - InitKeyPasswordState OK");
  do {
    if (!FIsPKCS7Inited) {
      if ((r = L().FPKCS7Init(nullptr, 0)) != 0) break;
      Log(u"InitializeThreadData - FPKCS7Init OK");
      FIsPKCS7Inited = true;
    }
    if (!P.CipherAlg.empty() && (r = L().FSetCipherAlgorithm(Ansi(P.CipherAlg).c_str())) != 0) break;
    Log(u"InitializeThreadData - FSetCipherAlgorithm OK");
    if (!P.DigestAlg.empty() && (r = L().FSetDigestAlgorithm(Ansi(P.DigestAlg).c_str())) != 0) break;
    Log(u"InitializeThreadData - FSetDigestAlgorithm OK");
    if ((r = L().FSetPKCS7Flags(1)) != 0) break;
    Log(u"InitializeThreadData - FSetPKCS7Flags OK");
    if ((r = L().FSetCertificateVerifyFlags(0x80000000u)) != 0) break;
    Log(u"InitializeThreadData - FSetCertificateVerifyFlags OK");
    FInitialized = true;
  } while (false);
  if (TakeKeyPasswordRejected()) FBadKeyPasswordFlag = true;
  Log(u"InitializeThreadData - SetKeyPasswordState OK");
  return r;
}

void TMProDLL::SetInternalPasswordCallback(TPassRequestFunc aCallBack, TPassRequestExFunc aCallBackEx) {
  gPassCallBack = aCallBack;
  gPassCallBackEx = aCallBackEx;
  L().FSetKeysPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSetKeysNewPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_eTokenPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_ruTokenPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_PKCS11TokenPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_iKeyPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSetPrivateKeyErrorCallbackFun(&LibraryKeyErrorCallback);
}

void TMProDLL::PrintDetailErrors(const std::u16string& aPath) {
  if (!L().FPrintDetailErrors || aPath.empty()) return;
  Log(u"PrintDetailErrors to " + aPath);
  L().FPrintDetailErrors(Ansi(aPath).c_str());
  Log(u"PrintDetailErrors OK");
}

std::u16string TMProDLL::MakeCryptoMessage(int32_t aMessageID) const {
  if (aMessageID == 0) return std::u16string();
  return ContextErrorText(aMessageID, FLastError);
}

std::u16string TMProDLL::ResolvedKeyLocation() const {
  return FParams.UseRealSecKey ? FParams.RealSecKey : FParams.RealSecDir;
}

// ---- The crypto-data cache ----

bool TMProDLL::IsPrivateKeyRequired() {
  const std::u16string loc = cx::UpperText(ResolvedKeyLocation());
  bool required;
  if (loc.empty()) required = true;
  else if (loc.rfind(u"PKCS11", 0) == 0) required = L().FTokenPinRequired(Ansi(ResolvedKeyLocation()).c_str()) != 0;
  else required = L().FFileExists(Ansi(ResolvedKeyLocation()).c_str()) == 0;
  Log(u"IsPrivateKeyRequired for " + ResolvedKeyLocation() + u" result=" + (required ? u"True" : u"False"));
  return required;
}

bool TMProDLL::GetCryptodataFromCache(bool aNeedKeys, bool aNeedPub) {
  if (!FPubCryptodataCacheExists) return false;
  if (aNeedPub && !CertStorePub.IsDirLoaded()) return false;
  if (aNeedKeys) {
    if (!FSecCryptodataCacheExists || IsPrivateKeyRequired()) return false;
    if (!FParams.UseHardwareDigest && FParams.CheckKeyTimeOut && NowMoment() >= SKeyTimeOut) {
      Log(u"GetCryptodataFromCache. Timeout SKeyTimeOut is finised");
      if (!FParams.TokenPrefix.empty() && L().FLogoutToken) L().FLogoutToken(Ansi(ResolvedKeyLocation()).c_str());
      return false;
    }
  }
  return true;
}

// ---- Tokens ----

bool SplitTokenPath(const std::u16string& aLocation, std::u16string& aType, std::u16string& aRest, int32_t& aSlot) {
  if (!IsTokenPath(aLocation)) return false;
  const std::u16string up = cx::UpperText(aLocation);
  for (const char16_t* w : {u"ETOKEN", u"RUTOKEN", u"IKEY", u"PKCS11"})
    if (up.rfind(w, 0) == 0) aType = w;
  aSlot = -1;
  size_t colon = aLocation.find(u':');
  if (colon == std::u16string::npos) {
    aRest.clear();
    return true;
  }
  std::u16string digits = aLocation.substr(aType.size(), colon - aType.size());
  if (!digits.empty() && digits.size() < 4 &&
      std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    aSlot = std::stoi(plat::Utf16ToUtf8(digits));
  aRest = aLocation.substr(colon + 1);
  return true;
}

// The location with slot n: the type word, n, ":" and the rest. A slot the
// location already names is replaced, not kept in front of the colon.
std::u16string WithSlot(const std::u16string& aLocation, int32_t n) {
  std::u16string type, rest;
  int32_t slot;
  if (!SplitTokenPath(aLocation, type, rest, slot)) return aLocation;
  return aLocation.substr(0, type.size()) + plat::Utf8ToUtf16(std::to_string(n)) + u":" + rest;
}

int32_t TMProDLL::IGetTokenSlot(const std::u16string& aPath, const std::u16string& aPrefix, int32_t aDefault) {
  Log(u"IGetTokenSlot -  " + aPath + u" " + aPrefix + u" " + plat::Utf8ToUtf16(std::to_string(aDefault)));
  if (aPrefix.empty()) return kNoTokenSlot;
  auto exists = [&](int32_t n) {
    const std::u16string candidate = WithSlot(aPath, n);
    const int r = L().FFileExists(Ansi(candidate).c_str());
    Log(u"SYNC_FileOrDirectoryExists for " + candidate + u" = " + plat::Utf8ToUtf16(std::to_string(r)));
    return r != 0;
  };
  int32_t slot = kNoTokenSlot;
  if (aDefault != kNoTokenSlot && exists(aDefault)) return aDefault;
  for (int32_t n = 0; n <= 9 && slot == kNoTokenSlot; ++n)
    if (exists(n)) slot = n;
  Log(u"IGetTokenSlot - TokenSlot for " + aPath + u" = " + plat::Utf8ToUtf16(std::to_string(slot)));
  return slot;
}

int32_t TMProDLL::ReadTokenInfo(const std::u16string& aLocation, int aType, std::string& aText) {
  aText.clear();
  L().FClearLastTokenError();
  const std::string loc = Ansi(aLocation);
  int len = 0;
  int32_t r = L().FGetTokenInfo(loc.c_str(), aType, nullptr, &len);
  if (r == 0) {
    std::vector<char> buf(size_t(len) + 1, 0);
    r = L().FGetTokenInfo(loc.c_str(), aType, buf.data(), &len);
    if (r == 0) aText = buf.data();
  }
  if (r != 0)
    Log(u"GetTokenInfo - error " + plat::Utf8ToUtf16(std::to_string(r)) + u" read info of type " +
        plat::Utf8ToUtf16(std::to_string(aType)) + u" from " + aLocation);
  return r;
}

int32_t TMProDLL::CheckHardwareDigestReader(const std::u16string& aLocation) {
  if (cx::UpperText(aLocation).rfind(u"PKCS11", 0) != 0) return 0;
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  std::string reader;
  if (ReadTokenInfo(aLocation, MP_TOKEN_READER, reader) != 0) return 0;
  return cx::UpperText(plat::AnsiToUtf16(reader)).rfind(u"SAFETECH SAFETOUCH", 0) == 0 ? 0 : CX_MPRO_CTX_READER_NO_HARDWARE_DIGEST;
}

int32_t TMProDLL::CheckSecretKeyDeviceID(const std::u16string& aPrefix, const std::u16string& aPath,
                                         std::string& aTokenID) {
  if (aPrefix.empty() || aTokenID.empty()) return 0;
  Log(u"CheckSecretKeyDeviceID - TokenPrefix=" + aPrefix + u", aPath=" + aPath + u", TokenID=" +
      plat::AnsiToUtf16(aTokenID));
  std::string serial;
  int32_t r = ReadTokenInfo(aPath, MP_TOKEN_SERIAL, serial);
  if (r != 0) return r;
  serial = NormalizeSerialStr(serial);
  Log(u"CheckSecretKeyDeviceID - Read TokenID=" + plat::AnsiToUtf16(serial));
  if (cx::UpperText(plat::AnsiToUtf16(serial)) != cx::UpperText(plat::AnsiToUtf16(NormalizeSerialStr(aTokenID)))) {
    Log(u"CheckSecretKeyDeviceID - Read TokenID=" + plat::AnsiToUtf16(serial) + u" is not equals to " +
        plat::AnsiToUtf16(aTokenID));
    return CX_MPRO_WRONG_TOKEN_SERIAL;
  }
  return 0;
}

int32_t TMProDLL::RepaireCryptoParamsForContext(bool aNeedKeys) {
  const auto session = InSession();
  FParams.ReaderName.clear();
  std::u16string location = FParams.IniSecDir;
  if (!FParams.TokenPrefix.empty() && aNeedKeys) {
    const int32_t slot = IGetTokenSlot(location, FParams.TokenPrefix, FParams.TokenSlot);
    FParams.TokenSlot = slot;
    if (slot != -1) {
      location = WithSlot(location, slot);
    } else if (!cx::SameText(location, u"PKCS11:\\RTPKCS11ECP")) {
      Log(u"No token slot found for " + FParams.IniSecDir);
      return CX_MPRO_CTX_NO_TOKEN_SLOT;
    }
  }
  if (!FParams.TokenPrefix.empty()) ReadTokenInfo(location, MP_TOKEN_READER, FParams.ReaderName);
  if (FParams.UseRealSecKey) {
    FParams.RealSecKey = location;
    Log(u"RepaireCryptoParamsForContext. Set RealSecKey=" + location + u" from " + FParams.IniSecDir);
  } else {
    FParams.RealSecDir = location;
    Log(u"RepaireCryptoParamsForContext. Set RealSecDir=" + location + u" from " + FParams.IniSecDir);
  }
  if (!FPubCryptodataCacheExists) {
    if (FParams.SelfCert.empty() && !SelfCertData.Buf.empty()) {
      int32_t r = L().FAddCertificateFromBuffer(SelfCertData.Buf.data(), int32_t(SelfCertData.Buf.size()));
      if (r != 0) return r;
    }
    const void* p = nullptr;
    int32_t n = 0;
    for (int32_t i = 0; CertStoreCA.LockCertificateByIndex(i, p, n); ++i) {
      TCryptoLock unlock{[&] { CertStoreCA.UnLockCertificate(); }};
      L().FAddCAFromBuffer(p, n);
    }
  }
  return 0;
}

int32_t TMProDLL::CheckSelfPrivateKeyPresent(std::string* aKeyFile) {
  const std::string keyDir = FParams.UseRealSecKey ? GetKeyFileDir(Ansi(FParams.RealSecKey)) : Ansi(FParams.RealSecDir);
  Log(u"CheckSelfPrivateKeyPresent for " + plat::AnsiToUtf16(keyDir));
  std::vector<char> name(1024 * 2, 0);
  int match = 0;
  if (!FParams.SelfCert.empty()) {
    match = L().FCertAndPSEPrivateKeysMatch(Ansi(FParams.SelfCert).c_str(), keyDir.c_str(), name.data());
  } else if (!SelfCertData.Buf.empty()) {
    match = L().FCertAndPSEPrivateKeysMatchBuffer(SelfCertData.Buf.data(), int32_t(SelfCertData.Buf.size()),
                                                  keyDir.c_str(), name.data());
  }
  if (!match) return 1008;
  if (aKeyFile) *aKeyFile = name.data();
  return 0;
}

int32_t TMProDLL::KeysRenewal(bool aWithKeys) {
  const auto session = InSession();
  Log(std::u16string(u"KeysRenewal Start ") + (aWithKeys ? u"True" : u"False"));
  L().FClearLastTokenError();
  ResetKeyPasswordState();
  FBadKeyPasswordFlag = false;
  int32_t r = 0;
  do {
    if (aWithKeys) {
      if (FParams.UseRealSecKey) {
        Log(u"FAddPSEPrivateKeyEx " + FParams.RealSecKey);
        const std::string file = Ansi(FParams.RealSecKey);
        r = L().FAddPSEPrivateKeyEx(GetKeyFileDir(file).c_str(), nullptr, file.c_str(), nullptr);
        if (r == 0) Log(u"FAddPSEPrivateKeyEx OK " + FParams.RealSecKey);
      } else {
        Log(u"FAddPSEPrivateKeys " + FParams.RealSecDir);
        r = L().FAddPSEPrivateKeys(Ansi(FParams.RealSecDir).c_str(), nullptr);
        if (r == 0) Log(u"FAddPSEPrivateKeys OK " + FParams.RealSecDir);
      }
      if (r != 0) break;
    }
    if (!FPubCryptodataCacheExists) {
      if (!FParams.CADir.empty()) {
        Log(u"FAddCAs " + FParams.CADir);
        r = L().FAddCAs(Ansi(FParams.CADir).c_str());
        if (r == 196) r = 0;
        if (r != 0) break;
      }
      if (!FParams.SelfCert.empty() && (r = L().FAddCertificate(Ansi(FParams.SelfCert).c_str())) != 0) break;
      if (!FParams.CRLDir.empty()) r = L().FAddCRLs(Ansi(FParams.CRLDir).c_str());
    }
  } while (false);
  if (TakeKeyPasswordRejected()) FBadKeyPasswordFlag = true;
  Log(u"KeysRenewal Result=" + plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

void TMProDLL::LoadPublicDir() {
  CertStorePub.LoadDirOnce([&] {
    namespace fs = std::filesystem;
    auto addFile = [&](const std::string& native) {
      std::error_code ec;
      auto size = fs::file_size(native, ec);
      if (ec || size == 0 || size > 16384) return;
      std::vector<uint8_t> b(static_cast<size_t>(size));
      FILE* f = std::fopen(native.c_str(), "rb");
      if (!f) return;
      size_t got = std::fread(b.data(), 1, b.size(), f);
      std::fclose(f);
      if (got != b.size()) return;
      std::u16string uid, sn;
      if (ParseCertificate(b.data(), int32_t(b.size()), uid, sn) == 0)
        CertStorePub.AddCertificate(uid, sn, b.data(), int32_t(b.size()));
    };
    if (!FParams.SelfCert.empty()) addFile(plat::ToNativePath(FParams.SelfCert));
    if (!FParams.PubDir.empty()) {
      std::vector<std::string> cer, pem;
      std::error_code ec;
      for (auto it = fs::directory_iterator(plat::ToNativePath(FParams.PubDir), ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::u16string ext = cx::UpperText(plat::Utf8ToUtf16(it->path().extension().string()));
        if (ext == u".CER") cer.push_back(it->path().string());
        else if (ext == u".PEM") pem.push_back(it->path().string());
      }
      std::sort(cer.begin(), cer.end());
      std::sort(pem.begin(), pem.end());
      for (const auto& f : cer) addFile(f);
      for (const auto& f : pem) addFile(f);
    }
  });
}

int32_t TMProDLL::LoadCryptoDataInCache(bool aNeedKeys, bool aNeedPub, double aTimeOut) {
  TWriteLock lock(MesproCache);
  if (GetCryptodataFromCache(aNeedKeys, aNeedPub)) return 0;
  Log(u"LoadCryptoDataInCache. Cache not Exist");
  int32_t r = RepaireCryptoParamsForContext(aNeedKeys);
  if (r == 0) {
    Log(u"LoadCryptoDataInCache. CryptoParamsForContext Repaired");
    if (aNeedKeys) {
      r = CheckSelfPrivateKeyPresent(nullptr);
      if (r == 0) Log(u"LoadCryptoDataInCache. Self Private Key Present");
    }
  }
  if (r == 0) {
    r = KeysRenewal(aNeedKeys);
    if (r == 0) Log(u"LoadCryptoDataInCache. Keys Renewal");
  }
  if (r == 0) {
    if (aNeedKeys) FSecCryptodataCacheExists = true;
    FPubCryptodataCacheExists = true;
    SKeyTimeOut = aTimeOut;
    if (aNeedPub) LoadPublicDir();
  }
  Log(u"LoadCryptoDataInCache. Result=" + plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

bool TMProDLL::LockCryptoOperations(bool aNeedKeys, bool aNeedPub, int32_t& aCode, double aTimeOut) {
  L().FClearLastTokenError();
  aCode = EnsureInitialized();
  if (aCode != 0) return false;
  // On true both locks stay held until UnLockCryptoOperations; on false or
  // an exception neither is.
  TLoggedSharedLock<std::shared_mutex> library(gLibraryCacheLock, {});
  {
    TLoggedReadLock cache(MesproCache, {});
    if (GetCryptodataFromCache(aNeedKeys, aNeedPub)) {
      cache.Keep();
      library.Keep();
      return true;
    }
  }
  aCode = LoadCryptoDataInCache(aNeedKeys, aNeedPub, aTimeOut);
  if (aCode != 0) return false;
  TLoggedReadLock(MesproCache, {}).Keep();
  library.Keep();
  return true;
}

void TMProDLL::UnLockCryptoOperations() {
  TLoggedReadLock::EndKept(MesproCache, {});
  TLoggedSharedLock<std::shared_mutex>::EndKept(gLibraryCacheLock, {});
}

std::shared_mutex& LibraryCacheLock() { return gLibraryCacheLock; }

bool LibraryHasSessions() {
  return MProLibraryLoaded && gLibrary->Sessions.FMP_OpenSession && gLibrary->Sessions.FMP_CloseSession &&
         gLibrary->Sessions.FMP_UseSession;
}

// The context's CAs, CRLs and keys go from the library (from its session;
// a library without sessions clears those of the whole process, and the
// engine's ResetAllKeys then drops the flags of the other contexts too).
void TMProDLL::ClearEngineCash() {
  TWriteLock lock(MesproCache);
  const auto session = InSession();
  if (FSecCryptodataCacheExists) {
    FSecCryptodataCacheExists = false;
    SKeyTimeOut = NowMoment();
  }
  FPubCryptodataCacheExists = false;
  L().FClearCAs();
}

void TMProDLL::DropPublicCache() {
  TWriteLock lock(MesproCache);
  if (FSecCryptodataCacheExists) {
    FSecCryptodataCacheExists = false;
    SKeyTimeOut = NowMoment();
  }
  FPubCryptodataCacheExists = false;
}

// ---- Certificates ----

int32_t TMProDLL::ParseCertificate(const void* aCert, int32_t aSize, std::u16string& aUID, std::u16string& aSN) {
  MP_CERT_INFO info;
  std::memset(&info, 0, sizeof info);
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  r = L().FGetCertificateInfoBufferEx(aCert, aSize, &info);
  Log(u"ParseCertificate - GetCertInfoBufferEX Result=" + plat::Utf8ToUtf16(std::to_string(r)));
  if (r == 0) {
    aSN = FromUtf8(info.Slot[MP_CERT_SERIAL]);
    aUID = cx::UpperText(FParams.UIDType) == u"SN" ? aSN : FromUtf8(info.Slot[MP_CERT_UID]);
    Log(u"ParseCertificate. UID=" + aUID);
    Log(u"ParseCertificate. SN=" + aSN);
  }
  L().FFreeCertificateInfo(&info);
  return r;
}

int32_t TMProDLL::GetUIDByCertFile(const std::u16string& aFile, std::u16string& aUID) {
  aUID.clear();
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  const std::string file = Ansi(aFile);
  if (cx::UpperText(FParams.UIDType) == u"SN") {
    char* s = L().FGetCertificateSerial(file.c_str());
    if (!s) return CodeOrLast(0);
    aUID = FromUtf8(s);
    L().FFreeBuffer(s);
    return 0;
  }
  MP_CERT_INFO info;
  std::memset(&info, 0, sizeof info);
  r = L().FGetCertificateInfoEx(file.c_str(), &info);
  if (r == 0) aUID = FromUtf8(info.Slot[MP_CERT_UID]);
  L().FFreeCertificateInfo(&info);
  return r;
}

int32_t TMProDLL::ReloadCertificate(const void* aCert, int32_t aSize) {
  std::u16string uid, sn;
  int32_t r = ParseCertificate(aCert, aSize, uid, sn);
  if (r == 0) CertStorePub.AddCertificate(uid, sn, aCert, aSize);
  return r;
}

int32_t TMProDLL::LoadCACertificate(const void* aCert, int32_t aSize) {
  Log(u"LoadCACertificate - Start");
  std::u16string uid, sn;
  int32_t r = ParseCertificate(aCert, aSize, uid, sn);
  if (r != 0) return r;
  Log(u"LoadCACertificate - ParseCertificate OK: UID=" + uid + u", SN=" + sn);
  // The CA store is keyed by serial number: a CA is handed to the library
  // once.
  if (!CertStoreCA.IsCertificateExists(sn)) {
    const auto session = InSession();
    if (EnsureInitialized() == 0 && L().FAddCAFromBuffer(aCert, aSize) == 0)
      CertStoreCA.AddCertificate(sn, sn, aCert, aSize);
    Log(u"LoadCACertificate - AddCAToStore OK: SN=" + sn);
  }
  return 0;
}

bool TMProDLL::CheckSelfCertificateLoaded() {
  TReadLock lock(MesproCache);
  return !SelfCertData.Buf.empty();
}

int32_t TMProDLL::GetTokenID(std::string& sID) {
  sID.clear();
  if (FParams.TokenPrefix.empty()) return 0;
  TReadLock lock(MesproCache);
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r == 0) r = RepaireCryptoParamsForContext(true);
  if (r == 0) {
    const std::u16string location = ResolvedKeyLocation();
    r = ReadTokenInfo(location, MP_TOKEN_SERIAL, sID);
    if (r == 0) {
      sID = NormalizeSerialStr(sID);
      Log(u"IGetTokenID (" + location + u"): " + plat::AnsiToUtf16(sID));
    }
  }
  if (r != 0) Log(u"GetTokenID Error " + plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

int32_t TMProDLL::GetCheckedUID(double, std::u16string& aUID) {
  aUID.clear();
  {
    TReadLock lock(MesproCache);
    L().FClearLastTokenError();
    int32_t r = EnsureInitialized();
    if (r == 0) r = RepaireCryptoParamsForContext(true);
    if (r == 0) r = CheckSelfPrivateKeyPresent(nullptr);
    if (r == 0 && FParams.UseHardwareDigest) r = CheckHardwareDigestReader(ResolvedKeyLocation());
    if (r != 0) return r;
  }
  // The UID is read after the lock is left: the read lock does not nest.
  return GetCurrentUID(aUID);
}

int32_t TMProDLL::GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  // The list binds the library this context already uses and initialised.
  TSCardList list(gLibrary->Module());
  if (!list.ReadSlotsInfo(iCode)) {
    Log(u"ReadSlotsInfo ERROR " + plat::Utf8ToUtf16(std::to_string(iCode)));
    return CX_MPRO_NO_TOKEN_SLOTS;
  }
  const std::string wanted = NormalizeSerialStr(SerialNo);
  sInfo.clear();
  for (size_t i = 0; i < list.Count(); ++i) {
    const TSCard& c = list[i];
    if (!SerialNo.empty() && NormalizeSerialStr(c.FSerialNo) != wanted) continue;
    sInfo += MakeTokenInfoRecord(c.FSerialNo, c.FDeviceType, c.FDeviceName, c.FDevicePath, c.FSlotID, c.FReaderName);
    sInfo += ';';
  }
  return 0;
}

int32_t TMProDLL::GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode) {
  if (IsTokenPath(FParams.IniSecDir)) {
    std::string serial;
    int32_t r = GetTokenID(serial);
    return r != 0 ? r : GetTokensInfo(sInfo, iCode, serial);
  }
  const std::string dir = Ansi(FParams.IniSecDir);
  sInfo = MakeTokenInfoRecord("", "DISK", dir, dir, 0, "DISK") + ";";
  return 0;
}

int32_t TMProDLL::GetPKeyAlgOIDByUID(const std::u16string& aUID, double aTimeOut, std::string& aOID) {
  aOID.clear();
  std::vector<uint8_t> cert;
  int32_t r = GetCertificateByUID(aTimeOut, aUID, cert);
  if (r != 0) return r;
  char* name = L().FGetCertPublicKeyAlgorithmBuffer(cert.data(), int32_t(cert.size()));
  if (!name) return L().FGetMessageProLastError();
  std::string alg = name;
  L().FFreeBuffer(name);
  for (char& c : alg) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (alg == "R3410") aOID = "1.3.6.1.4.1.5849.1.1.5";
  else if (alg == "R3410-CP") aOID = "1.2.643.2.2.20";
  else if (alg == "ECR3410") aOID = "1.3.6.1.4.1.5849.1.6.2";
  else if (alg == "ECR3410-CP") aOID = "1.2.643.2.2.19";
  else aOID = alg;
  return 0;
}

int32_t TMProDLL::CheckSignAlgCompatible(double aTimeOut, const std::u16string& EngineName, const std::u16string& UID,
                                         bool& bCompatible) {
  bCompatible = false;
  if (EngineName == u"OpenSSL") return 0;
  std::u16string own;
  std::string ownOID, destOID;
  int32_t r = GetCurrentUID(own);
  if (r == 0) r = GetPKeyAlgOIDByUID(own, aTimeOut, ownOID);
  if (r == 0) r = GetPKeyAlgOIDByUID(UID, aTimeOut, destOID);
  if (r != 0) return r;
  if (EngineName == u"M-Pro v2.x")
    bCompatible = ownOID == destOID || IsGOST2001AlgOID(ownOID) || IsAlg5849OID(ownOID);
  else if (EngineName == u"Ms Crypto API 2.0")
    bCompatible = IsGOST2001AlgOID(ownOID) || (IsAlg5849OID(ownOID) && IsAlg5849OID(destOID));
  else if (EngineName == u"ZAZ Token GOST")
    bCompatible = true;
  return 0;
}

int32_t TMProDLL::GetSecKeyPath(double aTimeOut, std::string& sPath) {
  sPath.clear();
  if (FParams.TokenPrefix.empty() && FParams.UseRealSecKey) {
    sPath = Ansi(FParams.RealSecKey);
    return 0;
  }
  int32_t r;
  if (!LockCryptoOperations(true, false, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  return CheckSelfPrivateKeyPresent(&sPath);
}

int32_t TMProDLL::DeleteSelfKey(double aTimeOut, TDelKeyRequestFunc aAskDelKeyRequest, void* aData, int32_t aSize) {
  Log(u"DeleteSelfKey - start");
  std::string path;
  int32_t r = GetSecKeyPath(aTimeOut, path);
  if (r != 0) {
    Log(u"DeleteSelfKey - error " + plat::Utf8ToUtf16(std::to_string(r)) + u" detect key file");
    return r;
  }
  const std::u16string name = plat::AnsiToUtf16(path);
  if (L().FFileExists(path.c_str()) == 0) {
    Log(u"DeleteSelfKey - key " + name + u" not found");
    return CX_MPRO_CTX_KEY_NOT_FOUND;
  }
  if (aAskDelKeyRequest && aAskDelKeyRequest(name.c_str(), aData, aSize) != 1) {
    Log(u"DeleteSelfKey - delete key " + name + u" not confirmed");
    return 0;
  }
  L().FEraseAndRemoveFile(path.c_str());
  Log(u"DeleteSelfKey - key " + name + u" deleted");
  return 0;
}

int32_t TMProDLL::GetCRLIssuerName(const std::u16string& aFile, std::u16string& aName) {
  aName.clear();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  char* s = L().FGetCRLIssuer(Ansi(aFile).c_str());
  if (!s) return 1002;
  aName = FromUtf8(s);
  L().FFreeBuffer(s);
  return 0;
}

// ---- Reports ----

namespace {

const std::u16string kCrLf = u"\r\n";

using TNameAttr = cx::x509::TNameOid;
constexpr auto Named = cx::x509::NameOid;
constexpr TNameAttr kNameAttrs[] = {
    Named(TSubjectAttr::CN),    Named(TSubjectAttr::C),
    Named(TSubjectAttr::S),     Named(TSubjectAttr::L),
    Named(TSubjectAttr::O),     Named(TSubjectAttr::OU),
    Named(TSubjectAttr::E),     Named(TSubjectAttr::T),
    Named(TSubjectAttr::INN),   Named(TSubjectAttr::OGRN),
    Named(TSubjectAttr::OGRNIP), Named(TSubjectAttr::SNILS),
    {u"SNAME", "2.5.4.4"},      {u"GN", "2.5.4.42"},
    {u"ST", OidOf(TSubjectAttr::STREET)},
};

// "dd.mm.yyyy hh:mm:ss" as "dd-mm-yy hh:mm:ss"; a year from 2080 on keeps
// its four digits.
std::u16string ReportDate(const char* aText) {
  std::u16string d = FromUtf8(aText);
  std::replace(d.begin(), d.end(), u'.', u'-');
  bool fourDigits = false;
  if (d.size() >= 10) {
    const std::u16string y = d.substr(6, 4);
    if (std::all_of(y.begin(), y.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
      fourDigits = std::stoi(plat::Utf16ToUtf8(y)) >= 2080;
    if (!fourDigits) d.erase(6, 2);
  }
  return d;
}

std::u16string TrimText(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// "PKeyAlg=" and "PKey=" from the library's key description.
std::u16string PublicKeyBlock(const char* aText) {
  const std::u16string t = FromUtf8(aText);
  const std::u16string marker = u"Public Key Algorithm: ";
  std::u16string out;
  const size_t lf = t.find(u'\n');
  const size_t m = t.find(marker);
  if (m != std::u16string::npos && (lf == std::u16string::npos || m < lf)) {
    const size_t from = m + marker.size();
    out += u"PKeyAlg=" + t.substr(from, lf == std::u16string::npos ? std::u16string::npos : lf - from) + kCrLf;
  }
  std::u16string rest = lf == std::u16string::npos ? std::u16string() : t.substr(lf + 1);
  const std::u16string eight(8, u' ');
  for (size_t p; (p = rest.find(eight)) != std::u16string::npos;) rest.erase(p, 8);
  rest = TrimText(rest);
  std::u16string key;
  for (char16_t c : rest) {
    if (c == u'\n') key += kCrLf;
    else if (c != u'\r') key += c;
  }
  return out + u"PKey=" + kCrLf + key + kCrLf + kCrLf;
}

}  // namespace

int32_t TMProDLL::GetCertInfoBuffer(const void* aCert, int32_t aSize, MP_CERT_INFO& aInfo) {
  std::memset(&aInfo, 0, sizeof aInfo);
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  Log(u"GetCertInfoBufferEX - before FGetCertificateInfoBufferEx");
  r = L().FGetCertificateInfoBufferEx(aCert, aSize, &aInfo);
  Log(u"GetCertInfoBufferEX - after FGetCertificateInfoBufferEx");
  return r;
}

// One line per name attribute present; an absent one (207) is skipped, any
// other failure ends the lines with its code.
int32_t TMProDLL::NameLines(const void* aName, int32_t aLen, const std::u16string& aPrefix, std::u16string& aReport) {
  for (const TNameAttr& a : kNameAttrs) {
    L().FClearLastTokenError();
    char* v = L().FGetX509NameAttribute(aName, aLen, a.OID);
    if (!v) {
      int32_t code = L().FGetMessageProLastError();
      if (code == 207) continue;
      return code != 0 ? code : 1004;
    }
    const std::u16string value = FromUtf8(v);
    L().FFreeBuffer(v);
    if (!value.empty()) aReport += aPrefix + a.Name + u"=" + value + kCrLf;
  }
  return 0;
}

void TMProDLL::SignToolLine(void* aData, int32_t aLen, const std::u16string& aPrefix, std::u16string& aReport) {
  if (!aData || aLen <= 0) return;
  std::u16string v = FromUtf8(std::string(static_cast<const char*>(aData), size_t(aLen)).c_str());
  if (!v.empty()) aReport += aPrefix + u"STOOL=" + v + kCrLf;
}

int32_t TMProDLL::GetFixedCertificateReport(const void* aCert, int32_t aLn, std::u16string& aReport, int32_t aMode) {
  aReport.clear();
  if (aMode == 1) return IntelGetReportByBuffer(aCert, aLn, true, aReport);
  MP_CERT_INFO info;
  int32_t r = GetCertInfoBuffer(aCert, aLn, info);
  if (r != 0) {
    L().FFreeCertificateInfo(&info);
    return r;
  }
  aReport = u"SN=" + FromUtf8(info.Slot[MP_CERT_SERIAL]) + kCrLf;
  void* ctx = L().FMP_GetCertificateContext(MP_SOURCE_BUFFER, aLn, aCert);
  if (!ctx) r = CodeOrLast(0);
  for (int kind = 7; r == 0 && kind <= 8; ++kind) {
    void* name = nullptr;
    int len = 0;
    r = L().FMP_GetCertificateContextParam(ctx, kind, nullptr, &name, &len);
    if (r == 0) {
      r = NameLines(name, len, kind == 7 ? u"" : u"I", aReport);
      L().FFreeBuffer(name);
    }
  }
  if (r == 0) {
    for (int kind = 9; kind <= 10; ++kind) {
      void* data = nullptr;
      int len = 0;
      if (L().FMP_GetCertificateContextParam(ctx, kind, nullptr, &data, &len) == 0) {
        SignToolLine(data, len, kind == 9 ? u"" : u"I", aReport);
        L().FFreeBuffer(data);
      }
    }
    aReport += u"NotBefore=" + ReportDate(info.Slot[MP_CERT_NOT_BEFORE]) + u" (GMT)" + kCrLf;
    aReport += u"NotAfter=" + ReportDate(info.Slot[MP_CERT_NOT_AFTER]) + u" (GMT)" + kCrLf;
    aReport += PublicKeyBlock(info.Slot[MP_CERT_KEY_TEXT]);
    const std::u16string sign = FromUtf8(info.Slot[MP_CERT_SIGNATURE]);
    if (!sign.empty()) aReport += u"CertSign=" + kCrLf + sign;
  }
  if (ctx) L().FMP_FreeCertificateContext(ctx);
  L().FFreeCertificateInfo(&info);
  return r;
}

int32_t TMProDLL::GetFixedRequestReport(const void* aReq, int32_t aLn, std::u16string& aReport, int32_t aMode) {
  aReport.clear();
  if (aMode == 1) return IntelGetReportByBuffer(aReq, aLn, false, aReport);
  MP_REQUEST_INFO info;
  int32_t r = GetReqInfoBuffer(aReq, aLn, info);
  void* ctx = nullptr;
  if (r == 0) {
    ctx = L().FMP_GetRequestContext(MP_SOURCE_BUFFER, aLn, aReq);
    if (!ctx) r = CodeOrLast(0);
  }
  if (r == 0) {
    void* name = nullptr;
    int len = 0;
    r = L().FMP_GetRequestContextParam(ctx, 7, nullptr, &name, &len);
    if (r == 0) {
      r = NameLines(name, len, u"", aReport);
      L().FFreeBuffer(name);
    }
  }
  if (r == 0) {
    void* data = nullptr;
    int len = 0;
    if (L().FMP_GetRequestContextParam(ctx, 8, nullptr, &data, &len) == 0) {
      SignToolLine(data, len, u"", aReport);
      L().FFreeBuffer(data);
    }
    aReport += PublicKeyBlock(info.Slot[MP_REQ_KEY_TEXT]);
  }
  if (ctx) L().FMP_FreeRequestContext(ctx);
  L().FFreeRequestInfo(&info);
  return r;
}

int32_t TMProDLL::GetReqInfoBuffer(const void* aReq, int32_t aLn, MP_REQUEST_INFO& aInfo) {
  std::memset(&aInfo, 0, sizeof aInfo);
  L().FClearLastTokenError();
  const int32_t r = EnsureInitialized();
  return r != 0 ? r : L().FGetRequestInfoBuffer(aReq, aLn, &aInfo);
}

int32_t TMProDLL::GetFixedCertificateText(const void* aCert, int32_t aLn, std::u16string& aReport) {
  aReport.clear();
  MP_CERT_INFO info;
  const int32_t r = GetCertInfoBuffer(aCert, aLn, info);
  if (r == 0) aReport = FromUtf8(info.Slot[MP_CERT_FULL_TEXT]);
  L().FFreeCertificateInfo(&info);
  return r;
}

int32_t TMProDLL::GetFixedRequestText(const void* aReq, int32_t aLn, std::u16string& aReport) {
  aReport.clear();
  MP_REQUEST_INFO info;
  const int32_t r = GetReqInfoBuffer(aReq, aLn, info);
  if (r == 0) aReport = FromUtf8(info.Slot[MP_REQ_FULL_TEXT]);
  L().FFreeRequestInfo(&info);
  return r;
}

int32_t TMProDLL::IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::u16string& ReportStr) {
  std::vector<uint8_t> bytes;
  BufferToBytes(pBuffer, iSize, bytes);
  const int32_t r = bCert ? IntelGetReportByCert(bytes, ReportStr) : IntelGetReportByReq(bytes, ReportStr);
  Log(std::u16string(bCert ? u"IntelGetReportByBuffer - IntelGetReportByCert Result="
                           : u"IntelGetReportByBuffer - IntelGetReportByReq Result=") +
      plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

int32_t TMProDLL::GetCurrentUID(std::u16string& aUID) {
  aUID.clear();
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  std::u16string selfCert;
  {
    std::lock_guard<std::mutex> pl(FParamsLock);
    selfCert = FParams.SelfCert;
  }
  if (!selfCert.empty()) return GetUIDByCertFile(selfCert, aUID);
  TReadLock lock(MesproCache);
  if (SelfCertData.Buf.empty()) return 1003;
  aUID = SelfCertData.UID;
  return 0;
}

int32_t TMProDLL::GetCertificateByUID(double aTimeOut, const std::u16string& aUID, std::vector<uint8_t>& aCert) {
  int32_t r;
  if (!LockCryptoOperations(false, true, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  return CertStorePub.CopyCertificate(aUID, aCert) ? 0 : 134;
}

// ---- Signing ----

int32_t TMProDLL::SignData(double aTimeOut, void* aData, int32_t aSize, void* aSignData, int32_t& aSignSize) {
  int32_t r;
  if (!LockCryptoOperations(true, false, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  // Flags that already hold the signing flags are only read: the shared
  // lock; a change takes the exclusive one.
  const uint32_t add = FParams.CertificateVerifyFlagOnSign;
  TLoggedSwitchLock<std::shared_mutex> flags(gVerifyFlagsLock, {}, {});
  uint32_t old = L().FGetCertificateVerifyFlags();
  if ((old & add) != add) {
    flags.ToWrite();
    old = L().FGetCertificateVerifyFlags();
  }
  const bool changed = (old & add) != add;
  if (changed) {
    L().FSetCertificateVerifyFlags(old | add);
    char line[96];
    std::snprintf(line, sizeof line, "SignData - SetCertificateVerifyFlags %x or %x = %x", old, add, old | add);
    Log(plat::Utf8ToUtf16(line));
  }
  TCryptoLock restore{[&] {
    if (!changed) return;
    L().FSetCertificateVerifyFlags(old);
    char line[64];
    std::snprintf(line, sizeof line, "SignData - Re SetCertificateVerifyFlags %x", old);
    Log(plat::Utf8ToUtf16(line));
  }};
  r = ISignData(aData, aSize, aSignData, aSignSize);
  Log(u"SignData - Result=" + plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

int32_t TMProDLL::ISignData(void* aData, int32_t aSize, void* aSignData, int32_t& aSignSize) {
  const auto session = InSession();
  L().FClearLastTokenError();
  if (!aData || aSize <= 0) return 1002;
  int32_t r = CheckSecretKeyDeviceID(FParams.TokenPrefix, ResolvedKeyLocation(), FParams.TokenID);
  if (r != 0) return r;
  void* ctx = L().FGetSignCTX();
  if (!ctx) return 1004;
  const bool include = FParams.IncludeCertInSign;
  bool inserted = false;
  TCryptoLock release{[&] {
    L().FFreeSignCTX(ctx);
    if (inserted) {
      L().FInsertCertificateToSign(0);
      Log(u"ISignData. InsertCertificateToSign OFF");
    }
  }};
  if (include) {
    if ((r = L().FInsertCertificateToSign(1)) != 0) return r;
    inserted = true;
    Log(u"ISignData. InsertCertificateToSign ON");
  }
  unsigned flags = 0;
  if ((r = L().FGetPKCS7Flags(&flags)) != 0) return r;
  const bool hw = (flags & MP_PKCS7_FLAG_HARDWARE_DIGEST) != 0;
  if (hw != FParams.UseHardwareDigest &&
      (r = L().FSetPKCS7Flags(FParams.UseHardwareDigest ? flags | MP_PKCS7_FLAG_HARDWARE_DIGEST
                                                        : flags & ~unsigned(MP_PKCS7_FLAG_HARDWARE_DIGEST))) != 0)
    return r;
  if (!FParams.SelfCert.empty()) {
    r = L().FAddSigner(ctx, MP_SOURCE_FILE, Ansi(FParams.SelfCert).c_str(), 0);
  } else if (!SelfCertData.Buf.empty()) {
    r = L().FAddSigner(ctx, MP_SOURCE_SERIAL, Ansi(SelfCertData.SN).c_str(), 0);
  } else {
    return 1003;
  }
  if (r != 0) return r;
  if (aSignData) {
    aSignSize = 9216;
    return SignBuffer(ctx, aData, aSize, aSignData, &aSignSize, 1);
  }
  return SignBuffer(ctx, aData, aSize, aData, &aSignSize, 0);
}

// "SignBufferEx", on a device worker when one is needed.
int32_t TMProDLL::SignBuffer(void* aCtx, const void* aIn, int32_t aInLen, void* aOut, int32_t* aOutLen,
                             int32_t aDetach) {
  return OnDeviceWorker([&] {
    const auto session = InSession();
    return L().FSignBufferEx(aCtx, aIn, aInLen, aOut, aOutLen, aDetach);
  });
}

// The call, on a worker thread when a reader with its own display works and
// the host asked for worker threads; the caller waits in steps of 500 ms.
int32_t TMProDLL::OnDeviceWorker(const std::function<int32_t()>& aCall) {
  if (!(FNeedThreadFlag && FParams.UseHardwareDigest)) return aCall();
  std::packaged_task<int32_t()> task(aCall);
  std::future<int32_t> done = task.get_future();
  std::thread worker(std::move(task));
  while (done.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) {
  }
  worker.join();
  return done.get();
}

// ---- Verification ----

int32_t TMProDLL::VerifyBuffer(void* aData, int32_t& aSize, std::u16string& aUID, const void* aSign,
                               int32_t aSignSize) {
  const auto session = InSession();
  L().FClearLastTokenError();
  aUID.clear();
  if (!aData) return 1002;
  void* ctx = L().FGetSignCTX();
  if (!ctx) return 1004;
  TCryptoLock release{[&] { L().FFreeSignCTX(ctx); }};
  int type = 0;
  void* p7 = nullptr;
  int32_t r = aSign ? L().FGetPKCS7TypeBufferEx(aSign, aSignSize, &type, &p7)
                    : L().FGetPKCS7TypeBufferEx(aData, aSize, &type, &p7);
  if (r != 0) return r;
  std::u16string firstUID;
  r = 127;
  if (type == MP_PKCS7_SIGNED) {
    const int n = L().FGetPKCS7SignatureNumber(p7);
    for (int i = 0; i < n; ++i) {
      char* serial = L().FGetPKCS7SignatureSerial(p7, i);
      if (!serial) break;
      const std::u16string sn = FromUtf8(serial);
      L().FFreeBuffer(serial);
      const void* cert = nullptr;
      int32_t certSize = 0;
      std::u16string uid;
      if (!CertStorePub.LockCertificateEx(sn, cert, certSize, uid)) {
        r = 129;
        break;
      }
      {
        TCryptoLock unlock{[&] { CertStorePub.UnLockCertificate(); }};
        r = L().FAddSigner(ctx, MP_SOURCE_BUFFER, cert, certSize);
      }
      if (r != 0) break;
      if (firstUID.empty()) firstUID = uid;
    }
  }
  L().FFreePKCS7CTX(p7);
  if (r != 0) return r;
  if (aSign) {
    r = L().FCheckBufferSignEx(ctx, aSign, aSignSize, nullptr, nullptr, 0, aData, aSize);
  } else {
    r = L().FCheckBufferSignEx(ctx, aData, aSize, aData, &aSize, 1, nullptr, 0);
  }
  if (L().FGetSignatureCount(ctx) > 0) {
    aUID = firstUID;
    r = L().FGetSignatureStatus(ctx, 0);
  }
  return r;
}

namespace {
void CopyUID(const std::u16string& aUID, char16_t* aDest, int32_t aRoom) {
  if (!aDest || aRoom < 2) return;
  size_t n = std::min(aUID.size(), size_t(aRoom - 2));
  std::copy(aUID.begin(), aUID.begin() + long(n), aDest);
  aDest[n] = 0;
  aDest[n + 1] = 0;
}
}  // namespace

int32_t TMProDLL::VerifyData(double aTimeOut, void* aData, int32_t& aSize, const void* aSignData,
                             int32_t aSignSize, char16_t* aUID, int32_t aUIDRoom) {
  int32_t r;
  if (!LockCryptoOperations(false, true, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  std::u16string uid;
  // The content extracted by a failed first attempt must not be taken for
  // the message by the second: keep the message.
  std::vector<uint8_t> keep;
  if (!aSignData) keep.assign(static_cast<uint8_t*>(aData), static_cast<uint8_t*>(aData) + aSize);
  const int32_t size0 = aSize;
  // The strict attempt leaves the flags as they are and runs beside other
  // verifications; the relaxed second attempt changes them and runs alone.
  {
    std::shared_lock<std::shared_mutex> flagsLock(gVerifyFlagsLock);
    r = VerifyBuffer(aData, aSize, uid, aSignData, aSignSize);
  }
  if (r != 0) {
    std::lock_guard<std::shared_mutex> flagsLock(gVerifyFlagsLock);
    const uint32_t old = L().FGetCertificateVerifyFlags();
    if ((old & 0xB) != 0xB) {
      L().FSetCertificateVerifyFlags(old | 0xB);
      char line[96];
      std::snprintf(line, sizeof line, "VerifyData - SetCertificateVerifyFlags %x or %x = %x", old, 0xBu, old | 0xB);
      Log(plat::Utf8ToUtf16(line));
      if (!aSignData) {
        std::copy(keep.begin(), keep.end(), static_cast<uint8_t*>(aData));
        aSize = size0;
      }
      std::u16string uid2;
      int32_t r2;
      try {
        r2 = VerifyBuffer(aData, aSize, uid2, aSignData, aSignSize);
      } catch (...) {
        L().FSetCertificateVerifyFlags(old);
        throw;
      }
      L().FSetCertificateVerifyFlags(old);
      if (r2 != 0) {
        r = r2;
        Log(u"VerifyData - Set new Result=" + plat::Utf8ToUtf16(std::to_string(r)));
      }
    }
  }
  if (r == 0) CopyUID(uid, aUID, aUIDRoom);
  return r;
}

int32_t TMProDLL::VerifyDataWOCheckValidity(double aTimeOut, void* aData, int32_t& aSize, const void* aSignData,
                                            int32_t aSignSize, char16_t* aUID, int32_t aUIDRoom) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  std::shared_lock<std::shared_mutex> library(gLibraryCacheLock);
  TWriteLock lock(MesproCache);
  if (!GetCryptodataFromCache(false, true) && (r = LoadCryptoDataInCache(false, true, aTimeOut)) != 0) return r;
  std::lock_guard<std::shared_mutex> flagsLock(gVerifyFlagsLock);
  const uint32_t old = L().FGetCertificateVerifyFlags();
  L().FSetCertificateVerifyFlags(old | 3);
  std::u16string uid;
  try {
    r = VerifyBuffer(aData, aSize, uid, aSignData, aSignSize);
  } catch (...) {
    L().FSetCertificateVerifyFlags(old);
    throw;
  }
  L().FSetCertificateVerifyFlags(old);
  if (r == 0) CopyUID(uid, aUID, aUIDRoom);
  return r;
}

// ---- Envelopes ----

int32_t TMProDLL::EncodeData(double aTimeOut, void* aData, int32_t& aSize, const std::u16string& aUIDs) {
  int32_t r;
  if (!LockCryptoOperations(true, true, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  L().FClearLastTokenError();
  if (!aData) return 1002;
  void* ctx = L().FGetCipherCTX();
  if (!ctx) return 1004;
  TCryptoLock release{[&] { L().FFreeCipherCTX(ctx); }};
  std::u16string list = aUIDs;
  if (list.empty() && (r = GetCurrentUID(list)) != 0) return r;
  std::vector<std::u16string> uids;
  DecodeUIDsToStringList(list, uids);
  if (uids.empty()) return CX_MPRO_NO_RECIPIENTS;
  for (const auto& uid : uids) {
    const void* cert = nullptr;
    int32_t n = 0;
    if (!CertStorePub.LockCertificate(uid, cert, n)) return 134;
    {
      TCryptoLock unlock{[&] { CertStorePub.UnLockCertificate(); }};
      r = L().FAddRecipient(ctx, MP_SOURCE_BUFFER, cert, n);
    }
    if (r != 0) return r;
  }
  const int32_t in = aSize;
  aSize = in + 1024 * int32_t(uids.size());
  return L().FEncryptBuffer(ctx, aData, in, aData, &aSize);
}

int32_t TMProDLL::DecodeData(double aTimeOut, void* aData, int32_t& aSize) {
  int32_t r;
  if (!LockCryptoOperations(true, false, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  L().FClearLastTokenError();
  if (!aData) {
    Log(u"Data to decrypt is nil");
    return 1002;
  }
  const int32_t in = aSize;
  {
    const auto session = InSession();
    r = L().FDecryptBuffer(aData, in, aData, &aSize);
  }
  if (r == 125 && FBadKeyPasswordFlag) {
    ResetKeyPasswordState();
    FBadKeyPasswordFlag = false;
  }
  return r;
}

int32_t TMProDLL::GetSignatureValue(const void* aCms, int32_t aCmsLen, void* aSign, int32_t& aSignLen) {
  if (!aCms) return 1002;
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  int type = 0;
  void* p7 = nullptr;
  if ((r = L().FGetPKCS7TypeBufferEx(aCms, aCmsLen, &type, &p7)) != 0) return r;
  TCryptoLock release{[&] { L().FFreePKCS7CTX(p7); }};
  if (type != MP_PKCS7_SIGNED) return 1002;
  void* value = nullptr;
  int len = 0;
  if ((r = L().FGetPKCS7Param(p7, MP_PKCS7_PARAM_SIGNATURE, &value, &len)) != 0) return r;
  if (!aSign) {
    aSignLen = len;
  } else if (aSignLen >= len) {
    std::memcpy(aSign, value, size_t(len));
    aSignLen = len;
  } else {
    aSignLen = len;
    r = 160;
  }
  L().FFreeBuffer(value);
  return r;
}

}  // namespace mpro
