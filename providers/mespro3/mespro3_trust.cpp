// Certificate verification against the CAs and CRLs of the calling
// thread's session. The CAs and CRLs are decoded once when they are read
// (a CRL file with its serials indexed, kept while the file stays the
// same); a snapshot of a session's CAs and CRLs (a store of the CAs, each
// CRL with the CAs of its issuer name) is built once per change and shared
// by every verification in the session. A CRL's signature is checked
// against a CA's key when a verification first needs that answer (the key
// that issued the certificate checked), once per CRL and CA: a CA of many
// keys has each CRL checked with the key that issued it, not with every
// key of its name. A chain that held against a snapshot is kept with it
// while every certificate of the chain is within its validity; revocation
// is looked up in the index on every check, so a new CRL takes effect at
// the next verification. A CRL counts
// only for the certificates of the CA key that verifies its signature, when
// that CA's certificate may sign CRLs; which of a key's CRLs decide is the
// framework's judgement (CrlFacts.h): the current complete CRLs of full
// scope, the newest and those of its number; a delta CRL, a scoped one or
// one with an unknown critical extension never decides.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "CrlFacts.h"
#include "CrlOrder.h"
#include "mespro3_state.h"

namespace mespro {

namespace {

constexpr unsigned kSkipCertTimes = 1u, kSkipCrlTimes = 2u, kSkipChain = 8u;

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Require(n > 0, kAsn1Encode);
  std::string s(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return s;
}

// An INTEGER as a key: its sign and its content bytes.
std::string SerialKey(const ASN1_INTEGER* serial) {
  if (!serial) return {};
  std::string key(1, ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? '-' : '+');
  key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), size_t(ASN1_STRING_length(serial)));
  return key;
}

// Relaxations on this thread's check (the verify callback reads them).
thread_local unsigned tRelax = 0;

int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok) return ok;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:  // no CRL of the issuer: not checked
      return 1;
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return (tRelax & kSkipCrlTimes) ? 1 : 0;
    default:
      return 0;
  }
}

int AsLibraryCode(int err) { return (err >= 2 && err <= 23) ? err : X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE; }

