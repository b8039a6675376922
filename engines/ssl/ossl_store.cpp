// Certificate stores of the provider context: the own certificate, the
// abonents', the CA certificates and the CRLs read from the parameters'
// files and folders; lookups by UID and verification against CAs and CRLs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CatchAll.h"
#include "CrlFolder.h"
#include "DbugIntf.h"
#include "RWSyncs.h"
#include "CxExcept.h"
#include "KxFiles.h"
#include "SecureWipe.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "SafeFile.h"
#include "ossl_h.h"
#include "ossl_owned.h"

namespace ossl {

namespace {

constexpr char kSelfUserUID[] = "SELF_USER_UID";
constexpr char kRequestSN[] = "Certificate Request.";
constexpr char kStorePemCertBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kStorePemCertEnd[] = "-----END CERTIFICATE-----";

// The UID of the certificate a file holds; empty when it holds none.
std::string GetCertUIDByFile(TOpenSSL_DLL& aLib, const std::u16string& aFileName) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{aLib.LoadCertificateFromFile(aFileName, code), aLib.FX509_free};
  std::string uid;
  if (cert.P) aLib.GetCertUID(cert.P, uid);
  return uid;
}

// The certificate files of a folder (sub-folders included) whose
// certificate has the UID.
std::vector<std::u16string> CertFilesOfUID(TOpenSSL_DLL& aLib, const std::u16string& aDir,
                                           const std::string& aUID) {
  std::vector<std::u16string> files, found;
  FindFilesByExt(aDir, u"cer", files, true);
  for (const std::u16string& f : files)
    if (GetCertUIDByFile(aLib, f) == aUID) found.push_back(f);
  return found;
}

void RemoveFile(const std::u16string& aFileName) {
  std::error_code ec;
  std::filesystem::remove(plat::ToNativePath(aFileName), ec);
}

// The file name with its extension replaced by ".old".
std::u16string OldFileName(const std::u16string& aFileName) {
  const size_t slash = aFileName.find_last_of(u"\\/");
  const size_t dot = aFileName.find_last_of(u'.');
  const bool hasExt = dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
  return (hasExt ? aFileName.substr(0, dot) : aFileName) + u".old";
}

// The "c<N>.<aExt>" names of a folder (which ends with a separator), from
// its next number upwards.
cx::TNumberedNames NumberedNames(const std::u16string& aDir, const char16_t* aExt) {
  return NextNumberedNames(aDir, u"c", std::u16string(u".") + aExt);
}

// True when both names lead to one file.
bool SameFile(const std::string& aA, const std::string& aB) {
  struct stat a {}, b {};
  return ::stat(aA.c_str(), &a) == 0 && ::stat(aB.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Writes the buffer as a new file under the first free name; the name
// taken, empty on failure.
std::u16string WriteNumbered(const cx::TNumberedNames& aNames, const void* aBuffer,
                             int32_t aSize) {
  if (!aBuffer || aSize < 0) return {};
  const std::string taken = cx::WriteNumberedFile(
      aNames, std::string_view(static_cast<const char*>(aBuffer), size_t(aSize)), false);
  return plat::Utf8ToUtf16(taken);
}

// Replaces the entry of a key (freeing its certificate); true when one was
// there.
bool PutCert(TOpenSSL_DLL& aLib, std::map<std::string, X509*>& aList, const std::string& aKey,
             X509* aCert) {
  auto [at, fresh] = aList.emplace(aKey, aCert);
  if (!fresh) {
    aLib.FX509_free(at->second);
    at->second = aCert;
  }
  return !fresh;
}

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
  for (auto& [name, crls] : FCRLs)
    for (X509_CRL* crl : crls) FX509_CRL_free(crl);
  FCRLs.clear();
  FUnreadableCRLs.clear();
  FCRLDirName.clear();
}

void TOpenSSL_DLL::ReadCRLFolder(const std::u16string& aDir) {
  // The framework's folder reader (cx::ReadCrlFolderFiles) reads every
  // *.crl file of the folder and its sub-folders whole, again while others
  // change the folder, under the folder's shared lock, under whose
  // exclusive form an include retires files. Each CRL of a file is decoded
  // from its own bytes, the ones its dates and scope are read from when it
  // is judged; one the library does not decode is a CRL that cannot be
  // read, as is every CRL the reader could not read.
  std::map<std::string, std::u16string> names;
  const cx::TCrlFolderListing list = [&](const std::string&, bool&) {
    std::vector<std::u16string> found;
    FindFilesByExt(aDir, u"crl", found, true);
    std::vector<std::string> natives;
    for (const std::u16string& name : found) {
      natives.push_back(plat::ToNativePath(name));
      names[natives.back()] = name;
    }
    return natives;
  };
  cx::TCrlFolderOptions options;
  options.SharedLock = true;
  options.Debug = [](const std::string& aLine) { SendDebugMessage(aLine); };
  cx::TCrlFolderRead read = cx::ReadCrlFolderFiles(plat::ToNativePath(aDir), list, options);
  for (cx::TCrlFolderFile& file : read.Files) {
    for (std::string& issuer : file.Content.Unreadable) FUnreadableCRLs.push_back(std::move(issuer));
    std::vector<X509_CRL*> crls;
    for (const std::vector<uint8_t>& der : file.Content.Crls) {
      const unsigned char* p = der.data();
      X509_CRL* crl = Need(Fd2i_X509_CRL)(nullptr, &p, long(der.size()));
      if (crl && p == der.data() + der.size()) {
        crls.push_back(crl);
        continue;
      }
      if (crl) FX509_CRL_free(crl);
      cx::TCrlFacts facts;
      cx::ReadCrlFacts(der.data(), der.size(), facts);
      FUnreadableCRLs.push_back(facts.Issuer);
      SendDebugMessage("CRL the library does not decode in " + file.Native);
    }
    LastOpenSSLError();
    if (crls.empty()) continue;
    auto [at, fresh] = FCRLs.emplace(names[file.Native], std::vector<X509_CRL*>{});
    if (fresh) {
      at->second = std::move(crls);
      continue;
    }
    for (X509_CRL* crl : crls) FX509_CRL_free(crl);
  }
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
    // Every CRL that reads is held, each CRL of a file on its own; which of
    // them count is the CRL judgement's (IndexCountingCRLs).
    ReadCRLFolder(aParam.CRLDirName);
    FCRLDirName = aParam.CRLDirName;
  }
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::SyncCertStoresLocked(const TOSSLParam& aParam) {
  TEngineGuard<TEngineMutex> lock(FOtherCertSection);
  return SyncCertStores(aParam);
}

X509* TOpenSSL_DLL::GetCertificateByUID(const TOSSLParam& aParam, const std::string& aUID,
                                        bool aCheck, int32_t& aCode) {
  if (aUID.empty()) {
    aCode = CX_SSL_BAD_UID;
    return nullptr;
  }
  X509* copy = nullptr;
  // The stores the certificate is checked against are those it was found
  // in, taken together.
  std::shared_ptr<const TVerifyState> state;
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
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
    if (aCheck && !(state = CurrentVerifyState(aCode))) return nullptr;
    copy = ShareCertificate(found);
    if (!copy) {
      aCode = LibraryFailure(CX_SSL_CERT_DUP_FAILED);
      return nullptr;
    }
  }
  if (aCheck) {
    aCode = VerifyCertificateWith(*state, copy, {});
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

bool TOpenSSL_DLL::CRLFacts(X509_CRL* aCRL, cx::TCrlFacts& aFacts, std::string* aDer) {
  // The encoding libcrypto keeps of a decoded CRL is the one it verifies.
  std::string der;
  const int len = Need(Fi2d_X509_CRL)(aCRL, nullptr);
  if (len > 0) {
    der.resize(size_t(len));
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    if (Fi2d_X509_CRL(aCRL, &p) != len) der.clear();
  }
  LastOpenSSLError();
  if (der.empty() || !cx::ReadCrlFacts(reinterpret_cast<const uint8_t*>(der.data()), der.size(), aFacts))
    return false;
  if (aDer) *aDer = std::move(der);
  return true;
}

bool TOpenSSL_DLL::CertFacts(X509* aCert, cx::TCertFacts& aFacts) {
  const int len = aCert ? Need(Fi2d_X509)(aCert, nullptr) : 0;
  if (len <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  return Fi2d_X509(aCert, &p) == len && cx::ReadCertFacts(der.data(), der.size(), aFacts);
}

bool TOpenSSL_DLL::CRLVerifiesWith(X509_CRL* aCRL, X509* aCA) {
  EVP_PKEY* key = Need(FX509_get_pubkey)(aCA);
  if (!key) {
    LastOpenSSLError();
    return false;
  }
  const bool ok = Need(FX509_CRL_verify)(aCRL, key) > 0;
  FEVP_PKEY_free(key);
  LastOpenSSLError();
  return ok;
}

X509* TOpenSSL_DLL::FindCRLSigner(X509_CRL* aCRL, const cx::TCrlFacts& aFacts, const std::vector<X509*>& aCAs,
                                  const std::vector<const cx::TCertFacts*>* aCAFacts) {
  // A CA may hold certificates of one name with different keys (a key
  // change): the CRL belongs to the one whose key verifies it.
  std::vector<cx::TCertFacts> read;
  std::vector<const cx::TCertFacts*> candidates;
  if (!aCAFacts) {
    read.resize(aCAs.size());
    for (size_t i = 0; i < aCAs.size(); ++i) candidates.push_back(CertFacts(aCAs[i], read[i]) ? &read[i] : nullptr);
    aCAFacts = &candidates;
  }
  const std::optional<size_t> signer =
      cx::FindCrlSigner(aFacts, *aCAFacts, [&](size_t i) { return i < aCAs.size() && CRLVerifiesWith(aCRL, aCAs[i]); });
  return signer ? aCAs[*signer] : nullptr;
}

// The CRLs a CA key verified, grouped by that key (the first CA certificate
// of the key that may sign CRLs stands for it): for each CRL what it says
// of its age and scope and, by the UID an entry's serial gives, the
// revocation times of its entries (a serial may be listed more than once).
// Which CRLs of a key count depends on the time: the CRL judgement chooses
// them at each check. The names, certificates, CRLs and times belong to the
// CRLs and CA certificates, which outlive the index.
struct TOpenSSL_DLL::TRevocationIndex {
  struct TCRL {
    X509_CRL* CRL;
    cx::TCrlFacts Facts;
    std::unordered_map<std::string, std::vector<const ASN1_TIME*>> Revoked;
  };
  struct TKey {
    X509_NAME* Issuer;
    X509* Signer;
    std::vector<TCRL> CRLs;
  };
  std::vector<TKey> Keys;
  // The issuers of the folder's CRLs that cannot be read (empty: unknown).
  std::vector<std::string> Unreadable;
};

void TOpenSSL_DLL::IndexCountingCRLs(TRevocationIndex& aIndex, const std::vector<X509_CRL*>& aCRLs,
                                     const std::vector<X509*>& aCAs) {
  std::vector<cx::TCertFacts> caFacts(aCAs.size());
  std::vector<const cx::TCertFacts*> candidates;
  for (size_t i = 0; i < aCAs.size(); ++i)
    candidates.push_back(CertFacts(aCAs[i], caFacts[i]) ? &caFacts[i] : nullptr);
  for (X509_CRL* one : aCRLs) {
    // A CRL the judgement cannot read, or that no trusted certificate that
    // may sign CRLs signed, counts for nobody.
    cx::TCrlFacts facts;
    if (!CRLFacts(one, facts)) continue;
    X509* signer = FindCRLSigner(one, facts, aCAs, &candidates);
    if (!signer) continue;
    TRevocationIndex::TKey* key = nullptr;
    for (TRevocationIndex::TKey& k : aIndex.Keys)
      if (k.Signer == signer) key = &k;
    if (!key) key = &aIndex.Keys.emplace_back(TRevocationIndex::TKey{Need(FX509_CRL_get_issuer)(one), signer, {}});
    TRevocationIndex::TCRL& crl = key->CRLs.emplace_back();
    crl.CRL = one;
    crl.Facts = facts;
    auto* revoked = reinterpret_cast<OPENSSL_STACK*>(Need(FX509_CRL_get_REVOKED)(one));
    const int count = revoked ? Need(Fsk_num)(revoked) : 0;
    crl.Revoked.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      auto* entry = static_cast<X509_REVOKED*>(Need(Fsk_value)(revoked, i));
      const ASN1_INTEGER* serial = Need(FX509_REVOKED_get0_serialNumber)(entry);
      const int len = serial ? Need(FASN1_STRING_length)(serial) : 0;
      // An entry of reason removeFromCRL alone revokes nothing.
      if (len > 0 && !crl.Facts.Removed.empty() && Need(FASN1_STRING_type)(serial) != V_ASN1_NEG_INTEGER &&
          cx::CrlEntryRemoved(crl.Facts, Need(FASN1_STRING_get0_data)(serial), size_t(len)))
        continue;
      // The UID the certificate of this serial has (as GetCertUID writes it).
      std::string entryUID;
      if (len > 0) BufferToHexAnsi(Need(FASN1_STRING_get0_data)(serial), len, 255, entryUID, 255);
      if (entryUID.empty()) continue;  // no certificate has an empty UID
      crl.Revoked[entryUID].push_back(Need(FX509_REVOKED_get0_revocationDate)(entry));
    }
  }
}

bool TOpenSSL_DLL::IsRevoked(X509* aCert, const TRevocationIndex& aIndex) {
  X509_NAME* certIssuer = Need(FX509_get_issuer_name)(aCert);
  const time_t now = std::time(nullptr);
  // The certificate's UID and facts are read once, and only when a CRL of
  // its issuer's name is held.
  bool read = false;
  std::string uid;
  cx::TCertFacts certFacts;
  for (const TRevocationIndex::TKey& key : aIndex.Keys) {
    if (Need(FX509_NAME_cmp)(key.Issuer, certIssuer) != 0) continue;
    if (!read) {
      read = true;
      if (GetCertUID(aCert, uid) != CX_SSL_OK || uid.empty()) return false;
      CertFacts(aCert, certFacts);  // left as they are when it does not read
    }
    // The CRLs of the key that decide now: a serial any of them lists is
    // revoked. Without a current complete CRL the newest of full scope
    // still revoke what they list, and a certificate none lists passes, as
    // with no CRL at all.
    std::vector<const cx::TCrlFacts*> facts;
    facts.reserve(key.CRLs.size());
    for (const TRevocationIndex::TCRL& crl : key.CRLs) facts.push_back(&crl.Facts);
    bool listed = false;
    for (size_t i : cx::ChooseCrls(facts, certFacts, int64_t(now)).Counting) {
      const auto at = key.CRLs[i].Revoked.find(uid);
      if (at == key.CRLs[i].Revoked.end()) continue;
      // The revocation time as an ASN.1 time (UTCTime or GeneralizedTime)
      // against the current time: revoked once it has passed.
      for (const ASN1_TIME* when : at->second)
        if (when && Need(FASN1_TIME_cmp_time_t)(when, now) <= 0) listed = true;
    }
    if (!listed) continue;
    // The CRLs speak only for certificates of the key that signed them: a
    // certificate of the same issuer name and serial that another key
    // issued is not the one they list.
    TLibOwned<EVP_PKEY> signerKey{Need(FX509_get_pubkey)(key.Signer), FEVP_PKEY_free};
    const bool sameKey = signerKey.P && Need(FX509_verify)(aCert, signerKey.P) > 0;
    LastOpenSSLError();
    if (sameKey) return true;
  }
  return false;
}

bool TOpenSSL_DLL::UnreadableCRLConcerns(X509* aCert, const TRevocationIndex& aIndex) {
  if (aIndex.Unreadable.empty()) return false;
  cx::TCertFacts facts;
  const bool known = CertFacts(aCert, facts);
  for (const std::string& issuer : aIndex.Unreadable)
    if (issuer.empty() || !known || cx::SameName(issuer, facts.Issuer)) return true;
  return false;
}

bool TOpenSSL_DLL::IsRevoked(X509* aCert, const std::vector<X509_CRL*>& aCRLs,
                             const std::vector<X509*>& aCAs) {
  TRevocationIndex index;
  IndexCountingCRLs(index, aCRLs, aCAs);
  return IsRevoked(aCert, index);
}

// One store with every CA certificate and the CRLs that may count, the
// CRLs whose signature holds indexed. It keeps a counted reference to each
// certificate and CRL it was built from (Sources, in the order of the
// lists), so none of them can be freed, and another take its address, while
// it lives: lists holding the same objects in the same order are the lists
// it was built from.
struct TOpenSSL_DLL::TVerifyState {
  TOpenSSL_DLL& Lib;
  X509_STORE* Store = nullptr;
  std::vector<X509*> CAs;
  std::vector<X509_CRL*> CRLs;
  std::vector<const void*> Sources;  // empty when built from copies
  TRevocationIndex Index;
  // Certificates whose chain check against this store held, by their DER,
  // each with its chain (counted references): the result stands while the
  // time is within the validity of every certificate of the chain. At most
  // kMaxChecked; emptied when full.
  static constexpr size_t kMaxChecked = 4096;
  mutable TEngineMutex CheckedSection;
  mutable std::unordered_map<std::string, std::vector<X509*>, TDerHash, std::equal_to<>> Checked;

  explicit TVerifyState(TOpenSSL_DLL& aLib) : Lib(aLib) {}
  TVerifyState(const TVerifyState&) = delete;
  TVerifyState& operator=(const TVerifyState&) = delete;
  ~TVerifyState() {
    if (Store) Lib.FX509_STORE_free(Store);
    for (X509* c : CAs) Lib.FX509_free(c);
    for (X509_CRL* c : CRLs) Lib.FX509_CRL_free(c);
    ForgetChecked();
  }
  void ForgetChecked() const {
    for (auto& [der, chain] : Checked)
      for (X509* c : chain) Lib.FX509_free(c);
    Checked.clear();
  }
  // Whether a check of the certificate of aDer held and still stands now.
  bool CheckedBefore(std::string_view aDer) const {
    TEngineGuard<TEngineMutex> lock(CheckedSection);
    const auto at = Checked.find(aDer);
    if (at == Checked.end()) return false;
    const time_t now = std::time(nullptr);
    for (X509* c : at->second)
      if (Lib.FASN1_TIME_cmp_time_t(Lib.FX509_get0_notBefore(c), now) > 0 ||
          Lib.FASN1_TIME_cmp_time_t(Lib.FX509_get0_notAfter(c), now) <= 0)
        return false;
    return true;
  }
  // Keeps the chain of a check that held.
  void KeepChecked(std::string_view aDer, X509_STORE_CTX* aCtx) const {
    auto* chain = reinterpret_cast<OPENSSL_STACK*>(Lib.FX509_STORE_CTX_get0_chain(aCtx));
    const int n = chain ? Lib.Fsk_num(chain) : 0;
    if (n <= 0) return;
    std::vector<X509*> kept;
    for (int i = 0; i < n; ++i) {
      X509* c = static_cast<X509*>(Lib.Fsk_value(chain, i));
      if (!c || Lib.FX509_up_ref(c) != 1) break;
      kept.push_back(c);
    }
    TEngineGuard<TEngineMutex> lock(CheckedSection);
    if (int(kept.size()) == n) {
      if (Checked.size() >= kMaxChecked) ForgetChecked();
      auto [at, fresh] = Checked.emplace(std::string(aDer), kept);
      if (fresh) return;
    }
    for (X509* c : kept) Lib.FX509_free(c);
  }
  bool BuiltFrom(const std::map<std::string, X509*>& aCAs,
                 const std::map<std::u16string, std::vector<X509_CRL*>>& aCRLs) const {
    size_t crls = 0;
    for (const auto& [name, file] : aCRLs) crls += file.size();
    if (Sources.size() != aCAs.size() + crls) return false;
    auto at = Sources.begin();
    for (const auto& [key, ca] : aCAs)
      if (*at++ != ca) return false;
    for (const auto& [name, file] : aCRLs)
      for (X509_CRL* crl : file)
        if (*at++ != crl) return false;
    return true;
  }
};

std::shared_ptr<const TOpenSSL_DLL::TVerifyState> TOpenSSL_DLL::CurrentVerifyState(int32_t& aCode) {
  aCode = CX_SSL_OK;
  // Without counted references the state holds copies and cannot tell its
  // sources again: one for each check.
  const bool keep = FX509_up_ref && FX509_CRL_up_ref;
  if (keep && FVerifyState && FVerifyState->BuiltFrom(FCACerts, FCRLs) &&
      FVerifyState->Index.Unreadable == FUnreadableCRLs)
    return FVerifyState;
  auto state = std::make_shared<TVerifyState>(*this);
  for (auto& [key, ca] : FCACerts) {
    X509* c = ShareCertificate(ca);
    if (!c) {
      aCode = LibraryFailure(CX_SSL_NO_MEMORY);
      return nullptr;
    }
    state->CAs.push_back(c);
    if (keep) state->Sources.push_back(ca);
  }
  for (auto& [name, file] : FCRLs)
    for (X509_CRL* crl : file) {
      X509_CRL* c = keep ? (FX509_CRL_up_ref(crl) == 1 ? crl : nullptr) : Need(FX509_CRL_dup)(crl);
      if (!c) {
        aCode = LibraryFailure(CX_SSL_NO_MEMORY);
        return nullptr;
      }
      state->CRLs.push_back(c);
      if (keep) state->Sources.push_back(crl);
    }
  state->Store = Need(FX509_STORE_new)();
  if (!state->Store) {
    aCode = LibraryFailure(CX_SSL_NO_MEMORY);
    return nullptr;
  }
  // A chain's issuer: the trusted certificate whose key verifies, where
  // the CA holds certificates of one name with different keys.
  Need(FX509_STORE_set_get_issuer)(state->Store, &TOpenSSL_DLL::IssuerOfChain);
  for (X509* c : state->CAs) Need(FX509_STORE_add_cert)(state->Store, c);
  IndexCountingCRLs(state->Index, state->CRLs, state->CAs);
  state->Index.Unreadable = FUnreadableCRLs;
  // The engine decides on revocation itself; libcrypto is not asked to
  // check CRLs. Should anything of it read the store's CRLs, it finds only
  // those the judgement may count: of full scope, verified by a key that
  // may sign CRLs (never a scoped, delta or unknown-critical CRL, nor one
  // nobody trusted signed).
  for (const TRevocationIndex::TKey& key : state->Index.Keys)
    for (const TRevocationIndex::TCRL& crl : key.CRLs)
      if (cx::CrlMayCount(crl.Facts) && crl.Facts.Scope.Full()) Need(FX509_STORE_add_crl)(state->Store, crl.CRL);
  LastOpenSSLError();  // a certificate added twice is no failure
  if (keep) FVerifyState = state;
  // Certificates decoded from signatures are checked against the new
  // stores from scratch.
  ForgetKnownSigners();
  return state;
}

std::shared_ptr<const TOpenSSL_DLL::TVerifyState> TOpenSSL_DLL::SyncedVerifyState(
    const TOSSLParam& aParam, int32_t& aCode) {
  TEngineGuard<TEngineMutex> lock(FOtherCertSection);
  if ((aCode = SyncCertStores(aParam)) != CX_SSL_OK) return nullptr;
  return CurrentVerifyState(aCode);
}

int32_t TOpenSSL_DLL::VerifyCertificate(X509* aCert, std::string_view aDer) {
  std::shared_ptr<const TVerifyState> state;
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    int32_t code = CX_SSL_OK;
    state = CurrentVerifyState(code);
    if (!state) return code;
  }
  return VerifyCertificateWith(*state, aCert, aDer);
}

namespace {
// The chain check running on this thread, for the issuer look-up its store
// calls (a plain function, handed no context of ours).
struct TIssuerChoice {
  TOpenSSL_DLL* Lib;
  const std::vector<X509*>* CAs;
  X509_STORE_CTX* Ctx;
};
thread_local const TIssuerChoice* tIssuerChoice = nullptr;

// Names the check for the thread while it runs.
class TIssuerChoiceScope {
 public:
  explicit TIssuerChoiceScope(const TIssuerChoice& aChoice) : FOuter(tIssuerChoice) {
    tIssuerChoice = &aChoice;
  }
  ~TIssuerChoiceScope() { tIssuerChoice = FOuter; }
  TIssuerChoiceScope(const TIssuerChoiceScope&) = delete;
  TIssuerChoiceScope& operator=(const TIssuerChoiceScope&) = delete;

 private:
  const TIssuerChoice* FOuter;
};
}  // namespace

int TOpenSSL_DLL::IssuerOfChain(X509** aIssuer, X509_STORE_CTX* aCtx, X509* aCert) {
  const TIssuerChoice* choice = tIssuerChoice;
  if (!choice || choice->Ctx != aCtx) {
    // Only the engine's own checks use its stores; without one there is no
    // issuer to give.
    *aIssuer = nullptr;
    return 0;
  }
  // Nothing may leave this function but its answer: libcrypto called it.
  try {
    return choice->Lib->ChainIssuer(aIssuer, aCtx, aCert, *choice->CAs);
  } CX_CATCH_ALL {
    *aIssuer = nullptr;
    return -1;
  }
}

int TOpenSSL_DLL::ChainIssuer(X509** aIssuer, X509_STORE_CTX* aCtx, X509* aCert,
                              const std::vector<X509*>& aCAs) {
  *aIssuer = nullptr;
  const auto accepts = Need(FX509_STORE_CTX_get_check_issued)(aCtx);
  X509_NAME* name = Need(FX509_get_issuer_name)(aCert);
  std::vector<X509*> accepted;
  if (accepts && name)
    for (X509* ca : aCAs)
      if (Need(FX509_NAME_cmp)(Need(FX509_get_subject_name)(ca), name) == 0 &&
          accepts(aCtx, aCert, ca) == 1)
        accepted.push_back(ca);
  if (accepted.size() > 1) {
    // A CA certificate of the name whose key verifies the certificate: one
    // within its validity now, else the first.
    const time_t now = std::time(nullptr);
    X509* chosen = nullptr;
    for (X509* ca : accepted) {
      TLibOwned<EVP_PKEY> key{Need(FX509_get_pubkey)(ca), FEVP_PKEY_free};
      if (!key.P || Need(FX509_verify)(aCert, key.P) <= 0) continue;
      const bool current =
          Need(FASN1_TIME_cmp_time_t)(Need(FX509_get0_notBefore)(ca), now) <= 0 &&
          Need(FASN1_TIME_cmp_time_t)(Need(FX509_get0_notAfter)(ca), now) > 0;
      if (!chosen || current) chosen = ca;
      if (current) break;
    }
    LastOpenSSLError();  // the keys that did not verify
    if (chosen) {
      *aIssuer = ShareCertificate(chosen);
      return *aIssuer ? 1 : -1;
    }
  }
  return Need(FX509_STORE_CTX_get1_issuer)(aIssuer, aCtx, aCert);
}

int32_t TOpenSSL_DLL::RevocationCode(X509* aCert, const TRevocationIndex& aIndex) {
  // A revocation a CRL that reads shows is final; without one, a CRL that
  // cannot be read leaves the standing undetermined (RFC 5280 6.3.3).
  if (IsRevoked(aCert, aIndex)) return CX_SSL_CERT_REVOKED;
  return UnreadableCRLConcerns(aCert, aIndex) ? CX_SSL_CRL_FILE_ERROR : CX_SSL_OK;
}

int32_t TOpenSSL_DLL::VerifyCertificateWith(const TVerifyState& aState, X509* aCert,
                                            std::string_view aDer) {
  const TVerifyState* state = &aState;
  struct TCtx {
    TOpenSSL_DLL& Lib;
    X509_STORE_CTX* Ctx;
    ~TCtx() {
      if (Ctx) Lib.FX509_STORE_CTX_free(Ctx);
    }
  } s{*this, nullptr};
  // A certificate checked against this store before, whose chain is still
  // within its validity, needs no second check; its revocation is looked up
  // each time.
  const bool remember = FX509_up_ref && FX509_STORE_CTX_get0_chain;
  std::string encoded;
  std::string_view der = remember ? aDer : std::string_view();
  if (remember && der.empty()) {
    const int len = Need(Fi2d_X509)(aCert, nullptr);
    if (len > 0) {
      encoded.resize(size_t(len));
      unsigned char* p = reinterpret_cast<unsigned char*>(encoded.data());
      if (Fi2d_X509(aCert, &p) == len) der = encoded;
    }
  }
  if (!der.empty() && state->CheckedBefore(der)) return RevocationCode(aCert, state->Index);
  // The store is only read from here on; checks share it.
  s.Ctx = Need(FX509_STORE_CTX_new)();
  if (!s.Ctx) return LibraryFailure(CX_SSL_NO_MEMORY);
  if (Need(FX509_STORE_CTX_init)(s.Ctx, state->Store, aCert, nullptr) != 1)
    return LibraryFailure(CX_SSL_CERT_UNCHECKABLE);
  Need(FX509_STORE_CTX_set_flags)(s.Ctx, X509_V_FLAG_CB_ISSUER_CHECK);
  if (Need(FX509_STORE_CTX_set_purpose)(s.Ctx, 0) != 1)
    return LibraryFailure(CX_SSL_CERT_UNCHECKABLE);
  // The store's issuer look-up reads the CA certificates of this state.
  const TIssuerChoice choice{this, &state->CAs, s.Ctx};
  const TIssuerChoiceScope chosen(choice);
  if (Need(FX509_verify_cert)(s.Ctx) <= 0) {
    const int e = Need(FX509_STORE_CTX_get_error)(s.Ctx);
    LastOpenSSLError();
    return e ? CX_SSL_VERIFY_BASE - e : CX_SSL_CERT_UNCHECKABLE;
  }
  if (!der.empty()) state->KeepChecked(der, s.Ctx);
  return RevocationCode(aCert, state->Index);
}


// ---- Adding, reloading and removing ---------------------------------------

int32_t TOpenSSL_DLL::IncludePKeyFromBuffer(const TOSSLParam& aParam, const void* aCertBuffer,
                                            int32_t aCertBufferSize, bool aSaveFlag) {
  std::string selfUID, uid;
  int32_t code = GetSelfSN(aParam, selfUID);
  if (code != CX_SSL_OK) return code;
  TLibOwned<X509> cert{ReadCertificate(aCertBuffer, aCertBufferSize, code), FX509_free};
  if (!cert.P) return code;
  if ((code = GetCertUID(cert.P, uid)) != CX_SSL_OK) return code;
  if (uid == selfUID) return CX_SSL_OK;
  bool replaced = false;
  std::u16string folder;
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
    replaced = PutCert(*this, FDerAbonentsCert, uid, cert.Release());
    folder = FAbonentsDirName;
  }
  if (!aSaveFlag || folder.empty()) return CX_SSL_OK;
  // The files of the replaced certificate give way to the new one.
  if (replaced)
    for (const std::u16string& f : CertFilesOfUID(*this, folder, uid)) RemoveFile(f);
  // The UID's own name when it is free, else the next "c<N>.cer"; either
  // is claimed, never overwritten.
  const int error = cx::WriteNewFile(
      plat::ToNativePath(folder + plat::AnsiToUtf16(uid) + u".cer"),
      std::string_view(static_cast<const char*>(aCertBuffer), size_t(aCertBufferSize)));
  if (error == 0) return CX_SSL_OK;
  if (error != EEXIST) return CX_SSL_FILE_WRITE_ERROR;
  return WriteNumbered(NumberedNames(folder, u"cer"), aCertBuffer, aCertBufferSize).empty()
             ? CX_SSL_FILE_WRITE_ERROR
             : CX_SSL_OK;
}

int32_t TOpenSSL_DLL::IncludeSelfPKeyFromBufferInCash(const TOSSLParam& aParam,
                                                      const void* aCertBuffer,
                                                      int32_t aCertBufferSize) {
  bool held = false;
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    held = FSelfCertificate != nullptr;
  }
  std::string oldUID, uid;
  int32_t code = CX_SSL_OK;
  if (held && (code = GetSelfSN(aParam, oldUID)) != CX_SSL_OK) return code;
  TLibOwned<X509> cert{ReadCertificate(aCertBuffer, aCertBufferSize, code), FX509_free};
  if (!cert.P) return code;
  if ((code = GetCertUID(cert.P, uid)) != CX_SSL_OK) return code;
  if (held && uid == oldUID) return CX_SSL_OK;
  X509* copy = Need(FX509_dup)(cert.P);
  if (!copy) return LibraryFailure(CX_SSL_CERT_DUP_FAILED);
  TEngineGuard<TEngineMutex> keyLock(FSKSection);
  SecureZero(FDerPrivateKey.data(), FDerPrivateKey.size());
  FDerPrivateKey.clear();
  FDerPrivateKeySize = 0;
  TEngineGuard<TEngineMutex> lock(FOtherCertSection);
  FSelfCertFilename.clear();
  if (FSelfCertificate) FX509_free(FSelfCertificate);
  FSelfCertificate = copy;
  if (!oldUID.empty())
    if (auto at = FDerAbonentsCert.find(oldUID); at != FDerAbonentsCert.end()) {
      FX509_free(at->second);
      FDerAbonentsCert.erase(at);
    }
  PutCert(*this, FDerAbonentsCert, uid, cert.Release());
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::IncludeCACertFromBuffer(const TOSSLParam& aParam, const void* aCertBuffer,
                                              int32_t aCertBufferSize, bool aSaveFlag) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{ReadCertificate(aCertBuffer, aCertBufferSize, code), FX509_free};
  if (!cert.P) return code;
  std::string key;
  std::u16string fileName;
  if (aSaveFlag) {
    {
      TEngineGuard<TEngineMutex> lock(FOtherCertSection);
      if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
    }
    // The file first, under the numbered name it claims; the cache keeps
    // the certificate under that name.
    fileName = WriteNumbered(NumberedNames(aParam.CADirName, u"cer"), aCertBuffer, aCertBufferSize);
    if (fileName.empty()) return CX_SSL_FILE_WRITE_ERROR;
    key = plat::Utf16ToAnsi(fileName);
  } else if ((code = GetCertUID(cert.P, key)) != CX_SSL_OK) {
    return code;
  }
  TEngineGuard<TEngineMutex> lock(FOtherCertSection);
  if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
  PutCert(*this, FCACerts, key, cert.Release());
  return CX_SSL_OK;
}

