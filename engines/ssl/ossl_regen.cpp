// Key regeneration of the provider context: a new key and request for the
// subject of the own certificate, and the exchange of the own certificate
// and key once the bank has certified the new key.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "RWSyncs.h"
#include "CxExcept.h"
#include "KxFiles.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "SecureWipe.h"
#include "ossl_h.h"

namespace ossl {

namespace {

constexpr char kRegenSelfUserUID[] = "SELF_USER_UID";
constexpr char16_t kRegenNewKeyFileName[] = u"__newsec.key";
constexpr char16_t kOldCertBackup[] = u"oldcer.cer";

std::u16string RegenFolderOf(const std::u16string& aPath) {
  const size_t at = aPath.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : aPath.substr(0, at + 1);
}

std::u16string WithoutTrailingSeparator(std::u16string aPath) {
  while (aPath.size() > 1 && (aPath.back() == u'\\' || aPath.back() == u'/')) aPath.pop_back();
  return aPath;
}

bool SameBytes(const std::u16string& aA, const std::u16string& aB) {
  std::vector<uint8_t> a, b;
  const bool same = ReadFileToBytes(aA, a) && ReadFileToBytes(aB, b) && a == b;
  SecureZero(a.data(), a.size());
  SecureZero(b.data(), b.size());
  return same;
}

// Gives the key file aFrom the further name aTo, claimed (a file already
// there with other bytes is kept under the next free number): a hard link,
// or across file systems a copy readable by its owner only. aMade tells
// whether aTo was made here, aKeptAs where a file in its way went. False on
// failure.
bool InstallKeyName(const std::u16string& aFrom, const std::u16string& aTo, bool& aMade,
                    std::u16string& aKeptAs) {
  aMade = false;
  aKeptAs.clear();
  const std::string from = plat::ToNativePath(aFrom), to = plat::ToNativePath(aTo);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The same key under that name already (a finish tried before).
    if (plat::FileExists(aTo) && SameBytes(aFrom, aTo)) return true;
    std::u16string keptAs;
    if (!KeepOldFile(aTo, &keptAs)) return false;
    if (!keptAs.empty()) aKeptAs = keptAs;
    int error = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (error != 0 && error != EEXIST) {
      std::vector<uint8_t> bytes;
      if (!ReadFileToBytes(aFrom, bytes)) return false;
      cx::TStagedFile copy(
          to, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
      SecureZero(bytes.data(), bytes.size());
      error = copy.PlaceAs(to);
    }
    if (error == 0) {
      aMade = true;
      return true;
    }
    if (error != EEXIST) return false;
  }
  return false;
}

}  // namespace

int32_t TOpenSSL_DLL::RegenerateRSAKey(const TOSSLParam& aParam, int32_t aKeyLength,
                                       const std::u16string& aSKDir, std::string& aRequest) {
  aRequest.clear();
  int32_t code = CX_SSL_OK;
  X509* self = GetCertificateByUID(aParam, kRegenSelfUserUID, false, code);
  if (!self) return code;
  // The request asks for a certificate of the same subject.
  code = GenerateKeyAndRequest(FX509_get_subject_name(self), aKeyLength, kRegenNewKeyFileName, aSKDir,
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

  // The new key under the name the key search tries first, given as a
  // further name: the new-key file stays until the end, so that a finish
  // that fails or is killed can be run again.
  const std::u16string keyFile =
      AddTrailingBackslash(aParam.SKDir) + plat::AnsiToUtf16(uid) + u".key";
  const bool sameName = plat::ToNativePath(keyFile) == plat::ToNativePath(aNewKeyPath);
  if (!plat::FileExists(aNewKeyPath)) return CX_SSL_FILE_WRITE_ERROR;
  bool keyMade = false;
  std::u16string keyKeptAs;  // where a different key under that name went
  auto restoreKeyName = [&] {
    if (keyMade) ::unlink(plat::ToNativePath(keyFile).c_str());
    if (!keyKeptAs.empty())
      cx::RenameNoReplace(plat::ToNativePath(keyKeptAs), plat::ToNativePath(keyFile));
  };
  if (!sameName && !InstallKeyName(aNewKeyPath, keyFile, keyMade, keyKeptAs)) {
    restoreKeyName();
    return CX_SSL_FILE_WRITE_ERROR;
  }

  const std::u16string& selfFile = aParam.SelfCertFilename;
  const std::string newCert(static_cast<const char*>(aSelfCert), size_t(aSelfCertSize));
  std::string keptCopy;  // the copy of the old own certificate made here
  int32_t code = CX_SSL_FILE_WRITE_ERROR;
  {
    TEngineGuard<TEngineMutex> keyLock(FSKSection);
    TEngineGuard<TEngineMutex> certLock(FOtherCertSection);
    [&] {
      std::vector<uint8_t> old;
      // A finish that ended after the new certificate was written keeps no
      // second copy of it.
      const bool oldIsNew = !selfFile.empty() && ReadFileToBytes(selfFile, old) &&
                            std::string(old.begin(), old.end()) == newCert;
      if (!selfFile.empty() && !oldIsNew) {
        // The old own certificate is copied, never moved: the own
        // certificate file holds one certificate or the other at every
        // moment.
        if (old.empty() && !ReadFileToBytes(selfFile, old)) return;
        const std::string_view oldBytes(reinterpret_cast<const char*>(old.data()), old.size());
        if (!aParam.AbonentsDirName.empty()) {
          const std::u16string dir = WithoutTrailingSeparator(aParam.AbonentsDirName);
          if (!plat::DirectoryExists(dir)) return;
          keptCopy = cx::WriteNumberedFile(NextNumberedNames(dir, u"c", u".cer"), oldBytes, false);
          if (keptCopy.empty()) return;
        } else {
          const std::string backup = plat::ToNativePath(RegenFolderOf(selfFile) + kOldCertBackup);
          if (!cx::SafeWriteFile(backup, oldBytes).Ok()) return;
          keptCopy = backup;
        }
      }
      if (!selfFile.empty() && !cx::SafeWriteFile(plat::ToNativePath(selfFile), newCert).Ok())
        return;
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
  if (code != CX_SSL_OK) {
    // The folder as it was: the copy and the key name made here go, the
    // new-key file stays for the next try.
    if (!keptCopy.empty()) ::unlink(keptCopy.c_str());
    restoreKeyName();
    return code;
  }
  if (!sameName) ::unlink(plat::ToNativePath(aNewKeyPath).c_str());
  return CX_SSL_OK;
}

}  // namespace ossl
