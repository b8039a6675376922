#include "ce_mp2x.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "CodeText.h"
#include "CrlFacts.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "SafeFile.h"
#include "ParamTable.h"
#include "RGenUtil.h"
#include "RWSyncs.h"
#include "RegularFile.h"
#include "cx_results_mpro.h"
#include "platform/platform.h"

namespace mpro {

namespace {

constexpr cx::TParamDef kParams[kParamCount] = {
    {u"Current certificate", u"", 10, u"*.pem;*.cer"},
    {u"Certificates directory", u"", 11, u"*.pem;*.cer"},
    {u"Private disk/directory", u"", 11, u"*.*"},
    {u"Cipher algorithm", u"RUS-GAMMAR", 7, u"RUS-GAMMAR\r\nDES-EDE3-CBC"},
    {u"Digest algorithm", u"R3410-R3411", 7, u"R3410-R3411\r\nSHA1"},
    {u"Key length", u"1024", 1, u"0..2048"},
    {u"New private key", u"", 10, u"*.*"},
    {u"Encrypt key on password", u"", 2, u"32"},
    {u"Certificate request", u"", 10, u"*.pem"},
    {u"Request signature key", u"", 10, u"*.pem"},
    {u"Country", u"RU", 2, u"2"},
    {u"State or province", u"", 2, u"255"},
    {u"Locality", u"", 2, u"255"},
    {u"Organization", u"", 2, u"255"},
    {u"Organization unit", u"", 2, u"255"},
    {u"Common name", u"", 2, u"255"},
    {u"E-mail address", u"", 2, u"255"},
    {u"Detail error file", u"", 10, u"*.*"},
    {u"Encrypt for UID", u"", 4, u"255"},
    {u"UID Type", u"", 7, u"CN\r\nSN"},
    {u"Request signature type", u"", 7, u"0\r\n1\r\n2\r\n3"},
    {u"Private keys timeout", u"", 1, u"0..2147483640"},
    {u"New Keys Path", u"", 11, u"*.*"},
    {u"Title", u"", 2, u"255"},
    {u"CA directory", u"", 11, u"*.pem;*.cer"},
    {u"CRL directory", u"", 11, u"*.pem;*.crl"},
    {u"Message format", u"1", 1, u"0..1"},
    {u"New keys algorithm", u"", 1, u"0..12"},
    {u"Use hardware digest", u"0", 1, u"0..1"},
    {u"OGRN", u"", 2, u"255"},
    {u"SNILS", u"", 2, u"255"},
    {u"INN", u"", 2, u"255"},
    {u"OGRNIP", u"", 2, u"255"},
    {u"Private key mode", u"0", 1, u"0..1"},
    {u"Certificate verify flag on sign", u"0", 1, u"0..4294967295"},
    {u"Surname", u"", 2, u"64"},
    {u"Given name", u"", 2, u"64"},
    {u"Street address", u"", 2, u"128"},
    {u"Set subject sign tool", u"0", 1, u"0..1"},
    {u"Include signer cert in sign", u"", 1, u"0..1"},
    {u"Key Usage", u"", 8,
     u"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\nKeyCertSign\r\n"
     u"CrlSign\r\nEncipherOnly\r\nDecipherOnly"},
    {u"Extended Key Usage", u"", 2, u"255"},
    {u"Certificate Policies", u"", 2, u"255"},
    {u"New Keys Slot", u"", 2, u"255"},
    {u"Token ID", u"", 2, u"255"},
    {u"Set keys password", u"No", 8, u"Yes\r\nNo"},
    {u"Report mode", u"0", 1, u"0..1"},
};

// The context cache: key text and context, searched without case.
TEngineSharedMutex FMProSection;
// Defined before the finalisation below, so destroyed after it.
std::vector<std::pair<std::u16string, std::unique_ptr<TMProDLL>>> gContextList;
auto* const gContexts = &gContextList;

struct TUnitFinalization {
  ~TUnitFinalization() { FreeContextCache(); }
} gFinalization;

std::u16string BoolText(bool b) { return b ? u"-1" : u"0"; }

}  // namespace

std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// An integer text (optional sign, decimal digits); false for anything else.
bool ToInt64(const std::u16string& s, int64_t& v) {
  std::string a = plat::Utf16ToUtf8(s);
  if (a.empty()) return false;
  size_t i = (a[0] == '-' || a[0] == '+') ? 1 : 0;
  if (i == a.size() || a.size() - i > 18) return false;
  for (size_t k = i; k < a.size(); ++k)
    if (a[k] < '0' || a[k] > '9') return false;
  v = std::stoll(a);
  return true;
}


void FreeMProLibrary();

void FreeContextCache() {
  {
    TLoggedMutexLock<TEngineSharedMutex> lock(FMProSection, {"finalization: try FMProSection.Enter",
                                                     "finalization: FMProSection.Enter",
                                                     "finalization: FMProSection.Leave"});
    gContexts->clear();
  }
  FreeMProLibrary();
}

std::u16string MakeContextKey(const TMProSecKeysParams& P, bool aSetup) {
  if (aSetup) return u"Fake Crypto Engine";
  // "|" and "*" can stand in no path or UID type here: joined with them,
  // two different settings never give one key.
  const char16_t* sep = u"|*|";
  return P.SelfCert + sep + P.PubDir + sep + P.IniSecDir + sep + P.CADir + sep + P.CRLDir + sep + P.UIDType + sep +
         BoolText(P.UseHardwareDigest) + sep + BoolText(P.UseRealSecKey) + sep + P.RealSecKey;
}

namespace {
// Engine objects alive in the process.
std::atomic<int> gEngineObjects{0};

// The keys, CAs and CRLs of the context aFrom dropped from the library
// (the keys' memory wiped), or those of every context when aFrom is nil;
// each context loads them again before its next operation. A library
// without sessions keeps one set for the whole process: it is cleared, and
// every context is told. Every other context adds its CAs, own certificate
// and CRLs again before its next operation (the library's generation
// moves on), so that the folders as the host left them count for every
// operation begun after the clear returned: a CRL taken in, a CA replaced.
std::vector<TMProDLL*> AllContexts();

void ClearLibraryCacheNow(TMProDLL* aFrom) {
  const std::vector<TMProDLL*> contexts = AllContexts();
  // The contexts are freed only when the library unloads; they are told
  // outside the list's lock, so that no context lock is awaited under it.
  if (LibraryHasSessions()) {
    // What a context loaded is its session's: a clear waits for the
    // operations in flight of that context only (its cache lock, which
    // lets no new operation in meanwhile), never for those of others. The
    // operation that clears aFrom runs in its session already.
    if (aFrom) {
      // In aFrom's session, whichever one the thread selected (a clear
      // made for a context at the end of another's operation).
      const TLibrarySession session = aFrom->InSession();
      aFrom->ClearEngineCash();
    } else {
      for (TMProDLL* context : contexts) {
        const TLibrarySession session = context->InSession();
        context->ClearEngineCash();
      }
    }
    LibraryCacheChanged();
    return;
  }
  // One set for the whole process: the operations in flight of every
  // context end first (an operation holds the lock for reading from the
  // moment it finds the cache loaded, or loads it, to its end); operations
  // that begin meanwhile wait.
  TWriteLock library(LibraryCacheLock());
  if (!aFrom && !contexts.empty()) aFrom = contexts.front();
  if (aFrom) aFrom->ClearEngineCash();
  for (TMProDLL* other : contexts)
    if (other != aFrom) other->DropPublicCache();
  LibraryCacheChanged();
}

// A clear asked on this thread from inside a host callback that an
// operation holding the cache called (its password request) cannot wait
// there for the operations in flight, that operation among them: it is
// made once the thread's engine locks are gone (DeferUntilLocksGone), for
// the context asked for, or for every context (a nil one). The contexts
// are freed only when the library unloads, with the thread's waiting
// changes.
enum : int { kClearContextCache };
void ClearLibraryCache(TMProDLL* aFrom);

void ClearWhenOperationEnds(TMProDLL* aFrom) {
  SendDebugMessage(u"ClearLibraryCache - asked from inside a host callback of an operation that holds the cache:"
                   u" made when that operation ends");
  DeferUntilLocksGone(aFrom, kClearContextCache,
                      [](void* aContext, int) { ClearLibraryCache(static_cast<TMProDLL*>(aContext)); });
}

// A clear made from inside the password request of a load, while the load
// holds the cache for writing, would be undone by the load it interrupts
// (the key it is reading goes back into the cache): it waits for the end
// of the operation, as one that would wait for the thread's own reads.
void ClearLibraryCache(TMProDLL* aFrom) {
  if (ClearMustWaitFor(aFrom)) {
    ClearWhenOperationEnds(aFrom);
    return;
  }
  try {
    ClearLibraryCacheNow(aFrom);
  } catch (const ENestedWriteRefused&) {
    ClearWhenOperationEnds(aFrom);
  }
}

// The contexts of the process (freed only when the library unloads).
std::vector<TMProDLL*> AllContexts() {
  std::vector<TMProDLL*> contexts;
  TEngineSharedGuard<TEngineSharedMutex> lock(FMProSection);
  for (auto& entry : *gContexts) contexts.push_back(entry.second.get());
  return contexts;
}

}  // namespace

// A library without sessions keeps one set of keys, cleared whole.
void DropDeletedKey(TMProDLL& aFrom, const std::string& aFile) {
  ClearLibraryCache(&aFrom);
  if (!LibraryHasSessions()) return;
  for (TMProDLL* other : AllContexts())
    if (other != &aFrom && other->MayLoadKeyFile(aFile)) ClearLibraryCache(other);
}

bool ClearMustWaitFor(TMProDLL* aFrom) {
  return CalledBackUnderOwnLock([aFrom] {
    const bool sessions = LibraryHasSessions();
    if (!sessions && LibraryCacheLock().ThisThreadHolds()) return true;
    if (sessions && aFrom) return aFrom->CacheHeldByThisThread();
    for (TMProDLL* context : AllContexts())
      if (context->CacheHeldByThisThread()) return true;
    return false;
  });
}

TMPro2xCryptoEngine::TMPro2xCryptoEngine() {
  cx::AppendParams(kParams, FParamNames, FParamValues);
  ++gEngineObjects;
}

TMPro2xCryptoEngine::~TMPro2xCryptoEngine() {
  if (--gEngineObjects != 0) return;
  try {
    ClearLibraryCache(nullptr);
  } CX_CATCH_ALL {
  }
}

void TMPro2xCryptoEngine::FillSecKeysParams(TMProSecKeysParams& P) const {
  P = TMProSecKeysParams{};
  P.SelfCert = ExpandRootPath(Param(kParamCurrentCertificate));
  P.PubDir = ExpandRootDir(Param(kParamCertificatesDir));
  const std::u16string location = Param(kParamPrivateDir);
  if (Trim(Param(kParamPrivateKeyMode)) == u"1") {
    P.UseRealSecKey = true;
    P.RealSecKey = location;
  }
  P.IniSecDir = location;
  P.TokenPrefix = GetTokenPrefix(location);
  P.TokenSlot = -1;
  if (!P.UseRealSecKey) P.IniSecDir = P.TokenPrefix.empty() ? ExpandRootDir(location) : NormalizeKeyPath(location);
  P.CADir = ExpandRootDir(Param(kParamCADir));
  P.CRLDir = ExpandRootDir(Param(kParamCRLDir));
  P.CipherAlg = Param(kParamCipherAlg);
  P.DigestAlg = Param(kParamDigestAlg);
  P.UIDType = Param(kParamUIDType);
  if (P.TokenPrefix.empty() && !P.SelfCert.empty()) {
    std::u16string keyFolder =
        P.UseRealSecKey ? plat::AnsiToUtf16(GetKeyFileDir(plat::Utf16ToAnsi(P.RealSecKey))) : P.IniSecDir;
    if (!keyFolder.empty() && (keyFolder.back() == u'\\' || keyFolder.back() == u'/')) keyFolder.pop_back();
    if (Trim(Param(kParamCADir)).empty()) P.CADir = keyFolder + u"\\CA\\";
    if (Trim(Param(kParamCRLDir)).empty()) P.CRLDir = keyFolder + u"\\CRL\\";
  }
  const std::u16string hw = Trim(Param(kParamUseHardwareDigest));
  P.UseHardwareDigest = !hw.empty() && hw != u"0";
  P.IncludeCertInSign = Trim(Param(kParamIncludeSignerCert)) == u"1";
  int64_t v = 0;
  P.CertificateVerifyFlagOnSign = ToInt64(Param(kParamVerifyFlagOnSign), v) ? uint32_t(v) : 0x80000000u;
  P.CheckKeyTimeOut = !(ToInt64(Param(kParamPrivateKeysTimeout), v) && v == -1);
  P.TokenID = plat::Utf16ToAnsi(Trim(Param(kParamTokenID)));
}

void TMPro2xCryptoEngine::FillKeyGenParams(TMProKeyGenParams& K) const {
  K = TMProKeyGenParams{};
  K.ReqPath = ExpandRootPath(Param(kParamCertificateRequest));
  K.NewKeysPath = Param(kParamNewKeysPath);
  std::u16string* subject[] = {&K.Country, &K.State, &K.Locality, &K.Organization,
                               &K.OrganizationUnit, &K.CommonName, &K.EMail};
  for (int i = 0; i < 7; ++i) *subject[i] = Param(kParamCountry + i);
  K.Title = Param(kParamTitle);
  int64_t v = 0;
  K.NewKeysAlg = ToInt64(Param(kParamNewKeysAlgorithm), v) ? int32_t(v) : -1;
  std::u16string* ids[] = {&K.OGRN, &K.SNILS, &K.INN, &K.OGRNIP};
  for (int i = 0; i < 4; ++i) *ids[i] = Param(kParamOGRN + i);
  std::u16string* names[] = {&K.SURNAME, &K.GIVENNAME, &K.STREETADDRESS};
  for (int i = 0; i < 3; ++i) *names[i] = Param(kParamSurname + i);
  K.KeyUsage = Param(kParamKeyUsage);
  K.ExtendedKeyUsage = Param(kParamKeyUsage + 1);
  K.CertificatePolicy = Param(kParamKeyUsage + 2);
  K.NewKeysSlot = Param(kParamNewKeysSlot);
  K.RequestType = !Trim(Param(kParamPrivateDir)).empty() && ToInt64(Param(kParamRequestSignatureType), v)
                      ? int32_t(v)
                      : 0;
  K.SetSubjectSignTool = ToInt64(Param(kParamSetSubjectSignTool), v) ? int32_t(v) : 0;
  if (Trim(Param(kParamPrivateKeyMode)) != u"1" && !K.NewKeysPath.empty())
    K.NewKeysPath = IsTokenPath(K.NewKeysPath) ? NormalizeKeyPath(K.NewKeysPath) : ExpandRootDir(K.NewKeysPath);
  K.TokenID = plat::Utf16ToAnsi(Trim(Param(kParamTokenID)));
  std::u16string pw = Param(kParamSetKeysPassword);
  for (auto& c : pw)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  K.SetKeyPassword = pw == u"YES";
}

double TMPro2xCryptoEngine::GetKeyTimeOutMoment() const {
  int64_t seconds = 0;
  if (!ToInt64(Param(kParamPrivateKeysTimeout), seconds)) seconds = 0;
  return NowMoment() + double(seconds) * 1.1574e-5;
}

int32_t TMPro2xCryptoEngine::GetCryptoAPI(TMProDLL*& aContext, bool aSetup) {
  aContext = nullptr;
  TMProSecKeysParams P;
  FillSecKeysParams(P);
  const std::u16string key = MakeContextKey(P, aSetup);
  int32_t result = 0;
  bool fresh = false;
  const TLockLogLines lines{"GetCryptoAPI: try FMProSection.Enter", "GetCryptoAPI: FMProSection.Enter",
                            "GetCryptoAPI: FMProSection.Leave"};
  auto find = [&] {
    for (auto& [k, ctx] : *gContexts)
      if (cx::SameText(k, key)) {
        aContext = ctx.get();
        break;
      }
  };
  // Every operation looks its context up: side by side, the list held
  // shared; a new context is made under the list held exclusive.
  {
    TLoggedSharedLock<TEngineSharedMutex> lock(FMProSection, lines);
    find();
  }
  if (!aContext) {
    TLoggedMutexLock<TEngineSharedMutex> lock(FMProSection, lines);
    try {
      find();
      if (!aContext) {
        auto ctx = std::make_unique<TMProDLL>(P);
        if (!ctx->IsLibraryLoaded()) return CX_MPRO_LIBRARY_NOT_LOADED;
        if (!ctx->IsAllFunctionInited()) return CX_MPRO_LIBRARY_INCOMPLETE;
        aContext = ctx.get();
        gContexts->emplace_back(key, std::move(ctx));
        fresh = true;
      }
    } catch (const std::exception& e) {
      StoreException(kContextClassName, u"GetCryptoAPI", e);
      result = CX_MPRO_EXCEPTION;
    }
  }
  if (!aContext) return CX_MPRO_NOT_INITIALIZED;
  // The context's settings change outside the list's lock (contexts are
  // freed only when the library unloads): a change waits for the
  // context's operations in flight, and must not hold up every other
  // engine's lookup meanwhile.
  if (!fresh && result == 0) {
    try {
      if (aSetup) aContext->SetParams(P);
      else aContext->SetUserParams(P);
    } catch (const std::exception& e) {
      StoreException(kContextClassName, u"GetCryptoAPI", e);
      result = CX_MPRO_EXCEPTION;
    }
  }
  aContext->SetInternalPasswordCallback(PassRequest(), PassRequestEx());
  return result;
}

void TMPro2xCryptoEngine::WriteDetailErrors(TMProDLL& aContext) {
  aContext.PrintDetailErrors(ExpandRootPath(Param(kParamDetailErrorFile)));
}

// ---- Texts ----

namespace {

// The engine's own codes and their texts; those of CX_MPRO_NOT_INITIALIZED and
// CX_MPRO_EXCEPTION are followed by the last exception's text.
const cx::TCodeText kEngineTexts[] = {
    {CX_MPRO_NOT_INITIALIZED, u"Library not initialized "},
    {CX_MPRO_BAD_ARGUMENT, u"Null pointer or incorrect data size (buffer) passed to the function!"},
    {CX_MPRO_EXCEPTION, u"An exception in the function - "},
    {CX_MPRO_STRING_LENGTH, u"String length check error"},
    {CX_MPRO_BAD_SETTINGS, u"Bad settings for crypto engine"},
    {CX_MPRO_FILE_IO, u"I/O error during key, CRL or certificate file(s) operation."},
    {CX_MPRO_NO_RECIPIENTS, u"Encoding abonent(s) isn't set or set incorrect."},
    {CX_MPRO_NO_REMOTE_GEN_PATH, u"Remote genarate path isn't set or set incorrect."},
    {CX_MPRO_BAD_UID, u"UID error. Bad UID setting or incorrect UID passed to the function."},
    {CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND, u"Public key file not found."},
    {CX_MPRO_TRANSFER_EXTRACT, u"Can't extract certificate or certificate request file from transfer buffer or i/o error."},
    {CX_MPRO_CERTIFICATE_NOT_FOUND, u"Can't find self certificate file or abonent certificate file in certificate dir by its UID. Abonent unknown or error in name of certificate file."},
    {CX_MPRO_NEW_KEY_NOT_FOUND, u"Can't find new key or certificate (cert request) file in specific key generate dir or i/o error."},
    {CX_MPRO_REMOTE_GEN_DIR_IO, u"I/O error in specific remote generate dir."},
    {CX_MPRO_EXCHANGE_KEY_IO, u"I/O error during exchange key detected."},
    {CX_MPRO_LOW_MEMORY, u"Low memory."},
    {CX_MPRO_KEY_GEN_FAILED, u"Key gen utility isn't finished correctly, or another key container detected."},
    {CX_MPRO_CERT_KEY_MISMATCH, u"Certificate in transfer and new private keys isn't match."},
    {CX_MPRO_OWN_CERTIFICATE, u"Can not remove self certificate!"},
    {CX_MPRO_TEMP_SAVE, u"Can not save transfer content to temp directory!"},
    {CX_MPRO_TEMP_DIR, u"Can not create template directory in Windows template path!"},
    {CX_MPRO_CRL_DIR, u"Can not found or create CRL dir!"},
    {CX_MPRO_CRL_FILE_NOT_FOUND, u"Specified CRL file not found!"},
    {CX_MPRO_CRL_FILE_BAD, u"Incorrect CRL file!"},
    {CX_MPRO_NO_SUCH_PARAM, u"Parameters index out of bounds!"},
    {CX_MPRO_LIBRARY_NOT_LOADED, u"Unable to load mespro3.dll"},
    {CX_MPRO_LIBRARY_INCOMPLETE, u"Unable to retrive all necessary functionns from mespro3.dll"},
    {CX_MPRO_NO_TOKEN_SLOTS, u"Unable to retrive token slots description"},
    {CX_MPRO_NO_NEW_KEYS_SLOT, u"Slot for new keys not found"},
    {CX_MPRO_WRONG_TOKEN_SERIAL, u"Некорректный серийный номер USB-токена"},
    {CX_MPRO_NESTED_CALL, u"Not allowed inside a password request of an operation that holds the cache!"},
};

}  // namespace

void TMPro2xCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  WriteErrorString(ErrorStr, {TErrorClear::MaxBytes, true}, [&]() -> std::u16string {
    if (const char16_t* own = cx::CodeText(kEngineTexts, ErrorCode)) {
      if (ErrorCode == CX_MPRO_NOT_INITIALIZED || ErrorCode == CX_MPRO_EXCEPTION)
        return own + FFiledCause.GetLastExceptionInfo();
      return own;
    }
    // The provider context's and the library's codes.
    std::u16string text;
    InContext([&](TMProDLL& ctx) {
      text = ctx.MakeCryptoMessage(ErrorCode);
      return 0;
    });
    return text;
  });
}

