// Certificate verification against the CAs and CRLs of the calling
// thread's session. The CAs and CRLs are decoded once when they are read
// (every CRL of a CRL file with its serials indexed, kept while the file
// stays the same); a snapshot of a session's CAs and CRLs (a store of the
// CAs with what each CA certificate says of itself, and the CRLs) is built
// once per change and shared by every verification in the session. Who
// signed a CRL is found by the framework's one search (cx::FindCrlSigner:
// a certificate of the CRL's issuer name that may sign CRLs and whose key
// verifies it) when a verification first needs that answer, among the
// certificates of the key that issued the certificate checked: a CA of
// many keys has each CRL checked with the key that issued it, not with
// every key of its name. A chain that held against a snapshot is kept with
// it while every certificate of the chain is within its validity;
// revocation is looked up in the index on every check, so a new CRL takes
// effect at the next verification. A CRL counts only for the certificates
// of the key that signed it; which of a key's CRLs decide for a
// certificate is the framework's judgement (cx::ChooseCrls: scope, age,
// number).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "CrlFacts.h"
#include "CrlFolder.h"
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

// What a certificate says of itself for the CRL judgement; empty facts
// (which sign no CRL) for one that does not read.
cx::TCertFacts CertFacts(X509* aCert) {
  const std::string der = Der(aCert);
  cx::TCertFacts facts;
  if (!cx::ReadCertFacts(reinterpret_cast<const uint8_t*>(der.data()), der.size(), facts)) facts = cx::TCertFacts{};
  return facts;
}

// The SHA-256 of the certificate's public key in upper-case hexadecimal:
// the same text for every certificate of one key; empty when the
// certificate holds no key libcrypto reads.
std::string KeyText(X509* aCert) {
  const bool readable = X509_get0_pubkey(aCert) != nullptr;
  ERR_clear_error();
  if (!readable) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  Require(X509_pubkey_digest(aCert, EVP_sha256(), md, &n) == 1, kInternal);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text += kHex[md[i] >> 4];
    text += kHex[md[i] & 15];
  }
  return text;
}

}  // namespace

// One CRL as read, with its serials indexed, and whether its signature
// held against each CA certificate it was checked with.
struct CrlData {
  Crl crl;
  // What the CRL says of itself (age, scope, issuer, critical extensions),
  // read from the very DER libcrypto decoded.
  cx::TCrlFacts facts;
  std::unordered_set<std::string> revoked;  // SerialKey of each entry
  mutable std::mutex verdictLock;
  mutable std::vector<std::pair<Cert, bool>> verdicts;
  // Whether the certificate's key verifies the CRL's signature and its
  // name is the CRL's issuer (checked once per certificate).
  bool SignedBy(X509* ca) const;
};

// The CRLs of one file, in the order of the file, copies of one CRL once.
struct CrlFileData {
  std::vector<std::shared_ptr<const CrlData>> crls;
};

// A CRL of a snapshot, with the answers of the signer search kept once
// found (the signatures themselves are kept with the CRL while its file
// stays the same, CrlData::SignedBy).
struct CrlInfo {
  std::shared_ptr<const CrlData> data;
  // Whether a certificate of its issuer's name with a key is trusted.
  bool issuerTrusted = false;
  // Per CA of the snapshot: 0 not asked yet, 1 a certificate of that CA's
  // key signed the CRL and may sign CRLs, 2 none did.
  mutable std::unique_ptr<std::atomic<uint8_t>[]> byKey;
  // Whether any trusted certificate signed it: 0 not asked yet, 1 yes, 2 no.
  mutable std::atomic<uint8_t> byAnyone{0};
  X509_CRL* crl() const { return data->crl.get(); }
};

