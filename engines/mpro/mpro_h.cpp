// The Message-PRO library bound once per process, the password requests
// it makes, and the provider context: its settings and initialisation, its
// crypto-data cache and the locks of an operation, its certificates and
// UIDs. The context's tokens are in mpro_tokens.cpp, its reports in
// mpro_reports.cpp, its signed and enveloped messages in mpro_messages.cpp
// and its key generation in mpro_keygen.cpp.
#include "RWSyncs.h"
#include "CatchAll.h"
#include "mpro_h.h"
#include "cx_results_mpro.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <shared_mutex>

#include "DbugIntf.h"
#include "KxVKCnst.h"
#include "KxVKLib.h"
#include "SecureWipe.h"
#include "mpro_errors.h"
#include "platform/platform.h"

namespace mpro {

namespace {

// ---- The library, bound once per process ----
struct TMProLibrary : TCrypto_DLL {
  TMProEntries Entries;
  TMProSessionEntries Sessions;
  TMProCrlEntries Crls;
  // The library's password and key error callbacks are the engine's.
  std::atomic<bool> CallbacksSet{false};
  void Load() {
    LoadAndBind(kMProLibraryName, Entries);
    if (IsLibraryLoaded()) {
      BindEntries(FLibrary.Get(), kMProLibraryName, Sessions, false);
      BindEntries(FLibrary.Get(), kMProLibraryName, Crls, false);
    }
  }
  plat::HMODULE Module() const { return FLibrary.Get(); }
};
TEngineMutex MProLoadCritSect;
TMProLibrary* gLibrary = nullptr;
std::atomic<bool> MProLibraryLoaded{false};
std::atomic<bool> MProAllFunctionInited{false};

void LoadMProDLL() {
  if (MProLibraryLoaded) return;
  SendDebugMessage(u"LoadMProDLL - Start");
  {
    TLoggedMutexLock<TEngineMutex> lock(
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
// The callbacks of the engine that called last (a copy, whose previous
// callback stays valid where it came from).
cx::TPasswordRequestCopies gPassCallBacks;
TEngineMutex gKeyNameLock;
// A plain array: the engine library's finalisation clears it when the
// unit's other statics may have gone already.
char gLastKeyName[1024] = {};
void SetLastKeyName(const std::string& aName) {
  std::snprintf(gLastKeyName, sizeof gLastKeyName, "%s", aName.c_str());
}
std::atomic<bool> gPasswordRejected{false};

// Every operation that loads or uses the library's keys, CAs and CRLs
// holds this lock for reading from the moment it finds them loaded, or
// loads them, to its end; the engine clears those of the whole process (a
// library without sessions) holding it for writing, so that no operation
// finds them gone half way. A writer that waits lets no new reader in: a
// clear waits for the operations in flight only, never for an endless
// stream of them.
TRWCriticalSection gLibraryCacheLock;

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
  if (const cx::THostCallback<TPassRequestExFunc>::TUse ex(gPassCallBacks.FuncEx); ex) {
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
    if (const cx::THostCallback<TPassRequestFunc>::TUse simple(gPassCallBacks.Func); simple) {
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
      TEngineGuard<TEngineMutex> lock(gKeyNameLock);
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
  } CX_CATCH_ALL {
    return kNoPassword;
  }
}

int MP_CALL LibraryKeyErrorCallback(int aCode, const char* aKeyName) {
  if (aCode == CX_MPRO_LIB_KEY_READ && aKeyName) {
    TEngineGuard<TEngineMutex> lock(gKeyNameLock);
    if (std::strcmp(gLastKeyName, aKeyName) == 0) gPasswordRejected = true;
  }
  return 0;
}

}  // namespace

void ResetKeyPasswordState() {
  TEngineGuard<TEngineMutex> lock(gKeyNameLock);
  gLastKeyName[0] = 0;
  gPasswordRejected = false;
}
bool TakeKeyPasswordRejected() {
  TEngineGuard<TEngineMutex> lock(gKeyNameLock);
  bool r = gPasswordRejected.exchange(false);
  gLastKeyName[0] = 0;
  return r;
}

void FreeMProLibrary() {
  TEngineGuard<TEngineMutex> lock(MProLoadCritSect);
  delete gLibrary;
  gLibrary = nullptr;
  MProLibraryLoaded = false;
  MProAllFunctionInited = false;
  TEngineGuard<TEngineMutex> names(gKeyNameLock);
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

// ---- Time ----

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
  if (FIsAllFunctionInited && LibraryHasSessions()) {
    FSession = gLibrary->Sessions.FMP_OpenSession();
    // Without a session of its own (the library answers nil when it is out
    // of memory) the context would work in the library-wide session, which
    // signs and decrypts with the keys of every other context: it is not
    // made.
    if (!FSession) throw std::bad_alloc();
  }
}

TMProDLL::~TMProDLL() {
  TEngineGuard<TEngineMutex> lock(FInitCritSect);
  if (FIsPKCS7Inited && gLibrary) {
    L().FPKCS7Final();
    FIsPKCS7Inited = false;
  }
  if (FSession && gLibrary) gLibrary->Sessions.FMP_CloseSession(FSession);
}

TMProEntries& TMProDLL::L() const { return gLibrary->Entries; }
plat::HMODULE TMProDLL::LibraryModule() const { return gLibrary->Module(); }

// The parameters change under the write lock of the cache, so that an
// operation (holding the read lock) sees one set of them throughout.
void TMProDLL::SetParams(const TMProSecKeysParams& aParams) {
  TWriteLock cache(MesproCache);
  TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
  FParams = aParams;
}
void TMProDLL::SetUserParams(const TMProSecKeysParams& aParams) {
  // The same settings as before (the usual case): nothing to wait for, and
  // nothing but a shared look at them.
  {
    TEngineSharedGuard<TEngineSharedMutex> lock(FParamsLock);
    if (FParams.IncludeCertInSign == aParams.IncludeCertInSign &&
        FParams.CertificateVerifyFlagOnSign == aParams.CertificateVerifyFlagOnSign &&
        FParams.CheckKeyTimeOut == aParams.CheckKeyTimeOut && FParams.TokenID == aParams.TokenID)
      return;
  }
  TWriteLock cache(MesproCache);
  TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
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
  return last != 0 ? last : CX_MPRO_LIB_NO_CONTEXT;
}

int32_t TMProDLL::EnsureInitialized() { return InitializeThreadData(); }

int32_t TMProDLL::InitializeThreadData() {
  if (FInitialized) return 0;
  TEngineGuard<TEngineMutex> lock(FInitCritSect);
  if (FInitialized) return 0;
  TMProSecKeysParams P;
  {
    TEngineGuard<TEngineSharedMutex> pl(FParamsLock);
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

void TMProDLL::SetInternalPasswordCallback(const cx::THostCallback<TPassRequestFunc>& aCallBack,
                                           const cx::THostCallback<TPassRequestExFunc>& aCallBackEx) {
  // Every operation comes here: what is already in place is not stored
  // again (threads on other cores would read it from memory again).
  cx::CopyPasswordRequests(aCallBack, aCallBackEx, [](TPassRequestFunc aFunc, TPassRequestExFunc aFuncEx) {
    if (gPassCallBacks.Func.Peek() != aFunc) gPassCallBacks.Func.Store(aFunc);
    if (gPassCallBacks.FuncEx.Peek() != aFuncEx) gPassCallBacks.FuncEx.Store(aFuncEx);
  });
  if (gLibrary->CallbacksSet.load()) return;
  L().FSetKeysPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSetKeysNewPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_eTokenPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_ruTokenPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_PKCS11TokenPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSet_iKeyPasswordCallbackFun(&LibraryPasswordCallback);
  L().FSetPrivateKeyErrorCallbackFun(&LibraryKeyErrorCallback);
  gLibrary->CallbacksSet = true;
}

cx::TPasswordRequestCopies& TMProDLL::PasswordRequestCopies() { return gPassCallBacks; }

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

bool TMProDLL::PublicCacheValid(bool aNeedPub) {
  if (!FPubCryptodataCacheExists || FPubGeneration != LibraryGeneration()) return false;
  return !aNeedPub || CertStorePub.IsDirLoaded();
}

bool TMProDLL::KeysCacheValid() {
  if (!FSecCryptodataCacheExists || IsPrivateKeyRequired()) return false;
  if (!FKeyFiles.StillItsFiles()) {
    Log(u"GetCryptodataFromCache. The own key file changed since the keys were loaded");
    return false;
  }
  if (!FParams.UseHardwareDigest && FParams.CheckKeyTimeOut && NowMoment() >= SKeyTimeOut) {
    Log(u"GetCryptodataFromCache. Timeout SKeyTimeOut is finised");
    if (!FParams.TokenPrefix.empty() && L().FLogoutToken) L().FLogoutToken(Ansi(ResolvedKeyLocation()).c_str());
    return false;
  }
  return true;
}

bool TMProDLL::GetCryptodataFromCache(bool aNeedKeys, bool aNeedPub) {
  return PublicCacheValid(aNeedPub) && (!aNeedKeys || KeysCacheValid());
}

int32_t TMProDLL::RepaireCryptoParamsForContext(bool aNeedKeys) {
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
  if (!match) return CX_MPRO_LIB_OWN_KEY_NOT_FOUND;
  if (aKeyFile) *aKeyFile = name.data();
  return 0;
}

int32_t TMProDLL::KeysRenewal(bool aWithKeys) {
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
        if (r == CX_MPRO_LIB_CA_FILE_NOT_FOUND) r = 0;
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
  // Read before anything is added: a change made meanwhile has the next
  // operation add the CAs, own certificate and CRLs again.
  const uint64_t generation = LibraryGeneration();
  if (GetCryptodataFromCache(aNeedKeys, aNeedPub)) return 0;
  Log(u"LoadCryptoDataInCache. Cache not Exist");
  // When only the library's generation moved on (a clear made through
  // another context), the CAs, own certificate and CRLs are added again and
  // the keys still loaded stay: no password is asked for again.
  const bool onlyGeneration =
      FPubCryptodataCacheExists && FPubGeneration != generation && (!aNeedPub || CertStorePub.IsDirLoaded());
  const bool keepKeys = aNeedKeys && onlyGeneration && KeysCacheValid();
  if (FPubGeneration != generation) FPubCryptodataCacheExists = false;
  int32_t r = RepaireCryptoParamsForContext(aNeedKeys);
  // The own key file of keys on disk, looked at before the keys are read
  // from it: the cache looks at it again before each use.
  cx::TKeyFileOrigin keyFiles;
  if (r == 0) {
    Log(u"LoadCryptoDataInCache. CryptoParamsForContext Repaired");
    if (aNeedKeys) {
      std::string keyFile;
      r = CheckSelfPrivateKeyPresent(&keyFile);
      if (r == 0) Log(u"LoadCryptoDataInCache. Self Private Key Present");
      if (r == 0 && !keepKeys && FParams.TokenPrefix.empty())
        keyFiles.Add(plat::ToNativePath(plat::AnsiToUtf16(keyFile)));
    }
  }
  if (r == 0) {
    r = KeysRenewal(aNeedKeys && !keepKeys);
    if (r == 0) Log(u"LoadCryptoDataInCache. Keys Renewal");
  }
  if (r == 0) {
    if (aNeedKeys) FSecCryptodataCacheExists = true;
    if (aNeedKeys && !keepKeys) FKeyFiles = std::move(keyFiles);
    FPubCryptodataCacheExists = true;
    FPubGeneration = generation;
    // Keys kept from an earlier load keep their time-out.
    if (!keepKeys) SKeyTimeOut = aTimeOut;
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
  TLoggedReadLock library(gLibraryCacheLock, {});
  {
    TLoggedReadLock cache(MesproCache, {});
    if (GetCryptodataFromCache(aNeedKeys, aNeedPub)) {
      cache.Keep();
      library.Keep();
      return true;
    }
  }
  // The load holds the write lock, and the read lock is taken again after
  // it: a clear of the context that came in between (with a library with
  // sessions it waits for the context's readers only) has the load made
  // again, so that no operation goes on with its cache cleared. (No clear
  // comes from the host's callbacks in between: the lines the load logs
  // reach the host once the locks are released, and a clear asked from
  // inside its password request is made when the operation ends.)
  for (;;) {
    aCode = LoadCryptoDataInCache(aNeedKeys, aNeedPub, aTimeOut);
    if (aCode != 0) return false;
    TLoggedReadLock cache(MesproCache, {});
    if (FPubCryptodataCacheExists && (!aNeedKeys || FSecCryptodataCacheExists)) {
      cache.Keep();
      library.Keep();
      return true;
    }
  }
}

void TMProDLL::UnLockCryptoOperations() {
  TLoggedReadLock::EndKept(MesproCache, {});
  TLoggedReadLock::EndKept(gLibraryCacheLock, {});
  // A clear asked from inside this operation's password request is made
  // now that the operation is done (not while an exception unwinds it: the
  // end of the engine call makes it then).
  RunDeferredChanges();
}

bool TMProDLL::ClearMustWait() { return ClearMustWaitFor(this); }

TRWCriticalSection& LibraryCacheLock() { return gLibraryCacheLock; }

namespace {
std::atomic<uint64_t> gLibraryGeneration{0};
}  // namespace

uint64_t LibraryGeneration() { return gLibraryGeneration.load(); }
void LibraryCacheChanged() { ++gLibraryGeneration; }

bool LibraryHasSessions() {
  return MProLibraryLoaded && gLibrary->Sessions.FMP_OpenSession && gLibrary->Sessions.FMP_CloseSession &&
         gLibrary->Sessions.FMP_UseSession;
}

// The context's CAs, CRLs and keys go from the library (from the session
// selected on the calling thread, the context's own; a library without
// sessions clears those of the whole process, and the engine's
// ResetAllKeys then drops the flags of the other contexts too).
void TMProDLL::ClearEngineCash() {
  TWriteLock lock(MesproCache);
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

int32_t TMProDLL::DeleteSelfKey(double aTimeOut, const cx::THostCallback<TDelKeyRequestFunc>& aAskDelKeyRequest,
                                void* aData, int32_t aSize, std::string& aErased) {
  aErased.clear();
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
  const cx::THostCallback<TDelKeyRequestFunc>::TUse ask(aAskDelKeyRequest);
  if (ask && ask(name.c_str(), aData, aSize) != 1) {
    Log(u"DeleteSelfKey - delete key " + name + u" not confirmed");
    return 0;
  }
  L().FEraseAndRemoveFile(path.c_str());
  aErased = path;
  Log(u"DeleteSelfKey - key " + name + u" deleted");
  return 0;
}

bool TMProDLL::MayLoadKeyFile(const std::string& aFile) {
  std::u16string location, prefix;
  bool oneFile = false;
  {
    TEngineSharedGuard<TEngineSharedMutex> lock(FParamsLock);
    location = FParams.IniSecDir;
    prefix = FParams.TokenPrefix;
    oneFile = FParams.UseRealSecKey;
  }
  const std::u16string file = plat::AnsiToUtf16(aFile);
  if (IsTokenPath(file) || !prefix.empty()) return IsTokenPath(file) && !prefix.empty();
  if (location.empty()) return false;
  namespace fs = std::filesystem;
  // The file is gone: its folder is compared, each name resolved (a link
  // or another spelling of the same folder counts as the same).
  const fs::path gone(plat::ToNativePath(file));
  const fs::path own(plat::ToNativePath(location));
  const auto same = [](const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
  };
  const fs::path folder = gone.parent_path();
  if (oneFile) return own.filename() == gone.filename() && same(own.parent_path(), folder);
  return same(own, folder) || same(own, folder.parent_path());
}

int32_t TMProDLL::GetCRLIssuerName(const std::u16string& aFile, std::u16string& aName) {
  aName.clear();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  char* s = L().FGetCRLIssuer(Ansi(aFile).c_str());
  if (!s) return CX_MPRO_LIB_NULL_POINTER;
  aName = FromUtf8(s);
  L().FFreeBuffer(s);
  return 0;
}

int32_t TMProDLL::GetCRLIssuerKey(const std::u16string& aFile, const std::u16string& aCADir, std::u16string& aKey) {
  aKey.clear();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  if (!gLibrary->Crls.FMP_GetCRLIssuerKey) return CX_MPRO_CTX_NOT_SUPPORTED;
  char* s = gLibrary->Crls.FMP_GetCRLIssuerKey(Ansi(aFile).c_str(), Ansi(aCADir).c_str());
  if (!s) {
    r = L().FGetMessageProLastError();
    return r != 0 ? r : CX_MPRO_LIB_NULL_POINTER;
  }
  aKey = FromUtf8(s);
  L().FFreeBuffer(s);
  return 0;
}

int32_t TMProDLL::GetCurrentUID(std::u16string& aUID) {
  aUID.clear();
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  std::u16string selfCert;
  {
    TEngineGuard<TEngineSharedMutex> pl(FParamsLock);
    selfCert = FParams.SelfCert;
  }
  if (!selfCert.empty()) return GetUIDByCertFile(selfCert, aUID);
  TReadLock lock(MesproCache);
  if (SelfCertData.Buf.empty()) return CX_MPRO_LIB_NO_OWN_CERTIFICATE;
  aUID = SelfCertData.UID;
  return 0;
}

int32_t TMProDLL::GetCertificateByUID(double aTimeOut, const std::u16string& aUID, std::vector<uint8_t>& aCert) {
  int32_t r;
  if (!LockCryptoOperations(false, true, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  return CertStorePub.CopyCertificate(aUID, aCert) ? 0 : CX_MPRO_LIB_RECIPIENT_NOT_FOUND;
}

}  // namespace mpro
