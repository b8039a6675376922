// The user's secret key: names a provider context reports (unique container
// name, reader, slot), the container list, the cache of the last opened
// container with its references, locks and monotonic stamps, the match of a
// container's key against a certificate, the token check and the signature
// a key makes over a new public key for the CCERT extension.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "RWSyncs.h"
#include "DbugIntf.h"
#include "ExitRelease.h"
#include "KxStrings.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "U_PKCS11.h"
#include "WinSCard.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {

// The provider parameter queried for the full container name; GetFullContainerName,
// GetSignerSecretKeyReaderSlot and CheckSignerKeyReader all pass it to FCryptGetProvParam.
constexpr DWORD kPPFullContainerName = 111;
// Upper bound GetUniqueContainerName cuts its result to: a longer name keeps only its first 255
// characters.
constexpr size_t kMaxUniqueNameLength = 255;

// Converts ANSI text from the provider to UTF-16 for debug messages and for the entries of
// container lists.
std::u16string AnsiU16(std::string_view a) { return plat::AnsiToUtf16(a); }

// Upper-cases only ASCII a–z by subtracting 32, so 'q' becomes 'Q'; every other byte, non-ASCII
// ones included, passes unchanged, so comparisons built on it ignore case only for ASCII letters.
std::string UpperAnsi(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// False when aText is shorter than aPrefix; otherwise the leading part is compared after
// upper-casing both, so "scard\\x1" starts with "SCARD\\".
bool StartsAnsiNoCase(const std::string& aText, const std::string& aPrefix) {
  return aText.size() >= aPrefix.size() && UpperAnsi(aText.substr(0, aPrefix.size())) == UpperAnsi(aPrefix);
}

// The lines LoadSignKeyInCash writes while it holds the key lock for
// writing (it reads the cache without any).
const TLockLogLines kCacheWriteLines{"InitParam - LoadSignKeyInCash try Critic.BeginWrite",
                                     "InitParam - LoadSignKeyInCash Critic.BeginWrite",
                                     "InitParam - LoadSignKeyInCash Critic.EndWrite"};

// Whether more than aSeconds passed since aStamp (0 seconds: always).
bool Elapsed(std::chrono::steady_clock::time_point aStamp, std::chrono::steady_clock::time_point aNow,
             int32_t aSeconds) {
  // A time-out of zero or below counts as already expired, which makes the matching check in
  // LoadSignKeyInCash drop the cached key.
  if (aSeconds <= 0) return true;
  // Strictly greater: with aSeconds 5, a stamp exactly 5 s old has not yet elapsed, one 5.001 s
  // old has.
  return aNow - aStamp > std::chrono::seconds(aSeconds);
}

// The wrappers that hold a cached key context. A host may return from main
// with the libraries loaded: the contexts then go before the provider's
// own exit handlers (OpenSSL's cleanup), which would otherwise leave a
// memory-only context's key to leak.
TEngineMutex gHoldersLock;
// Each wrapper that currently holds a cached context, guarded by gHoldersLock; LoadSignKeyInCash
// inserts, ClearSecretKeyCache erases, and the exit handler empties it.
std::set<TCryptoAPI20_DLL*> gHolders;

void ReleaseCachedKeysAtExit() {
  // The set is swapped out under the lock and the caches are cleared outside it, because
  // ClearSecretKeyCache takes gHoldersLock itself to erase its wrapper and would otherwise take it
  // again while it is held.
  std::set<TCryptoAPI20_DLL*> holders;
  {
    TEngineGuard<TEngineMutex> lock(gHoldersLock);
    holders.swap(gHolders);
  }
  for (TCryptoAPI20_DLL* wrapper : holders) wrapper->ClearSecretKeyCache();
}

// The exit action that runs ReleaseCachedKeysAtExit; LoadSignKeyInCash calls Arm on it after each
// load it puts in the cache.
cx::TExitRelease gCachedKeysAtExit(&ReleaseCachedKeysAtExit);

}  // namespace

// ---- Names a context reports ------------------------------------------------------------

std::string TCryptoAPI20_DLL::GetUniqueContainerName(HCRYPTPROV aProv) {
  // Two-call pattern: the first call only asks for the size; a null handle, a failed query or a
  // reported size of zero gives an empty name.
  DWORD size = 0;
  if (!aProv || !FAdvapi32.FCryptGetProvParam(aProv, PP_UNIQUE_CONTAINER, nullptr, &size, 0) || size == 0)
    return {};
  // The extra zero byte keeps the buffer terminated even if the provider writes none, so strnlen
  // below stays within it.
  std::vector<BYTE> data(size + 1, 0);
  if (!FAdvapi32.FCryptGetProvParam(aProv, PP_UNIQUE_CONTAINER, data.data(), &size, 0)) return {};
  // The string stops at the first zero within the size bytes, so a terminator the provider counts
  // in size is not kept.
  std::string name(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), size));
  if (name.size() > kMaxUniqueNameLength) name.resize(kMaxUniqueNameLength);
  return name;
}

std::string TCryptoAPI20_DLL::GetFullContainerName(HCRYPTPROV aProv) {
  DWORD size = 0;
  if (!aProv || !FAdvapi32.FCryptGetProvParam(aProv, kPPFullContainerName, nullptr, &size, 0) || size == 0)
    return {};
  std::vector<BYTE> data(size + 1, 0);
  if (!FAdvapi32.FCryptGetProvParam(aProv, kPPFullContainerName, data.data(), &size, 0)) return {};
  return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), size));
}

