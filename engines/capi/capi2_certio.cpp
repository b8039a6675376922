// Certificates and CRLs handed to the wrapper from memory, the user's own
// certificate from memory, the PEM text of a UID's certificate, and the
// stores written back to folders.
#include <cstring>
#include <vector>

#include "RWSyncs.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "platform/platform.h"

namespace capi {

namespace {



// The file name a UID taken from certificate content may give: only its
// last component after "/", "\\" or ":"; empty when nothing usable is left.
std::u16string SafeNameOf(const std::u16string& aUID) {
  const size_t cut = aUID.find_last_of(u"/\\:");
  std::u16string name = cut == std::u16string::npos ? aUID : aUID.substr(cut + 1);
  if (name == u"." || name == u"..") name.clear();
  return name;
}

// The size passed includes the zero byte that CertificateToPEM appends, so each written .cer or
// .crl file ends with that zero byte.
bool WritePEM(const std::u16string& aFile, const std::string& aPEM) {
  return WriteBufferToFile(aFile, aPEM.data(), int32_t(aPEM.size()));
}

}  // namespace

// The buffer may be DER or PEM/Base64, because FCreateCertContextByBuffer falls back to decoding
// text. This method frees only its own context reference once IncludeCertificateContext has used
// it.
int32_t TCryptoAPI20_DLL::IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen,
                                                   const TPubKeyIdentifiers& PubKeyIdent) {
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = FCreateCertContextByBuffer(aCertBuffer, aCertLen, cert)) return result;
  const int32_t result = IncludeCertificateContext(cert, PubKeyIdent);
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

// Compares the raw subject and issuer name bytes without checking any signature. For example, two
// 0-byte names count as a root, while names of 40 and 41 bytes never do.
bool TCryptoAPI20_DLL::IsRootCACertificate(const void* aCertBuffer, uint32_t aCertBufferLen) {
  PCCERT_CONTEXT cert = nullptr;
  if (FCreateCertContextByBuffer(aCertBuffer, int32_t(aCertBufferLen), cert) != 0 || !cert) return false;
  const CERT_NAME_BLOB& s = cert->pCertInfo->Subject;
  const CERT_NAME_BLOB& i = cert->pCertInfo->Issuer;
  const bool root = s.cbData == i.cbData && (s.cbData == 0 || std::memcmp(s.pbData, i.pbData, s.cbData) == 0);
  FCrypt32.FCertFreeCertificateContext(cert);
  return root;
}

// The context is built outside the lock. When there is no issuer store, nothing is added and the
// result is still 0.
int32_t TCryptoAPI20_DLL::IncludeNewCACertBufferInList(const void* aCertBuffer, uint32_t aCertBufferLen) {
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = FCreateCertContextByBuffer(aCertBuffer, int32_t(aCertBufferLen), cert)) return result;
  {
    TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
    if (FIssuerCertificateStore) AddIssuerCert(u"ROOT", cert);
  }
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

// The certificate goes into the system ROOT store when that store opens, and then into FRootStore,
// or into the imported list when there is no FRootStore.
int32_t TCryptoAPI20_DLL::IncludeNewRootCACertInRootStore(const void* aCertBuffer, uint32_t aCertBufferLen) {
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = FCreateCertContextByBuffer(aCertBuffer, int32_t(aCertBufferLen), cert)) return result;
  const std::u16string uid = GetUIDFromCertContext(cert, u"SN");
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  SendDebugMessage(u"IncludeNewRootCACertInRootStore - Start " + uid);
  int32_t result = 0;
  if (HCERTSTORE root = OpenSystemStore(u"ROOT")) {
    // CERT_STORE_ADD_ALWAYS adds a copy even when the certificate is already in the store. A
    // failure returns at once, after freeing the context.
    if (!FCrypt32.FCertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_ALWAYS, nullptr))
      result = LogLastError(u"IncludeNewRootCACertInRootStore - CertAddCertificateContextToStore1");
    FCrypt32.FCertCloseStore(root, 0);
    if (result != 0) {
      FCrypt32.FCertFreeCertificateContext(cert);
      return result;
    }
  }
  // With no FRootStore, a duplicated reference is kept under "IMPORTED_CA_" plus the UID, and
  // ClearImportedObjects frees it later. A name already listed adds nothing, so a second import of
  // the same UID keeps the first context.
  if (!FRootStore) {
    const std::u16string name = u"IMPORTED_CA_" + uid;
    bool listed = false;
    for (const auto& entry : FImportedCACerts) listed = listed || entry.first == name;
    if (!listed) FImportedCACerts.emplace_back(name, FCrypt32.FCertDuplicateCertificateContext(cert));
    SendDebugMessage(u"IncludeNewRootCACertInRootStore - Cert add to import " + uid);
  } else if (FCrypt32.FCertAddCertificateContextToStore(FRootStore, cert, CERT_STORE_ADD_NEW, nullptr)) {
    SendDebugMessage(u"IncludeNewRootCACertInRootStore - Cert add to root store " + uid);
    FreeChainEngine();
    result = CreateChainEngine();
  }
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