struct Trust {
  uint64_t generation = 0;
  Store store;
  std::vector<Cert> cas;  // each CA once, in the order of the sources
  // For each CA: what its certificate says of itself, and its key
  // (KeyText; empty without one).
  std::vector<cx::TCertFacts> caFacts;
  std::vector<std::string> caKeys;
  std::vector<std::shared_ptr<const CrlInfo>> crls;
  // The CRLs of the folders that cannot be read.
  std::vector<UnreadableCrl> unreadable;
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
  // Whether the key of the CA aCa (cas[aCa]) signed the CRL: the signer
  // cx::FindCrlSigner finds among the trusted certificates of that key.
  // Only the one key is tried: the answer is the search's among every
  // trusted certificate (only the key that signed a CRL verifies it), for
  // the cost of one signature check.
  bool SignedWithKeyOf(const CrlInfo& aCrl, uint32_t aCa) const;
  // Whether any trusted certificate signed the CRL (the same search among
  // them all).
  bool SignedByAnyone(const CrlInfo& aCrl) const;
  // Whether the key of a trusted certificate of the CRL's issuer name
  // verifies its signature, whether or not that certificate may sign CRLs.
  bool VerifiedByAnyOfItsName(const CrlInfo& aCrl) const;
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

// Two threads may ask at once; they come to the same answer.
bool Trust::SignedWithKeyOf(const CrlInfo& aCrl, uint32_t aCa) const {
  uint8_t v = aCrl.byKey[aCa].load(std::memory_order_acquire);
  if (v != 0) return v == 1;
  std::vector<const cx::TCertFacts*> sameKey(cas.size(), nullptr);
  if (!caKeys[aCa].empty())
    for (size_t i = 0; i < cas.size(); ++i)
      if (caKeys[i] == caKeys[aCa]) sameKey[i] = &caFacts[i];
  const bool found =
      cx::FindCrlSigner(aCrl.data->facts, sameKey, [&](size_t i) { return aCrl.data->SignedBy(cas[i].get()); })
          .has_value();
  v = found ? 1 : 2;
  for (size_t i = 0; i < cas.size(); ++i)
    if (sameKey[i] || i == aCa) aCrl.byKey[i].store(v, std::memory_order_release);
  return found;
}

bool Trust::SignedByAnyone(const CrlInfo& aCrl) const {
  uint8_t v = aCrl.byAnyone.load(std::memory_order_acquire);
  if (v != 0) return v == 1;
  std::vector<const cx::TCertFacts*> all;
  for (const cx::TCertFacts& f : caFacts) all.push_back(&f);
  const bool found =
      cx::FindCrlSigner(aCrl.data->facts, all, [&](size_t i) { return aCrl.data->SignedBy(cas[i].get()); })
          .has_value();
  aCrl.byAnyone.store(found ? 1 : 2, std::memory_order_release);
  return found;
}

bool Trust::VerifiedByAnyOfItsName(const CrlInfo& aCrl) const {
  for (size_t i = 0; i < cas.size(); ++i)
    if (cx::SameName(caFacts[i].Subject, aCrl.data->facts.Issuer) && aCrl.data->SignedBy(cas[i].get())) return true;
  return false;
}

namespace {

// The CRL in a snapshot of the CAs cas: whether a CA of its issuer's name
// with a key is trusted (a CRL of a known issuer that none of them signed
// is reported as a bad CRL signature); who signed it is found later, for
// the key a verification needs.
std::shared_ptr<const CrlInfo> CrlInSnapshot(const std::shared_ptr<const CrlData>& data, const std::vector<Cert>& cas) {
  auto info = std::make_shared<CrlInfo>();
  info->data = data;
  const X509_NAME* issuer = X509_CRL_get_issuer(data->crl.get());
  for (size_t i = 0; i < cas.size() && !info->issuerTrusted; ++i) {
    if (X509_NAME_cmp(X509_get_subject_name(cas[i].get()), issuer) != 0) continue;
    info->issuerTrusted = X509_get0_pubkey(cas[i].get()) != nullptr;
    ERR_clear_error();
  }
  info->byKey = std::make_unique<std::atomic<uint8_t>[]>(cas.size());
  return info;
}

std::shared_ptr<const CrlData> IndexCrl(Crl crl, cx::TCrlFacts facts) {
  auto data = std::make_shared<CrlData>();
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl.get());
  const int n = entries ? sk_X509_REVOKED_num(entries) : 0;
  data->revoked.reserve(size_t(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    const std::string key = SerialKey(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i)));
    // An entry of reason removeFromCRL alone revokes nothing.
    if (!facts.Removed.empty() && key.size() > 1 && key[0] == '+' &&
        cx::CrlEntryRemoved(facts, reinterpret_cast<const uint8_t*>(key.data() + 1), key.size() - 1))
      continue;
    data->revoked.insert(key);
  }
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
  std::vector<UnreadableCrl> unreadable;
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
    src.unreadable.insert(src.unreadable.end(), at->second.unreadable.begin(), at->second.unreadable.end());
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
  for (const Cert& c : t->cas) {
    t->caFacts.push_back(CertFacts(c.get()));
    t->caKeys.push_back(KeyText(c.get()));
  }
  for (const auto& data : src.crls) t->crls.push_back(CrlInSnapshot(data, t->cas));
  t->unreadable = src.unreadable;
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

std::shared_ptr<const CrlFileData> ShareCrlFile(const std::shared_ptr<const CrlFileData>& c) { return c; }
// The CRLs of files, decoded and indexed once while the file stays the
// same.
TFileCache<std::shared_ptr<const CrlFileData>, &ShareCrlFile> gCrlFiles(64);

// Every CRL of the file (cx::ReadCrls), each decoded from exactly the DER
// whose facts are read, so that what is verified and what is judged are
// one CRL. kCrlRead when the file holds no CRL, anything in it does not
// read, or the file changed while it was read (a file being written).
std::shared_ptr<const CrlFileData> ReadCrlFile(const std::string& nativePath) {
  return gCrlFiles.Get(nativePath, [](const std::string& path) {
    Engine();
    struct stat before {}, after {};
    const bool statted = ::stat(path.c_str(), &before) == 0;
    const std::vector<unsigned char> bytes = ReadFileBytes(path);
    Require(statted && ::stat(path.c_str(), &after) == 0 && cx::SameFileStatus(before, after), kCrlRead);
    std::vector<std::vector<uint8_t>> ders;
    Require(cx::ReadCrls(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ders),
            kCrlRead);
    auto file = std::make_shared<CrlFileData>();
    for (size_t i = 0; i < ders.size(); ++i) {
      const std::vector<uint8_t>& der = ders[i];
      if (std::find(ders.begin(), ders.begin() + ptrdiff_t(i), der) != ders.begin() + ptrdiff_t(i)) continue;
      cx::TCrlFacts facts;
      Require(cx::ReadCrlFacts(der.data(), der.size(), facts), kCrlRead);
      const unsigned char* p = der.data();
      Crl crl(d2i_X509_CRL(nullptr, &p, long(der.size())));
      ERR_clear_error();
      Require(crl != nullptr && p == der.data() + der.size(), kCrlRead);
      file->crls.push_back(IndexCrl(std::move(crl), std::move(facts)));
    }
    return std::shared_ptr<const CrlFileData>(std::move(file));
  });
}

}  // namespace