// Expects a name of the form \\.\reader\container: "\\.\Reader 0\key1" gives "Reader 0", a name
// with no backslash after the prefix gives everything after the prefix, and a name without the
// prefix gives an empty string.
std::string TCryptoAPI20_DLL::ReaderNameOf(const std::string& aFullName) {
  static const std::string kPrefix = "\\\\.\\";
  if (aFullName.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  const std::string rest = aFullName.substr(kPrefix.size());
  const size_t slash = rest.find('\\');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

// Only the final character is read: "Reader 0" gives 0, while an empty name or one ending in a
// non-digit gives -1.
int32_t TCryptoAPI20_DLL::ReaderSlotOf(const std::string& aReaderName) {
  if (aReaderName.empty()) return -1;
  const char last = aReaderName.back();
  return last >= '0' && last <= '9' ? last - '0' : -1;
}

// Unlike the two name getters, this logs failures; it returns -1 for them, the same value
// ReaderSlotOf gives for a name without a slot digit.
int32_t TCryptoAPI20_DLL::GetSignerSecretKeyReaderSlot(HCRYPTPROV aProv) {
  DWORD size = 0;
  if (!FAdvapi32.FCryptGetProvParam(aProv, kPPFullContainerName, nullptr, &size, 0)) {
    LogLastError(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot (len)");
    return -1;
  }
  std::vector<BYTE> data(size + 1, 0);
  if (!FAdvapi32.FCryptGetProvParam(aProv, kPPFullContainerName, data.data(), &size, 0)) {
    LogLastError(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot");
    return -1;
  }
  // Read up to the first zero byte, which the extra zero byte of data bounds.
  const std::string full(reinterpret_cast<const char*>(data.data()));
  SendDebugMessage(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot KeyDeviceName=" + AnsiU16(full));
  const int32_t slot = ReaderSlotOf(ReaderNameOf(full));
  SendDebugMessage(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot Result=" + Dec(slot));
  return slot;
}

// Returns the first reader whose upper-cased name contains the searched text and copies it into
// aReaderName; when the list cannot be read or nothing matches, aReaderName is left untouched and
// an error code is returned.
int32_t TCryptoAPI20_DLL::FindSafeTouchReader(std::string& aReaderName) {
  TKxANSIStringList readers;
  if (!SCardFillReaders(readers)) return CX_CAPI_NO_READER_LIST;
  for (int i = 0; i < readers.Count(); ++i) {
    const std::string name = readers.Get(i);
    SendDebugMessage(u"FindSafeTouchReader - Reader " + AnsiU16(name));
    if (UpperAnsi(name).find("SAFETECH SAFETOUCH") != std::string::npos) {
      aReaderName = name;
      return 0;
    }
  }
  return CX_CAPI_SAFETOUCH_NOT_FOUND;
}

int32_t TCryptoAPI20_DLL::CheckSignerKeyReader(HCRYPTPROV aProv) {
  // One provider name passes with no check, three others go on to the reader check below, and
  // every other provider is refused.
  if (FProviderName == u"Tumar CSP") return 0;
  if (FProviderName != u"GOST R 34.10-2001 eToken CSP" && FProviderName != u"GOST R 34.10-2001 Rutoken CSP" &&
      FProviderName != u"GOST R 34.10-2001 AirKey CSP")
    return CX_CAPI_READER_NOT_SUPPORTED;
  DWORD size = 0;
  if (!FAdvapi32.FCryptGetProvParam(aProv, kPPFullContainerName, nullptr, &size, 0))
    return LogLastError(u"CheckSignerKeyReader - FCryptGetProvParam len");
  std::vector<BYTE> data(size + 1, 0);
  if (!FAdvapi32.FCryptGetProvParam(aProv, kPPFullContainerName, data.data(), &size, 0))
    return LogLastError(u"CheckSignerKeyReader - FCryptGetProvParam");
  const std::string reader(reinterpret_cast<const char*>(data.data()));
  SendDebugMessage(u"CheckSignerKeyReader - ReaderName=" + AnsiU16(reader));
  // Accepted only when the full container name starts with the expected reader prefix, ignoring
  // the case of ASCII letters.
  return StartsAnsiNoCase(reader, "\\\\.\\SAFETECH SafeTouch ") ? 0 : CX_CAPI_READER_NOT_SUPPORTED;
}

// For provider type 25 the one OID compared selects the exchange key and every other OID the
// signature key; every other provider type starts with the exchange key. This is only a first
// guess: GetPublicKeyFromPrivateKey tries the other spec when it fails.
uint32_t TCryptoAPI20_DLL::KeySpecForAlgorithm(const std::string& aOID) const {
  if (FProviderType == 25) return aOID == "1.3.6.1.4.1.6801.1.8.8" ? AT_KEYEXCHANGE : AT_SIGNATURE;
  return AT_KEYEXCHANGE;
}

// ---- Containers of the provider ---------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetContainerNamesList(std::vector<std::u16string>& CNameList,
                                                PCCERT_CONTEXT CertContext, uint32_t dwParam) {
  // Enumeration runs on a verify-only context, which needs no container; each listed container is
  // opened by name separately, and only when a certificate or a parameter is asked for.
  HCRYPTPROV verify = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&verify, nullptr, FProviderName.c_str(), FProviderType,
                                       CRYPT_VERIFYCONTEXT))
    return LogLastError(u"GetContainerNamesList - FCryptAcquireContext ");
  int32_t result = 0;
  DWORD length = 0;
  // This first query only returns the length of the first name, which sizes the buffer.
  if (!FAdvapi32.FCryptGetProvParam(verify, PP_ENUMCONTAINERS, nullptr, &length, CRYPT_FIRST)) {
    result = LogLastError(u"GetContainerNamesList - FCryptGetProvParam (first)");
    FAdvapi32.FCryptReleaseContext(verify, 0);
    return result;
  }
  // Names may grow longer later in the enumeration: the buffer grows with
  // them.
  std::vector<BYTE> buffer(std::max<DWORD>(length, 1) + 1, 0);
  DWORD size = length;
  if (!FAdvapi32.FCryptGetProvParam(verify, PP_ENUMCONTAINERS, buffer.data(), &size, CRYPT_FIRST)) {
    result = LogLastError(u"GetContainerNamesList - FCryptGetProvParam ");
    FAdvapi32.FCryptReleaseContext(verify, 0);
    return result;
  }
  for (;;) {
    // The buffer holds a zero-terminated ANSI name; it is zero-filled before each read.
    const std::u16string name = AnsiU16(reinterpret_cast<const char*>(buffer.data()));
    SendDebugMessage(u"GetContainerNamesList - read container " + name);
    bool matching = true;
    std::u16string entry = name;
    // With neither a certificate nor a parameter each container is listed by its own name; a
    // container that cannot be opened keeps matching true and is still listed under its own name.
    if (CertContext || dwParam) {
      HCRYPTPROV prov = 0;
      if (!FAdvapi32.FCryptAcquireContextW(&prov, name.c_str(), FProviderName.c_str(), FProviderType, 0)) {
        LogLastError(u"GetContainerNamesList - CryptAcquireContext to match");
      } else {
        if (CertContext) {
          uint32_t spec = 0;
          // A mismatch and any error from CertMatchKey both count as not matching; the key spec it
          // finds is thrown away.
          matching = CertMatchKey(prov, CertContext, spec) == 0;
        }
        // dwParam names a provider parameter that is read from the opened container and listed in
        // place of the enumerated name.
        if (matching && dwParam) {
          DWORD plen = 0;
          if (!FAdvapi32.FCryptGetProvParam(prov, dwParam, nullptr, &plen, 0)) {
            result = LogLastError(u"GetContainerNamesList - FCryptGetProvParam CName (len)");
          } else {
            std::vector<BYTE> value(plen + 1, 0);
            if (!FAdvapi32.FCryptGetProvParam(prov, dwParam, value.data(), &plen, 0))
              result = LogLastError(u"GetContainerNamesList - FCryptGetProvParam CName");
            else
              entry = AnsiU16(reinterpret_cast<const char*>(value.data()));
          }
          if (result == 0) SendDebugMessage(u"GetContainerNamesList - add container as " + entry);
        }
        FAdvapi32.FCryptReleaseContext(prov, 0);
        // A failed parameter read ends the enumeration: its error is returned, and the names
        // gathered so far stay in CNameList.
        if (result != 0) break;
      }
    }
    if (matching) {
      CNameList.push_back(entry);
      // With a certificate only the first container whose key matches is listed.
      if (CertContext) break;
    }
    DWORD next = 0;
    // The loop ends at the first failed query, the end of the enumeration among them; that failure
    // is not returned as an error.
    if (!FAdvapi32.FCryptGetProvParam(verify, PP_ENUMCONTAINERS, nullptr, &next, 0)) break;
    // The buffer only grows; it is zeroed each time, so a shorter name is not followed by the rest
    // of a longer one.
    if (next + 1 > buffer.size()) buffer.assign(next + 1, 0);
    std::fill(buffer.begin(), buffer.end(), 0);
    size = DWORD(buffer.size());
    if (!FAdvapi32.FCryptGetProvParam(verify, PP_ENUMCONTAINERS, buffer.data(), &size, 0)) break;
  }
  FAdvapi32.FCryptReleaseContext(verify, 0);
  return result;
}

// Replaces aProv by a memory-only verify context that holds an imported copy of the container's
// private key. It works only if the provider lets the key be exported as PRIVATEKEYBLOB. On
// success the original context is released and aProv holds the copy; on any failure aProv is
// unchanged and the error is returned.
int32_t TCryptoAPI20_DLL::CreateVerContextWithSKey(HCRYPTPROV& aProv, uint32_t aKeySpec,
                                                   const std::u16string& aContainerName) {
  HCRYPTKEY userKey = 0;
  if (!FAdvapi32.FCryptGetUserKey(aProv, aKeySpec, &userKey))
    return LogLastError(u"CreateVerContextWithSKey - FCryptGetUserKey ");
  int32_t result = 0;
  std::vector<BYTE> blob;
  DWORD size = 0;
  if (!FAdvapi32.FCryptExportKey(userKey, 0, PRIVATEKEYBLOB, 0, nullptr, &size)) {
    result = LogLastError(u"CreateVerContextWithSKey - FCryptExportKey ");
  } else {
    blob.assign(size, 0);
    if (!FAdvapi32.FCryptExportKey(userKey, 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) {
      result = LogLastError(u"CreateVerContextWithSKey - FCryptExportKey ");
    } else {
      blob.resize(size);
      // The memory-only context's name: container, wrapper, local time.
      const std::time_t t = std::time(nullptr);
      std::tm local{};
      localtime_r(&t, &local);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() % 1000;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, " (%02d-%02d-%04d %02d-%02d-%02d-%d)", local.tm_mday, local.tm_mon + 1,
                    local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, int(ms));
      // The name joins the container name, the low 31 bits of this wrapper's address and the local
      // time down to milliseconds, so different wrappers, and loads a millisecond or more apart,
      // ask for different key sets.
      const std::u16string name =
          aContainerName + Dec(int64_t(reinterpret_cast<uintptr_t>(this) & 0x7fffffff)) + AnsiU16(stamp);
      HCRYPTPROV copy = 0;
      if (!FAdvapi32.FCryptAcquireContextW(&copy, name.c_str(), FProviderName.c_str(), FProviderType,
                                           CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)) {
        result = LogLastError(u"CreateVerContextWithSKey - FCryptAcquireContext");
      } else {
        HCRYPTKEY imported = 0;
        // The blob is imported without a wrapping key. The handle of the imported key is destroyed
        // once the import is done, but the key stays in the copy context.
        if (!FAdvapi32.FCryptImportKey(copy, blob.data(), DWORD(blob.size()), 0, 0, &imported)) {
          result = LogLastError(u"CreateVerContextWithSKey - FCryptImportKey");
          FAdvapi32.FCryptReleaseContext(copy, 0);
        } else {
          // The caller's context is released only after the import succeeded, so a failure at any
          // earlier step leaves it valid.
          FAdvapi32.FCryptReleaseContext(aProv, 0);
          aProv = copy;
          FAdvapi32.FCryptDestroyKey(imported);
        }
      }
    }
  }
  // The exported private key bytes are wiped on every path, success or failure.
  SecureZero(blob.data(), blob.size());
  FAdvapi32.FCryptDestroyKey(userKey);
  return result;
}

// ---- The cache ------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::InitSignParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                        TSignCertParam& Param, int32_t InLastLoad) {
  // Loads the cached key or reuses it, then records this request's time-out and time, which the
  // drop rule of later calls compares against.
  SendDebugMessage(u"InitSignParam - start");
  const int32_t result = LoadSignKeyInCash(Param, PubKeyIdent, InLastLoad, InLastReq);
  if (result == 0) {
    // The stamps are written under the key lock: other threads read them
    // in the drop rule.
    TWriteLock lock(KeyLock());
    // Kept so that later calls drop the key when this caller's request time-out has passed, not
    // only when their own has.
    PreviousKeyRequestTimeOut = InLastReq;
    LastKeyRequestTime = std::chrono::steady_clock::now();
    SendDebugMessage(u"InitSignParam - finish");
  }
  return result;
}

// Gives back, under the write lock, the reference LoadSignKeyInCash took for Param;
// Param.aSignProv ends as 0.
void TCryptoAPI20_DLL::ReleaseSignParam(TSignCertParam& Param) { CashCryptReleaseContextInKeySection(Param.aSignProv); }

int32_t TCryptoAPI20_DLL::LoadSignKeyInCash(TSignCertParam& Param, const TPubKeyIdentifiers& PubKeyIdent,
                                            int32_t InLastLoad, int32_t InLastReq) {
  SendDebugMessage(u"InitParam - LoadSignKeyInCash start");
  // Without a certificate there is no key to match and no container to name.
  if (!Param.aSignCert) return CX_CAPI_READ_CERT_FAILED;
  // Keys in files are marked by a location starting with "DISK:".
  Param.KeysOnDisk = cx::StartsText(u"DISK:", PubKeyIdent.aContainerNameLocation);
  SendDebugMessage(u"InitParam - LoadSignKeyInCash GetContainerNameFromCert");
  if (const int32_t r = SignerContainerName(Param.aSignCert, PubKeyIdent, Param.ContainerName)) return r;

  // The key lock held for reading, switched to writing where the cache
  // changes, and released on every path.
  TLoggedSwitchLock<> lock(KeyLock(), {}, kCacheWriteLines);
  const auto now = std::chrono::steady_clock::now();
  // Decides whether the cached context goes. A changed container name counts only for keys not on
  // disk; a changed disk flag or changed key files always drop it; a hardware-digest request keeps
  // it past the time checks; otherwise any of the four time checks drops it. For example, with
  // InLastReq 30 and the key loaded 31 s ago, it is dropped.
  const auto mustDrop = [&]() {
    if (!FSignCryptoProv) return false;
    if (FSignKeyContainerName != Param.ContainerName && !Param.KeysOnDisk) return true;
    if (FKeysOnDisk != Param.KeysOnDisk) return true;
    // Key files another process deleted, changed or replaced since the load
    // (whatever the time-outs): the key is loaded again from what is there
    // now, or fails as a first load would.
    if (FKeysOnDisk && !FSignKeyFiles.StillItsFiles()) return true;
    if (PubKeyIdent.UseHardwareDigest != 0) return false;
    if (Elapsed(LastLoadKeyTime, now, InLastReq)) return true;
    if (Elapsed(LastKeyRequestTime, now, InLastLoad)) return true;
    if (Elapsed(LastLoadKeyTime, now, PreviousLoadKeyTimeOut)) return true;
    if (Elapsed(LastKeyRequestTime, now, PreviousKeyRequestTimeOut)) return true;
    return false;
  };
  // The context this call goes on with gets a reference of the call's own
  // under the lock that found it or loaded it: another thread may drop or
  // replace the cache's context as soon as the lock is left. A context in
  // the cache counts only while it is fresh for this call, also one another
  // caller loaded while this one waited for the write lock; with a
  // time-out of 0 none is, and each call goes on with the context it loaded
  // itself, or with none when its load failed (a wrong password).
  HCRYPTPROV prov = 0;
  uint32_t spec = 0;
  std::string reader;
  const auto take = [&]() -> int32_t {
    SendDebugMessage(u"InitParam - LoadSignKeyInCash FCryptContextAddRef");
    if (const int32_t r = CashCryptContextAddRef(FSignCryptoProv)) return r;
    prov = FSignCryptoProv;
    spec = FdwKeySpec;
    reader = FSignReaderName;
    return 0;
  };
  // Fast path under the read lock: a fresh context only gets this call's reference, and the cache
  // itself does not change.
  if (FSignCryptoProv && !mustDrop()) {
    if (const int32_t r = take()) return r;
  } else {
    // The check is made again after the switch to writing, because another thread may have dropped
    // or replaced the context while this one waited.
    lock.ToWrite();
    if (mustDrop()) {
      SendDebugMessage(u"InitParam - LoadSignKeyInCash FCryptReleaseContext (old)");
      // Only the cache's own reference goes here; callers that took a reference of their own keep
      // the context open until they release it.
      CashCryptReleaseContext(FSignCryptoProv);
      FSignCryptoProv = 0;
      FSignKeyContainerName.clear();
      FSignKeyFiles.Clear();
    }
    if (!FSignCryptoProv) {
      HCRYPTPROV loaded = 0;
      uint32_t loadedSpec = 0;
      cx::TKeyFileOrigin loadedFiles;
      // A failed load returns with the cache empty and no reference taken; the lock guard releases
      // the lock.
      if (const int32_t r = AcquireContextForSign(Param.aSignCert, Param.KeysOnDisk, Param.ContainerName, loaded,
                                                  loadedSpec, false, &loadedFiles))
        return r;
      // A load that the host made from inside this one's password request
      // (on this thread, which holds the lock for writing) may have put a
      // context of its own in the cache meanwhile: it is released, its key
      // with it, before this one takes its place, never left behind.
      if (FSignCryptoProv) {
        SendDebugMessage(u"InitParam - LoadSignKeyInCash FCryptReleaseContext (loaded meanwhile)");
        CashCryptReleaseContext(FSignCryptoProv);
        FSignKeyContainerName.clear();
      }
      FSignCryptoProv = loaded;
      FdwKeySpec = loadedSpec;
      // The cache's own reference, given back by the drop branch above or by ClearSecretKeyCache.
      ++FCacheContextCount;
      // The load time and the time-out it was loaded with feed the third time check of mustDrop.
      PreviousLoadKeyTimeOut = InLastReq;
      LastLoadKeyTime = now;
      // The reader and device names are read from the container's context before it may be swapped
      // for the memory-only copy below.
      FSignReaderName = ReaderNameOf(GetFullContainerName(FSignCryptoProv));
      FSignDeviceName = GetUniqueContainerName(FSignCryptoProv);
      // The memory-only copy is made only when the request asks for it and at least one of the two
      // time-outs is nonzero.
      if (PubKeyIdent.CashVerifyContext && (InLastReq != 0 || InLastLoad != 0)) {
        // A failed copy leaves the container's own context in place.
        HCRYPTPROV copy = FSignCryptoProv;
        if (CreateVerContextWithSKey(copy, FdwKeySpec, Param.ContainerName) == 0) FSignCryptoProv = copy;
      }
      FKeysOnDisk = Param.KeysOnDisk;
      FSignKeyContainerName = Param.ContainerName;
      // The origin of the key files is kept so that mustDrop can later tell whether the files on
      // disk are still the ones loaded.
      FSignKeyFiles = std::move(loadedFiles);
      {
        TEngineGuard<TEngineMutex> holders(gHoldersLock);
        // Registered so that the exit handler can clear this wrapper's cache.
        gHolders.insert(this);
      }
      gCachedKeysAtExit.Arm();
    }
    // This call's reference is taken while the lock is still held for writing; the lock then goes
    // back to reading for the rest.
    if (const int32_t r = take()) return r;
    lock.ToRead();
  }
  // The context taken (kept or just loaded): its name and disk flag are
  // those of the request, except that keys on disk keep the name of their
  // temporary container, which the last release deletes.
  SendDebugMessage(u"InitParam - LoadSignKeyInCash Assign Param");
  // Param now owns the reference taken above and must give it back through ReleaseSignParam.
  Param.aSignProv = prov;
  Param.aDeviceInfo.clear();
  // The device info is the bracketed reader name followed by a zero byte; with no reader it stays
  // empty.
  if (!reader.empty()) {
    Param.aDeviceInfo = MakeBracketPair(reader, std::string());
    Param.aDeviceInfo.push_back('\0');
  }
  SendDebugMessage(u"InitParam - LoadSignKeyInCash Fill Char Param.aSignKeyContext");
  Param.aSignKeyContext.cbSize = sizeof(CERT_KEY_CONTEXT);
  Param.aSignKeyContext.hCryptProv = Param.aSignProv;
  Param.aSignKeyContext.dwKeySpec = spec;
  SendDebugMessage(u"InitParam - LoadSignKeyInCash FCertSetCertificateContextProperty");
  // CERT_STORE_NO_CRYPT_RELEASE_FLAG means freeing the certificate does not release the provider
  // handle, so the reference stays with Param.
  if (!FCrypt32.FCertSetCertificateContextProperty(Param.aSignCert, CERT_KEY_CONTEXT_PROP_ID,
                                                   CERT_STORE_NO_CRYPT_RELEASE_FLAG, &Param.aSignKeyContext)) {
    const int32_t code = LogLastError(u"LoadSignKeyInCash - FCertSetCertificateContextProperty");
    // On failure this call's reference is given back here and aSignProv is zeroed, so the caller
    // has nothing left to release.
    CashCryptReleaseContext(Param.aSignProv);
    return code;
  }
  SendDebugMessage(u"Init Sign Final");
  return 0;
}

// Disk keys take their own path. Otherwise the given container name is tried first, then the name
// found through the system store link if it differs; when that second name succeeds it replaces
// ContainerName. The error of the last attempt is returned.
int32_t TCryptoAPI20_DLL::AcquireContextForSign(PCCERT_CONTEXT Cert, bool KeysOnDisk, std::u16string& ContainerName,
                                                HCRYPTPROV& aProv, uint32_t& aKeySpec, bool Exportable,
                                                cx::TKeyFileOrigin* aFiles) {
  // The full container list is gathered only when a debug callback will receive it.
  if (IsDebugCallbackSet()) {
    std::vector<std::u16string> names;
    GetContainerNamesList(names, nullptr, 0);
    std::u16string text;
    for (const auto& n : names) text += n + u"\r\n";
    SendDebugMessage(u"AcquireContextForSign - ContainersList:\r\n" + text);
  }
  if (KeysOnDisk)
    return CheckAndAcquireContextDisk(Cert, ContainerName, Exportable, aKeySpec, aProv, ContainerName, aFiles);
  int32_t result = CheckAndAcquireContext(Cert, ContainerName, aProv, aKeySpec);
  if (result == 0) {
    SendDebugMessage(u"AcquireContextForSign - Acquired default ContainerName: " + ContainerName);
    return 0;
  }
  std::u16string sysName;
  // A failed lookup, or one that gives the same name, leaves the error of the first attempt.
  if (GetContainerNameFromSysRef(Cert, sysName) == 0 && sysName != ContainerName) {
    SendDebugMessage(u"AcquireContextForSign - try Acquire SysContainerName: " + sysName);
    result = CheckAndAcquireContext(Cert, sysName, aProv, aKeySpec);
    if (result == 0) {
      ContainerName = sysName;
      SendDebugMessage(u"AcquireContextForSign - Acquired SysContainerName: " + sysName);
    }
  }
  return result;
}

// On success aProv is open on a container whose key matches Cert; on any failure aProv is 0 and no
// context stays open.
int32_t TCryptoAPI20_DLL::CheckAndAcquireContext(PCCERT_CONTEXT Cert, const std::u16string& ContainerName,
                                                 HCRYPTPROV& aProv, uint32_t& aKeySpec) {
  SendDebugMessage(u"CheckAndAcquireContext - try FCryptAcquireContext " + ContainerName + u" " + FProviderName);
  aProv = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&aProv, ContainerName.c_str(), FProviderName.c_str(), FProviderType, 0)) {
    aProv = 0;
    return LogLastError(u"CheckAndAcquireContext - CryptAcquireContext");
  }
  const int32_t result = CertMatchKey(aProv, Cert, aKeySpec);
  if (result != 0) {
    FAdvapi32.FCryptReleaseContext(aProv, 0);
    aProv = 0;
  }
  return result;
}