// Whether the CA certificate may sign CRLs (keyUsage with cRLSign, or
// none and a CA or version 1 certificate).
bool MayIssueCrls(X509* ca) {
  const std::string der = Der(ca);
  return cx::CertMayIssueCrls(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

}  // namespace

// One CRL as read, with its serials indexed, and whether its signature
// held against each CA of its issuer it was checked with.
struct CrlData {
  Crl crl;
  // What the CRL says of itself (age, delta mark, scope, critical
  // extensions), read from the very DER libcrypto decoded.
  cx::TCrlFacts facts;
  std::unordered_set<std::string> revoked;  // SerialKey of each entry
  mutable std::mutex verdictLock;
  mutable std::vector<std::pair<Cert, bool>> verdicts;
  // Whether the CA issued the CRL: its name is the CRL's issuer and its key
  // verifies the CRL's signature (checked once).
  bool SignedBy(X509* ca) const;
};

// A CRL of a snapshot with the snapshot's CAs of its issuer name that have
// a key (by their index in the snapshot's CAs). It counts for the
// certificates of those CAs whose key verifies it and whose certificate
// may sign CRLs; each answer is found when first needed (the signature by
// CrlData::SignedBy, kept with the CRL while its file stays the same) and
// then kept here.
struct CrlInfo {
  std::shared_ptr<const CrlData> data;
  std::vector<uint32_t> candidates;  // ascending
  std::vector<size_t> likely;        // those the CRL's key identifier names
  // Per candidate: 0 not asked yet, 1 it issued the CRL, 2 it did not.
  mutable std::unique_ptr<std::atomic<uint8_t>[]> verdicts;
  X509_CRL* crl() const { return data->crl.get(); }
  // Whether it was checked against a CA of its issuer name (one with a key).
  bool SignatureChecked() const { return !candidates.empty(); }
  // Whether the snapshot's CA aCa (cas[aCa]) issued it.
  bool IssuedBy(const std::vector<Cert>& cas, uint32_t aCa) const {
    const auto at = std::lower_bound(candidates.begin(), candidates.end(), aCa);
    if (at == candidates.end() || *at != aCa) return false;
    return Verdict(cas, size_t(at - candidates.begin()));
  }
  // Whether any CA of its issuer name issued it.
  bool SignatureGood(const std::vector<Cert>& cas) const {
    for (size_t i : likely)
      if (Verdict(cas, i)) return true;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (Verdict(cas, i)) return true;
    return false;
  }

 private:
  bool Verdict(const std::vector<Cert>& cas, size_t i) const;
};

struct Trust {
  uint64_t generation = 0;
  Store store;
  std::vector<Cert> cas;  // each CA once, in the order of the sources
  std::vector<std::shared_ptr<const CrlInfo>> crls;
  // The index in cas of aCert's certificate; false when it is none of them.
  bool CaIndex(X509* aCert, uint32_t& aIndex) const {
    for (size_t pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < cas.size(); ++i)
        if (pass == 0 ? cas[i].get() == aCert : X509_cmp(cas[i].get(), aCert) == 0) {
          aIndex = uint32_t(i);
          return true;
        }
    return false;
  }
  // Certificates whose chain held against this snapshot, by their DER,
  // with the chain (the result stands while each is within its validity).
  static constexpr size_t kMaxChecked = 4096;
  mutable std::shared_mutex checkedLock;
  mutable std::unordered_map<std::string, std::vector<Cert>> checked;
};

bool CrlData::SignedBy(X509* ca) const {
  {
    std::lock_guard<std::mutex> lock(verdictLock);
    for (const auto& [c, good] : verdicts)
      if (X509_cmp(c.get(), ca) == 0) return good;
  }
  // Checked without the lock (a CRL of many entries takes a while); two
  // threads may check it at once and come to the same verdict.
  const bool good = cx::CrlIssuedBy(crl.get(), ca);
  ERR_clear_error();
  X509_up_ref(ca);
  Cert held(ca);
  std::lock_guard<std::mutex> lock(verdictLock);
  verdicts.emplace_back(std::move(held), good);
  return good;
}

// A CA issued the CRL when its key verifies the CRL and its certificate
// may sign CRLs: a CRL that only a certificate without cRLSign (or an
// end-entity certificate) verifies counts for nobody. Two threads may ask
// at once; they come to the same answer.
bool CrlInfo::Verdict(const std::vector<Cert>& cas, size_t i) const {
  uint8_t v = verdicts[i].load(std::memory_order_acquire);
  if (v == 0) {
    X509* ca = cas[candidates[i]].get();
    v = MayIssueCrls(ca) && data->SignedBy(ca) ? 1 : 2;
    verdicts[i].store(v, std::memory_order_release);
  }
  return v == 1;
}

namespace {

// The key identifier of the CRL's authority key identifier; empty when it
// has none.
std::string AuthorityKeyId(const X509_CRL* aCrl) {
  std::string id;
  auto* akid =
      static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(aCrl, NID_authority_key_identifier, nullptr, nullptr));
  if (akid && akid->keyid)
    id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(akid->keyid)), size_t(ASN1_STRING_length(akid->keyid)));
  AUTHORITY_KEYID_free(akid);
  ERR_clear_error();
  return id;
}

// Whether aCa's subject key identifier is aKeyId (not empty): the CA whose
// key most likely signed a CRL naming aKeyId. Keys are tried in that order
// first; the order changes how many keys are tried, never the answer (a
// key that verifies a CRL is the one that signed it).
bool NamedByKeyId(X509* aCa, const std::string& aKeyId) {
  const ASN1_OCTET_STRING* skid = aKeyId.empty() ? nullptr : X509_get0_subject_key_id(aCa);
  return skid && size_t(ASN1_STRING_length(skid)) == aKeyId.size() &&
         std::memcmp(ASN1_STRING_get0_data(skid), aKeyId.data(), aKeyId.size()) == 0;
}

