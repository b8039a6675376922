// The engine's import and export handlers of certificates, CRLs and
// reports, the certificate folders set up from the host's files, and the
// certificate cache refresh.
#include <cstring>
#include <vector>

#include "RWSyncs.h"
#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "SafeFile.h"
#include "ce_capi2.h"
#include "platform/platform.h"

namespace capi {

namespace {


// The last component of a name after "/", "\\" or ":".
std::u16string LastComponent(const std::u16string& aName) {
  // Cuts after the last of any of the three separators, so "a/b\\c:d" gives "d"; a name ending in
  // a separator gives an empty string, and a name without one comes back whole.
  const size_t cut = aName.find_last_of(u"/\\:");
  return cut == std::u16string::npos ? aName : aName.substr(cut + 1);
}

// A 4-byte answer with the rule's short-buffer code.
int32_t ReturnFlag(int32_t aShortCode, int32_t aValue, void* aData, int32_t& aDataSize) {
  // CheckCallerRoom decides, by its own rule on aData and aDataSize, whether four bytes fit; when
  // it refuses, its code (aShortCode) is returned and nothing is written.
  int32_t result = 0;
  if (!cx::CheckCallerRoom(aShortCode, 4, aData, aDataSize, result)) return result;
  std::memcpy(aData, &aValue, 4);
  return 0;
}

// Reports go back measured in bytes with a counted terminator, and a short caller buffer yields
// CX_CAPI_BUFFER_TOO_SMALL.
constexpr cx::TTextRule kReportRule{CX_CAPI_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes, cx::TTerminator::Counted};

}  // namespace

// For example "C:\\certs\\Ivan" gives "Ivan.cer", while "certs/" or ".." give "cer.cer".
std::u16string CertFileNameOf(const std::u16string& aUID) {
  std::u16string name = LastComponent(aUID);
  if (name.empty() || name == u"." || name == u"..") name = u"cer";
  return name + u".cer";
}

// For example "CN/abc" gives "RGabc.txt"; unlike CertFileNameOf there is no fallback name, so
// callers must handle the empty result.
std::u16string NewKeyReportFileNameOf(const std::u16string& aUID) {
  const std::u16string name = LastComponent(aUID);
  if (name.empty() || name == u"." || name == u"..") return {};
  return u"RG" + name + u".txt";
}

// The extension runs from the last dot: when "x.cer" is taken the loop tries "x0.cer", "x1.cer"...
// and only stops at a name that does not exist, with no upper bound. A name without a dot gets the
// bare number appended.
std::u16string GetFreeFileName(const std::u16string& aDir, const std::u16string& aName) {
  if (!plat::FileExists(aDir + aName)) return aName;
  const size_t dot = aName.rfind(u'.');
  const std::u16string ext = dot == std::u16string::npos ? std::u16string() : aName.substr(dot);
  const std::u16string base = ext.empty() ? aName : aName.substr(0, aName.find(ext));
  for (int i = 0;; ++i) {
    const std::u16string name = base + Dec(i) + ext;
    if (!plat::FileExists(aDir + name)) return name;
  }
}

int32_t TCryptoAPI20Engine::InternalSavePublicKeyBuffer(const std::u16string& aDir, const void* aData,
                                                        const std::u16string& aName, int32_t aLength,
                                                        std::u16string& aFile) {
  // Runs inside GuardedOp under its own heading, so its failures are logged and reported as this
  // operation's.
  return GuardedOp(u"InternalSavePublicKeyBuffer", [&]() -> int32_t {
    // Only the name's last component, so that nothing lands outside the folder.
    std::u16string name = LastComponent(aName);
    // Unlike CertFileNameOf, the fallback already carries the extension, so no ".cer" is appended
    // here.
    if (name.empty() || name == u"." || name == u"..") name = u"cer.cer";
    const std::u16string dir = AddTrailingBackslash(aDir);
    // Names ending in "req" (case-sensitive) keep their name and overwrite any file there. Every
    // other name gets a free name, so an existing certificate file is never replaced.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, u"req") != 0) name = GetFreeFileName(dir, name);
    aFile = dir + name;
    // aFile is set before the write, so on CX_CAPI_WRITE_CERT_FAILED it still names the path that
    // was tried.
    return WriteBufferToFile(aFile, aData, aLength) ? 0 : CX_CAPI_WRITE_CERT_FAILED;
  });
}

int32_t TCryptoAPI20Engine::InternalIncludePKBuffer(const std::u16string& aDir, const void* aData,
                                                    const std::u16string& aName, int32_t aLength) {
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  if (!wrapper) return CX_CAPI_LIBRARY_NOT_LOADED;
  // An abonents folder named "MY" (any case), an empty name or an empty folder means no file is
  // written; the certificate only goes into the wrapper's store.
  if (cx::UpperText(Param(kParamAbonentsDir)) == u"MY" || aName.empty() || aDir.empty())
    return GuardedOp(u"InternalIncludePKBuffer",
                     [&]() -> int32_t { return wrapper->IncludeCertificateBuffer(aData, aLength, ids); });
  std::u16string file;
  // The file is written first because the UID is read back from the saved file rather than from
  // the buffer.
  if (const int32_t r = InternalSavePublicKeyBuffer(aDir, aData, aName, aLength, file)) return r;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  if (!plat::FileExists(file)) return CX_CAPI_READ_CERT_FAILED;
  std::u16string uid;
  int32_t result = GuardedOp(u"InternalIncludePKBuffer", [&]() -> int32_t {
    return wrapper->GetUIDFromCertFile(file, UIDLocationToOID(Param(kParamUserUIDLocation)), uid);
  });
  // The user's own UID is never taken in as a correspondent's.
  std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
  // The current UID is compared up to its first zero; a match turns an otherwise good read into
  // CX_CAPI_OWN_UID_IN_PACKAGE.
  if (result == 0 && GetCurrentUID(current.data()) == 0 && uid == current.data()) result = CX_CAPI_OWN_UID_IN_PACKAGE;
  // On any failure the freshly saved file is deleted, so the folder holds no certificate that was
  // refused.
  if (result != 0) {
    std::remove(plat::ToNativePath(file).c_str());
    return result;
  }
  // Only when the store already knows this UID are its other files in the folder renamed to
  // ".old"; the existence check after this guards against that step having moved the new file
  // away.
  if (wrapper->IsAbonent_InStore(uid, ids)) RenameOldAbonentCerts(uid, file);
  if (!plat::FileExists(file)) return CX_CAPI_FILE_OPERATION;
  result = InternalIncludePublicKey(file);
  // A file that InternalIncludePublicKey refuses is deleted too.
  if (result != 0) std::remove(plat::ToNativePath(file).c_str());
  return result;
}

int32_t TCryptoAPI20Engine::InternalIncludeCAKeyBuffer(const void* aData, int32_t aLength, const std::u16string& aName) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"InternalIncludeCAKeyBuffer", [&]() -> int32_t {
    // A root certificate is only saved to the CA folder when that folder is not the "ROOT" store
    // name and a name is given. Any other certificate goes through InternalIncludePKBuffer into
    // the abonents folder, and that result is ignored.
    if (wrapper->IsRootCACertificate(aData, uint32_t(aLength))) {
      if (cx::UpperText(Param(kParamCACertDir)) != u"ROOT" && !aName.empty()) {
        std::u16string file;
        if (const int32_t r = InternalSavePublicKeyBuffer(AddTrailingBackslash(ExpandRootPath(Param(kParamCACertDir))),
                                                          aData, aName, aLength, file))
          return r;
      }
    } else {
      InternalIncludePKBuffer(ExpandRootDir(Param(kParamAbonentsDir)), aData, aName, aLength);
    }
    // Both kinds then go into the root store and, only if that succeeds, into the CA list.
    const int32_t result = wrapper->IncludeNewRootCACertInRootStore(aData, uint32_t(aLength));
    if (result != 0) return result;
    return wrapper->IncludeNewCACertBufferInList(aData, uint32_t(aLength));
  });
}