void TMPro2xCryptoEngine::GetLastErrorMessage(char16_t* ErrorStr) {
  try {
    if (ErrorStr)
      InContext([&](TMProDLL& ctx) {
        CopyText(ctx.GetLastErrorMessage().substr(0, 260), ErrorStr, 261);
        return 0;
      });
  } CX_CATCH_ALL {
  }
}

int32_t TMPro2xCryptoEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                          int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > kParamCount) return CX_MPRO_NO_SUCH_PARAM;
  return GuardedOp(u"GetParamInfo", [&]() -> int32_t {
    const cx::TParamDef& def = kParams[aParamNum - 1];
    aParamType = def.InfoType;
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Chars, cx::TTerminator::Counted}, std::u16string_view(def.Info),
                          aParamInfo, aInfoLength);
  });
}

// ---- Imports ----

int32_t TMPro2xCryptoEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  return 0;
}

int32_t TMPro2xCryptoEngine::ImportNeedThreadFlag(bool aValue) {
  return WithContext(u"ImportNeedThreadFlag", [&](TMProDLL& ctx) { return ctx.ImportNeedThreadFlag(aValue); });
}

// ---- Operations ----

int32_t TMPro2xCryptoEngine::GetCurrentUID(char16_t* CurrentUID) {
  if (!CurrentUID) return CX_MPRO_LIB_NULL_POINTER;
  return WithContext(u"GetCurrentUID", [&](TMProDLL& ctx) -> int32_t {
    std::u16string uid;
    if (const int32_t r = ctx.GetCurrentUID(uid); r != 0) return r;
    // The caller's buffer holds GetMaxUIDLength characters and the zero.
    CopyText(uid.substr(0, size_t(GetMaxUIDLength())), CurrentUID, GetMaxUIDLength() + 1);
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"GetEncodeUIDBySignUID", [&]() -> int32_t {
    return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) &&
                   std::char_traits<char16_t>::length(SignUID) <= size_t(GetMaxUIDLength())
               ? 0
               : CX_MPRO_STRING_LENGTH;
  });
}