// The CRL with the CAs of its issuer name that have a key (every one: after
// a CA's key change many certificates share the name); whether one issued
// it is found later, for the CA a verification needs. A delta CRL has
// none: it counts for nobody.
std::shared_ptr<const CrlInfo> CrlCandidates(const std::shared_ptr<const CrlData>& data, const std::vector<Cert>& cas) {
  auto info = std::make_shared<CrlInfo>();
  info->data = data;
  if (!data->facts.Delta) {
    const X509_NAME* issuer = X509_CRL_get_issuer(data->crl.get());
    const std::string keyId = AuthorityKeyId(data->crl.get());
    for (size_t i = 0; i < cas.size(); ++i) {
      if (X509_NAME_cmp(X509_get_subject_name(cas[i].get()), issuer) != 0) continue;
      EVP_PKEY* key = X509_get0_pubkey(cas[i].get());
      ERR_clear_error();
      if (!key) continue;
      if (NamedByKeyId(cas[i].get(), keyId)) info->likely.push_back(info->candidates.size());
      info->candidates.push_back(uint32_t(i));
    }
  }
  info->verdicts = std::make_unique<std::atomic<uint8_t>[]>(info->candidates.size());
  return info;
}

std::shared_ptr<const CrlData> IndexCrl(Crl crl, cx::TCrlFacts facts) {
  auto data = std::make_shared<CrlData>();
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl.get());
  const int n = entries ? sk_X509_REVOKED_num(entries) : 0;
  data->revoked.reserve(size_t(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i)
    data->revoked.insert(SerialKey(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i))));
  data->facts = std::move(facts);
  data->crl = std::move(crl);
  return data;
}

// What a session's snapshot is made of: its own CAs and those of the
// folders it names, and the CRLs of its CRL folders.
struct TrustSources {
  uint64_t generation = 0;
  std::vector<Cert> cas;
  std::vector<std::shared_ptr<const CrlData>> crls;
};

// The sources of the session; the caller holds the state lock.
TrustSources SourcesLocked(const Session& s) {
  const State& st = St();
  TrustSources src;
  src.generation = st.trustGeneration;
  auto addCa = [&](X509* c) {
    X509_up_ref(c);
    src.cas.emplace_back(c);
  };
  for (const Cert& c : s.cas) addCa(c.get());
  for (const auto& dir : s.caFolders) {
    const auto at = st.caFolders.find(dir);
    if (at != st.caFolders.end())
      for (const Cert& c : at->second.cas) addCa(c.get());
  }
  for (const auto& dir : s.crlFolders) {
    const auto at = st.crlFolders.find(dir);
    if (at == st.crlFolders.end()) continue;
    for (const auto& data : at->second.crls)
      if (std::find(src.crls.begin(), src.crls.end(), data) == src.crls.end()) src.crls.push_back(data);
  }
  return src;
}

std::shared_ptr<const Trust> MakeTrust(const TrustSources& src) {
  auto t = std::make_shared<Trust>();
  t->generation = src.generation;
  t->store.reset(X509_STORE_new());
  Require(t->store != nullptr, kNoMemory);
  for (const Cert& c : src.cas) {
    X509_STORE_add_cert(t->store.get(), c.get());
    bool known = false;
    for (const Cert& have : t->cas) known = known || have.get() == c.get() || X509_cmp(have.get(), c.get()) == 0;
    if (known) continue;
    X509_up_ref(c.get());
    t->cas.emplace_back(c.get());
  }
  ERR_clear_error();  // a CA added twice is no failure
  for (const auto& data : src.crls) t->crls.push_back(CrlCandidates(data, t->cas));
  return t;
}

// The snapshot of the calling thread's session, made again when the CAs or
// CRLs changed since. It is made without the state lock: readers of other
// sessions, and of this one while its snapshot holds, go on meanwhile.
std::shared_ptr<const Trust> SessionTrust() {
  Session& s = Current();
  {
    auto l = ReadLock();
    if (s.trust && s.trust->generation == St().trustGeneration) return s.trust;
  }
  std::lock_guard<std::mutex> building(s.buildLock);
  TrustSources src;
  {
    auto l = ReadLock();
    if (s.trust && s.trust->generation == St().trustGeneration) return s.trust;
    src = SourcesLocked(s);
  }
  std::shared_ptr<const Trust> t = MakeTrust(src);
  auto l = Lock();
  if (!s.trust || s.trust->generation < t->generation) s.trust = t;
  return t;
}

