/*
 * Wraps the Windows CryptoAPI libraries advapi32 and crypt32, loaded at run time, for provider
 * lookup, OID listing and registration, random bytes and message hashing. The constructor loads
 * both libraries, binds their entry points and opens a verification context on the chosen
 * provider. Every later method calls through those bound entries and that context, and often
 * checks an entry for null before calling it. A thread-local record holds the password callbacks,
 * which a scope object installs and restores around a call. The destructor takes the key lock and
 * then the global critical section, clears the cached objects, and unloads the libraries last.
 */
#include "capi2_h.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "DbugIntf.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "platform/platform.h"

namespace capi {

namespace {

constexpr char16_t kAdvapi32[] = u"advapi32.dll";
constexpr char16_t kCrypt32[] = u"crypt32.dll";
constexpr uint32_t kProbeProviderType = PROV_GOST_2001_DH;
// The longest hash algorithm OID handed to the library.
constexpr size_t kMaxHashOIDLength = 64;

// Folds only ASCII a–z to upper case, so "advapi" matches "ADVAPI" while other letters must match
// exactly; strings of different lengths are never equal.
bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The password callbacks of the call running on this thread.
thread_local TThreadPasswordCallbacks tPassReq;

// The enumeration callback of FillOIDInfoList: one pair per OID.
BOOL CAPI_CALL AppendOIDInfo(PCCRYPT_OID_INFO pInfo, void* pvArg) {
  // No exception may leave this callback into the library; a failure returns FALSE, which ends the
  // enumeration early.
  try {
    auto* list = static_cast<TStringPairList*>(pvArg);
    // A null OID becomes an empty string and a null name an empty name, so each reported entry
    // still yields one pair.
    if (pInfo && list)
      list->AddPair(plat::AnsiToUtf16(pInfo->pszOID ? pInfo->pszOID : ""),
                    pInfo->pwszName ? std::u16string(pInfo->pwszName) : std::u16string());
    return TRUE;
  } CX_CATCH_ALL {
    return FALSE;
  }
}

}  // namespace

// The function-local static is built once, on first use, and the same table is returned to every
// caller afterwards.
const TProviderList& FixedProviderTable() {
  static const TProviderList kTable = {
      {u"Crypto-Pro Cryptographic Service Provider", 2},
      {u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71},
      {u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
      {u"Crypto-Pro GOST R 34.10-94 KC1 CSP", 71},
      {u"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75},
      {u"Microsoft Base Cryptographic Provider v1.0", 1},
      {u"Microsoft Enhanced Cryptographic Provider v1.0", 1},
      {u"Microsoft Strong Cryptographic Provider", 1},
      {u"Dekart RSA Cryptographic Provider v1.0", 1},
      {u"Avest CSP", 420},
      {u"Avest CSP Base", 421},
      {u"Avest CSP Base Demo", 24},
      {u"Avest CSP Bel", 422},
      {u"Avest CSP Bel Pro", 423},
      {u"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72},
      {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
      {u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81},
  };
  return kTable;
}

// The mutex and the key lock below are function-local statics, shared by all wrappers and created
// on first call.
TEngineRecursiveMutex& GlobalCriticalSection() {
  static TEngineRecursiveMutex section;
  return section;
}

TRWCriticalSection& KeyLock() {
  static TRWCriticalSection critic;
  return critic;
}

void SetInternalPasswordCallback(TPassRequestFunc aFunc, TPassRequestExFunc aFuncEx) {
  // Stores the plain functions as this thread's defaults and drops any scoped callbacks, which
  // take precedence when set.
  tPassReq = {nullptr, aFunc, nullptr, aFuncEx};
}
cx::THostCallback<TPassRequestFunc>::TUse InternalPasswordCallback() {
  // A callback installed by TPasswordCallbackScope wins over the one set by
  // SetInternalPasswordCallback.
  if (tPassReq.Place) return cx::THostCallback<TPassRequestFunc>::TUse(tPassReq.Place);
  return cx::THostCallback<TPassRequestFunc>::TUse(tPassReq.Own);
}
cx::THostCallback<TPassRequestExFunc>::TUse InternalPasswordCallbackEx() {
  if (tPassReq.PlaceEx) return cx::THostCallback<TPassRequestExFunc>::TUse(tPassReq.PlaceEx);
  return cx::THostCallback<TPassRequestExFunc>::TUse(tPassReq.OwnEx);
}

// Keeps the previous record so that nested scopes unwind in reverse order; the record holds the
// callbacks' addresses, so they must outlive the scope.
TPasswordCallbackScope::TPasswordCallbackScope(const cx::THostCallback<TPassRequestFunc>& aFunc,
                                               const cx::THostCallback<TPassRequestExFunc>& aFuncEx)
    : FPrevious(tPassReq) {
  tPassReq = {&aFunc, nullptr, &aFuncEx, nullptr};
}
TPasswordCallbackScope::~TPasswordCallbackScope() { tPassReq = FPrevious; }

// ---- Construction ----------------------------------------------------------------

TCryptoAPI20_DLL::TCryptoAPI20_DLL(const std::u16string& aProviderName) {
  SendDebugMessage(u"CryptoAPI20_DLL.Create - Start aProviderName=" + aProviderName);
  FIsLibraryLoaded = false;
  FIsAllFunctionInited = false;

  // The system's own libraries, by the plain loader.
  FDLLHandle = plat::LoadLibrary(kAdvapi32);
  // On failure the object stays with FIsLibraryLoaded false, no bound entries and no provider
  // handle.
  if (!FDLLHandle) {
    SendDebugMessage(u"CryptoAPI20_DLL.Create - can not load " + std::u16string(kAdvapi32));
    return;
  }
  FIsLibraryLoaded = true;
  // Complete() reports whether every wanted entry was bound; the missing ones stay null, which the
  // methods below test.
  const bool advapiBound = BindEntries(FDLLHandle, kAdvapi32, FAdvapi32).Complete();

  FaddDLLHandle = plat::LoadLibrary(kCrypt32);
  // Without crypt32, FIsAllFunctionInited stays false and no provider context is acquired.
  if (!FaddDLLHandle) {
    SendDebugMessage(u"CryptoAPI20_DLL.Create - can not load " + std::u16string(kCrypt32));
    return;
  }
  FIsAddLibraryLoaded = true;
  const bool crypt32Bound = BindEntries(FaddDLLHandle, kCrypt32, FCrypt32).Complete();
  FIsAllFunctionInited = advapiBound && crypt32Bound;

  // Probe the library with a verification context of the GOST type; the
  // answer is not used.
  if (FAdvapi32.FCryptAcquireContextW) {
    HCRYPTPROV probe = 0;
    if (FAdvapi32.FCryptAcquireContextW(&probe, nullptr, nullptr, kProbeProviderType,
                                        CRYPT_VERIFYCONTEXT) &&
        FAdvapi32.FCryptReleaseContext)
      FAdvapi32.FCryptReleaseContext(probe, 0);
  }

  if (!aProviderName.empty()) {
    FProviderName = aProviderName;
    // GetProviderType looks the name up in the provider list and yields 0 when it is not found.
    FProviderType = GetProviderType();
    if (!AcquireVerifyContext(FProviderName.c_str(), FProviderType, FProviderHandle) &&
        FProviderName == kCryptoProName) {
      // Older CryptoPro installations have only the GOST R 34.10-94 provider.
      FProviderName = kCryptoPro94Name;
      FProviderType = GetProviderType();
      AcquireVerifyContext(FProviderName.c_str(), FProviderType, FProviderHandle);
    }
    // Set even when no context could be acquired; FProviderHandle is then 0.
    FIsSelectedProviderLoaded = true;
  } else {
    FProviderName = kDefaultProviderName;
    // With no name given, the default provider is opened with the full RSA type.
    FProviderType = PROV_RSA_FULL;
    AcquireVerifyContext(FProviderName.c_str(), FProviderType, FProviderHandle);
    FIsDefaultProviderLoaded = true;
  }

  SendDebugMessage(u"CryptoAPI20_DLL.Create - Finish FProviderName=" + FProviderName +
                   u", FProviderType=" + Dec(FProviderType) +
                   u", FIsAllFunctionInited=" + (FIsAllFunctionInited ? u"True" : u"False"));
}

TCryptoAPI20_DLL::~TCryptoAPI20_DLL() {
  SendDebugMessage(u"CryptoAPI20_DLL.Destroy (unload library)!");
  {
    // The key lock before the critical section, the order every key
    // operation takes them in.
    TWriteLock keyLock(KeyLock());
    TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
    // The cached secret key and the stores go with the wrapper.
    if (FAdvapi32.FCryptReleaseContext) ClearSecretKeyCache();
    ClearSignerObjects();
    if (FCrypt32.FCertCloseStore) ClearPublicKeyObjects();
    if (FCrypt32.FCertFreeCertificateContext) ClearImportedObjects();
    if (FMyStore && FCrypt32.FCertCloseStore) FCrypt32.FCertCloseStore(FMyStore, 0);
    FMyStore = nullptr;
  }
  if (FProviderHandle && FAdvapi32.FCryptReleaseContext)
    FAdvapi32.FCryptReleaseContext(FProviderHandle, 0);
  FProviderHandle = 0;
  // The entries are reset before the libraries are freed so that no pointer into an unloaded
  // module remains.
  FAdvapi32 = TAdvapi32Entries{};
  FCrypt32 = TCrypt32Entries{};
  if (FaddDLLHandle) plat::FreeLibrary(FaddDLLHandle);
  FaddDLLHandle = nullptr;
  if (FDLLHandle) plat::FreeLibrary(FDLLHandle);
  FDLLHandle = nullptr;
  FProviderName.clear();
  FProviderType = 0;
  SendDebugMessage(u"CryptoAPI20_DLL.Destroy finish");
}

bool TCryptoAPI20_DLL::AcquireVerifyContext(const char16_t* aName, uint32_t aType,
                                            HCRYPTPROV& aHandle) {
  // Zeroed first, so a caller sees 0 on every failure path.
  aHandle = 0;
  if (!FAdvapi32.FCryptAcquireContextW) return false;
  HCRYPTPROV h = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&h, nullptr, aName, aType, CRYPT_VERIFYCONTEXT))
    return false;
  aHandle = h;
  return true;
}

// ---- Providers -----------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetProviderList(TProviderList& ProviderList) {
  if (!FAdvapi32.FCryptEnumProvidersW) return 0;
  for (DWORD index = 0;; ++index) {
    DWORD type = 0;
    DWORD size = 0;
    // The enumeration ends where the size of a name cannot be read.
    if (!FAdvapi32.FCryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) return 0;
    // The size query returns bytes; one extra character leaves room for the terminator, e.g. 40
    // bytes gives 21 characters and a room of 42 bytes.
    std::u16string name(size / sizeof(char16_t) + 1, u'\0');
    DWORD room = DWORD(name.size() * sizeof(char16_t));
    if (!FAdvapi32.FCryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &room))
      return LogLastError(u"GetProviderList - FCryptEnumProviders");
    // Trims the string to the text before the first null, dropping the spare terminator space.
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    ProviderList.emplace_back(std::move(name), type);
  }
}

int32_t TCryptoAPI20_DLL::FillProviderList(TProviderList& ListOfCSP) {
  if (FAdvapi32.FCryptEnumProvidersW) {
    const int32_t result = GetProviderList(ListOfCSP);
    // An enumeration that found no provider at all marks the current type unknown.
    if (result == 0 && ListOfCSP.empty()) FProviderType = 0;
    return result;
  }
  // Without the enumeration entry, the built-in table is appended to whatever the list already
  // holds.
  const TProviderList& fixed = FixedProviderTable();
  ListOfCSP.insert(ListOfCSP.end(), fixed.begin(), fixed.end());
  return 0;
}

uint32_t TCryptoAPI20_DLL::GetProviderType() {
  FProviderType = 0;
  if (FProviderName.empty()) return 0;
  // A list that cannot be read completely leaves the type unknown (0), so
  // that the engine refuses the wrapper.
  TProviderList list;
  // Also resets FProviderType to 0 first, so a failed lookup leaves the member at 0 as well.
  if (FillProviderList(list) != 0) return 0;
  for (const auto& [name, type] : list)
    if (SameTextIgnoringCase(name, FProviderName)) {
      FProviderType = type;
      break;
    }
  return FProviderType;
}

// ---- Provider services -----------------------------------------------------------------

int32_t TCryptoAPI20_DLL::FillOIDInfoList(int32_t GroupId, TStringPairList& ListOfOID) {
  if (!FCrypt32.FCryptEnumOIDInfo) {
    // A library without the entry yields an empty list and success; otherwise pairs are appended
    // without clearing.
    ListOfOID.Clear();
    return 0;
  }
  if (!FCrypt32.FCryptEnumOIDInfo(DWORD(GroupId), 0, &ListOfOID, &AppendOIDInfo))
    return LogLastError(u"FillOIDInfoList - FCryptEnumOIDInfo");
  return 0;
}

int32_t TCryptoAPI20_DLL::RegisterOIDInfo(const TCapiOIDinfo& OIDInfo) {
  // The info points into OIDInfo's strings, which only need to live for the call; the OID goes
  // into the enhanced key usage group.
  CRYPT_OID_INFO info{};
  info.cbSize = sizeof(info);
  info.pszOID = OIDInfo.aOID.c_str();
  info.pwszName = OIDInfo.aOID_name.c_str();
  info.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  if (!FCrypt32.FCryptRegisterOIDInfo(&info, 0))
    return LogLastError(u"RegisterOIDInfo - FCryptRegisterOIDInfo ");
  return 0;
}

int32_t TCryptoAPI20_DLL::GetRandomFromMsDRV(void* Buffer, uint32_t BufLen) {
  if (!Buffer || BufLen == 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  // Draws bytes through the provider context opened by the constructor.
  if (!FAdvapi32.FCryptGenRandom(FProviderHandle, BufLen, static_cast<BYTE*>(Buffer)))
    return LogLastError(u"GetRandomFromMsDRV - FCryptGenRandom");
  return 0;
}

int32_t TCryptoAPI20_DLL::HashData(const void* aBuffer, uint32_t aBufSize,
                                   const std::string& aHashAlgorithm, int32_t aOutType,
                                   void* aHashBuffer, int32_t& aHashSize) {
  if (aHashAlgorithm.empty()) return CX_CAPI_BAD_HASH_ALGORITHM;
  if (!aBuffer || aBufSize == 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;

  // Only the first 64 characters of the algorithm name are passed on.
  std::string oid = aHashAlgorithm.substr(0, kMaxHashOIDLength);
  CRYPT_HASH_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.hCryptProv = FProviderHandle;
  para.HashAlgorithm.pszObjId = oid.data();
  para.pvHashAuxInfo = nullptr;

  const BYTE* parts[1] = {static_cast<const BYTE*>(aBuffer)};
  DWORD partSizes[1] = {aBufSize};
  DWORD hashLength = 0;
  // The TRUE argument asks for a detached hash. The first call, with no output buffer, only
  // reports the hash length; the second fills a buffer of that size.
  if (!FCrypt32.FCryptHashMessage(&para, TRUE, 1, parts, partSizes, nullptr, nullptr, nullptr,
                                  &hashLength))
    return LogLastError(u"HashData - FCryptHashMessage (1)");
  std::vector<BYTE> hash(hashLength);
  if (!FCrypt32.FCryptHashMessage(&para, TRUE, 1, parts, partSizes, nullptr, nullptr,
                                  hash.data(), &hashLength))
    return LogLastError(u"HashData - FCryptHashMessage (2)");
  // The second call may report a shorter length than the first, so the vector is cut to it.
  hash.resize(hashLength);

  std::string text;
  const void* out = hash.data();
  size_t outSize = hash.size();
  // Type 1 returns the text from TryEncodeBuffer, type 2 the hexadecimal text, and any other value
  // the raw hash bytes.
  if (aOutType == 1) {
    uint8_t* encoded = nullptr;
    int32_t encodedLength = 0;
    TryEncodeBuffer(hash.data(), int32_t(hash.size()), encoded, encodedLength);
    // TryEncodeBuffer's buffer is released with std::free on every exit, including the early
    // return below.
    std::unique_ptr<uint8_t, decltype(&std::free)> owner(encoded, &std::free);
    if (!encoded || encodedLength <= 0) return CX_CAPI_BUFFER_TOO_SMALL;
    text.assign(reinterpret_cast<const char*>(encoded), size_t(encodedLength));
    out = text.data();
    outSize = text.size();
  } else if (aOutType == 2) {
    BufferToHexAnsi(hash.data(), int32_t(hash.size()), 255, text, 255);
    out = text.data();
    outSize = text.size();
  }
  // Hands the chosen bytes and their count to cx::ReturnBytes, which writes into aHashBuffer and
  // aHashSize, with CX_CAPI_BUFFER_TOO_SMALL passed along.
  return cx::ReturnBytes(CX_CAPI_BUFFER_TOO_SMALL, out, outSize, aHashBuffer, aHashSize);
}

// ---- Errors ------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::LogLastError(const std::u16string& aText) { return capi_reports::LogLastError(aText); }

}  // namespace capi
