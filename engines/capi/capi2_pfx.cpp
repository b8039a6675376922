// PFX (PKCS#12) files turned into key files on disk, and the password of
// key files changed. Both hold the key in a context of memory only, write
// it out as key files and let the context go on every way out, so that a
// decrypted key never reaches the disk and lives on only in the
// password-protected files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "SecureWipe.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {


constexpr char16_t kPfxLog[] = u"TCryptoAPI20_DLL.ExportFromPFX: ";

// A certificate's PEM text written as a file, its folder made when missing;
// nothing for an empty text.
bool WriteCertificateFile(const std::u16string& aFile, const std::string& aPEM) {
  const std::string text(aPEM.c_str());
  if (text.empty()) return true;
  const std::u16string native = plat::NormalizePath(aFile);
  const size_t cut = native.find_last_of(u'/');
  if (cut != std::u16string::npos && cut > 0) ForceDirs(native.substr(0, cut));
  return WriteBufferToFile(aFile, text.data(), int32_t(text.size()));
}

// The mark of an import under way beside the key files it writes
// (<key name>.import): made before the key files and removed when the
// import ends, with its files or after taking them back. The import holds
// it (flock) while it runs, so that a mark nobody holds is left by an
// import that was killed, whose key files no certificate followed.
struct TImportMark {
  std::unique_ptr<TKeyFolderChange> Folder;  // for the folder's lock
  std::string Path;
  int Fd = -1;

  TImportMark() = default;
  TImportMark(const TImportMark&) = delete;
  TImportMark& operator=(const TImportMark&) = delete;

  // Removed under the folder's lock, so that nobody takes it for a killed
  // import's between its removal and its release.
  ~TImportMark() {
    if (Fd < 0) return;
    {
      const TKeyFolderChange::TLock lock(*Folder);
      ::unlink(Path.c_str());
    }
    ::close(Fd);
  }
};

// Claims the key name aName in the key folder for this import: the key
// files a killed import of the same key left go; another import of it at
// work refuses this one (NTE_EXISTS, as its files would).
int32_t ClaimKeyName(const std::u16string& aKeyPath, const std::u16string& aName, TImportMark& aMark) {
  if (!ForceDirs(plat::NormalizePath(aKeyPath), 0700)) return CX_CAPI_WRITE_SECRET_KEY_FAILED;
  aMark.Folder = std::make_unique<TKeyFolderChange>(aKeyPath, aName);
  const TKeyFolderChange::TLock lock(*aMark.Folder);
  const std::string path = plat::ToNativePath(KeyFilePath(aKeyPath, aName + u".import"));
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return int32_t(NTE_EXISTS);
    }
    SendDebugMessage(kPfxLog + std::u16string(u"ProcessCert - key files of an interrupted import removed: ") +
                     aName);
    for (const char16_t* ext : {u".key", u".mk"}) {
      const std::string file = plat::ToNativePath(KeyFilePath(aKeyPath, aName + ext));
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        ::close(fd);
        return CX_CAPI_WRITE_SECRET_KEY_FAILED;
      }
    }
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return CX_CAPI_WRITE_SECRET_KEY_FAILED;
    ::flock(fd, LOCK_EX | LOCK_NB);
  }
  aMark.Path = path;
  aMark.Fd = fd;
  return 0;
}

}  // namespace

