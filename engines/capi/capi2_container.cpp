// Key containers and the platform's personal store "MY": the containers of
// the provider (those whose key matches a certificate), the certificate a
// container keeps with its key, certificates installed in "MY" with the key
// link to their container, the certificate written into the current
// container, the user's key container deleted after the host confirmed it,
// the provider's version and the key name of a certificate.
#include <cstring>
#include <vector>

#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {



}  // namespace

// Reads the certificate's key-provider link in two calls: the first asks only for the size, and
// the second fills a buffer of that size. On any failure the link stays empty, because it is reset
// first.
int32_t TCryptoAPI20_DLL::ReadKeyLink(PCCERT_CONTEXT aCert, TKeyLink& aLink, const char16_t* aLenText,
                                      const char16_t* aText) {
  aLink = TKeyLink{};
  DWORD size = 0;
  const auto Failed = [](const char16_t* aWhat) {
    // With a text, the failure is logged and the logged code is returned. Without one, the last
    // error is returned, or 1 when it is 0, so a failure never reads as success.
    return aWhat ? LogLastError(aWhat) : int32_t(plat::GetLastError() ? plat::GetLastError() : 1);
  };
  if (!FCrypt32.FCertGetCertificateContextProperty(aCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return Failed(aLenText);
  // The buffer is made of 64-bit words so the structure and its pointers are aligned, and it
  // rounds up past the reported size. For example, size 100 gives 13 words, which is 104 bytes.
  std::vector<uint64_t> block(size / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCertGetCertificateContextProperty(aCert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
    return Failed(aText);
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  // The structure's name strings point into the same buffer, so they are copied into the link
  // before the buffer goes. A null name leaves that field empty.
  if (info->pwszContainerName) aLink.Container = info->pwszContainerName;
  if (info->pwszProvName) aLink.Provider = info->pwszProvName;
  aLink.ProvType = info->dwProvType;
  aLink.KeySpec = info->dwKeySpec;
  return 0;
}

// Without a buffer the certificate stays null, and GetContainerNamesList gets a null certificate.
// A buffer that cannot be parsed returns its error before any listing.
int32_t TCryptoAPI20_DLL::GetContainerNamesListByCert(std::vector<std::u16string>& CNameList, const void* CertBuf,
                                                      int32_t CertSize, uint32_t aFlags) {
  TCertHolder cert(FCrypt32);
  if (CertBuf)
    if (const int32_t r = FCreateCertContextByBuffer(CertBuf, CertSize, cert.Cert)) return r;
  return GetContainerNamesList(CNameList, cert.Cert, aFlags);
}

// Gets the container's key of the given key spec, reads its KP_CERTIFICATE with a size query and
// then a read, and builds a certificate context from those bytes. The key handle is destroyed on
// every path once it was obtained. On 0 the caller owns aCert.
int32_t TCryptoAPI20_DLL::GetCertificateFromContainer(HCRYPTPROV aProv, uint32_t aKeySpec, PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  HCRYPTKEY key = 0;
  if (!FAdvapi32.FCryptGetUserKey(aProv, aKeySpec, &key))
    return LogLastError(u"GetCertificateFromContainer - FCryptGetUserKey ");
  int32_t result = 0;
  DWORD size = 0;
  if (!FAdvapi32.FCryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0)) {
    result = LogLastError(u"GetCertificateFromContainer - FCryptGetKeyParam ");
  } else {
    std::vector<BYTE> der(size, 0);
    if (!FAdvapi32.FCryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &size, 0))
      result = LogLastError(u"GetCertificateFromContainer - FCryptGetKeyParam ");
    else
      result = FCreateCertContextByBuffer(der.data(), int32_t(size), aCert);
  }
  // A failed key destroy overrides any earlier result, even success. A certificate already built
  // is then freed and aCert reset, so the caller never gets a certificate together with an error.
  if (!FAdvapi32.FCryptDestroyKey(key)) {
    result = LogLastError(u"GetCertificateFromContainer - FCryptDestroyKey");
    if (aCert) FCrypt32.FCertFreeCertificateContext(aCert);
    aCert = nullptr;
  }
  return result;
}

int32_t TCryptoAPI20_DLL::ExportCertificates(const std::u16string& ContainerName, std::string& Base64Cert) {
  Base64Cert.clear();
  HCRYPTPROV prov = 0;
  // Flags 0, not CRYPT_SILENT, so the provider may interact with the user while opening the named
  // container.
  if (!FAdvapi32.FCryptAcquireContextW(&prov, ContainerName.c_str(), FProviderName.c_str(), FProviderType, 0))
    return LogLastError(u"ExportCertificates - FCryptAcquireContext ");
  PCCERT_CONTEXT cert = nullptr;
  const int32_t result = GetCertificateFromContainer(prov, KeySpecForAlgorithm(std::string()), cert);
  if (result == 0) {
    Base64Cert = CertificateToPEM(cert);
    // Cuts the text at its first NUL character, so a terminator carried inside the returned string
    // does not end up in Base64Cert.
    Base64Cert.resize(std::strlen(Base64Cert.c_str()));
    FCrypt32.FCertFreeCertificateContext(cert);
  }
  FAdvapi32.FCryptReleaseContext(prov, 0);
  return result;
}

bool TCryptoAPI20_DLL::CertHasEKU(const CERT_INFO& aInfo, const std::string& aOID) {
  const CERT_EXTENSION* ext = nullptr;
  for (DWORD i = 0; i < aInfo.cExtension; ++i)
    if (aInfo.rgExtension[i].pszObjId && std::strcmp(aInfo.rgExtension[i].pszObjId, "2.5.29.37") == 0)
      ext = &aInfo.rgExtension[i];
  if (!ext) return false;
  DWORD size = 0;
  if (!FCrypt32.FCryptDecodeObject(kEncoding, "2.5.29.37", ext->Value.pbData, ext->Value.cbData, 0, nullptr, &size))
    return false;
  std::vector<uint64_t> block(size / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCryptDecodeObject(kEncoding, "2.5.29.37", ext->Value.pbData, ext->Value.cbData, 0, block.data(),
                                   &size))
    return false;
  const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(block.data());
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    const char* id = usage->rgpszUsageIdentifier[i];
    // Empty or null usage identifiers never match, so an empty aOID cannot match through them.
    if (id && *id && aOID == id) return true;
  }
  return false;
}

// Every OID must be present. An empty list gives true, and the first missing OID stops the check.
bool TCryptoAPI20_DLL::CertHasAllEKUs(const CERT_INFO& aInfo, const std::vector<std::u16string>& aOIDs) {
  for (const std::u16string& oid : aOIDs)
    if (!CertHasEKU(aInfo, plat::Utf16ToAnsi(oid))) return false;
  return true;
}

// aInstalled becomes true only when the certificate is newly added. A certificate already in "MY"
// returns 0 with aInstalled still false, and callers tell the two cases apart by that flag.
int32_t TCryptoAPI20_DLL::InstallCertWithKeyInMyStore(const std::u16string& aContainer, uint32_t aKeySpec,
                                                      bool& aInstalled, PCCERT_CONTEXT aCert) {
  aInstalled = false;
  SendDebugMessage(u"InstallCertWithKeyInMyStore - Start: " + aContainer + u" " + FProviderName);
  // A fresh context of the certificate's bytes, so that nothing but the key
  // link (no key context of a cached key) goes into the store.
  TCertHolder cert(FCrypt32);
  cert.Cert = FCrypt32.FCertCreateCertificateContext(kEncoding, aCert->pbCertEncoded, aCert->cbCertEncoded);
  if (!cert.Cert) return LogLastError(u"InstallCertWithKeyInMyStore - FCertCreateCertificateContext");
  // Writable copies are made because the link structure takes non-const string pointers. They must
  // live until the property has been set.
  std::u16string container = aContainer;
  std::u16string provider = FProviderName;
  // The link holds the container, this object's provider and type, flags 0, no provider
  // parameters, and the given key spec.
  CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), FProviderType, 0, 0, nullptr, aKeySpec};
  if (!FCrypt32.FCertSetCertificateContextProperty(cert.Cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link))
    return LogLastError(u"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty");
  SendDebugMessage(u"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty OK: " + aContainer + u" " +
                   FProviderName);
  HCERTSTORE my = FCrypt32.FCertOpenSystemStoreW(FProviderHandle, u"MY");
  if (!my) return LogLastError(u"InstallCertWithKeyInMyStore - FCertOpenSystemStore");
  int32_t result = 0;
  // CERT_FIND_EXISTING matches the same certificate already in the store. The found context is
  // only needed as a yes/no answer, so it is freed at once.
  PCCERT_CONTEXT present = FCrypt32.FCertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_EXISTING, cert.Cert,
                                                                nullptr);
  if (present) {
    FCrypt32.FCertFreeCertificateContext(present);
    SendDebugMessage(u"InstallCertWithKeyInMyStore - cert with container " + aContainer + u" already installed");
  } else if (FCrypt32.FCertAddCertificateContextToStore(my, cert.Cert, CERT_STORE_ADD_ALWAYS, nullptr)) {
    aInstalled = true;
    SendDebugMessage(u"InstallCertWithKeyInMyStore - cert with container " + aContainer + u" installed");
  } else {
    result = LogLastError(u"InstallCertWithKeyInMyStore - FCertAddCertificateContextToStore");
  }
  // Closed on every path that opened it; the earlier returns happen before the open.
  FCrypt32.FCertCloseStore(my, 0);
  return result;
}