// Compares the raw public key bits the container exports with those in the certificate's
// SubjectPublicKeyInfo; the algorithm parameters are not compared. aKeySpec returns the spec under
// which the key was found.
int32_t TCryptoAPI20_DLL::CertMatchKey(HCRYPTPROV aProv, PCCERT_CONTEXT Cert, uint32_t& aKeySpec) {
  const CERT_PUBLIC_KEY_INFO& info = Cert->pCertInfo->SubjectPublicKeyInfo;
  // A missing OID becomes an empty string, which makes GetPublicKeyFromPrivateKeyEx use the export
  // call that takes no OID.
  const std::string oid = info.Algorithm.pszObjId ? info.Algorithm.pszObjId : "";
  std::vector<BYTE> bits;
  if (const int32_t r = GetPublicKeyFromPrivateKey(aProv, oid, aKeySpec, bits)) return r;
  SendDebugMessage(u"CertMatchKey - pub key found PKeyAlgOID=" + AnsiU16(oid));
  if (IsDebugCallbackSet()) {
    std::u16string a, b;
    BufferToHexStr(bits.data(), int32_t(bits.size()), 2, a, 16);
    BufferToHexStr(info.PublicKey.pbData, int32_t(info.PublicKey.cbData), 2, b, 16);
    SendDebugMessage(u"CertMatchKey - pub key data\r\n" + a);
    SendDebugMessage(u"CertMatchKey - cert pub key\r\n" + b);
  }
  // Same length and same bytes; two empty keys also count as a match.
  if (bits.size() == info.PublicKey.cbData &&
      (bits.empty() || std::memcmp(bits.data(), info.PublicKey.pbData, bits.size()) == 0)) {
    SendDebugMessage(u"Certificate match key");
    return 0;
  }
  SendDebugMessage(u"Certificate do Not match key");
  return CX_CAPI_CERT_KEY_MISMATCH;
}