namespace {
// A CRL of the cache: the file that holds it, the CRL, what it says of
// itself and its DER.
struct THeldCRL {
  std::u16string Name;
  X509_CRL* CRL;
  cx::TCrlFacts Facts;
  std::string Der;
};
}  // namespace

int32_t TOpenSSL_DLL::IncludeCRLFile(const TOSSLParam& aParam,
                                     const std::u16string& aCRLFilename) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509_CRL> crl{LoadCRLFromFile(aCRLFilename, code), FX509_CRL_free};
  if (!crl.P) return code;
  // What the CRL says of itself is read from the object whose signature is
  // verified below, and its DER is what the folder receives. One that may
  // never count (a delta CRL, a critical extension the engine does not
  // process, a scope no certificate falls in) is refused before anything
  // moves.
  cx::TCrlFacts facts;
  std::string der;
  if (!CRLFacts(crl.P, facts, &der)) return CX_SSL_BAD_CRL_FORMAT;
  if (!cx::CrlMayCount(facts)) return CX_SSL_BAD_CRL_FORMAT;
  // The cached CRLs (aSkip: the new file, once stored), and the judgement
  // of the new one beside those of the key that signed it. The caller
  // holds FOtherCertSection.
  TLibOwned<EVP_PKEY> signerKey{nullptr, FEVP_PKEY_free};
  std::vector<THeldCRL> held;
  X509_NAME* issuer = Need(FX509_CRL_get_issuer)(crl.P);
  const auto judge = [&](const std::string& aSkip) {
    held.clear();
    for (const auto& [name, file] : FCRLs) {
      if (!aSkip.empty() && SameFile(plat::ToNativePath(name), aSkip)) continue;
      for (X509_CRL* one : file) {
        // Only a CRL of the issuer's name can be of its key: the others'
        // facts (a large CRL of another CA among them) are not read.
        if (Need(FX509_NAME_cmp)(Need(FX509_CRL_get_issuer)(one), issuer) != 0) continue;
        THeldCRL h{name, one, {}, {}};
        if (CRLFacts(one, h.Facts, &h.Der)) held.push_back(std::move(h));
      }
    }
    std::vector<cx::THeldCrl> heldCrls;
    for (const THeldCRL& h : held) heldCrls.push_back({&h.Facts, h.Der});
    const cx::TCrlIntake intake = cx::JudgeCrlIntakeOfKey(
        facts, der, heldCrls, [&](size_t i) { return Need(FX509_CRL_verify)(held[i].CRL, signerKey.P) > 0; },
        int64_t(std::time(nullptr)));
    LastOpenSSLError();  // CRLs another key signed
    return intake;
  };
  // A trusted CA certificate that may sign CRLs must have signed the CRL
  // before anything is stored or retired.
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
    std::vector<X509*> cas;
    for (auto& [key, ca] : FCACerts) cas.push_back(ca);
    X509* signer = FindCRLSigner(crl.P, facts, cas);
    if (!signer) return CX_SSL_CRL_SIGNATURE_INVALID;
    signerKey.P = Need(FX509_get_pubkey)(signer);
    if (!signerKey.P) return LibraryFailure(CX_SSL_CRL_SIGNATURE_INVALID);
    // A CRL older than a current one of the same key and scope already held
    // (the CA's genuine CRL from before a revocation, which anyone may hold)
    // changes nothing: the engine revokes by the CRLs it holds, and the
    // newer one lists what the CA revoked since. The delivered file stays.
    if (judge({}).Verdict == cx::TCrlIntakeVerdict::Older) return CX_SSL_OK;
  }
  // The CRL judged (its DER, whatever white space or copies of it the
  // delivered file held) is stored first, under the numbered name it
  // claims, so that no moment is without a CRL of its issuer and the
  // folder holds no more than the one CRL to read back; then the host's
  // file goes (a link stays, with the file it leads to). A failure leaves
  // the folder and the delivered file as they were.
  int error = 0;
  const std::string stored = cx::WriteNumberedFile(NumberedNames(aParam.CRLDirName, u"crl"), der, false, &error);
  if (stored.empty()) return CX_SSL_FILE_WRITE_ERROR;
  const std::string delivered = plat::ToNativePath(aCRLFilename);
  if (cx::IsRegularFileNotLink(delivered) && ::unlink(delivered.c_str()) != 0) {
    ::unlink(stored.c_str());
    return CX_SSL_FILE_WRITE_ERROR;
  }
  const std::u16string newName = plat::Utf8ToUtf16(stored);
  // Then, judged again on what the cache holds now, the CRLs the new one
  // supersedes (it is current, of the same key and scope, and newer) and
  // the copies of its own bytes held before are retired: each regular file
  // all of whose CRLs are among them. The others stay: CRLs of another key
  // of the issuer's name or of another scope (a user-only or CA-only CRL,
  // another distribution point), files no cached key signed, files that
  // hold another CRL too, CRLs of the same number (their revocations add
  // up), a newer one that another include brought in meanwhile, and an
  // operator's link (a superseded CRL behind it counts for nothing while
  // the new one counts). A CRL that is not current replaces nothing: it
  // stands beside the others, its revocations counting too.
  std::vector<std::u16string> retired;
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    SyncCertStores(aParam);
    const cx::TCrlIntake intake = judge(stored);
    std::set<const X509_CRL*> going;
    if (intake.Verdict == cx::TCrlIntakeVerdict::Take)
      for (size_t i : intake.Replaced) going.insert(held[i].CRL);
    if (intake.Verdict == cx::TCrlIntakeVerdict::Take || intake.Verdict == cx::TCrlIntakeVerdict::Held)
      for (const THeldCRL& h : held)
        if (h.Der == der) going.insert(h.CRL);
    for (const THeldCRL& h : held) {
      if (std::find(retired.begin(), retired.end(), h.Name) != retired.end()) continue;
      const auto at = FCRLs.find(h.Name);
      if (at != FCRLs.end() &&
          std::all_of(at->second.begin(), at->second.end(),
                      [&](const X509_CRL* c) { return going.count(c) != 0; }) &&
          cx::IsRegularFileNotLink(plat::ToNativePath(h.Name)))
        retired.push_back(h.Name);
    }
    auto [at, fresh] = FCRLs.emplace(newName, std::vector<X509_CRL*>{});
    if (fresh) at->second.push_back(crl.Release());
  }
  // A retired CRL keeps its name with ".old" (replacing an older ".old"),
  // under the folder's exclusive lock, which waits for the readings of the
  // folder under way, with a bound: when another process holds the lock
  // longer (one stopped while it reads or changes the folder), the files
  // stay, counting for nothing beside the new CRL, and a later include
  // retires them.
  if (!retired.empty()) {
    cx::TFolderLock lock(plat::ToNativePath(aParam.CRLDirName), true);
    if (lock.Error() == ETIMEDOUT) return CX_SSL_OK;
    std::vector<std::u16string> gone;
    for (const std::u16string& f : retired)
      if (cx::IsRegularFileNotLink(plat::ToNativePath(f)) &&
          cx::MoveFile(plat::ToNativePath(f), plat::ToNativePath(OldFileName(f)), true) == 0)
        gone.push_back(f);
    lock.Release();
    TEngineGuard<TEngineMutex> cacheLock(FOtherCertSection);
    for (const std::u16string& name : gone)
      if (auto at = FCRLs.find(name); at != FCRLs.end()) {
        for (X509_CRL* c : at->second) FX509_CRL_free(c);
        FCRLs.erase(at);
      }
  }
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::ReloadCertInCash(const TOSSLParam& aParam, const std::string& aSN) {
  std::string selfUID;
  int32_t code = GetSelfSN(aParam, selfUID);
  if (code != CX_SSL_OK) return code;
  if (aSN == selfUID) {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    ClearCertStores();
    return SyncCertStores(aParam);
  }
  const std::u16string& folder = aParam.AbonentsDirName;
  std::u16string fileName = folder + plat::AnsiToUtf16(aSN) + u".cer";
  if (GetCertUIDByFile(*this, fileName) != aSN) {
    const std::vector<std::u16string> files = CertFilesOfUID(*this, folder, aSN);
    if (files.empty()) {
      // The certificate is gone from the folder: it is no longer trusted
      // from memory either.
      TEngineGuard<TEngineMutex> lock(FOtherCertSection);
      if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
      if (auto at = FDerAbonentsCert.find(aSN); at != FDerAbonentsCert.end()) {
        FX509_free(at->second);
        FDerAbonentsCert.erase(at);
      }
      return CX_SSL_ABONENT_CERT_NOT_FOUND;
    }
    fileName = files.front();
  }
  TLibOwned<X509> cert{LoadCertificateFromFile(fileName, code), FX509_free};
  if (!cert.P) return code;
  TEngineGuard<TEngineMutex> lock(FOtherCertSection);
  if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
  PutCert(*this, FDerAbonentsCert, aSN, cert.Release());
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::RemoveAbonent(const TOSSLParam& aParam, const std::string& aSN) {
  std::string selfUID;
  int32_t code = GetSelfSN(aParam, selfUID);
  if (code != CX_SSL_OK) return code;
  if (aSN == selfUID) return CX_SSL_CANNOT_REMOVE_SELF;
  std::u16string folder;
  {
    TEngineGuard<TEngineMutex> lock(FOtherCertSection);
    if ((code = SyncCertStores(aParam)) != CX_SSL_OK) return code;
    auto at = FDerAbonentsCert.find(aSN);
    if (at == FDerAbonentsCert.end()) return CX_SSL_OK;
    FX509_free(at->second);
    FDerAbonentsCert.erase(at);
    folder = FAbonentsDirName;
  }
  if (!folder.empty())
    for (const std::u16string& f : CertFilesOfUID(*this, folder, aSN)) RemoveFile(f);
  return CX_SSL_OK;
}

// ---- Certificate and request buffers --------------------------------------

int32_t TOpenSSL_DLL::WriteCertificateInBufferBySN(const TOSSLParam& aParam,
                                                   const std::string& aSN, char* aBuf) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{GetCertificateByUID(aParam, aSN, false, code), FX509_free};
  if (!cert.P) return code;
  const int len = Need(Fi2d_X509)(cert.P, nullptr);
  if (len <= 0) return LibraryFailure(CX_SSL_BAD_CERT_FORMAT);
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  if (Fi2d_X509(cert.P, &p) != len) return LibraryFailure(CX_SSL_BAD_CERT_FORMAT);
  const std::string text = std::string(kStorePemCertBegin) + "\r\n" +
                           EncodeBase64Lines(der.data(), len) + "\r\n" + kStorePemCertEnd;
  if (text.size() + 1 > size_t(kCertTextSize)) return CX_SSL_CERT_TOO_LARGE;
  std::memcpy(aBuf, text.c_str(), text.size() + 1);
  return CX_SSL_OK;
}