// Returns the number of certificates newly installed when that is above 0. It returns 0 when some
// certificate passed the criteria but none was newly installed, and -2 when none passed. The
// current container is opened with flags 0; every other container is opened silently.
int32_t TCryptoAPI20_DLL::InstallCertsInContainerInMY(const std::u16string& aCurrentContainer, uint32_t aKeySpec,
                                                      bool aInstallOnlyCurrent, const std::u16string& aCriteria,
                                                      const std::vector<std::u16string>& aNames) {
  SendDebugMessage(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Start. CurrentContainer=" + aCurrentContainer +
                   u", Criteria=" + aCriteria + u", InstallOnlyCurrent=" + (aInstallOnlyCurrent ? u"True" : u"False"));
  int32_t installed = 0;
  bool processed = false;
  std::vector<std::u16string> oids;
  // An empty decoded list means no key-usage filter: each container's certificate is installed.
  DecodeUIDsToStringList(aCriteria, oids);
  for (const std::u16string& name : aNames) {
    const bool current = !aCurrentContainer.empty() && name == aCurrentContainer;
    const DWORD flags = current ? 0 : CRYPT_SILENT;
    SendDebugMessage(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + name +
                     u", Flags=" + Dec(flags));
    // The debug line is still written for skipped containers. For example, with names {A, B},
    // current A and only-current set, B is logged and then skipped.
    if (aInstallOnlyCurrent && !current) continue;
    HCRYPTPROV prov = 0;
    // Containers that cannot be opened are skipped without logging and do not affect the result.
    if (!FAdvapi32.FCryptAcquireContextW(&prov, name.c_str(), FProviderName.c_str(), FProviderType, flags)) continue;
    TCertHolder cert(FCrypt32);
    if (GetCertificateFromContainer(prov, aKeySpec, cert.Cert) == 0) {
      bool done = false;
      if (!oids.empty()) {
        if (CertHasAllEKUs(*cert.Cert->pCertInfo, oids)) {
          // Counts only a new install. A certificate already installed still marks the container
          // as processed, so the result becomes 0 rather than -2.
          const bool ok = InstallCertWithKeyInMyStore(name, aKeySpec, done, cert.Cert) == 0 && done;
          if (ok) ++installed;
          SendDebugMessage(ok ? u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match and installed"
                              : u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match but NOT installed");
          processed = true;
        } else {
          SendDebugMessage(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY CertKeyUsages not match");
        }
      } else {
        const bool ok = InstallCertWithKeyInMyStore(name, aKeySpec, done, cert.Cert) == 0 && done;
        if (ok) ++installed;
        SendDebugMessage(ok ? u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert installed"
                            : u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert NOT installed");
        processed = true;
      }
    }
    // Released for every context that was acquired, whether or not a certificate was found.
    FAdvapi32.FCryptReleaseContext(prov, 0);
  }
  if (installed > 0) return installed;
  // Example: three containers, one certificate already installed and none new gives 0; no readable
  // or matching certificate gives -2.
  return processed ? 0 : -2;
}

int32_t TCryptoAPI20_DLL::InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent,
                                                      const std::u16string& Criteria) {
  SendDebugMessage(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL - start");
  std::u16string current;
  {
    TCertHolder cert(FCrypt32);
    const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, cert.Cert);
    SendDebugMessage(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetPublicKeyObjects - " + Dec(r));
    if (r == 0) {
      // Any failure leaves the name empty, so no container counts as current and each one is
      // opened silently.
      if (GetContainerNameFromCert(cert.Cert, PubKeyIdent, current) != 0) current.clear();
      SendDebugMessage(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNameFromCert - " + current);
    }
  }
  std::vector<std::u16string> names;
  // A failed listing and an empty list both give -2, the same code the install step uses when
  // nothing was processed.
  if (GetContainerNamesList(names, nullptr, 0) != 0 || names.empty()) return -2;
  SendDebugMessage(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNamesList" + Dec(int64_t(names.size())));
  // Location "CCERT" restricts installing to the current container. If that name is empty, nothing
  // is processed and the result is -2.
  const int32_t result = InstallCertsInContainerInMY(current, KeySpecForAlgorithm(std::string()),
                                                     PubKeyIdent.aContainerNameLocation == u"CCERT", Criteria, names);
  SendDebugMessage(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL InstallCertsInContainerInMY" + Dec(result));
  return result;
}

int32_t TCryptoAPI20_DLL::InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                                int32_t InLastLoad) {
  TSignCertParam param;
  // The signing certificate is obtained first; InitSignParam then fills the container name and key
  // context from it.
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", PubKeyIdent.aVerifyCertOnSign, param.aSignCert))
    return r;
  TCertHolder cert(FCrypt32);
  cert.Cert = param.aSignCert;
  if (const int32_t r = InitSignParam(PubKeyIdent, InLastReq, param, InLastLoad)) return r;
  bool installed = false;
  // The key spec comes from the resolved key context. A certificate already in "MY" also gives 0,
  // because the installed flag is not returned.
  const int32_t result =
      InstallCertWithKeyInMyStore(param.ContainerName, param.aSignKeyContext.dwKeySpec, installed, cert.Cert);
  ReleaseSignParam(param);
  return result;
}

// Writes the certificate's encoding into the current container's key as KP_CERTIFICATE. Errors
// here are raw last-error codes and are not logged.
int32_t TCryptoAPI20_DLL::InstallCertificateToCurrentKeyContainer(const TPubKeyIdentifiers& PubKeyIdent) {
  TCertHolder cert(FCrypt32);
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, cert.Cert)) return r;
  std::u16string container;
  if (const int32_t r = GetContainerNameFromCert(cert.Cert, PubKeyIdent, container)) return r;
  HCRYPTPROV prov = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&prov, container.c_str(), FProviderName.c_str(), FProviderType, 0))
    return int32_t(plat::GetLastError());
  int32_t result = 0;
  const CERT_PUBLIC_KEY_INFO& info = cert.Cert->pCertInfo->SubjectPublicKeyInfo;
  HCRYPTKEY key = 0;
  // The key spec follows the certificate's public-key algorithm; a null algorithm OID is passed as
  // an empty string.
  if (!FAdvapi32.FCryptGetUserKey(prov, KeySpecForAlgorithm(info.Algorithm.pszObjId ? info.Algorithm.pszObjId : ""),
                                  &key)) {
    result = int32_t(plat::GetLastError());
  } else {
    const std::vector<BYTE> der(cert.Cert->pbCertEncoded, cert.Cert->pbCertEncoded + cert.Cert->cbCertEncoded);
    if (!FAdvapi32.FCryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0)) result = int32_t(plat::GetLastError());
    // A later failure overwrites an earlier error code, and the key destroy and context release
    // run regardless.
    if (!FAdvapi32.FCryptDestroyKey(key)) result = int32_t(plat::GetLastError());
  }
  if (!FAdvapi32.FCryptReleaseContext(prov, 0)) result = int32_t(plat::GetLastError());
  return result;
}