// ---- Imports ----

int32_t TCryptoAPI20Engine::IncludePKBuffer(int32_t /*aFlags*/, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"IncludePKBuffer", [&]() -> int32_t {
    std::u16string uid;
    // The UID is read from the buffer with the configured UID location, and the file name is
    // derived from that UID by CertFileNameOf.
    const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
    if (const int32_t r = wrapper->GetUIDFromCertBuffer(aData, aDataSize, location.c_str(), uid)) return r;
    return InternalIncludePKBuffer(ExpandRootDir(Param(kParamAbonentsDir)), aData, CertFileNameOf(uid), aDataSize);
  });
}

int32_t TCryptoAPI20Engine::IncludeCABuffer(int32_t /*aFlags*/, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"IncludeCABuffer", [&]() -> int32_t {
    std::u16string uid;
    // CA certificates are always named by the "SN" location, whatever the UID location parameter
    // says.
    if (const int32_t r = wrapper->GetUIDFromCertBuffer(aData, aDataSize, u"SN", uid)) return r;
    return InternalIncludeCAKeyBuffer(aData, aDataSize, CertFileNameOf(uid));
  });
}

int32_t TCryptoAPI20Engine::IncludeCAFile(int32_t aFlags, void* aData) {
  if (!aData) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  // aData is read as a zero-terminated UTF-16 path.
  const std::u16string name = static_cast<const char16_t*>(aData);
  const int32_t size = GetFileBufferSize(name);
  if (size <= 0) return CX_CAPI_READ_CERT_FAILED;
  std::vector<uint8_t> bytes(size_t(size), 0);
  int32_t length = size;
  // The read may return fewer bytes than GetFileBufferSize reported; only the bytes actually read
  // are passed on.
  if (!ReadFileToBuffer(name, bytes.data(), length) || length <= 0) return CX_CAPI_READ_CERT_FAILED;
  return IncludeCABuffer(aFlags, bytes.data(), length);
}

