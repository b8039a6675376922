// Certificate verification against the CAs and CRLs of the calling
// thread's session. The CAs and CRLs are decoded once when they are read
// (a CRL file with its serials indexed, kept while the file stays the
// same); a snapshot of a session's CAs and CRLs (a store of the CAs, each
// CRL's signature checked once against its CA) is built once per change
// and shared by every verification in the session. A chain that held
// against a snapshot is kept with it while every certificate of the chain
// is within its validity; revocation is looked up in the index on every
// check, so a new CRL takes effect at the next verification. A CRL counts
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

// A CRL of a snapshot, with its signature checked against the snapshot's
// CAs of its issuer name.
struct CrlInfo {
  std::shared_ptr<const CrlData> data;
  bool signatureChecked = false;  // checked against a CA of its issuer
  bool signatureGood = false;
  // The CAs whose key verifies it: it counts for the certificates they
  // issued only.
  std::vector<Cert> issuers;
  X509_CRL* crl() const { return data->crl.get(); }
  bool IssuedBy(X509* ca) const {
    for (const Cert& c : issuers)
      if (X509_cmp(c.get(), ca) == 0) return true;
    return false;
  }
};

struct Trust {
  uint64_t generation = 0;
  Store store;
  std::vector<std::shared_ptr<const CrlInfo>> crls;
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

namespace {

// The CRL with the CAs of its issuer name whose key verifies it (every one:
// after a CA's key change two certificates share the name) and whose
// certificate may sign CRLs: a CRL that only a certificate without cRLSign
// (or an end-entity certificate) verifies counts for nobody. A delta CRL is
// not checked: it counts for nobody.
std::shared_ptr<const CrlInfo> CheckCrlSignature(const std::shared_ptr<const CrlData>& data,
                                                 const std::vector<Cert>& cas) {
  auto info = std::make_shared<CrlInfo>();
  info->data = data;
  if (data->facts.Delta) return info;
  const X509_NAME* issuer = X509_CRL_get_issuer(data->crl.get());
  for (const Cert& ca : cas) {
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    ERR_clear_error();
    if (!key) continue;
    info->signatureChecked = true;
    if (data->SignedBy(ca.get()) && MayIssueCrls(ca.get())) {
      info->signatureGood = true;
      if (!info->IssuedBy(ca.get())) {
        X509_up_ref(ca.get());
        info->issuers.emplace_back(ca.get());
      }
    }
  }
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
  for (const Cert& c : src.cas) X509_STORE_add_cert(t->store.get(), c.get());
  ERR_clear_error();  // a CA added twice is no failure
  for (const auto& data : src.crls) t->crls.push_back(CheckCrlSignature(data, src.cas));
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
  Require(cx::ReadOneCrl(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), der) &&
              cx::ReadCrlFacts(der.data(), der.size(), read),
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
  for (const auto& info : trust->crls) {
    if (info->data->facts.Delta || X509_NAME_cmp(X509_CRL_get_issuer(info->crl()), issuer) != 0) continue;
    if (!info->signatureGood) {
      badSignature = badSignature || info->signatureChecked;
      continue;
    }
    if (!issuerCert || !info->IssuedBy(issuerCert.get())) continue;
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
  const cx::TCrlChoice choice = cx::ChooseCrls(facts, now);
  if (choice.Counting.empty()) return badSignature ? X509_V_ERR_CRL_SIGNATURE_FAILURE : 0;
  for (const size_t i : choice.Counting)
    if (keys[i]->revoked.count(serial)) return X509_V_ERR_CERT_REVOKED;
  if (!choice.Current)
    return facts[choice.Counting.front()]->Age.ThisUpdate > now ? X509_V_ERR_CRL_NOT_YET_VALID
                                                                 : X509_V_ERR_CRL_HAS_EXPIRED;
  return 0;
}

}  // namespace mespro
