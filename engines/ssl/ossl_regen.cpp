// Key regeneration of the provider context: a new key and request for the
// subject of the own certificate, and the exchange of the own certificate
// and key once the bank has certified the new key.
#include <cerrno>
#include <cstdio>
#include <string>

#include "CxExcept.h"
#include "KxFiles.h"
#include "RGenUtil.h"
#include "SecureWipe.h"
#include "ossl_h.h"

namespace ossl {

namespace {

constexpr char kSelfUserUID[] = "SELF_USER_UID";
constexpr char16_t kNewKeyFileName[] = u"__newsec.key";
constexpr char16_t kOldCertBackup[] = u"oldcer.cer";

std::u16string FolderOf(const std::u16string& aPath) {
  const size_t at = aPath.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : aPath.substr(0, at + 1);
}

std::u16string WithoutTrailingSeparator(std::u16string aPath) {
  while (aPath.size() > 1 && (aPath.back() == u'\\' || aPath.back() == u'/')) aPath.pop_back();
  return aPath;
}

bool DeleteFileIfAny(const std::u16string& aPath) {
  if (!plat::FileExists(aPath)) return true;
  return std::remove(plat::ToNativePath(aPath).c_str()) == 0;
}

// Moves a file; across file systems by a copy that replaces the target
// whole, then the source removed.
bool MoveFileTo(const std::u16string& aFrom, const std::u16string& aTo) {
  const std::string from = plat::ToNativePath(aFrom), to = plat::ToNativePath(aTo);
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV || !CopyFileByStream(aFrom, aTo)) return false;
  return std::remove(from.c_str()) == 0;
}

}  // namespace

int32_t TOpenSSL_DLL::RegenerateRSAKey(const TOSSLParam& aParam, int32_t aKeyLength,
                                       const std::u16string& aSKDir, std::string& aRequest) {
  aRequest.clear();
  int32_t code = CX_SSL_OK;
  X509* self = GetCertificateByUID(aParam, kSelfUserUID, false, code);
  if (!self) return code;
  // The request asks for a certificate of the same subject.
  code = GenerateKeyAndRequest(FX509_get_subject_name(self), aKeyLength, kNewKeyFileName, aSKDir,
                               aRequest);
  FX509_free(self);
  return code;
}

int32_t TOpenSSL_DLL::ExchangeKeysInCash(const TOSSLParam& aParam, const void* aSelfCert,
                                         int32_t aSelfCertSize,
                                         const std::u16string& aNewKeyPath) {
  std::string uid;
  {
    int32_t code = CX_SSL_OK;
    X509* cert = ReadCertificate(aSelfCert, aSelfCertSize, code);
    if (!cert) return code;
    code = GetCertUID(cert, uid);
    FX509_free(cert);
    if (code != CX_SSL_OK) return code;
  }

  // The new key under the name the key search tries first. The rename
  // replaces a file of that name in one step, so a missing new key file
  // costs no existing key.
  const std::u16string keyFile =
      AddTrailingBackslash(aParam.SKDir) + plat::AnsiToUtf16(uid) + u".key";
  if (keyFile != aNewKeyPath && !plat::FileExists(aNewKeyPath)) return CX_SSL_FILE_WRITE_ERROR;
  if (keyFile != aNewKeyPath && !MoveFileTo(aNewKeyPath, keyFile)) return CX_SSL_FILE_WRITE_ERROR;
  if (!plat::FileExists(keyFile)) return CX_SSL_FILE_WRITE_ERROR;

  const std::u16string& selfFile = aParam.SelfCertFilename;
  std::u16string movedTo;  // where the old own certificate went
  int32_t code = CX_SSL_FILE_WRITE_ERROR;
  {
    std::lock_guard<std::mutex> keyLock(FSKSection);
    std::lock_guard<std::mutex> certLock(FOtherCertSection);
    [&] {
      std::u16string backup;
      if (!selfFile.empty()) {
        backup = FolderOf(selfFile) + kOldCertBackup;
        if (!DeleteFileIfAny(backup)) return;
      }
      if (!aParam.AbonentsDirName.empty() && !selfFile.empty()) {
        const std::u16string dir = WithoutTrailingSeparator(aParam.AbonentsDirName);
        if (!plat::DirectoryExists(dir)) return;
        const int n = GetNextFileNumber(dir, u"c*.cer");
        const std::u16string target =
            AddTrailingBackslash(aParam.AbonentsDirName) + u"c" + plat::Utf8ToUtf16(std::to_string(n)) +
            u".cer";
        if (!MoveFileTo(selfFile, target)) return;
        movedTo = target;
      } else if (!selfFile.empty()) {
        if (!MoveFileTo(selfFile, backup)) return;
        movedTo = backup;
      }
      if (!selfFile.empty() && !WriteBufferToFile(selfFile, aSelfCert, aSelfCertSize)) return;
      // The old key and certificates are forgotten; they are read anew on
      // the next use.
      SecureZero(FDerPrivateKey.data(), FDerPrivateKey.size());
      FDerPrivateKey.clear();
      FDerPrivateKeySize = 0;
      FSKDir.clear();
      ClearCertStores();
      FSelfCertFilename.clear();
      if (FSelfCertificate) FX509_free(FSelfCertificate);
      FSelfCertificate = nullptr;
      code = CX_SSL_OK;
    }();
  }
  // Without an own certificate file the new certificate is held in memory;
  // that takes both locks itself.
  if (code == CX_SSL_OK && selfFile.empty())
    code = IncludeSelfPKeyFromBufferInCash(aParam, aSelfCert, aSelfCertSize);
  if (code != CX_SSL_OK && !movedTo.empty()) {
    DeleteFileIfAny(selfFile);
    MoveFileTo(movedTo, selfFile);
  }
  return code;
}

}  // namespace ossl