int32_t TCryptoAPI20Engine::IncludeCRLBuffer(int32_t /*aFlags*/, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  // When the CRL folder is to be checked, it must be set and exist before the wrapper is even
  // asked for.
  if (ids.aCRLVerifyDir && (ids.aCRLPath.empty() || !plat::DirectoryExists(ids.aCRLPath))) return CX_CAPI_BAD_CRL_DIR;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"IncludeCRLBuffer", [&]() -> int32_t {
    // The CRL folder gets the CRL judged (its DER) once the CRL is let in,
    // unless it holds that CRL already.
    const auto writeIn = [&](bool aHeld, std::string_view aDer, std::string& aPlaced) -> int32_t {
      if (aHeld) return 0;
      // The numbered name is claimed: a name another writer takes meanwhile
      // stays with it.
      aPlaced = cx::WriteNumberedFile(NextNumberedNames(AddTrailingBackslash(ids.aCRLPath), u"crl", u".crl"), aDer,
                                      false);
      return aPlaced.empty() ? CX_CAPI_CRL_FILE_OPERATION : 0;
    };
    // Without the folder check, no callback is given and the CRL does not reach the folder.
    return wrapper->IncludeCRLBuffer(aData, aDataSize, ids,
                                     ids.aCRLVerifyDir ? TCryptoAPI20_DLL::TCRLTakeIn(writeIn) : nullptr);
  });
}

int32_t TCryptoAPI20Engine::IncludePKBufferCashOnly(int32_t /*aFlags*/, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  // Empty folder and name take the store-only branch of InternalIncludePKBuffer.
  return InternalIncludePKBuffer(u"", aData, u"", aDataSize);
}

int32_t TCryptoAPI20Engine::IncludeCAKeyBufferCashOnly(int32_t /*aFlags*/, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize < 1) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  // With an empty name a root is not saved to the CA folder, and a non-root reaches
  // InternalIncludePKBuffer with no name, which again means store only.
  return InternalIncludeCAKeyBuffer(aData, aDataSize, u"");
}

int32_t TCryptoAPI20Engine::IncludeSelfPKBufferCashOnly(int32_t /*aFlags*/, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"IncludeSelfPKBufferCashOnly",
                   [&]() -> int32_t { return wrapper->LoadSelfCertificate(ids, aData, aDataSize); });
}

// ---- Exports ----