std::vector<std::string> FilesIn(const std::string& dir, std::initializer_list<const char*> exts) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!fs::is_regular_file(it->path(), ec)) continue;
    std::string ext = it->path().extension().string();
    for (const char* e : exts)
      if (strcasecmp(ext.c_str(), e) == 0) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::shared_ptr<const CrlData> ShareCrl(const std::shared_ptr<const CrlData>& c) { return c; }
// CRLs read from files, decoded and indexed once while the file stays the
// same.
TFileCache<std::shared_ptr<const CrlData>, &ShareCrl> gCrlFiles(64);

std::shared_ptr<const CrlData> ReadCrlFile(const std::string& nativePath) {
  return gCrlFiles.Get(nativePath, [](const std::string& path) {
    cx::TCrlFacts facts;
    Crl crl = ParseCrl(ReadFileBytes(path), &facts);
    return IndexCrl(std::move(crl), std::move(facts));
  });
}

}  // namespace

void TrustChanged() { ++St().trustGeneration; }

void ForgetCrlFiles() { gCrlFiles.Forget(); }

void ForgetUnnamedFolders() {
  State& st = St();
  auto named = [&](const std::string& dir, std::set<std::string> Session::*folders) {
    if ((st.library.*folders).count(dir)) return true;
    for (Session* s : st.sessions)
      if ((s->*folders).count(dir)) return true;
    return false;
  };
  for (auto& [dir, folder] : st.caFolders)
    if (!named(dir, &Session::caFolders)) std::vector<Cert>().swap(folder.cas);
  for (auto& [dir, folder] : st.crlFolders)
    if (!named(dir, &Session::crlFolders)) std::vector<std::shared_ptr<const CrlData>>().swap(folder.crls);
}

namespace {
std::atomic<uint64_t> gFolderReads{0};

// A file listed in a folder and removed before it was read.
bool Gone(const std::string& nativePath) {
  struct stat st {};
  return ::stat(nativePath.c_str(), &st) != 0 && errno == ENOENT;
}

// Each file of the folder read by aRead, those removed meanwhile left out.
template <class T, class R>
std::vector<T> ReadFolderFiles(const std::string& nativeDir, std::initializer_list<const char*> exts, R&& aRead) {
  std::vector<T> read;
  for (const auto& f : FilesIn(nativeDir, exts)) {
    try {
      read.push_back(aRead(f));
    } catch (const Failure&) {
      if (!Gone(f)) throw;
    }
  }
  return read;
}
}  // namespace

uint64_t FolderReadBegins() { return ++gFolderReads; }

void KeepCaFolder(const std::string& nativeDir, uint64_t aRead, std::vector<Cert> cas) {
  Folder& folder = St().caFolders[nativeDir];
  if (aRead < folder.read) return;
  folder.read = aRead;
  folder.cas = std::move(cas);
}

void KeepCrlFolder(const std::string& nativeDir, uint64_t aRead, std::vector<std::shared_ptr<const CrlData>> crls) {
  Folder& folder = St().crlFolders[nativeDir];
  if (aRead < folder.read) return;
  folder.read = aRead;
  folder.crls = std::move(crls);
}

std::vector<Cert> ReadCaFolder(const std::string& nativeDir) {
  std::vector<Cert> certs;
  for (Cert& c : ReadFolderFiles<Cert>(nativeDir, {".cer", ".pem", ".crt"}, ReadCertFile)) {
    bool known = false;
    for (const Cert& have : certs) known = known || X509_cmp(have.get(), c.get()) == 0;
    if (!known) certs.push_back(std::move(c));
  }
  return certs;
}