void TrustChanged() { ++St().trustGeneration; }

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
    if (!named(dir, &Session::crlFolders)) {
      std::vector<std::shared_ptr<const CrlData>>().swap(folder.crls);
      folder.unreadable.clear();
    }
}

namespace {
std::atomic<uint64_t> gFolderReads{0};

// A file listed in a folder and removed before it was read.
bool Gone(const std::string& nativePath) {
  struct stat st {};
  return ::stat(nativePath.c_str(), &st) != 0 && errno == ENOENT;
}

// The CRL folders' files as they were read, kept by path and status (a
// file unchanged since is not read again).
cx::TCrlFileCache gCrlFolderFiles;

// The CRLs decoded from the folders' files, by the SHA-256 of their DER: a
// CRL read again unchanged is not decoded and indexed again. The CRLs of
// each folder's last reading are held here as well, so that a folder read
// again after its session let go of them (ClearCAs, then AddCRLs) finds
// them decoded. Emptied when OpenSSL ends (ForgetCrlFiles), or for good
// when this library's static objects go, as OpenSSL's end may come after
// that.
struct TDecodedCrls {
  std::mutex Lock;
  std::unordered_map<std::string, std::weak_ptr<const CrlData>> ByDigest;
  std::map<std::string, std::vector<std::shared_ptr<const CrlData>>> LastRead;
  bool Gone = false;
  ~TDecodedCrls() {
    std::lock_guard<std::mutex> l(Lock);
    ByDigest.clear();
    LastRead.clear();
    Gone = true;
  }
};
TDecodedCrls gDecoded;

std::string DerDigest(const std::vector<uint8_t>& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  Require(EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) == 1, kInternal);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::shared_ptr<const CrlData> DecodedCrl(const std::vector<uint8_t>& der) {
  const std::string key = DerDigest(der);
  {
    std::lock_guard<std::mutex> l(gDecoded.Lock);
    const auto at = gDecoded.ByDigest.find(key);
    if (at != gDecoded.ByDigest.end())
      if (auto held = at->second.lock()) return held;
  }
  cx::TCrlFacts facts;
  if (!cx::ReadCrlFacts(der.data(), der.size(), facts)) return nullptr;
  const unsigned char* p = der.data();
  Crl crl(d2i_X509_CRL(nullptr, &p, long(der.size())));
  ERR_clear_error();
  if (crl == nullptr || p != der.data() + der.size()) return nullptr;
  std::shared_ptr<const CrlData> data = IndexCrl(std::move(crl), std::move(facts));
  std::lock_guard<std::mutex> l(gDecoded.Lock);
  if (gDecoded.Gone) return data;
  auto& byDigest = gDecoded.ByDigest;
  for (auto it = byDigest.begin(); it != byDigest.end();)
    it = it->second.expired() ? byDigest.erase(it) : std::next(it);
  byDigest[key] = data;
  return data;
}

// The CRLs of the last reading of nativeDir, held for its next one (of at
// most kHeldFolders folders: all let go when a further one comes).
constexpr size_t kHeldFolders = 32;
void HoldLastRead(const std::string& nativeDir, const CrlFolderRead& read) {
  std::vector<std::shared_ptr<const CrlData>> now = read.crls;
  std::map<std::string, std::vector<std::shared_ptr<const CrlData>>> before;
  std::lock_guard<std::mutex> l(gDecoded.Lock);
  if (gDecoded.Gone) return;
  auto& held = gDecoded.LastRead;
  if (held.size() >= kHeldFolders && !held.count(nativeDir)) before.swap(held);
  held[nativeDir].swap(now);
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

void ForgetCrlFiles() {
  gCrlFiles.Forget();
  std::map<std::string, std::vector<std::shared_ptr<const CrlData>>> held;
  std::lock_guard<std::mutex> l(gDecoded.Lock);
  if (gDecoded.Gone) return;
  held.swap(gDecoded.LastRead);
  gDecoded.ByDigest.clear();
}

uint64_t FolderReadBegins() { return ++gFolderReads; }

void KeepCaFolder(const std::string& nativeDir, uint64_t aRead, std::vector<Cert> cas) {
  Folder& folder = St().caFolders[nativeDir];
  if (aRead < folder.read) return;
  folder.read = aRead;
  folder.cas = std::move(cas);
}

void KeepCrlFolder(const std::string& nativeDir, uint64_t aRead, CrlFolderRead crls) {
  Folder& folder = St().crlFolders[nativeDir];
  if (aRead < folder.read) return;
  folder.read = aRead;
  folder.crls = std::move(crls.crls);
  folder.unreadable = std::move(crls.unreadable);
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

CrlFolderRead ReadCrlFolder(const std::string& nativeDir) {
  Engine();
  CrlFolderRead read;
  const cx::TCrlFolderListing list = [](const std::string& aDir, bool&) { return FilesIn(aDir, {".crl", ".pem"}); };
  cx::TCrlFolderOptions options;
  options.Cache = &gCrlFolderFiles;
  for (const cx::TCrlFolderFile& file : cx::ReadCrlFolderFiles(nativeDir, list, options).Files) {
    for (const std::string& issuer : file.Content.Unreadable)
      read.unreadable.push_back({issuer, file.Error && file.Error != EFBIG ? int(kInputRead) : int(kCrlRead)});
    for (const std::vector<uint8_t>& der : file.Content.Crls) {
      std::shared_ptr<const CrlData> c = DecodedCrl(der);
      if (!c) {
        // Facts that read but a CRL libcrypto does not decode.
        cx::TCrlFacts facts;
        cx::ReadCrlFacts(der.data(), der.size(), facts);
        read.unreadable.push_back({facts.Issuer, kCrlRead});
        continue;
      }
      bool known = false;
      for (const auto& have : read.crls)
        known = known || have == c || X509_CRL_match(have->crl.get(), c->crl.get()) == 0;
      if (!known) read.crls.push_back(std::move(c));
    }
  }
  HoldLastRead(nativeDir, read);
  return read;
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
  const std::shared_ptr<const CrlFileData> file = ReadCrlFile(nativeFile);
  Require(file->crls.size() == 1, kCrlRead);
  const CrlData& data = *file->crls.front();
  Require(!data.facts.Delta, kCrlNotComplete);
  std::vector<Cert> cas;
  if (!nativeCaDir.empty()) cas = ReadCaFolder(nativeCaDir);
  {
    auto l = ReadLock();
    for (Cert& c : SourcesLocked(Current()).cas) cas.push_back(std::move(c));
  }
  std::vector<cx::TCertFacts> facts;
  for (const Cert& c : cas) facts.push_back(CertFacts(c.get()));
  std::vector<const cx::TCertFacts*> candidates;
  for (const cx::TCertFacts& f : facts) candidates.push_back(&f);
  const std::optional<size_t> signer =
      cx::FindCrlSigner(data.facts, candidates, [&](size_t i) { return data.SignedBy(cas[i].get()); });
  if (signer) return KeyText(cas[*signer].get());
  const X509_NAME* issuer = X509_CRL_get_issuer(data.crl.get());
  const bool named = std::any_of(cas.begin(), cas.end(), [&](const Cert& c) {
    return X509_NAME_cmp(X509_get_subject_name(c.get()), issuer) == 0;
  });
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
  // decide (cx::ChooseCrls: each CRL whose scope covers the certificate and
  // that no current CRL of its scope supersedes). A serial any of them
  // lists is revoked; an unlisted one is of unknown standing when none of
  // them is current and complete for it. With the CRLs' times not checked,
  // every CRL counts as current. A CRL of another key of the issuer's name
  // (a CA's key change) counts for that key's certificates only; one that
  // may never count (a delta CRL, an unknown critical extension) counts
  // for nobody. When none decides, a CRL of the issuer's name that no
  // trusted certificate signed is reported as a bad CRL signature.
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const std::string serial = SerialKey(X509_get0_serialNumber(cert));
  const bool timesChecked = !(relax & (kSkipCertTimes | kSkipCrlTimes));
  const int64_t now = timesChecked ? int64_t(std::time(nullptr)) : std::numeric_limits<int64_t>::max();
  std::vector<const CrlData*> keys;
  std::vector<cx::TCrlFacts> untimed;
  // Only the issuer's key is asked of each CRL here; whether any other CA
  // of the name signed a CRL matters only when none decides (below).
  uint32_t issuerAt = 0;
  const bool issuerKnown = issuerCert && trust->CaIndex(issuerCert.get(), issuerAt);
  for (const auto& info : trust->crls) {
    if (!cx::CrlMayCount(info->data->facts) || X509_NAME_cmp(X509_CRL_get_issuer(info->crl()), issuer) != 0)
      continue;
    if (!issuerKnown || !trust->SignedWithKeyOf(*info, issuerAt)) continue;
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
  for (const size_t i : choice.Counting)
    if (keys[i]->revoked.count(serial)) return X509_V_ERR_CERT_REVOKED;
  // A CRL of the folders that cannot be read and may concern the
  // certificate (of its issuer's name, or of an issuer unknown) leaves its
  // standing undetermined.
  for (const UnreadableCrl& u : trust->unreadable)
    if (u.issuer.empty() || cx::SameName(u.issuer, certFacts.Issuer)) return u.code;
  if (choice.Counting.empty()) {
    // A CRL of the issuer's name that no trusted key of that name verifies
    // is a bad CRL signature; one that such a key verified but that may
    // not count (a separate CRL signer's, a CA's without cRLSign) counts
    // for nothing.
    for (const auto& info : trust->crls) {
      if (info->data->facts.Delta || X509_NAME_cmp(X509_CRL_get_issuer(info->crl()), issuer) != 0) continue;
      if (info->issuerTrusted && !trust->SignedByAnyone(*info) && !trust->VerifiedByAnyOfItsName(*info))
        return X509_V_ERR_CRL_SIGNATURE_FAILURE;
    }
    return 0;
  }
  switch (choice.Standing) {
    case cx::TCrlChoice::TStanding::NotYetValid: return X509_V_ERR_CRL_NOT_YET_VALID;
    case cx::TCrlChoice::TStanding::Expired: return X509_V_ERR_CRL_HAS_EXPIRED;
    default: return 0;
  }
}

}  // namespace mespro