int32_t TCryptoAPI20_DLL::LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer,
                                              int32_t CertBufferSize) {
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  // The old context is released first. If the new buffer cannot be read, FImportedSelfCert is left
  // null and the error is returned.
  if (FImportedSelfCert) FCrypt32.FCertFreeCertificateContext(FImportedSelfCert);
  FImportedSelfCert = nullptr;
  if (const int32_t result = FCreateCertContextByBuffer(CertBuffer, CertBufferSize, FImportedSelfCert)) return result;
  // Only when no current user certificate is named does a differing file certificate get dropped.
  // A matching one is kept.
  if (cx::TrimText(PubKeyIdent.aCurrentUserCertificate).empty() && FFileUserCert &&
      !FCrypt32.FCertCompareCertificate(kEncoding, FFileUserCert->pCertInfo, FImportedSelfCert->pCertInfo))
    ClearSecretKeyAndCurrentCert();
  SendDebugMessage(u"TCryptoAPI20_DLL.LoadSelfCertificate - " +
                   Dec(int64_t(reinterpret_cast<uintptr_t>(FImportedSelfCert))) + u": " +
                   GetUIDFromCertContext(FImportedSelfCert, PubKeyIdent.aUIDLocation));
  return 0;
}

void TCryptoAPI20_DLL::ClearSecretKeyAndCurrentCert() {
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  if (FFileUserCert) FCrypt32.FCertFreeCertificateContext(FFileUserCert);
  FFileUserCert = nullptr;
  // The stores are rebuilt on the next look-up, with the new certificate.
  FUserCertificate.clear();
  PublishLookupView();
}

void TCryptoAPI20_DLL::ClearImportedObjects() {
  // Each context reference held in the three fields is freed and the lists are emptied, so a later
  // import starts from nothing.
  if (FImportedSelfCert) FCrypt32.FCertFreeCertificateContext(FImportedSelfCert);
  FImportedSelfCert = nullptr;
  for (auto& entry : FImportedABCerts) FCrypt32.FCertFreeCertificateContext(entry.second);
  FImportedABCerts.clear();
  for (auto& entry : FImportedCACerts) FCrypt32.FCertFreeCertificateContext(entry.second);
  FImportedCACerts.clear();
}

int32_t TCryptoAPI20_DLL::GetCertificateByUID(const std::u16string& aUID, const TPubKeyIdentifiers& PubKeyIdent,
                                              char* aCertificateBuffer, int32_t& aCertificateBufferSize) {
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = GetPublicKeyObjects(PubKeyIdent, aUID, true, cert)) return result;
  const std::string pem = CertificateToPEM(cert);  // with its zero byte
  FCrypt32.FCertFreeCertificateContext(cert);
  // Callers ask for the size first. A null buffer, or one shorter than the PEM text with its zero
  // byte, gets the needed size and CX_CAPI_BUFFER_TOO_SMALL. For example, a 2000-byte PEM against
  // a 1500-byte buffer sets the size to 2000.
  if (!aCertificateBuffer || aCertificateBufferSize < int32_t(pem.size())) {
    aCertificateBufferSize = int32_t(pem.size());
    return CX_CAPI_BUFFER_TOO_SMALL;
  }
  std::memcpy(aCertificateBuffer, pem.data(), pem.size());
  aCertificateBufferSize = int32_t(pem.size());
  return 0;
}