bool TOpenSSL_DLL::IsSelfSignedCertificate(X509* aCert) {
  EVP_PKEY* key = aCert ? Need(FX509_get_pubkey)(aCert) : nullptr;
  if (!key) return false;
  const bool self = Need(FX509_verify)(aCert, key) > 0;
  FEVP_PKEY_free(key);
  LastOpenSSLError();
  return self;
}

TOsslPkeyTypes TOpenSSL_DLL::GetOSSLCertOrRequestTypeByBuffer(const void* aBuffer,
                                                              int32_t aBufSize) {
  int32_t code = CX_SSL_OK;
  {
    TLibOwned<X509> cert{ReadCertificate(aBuffer, aBufSize, code), FX509_free};
    if (cert.P) return IsSelfSignedCertificate(cert.P) ? osslCACertificate : osslUserCertificate;
  }
  TLibOwned<X509_REQ> req{ReadRequest(aBuffer, aBufSize, code), FX509_REQ_free};
  LastOpenSSLError();
  return req.P ? osslRequest : osslIncorrectFormat;
}

int32_t TOpenSSL_DLL::GetCertSNByBuffer(const void* aBuffer, int32_t aBufSize,
                                        std::string& aSN) {
  aSN.clear();
  switch (GetOSSLCertOrRequestTypeByBuffer(aBuffer, aBufSize)) {
    case osslRequest: aSN = kRequestSN; return CX_SSL_OK;
    case osslUserCertificate:
    case osslCACertificate: {
      int32_t code = CX_SSL_OK;
      TLibOwned<X509> cert{ReadCertificate(aBuffer, aBufSize, code), FX509_free};
      return cert.P ? GetCertUID(cert.P, aSN) : code;
    }
    default: return CX_SSL_BAD_CERT_FORMAT;
  }
}