// ---- PFX import ---------------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::ExportFromPFX(const void* AData, uint32_t ASize, const std::u16string& AKeyPath,
                                        const std::u16string& ACertPath, const std::u16string& AChainPath,
                                        std::u16string& ProvName, std::vector<std::u16string>* AWritten) {
  ProvName.clear();
  // The files this import makes are taken back when it fails, so that it
  // can be made again; a file it replaced stays as it is now. The marks of
  // its key names go last.
  struct TTakeBack {
    std::vector<std::unique_ptr<TImportMark>> Marks;
    std::vector<std::string> Files;
    bool Keep = false;
    ~TTakeBack() {
      if (!Keep)
        for (const std::string& f : Files) std::remove(f.c_str());
    }
  } takeBack;
  const auto Wrote = [&](const std::u16string& aFile, bool aNew) {
    if (AWritten) AWritten->push_back(aFile);
    if (aNew) takeBack.Files.push_back(plat::ToNativePath(aFile));
  };
  const auto Absent = [](const std::u16string& aFile) { return !plat::FileExists(aFile); };
  const auto Stop = [](const char16_t* aText, int32_t aCode) {
    SendDebugMessage(kPfxLog + std::u16string(aText));
    return aCode;
  };
  if (!FCrypt32.FPFXImportCertStore) return Stop(u"No PFXImportCertStore!", CX_CAPI_PKCS12_NOT_LOADED);
  CRYPT_DATA_BLOB blob{ASize, static_cast<BYTE*>(const_cast<void*>(AData))};
  if (FCrypt32.FPFXIsPFXBlob && !FCrypt32.FPFXIsPFXBlob(&blob)) return Stop(u"Wrong PFX blob!", CX_CAPI_BAD_PKCS12);
  TSecretU16String password;
  if (AskPfxPassword(password) == kNoPassword || password.Value.empty())
    return Stop(u"No password!", CX_CAPI_BAD_PARAMETERS);
  // The keys are held in memory only (never in a container on disk) until
  // they are written as password-protected key files.
  HCERTSTORE store =
      FCrypt32.FPFXImportCertStore(&blob, password.Value.c_str(), CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
  SecureClear(password.Value);
  if (!store) return LogLastError(u"TCryptoAPI20_DLL.ExportFromPFX - No CertStore");

  // Every container the import made is deleted whatever way this is left:
  // those of processed certificates at once, the rest at the end.
  std::set<std::pair<std::u16string, std::u16string>> deleted;
  const auto DeleteContainer = [&](const TKeyLink& aLink) {
    if (aLink.Container.empty() || !deleted.insert({aLink.Provider, aLink.Container}).second) return;
    HCRYPTPROV gone = 0;
    if (!FAdvapi32.FCryptAcquireContextW(&gone, aLink.Container.c_str(), aLink.Provider.c_str(), aLink.ProvType,
                                         CRYPT_DELETEKEYSET))
      LogLastError(kPfxLog + std::u16string(u"ProcessCert - FCryptAcquireContext delete ") + aLink.Container);
  };
  struct TSweep {
    TCryptoAPI20_DLL& W;
    HCERTSTORE Store;
    const decltype(DeleteContainer)& Delete;
    ~TSweep() {
      for (PCCERT_CONTEXT c = nullptr; (c = W.FCrypt32.FCertEnumCertificatesInStore(Store, c)) != nullptr;) {
        TKeyLink link;
        if (W.ReadKeyLink(c, link, nullptr, nullptr) == 0) Delete(link);
      }
      W.FCrypt32.FCertCloseStore(Store, 0);
    }
  } sweep{*this, store, DeleteContainer};

  bool anyCert = false, anyKey = false;
  int32_t n = 0;
  for (PCCERT_CONTEXT cert = nullptr; (cert = FCrypt32.FCertEnumCertificatesInStore(store, cert)) != nullptr;) {
    anyCert = true;
    ++n;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    if (!FCrypt32.FCryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree)) {
      LogLastError(kPfxLog + std::u16string(u"ProcessCert - FCryptAcquireCertificatePrivateKey"));
      const std::u16string chainFile = AddTrailingBackslash(AChainPath) + u"cert_" + Dec(n) + u".cer";
      const bool fresh = Absent(chainFile);
      if (!WriteCertificateFile(chainFile, CertificateToPEM(cert))) {
        // Without its chain the import is not made.
        SendDebugMessage(kPfxLog + std::u16string(u"ProcessCert - cannot write ") + chainFile);
        FCrypt32.FCertFreeCertificateContext(cert);
        return CX_CAPI_WRITE_CERT_FAILED;
      }
      Wrote(chainFile, fresh);
      continue;
    }
    int32_t result = 0;
    HCRYPTKEY key = 0;
    if (!FAdvapi32.FCryptGetUserKey(prov, spec, &key)) {
      key = 0;
      result = LogLastError(kPfxLog + std::u16string(u"CryptGetUserKey"));
    } else {
      std::u16string keyName;
      const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
      result = GetPkeyThmbPrint(bits.pbData, bits.cbData, keyName);
      if (result != 0) {
        SendDebugMessage(kPfxLog + std::u16string(u"GetPkeyThmbPrint"));
      } else {
        anyKey = true;
        const std::u16string uid = GetUIDFromName(cert->pCertInfo->Subject, Oid16(TSubjectAttr::CN));
        takeBack.Marks.push_back(std::make_unique<TImportMark>());
        result = ClaimKeyName(AKeyPath, keyName, *takeBack.Marks.back());
        if (result == 0) result = ExportKeysInDir(prov, key, true, false, uid, keyName, AKeyPath);
        if (result == 0) {
          // Key files are always new: an existing ".key" file refuses the
          // import.
          Wrote(KeyFilePath(AKeyPath, keyName + u".key"), true);
          Wrote(KeyFilePath(AKeyPath, keyName + u".mk"), true);
          const bool fresh = Absent(ACertPath);
          if (!WriteCertificateFile(ACertPath, CertificateToPEM(cert)))
            result = CX_CAPI_WRITE_CERT_FAILED;
          else
            Wrote(ACertPath, fresh);
        }
      }
    }
    TKeyLink link;
    if (ReadKeyLink(cert, link, u"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName (len)",
                    u"TCryptoAPI20_DLL.ExportFromPFX: ReadProvName") == 0) {
      ProvName = link.Provider;
      SendDebugMessage(kPfxLog + std::u16string(u"ReadProvName = ") + ProvName);
    } else if (prov) {
      // A key held in memory may come without a key link: the name of the
      // provider that holds it.
      DWORD size = 0;
      if (FAdvapi32.FCryptGetProvParam(prov, PP_NAME, nullptr, &size, 0) && size > 0) {
        std::string name(size, '\0');
        if (FAdvapi32.FCryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &size, 0))
          ProvName = plat::AnsiToUtf16(std::string_view(name.c_str()));
      }
    }
    if (key) FAdvapi32.FCryptDestroyKey(key);
    if (callerFree) FAdvapi32.FCryptReleaseContext(prov, 0);
    DeleteContainer(link);
    if (result != 0) {
      FCrypt32.FCertFreeCertificateContext(cert);
      return result;
    }
  }
  if (!anyCert) return Stop(u"No certificates in PFX!", CX_CAPI_BAD_PKCS12);
  if (!anyKey) return Stop(u"No private key in PFX!", CX_CAPI_NO_KEY_IN_PKCS12);
  takeBack.Keep = true;
  return 0;
}

