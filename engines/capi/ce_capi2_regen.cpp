// Remote key generation of the CryptoAPI engine: the start makes new keys
// for the current user and hands out their request (in a transfer, or bare),
// the finish binds the bank's certificate to the waiting container and
// rewrites the certificate folders and the own certificate file; the
// request for new keys (Export 11) and the key-generation data of a
// certificate (Export 39).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "TransferBlocks.h"
#include "ce_capi2.h"
#include "platform/platform.h"

namespace capi {

namespace {

namespace fs = std::filesystem;

std::u16string WithoutTrailingSeparator(std::u16string aDir) {
  while (aDir.size() > 1 && (aDir.back() == u'/' || aDir.back() == u'\\')) aDir.pop_back();
  return aDir;
}

bool IsFolder(const fs::path& aPath) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(aPath, ec));
}

// What a rewrite that was cut short left: the folder is put back from its
// siblings when it is missing (the complete new content when the swap had
// begun, else the old one), and the siblings go.
void RecoverFolder(const fs::path& aTarget, const fs::path& aFresh, const fs::path& aOld) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(aTarget, ec))) {
    // The old content moves aside only once the new one is complete, so
    // a new sibling beside an old one is whole.
    if (IsFolder(aOld) && IsFolder(aFresh))
      fs::rename(aFresh, aTarget, ec);
    else if (IsFolder(aOld))
      fs::rename(aOld, aTarget, ec);
  }
  fs::remove_all(aFresh, ec);
  fs::remove_all(aOld, ec);
}

// The two folders exchange their names in one step (false where the file
// system cannot).
bool ExchangeFolders(const fs::path& aOne, const fs::path& aOther) {
  return ::renameat2(AT_FDCWD, aOne.c_str(), AT_FDCWD, aOther.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

bool RewriteFolder(const std::u16string& aDir, const std::function<bool(const std::u16string&)>& aFill) {
  // A link is followed: the folder it leads to is rewritten and the link
  // stays. A name that leads to anything but a folder is left alone.
  std::string native;
  struct stat st {};
  bool exists = false;
  if (cx::ResolveLinks(plat::ToNativePath(WithoutTrailingSeparator(aDir)), native, &st, &exists) != 0 ||
      (exists && !S_ISDIR(st.st_mode)))
    return false;
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  const fs::path target(native);
  const fs::path fresh(native + ".rg-new");
  const fs::path old(native + ".rg-old");
  std::error_code ec;
  RecoverFolder(target, fresh, old);
  if (!fs::create_directories(fresh, ec) || ec) return false;
  bool ok = true;
  if (fs::is_directory(target, ec))
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] != '.') continue;
      fs::copy(entry.path(), fresh / entry.path().filename(), fs::copy_options::recursive, ec);
      if (ec) ok = false;
    }
  try {
    ok = ok && aFill(plat::Utf8ToUtf16(fresh.string()) + u"/");
  } CX_CATCH_ALL {
    ok = false;
  }
  if (!ok) {
    fs::remove_all(fresh, ec);
    return false;
  }
  // The complete new content takes the folder's name: in one step where
  // the file system can exchange two names (the folder is never missing);
  // else the old content moves aside first and a kill between the two
  // renames is mended by the next rewrite.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(fresh, target, ec);
    if (ec) {
      fs::remove_all(fresh, ec);
      return false;
    }
    return true;
  }
  if (ExchangeFolders(fresh, target)) {
    fs::remove_all(fresh, ec);
    return true;
  }
  fs::rename(target, old, ec);
  if (ec) {
    fs::remove_all(fresh, ec);
    return false;
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    fs::rename(old, target, ec);
    fs::remove_all(fresh, ec);
    return false;
  }
  fs::remove_all(old, ec);
  return true;
}