int32_t TOpenSSL_DLL::CertAndRequestMatch(const void* aCertBuffer, int32_t aCertBufSize,
                                          const void* aReqBuffer, int32_t aReqBufSize,
                                          int32_t& aMatchResult) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{ReadCertificate(aCertBuffer, aCertBufSize, code), FX509_free};
  if (!cert.P) return code;
  TLibOwned<X509_REQ> req{ReadRequest(aReqBuffer, aReqBufSize, code), FX509_REQ_free};
  if (!req.P) return code;
  TLibOwned<EVP_PKEY> certKey{Need(FX509_get_pubkey)(cert.P), FEVP_PKEY_free};
  if (!certKey.P) return CX_SSL_NO_RSA_PUBLIC_KEY;
  TLibOwned<EVP_PKEY> reqKey{Need(FX509_REQ_get_pubkey)(req.P), FEVP_PKEY_free};
  if (!reqKey.P) return CX_SSL_NO_RSA_PUBLIC_KEY;
  TLibOwned<RSA> certRsa{Need(FEVP_PKEY_get1_RSA)(certKey.P), FRSA_free};
  TLibOwned<RSA> reqRsa{FEVP_PKEY_get1_RSA(reqKey.P), FRSA_free};
  LastOpenSSLError();
  if (!certRsa.P || !reqRsa.P) return CX_SSL_NO_RSA_KEY;
  const std::u16string certText = GetRSAKeyText(certRsa.P);
  if (certText.empty()) return CX_SSL_BAD_CERT_FORMAT;
  const std::u16string reqText = GetRSAKeyText(reqRsa.P);
  if (reqText.empty()) return CX_SSL_BAD_REQUEST_FORMAT;
  aMatchResult = certText == reqText ? -1 : 0;
  return CX_SSL_OK;
}