int32_t TMPro2xCryptoEngine::GenerateNewSEK() {
  return WithContext(u"GenerateNewSEK", [&](TMProDLL& ctx) -> int32_t {
    TMProKeyGenParams K;
    FillKeyGenParams(K);
    K.RequestType = 0;
    if (K.NewKeysPath.empty()) K.NewKeysPath = u"A:\\";
    const int32_t r = ctx.GenerateNewSEK(GetKeyTimeOutMoment(), K);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                      const char16_t*) {
  if (mSize <= 0 || !mData || !mSignData) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"SignData", [&](TMProDLL& ctx) -> int32_t {
    const int32_t r = ctx.SignData(GetKeyTimeOutMoment(), mData, mSize, mSignData, mSignSize);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                        char16_t* UID) {
  if (mSize <= 0 || !mData || !mSignData || mSignSize <= 0 || !UID) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"VerifyData", [&](TMProDLL& ctx) -> int32_t {
    const int32_t r =
        ctx.VerifyData(GetKeyTimeOutMoment(), mData, mSize, mSignData, mSignSize, UID, GetMaxUIDLength() + 1);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                                       int32_t mSignSize, char16_t* UID) {
  if (mSize <= 0 || !mData || !mSignData || mSignSize <= 0 || !UID) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"VerifySignWOCheckValidity", [&](TMProDLL& ctx) -> int32_t {
    const int32_t r = ctx.VerifyDataWOCheckValidity(GetKeyTimeOutMoment(), mData, mSize, mSignData, mSignSize, UID,
                                                    GetMaxUIDLength() + 1);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  if (mSize <= 0 || !mData) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"EncodeData", [&](TMProDLL& ctx) -> int32_t {
    std::u16string uids = UID && *UID ? std::u16string(UID) : Trim(Param(kParamEncryptForUID));
    const int32_t r = ctx.EncodeData(GetKeyTimeOutMoment(), mData, mSize, uids);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::DecodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  if (mSize <= 0 || !mData || !UID) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"DecodeData", [&](TMProDLL& ctx) -> int32_t {
    const int32_t r = ctx.DecodeData(GetKeyTimeOutMoment(), mData, mSize);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::AddSign(void* mData, int32_t& mSize, const char16_t*) {
  if (mSize <= 0 || !mData) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"AddSign", [&](TMProDLL& ctx) -> int32_t {
    // The caller's buffer holds the data and GetMaxSignatureLength more.
    int32_t room = mSize + GetMaxSignatureLength();
    const int32_t r = ctx.SignData(GetKeyTimeOutMoment(), mData, mSize, nullptr, room);
    if (r == 0) mSize = room;
    return r;
  });
}

int32_t TMPro2xCryptoEngine::RemoveSignature(void* mData, int32_t& mSize, char16_t* aUID) {
  if (mSize <= 0 || !mData || !aUID) return CX_MPRO_BAD_ARGUMENT;
  return Guarded(kContextClassName, u"RemoveSignature", ExceptionCode(), true, [&]() -> int32_t {
    return InContext([&](TMProDLL& ctx) {
      // The signer's UID goes to the caller's UID buffer.
      return ctx.VerifyData(GetKeyTimeOutMoment(), mData, mSize, nullptr, 0, aUID, GetMaxUIDLength() + 1);
    });
  });
}

void TMPro2xCryptoEngine::ResetAllKeys() {
  WithContext(u"ResetAllKeys", [&](TMProDLL& ctx) {
    // The context's own keys, CAs and CRLs go from the library; those of
    // other contexts stay.
    ClearLibraryCache(&ctx);
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                                         int32_t& aPureSignLen) {
  if (!aSign || aSignSize == 0 || aSignSize > 0x7FFFFFFFu) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"GetPureSign", [&](TMProDLL& ctx) -> int32_t {
    int32_t len = 0;
    int32_t r = ctx.GetSignatureValue(aSign, int32_t(aSignSize), nullptr, len);
    if (r != 0) return r;
    std::vector<uint8_t> value(size_t(len > 0 ? len : 1));
    if ((r = ctx.GetSignatureValue(aSign, int32_t(aSignSize), value.data(), len)) != 0) return r;
    return ReturnBufferOrHex(CX_MPRO_BAD_ARGUMENT, value.data(), len, aPureSignLen, aPureSign, aOutType);
  });
}

int32_t TMPro2xCryptoEngine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  return GuardedOp(u"CreateDirStructure", [&]() -> int32_t {
    namespace fs = std::filesystem;
    const std::u16string A = ExpandRootPath(Param(kParamCurrentCertificate));
    const std::u16string B = ExpandRootDir(Param(kParamPrivateDir)) + u"CA/";
    const std::u16string C = ExpandRootDir(Param(kParamCertificatesDir));
    std::vector<std::u16string> cas;
    if (CaCertificates) DecodeUIDsToStringList(CaCertificates, cas);
    const std::u16string self = ExpandRootPath(selfcert ? selfcert : u"");
    if (self.empty() || !plat::FileExists(self)) return CX_MPRO_FILE_IO;
    if (!ForceDirs(B) || !ForceDirs(C) || !plat::DirectoryExists(B) || !plat::DirectoryExists(C)) return CX_MPRO_FILE_IO;
    std::error_code ec;
    if (self != A && !A.empty()) {
      fs::copy_file(plat::ToNativePath(self), plat::ToNativePath(A), fs::copy_options::overwrite_existing, ec);
      if (ec) return CX_MPRO_FILE_IO;
    }
    // The own certificate joins the certificates directory under its UID.
    return InContext([&](TMProDLL& ctx) -> int32_t {
      if (const int32_t r = InternalIncludePublicKey(ctx, C, self, false); r != 0) return r;
      for (const auto& ca : cas) {
        int n = 1;
        while (plat::FileExists(B + u"ca" + plat::Utf8ToUtf16(std::to_string(n)) + u".cer")) ++n;
        fs::copy_file(plat::ToNativePath(ExpandRootPath(ca)),
                      plat::ToNativePath(B + u"ca" + plat::Utf8ToUtf16(std::to_string(n)) + u".cer"), ec);
        if (ec) return CX_MPRO_FILE_IO;
      }
      return 0;
    });
  });
}


// ---- Certificates, CRLs and reports ----

bool IsRequestText(const void* aData, int32_t aSize) {
  if (!aData || aSize <= 0) return false;
  std::string begin, end;
  FindPEMMarkers(std::string_view(static_cast<const char*>(aData), size_t(aSize)), begin, end);
  return begin == "-----BEGIN CERTIFICATE REQUEST-----" || begin == "-----BEGIN NEW CERTIFICATE REQUEST-----" ||
         begin == "-----BEGIN PKCS7-----";
}

bool IsFileNameUID(const std::u16string& aUID) {
  if (aUID.empty() || aUID == u"." || aUID == u"..") return false;
  return std::none_of(aUID.begin(), aUID.end(), [](char16_t c) {
    return c == u'\\' || c == u'/' || c == u':' || c < 0x20 || c == 0x7F;
  });
}

namespace {

// A CRL file of the folder as IncludeCRL weighs it: each CRL it holds
// (cx::ReadCrls), its DER and facts, read from the file's bytes (a
// regular file).
struct TFolderCrlFile {
  std::u16string File;
  struct TCrl {
    std::vector<uint8_t> Der;
    cx::TCrlFacts Facts;
  };
  std::vector<TCrl> Crls;
  // Whether the file holds one CRL (or copies of it): the library can name
  // its key, and the file is that CRL's alone to replace.
  bool OneCrl() const { return Crls.size() == 1; }
};
bool ReadFolderCrlFile(const std::u16string& aFile, TFolderCrlFile& aOut) {
  std::string bytes;
  std::vector<std::vector<uint8_t>> ders;
  if (cx::ReadRegularFile(plat::ToNativePath(aFile), bytes, cx::kMaxNamedInputSize) != 0 ||
      !cx::ReadCrls(bytes, ders))
    return false;
  aOut.File = aFile;
  aOut.Crls.clear();
  for (auto& der : ders) {
    if (std::any_of(aOut.Crls.begin(), aOut.Crls.end(), [&](const TFolderCrlFile::TCrl& c) { return c.Der == der; }))
      continue;
    TFolderCrlFile::TCrl crl;
    if (!cx::ReadCrlFacts(der.data(), der.size(), crl.Facts)) return false;
    crl.Der = std::move(der);
    aOut.Crls.push_back(std::move(crl));
  }
  return true;
}

std::string_view Chars(const std::vector<uint8_t>& aBytes) {
  return std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
}

// The CRL folder held by one IncludeCRL from its first look at the
// folder's CRLs to the change it makes: an exclusive flock on the folder
// itself (no file of its own in the folder), which every IncludeCRL of
// this process and of every other takes, so that two of them never both
// compare against the same CRL and replace it one after the other. It
// counts as an engine lock: debug lines logged while it is held reach the
// host once it is released, so no host code runs while it is held.
class TCrlFolderLock {
 public:
  explicit TCrlFolderLock(const std::string& aNativeDir)
      : FLock(aNativeDir, true), FHold(FLock, std::adopt_lock, FLock.Held()) {}
  // Releases the lock before the scope's end. Not noexcept (nor is the
  // scope's end): the held debug lines may reach the host here.
  void Release() { FHold.Release(); }
  TCrlFolderLock(const TCrlFolderLock&) = delete;
  TCrlFolderLock& operator=(const TCrlFolderLock&) = delete;
  int Error() const { return FLock.Error(); }

 private:
  cx::TFolderLock FLock;
  TCountedHold<cx::TFolderLock> FHold;  // released first
};

// The start of the name of a delivered CRL's copy in the CRL folder
// (TStagedCrl), followed by ten digits.
constexpr std::string_view kStagedCrlMark = ".crl-intake.cxhub-tmp.";
constexpr size_t kStagedCrlDigits = 10;
// How old a staged copy no IncludeCRL holds must be before another
// IncludeCRL removes it as left by one that was killed.
constexpr time_t kStagedCrlStaleSeconds = 60;

// The bytes of a delivered CRL written into the CRL folder under a name of
// their own that no reader of the folder lists (a leading dot, no CRL
// extension) and that the sweep of stale copies knows: what the library
// verifies is then the very file whose age the engine read, and what the
// folder receives is that file. Removed unless named. While it lives it
// holds a shared flock on the file, which tells the sweep that the file is
// in use however long the call takes.
class TStagedCrl {
 public:
  TStagedCrl(const std::string& aNativeDir, std::string_view aBytes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = aNativeDir + std::string(kStagedCrlMark);
      uint64_t v = 0;
      if (::getrandom(&v, sizeof v, 0) != sizeof v) v = uint64_t(::getpid()) * 2654435761u + uint64_t(attempt);
      for (size_t i = 0; i < kStagedCrlDigits; ++i, v /= 10) name += char('0' + v % 10);
      const int err = cx::WriteNewFile(name, aBytes);
      if (err == EEXIST) continue;
      FError = err;
      if (err == 0) {
        FName = std::move(name);
        FHold = ::open(FName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (FHold >= 0) ::flock(FHold, LOCK_SH);
      }
      return;
    }
    FError = EEXIST;
  }
  ~TStagedCrl() {
    if (!FName.empty()) ::unlink(FName.c_str());
    if (FHold >= 0) ::close(FHold);
  }
  TStagedCrl(const TStagedCrl&) = delete;
  TStagedCrl& operator=(const TStagedCrl&) = delete;
  int Error() const { return FError; }
  const std::string& Name() const { return FName; }
  // The file renamed over aOld (a regular file IncludeCRL named).
  bool ReplaceFile(const std::string& aOld) {
    if (::rename(FName.c_str(), aOld.c_str()) != 0) return false;
    FName.clear();
    return true;
  }
  // The file under the first free numbered name, claimed without
  // overwriting one that another writer took meanwhile.
  bool PlaceNumbered(const cx::TNumberedNames& aNames) {
    for (int i = 0; i < aNames.Count; ++i) {
      const int err = cx::RenameNoReplace(FName, aNames.NameOf(aNames.First + i));
      if (err == EEXIST) continue;
      if (err != 0) return false;
      FName.clear();
      return true;
    }
    return false;
  }

 private:
  std::string FName;
  int FHold = -1;
  int FError = 0;
};

// Removes from the CRL folder the staged copies that IncludeCRL calls
// killed midway left: regular files of this user named as TStagedCrl
// names them, unchanged for more than a minute, that no living call holds
// (a shared flock). Nothing else in the folder is touched.
void RemoveStaleStagedCrls(const std::string& aNativeDir) {
  DIR* dir = ::opendir(aNativeDir.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.size() != kStagedCrlMark.size() + kStagedCrlDigits || !name.starts_with(kStagedCrlMark) ||
        !std::all_of(name.begin() + ptrdiff_t(kStagedCrlMark.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || now - st.st_mtime <= kStagedCrlStaleSeconds)
      continue;
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Whether aNative is a regular file under a name IncludeCRL numbers
// (crlN.crl), not a link.
bool IsNumberedCrlFile(const std::string& aNative) {
  const std::string name = aNative.substr(aNative.find_last_of('/') + 1);
  constexpr std::string_view kPrefix = "crl", kSuffix = ".crl";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  const std::string_view number(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return cx::IsRegularFileNotLink(aNative);
}

// The host's file taken in: a rename, across file systems a copy and the
// source removed; through a link, the file it leads to copied and both left
// where they are.
bool TakeInFileAs(const std::u16string& aFrom, const std::u16string& aTo, bool aReplace) {
  return cx::TakeInFile(plat::ToNativePath(aFrom), plat::ToNativePath(aTo), aReplace,
                        TMProDLL::GetMaxCertificateLength()) == 0;
}

}  // namespace

int32_t TMPro2xCryptoEngine::GetReportMode() const {
  int64_t v = 0;
  return ToInt64(Trim(Param(kParamReportMode)), v) ? int32_t(v) : 0;
}

// The certificate in aFile becomes UID.cer of aDir; earlier UID.pem and
// UID.cer are moved aside to UID.nnn, each under a number of its own.
int32_t TMPro2xCryptoEngine::InternalIncludePublicKey(TMProDLL& ctx, const std::u16string& aDir,
                                                      const std::u16string& aFile, bool aMove) {
  try {
    if (aFile.empty() || !plat::FileExists(aFile)) return CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND;
    // A device, a FIFO or a socket is neither read nor moved.
    if (!cx::IsRegularFile(plat::ToNativePath(aFile))) return CX_MPRO_FILE_IO;
    std::u16string uid;
    int32_t r = ctx.GetUIDByCertFile(aFile, uid);
    if (r != 0) return r;
    // The UID names the files: one that is no plain file name (a CN such as
    // "../x") would reach outside the directory.
    if (!IsFileNameUID(uid)) return CX_MPRO_BAD_UID;
    if (!plat::DirectoryExists(aDir)) return CX_MPRO_FILE_IO;
    int32_t failed = 0;
    // Each earlier file claims a number of its own, never one already taken.
    cx::TNumberedNames aside;
    aside.First = std::max(1, GetNextExtNumber(aDir, uid));
    aside.Count = std::max(0, 1000 - aside.First);
    aside.NameOf = [&](int n) { return plat::ToNativePath(aDir + uid + u"." + IntToStrPad3(n)); };
    for (const char16_t* ext : {u".pem", u".cer"}) {
      const std::u16string old = aDir + uid + ext;
      if (!plat::FileExists(old)) continue;
      if (cx::MoveToNumberedFile(plat::ToNativePath(old), aside).empty()) failed = CX_MPRO_FILE_IO;
    }
    // A certificate that could not be moved aside is not overwritten.
    const std::u16string target = aDir + uid + u".cer";
    if (!(aMove ? TakeInFileAs(aFile, target, failed == 0) : (failed == 0 && CopyFileByStream(aFile, target))))
      return CX_MPRO_FILE_IO;
    if (failed != 0) return failed;
    return UpdateCertCashByFile(ctx, target);
  } catch (const std::exception& e) {
    StoreException(ClassName(), u"InternalIncludePublicKey", e);
    return CX_MPRO_EXCEPTION;
  }
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByFile(TMProDLL& ctx, const std::u16string& aFile) {
  if (!plat::FileExists(aFile)) return CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND;
  std::vector<uint8_t> buf(static_cast<size_t>(TMProDLL::GetMaxCertificateLength()));
  int32_t size = int32_t(buf.size());
  if (!ReadFileToBuffer(aFile, buf.data(), size)) return CX_MPRO_FILE_IO;
  return ctx.ReloadCertificate(buf.data(), size);
}

int32_t TMPro2xCryptoEngine::IncludePublicKey(const char16_t* aFileName) {
  if (!aFileName) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"IncludePublicKey", [&](TMProDLL& ctx) {
    return InternalIncludePublicKey(ctx, ExpandRootDir(Trim(Param(kParamCertificatesDir))),
                                    ExpandRootPath(aFileName), true);
  });
}

int32_t TMPro2xCryptoEngine::IncludePublicEncodeKey(const char16_t* aFileName) {
  if (!aFileName) return CX_MPRO_BAD_ARGUMENT;
  const std::u16string file = ExpandRootPath(aFileName);
  return IncludePublicKey(file.c_str());
}

int32_t TMPro2xCryptoEngine::UpdateCertificateCash(const char16_t* aUID) {
  if (!aUID || !*aUID) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"UpdateCertificateCash", [&]() -> int32_t {
    const std::u16string uid(aUID);
    if (!IsFileNameUID(uid)) return CX_MPRO_BAD_UID;
    return InContext([&](TMProDLL& ctx) -> int32_t {
      std::vector<uint8_t> cert;
      if (ctx.GetCertificateByUID(GetKeyTimeOutMoment(), uid, cert) == 0) return 0;
      const std::u16string dir = ExpandRootDir(Trim(Param(kParamCertificatesDir)));
      if (dir.empty()) return CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND;
      for (const char16_t* ext : {u".pem", u".cer"})
        if (plat::FileExists(dir + uid + ext)) return UpdateCertCashByFile(ctx, dir + uid + ext);
      return CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND;
    });
  });
}

int32_t TMPro2xCryptoEngine::RemoveCertificate(const char16_t* UID) {
  if (!UID || !*UID) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"RemoveCertificate", [&]() -> int32_t {
    const std::u16string uid(UID);
    return InContext([&](TMProDLL& ctx) -> int32_t {
      std::u16string own;
      if (const int32_t r = ctx.GetCurrentUID(own); r != 0) return r;
      if (own == uid) return CX_MPRO_OWN_CERTIFICATE;
      if (!IsFileNameUID(uid)) return CX_MPRO_BAD_UID;
      const std::u16string dir = ExpandRootDir(Trim(Param(kParamCertificatesDir)));
      if (dir.empty()) return 0;
      std::vector<std::u16string> removed;
      for (const char16_t* ext : {u".pem", u".cer"}) {
        const std::u16string file = dir + uid + ext;
        if (!plat::FileExists(file)) continue;
        std::u16string fileUID;
        if (ctx.GetUIDByCertFile(file, fileUID) == 0) removed.push_back(fileUID);
        std::error_code ec;
        if (!std::filesystem::remove(plat::ToNativePath(file), ec) || ec) return CX_MPRO_FILE_IO;
      }
      for (const auto& u : removed) ctx.RemoveCertificate(u);
      return 0;
    });
  });
}

int32_t TMPro2xCryptoEngine::IncludeCRL(const char16_t* aCRLFileName) {
  if (!aCRLFileName) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"IncludeCRL", [&]() -> int32_t {
    const std::u16string file = ExpandRootPath(aCRLFileName);
    if (file.empty() || !plat::FileExists(file)) return CX_MPRO_CRL_FILE_NOT_FOUND;
    const std::string from = plat::ToNativePath(file);
    // A device, a FIFO or a socket is neither read nor moved.
    if (!cx::IsRegularFile(from)) return CX_MPRO_CRL_FILE_BAD;
    // The CRL is read once: its age, scope and extensions, and the bytes
    // that the library verifies and the folder receives, are one CRL (or
    // copies of it; white space after it is no other CRL). A file that
    // holds no CRL or two different ones is refused, and so is a CRL that
    // can never count for any certificate (a delta CRL, one with a
    // critical extension not processed here, one whose scope holds no
    // public-key certificate), before anything moves.
    std::string bytes;
    if (const int err = cx::ReadRegularFile(from, bytes, cx::kMaxNamedInputSize); err != 0)
      return err == EFBIG || err == EINVAL ? CX_MPRO_CRL_FILE_BAD : CX_MPRO_FILE_IO;
    std::vector<uint8_t> der;
    cx::TCrlFacts facts;
    if (!cx::ReadOneCrlFacts(bytes, der, facts) || !cx::CrlMayCount(facts)) return CX_MPRO_CRL_FILE_BAD;
    const int64_t now = int64_t(std::time(nullptr));
    TMProSecKeysParams P;
    FillSecKeysParams(P);
    const std::u16string dir = AddTrailingBackslash(P.CRLDir);
    if (dir.empty() || !ForceDirs(dir)) return CX_MPRO_CRL_DIR;
    const std::string nativeDir = plat::ToNativePath(dir);
    return InContext([&](TMProDLL& ctx) -> int32_t {
      // From inside a password request of an operation that holds the
      // cache the CRL could not count before that operation ends: nothing
      // is changed.
      if (ctx.ClearMustWait()) return CX_MPRO_NESTED_CALL;
      RemoveStaleStagedCrls(nativeDir);
      // The folder receives the CRL judged, as its DER: whatever white
      // space or copies of it the delivered file held, the folder's file
      // costs its readers the one CRL.
      TStagedCrl staged(nativeDir, Chars(der));
      if (staged.Error() != 0) return CX_MPRO_FILE_IO;
      const std::u16string stagedFile = plat::Utf8ToUtf16(staged.Name());
      std::u16string issuer;
      if (ctx.GetCRLIssuerName(stagedFile, issuer) != 0 || issuer.empty()) return CX_MPRO_CRL_FILE_BAD;
      // The trusted CA key that issued the new CRL. A CRL that counts for
      // no trusted key is refused before anything in the folder changes: a
      // CRL no trusted key verifies (anyone can make one with the CA's
      // name), or one whose only verifying certificate may not sign CRLs
      // (a separate CRL signer's certificate among them). A library that
      // cannot tell (it lacks the check) leaves the signature to its own
      // verification.
      std::u16string key;
      const int32_t checked = ctx.GetCRLIssuerKey(stagedFile, P.CADir, key);
      const bool keyKnown = checked == 0;
      if (!keyKnown && checked != CX_MPRO_CTX_NOT_SUPPORTED)
        return checked == CX_MPRO_LIB_CRL_SIGNATURE_BAD || checked == CX_MPRO_LIB_UNKNOWN_ISSUER
                   ? checked
                   : CX_MPRO_CRL_FILE_BAD;
      // From the first look at the folder's CRLs to the change, the folder
      // is this call's alone: another IncludeCRL, of this process or
      // another, waits, then compares against what this one left. The wait
      // is bounded (cx::TFolderLock): when another process holds the folder
      // longer (one stopped midway), the new CRL goes in beside the others
      // under a name of its own and replaces none; a later IncludeCRL
      // retires what it supersedes.
      TCrlFolderLock held(nativeDir);
      const bool alone = held.Error() == 0;
      if (!alone && held.Error() != ETIMEDOUT) return CX_MPRO_FILE_IO;
      std::vector<std::u16string> present;
      FindFilesByExt(dir, u"pem", present, false);
      FindFilesByExt(dir, u"crl", present, false);
      std::vector<TFolderCrlFile> files;
      for (const auto& f : present) {
        TFolderCrlFile file;
        if (ReadFolderCrlFile(f, file)) files.push_back(std::move(file));
      }
      // The folder holds this very CRL already, in any of its files (the
      // host named a file of the folder, or a copy of one): nothing
      // changes.
      for (const TFolderCrlFile& file : files)
        for (const auto& crl : file.Crls)
          if (crl.Der == der) return 0;
      // The CRLs of the folder of the same issuer key, each the one CRL of
      // its file: only those may make the new CRL older or be replaced by
      // it. A CRL of another key of the issuer's name (a CA's key change)
      // stays: it counts for that key's certificates; so does a file of
      // several CRLs (a bundle of several CAs' CRLs), and a file that does
      // not read here. Without the library's check no CRL of the folder is
      // known to be of the new CRL's key: a CRL of the issuer's name may be
      // another key's, or one no trusted key signed, so none is replaced
      // and none makes the new CRL older; the new CRL goes in beside them.
      std::vector<cx::THeldCrl> oneCrlFiles;
      for (const TFolderCrlFile& file : files)
        oneCrlFiles.push_back({file.OneCrl() ? &file.Crls.front().Facts : nullptr,
                               file.OneCrl() ? Chars(file.Crls.front().Der) : std::string_view()});
      const cx::TCrlIntake intake = cx::JudgeCrlIntakeOfKey(
          facts, Chars(der), oneCrlFiles,
          [&](size_t i) {
            std::u16string otherKey;
            return keyKnown && ctx.GetCRLIssuerKey(files[i].File, P.CADir, otherKey) == 0 && otherKey == key;
          },
          now);
      switch (intake.Verdict) {
        case cx::TCrlIntakeVerdict::Refuse: return CX_MPRO_CRL_FILE_BAD;
        // A CRL that a current CRL of its key and scope in the folder
        // supersedes changes nothing: the answer is 0, as for a CRL the
        // folder already holds, and the host's file stays where it is.
        case cx::TCrlIntakeVerdict::Held:
        case cx::TCrlIntakeVerdict::Older: return 0;
        case cx::TCrlIntakeVerdict::Take: break;
      }
      // The new CRL is named before the CRLs it replaces go, so that the
      // folder is never without a CRL of the key: a new CRL that cannot be
      // written leaves the old ones where they were. A CRL this engine
      // named (crlN.crl) is replaced under its name in one step; the others
      // are removed once the new one holds its name. Only a current CRL
      // replaces, and only older ones of its key and scope; any other goes
      // in beside them. Only regular files are replaced or removed: an
      // operator's link stays, and the superseded CRL behind it counts for
      // nothing while the new one counts. Without the folder's lock nothing
      // is replaced.
      std::vector<std::string> replaced;
      if (alone)
        for (const size_t i : intake.Replaced)
          if (const std::string native = plat::ToNativePath(files[i].File); cx::IsRegularFileNotLink(native))
            replaced.push_back(native);
      const auto numbered = std::find_if(replaced.begin(), replaced.end(), IsNumberedCrlFile);
      if (numbered != replaced.end()) {
        if (!staged.ReplaceFile(*numbered)) return CX_MPRO_FILE_IO;
        replaced.erase(numbered);
      } else if (!staged.PlaceNumbered(NextNumberedNames(dir, u"crl", u".crl"))) {
        return CX_MPRO_FILE_IO;
      }
      int32_t result = 0;
      for (const std::string& old : replaced) {
        std::error_code ec;
        if (!std::filesystem::remove(old, ec) || ec) result = CX_MPRO_FILE_IO;
      }
      held.Release();
      // The host's file is taken in: a regular file goes from where it
      // was; through a link, the link and the file it leads to stay.
      if (cx::IsRegularFileNotLink(from)) ::unlink(from.c_str());
      ResetAllKeys();
      return result;
    });
  });
}

int32_t TMPro2xCryptoEngine::CopyReport(const std::u16string& aText, char16_t* aReport) {
  CopyText(aText.substr(0, size_t(GetMaxReportSize())), aReport, GetMaxReportSize() + 1);
  return 0;
}

int32_t TMPro2xCryptoEngine::ReportOfData(TMProDLL& ctx, const uint8_t* aData, int32_t aSize, char16_t* aReport) {
  std::u16string text;
  int32_t r = -1;
  if (!IsRequestText(aData, aSize)) r = ctx.GetFixedCertificateReport(aData, aSize, text, GetReportMode());
  if (r != 0) r = ctx.GetFixedRequestReport(aData, aSize, text, GetReportMode());
  if (r != 0) return r;
  return CopyReport(text, aReport);
}

int32_t TMPro2xCryptoEngine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"GetReport", [&]() -> int32_t {
    if (!UID || !*UID) {
      // The report of the last generated request.
      const std::u16string file = RequestCopyFile();
      if (file.empty() || !plat::FileExists(file)) return CX_MPRO_NO_REMOTE_GEN_PATH;
      return GetReportByFile(file.c_str(), Report);
    }
    return InContext([&](TMProDLL& ctx) -> int32_t {
      std::vector<uint8_t> cert;
      int32_t r = ctx.GetCertificateByUID(GetKeyTimeOutMoment(), UID, cert);
      if (r != 0) return r;
      std::u16string text;
      if ((r = ctx.GetFixedCertificateReport(cert.data(), int32_t(cert.size()), text, GetReportMode())) != 0) return r;
      return CopyReport(text, Report);
    });
  });
}

std::u16string TMPro2xCryptoEngine::RequestCopyFile() const {
  const std::u16string self = ExpandRootPath(Trim(Param(kParamCurrentCertificate)));
  if (self.empty()) return {};
  const size_t cut = self.find_last_of(u"\\/");
  return (cut == std::u16string::npos ? std::u16string() : self.substr(0, cut + 1)) + u"Tmp_cert.pem";
}

int32_t TMPro2xCryptoEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!Report || !aFilename) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"GetReportByFile", [&]() -> int32_t {
    // The data and its zero byte fit 16384 bytes.
    std::vector<uint8_t> buf(16384);
    int32_t size = int32_t(buf.size()) - 1;
    if (!ReadFileToBuffer(ExpandRootPath(aFilename), buf.data(), size)) return CX_MPRO_FILE_IO;
    buf[size_t(size)] = 0;
    return InContext([&](TMProDLL& ctx) { return ReportOfData(ctx, buf.data(), size, Report); });
  });
}

}  // namespace mpro