// Tries the spec KeySpecForAlgorithm suggests, then the other one, and leaves aKeySpec at the last
// one tried.
int32_t TCryptoAPI20_DLL::GetPublicKeyFromPrivateKey(HCRYPTPROV aProv, const std::string& aAlgOID,
                                                     uint32_t& aKeySpec, std::vector<BYTE>& aKeyBits) {
  aKeySpec = KeySpecForAlgorithm(aAlgOID);
  const int32_t first = GetPublicKeyFromPrivateKeyEx(aProv, aAlgOID, aKeySpec, aKeyBits);
  if (first == 0) return 0;
  aKeySpec = aKeySpec == AT_KEYEXCHANGE ? AT_SIGNATURE : AT_KEYEXCHANGE;
  const int32_t second = GetPublicKeyFromPrivateKeyEx(aProv, aAlgOID, aKeySpec, aKeyBits);
  if (second == 0) return 0;
  // If the first spec fails with code A and the second with NTE_NO_KEY, A is returned; any other
  // second failure is returned as it is.
  return uint32_t(second) == NTE_NO_KEY ? first : second;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyFromPrivateKeyEx(HCRYPTPROV aProv, const std::string& aAlgOID,
                                                       uint32_t aKeySpec, std::vector<BYTE>& aKeyBits) {
  SendDebugMessage(u"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo calc size (dwKeySpec=" +
                   Dec(aKeySpec) + u", PKeyAlgOID=" + AnsiU16(aAlgOID) + u")");
  std::string oid = aAlgOID;
  // Uses the Ex export with the given OID, or the plain export when the OID is empty; each is
  // called once for the size and once for the data.
  const auto Export = [&](PCERT_PUBLIC_KEY_INFO aInfo, DWORD* aSize) -> BOOL {
    if (!oid.empty())
      return FCrypt32.FCryptExportPublicKeyInfoEx(aProv, aKeySpec, kEncoding, oid.data(), 0, nullptr, aInfo, aSize);
    return FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, aInfo, aSize);
  };
  DWORD size = 0;
  if (!Export(nullptr, &size))
    return LogLastError(oid.empty() ? u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo calc"
                                    : u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx calc");
  SendDebugMessage(u"GetPublicKeyFromPrivateKeyEx - try FCryptExportPublicKeyInfo. Ask KeyInfoSize=" + Dec(size));
  // The info is placed in a uint64_t vector so it is 8-byte aligned: a size of 100 gives 13 words,
  // 104 bytes. PublicKey.pbData points into this block, so the bits are copied out before it is
  // freed.
  std::vector<uint64_t> block(size / sizeof(uint64_t) + 1, 0);
  auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
  int32_t result = 0;
  if (!Export(info, &size)) {
    result = LogLastError(oid.empty() ? u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo"
                                      : u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx");
  } else {
    SendDebugMessage(u"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo OK. New KeyInfoSize=" + Dec(size));
    aKeyBits.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
  }
  SendDebugMessage(u"GetPublicKeyFromPrivateKeyEx - finish Result=" + Dec(result));
  return result;
}

// Size-query protocol: with a null aBuffer only aSize is set; with too small an aSize, aSize
// receives the needed size and CX_CAPI_BUFFER_TOO_SMALL is returned; otherwise the public key is
// written DER-encoded as an X509 bit string and aSize is its length. The key is exported again on
// every call.
int32_t TCryptoAPI20_DLL::GetDerPublicKeyForCCERTSign(HCRYPTPROV aProv, uint32_t aKeySpec, int32_t& aSize,
                                                      void* aBuffer) {
  DWORD infoSize = 0;
  if (!FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, nullptr, &infoSize))
    return LogLastError(u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo");
  std::vector<uint64_t> block(infoSize / sizeof(uint64_t) + 1, 0);
  auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
  if (!FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, info, &infoSize))
    return LogLastError(u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo");
  DWORD derSize = 0;
  if (!FCrypt32.FCryptEncodeObject(kEncoding, X509_BITS, &info->PublicKey, nullptr, &derSize))
    return LogLastError(u"GetPublicKeyFromPrivateKey - FCryptEncodeObject to get der size");
  if (!aBuffer) {
    aSize = int32_t(derSize);
    return 0;
  }
  if (aSize < int32_t(derSize)) {
    aSize = int32_t(derSize);
    return CX_CAPI_BUFFER_TOO_SMALL;
  }
  if (!FCrypt32.FCryptEncodeObject(kEncoding, X509_BITS, &info->PublicKey, static_cast<BYTE*>(aBuffer), &derSize))
    return LogLastError(u"GetDerPublicKeyForCCERTSign - FCryptEncodeObject");
  aSize = int32_t(derSize);
  return 0;
}

// Hashes the new key's DER public key with CALG_GR3411 in aSignProv and signs the hash with
// aSignProv's aKeySpec key; the same aKeySpec selects the public key in aNewKeyProv. The output
// uses the same null-buffer size query as GetDerPublicKeyForCCERTSign, but the hash and the
// signature are made on every call, the size query included.
int32_t TCryptoAPI20_DLL::SignHashForCCERT(HCRYPTPROV aNewKeyProv, HCRYPTPROV aSignProv, int32_t& aSize,
                                           void* aBuffer, uint32_t aKeySpec) {
  int32_t derSize = 0;
  // Two calls: the first only gets the DER size, the second fills der.
  if (const int32_t r = GetDerPublicKeyForCCERTSign(aNewKeyProv, aKeySpec, derSize, nullptr)) return r;
  std::vector<BYTE> der(static_cast<size_t>(derSize));
  if (const int32_t r = GetDerPublicKeyForCCERTSign(aNewKeyProv, aKeySpec, derSize, der.data())) return r;
  HCRYPTHASH hash = 0;
  if (!FAdvapi32.FCryptCreateHash(aSignProv, CALG_GR3411, 0, 0, &hash))
    return LogLastError(u"CalculateHash for CCERT - FCryptCreateHash");
  int32_t result = 0;
  DWORD sigSize = 0;
  std::vector<BYTE> signature;
  if (!FAdvapi32.FCryptHashData(hash, der.data(), DWORD(derSize), 0)) {
    result = LogLastError(u"CalculateHash for CCERT - HashData");
  } else if (!FAdvapi32.FCryptSignHashW(hash, aKeySpec, nullptr, 0, nullptr, &sigSize)) {
    result = LogLastError(u"SignHash for CCERT - FCryptSignHash");
  } else {
    signature.resize(sigSize);
    if (!FAdvapi32.FCryptSignHashW(hash, aKeySpec, nullptr, 0, signature.data(), &sigSize))
      result = LogLastError(u"SignHash for CCERT - FCryptSignHash");
    signature.resize(sigSize);
  }
  FAdvapi32.FCryptDestroyHash(hash);
  if (result) return result;
  // 04, the length as one byte, the signature bytes reversed.
  if (signature.size() > 255) return CX_CAPI_BUFFER_TOO_SMALL;
  // The length must fit in one byte, so signatures over 255 bytes are refused. A 64-byte
  // signature, for example, gives 66 bytes: 04, 40 hex, then the 64 bytes in reverse order.
  const int32_t need = int32_t(signature.size()) + 2;
  if (!aBuffer) {
    aSize = need;
    return 0;
  }
  if (aSize < need) {
    aSize = need;
    return CX_CAPI_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<BYTE*>(aBuffer);
  out[0] = 0x04;
  out[1] = BYTE(signature.size());
  std::reverse_copy(signature.begin(), signature.end(), out + 2);
  aSize = need;
  return 0;
}

// ---- References --------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::CashCryptContextAddRef(HCRYPTPROV aProv) {
  if (FAdvapi32.FCryptContextAddRef) {
    if (!FAdvapi32.FCryptContextAddRef(aProv, nullptr, 0))
      return LogLastError(u"CashCryptContextAddRef - FCryptContextAddRef");
  } else {
    // The first added holder makes two: the acquisition's and its own.
    TEngineGuard<TEngineMutex> lock(FReferenceLock);
    int32_t& count = FSignCryptoProvReferenseList[aProv];
    // A handle not yet in the map goes to 2, counting the acquisition and this holder; the next
    // holder makes 3.
    count = count == 0 ? 2 : count + 1;
  }
  const int32_t count = ++FCacheContextCount;
  SendDebugMessage(u"CashCryptContextAddRef - FCacheContextCount=" + Dec(count));
  return 0;
}

// Without FCryptContextAddRef, a handle missing from the map is released at once; otherwise it is
// released only when its count reaches 0. For example, count 2 after one AddRef: the first release
// leaves 1, and the second releases the handle and erases the entry.
int32_t TCryptoAPI20_DLL::CashCryptReleaseContext(HCRYPTPROV& aProv) {
  if (!aProv) return 0;
  if (FAdvapi32.FCryptContextAddRef) {
    FAdvapi32.FCryptReleaseContext(aProv, 0);
  } else {
    TEngineGuard<TEngineMutex> lock(FReferenceLock);
    auto it = FSignCryptoProvReferenseList.find(aProv);
    // The short-circuit keeps the decrement away from a missing entry.
    if (it == FSignCryptoProvReferenseList.end() || --it->second <= 0) {
      FAdvapi32.FCryptReleaseContext(aProv, 0);
      if (it != FSignCryptoProvReferenseList.end()) FSignCryptoProvReferenseList.erase(it);
    }
  }
  aProv = 0;
  // FCacheContextCount falls with every non-null release, so DeleteDiskKeyCache can tell when the
  // last one is gone.
  const int32_t count = --FCacheContextCount;
  SendDebugMessage(u"CashCryptReleaseContext - FCacheContextCount=" + Dec(count));
  // Called after every release; it only acts for disk keys once no reference remains.
  DeleteDiskKeyCache();
  return 0;
}

// A zero handle returns without taking the lock; otherwise the write lock keeps this release apart
// from LoadSignKeyInCash's work on the cache.
int32_t TCryptoAPI20_DLL::CashCryptReleaseContextInKeySection(HCRYPTPROV& aProv) {
  if (!aProv) return 0;
  TLoggedWriteLock lock(KeyLock(), {"CashCryptReleaseContextInKeySection try Critic.BeginWrite",
                                    "CashCryptReleaseContextInKeySection Critic.BeginWrite",
                                    "CashCryptReleaseContextInKeySection Critic.EndWrite"});
  return CashCryptReleaseContext(aProv);
}

// Deletes the temporary container the disk keys were loaded into, only when keys are on disk, a
// container name is known and no reference is left; an acquisition with CRYPT_DELETEKEYSET deletes
// the key set and leaves no handle to release.
void TCryptoAPI20_DLL::DeleteDiskKeyCache() {
  if (!FKeysOnDisk || FSignKeyContainerName.empty() || FCacheContextCount > 0) return;
  HCRYPTPROV gone = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&gone, FSignKeyContainerName.c_str(), FProviderName.c_str(), FProviderType,
                                       CRYPT_DELETEKEYSET))
    LogLastError(u"DeleteDiskKeyCache - Delete keys");
}