std::vector<std::shared_ptr<const CrlData>> ReadCrlFolder(const std::string& nativeDir) {
  std::vector<std::shared_ptr<const CrlData>> crls;
  for (auto& c : ReadFolderFiles<std::shared_ptr<const CrlData>>(nativeDir, {".crl", ".pem"}, ReadCrlFile)) {
    bool known = false;
    for (const auto& have : crls) known = known || X509_CRL_match(have->crl.get(), c->crl.get()) == 0;
    if (!known) crls.push_back(std::move(c));
  }
  return crls;
}

Crl ParseCrl(const std::vector<unsigned char>& b, cx::TCrlFacts* facts) {
  Engine();
  std::vector<uint8_t> der;
  cx::TCrlFacts read;
  Require(cx::ReadOneCrlFacts(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), der, read),
          kCrlRead);
  const unsigned char* p = der.data();
  Crl c(d2i_X509_CRL(nullptr, &p, long(der.size())));
  ERR_clear_error();
  Require(c != nullptr && p == der.data() + der.size(), kCrlRead);
  if (facts) *facts = std::move(read);
  return c;
}

std::string CrlIssuerKey(const std::string& nativeFile, const std::string& nativeCaDir) {
  const std::shared_ptr<const CrlData> data = ReadCrlFile(nativeFile);
  Require(!data->facts.Delta, kCrlNotComplete);
  std::vector<Cert> cas;
  if (!nativeCaDir.empty()) cas = ReadCaFolder(nativeCaDir);
  {
    auto l = ReadLock();
    for (Cert& c : SourcesLocked(Current()).cas) cas.push_back(std::move(c));
  }
  // The CA the CRL's key identifier names first.
  const std::string keyId = AuthorityKeyId(data->crl.get());
  std::stable_partition(cas.begin(), cas.end(), [&](const Cert& c) { return NamedByKeyId(c.get(), keyId); });
  const X509_NAME* issuer = X509_CRL_get_issuer(data->crl.get());
  bool named = false;
  for (const Cert& ca : cas) {
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) continue;
    named = true;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    ERR_clear_error();
    if (!key || !data->SignedBy(ca.get()) || !MayIssueCrls(ca.get())) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    Require(X509_pubkey_digest(ca.get(), EVP_sha256(), md, &n) == 1, kInternal);
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
      text += kHex[md[i] >> 4];
      text += kHex[md[i] & 15];
    }
    return text;
  }
  Fail(named ? X509_V_ERR_CRL_SIGNATURE_FAILURE : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

int CheckCertificate(X509* cert, STACK_OF(X509)* untrusted) {
  const unsigned relax = gVerifyFlags.load() & (kSkipCertTimes | kSkipCrlTimes | kSkipChain);
  if (relax & kSkipChain) {
    if (relax & kSkipCertTimes) return 0;
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return X509_V_ERR_CERT_NOT_YET_VALID;
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return X509_V_ERR_CERT_HAS_EXPIRED;
    return 0;
  }
  const std::shared_ptr<const Trust> trust = SessionTrust();
  // The chain: a check that held before against this snapshot, while the
  // chain is within its validity, or a new check (without the lock).
  const std::string der = Der(cert) + char('0' + (relax & kSkipCertTimes));
  bool known = false;
  // The certificate of the CA whose key issued cert (the chain's second, or
  // cert itself when it is its own trusted issuer): only CRLs that key
  // signed count for cert.
  Cert issuerCert;
  const auto takeIssuer = [&](const std::vector<Cert>& chain) {
    X509* c = chain.size() > 1 ? chain[1].get() : chain.empty() ? nullptr : chain[0].get();
    if (c) X509_up_ref(c);
    issuerCert.reset(c);
  };
  {
    std::shared_lock<std::shared_mutex> l(trust->checkedLock);
    const auto at = trust->checked.find(der);
    if (at != trust->checked.end()) {
      known = true;
      if (!(relax & kSkipCertTimes))
        for (const Cert& c : at->second)
          if (X509_cmp_current_time(X509_get0_notBefore(c.get())) > 0 ||
              X509_cmp_current_time(X509_get0_notAfter(c.get())) < 0)
            known = false;
      if (known) takeIssuer(at->second);
    }
  }
  if (!known) {
    std::unique_ptr<X509_STORE_CTX, OsslFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    Require(ctx && X509_STORE_CTX_init(ctx.get(), trust->store.get(), cert, untrusted) == 1, kNoMemory);
    if (relax & kSkipCertTimes) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCallback);
    tRelax = relax;
    const int ok = X509_verify_cert(ctx.get());
    tRelax = 0;
    const int err = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (ok != 1) return AsLibraryCode(err);
    std::vector<Cert> chain;
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; built && i < sk_X509_num(built); ++i) {
      X509* c = sk_X509_value(built, i);
      X509_up_ref(c);
      chain.emplace_back(c);
    }
    takeIssuer(chain);
    std::lock_guard<std::shared_mutex> l(trust->checkedLock);
    if (trust->checked.size() >= Trust::kMaxChecked) trust->checked.clear();
    trust->checked.emplace(der, std::move(chain));
  }
  // Revocation, on every check: of the CRLs that the key of the
  // certificate's issuer signed, those the framework's judgement lets
  // decide (cx::ChooseCrls: the current complete CRLs of full scope, the
  // newest and those of its number; without one, the newest CRLs of full
  // scope that are not current). A serial any of them lists is revoked;
  // an unlisted one is of unknown standing when none of them is current.
  // With the CRLs' times not checked, every CRL counts as current. A CRL of
  // another key of the issuer's name (a CA's key change) counts for that
  // key's certificates only; a delta CRL counts for nobody. When none
  // decides, a CRL of the issuer's name that no trusted key verifies is
  // reported as a bad CRL signature.
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const std::string serial = SerialKey(X509_get0_serialNumber(cert));
  const bool timesChecked = !(relax & (kSkipCertTimes | kSkipCrlTimes));
  const int64_t now = timesChecked ? int64_t(std::time(nullptr)) : std::numeric_limits<int64_t>::max();
  std::vector<const CrlData*> keys;
  std::vector<cx::TCrlFacts> untimed;
  bool badSignature = false;
  // Only the issuer's certificate is asked of each CRL here; whether any
  // other CA of the name issued a CRL matters only when none decides
  // (below).
  uint32_t issuerAt = 0;
  const bool issuerKnown = issuerCert && trust->CaIndex(issuerCert.get(), issuerAt);
  for (const auto& info : trust->crls) {
    if (info->data->facts.Delta || X509_NAME_cmp(X509_CRL_get_issuer(info->crl()), issuer) != 0) continue;
    if (!issuerKnown || !info->IssuedBy(trust->cas, issuerAt)) continue;
    keys.push_back(info->data.get());
  }
  std::vector<const cx::TCrlFacts*> facts;
  if (!timesChecked) untimed.reserve(keys.size());
  for (const CrlData* data : keys) {
    if (timesChecked) {
      facts.push_back(&data->facts);
    } else {
      untimed.push_back(data->facts);
      untimed.back().Age.HasNextUpdate = false;
      facts.push_back(&untimed.back());
    }
  }
  const std::string certDer = Der(cert);
  cx::TCertFacts certFacts;
  cx::ReadCertFacts(reinterpret_cast<const uint8_t*>(certDer.data()), certDer.size(), certFacts);
  const cx::TCrlChoice choice = cx::ChooseCrls(facts, certFacts, now);
  if (choice.Counting.empty()) {
    for (const auto& info : trust->crls) {
      if (badSignature) break;
      if (info->data->facts.Delta || X509_NAME_cmp(X509_CRL_get_issuer(info->crl()), issuer) != 0) continue;
      badSignature = info->SignatureChecked() && !info->SignatureGood(trust->cas);
    }
    return badSignature ? X509_V_ERR_CRL_SIGNATURE_FAILURE : 0;
  }
  for (const size_t i : choice.Counting)
    if (keys[i]->revoked.count(serial)) return X509_V_ERR_CERT_REVOKED;
  switch (choice.Standing) {
    case cx::TCrlChoice::TStanding::NotYetValid: return X509_V_ERR_CRL_NOT_YET_VALID;
    case cx::TCrlChoice::TStanding::Expired: return X509_V_ERR_CRL_HAS_EXPIRED;
    default: return 0;
  }
}

}  // namespace mespro