// ContainerName is cleared first, so it is empty unless the key check runs to the end. Without
// CheckSKeyReady only the certificate name is fetched.
int32_t TCryptoAPI20_DLL::GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, std::u16string& CertName,
                                               std::u16string& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                                               bool CheckSKeyReady) {
  ContainerName.clear();
  if (const int32_t r = GetCurrentCertName(PubKeyIdent, CertName)) return r;
  if (!CheckSKeyReady) return 0;
  TSignCertParam param;
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, param.aSignCert)) return r;
  TCertHolder cert(FCrypt32);
  cert.Cert = param.aSignCert;
  // The container name is known only after InitSignParam has prepared the signing key, which is
  // why this check can be expensive.
  if (const int32_t r = InitSignParam(PubKeyIdent, InLastReq, param, InLastLoad)) return r;
  ContainerName = param.ContainerName;
  ReleaseSignParam(param);
  return 0;
}

int32_t TCryptoAPI20_DLL::DeleteSelfKey(const TPubKeyIdentifiers& PubKeyIdent,
                                        const cx::THostCallback<TDelKeyRequestFunc>& AskDelKeyRequest, void* aData,
                                        int32_t aSize, int32_t InLastReq, int32_t InLastLoad,
                                        const std::function<void(PCCERT_CONTEXT)>& aDropKey) {
  SendDebugMessage(u"DeleteSelfKey - start");
  // The certificate whose key goes (taken before the key's password is
  // asked): every cache that holds its key lets it go, and for keys on disk
  // it names their files.
  TCertHolder cert(FCrypt32);
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, cert.Cert)) return r;
  std::u16string uid, container;
  // The container comes from the key check, so the key must be reachable before the host is asked.
  if (const int32_t r = GetCurrentCertNameEx(PubKeyIdent, uid, container, InLastReq, InLastLoad, true)) return r;
  SendDebugMessage(u"DeleteSelfKey - Delete key " + uid + u" from " + container);
  if (const cx::THostCallback<TDelKeyRequestFunc>::TUse ask(AskDelKeyRequest);
      ask && ask(container.c_str(), aData, aSize) != 1) {
    SendDebugMessage(u"DeleteSelfKey - delete key " + container + u" not confirmed");
    return 0;
  }
  // The key is erased first and dropped from every cache afterwards: a
  // cache emptied first would let another thread load the key back from
  // what is still there and sign on with it. A load that read the key
  // before it was erased has cached it once the drop gets the key lock, and
  // the drop takes it; a load begun after the erasure finds no key.
  const auto drop = [&] {
    // A given drop function is used alone; otherwise the whole secret-key cache is cleared.
    if (aDropKey)
      aDropKey(cert.Cert);
    else
      ClearSecretKeyCache();
  };
  HCRYPTPROV gone = 0;
  if (cx::StartsText(u"DISK:", PubKeyIdent.aContainerNameLocation)) {
    // Keys on disk live in their files (the container is a temporary copy
    // of a load, gone with the cache as a rule): the key is deleted once
    // its files are erased wherever a load finds them. What a read-only
    // place left of it is the answer.
    std::u16string keyDir;
    // The disk folder is named by the certificate's container name. When that name cannot be
    // found, the erasure counts as not done, while the drop and the keyset delete below still run.
    const int32_t erased = GetContainerNameFromCert(cert.Cert, PubKeyIdent, keyDir) == 0
                               ? EraseDiskKey(cert.Cert, keyDir)
                               : CX_CAPI_DISK_KEY_NOT_ERASED;
    drop();
    if (!FAdvapi32.FCryptAcquireContextW(&gone, container.c_str(), FProviderName.c_str(), FProviderType,
                                         CRYPT_DELETEKEYSET))
      LogLastError(u"DeleteSelfKey - CryptAcquireContext CRYPT_DELETEKEYSET");
    if (erased != 0) {
      SendDebugMessage(u"DeleteSelfKey - key " + uid + u" not erased from " + container + u": " + Dec(erased));
      return erased;
    }
  } else {
    const bool deleted = FAdvapi32.FCryptAcquireContextW(&gone, container.c_str(), FProviderName.c_str(),
                                                         FProviderType, CRYPT_DELETEKEYSET);
    const int32_t failure = deleted ? 0 : LogLastError(u"DeleteSelfKey - CryptAcquireContext CRYPT_DELETEKEYSET");
    drop();
    // The drop runs before a failure is returned, so the cache is emptied even when the keyset
    // could not be deleted.
    if (!deleted) return failure;
  }
  SendDebugMessage(u"DeleteSelfKey - key " + uid + u" deleted from " + container);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetProvVersion(void* pVersion, int32_t& len) {
  HCRYPTPROV prov = 0;
  // A verify context opens no container and is enough to read provider parameters.
  if (!FAdvapi32.FCryptAcquireContextW(&prov, nullptr, FProviderName.c_str(), FProviderType, CRYPT_VERIFYCONTEXT))
    return LogLastError(u"GetProvVersion - CryptAcquireContext");
  int32_t result = 0;
  // len gives the buffer room on entry, with a negative value taken as 0. On return it holds the
  // size the provider reported, so a null or short buffer lets the caller read back the size
  // needed.
  DWORD size = len < 0 ? 0 : DWORD(len);
  if (!FAdvapi32.FCryptGetProvParam(prov, PP_VERSION, static_cast<BYTE*>(pVersion), &size, 0))
    result = LogLastError(u"GetProvVersion - CryptGetProvParam");
  len = int32_t(size);
  FAdvapi32.FCryptReleaseContext(prov, 0);
  return result;
}

// The key name is the hash of the subject public-key bits as text. The same name plus ".key" or
// ".mk" names a key's files on disk.
int32_t TCryptoAPI20_DLL::ExportKeyName(const void* CertBuf, int32_t CertLen, std::u16string& KeyName) {
  KeyName.clear();
  TCertHolder cert(FCrypt32);
  if (const int32_t r = FCreateCertContextByBuffer(CertBuf, CertLen, cert.Cert)) return r;
  const CRYPT_BIT_BLOB& bits = cert.Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  return GetPkeyThmbPrint(bits.pbData, bits.cbData, KeyName);
}

}  // namespace capi