// ---- Password change ----------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                            int32_t InLastLoad) {
  (void)InLastReq;
  (void)InLastLoad;
  if (!cx::StartsText(u"DISK:", PubKeyIdent.aContainerNameLocation)) return CX_CAPI_NO_PASSWORD_CHANGE;
  TCertHolder holder(FCrypt32);
  if (const int32_t r = GetSelfCertificate(PubKeyIdent, false, holder.Cert)) return r;
  PCCERT_CONTEXT cert = holder.Cert;

  std::u16string keyDir;
  if (const int32_t r = GetContainerNameFromCert(cert, PubKeyIdent, keyDir)) return r;
  std::u16string keyName;
  const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (const int32_t r = GetPkeyThmbPrint(bits.pbData, bits.cbData, keyName)) return r;
  const std::u16string uid = GetUIDFromName(cert->pCertInfo->Subject, Oid16(TSubjectAttr::CN));

  // The key files as this change begins from them: its commit is made only
  // while they are still these, so that of two changes at once the one
  // that commits first wins and the other leaves its files alone.
  TKeyFolderChange change(keyDir, keyName);
  TSecretString start;
  {
    const TKeyFolderChange::TLock lock(change);
    change.Recover(TKeyFolderChange::kStaleSeconds);
    change.RemoveWorkFolders();
    change.ReadPair(start);
  }

  // The key goes into a temporary context (the current password asked),
  // which is let go again on every way out.
  std::u16string container = keyDir;
  HCRYPTPROV prov = 0;
  uint32_t spec = 0;
  if (const int32_t r = AcquireContextForSign(cert, true, container, prov, spec, true)) return r;
  struct TTemporary {
    TCryptoAPI20_DLL& W;
    HCRYPTPROV& Prov;
    const std::u16string& Name;
    ~TTemporary() {
      W.FAdvapi32.FCryptReleaseContext(Prov, 0);
      HCRYPTPROV gone = 0;
      if (!W.FAdvapi32.FCryptAcquireContextW(&gone, Name.c_str(), W.FProviderName.c_str(), W.FProviderType,
                                             CRYPT_DELETEKEYSET))
        LogLastError(u"SetKeyNewPassword - Delete keys");
    }
  } temporary{*this, prov, container};
  HCRYPTKEY key = 0;
  if (!FAdvapi32.FCryptGetUserKey(prov, spec, &key)) return LogLastError(u"SetKeyNewPassword - FCryptGetUserKey");

  // The new files go into a work folder of this change's own (the new
  // password asked, without the lock) and switch in with one commit under
  // the lock, so that a kill at any moment leaves the old or the new pair
  // whole (the next use of the folder finishes a committed change).
  std::u16string work;
  {
    const TKeyFolderChange::TLock lock(change);
    work = change.MakeWorkFolder();
  }
  int32_t result = work.empty() ? CX_CAPI_WRITE_SECRET_KEY_FAILED
                                : ExportKeysInDir(prov, key, true, true, uid, keyName, work);
  if (result == 0) {
    const TKeyFolderChange::TLock lock(change);
    if (!change.Commit(start)) result = CX_CAPI_FILE_OPERATION;
  }
  if (!FAdvapi32.FCryptDestroyKey(key)) LogLastError(u"SetKeyNewPassword - FCryptDestroyKey");
  return result;
}

}  // namespace capi
