// Certificate verification against the library's CAs and CRLs. The CAs
// and CRLs are decoded once when they are added; a snapshot of them (a
// store of the CAs, each CRL's signature checked once against its CA and
// its serials indexed) is built once per change of the lists and shared by
// every verification. A chain that held against a snapshot is kept with it
// while every certificate of the chain is within its validity; revocation
// is looked up in the index on every check, so a new CRL takes effect at
// the next verification.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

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

}  // namespace

// One CRL with what was learnt from it once.
struct CrlInfo {
  Crl crl;
  bool signatureChecked = false;  // checked against a CA of its issuer
  bool signatureGood = false;
  std::unordered_set<std::string> revoked;  // SerialKey of each entry
};

struct Trust {
  uint64_t generation = 0;
  Store store;
  std::vector<std::shared_ptr<const CrlInfo>> crls;
  // Certificates whose chain held against this snapshot, by their DER,
  // with the chain (the result stands while each is within its validity).
  static constexpr size_t kMaxChecked = 4096;
  mutable std::mutex checkedLock;
  mutable std::unordered_map<std::string, std::vector<Cert>> checked;
};

namespace {

std::shared_ptr<const CrlInfo> IndexCrl(X509_CRL* crl, const std::vector<Cert>& cas) {
  auto info = std::make_shared<CrlInfo>();
  X509_CRL_up_ref(crl);
  info->crl.reset(crl);
  const X509_NAME* issuer = X509_CRL_get_issuer(crl);
  for (const Cert& ca : cas) {
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    if (!key) continue;
    info->signatureChecked = true;
    if (X509_CRL_verify(crl, key) > 0) {
      info->signatureGood = true;
      break;
    }
  }
  ERR_clear_error();
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  const int n = entries ? sk_X509_REVOKED_num(entries) : 0;
  info->revoked.reserve(size_t(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i)
    info->revoked.insert(SerialKey(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i))));
  return info;
}

// The snapshot of the current lists; the caller holds the state lock.
std::shared_ptr<const Trust> CurrentTrustLocked() {
  State& s = St();
  if (s.trust && s.trust->generation == s.trustGeneration) return s.trust;
  auto t = std::make_shared<Trust>();
  t->generation = s.trustGeneration;
  t->store.reset(X509_STORE_new());
  Require(t->store != nullptr, kNoMemory);
  for (const Cert& c : s.cas) X509_STORE_add_cert(t->store.get(), c.get());
  ERR_clear_error();  // a CA added twice is no failure
  // A CRL learnt under earlier lists is taken over unless its signature
  // could not be checked then (its CA may have come since).
  std::vector<std::shared_ptr<const CrlInfo>> earlier = s.trust ? s.trust->crls : decltype(earlier){};
  for (const Crl& c : s.crls) {
    std::shared_ptr<const CrlInfo> info;
    for (const auto& e : earlier)
      if (e->crl.get() == c.get() && e->signatureChecked) info = e;
    t->crls.push_back(info ? info : IndexCrl(c.get(), s.cas));
  }
  s.trust = t;
  return t;
}

}  // namespace

void TrustChanged() { ++St().trustGeneration; }

int CheckCertificate(X509* cert, STACK_OF(X509)* untrusted) {
  const unsigned relax = gVerifyFlags.load() & (kSkipCertTimes | kSkipCrlTimes | kSkipChain);
  if (relax & kSkipChain) {
    if (relax & kSkipCertTimes) return 0;
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return X509_V_ERR_CERT_NOT_YET_VALID;
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return X509_V_ERR_CERT_HAS_EXPIRED;
    return 0;
  }
  std::shared_ptr<const Trust> trust;
  {
    auto l = Lock();
    trust = CurrentTrustLocked();
  }
  // The chain: a check that held before against this snapshot, while the
  // chain is within its validity, or a new check (without the lock).
  const std::string der = Der(cert) + char('0' + (relax & kSkipCertTimes));
  bool known = false;
  {
    std::lock_guard<std::mutex> l(trust->checkedLock);
    const auto at = trust->checked.find(der);
    if (at != trust->checked.end()) {
      known = true;
      if (!(relax & kSkipCertTimes))
        for (const Cert& c : at->second)
          if (X509_cmp_current_time(X509_get0_notBefore(c.get())) > 0 ||
              X509_cmp_current_time(X509_get0_notAfter(c.get())) < 0)
            known = false;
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
    std::lock_guard<std::mutex> l(trust->checkedLock);
    if (trust->checked.size() >= Trust::kMaxChecked) trust->checked.clear();
    trust->checked.emplace(der, std::move(chain));
  }
  // Revocation, on every check: the CRLs of the certificate's issuer.
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const std::string serial = SerialKey(X509_get0_serialNumber(cert));
  const CrlInfo* newest = nullptr;
  bool revoked = false, badSignature = false;
  for (const auto& info : trust->crls) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(info->crl.get()), issuer) != 0) continue;
    if (!info->signatureGood) {
      badSignature = badSignature || info->signatureChecked;
      continue;
    }
    if (!newest || ASN1_TIME_compare(X509_CRL_get0_lastUpdate(info->crl.get()),
                                     X509_CRL_get0_lastUpdate(newest->crl.get())) > 0)
      newest = info.get();
    if (info->revoked.count(serial)) revoked = true;
  }
  if (!newest && badSignature) return X509_V_ERR_CRL_SIGNATURE_FAILURE;
  if (newest && !(relax & (kSkipCertTimes | kSkipCrlTimes))) {
    if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(newest->crl.get())) > 0) return X509_V_ERR_CRL_NOT_YET_VALID;
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(newest->crl.get());
    if (next && X509_cmp_current_time(next) < 0) return X509_V_ERR_CRL_HAS_EXPIRED;
  }
  return revoked ? X509_V_ERR_CERT_REVOKED : 0;
}

}  // namespace mespro
