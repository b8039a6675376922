// Certificate stores of the provider context: the own certificate, the
// abonents', the CA certificates and the CRLs read from the parameters'
// files and folders; lookups by UID and verification against CAs and CRLs.
#include <ctime>
#include <string>
#include <vector>

#include "CxExcept.h"
#include "RGenUtil.h"
#include "ossl_h.h"

namespace ossl {

namespace {

constexpr char kSelfUserUID[] = "SELF_USER_UID";

template <class F>
F Need(F f) {
  if (!f) throw Exception(u"OpenSSL function is not bound");
  return f;
}

// Copies of certificates and CRLs, freed when the scope ends.
struct TCopies {
  TOpenSSL_DLL& Lib;
  std::vector<X509*> Certs;
  std::vector<X509_CRL*> CRLs;
  ~TCopies() {
    for (X509* c : Certs) Lib.FX509_free(c);
    for (X509_CRL* c : CRLs) Lib.FX509_CRL_free(c);
  }
};

}  // namespace

void TOpenSSL_DLL::ClearCertStores() {
  if (!FAbonentsDirName.empty()) {
    for (auto& [uid, cert] : FDerAbonentsCert) FX509_free(cert);
    FDerAbonentsCert.clear();
    FAbonentsDirName.clear();
  }
  if (!FCADirName.empty()) {
    for (auto& [key, cert] : FCACerts) FX509_free(cert);
    FCACerts.clear();
    FCADirName.clear();
  }
  for (auto& [name, crl] : FCRLs) FX509_CRL_free(crl);
  FCRLs.clear();
  FCRLDirName.clear();
}

int32_t TOpenSSL_DLL::SyncCertStores(const TOSSLParam& aParam) {
  if (aParam.AbonentsDirName == FAbonentsDirName && aParam.CADirName == FCADirName &&
      aParam.CRLDirName == FCRLDirName && aParam.SelfCertFilename == FSelfCertFilename)
    return CX_SSL_OK;
  ClearCertStores();
  if (!aParam.SelfCertFilename.empty()) {
    FSelfCertFilename.clear();
    if (FSelfCertificate) FX509_free(FSelfCertificate);
    int32_t code = CX_SSL_OK;
    FSelfCertificate = LoadCertificateFromFile(aParam.SelfCertFilename, code);
    if (!FSelfCertificate) return code;
    FSelfCertFilename = aParam.SelfCertFilename;
  }
  auto add = [&](std::map<std::string, X509*>& aList, X509* aCert) -> bool {
    std::string uid;
    if (GetCertUID(aCert, uid) != CX_SSL_OK) return false;
    auto [at, fresh] = aList.emplace(uid, aCert);
    if (!fresh) {
      FX509_free(at->second);
      at->second = aCert;
    }
    return true;
  };
  if (FSelfCertificate) {
    X509* copy = Need(FX509_dup)(FSelfCertificate);
    if (!copy || !add(FDerAbonentsCert, copy)) {
      if (copy) FX509_free(copy);
      return CX_SSL_BAD_CERT_FORMAT;
    }
  }
  auto readFolder = [&](const std::u16string& aDir, std::map<std::string, X509*>& aList) {
    std::vector<std::u16string> files;
    FindFilesByExt(aDir, u"cer", files, true);
    for (const std::u16string& f : files) {
      int32_t code = CX_SSL_OK;
      X509* cert = LoadCertificateFromFile(f, code);
      if (cert && !add(aList, cert)) FX509_free(cert);
    }
  };
  if (FAbonentsDirName.empty() && !aParam.AbonentsDirName.empty()) {
    readFolder(aParam.AbonentsDirName, FDerAbonentsCert);
    FAbonentsDirName = aParam.AbonentsDirName;
  }
  if (FCADirName.empty() && !aParam.CADirName.empty()) {
    readFolder(aParam.CADirName, FCACerts);
    FCADirName = aParam.CADirName;
  }
  if (FCRLDirName.empty() && !aParam.CRLDirName.empty()) {
    std::vector<std::u16string> files;
    FindFilesByExt(aParam.CRLDirName, u"crl", files, true);
    for (const std::u16string& f : files) {
      int32_t code = CX_SSL_OK;
      if (X509_CRL* crl = LoadCRLFromFile(f, code)) {
        auto [at, fresh] = FCRLs.emplace(f, crl);
        if (!fresh) FX509_CRL_free(crl);
      }
    }
    FCRLDirName = aParam.CRLDirName;
  }
  return CX_SSL_OK;
}

X509* TOpenSSL_DLL::GetCertificateByUID(const TOSSLParam& aParam, const std::string& aUID,
                                        bool aCheck, int32_t& aCode) {
  if (aUID.empty()) {
    aCode = CX_SSL_BAD_UID;
    return nullptr;
  }
  X509* copy = nullptr;
  {
    std::lock_guard<std::mutex> lock(FOtherCertSection);
    aCode = SyncCertStores(aParam);
    if (aCode != CX_SSL_OK) return nullptr;
    X509* found = nullptr;
    if (aUID == kSelfUserUID) {
      found = FSelfCertificate;
    } else if (auto at = FDerAbonentsCert.find(aUID); at != FDerAbonentsCert.end()) {
      found = at->second;
    }
    if (!found) {
      aCode = CX_SSL_UID_NOT_IN_ABONENTS;
      return nullptr;
    }
    copy = ShareCertificate(found);
    if (!copy) {
      aCode = LibraryFailure(CX_SSL_CERT_DUP_FAILED);
      return nullptr;
    }
  }
  if (aCheck) {
    aCode = VerifyCertificate(copy);
    if (aCode != CX_SSL_OK) {
      FX509_free(copy);
      return nullptr;
    }
  }
  aCode = CX_SSL_OK;
  return copy;
}

int32_t TOpenSSL_DLL::GetSelfSN(const TOSSLParam& aParam, std::string& aUID) {
  aUID.clear();
  if (aParam.SVMode == u"5") return CX_SSL_OK;
  int32_t code = CX_SSL_OK;
  X509* self = GetCertificateByUID(aParam, kSelfUserUID, false, code);
  if (!self) return code;
  code = GetCertUID(self, aUID);
  FX509_free(self);
  return code;
}

bool TOpenSSL_DLL::IsCRLSignedByCA(X509_CRL* aCRL, const std::vector<X509*>& aCAs) {
  X509_NAME* issuer = Need(FX509_CRL_get_issuer)(aCRL);
  for (X509* ca : aCAs) {
    if (Need(FX509_NAME_cmp)(Need(FX509_get_subject_name)(ca), issuer) != 0) continue;
    EVP_PKEY* key = Need(FX509_get_pubkey)(ca);
    if (!key) return false;
    const bool ok = Need(FX509_CRL_verify)(aCRL, key) > 0;
    FEVP_PKEY_free(key);
    LastOpenSSLError();
    return ok;
  }
  return false;
}

bool TOpenSSL_DLL::IsRevoked(X509* aCert, const std::vector<X509_CRL*>& aCRLs,
                             const std::vector<X509*>& aCAs) {
  std::string uid;
  if (GetCertUID(aCert, uid) != CX_SSL_OK || uid.empty()) return false;
  X509_NAME* certIssuer = Need(FX509_get_issuer_name)(aCert);
  const time_t now = std::time(nullptr);
  for (X509_CRL* crl : aCRLs) {
    if (Need(FX509_NAME_cmp)(Need(FX509_CRL_get_issuer)(crl), certIssuer) != 0) continue;
    if (!IsCRLSignedByCA(crl, aCAs)) continue;
    auto* revoked = reinterpret_cast<OPENSSL_STACK*>(Need(FX509_CRL_get_REVOKED)(crl));
    const int count = revoked ? Need(Fsk_num)(revoked) : 0;
    for (int i = 0; i < count; ++i) {
      auto* entry = static_cast<X509_REVOKED*>(Need(Fsk_value)(revoked, i));
      const ASN1_INTEGER* serial = Need(FX509_REVOKED_get0_serialNumber)(entry);
      const int len = serial ? Need(FASN1_STRING_length)(serial) : 0;
      std::string entryUID;
      if (len > 0) BufferToHexAnsi(Need(FASN1_STRING_get0_data)(serial), len, 255, entryUID, 255);
      if (entryUID != uid) continue;
      // The revocation time as an ASN.1 time (UTCTime or GeneralizedTime)
      // against the current time: revoked once it has passed.
      const ASN1_TIME* when = Need(FX509_REVOKED_get0_revocationDate)(entry);
      if (when && Need(FASN1_TIME_cmp_time_t)(when, now) <= 0) return true;
    }
  }
  return false;
}

int32_t TOpenSSL_DLL::VerifyCertificate(X509* aCert) {
  struct TStore {
    TOpenSSL_DLL& Lib;
    X509_STORE* Store;
    X509_STORE_CTX* Ctx;
    ~TStore() {
      if (Ctx) Lib.FX509_STORE_CTX_free(Ctx);
      if (Store) Lib.FX509_STORE_free(Store);
    }
  } s{*this, Need(FX509_STORE_new)(), Need(FX509_STORE_CTX_new)()};
  if (!s.Store || !s.Ctx) return LibraryFailure(CX_SSL_NO_MEMORY);
  TCopies copies{*this, {}, {}};
  {
    std::lock_guard<std::mutex> lock(FOtherCertSection);
    for (auto& [key, ca] : FCACerts) {
      X509* c = ShareCertificate(ca);
      if (!c) return LibraryFailure(CX_SSL_NO_MEMORY);
      copies.Certs.push_back(c);
    }
    for (auto& [name, crl] : FCRLs) {
      X509_CRL* c = Need(FX509_CRL_dup)(crl);
      if (!c) return LibraryFailure(CX_SSL_NO_MEMORY);
      copies.CRLs.push_back(c);
    }
  }
  for (X509* c : copies.Certs) Need(FX509_STORE_add_cert)(s.Store, c);
  for (X509_CRL* c : copies.CRLs) Need(FX509_STORE_add_crl)(s.Store, c);
  LastOpenSSLError();  // a certificate added twice is no failure
  if (Need(FX509_STORE_CTX_init)(s.Ctx, s.Store, aCert, nullptr) != 1)
    return LibraryFailure(CX_SSL_CERT_UNCHECKABLE);
  Need(FX509_STORE_CTX_set_flags)(s.Ctx, X509_V_FLAG_CB_ISSUER_CHECK);
  if (Need(FX509_STORE_CTX_set_purpose)(s.Ctx, 0) != 1)
    return LibraryFailure(CX_SSL_CERT_UNCHECKABLE);
  if (Need(FX509_verify_cert)(s.Ctx) <= 0) {
    const int e = Need(FX509_STORE_CTX_get_error)(s.Ctx);
    LastOpenSSLError();
    return e ? CX_SSL_VERIFY_BASE - e : CX_SSL_CERT_UNCHECKABLE;
  }
  return IsRevoked(aCert, copies.CRLs, copies.Certs) ? CX_SSL_CERT_REVOKED : CX_SSL_OK;
}

}  // namespace ossl