// Takes the key lock for writing, with its start and end log lines, together with
// GlobalCriticalSection(); both are held as long as the object lives.
TKeyOperation::TKeyOperation()
    : FKeyLock(KeyLock(), {"StartKeyOperation try Critic.BeginWrite", "StartKeyOperation Critic.BeginWrite",
                           "EndKeyOperation Critic.EndWrite"}),
      FGlobal(GlobalCriticalSection()) {}

// Removes this wrapper from the exit list first, then gives back the cache's reference under the
// write lock; callers that still hold their own reference keep the context open. The names are
// cleared after the lock is left.
void TCryptoAPI20_DLL::ClearSecretKeyCache() {
  {
    TEngineGuard<TEngineMutex> holders(gHoldersLock);
    gHolders.erase(this);
  }
  CashCryptReleaseContextInKeySection(FSignCryptoProv);
  FSignKeyContainerName.clear();
  FSignDeviceName.clear();
  FSignReaderName.clear();
  ClearSignerObjects();
}

// Whether the cached context's key matches aCert; the check runs under the read lock, so the
// context cannot be dropped during it.
bool TCryptoAPI20_DLL::CachesKeyOf(PCCERT_CONTEXT aCert) {
  TReadLock lock(KeyLock());
  if (!FSignCryptoProv) return false;
  uint32_t spec = 0;
  return CertMatchKey(FSignCryptoProv, aCert, spec) == 0;
}