int32_t TCryptoAPI20_DLL::IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen,
                                           const TPubKeyIdentifiers& PubKeyIdent, const TCRLTakeIn& aTakeIn) {
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  // The public key objects are set up before the CRL is built, so TakeInCRL works on current
  // stores. The buffer must hold one CRL or copies of the very same bytes.
  if (const int32_t result = InitPublicKeyObjects(PubKeyIdent, false)) return result;
  PCCRL_CONTEXT crl = nullptr;
  if (const int32_t result = CreateOneCRLContext(aCRLBuffer, aCRLLen, crl)) return result;
  const int32_t result = TakeInCRL(crl, aTakeIn);
  if (crl) FCrypt32.FCertFreeCRLContext(crl);
  return result;
}

void TCryptoAPI20_DLL::SaveStoreCertsToDir(HCERTSTORE aStore, const std::u16string& aDir,
                                           const std::u16string& aLocation) {
  if (!aStore || aDir.empty()) return;
  // Fallback names use the count of files written so far, so after two successful writes an
  // unnamed certificate becomes cer3.cer. A failed write leaves the number free for the next one.
  int counter = 1;
  const std::u16string dir = AddTrailingBackslash(aDir);
  for (PCCERT_CONTEXT cert = FCrypt32.FCertEnumCertificatesInStore(aStore, nullptr); cert;
       cert = FCrypt32.FCertEnumCertificatesInStore(aStore, cert)) {
    // Two certificates with the same UID map to the same file name, and the later write overwrites
    // the earlier one.
    std::u16string name = SafeNameOf(GetUIDFromCertContext(cert, aLocation));
    if (name.empty()) name = u"cer" + Dec(counter);
    if (WritePEM(dir + name + u".cer", CertificateToPEM(cert))) ++counter;
  }
}

void TCryptoAPI20_DLL::SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  // The user certificate is written first, with cer0 as its fallback name, so a store certificate
  // with the same UID overwrites it afterwards.
  if (FFileUserCert) {
    std::u16string name = SafeNameOf(GetUIDFromCertContext(FFileUserCert, PubKeyIdent.aUIDLocation));
    if (name.empty()) name = u"cer0";
    WritePEM(AddTrailingBackslash(PubKeyIdent.aAbonentCertPath) + name + u".cer", CertificateToPEM(FFileUserCert));
  }
  SaveStoreCertsToDir(FLocalStore, PubKeyIdent.aAbonentCertPath, PubKeyIdent.aUIDLocation);
}

void TCryptoAPI20_DLL::SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  // CA files are named by the "SN" location, the same one used when a root certificate is
  // imported.
  SaveStoreCertsToDir(FRootStore, PubKeyIdent.aCACertificate, u"SN");
}

void TCryptoAPI20_DLL::SaveCRLsToDisk(const std::u16string& DestPath) {
  // Every CRL the wrapper takes in lives in the issuer store.
  if (!FCrypt32.FCertEnumCRLsInStore || DestPath.empty() || !FIssuerCertificateStore) return;
  // Names run crl0.crl, crl1.crl and so on, and a failed write reuses its number.
  int counter = 0;
  const std::u16string dir = AddTrailingBackslash(DestPath);
  for (PCCRL_CONTEXT crl = FCrypt32.FCertEnumCRLsInStore(FIssuerCertificateStore, nullptr); crl;
       crl = FCrypt32.FCertEnumCRLsInStore(FIssuerCertificateStore, crl))
    if (WritePEM(dir + u"crl" + Dec(counter) + u".crl", CRLToPEM(crl))) ++counter;
}

}  // namespace capi