int32_t TCryptoAPI20Engine::GetCertificateByUID(const char16_t* aUID, std::string& aText) {
  aText.clear();
  if (!aUID) return CX_CAPI_BAD_UID;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (GetCryptoAPI(true, wrapper, false) != 0 || !wrapper) return CX_CAPI_LIBRARY_NOT_LOADED;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"GetCertificateByUID", [&]() -> int32_t {
    // First try with 13828 bytes plus a zero. If the wrapper reports a larger size through
    // CX_CAPI_BUFFER_TOO_SMALL, it is asked once more with exactly that size.
    std::vector<char> buffer(13828 + 1, 0);
    int32_t size = 13828;
    int32_t result = wrapper->GetCertificateByUID(aUID, ids, buffer.data(), size);
    if (result == CX_CAPI_BUFFER_TOO_SMALL && size > 0) {
      buffer.assign(size_t(size) + 1, 0);
      result = wrapper->GetCertificateByUID(aUID, ids, buffer.data(), size);
    }
    // The text stops at the first zero byte; it is set even when the wrapper fails, in which case
    // it may be empty.
    aText = buffer.data();
    return result;
  });
}

int32_t TCryptoAPI20Engine::ExportOpenKey(int32_t /*aFlags*/, void* aParamData, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportOpenKey", [&]() -> int32_t {
    std::string text;
    if (const int32_t r = GetCertificateByUID(static_cast<const char16_t*>(aParamData), text)) return r;
    // The certificate text is returned as bytes without its terminating zero.
    return cx::ReturnBytes(CX_CAPI_BUFFER_TOO_SMALL, text.data(), text.size(), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"ExportCrlsReport", [&]() -> int32_t {
    std::u16string report;
    // A flag of 1 passes false to the report call, and any other value passes true.
    if (const int32_t r = wrapper->GetCRLsReport(ids, aFlags != 1, report)) return r;
    // An empty report succeeds with size 0 and leaves the caller's buffer untouched.
    if (report.empty()) {
      aDataSize = 0;
      return 0;
    }
    return cx::ReturnText(kReportRule, report, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData,
                                                  int32_t& aDataSize) {
  const auto* name = static_cast<const char16_t*>(aParamData);
  if (!name || !*name) return CX_CAPI_CRL_FILE_OPERATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"ExportCrlReportByFile", [&]() -> int32_t {
    std::u16string report;
    if (const int32_t r = wrapper->GetCRLReportByFile(ids, name, aFlags != 1, report)) return r;
    return cx::ReturnText(kReportRule, report, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportRG_WO_dir_support(int32_t /*aFlags*/, void* aData, int32_t& aDataSize) {
  // This flag is always 1. Its short-buffer code is CX_CAPI_BAD_POINTER_OR_LENGTH, whereas
  // ExportCashOpenKeySupport uses CX_CAPI_BUFFER_TOO_SMALL.
  return ReturnFlag(CX_CAPI_BAD_POINTER_OR_LENGTH, 1, aData, aDataSize);
}

int32_t TCryptoAPI20Engine::ExportSelfOpenKeyPresenFlag(int32_t /*aFlags*/, void* aData, int32_t& aDataSize) {
  int32_t result = 0;
  // The room is checked before the wrapper is fetched, so a short buffer fails even when the
  // provider is unavailable.
  if (!cx::CheckCallerRoom(CX_CAPI_BUFFER_TOO_SMALL, 4, aData, aDataSize, result)) return result;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"ExportSelfOpenKeyPresenFlag", [&]() -> int32_t {
    int32_t flag = 0;
    // A 0 goes into the buffer first, so the caller finds a defined flag if the check below does
    // not complete.
    std::memcpy(aData, &flag, 4);
    // Loading the public key objects and testing the own certificate happen together under
    // GlobalCriticalSection's lock.
    TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
    if (wrapper->InitPublicKeyObjects(ids, false) == 0 && wrapper->CheckSelfCertificateLoaded()) flag = 1;
    std::memcpy(aData, &flag, 4);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportCashOpenKeySupport(int32_t /*aFlags*/, void* aData, int32_t& aDataSize) {
  return ReturnFlag(CX_CAPI_BUFFER_TOO_SMALL, 1, aData, aDataSize);
}

int32_t TCryptoAPI20Engine::ExportKeyReportByBuffer(int32_t /*aFlags*/, void* aParamData, int32_t aParamDataSize,
                                                    void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportKeyReportByBuffer", [&]() -> int32_t {
    // The report buffer holds GetMaxReportSize characters plus a zero.
    std::vector<char16_t> report(size_t(GetMaxReportSize()) + 1, 0);
    const int32_t result = InternalGetReportByBuffer(aParamData, aParamDataSize, report.data());
    const std::u16string text = report.data();
    // The report text goes back as UTF-16 bytes without a terminator, so a 100-character report
    // needs 200 bytes. A short buffer's code wins; otherwise the report's own result is returned,
    // even after text was copied.
    const int32_t copy = cx::ReturnBytes(CX_CAPI_BUFFER_TOO_SMALL, text.data(), text.size() * 2, aData, aDataSize);
    return copy == CX_CAPI_BUFFER_TOO_SMALL ? copy : result;
  });
}

int32_t TCryptoAPI20Engine::ExportSignReportByBuffer(int32_t /*aFlags*/, void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  // The wrapper is fetched with false as its first argument, the only difference from most
  // handlers here. An empty report is taken to mean no signing device.
  if (const int32_t r = GetCryptoAPI(false, wrapper, false)) return r;
  return GuardedOp(u"ExportSignReportByBuffer", [&]() -> int32_t {
    const std::u16string report = wrapper->GetSignReport(aParamData, uint32_t(aParamDataSize));
    if (report.empty()) return CX_CAPI_NO_SIGN_DEVICE;
    return cx::ReturnText(kReportRule, report, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportParamCheckRes(int32_t /*aFlags*/, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportParamCheckRes", [&]() -> int32_t {
    // The folder is tested with the case given.
    const std::u16string dir = ExpandRootPath(Param(kParamAbonentsDir));
    // The flag is 1 only when the abonents folder is set but does not exist; an empty setting
    // counts as fine.
    const int32_t flag = !dir.empty() && !plat::DirectoryExists(dir) ? 1 : 0;
    return ReturnFlag(CX_CAPI_BAD_POINTER_OR_LENGTH, flag, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t /*aFlags*/,
                                            void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, false)) return r;
  return GuardedOp(u"ExportUIDByFile", [&]() -> int32_t {
    const auto* chars = static_cast<const char16_t*>(aParamData);
    // aParamDataSize counts characters here, not bytes, and the name ends at the first zero: size
    // 10 holding "a.cer\0..." gives "a.cer".
    std::u16string name(chars, size_t(aParamDataSize));
    name = name.substr(0, name.find(u'\0'));
    std::u16string uid;
    if (const int32_t r = wrapper->GetUIDFromCertFile(name, UIDLocationToOID(Param(kParamUserUIDLocation)), uid))
      return r;
    return cx::ReturnText(cx::TTextRule{CX_CAPI_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Chars, cx::TTerminator::Counted},
                          uid, aData, aDataSize);
  });
}

// ---- Operations ----

int32_t TCryptoAPI20Engine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  // The sign UID is copied unchanged as the encode UID, up to GetMaxUIDLength characters.
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? 0 : CX_CAPI_EXCEPTION;
}

int32_t TCryptoAPI20Engine::CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID,
                                                   bool& aCompatible) {
  // aCompatible is cleared first, so it stays false on every failure path.
  aCompatible = false;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"CheckSignAlgCompatible", [&]() -> int32_t {
    return wrapper->CheckSignAlgCompatible(ids, aEngineTypeName, aUID, aCompatible);
  });
}

int32_t TCryptoAPI20Engine::UpdateCertificateCash(const char16_t* aUID) {
  // An empty UID is reported with the same code as a missing UID location.
  if (!aUID || !*aUID) return CX_CAPI_NO_UID_LOCATION;
  if (cx::TrimText(Param(kParamUserUIDLocation)).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
  if (const int32_t r = GetCurrentUID(current.data())) return r;
  return GuardedOp(u"UpdateCertificateCash", [&]() -> int32_t {
    const std::u16string uid = aUID;
    // The user's own UID does not refresh one certificate; instead every cached key is reset.
    if (uid == current.data()) {
      ResetAllKeys();
      return 0;
    }
    // With the abonents folder set to "MY" there are no files to reload, so this succeeds at once.
    if (cx::UpperText(Param(kParamAbonentsDir)) == u"MY") return 0;
    const std::u16string dir = ExpandRootDir(Param(kParamAbonentsDir));
    if (!plat::DirectoryExists(dir)) return CX_CAPI_FILE_OPERATION;
    const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
    // A file whose UID cannot be read yields an empty string, which never matches because aUID was
    // checked to be non-empty.
    const auto UIDOf = [&](const std::u16string& aFile) {
      std::u16string found;
      return wrapper->GetUIDFromCertFile(aFile, location, found) == 0 ? found : std::u16string();
    };
    const std::u16string direct = dir + CertFileNameOf(uid);
    // The name CertFileNameOf would give is tried first. Otherwise every .cer file FindFilesByExt
    // returns is read in turn, and the first whose UID matches is included.
    if (plat::FileExists(direct) && UIDOf(direct) == uid) return InternalIncludePublicKey(direct);
    std::vector<std::u16string> files;
    FindFilesByExt(dir, u"cer", files, true);
    for (const auto& file : files)
      if (UIDOf(file) == uid) return InternalIncludePublicKey(file);
    return CX_CAPI_BAD_UID;
  });
}

int32_t TCryptoAPI20Engine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  return GuardedOp(u"CreateDirStructure", [&]() -> int32_t {
    // The own certificate path is left empty when the parameter is unset, so no copy is made.
    const std::u16string own = Param(kParamUserCertFile).empty() ? std::u16string() : ExpandRootPath(Param(kParamUserCertFile));
    // Folders keep the case given; upper case only to compare with the
    // platform store names.
    const std::u16string caDir = ExpandRootDir(Param(kParamCACertDir));
    const std::u16string abDir = ExpandRootDir(Param(kParamAbonentsDir));
    const bool caIsRoot = cx::UpperText(Param(kParamCACertDir)) == u"ROOT";
    const bool abIsMY = cx::UpperText(Param(kParamAbonentsDir)) == u"MY";
    const std::u16string self = ExpandRootPath(selfcert ? selfcert : u"");
    if (self.empty() || !plat::FileExists(self)) return CX_CAPI_FILE_OPERATION;
    // The host's certificate is copied to the configured path only when the two path strings
    // differ, creating the parent folder if needed.
    if (!own.empty() && own != self) {
      const size_t cut = own.find_last_of(u"/\\");
      if (cut != std::u16string::npos && !plat::DirectoryExists(own.substr(0, cut)) && !ForceDirs(own.substr(0, cut)))
        return CX_CAPI_FILE_OPERATION;
      if (!CopyFileByStream(self, own)) return CX_CAPI_FILE_OPERATION;
    }
    // The results of ForceDirs are not checked here; for the abonents folder the next line tests
    // whether it now exists.
    if (!caIsRoot && !caDir.empty() && !plat::DirectoryExists(caDir)) ForceDirs(caDir);
    if (!abIsMY && !abDir.empty() && !plat::DirectoryExists(abDir)) ForceDirs(abDir);
    if (!abIsMY && (abDir.empty() || !plat::DirectoryExists(abDir))) return CX_CAPI_FILE_OPERATION;
    // With the CA folder set to "ROOT", the listed CA files are not copied.
    if (caIsRoot) return 0;
    if (caDir.empty() || !plat::DirectoryExists(caDir)) return CX_CAPI_FILE_OPERATION;
    const std::u16string list = CaCertificates ? CaCertificates : u"";
    size_t at = 0;
    // The list is split at ';', each item trimmed and empty ones skipped: "a.cer; ;b.cer" copies
    // a.cer and b.cer. A trailing ';' yields one empty item that is skipped, and the loop ends
    // once at passes the end.
    while (at <= list.size()) {
      const size_t end = std::min(list.find(u';', at), list.size());
      const std::u16string item = cx::TrimText(list.substr(at, end - at));
      at = end + 1;
      if (item.empty()) continue;
      std::string content;
      // The first unreadable file stops the copy with CX_CAPI_FILE_OPERATION, and files already
      // written stay in the folder.
      if (cx::ReadRegularFile(plat::ToNativePath(ExpandRootPath(item)), content, cx::kMaxNamedInputSize) != 0)
        return CX_CAPI_FILE_OPERATION;
      // Each CA goes under the next free "ca<n>.cer" name in the CA folder; its own file name is
      // not kept.
      if (cx::WriteNumberedFile(NextNumberedNames(caDir, u"ca", u".cer"), content, false).empty())
        return CX_CAPI_FILE_OPERATION;
    }
    return 0;
  });
}

}  // namespace capi