namespace {
// The dotted identifier of a certificate's key algorithm.
std::string KeyAlgorithmOID(TOpenSSL_DLL& aLib, X509* aCert) {
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY* pub = Need(aLib.FX509_get_X509_PUBKEY)(aCert);
  if (!pub || Need(aLib.FX509_PUBKEY_get0_param)(&alg, nullptr, nullptr, nullptr, pub) != 1 ||
      !alg)
    return {};
  std::vector<char> text(80);
  int n = Need(aLib.FOBJ_obj2txt)(text.data(), int(text.size()), alg, 1);
  if (n >= int(text.size())) {
    text.resize(size_t(n) + 1);
    n = aLib.FOBJ_obj2txt(text.data(), int(text.size()), alg, 1);
  }
  return n > 0 ? std::string(text.data(), size_t(n)) : std::string();
}
}  // namespace

int32_t TOpenSSL_DLL::CheckSignAlgCompatible(const TOSSLParam& aParam,
                                             const std::u16string& aEngineName,
                                             const std::string& aUID, bool& bCompatible) {
  bCompatible = false;
  if (aEngineName == u"M-Pro v2.x") return CX_SSL_OK;
  std::string selfUID;
  int32_t code = GetSelfSN(aParam, selfUID);
  if (code != CX_SSL_OK) return code;
  TLibOwned<X509> self{GetCertificateByUID(aParam, selfUID, false, code), FX509_free};
  if (!self.P) return code;
  TLibOwned<X509> other{GetCertificateByUID(aParam, aUID, false, code), FX509_free};
  if (!other.P) return code;
  const std::string own = KeyAlgorithmOID(*this, self.P);
  const std::string theirs = KeyAlgorithmOID(*this, other.P);
  if (aEngineName == u"Ms Crypto API 2.0")
    bCompatible = IsRSAAlgOID(own) && IsRSAAlgOID(theirs) && aParam.SVMode == u"4";
  else if (aEngineName == u"OpenSSL")
    bCompatible = own == theirs || IsRSAAlgOID(own);
  return CX_SSL_OK;
}

}  // namespace ossl