// ---- What signatures keep of the user's certificate ------------------------------------------

namespace {
// At most this many certificate copies are kept for reuse; copies given back beyond that are
// freed.
constexpr size_t kMaxSignerCopies = 8;

// Byte-for-byte equality of the encoded certificate.
bool SameBytes(PCCERT_CONTEXT aCert, const BYTE* aBytes, size_t aSize) {
  return aCert->cbCertEncoded == aSize && std::memcmp(aCert->pbCertEncoded, aBytes, aSize) == 0;
}
}  // namespace

// Reuses a kept copy with the same encoding, or creates a new one outside the lock; either way it
// is recorded as in use, so GiveBackSignerCopy can tell it from copies handed out before
// ClearSignerObjects. Returns null only when creation fails.
PCCERT_CONTEXT TCryptoAPI20_DLL::TakeSignerCopy(PCCERT_CONTEXT aCert) {
  PCCERT_CONTEXT copy = nullptr;
  {
    TEngineGuard<TEngineMutex> lock(FSignerLock);
    for (auto it = FSignerCopies.begin(); it != FSignerCopies.end(); ++it) {
      if (!SameBytes(*it, aCert->pbCertEncoded, aCert->cbCertEncoded)) continue;
      copy = *it;
      FSignerCopies.erase(it);
      break;
    }
  }
  if (!copy) copy = FCrypt32.FCertCreateCertificateContext(kEncoding, aCert->pbCertEncoded, aCert->cbCertEncoded);
  if (copy) {
    TEngineGuard<TEngineMutex> lock(FSignerLock);
    FSignerCopiesInUse.push_back(copy);
  }
  return copy;
}