// ---- Start ------------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::InternalRemoteGenerateStart(char* aOutput, int32_t aCapacity, std::string& aTokenID,
                                                        bool aRawRequest, bool aNewSubject,
                                                        const std::u16string& aNewUID, int32_t& aTokenError) {
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  int32_t lastOp = 0, keyReq = 0;
  if (const int32_t r = GetKeyTimeOuts(lastOp, keyReq)) return r;
  TKeyGenParameters params;
  if (const int32_t r = FillKeyGenParameters(params, false)) return r;
  if (!aOutput || aCapacity <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  return GuardedOp(u"InternalRemoteGenerateStart", [&]() -> int32_t {
    TCryptoAPI20_DLL* wrapper = nullptr;
    if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
    TPubKeyIdentifiers ids;
    FillPubKeyIdentifiers(ids);
    std::string request;
    std::u16string report;
    // The new container goes again unless the call hands its request out.
    TNewKeyContainerGuard fresh;
    {
      TKeyOperation operation;
      SendDebugMessage(u"GenNewKey Start");
      // A container recorded in the system store cannot name a new key.
      if (cx::UpperText(ids.aContainerNameLocation) == u"SYS_REF") ids.aContainerNameLocation = Oid16(TSubjectAttr::CN);
      const int32_t r =
          wrapper->GenerateNewKeysForCurrentUser(aNewUID, params, ids, lastOp, keyReq, aNewSubject, request, report,
                                                 &fresh.Container);
      aTokenID = params.TokenID;
      aTokenError = params.TokenErrorCode;
      if (r != 0) return r;
    }
    std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
    if (aRawRequest) {
      const size_t n = std::min(request.size(), size_t(aCapacity) - 1);
      std::memcpy(aOutput, request.data(), n);
      aOutput[n] = '\0';
    } else {
      if (const int32_t r = GetCurrentUID(current.data())) return r;
      int32_t length = 0;
      if (const int32_t r = PreparePublicKeyTransferByBuffer(current.data(), aOutput, aCapacity, true, request.data(),
                                                             int32_t(request.size()), u"new.req", length))
        return r;
    }
    SendDebugMessage(u"InternalRemoteGenerateStart - PublicKeyTransfer is " + plat::AnsiToUtf16(aOutput));
    if (!cx::TrimText(Param(kParamUserCertFile)).empty()) {
      // The next-key report beside the correspondents, named as GetReport
      // reads it.
      if (GetCurrentUID(current.data()) != 0) return CX_CAPI_WRITE_REPORT_FAILED;
      const std::u16string name = NewKeyReportFileNameOf(current.data());
      if (name.empty()) return CX_CAPI_WRITE_REPORT_FAILED;
      const std::u16string file = ExpandRootDir(Param(kParamAbonentsDir)) + name;
      if (!WriteBufferToFile(file, report.data(), int32_t(report.size() * sizeof(char16_t))))
        return CX_CAPI_WRITE_REPORT_FAILED;
    }
    fresh.Delivered = true;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::RemoteGenerateStart(char* aPublicKeyTransfer) {
  std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
  if (const int32_t r = GetCurrentUID(current.data())) return r;
  std::string tokenID;
  return InternalRemoteGenerateStart(aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1, tokenID, false, false,
                                     current.data(), FLastTokenError);
}

int32_t TCryptoAPI20Engine::RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) {
  std::u16string line = u"RGStartEX: ";
  for (int32_t i = 0; i < 26; ++i) line += u"\n\r" + Dec(i + 1) + u": " + Param(i);
  SendDebugMessage(line);
  const int32_t step = aStep;
  aStep = 1;
  std::u16string newUID;
  const std::u16string uidLocation = cx::UpperText(Param(kParamUserUIDLocation));
  if (uidLocation != u"SN" && uidLocation != u"QZK_SN" &&
      cx::UpperText(UIDLocationToOID(Param(kParamContainerNameLocation))) != u"CCERT") {
    std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
    if (const int32_t r = GetCurrentUID(current.data())) return r;
    if (!current[0]) return CX_CAPI_UID_NOT_IN_CERT;
    newUID = aNewUID && *aNewUID ? std::u16string(aNewUID) : StripTimeStamp(current.data()) + CurrentTimeStamp();
  } else {
    // Serial-number UIDs and CCERT containers: a name from the current
    // certificate's common name.
    TCryptoAPI20_DLL* wrapper = nullptr;
    if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
    TPubKeyIdentifiers ids;
    FillPubKeyIdentifiers(ids);
    std::u16string cn;
    if (const int32_t r =
            GuardedOp(u"RemoteGenerateStartEx", [&]() -> int32_t { return wrapper->GetCurrentCertCN(ids, cn); }))
      return r;
    if (cn.empty()) return CX_CAPI_UID_NOT_IN_CERT;
    newUID = MakeTimeStampedName(cn);
  }
  std::string tokenID;
  return InternalRemoteGenerateStart(aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1, tokenID, step == 20,
                                     step == 10, newUID, FLastTokenError);
}

// ---- Finish -----------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::InternalRemoteGenerateFinish(char* aPublicKeyTransfer, bool aRawCertificate) {
  // From inside a host callback under the key lock (the password request of
  // a key load), the finish would replace the key and the certificate under
  // the load it interrupts, which then puts the old key in the cache beside
  // the new certificate: it answers at once and changes nothing.
  if (CalledBackUnderOwnLock(KeyLock())) {
    SendDebugMessage(u"RemoteGenerateFinish - refused inside a password request of a key load");
    return CX_CAPI_NESTED_CALL;
  }
  if (cx::UpperText(Param(kParamContainerNameLocation)) == u"SYS_REF") return CX_CAPI_SYS_REF_NOT_SUPPORTED;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  ids.aVerifyCert = ids.aVerifyCertOnSign;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  if (!aPublicKeyTransfer) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  std::vector<uint8_t> cert;
  if (aRawCertificate) {
    cert.assign(aPublicKeyTransfer, aPublicKeyTransfer + std::strlen(aPublicKeyTransfer));
    std::u16string uid;
    const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
    if (const int32_t r = GuardedOp(u"RemoteGenerateFinish", [&]() -> int32_t {
          return wrapper->GetUIDFromCertBuffer(cert.data(), int32_t(cert.size()), location.c_str(), uid);
        }))
      return r;
  } else {
    cx::transfer::TBlockFields block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
    cert = std::move(block.Data);
  }
  if (cert.empty()) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
  if (const int32_t r = GetCurrentUID(current.data())) return r;
  return GuardedOp(u"RemoteGenerateFinish", [&]() -> int32_t {
    TKeyOperation operation;
    const int32_t length = int32_t(cert.size());
    if (const int32_t r = wrapper->CheckNewKeyReady(cert.data(), length, ids)) return r;
    const bool abonentsMY = cx::UpperText(Param(kParamAbonentsDir)) == u"MY";
    if (abonentsMY)
      if (const int32_t r = wrapper->IncludeCertificateBuffer(cert.data(), length, ids)) return r;
    // The folders and the own certificate file; any failure is 6.
    const int32_t written = [&]() -> int32_t {
      try {
        const std::u16string caParam = Param(kParamCACertDir);
        if (!caParam.empty() && cx::UpperText(caParam) != u"ROOT" &&
            !RewriteFolder(ExpandRootDir(caParam), [&](const std::u16string& aFresh) {
              TPubKeyIdentifiers fresh = ids;
              fresh.aCACertificate = aFresh;
              wrapper->SaveCACertificatesToDisk(fresh);
              return true;
            }))
          return CX_CAPI_FILE_OPERATION;
        const std::u16string abParam = Param(kParamAbonentsDir);
        if (!abParam.empty() && !abonentsMY &&
            !RewriteFolder(ExpandRootDir(abParam), [&](const std::u16string& aFresh) {
              TPubKeyIdentifiers fresh = ids;
              fresh.aAbonentCertPath = aFresh;
              wrapper->SaveAbonentsCertificatesToDisk(fresh);
              return true;
            }))
          return CX_CAPI_FILE_OPERATION;
        if (!ids.aCRLPath.empty() && !RewriteFolder(ids.aCRLPath, [&](const std::u16string& aFresh) {
              wrapper->SaveCRLsToDisk(aFresh);
              return true;
            }))
          return CX_CAPI_FILE_OPERATION;
        const std::u16string own = ids.aCurrentUserCertificate;
        if (own.empty()) return 0;
        const size_t cut = own.find_last_of(u"/\\");
        const std::u16string dir = cut == std::u16string::npos ? std::u16string() : own.substr(0, cut + 1);
        if (plat::FileExists(own)) {
          // The old certificate is kept under its UID's name.
          std::u16string uid;
          if (wrapper->GetUIDFromCertFile(own, ids.aUIDLocation, uid) == 0) {
            std::u16string keep = dir + CertFileNameOf(uid);
            if (cx::SameText(keep, own)) keep = own.substr(0, own.rfind(u'.')) + u".old";
            std::error_code ec;
            fs::remove(plat::ToNativePath(keep), ec);
            if (!CopyFileByStream(own, keep)) return CX_CAPI_FILE_OPERATION;
          }
        } else if (!dir.empty() && !plat::DirectoryExists(dir) && !ForceDirs(dir)) {
          return CX_CAPI_FILE_OPERATION;
        }
        // Written through a temporary file: the old content stays until the
        // new one is complete.
        return WriteBufferToFile(own, cert.data(), length) ? 0 : CX_CAPI_FILE_OPERATION;
      } CX_CATCH_ALL {
        return CX_CAPI_FILE_OPERATION;
      }
    }();
    if (written != 0) return written;
    if (!ids.aCurrentUserCertificate.empty()) {
      wrapper->ClearGlobalObjects();
      if (const int32_t r = wrapper->RemoteGenerateCreateLocalStore(ids)) return r;
      wrapper->ClearGlobalObjects();
    } else {
      wrapper->ClearSecretKeyAndCurrentCert();
      if (const int32_t r = wrapper->LoadSelfCertificate(ids, cert.data(), length)) {
        wrapper->ClearGlobalObjects();
        return r;
      }
      if (const int32_t r = wrapper->RemoteGenerateCreateLocalStore(ids)) return r;
    }
    return 0;
  });
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinish(char* aPublicKeyTransfer) {
  return InternalRemoteGenerateFinish(aPublicKeyTransfer, false);
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  const int32_t result = InternalRemoteGenerateFinish(aPublicKeyTransfer, aStep == 20);
  aStep = 1;
  return result;
}

// ---- Export 11 and 39 ------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  constexpr int32_t kRequestRoom = 6200;
  int32_t answer = 0;
  if (!cx::CheckCallerRoom(CX_CAPI_BUFFER_TOO_SMALL, kRequestRoom, aData, aDataSize, answer)) return answer;
  return GuardedOp(u"ExportRequestForNewKey", [&]() -> int32_t {
    std::string request, tokenID;
    // A request that is not handed out takes its new container with it.
    TNewKeyContainerGuard fresh;
    if (cx::TrimText(Param(kParamCryptoProvider)) == u"Tumar CSP") {
      std::vector<char> buffer(kRequestRoom, 0);
      if (const int32_t r = InternalRemoteGenerateStart(buffer.data(), kRequestRoom, tokenID, true, false, u"",
                                                        FLastTokenError))
        return r;
      request = buffer.data();
      if (const int32_t r = MakePKSC7FromPKCS10(request)) return r;
    } else {
      if (const int32_t r = GenerateNewKeyInternal(request, tokenID, &fresh.Container)) return r;
    }
    if (aFlags & 2) {
      if (FLastTokenError != 0) return CX_CAPI_TOKEN_SERIAL_UNREADABLE;
      request = JoinBase64Parts(tokenID, request.data(), int32_t(request.size()));
    }
    // The whole request and its zero byte, or the size it needs.
    if (request.size() + 1 > size_t(aDataSize)) {
      aDataSize = int32_t(request.size()) + 1;
      return CX_CAPI_BUFFER_TOO_SMALL;
    }
    std::memcpy(aData, request.data(), request.size());
    static_cast<char*>(aData)[request.size()] = '\0';
    aDataSize = int32_t(request.size());
    fresh.Delivered = true;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportKeyGenParams(int32_t /*aDataType*/, void* aParamData, int32_t aParamDataSize,
                                               int32_t /*aFlags*/, void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_PARAMETERS;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  if (const auto answer = cx::CheckFixedRoom({2048}, aData, aDataSize)) return *answer;
  return GuardedOp(u"ExportKeyGenParams", [&]() -> int32_t {
    // The parameter names by internal index; a flavour's shorter list lacks
    // two entries before "Key gen - Common name".
    std::vector<std::u16string> names(kCapiParamCount);
    const size_t missing = size_t(kCapiParamCount) - FParamNames.size();
    for (size_t i = missing; i < names.size(); ++i) names[i] = FParamNames[i - missing];
    std::string info;
    if (const int32_t r = wrapper->GetCertKeyGenParams(aParamData, aParamDataSize, names, ids, info)) return r;
    return cx::ReturnText(cx::TTextRule{CX_CAPI_BAD_PARAMETERS, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter},
                          info, aData, aDataSize);
  });
}

}  // namespace capi