// The property is cleared outside the lock; a copy whose property could not be cleared is freed,
// not kept.
void TCryptoAPI20_DLL::GiveBackSignerCopy(PCCERT_CONTEXT aCopy) {
  if (!aCopy) return;
  // The key context of the finished signature goes with it: a kept copy
  // holds no handle of a context that may be released meanwhile.
  const bool cleared = FCrypt32.FCertSetCertificateContextProperty(aCopy, CERT_KEY_CONTEXT_PROP_ID, 0, nullptr);
  {
    // A copy is kept only if it was cleared, is still listed as in use and there is room; every
    // other copy is freed after the lock is left.
    TEngineGuard<TEngineMutex> lock(FSignerLock);
    // A copy taken before the objects were last cleared is not kept.
    const auto used = std::find(FSignerCopiesInUse.begin(), FSignerCopiesInUse.end(), aCopy);
    const bool current = used != FSignerCopiesInUse.end();
    if (current) FSignerCopiesInUse.erase(used);
    if (cleared && current && FSignerCopies.size() < kMaxSignerCopies) {
      FSignerCopies.push_back(aCopy);
      return;
    }
  }
  FCrypt32.FCertFreeCertificateContext(aCopy);
}

int32_t TCryptoAPI20_DLL::SignerContainerName(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent,
                                              std::u16string& aName) {
  // A link in the platform's "MY" store can change without the certificate:
  // looked up every time.
  const bool keep = aCert && aCert->pCertInfo && cx::UpperText(PubKeyIdent.aContainerNameLocation) != u"SYS_REF";
  if (keep) {
    TEngineGuard<TEngineMutex> lock(FSignerLock);
    const auto& kept = FSignerName;
    if (kept && kept->Location == PubKeyIdent.aContainerNameLocation &&
        kept->UIDLocation == PubKeyIdent.aUIDLocation && kept->IteratorLocation == PubKeyIdent.aIteratorLocation &&
        SameBytes(aCert, reinterpret_cast<const BYTE*>(kept->CertBytes.data()), kept->CertBytes.size())) {
      aName = kept->Name;
      return 0;
    }
  }
  const int32_t result = GetContainerNameFromCert(aCert, PubKeyIdent, aName);
  if (result == 0 && keep) {
    TSignerName found{std::string(reinterpret_cast<const char*>(aCert->pbCertEncoded), aCert->cbCertEncoded),
                      PubKeyIdent.aContainerNameLocation, PubKeyIdent.aUIDLocation, PubKeyIdent.aIteratorLocation,
                      aName};
    TEngineGuard<TEngineMutex> lock(FSignerLock);
    FSignerName = std::move(found);
  }
  return result;
}

// Copies in use are only forgotten, not freed: their holders free them when they give them back,
// because GiveBackSignerCopy no longer finds them in the in-use list.
void TCryptoAPI20_DLL::ClearSignerObjects() {
  std::vector<PCCERT_CONTEXT> copies;
  {
    TEngineGuard<TEngineMutex> lock(FSignerLock);
    copies.swap(FSignerCopies);
    FSignerCopiesInUse.clear();
    FSignerName.reset();
  }
  // Kept copies are freed only when the free function is loaded.
  if (FCrypt32.FCertFreeCertificateContext)
    for (PCCERT_CONTEXT c : copies) FCrypt32.FCertFreeCertificateContext(c);
}

// ---- Token check ------------------------------------------------------------------------------

namespace {
// The serial in a device name after the prefix: up to the next "\", the
// part after the last "_", without leading zeros.
std::string SerialFromDeviceName(const std::string& aDeviceName, const std::string& aPrefix) {
  // Example with prefix "SCARD\X": "SCARD\Xa_b_000123\k" gives "123". A name with no backslash
  // after the prefix gives an empty string.
  if (!StartsAnsiNoCase(aDeviceName, aPrefix)) return {};
  const std::string rest = aDeviceName.substr(aPrefix.size());
  const size_t slash = rest.find('\\');
  if (slash == std::string::npos) return {};
  std::string token = rest.substr(0, slash);
  const size_t underscore = token.rfind('_');
  if (underscore != std::string::npos) token = token.substr(underscore + 1);
  // A serial made only of zeros gives an empty string.
  const size_t first = token.find_first_not_of('0');
  return first == std::string::npos ? std::string() : token.substr(first);
}
}  // namespace

// The serial is read from the device name for one provider name. For other providers whose device
// name has the first prefix, it is read through the reader slot first, falling back to the device
// name. Names with the second prefix are read from the device name. Any other device gives an
// empty ID and returns 0.
int32_t TCryptoAPI20_DLL::IGetTokenID(HCRYPTPROV hProv, const std::u16string& ProvName, const std::string& DeviceName,
                                      int32_t& TokenErrorCode, std::string& sID) {
  sID.clear();
  TokenErrorCode = 0;
  if (ProvName == u"GOST R 34.10-2001 eToken CSP") {
    sID = SerialFromDeviceName(DeviceName, "SCARD\\ETOKEN");
  } else if (StartsAnsiNoCase(DeviceName, "SCARD\\ETOKEN")) {
    // TokenErrorCode keeps the slot read's code even when the fallback to the device name then
    // finds a serial; only a failed slot read with no serial in the name is an error.
    TokenErrorCode = GetTokenSerialBySlot(GetSignerSecretKeyReaderSlot(hProv), sID);
    SendDebugMessage(u"TCryptoAPI20_DLL.IGetTokenID - GetTokenSerialBySlot Code=" + Dec(TokenErrorCode) + u", ID=" +
                     AnsiU16(sID));
    if (TokenErrorCode != 0) {
      sID = SerialFromDeviceName(DeviceName, "SCARD\\ETOKEN");
      if (sID.empty()) return CX_CAPI_TOKEN_SERIAL_UNREADABLE;
    }
  } else if (StartsAnsiNoCase(DeviceName, "SCARD\\RUTOKEN")) {
    sID = SerialFromDeviceName(DeviceName, "SCARD\\RUTOKEN");
  }
  return 0;
}

// With FillEmpty false and no expected ID there is nothing to check. An empty TokenID is filled
// with the serial read; otherwise both are compared after NormalizeSerialStr.
int32_t TCryptoAPI20_DLL::CheckSecretKeyDeviceID(HCRYPTPROV aProv, const std::u16string& aProvName, bool FillEmpty,
                                                 int32_t& TokenErrorCode, std::string& TokenID,
                                                 std::string aDeviceName) {
  TokenErrorCode = 0;
  if (!FillEmpty && TokenID.empty()) return 0;
  // An empty device name is read from the context instead.
  if (aDeviceName.empty()) aDeviceName = GetUniqueContainerName(aProv);
  SendDebugMessage(u"CheckSecretKeyDeviceID - ProvName=" + aProvName + u", DeviceName=" + AnsiU16(aDeviceName) +
                   u", TokenID=" + AnsiU16(TokenID));
  std::string read;
  if (const int32_t r = IGetTokenID(aProv, aProvName, aDeviceName, TokenErrorCode, read)) return r;
  SendDebugMessage(u"CheckSecretKeyDeviceID - Read TokenID=" + AnsiU16(read));
  if (TokenID.empty()) {
    TokenID = read;
    return 0;
  }
  if (NormalizeSerialStr(read) == NormalizeSerialStr(TokenID)) return 0;
  SendDebugMessage(u"CheckSecretKeyDeviceID - Read TokenID=" + AnsiU16(read) + u" is not equals to " + AnsiU16(TokenID));
  return CX_CAPI_BAD_TOKEN_SERIAL;
}

// Opens the key through the same cache that signing uses, reads the serial, then gives back the
// call's reference; once obtained, the certificate is freed whether or not the key could be
// loaded.
int32_t TCryptoAPI20_DLL::GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                     int32_t& TokenErrorCode, std::string& sID) {
  sID.clear();
  TokenErrorCode = 0;
  TSignCertParam param;
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, param.aSignCert)) return r;
  int32_t result = InitSignParam(PubKeyIdent, InLastReq, param, InLastLoad);
  if (result == 0) {
    std::string device;
    {
      TReadLock lock(KeyLock());
      // Copied under the read lock, because another thread may reload the cache and change the
      // name.
      device = FSignDeviceName;
    }
    result = IGetTokenID(param.aSignProv, FProviderName, device, TokenErrorCode, sID);
    ReleaseSignParam(param);
  }
  FCrypt32.FCertFreeCertificateContext(param.aSignCert);
  return result;
}

}  // namespace capi
