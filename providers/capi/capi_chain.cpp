// Certificate chains and revocation: chain engines, the chain of a
// certificate over the trusted roots and the stores searched for issuers
// and CRLs (built with OpenSSL, kept while the stores and the certificates
// stay as they were), its revocation state against the CRLs' indexes on
// every call, and the signature of a certificate, CRL or request.
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "capi_certs.h"
#include "capi_codec.h"
#include "capi_core.h"
#include "DerReader.h"

namespace capi {
namespace {

// A chain engine: its trusted roots (a restricted root store, else the
// user's "ROOT") and the stores searched for issuers and CRLs.
struct TChainEngine {
  std::shared_ptr<TStore> Root;  // nil: the user's "ROOT", read at each chain
  std::vector<std::shared_ptr<TStore>> Additional;
};

// The engines made and not yet freed: a chain reads its engine's stores
// under the lock shared.
std::shared_mutex gEnginesMutex;
std::set<TChainEngine*> gEngines;

struct TChainHolder {
  CERT_CHAIN_CONTEXT Chain{};
  CERT_SIMPLE_CHAIN Simple{};
  PCERT_SIMPLE_CHAIN SimplePtr = &Simple;
  std::vector<CERT_CHAIN_ELEMENT> Elements;
  std::vector<PCERT_CHAIN_ELEMENT> ElementPtrs;
};
// The chains handed out, by their address.
TAddressMap<CERT_CHAIN_CONTEXT, std::unique_ptr<TChainHolder>> gChains;

// Set while the process ends, before the tables of this file are destroyed
// (by the sentinel at its end): a caller's static objects may still free
// chain engines then, and the ending process releases them.
bool gEngineTablesGone = false;

// The trust bits of an OpenSSL verification error.
DWORD TrustBits(int error) {
  switch (error) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED: return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    // No usable CRL: the revocation state is unknown, never fetched.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    default:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
  }
}

struct TVerifyState {
  std::map<int, DWORD> ByDepth;
  DWORD All = 0;
};
int gVerifyIndex = -1;

int CollectErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* state = static_cast<TVerifyState*>(X509_STORE_CTX_get_ex_data(ctx, gVerifyIndex));
  const DWORD bits = TrustBits(X509_STORE_CTX_get_error(ctx));
  state->All |= bits;
  state->ByDepth[X509_STORE_CTX_get_error_depth(ctx)] |= bits;
  return 1;  // go on: every fault is reported
}

X509* ToX509(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, long(der.size()));
}

X509_CRL* ToCrl(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509_CRL(nullptr, &p, long(der.size()));
}

uint64_t TicksOf(time_t t) { return uint64_t(int64_t(t) + 11644473600LL) * 10000000ULL; }

bool ValidAt(const TCertData& d, uint64_t when) {
  return Ticks(d.Info.NotBefore) <= when && when <= Ticks(d.Info.NotAfter);
}

constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// A chain from a certificate to its root: the entries, and the stores they
// were found in (a store that is gone gives its entry a store of its own).
struct TCheckedChain {
  std::vector<std::shared_ptr<TCertData>> Elements;
  std::vector<std::weak_ptr<TStore>> Owners;
};

// Chains whose check held, by the versions of the stores they were built
// from and the certificate's thumbprint: a change of any of those stores
// makes a new key. At most kMaxCheckedChains; emptied when full. Made on
// first use, after OpenSSL is set up, so that it is destroyed (with the
// certificates it holds) before OpenSSL's exit handler runs.
constexpr size_t kMaxCheckedChains = 4096;
struct TCheckedChains {
  std::shared_mutex Mutex;  // shared by the look-ups
  std::unordered_map<std::string, std::shared_ptr<const TCheckedChain>> Chains;
};
TCheckedChains& CheckedChains() {
  static TCheckedChains checked;
  return checked;
}

// The chain kept under aKey while every certificate of it is valid at aWhen.
std::shared_ptr<const TCheckedChain> CheckedChain(const std::string& aKey, uint64_t aWhen) {
  std::shared_ptr<const TCheckedChain> chain;
  {
    TCheckedChains& checked = CheckedChains();
    std::shared_lock<std::shared_mutex> lock(checked.Mutex);
    auto at = checked.Chains.find(aKey);
    if (at == checked.Chains.end()) return nullptr;
    chain = at->second;
  }
  for (const auto& e : chain->Elements)
    if (!ValidAt(*e, aWhen)) return nullptr;
  return chain;
}

// The trusted issuer of x: of the trusted certificates of x's issuer name
// (a CA's key change gives two) the one whose key verifies x, a time-valid
// one before one that is not; with one such certificate, or when none
// verifies x, OpenSSL's own choice, so that a certificate no trusted key
// signed still shows a failed signature.
int IssuerWhoseKeyVerifies(X509** aIssuer, X509_STORE_CTX* aCtx, X509* x) {
  *aIssuer = nullptr;
  STACK_OF(X509)* candidates = X509_STORE_CTX_get1_certs(aCtx, X509_get_issuer_name(x));
  X509* valid = nullptr;
  X509* any = nullptr;
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(aCtx);
  time_t at = std::time(nullptr);
  if (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) at = X509_VERIFY_PARAM_get_time(param);
  for (int i = 0; sk_X509_num(candidates) > 1 && i < sk_X509_num(candidates) && !valid; ++i) {
    X509* c = sk_X509_value(candidates, i);
    EVP_PKEY* key = X509_get0_pubkey(c);
    if (X509_check_issued(c, x) != X509_V_OK || !key || X509_verify(x, key) != 1) continue;
    if (X509_cmp_time(X509_get0_notBefore(c), &at) <= 0 && X509_cmp_time(X509_get0_notAfter(c), &at) >= 0)
      valid = c;
    else if (!any)
      any = c;
  }
  X509* chosen = valid ? valid : any;
  if (chosen && X509_up_ref(chosen) == 1) *aIssuer = chosen;
  sk_X509_pop_free(candidates, X509_free);
  if (*aIssuer) return 1;
  return X509_STORE_CTX_get1_issuer(aIssuer, aCtx, x);
}

// Builds the chain of aCert over the stores' views (the first the trusted
// roots) with OpenSSL, its faults into aState; a chain without fault is kept
// under aKey. Revocation is not looked at here. The certificates are
// decoded for this build only: a kept chain needs none of them again.
std::shared_ptr<const TCheckedChain> BuildChain(const std::vector<std::shared_ptr<TStoreView>>& aViews,
                                                const std::shared_ptr<TCertData>& aCert, LPFILETIME aTime,
                                                TVerifyState& aState, const std::string& aKey) {
  struct TStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
  };
  std::unique_ptr<X509_STORE, TOsslFree<X509_STORE_free>> trusted(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), TStackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, TOsslFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  std::unique_ptr<X509, TOsslFree<X509_free>> leaf(ToX509(aCert->Der));
  Require(trusted && untrusted && ctx && leaf, NTE_NO_MEMORY);
  // Each decoded certificate with its entry and the view it came from.
  std::map<const X509*, std::pair<std::shared_ptr<TCertData>, const TStoreView*>> entries;
  for (size_t v = 0; v < aViews.size(); ++v)
    for (const auto& c : aViews[v]->Certs) {
      X509* x = ToX509(c->Der);
      if (!x) continue;
      entries.emplace(x, std::make_pair(c, aViews[v].get()));
      if (v == 0) {
        X509_STORE_add_cert(trusted.get(), x);
        X509_free(x);
      } else if (sk_X509_push(untrusted.get(), x) <= 0) {
        X509_free(x);
        Fail(NTE_NO_MEMORY);
      }
    }
  ERR_clear_error();  // a certificate added twice is no failure
  X509_STORE_set_get_issuer(trusted.get(), IssuerWhoseKeyVerifies);
  Require(X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf.get(), untrusted.get()) == 1, NTE_FAIL);
  if (aTime) X509_STORE_CTX_set_time(ctx.get(), 0, time_t(int64_t(Ticks(*aTime) / 10000000ULL) - 11644473600LL));
  {
    static std::once_flag once;
    std::call_once(once, [] { gVerifyIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  }
  X509_STORE_CTX_set_ex_data(ctx.get(), gVerifyIndex, &aState);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectErrors);
  if (X509_verify_cert(ctx.get()) < 0) aState.All |= CERT_TRUST_IS_PARTIAL_CHAIN;

  // Each certificate of the chain as the entry of the store it came from.
  auto chain = std::make_shared<TCheckedChain>();
  chain->Elements.push_back(aCert);
  chain->Owners.emplace_back();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  const int n = built ? sk_X509_num(built) : 0;
  bool all = true;
  for (int i = 1; i < n; ++i) {
    X509* x = sk_X509_value(built, i);
    std::shared_ptr<TCertData> found;
    std::shared_ptr<TStore> owner;
    if (auto at = entries.find(x); at != entries.end()) {
      found = at->second.first;
      owner = at->second.second->Owner.lock();
    } else {
      unsigned char* der = nullptr;
      const int len = i2d_X509(x, &der);
      found = DecodeCert(der, DWORD(std::max(len, 0)));
      OPENSSL_free(der);
      all = false;
    }
    chain->Elements.push_back(std::move(found));
    chain->Owners.push_back(owner);
  }
  if (aState.All == 0 && all) {
    std::unordered_map<std::string, std::shared_ptr<const TCheckedChain>> forgotten;
    TCheckedChains& checked = CheckedChains();
    std::unique_lock<std::shared_mutex> lock(checked.Mutex);
    if (checked.Chains.size() >= kMaxCheckedChains) forgotten.swap(checked.Chains);
    checked.Chains[aKey] = chain;
  }
  return chain;
}

// The revocation state of the chain's certificates at depths 0 to aLast
// against the CRLs of the stores' views, into aState: per certificate the
// CRLs its issuer signed, as the framework's one search tells them
// (cx::FindCrlSigner over the issuer alone: the CRL's issuer name is the
// issuer's as RFC 5280 7.1 compares names, the issuer may sign CRLs and
// its key verifies the CRL); of those, the framework's judgement
// (cx::ChooseCrls) tells which count for the certificate, their serials
// looked up in each one's index. Without a current CRL complete for the
// certificate the state is unknown for a serial none lists.
void CheckRevocation(const TCheckedChain& aChain, size_t aLast,
                     const std::vector<std::shared_ptr<TStoreView>>& aViews, uint64_t aWhen, TVerifyState& aState) {
  const auto& chain = aChain.Elements;
  const int64_t now = int64_t(aWhen / 10000000ULL) - 11644473600LL;
  for (size_t i = 0; i <= aLast && i < chain.size(); ++i) {
    const TCertData& cert = *chain[i];
    const TCertData* issuer = i + 1 < chain.size() ? chain[i + 1].get()
                              : SameName(cert.Info.Subject, cert.Info.Issuer) ? &cert
                                                                               : nullptr;
    std::vector<const TCrlData*> crls;
    std::vector<const cx::TCrlFacts*> facts;
    static const cx::TCertFacts kUnread;
    const cx::TCertFacts* certFacts = cert.CrlFacts();
    if (const cx::TCertFacts* issuerFacts = issuer ? issuer->CrlFacts() : nullptr) {
      const std::vector<const cx::TCertFacts*> signers{issuerFacts};
      for (const auto& v : aViews)
        for (const auto& crl : v->Crls) {
          if (!crl->HasFacts) continue;
          TCrlData& data = *crl;
          if (!cx::FindCrlSigner(data.Facts, signers, [&](size_t) { return CrlSignedBy(data, *issuer); })) continue;
          crls.push_back(&data);
          facts.push_back(&data.Facts);
        }
    }
    const cx::TCrlChoice choice = cx::ChooseCrls(facts, certFacts ? *certFacts : kUnread, now);
    DWORD bits = 0;
    if (!choice.Current()) bits |= kRevocationUnknown;
    for (size_t at : choice.Counting)
      if (crls[at]->Revoked.count(SignificantSerial(cert.Info.SerialNumber))) bits |= CERT_TRUST_IS_REVOKED;
    if (bits) {
      aState.All |= bits;
      aState.ByDepth[int(i)] |= bits;
    }
  }
}

// The key of a CERT_PUBLIC_KEY_INFO as an OpenSSL key.
EVP_PKEY* PublicKey(const CERT_PUBLIC_KEY_INFO& info) {
  Require(info.Algorithm.pszObjId != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  ASN1_OBJECT* oid = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  Require(oid != nullptr, CRYPT_E_UNKNOWN_ALGO);
  std::string algorithm = Der(oid, i2d_ASN1_OBJECT);
  ASN1_OBJECT_free(oid);
  algorithm.append(reinterpret_cast<const char*>(info.Algorithm.Parameters.pbData), info.Algorithm.Parameters.cbData);
  std::string bits(1, char(info.PublicKey.cUnusedBits));
  bits.append(reinterpret_cast<const char*>(info.PublicKey.pbData), info.PublicKey.cbData);
  const std::string spki = Tlv(0x30, Tlv(0x30, algorithm) + Tlv(0x03, bits));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  Require(key != nullptr, NTE_BAD_PUBLIC_KEY);
  return key;
}

}  // namespace

std::optional<TCrlSignature> CrlSignature(const uint8_t* aDer, size_t aSize) {
  cx::TDerCursor all(aDer, aSize, cx::TDerLengths::Definite), list, tbs, tbsWhole, algorithm, algorithmWhole, bits,
      item, innerWhole;
  if (!all.Take(0x30, list) || !all.Empty() || !list.Take(0x30, tbs, &tbsWhole) ||
      !list.Take(0x30, algorithm, &algorithmWhole) || !list.Take(0x03, bits) || !list.Empty())
    return std::nullopt;
  const auto bytesOf = [](const cx::TDerCursor& c) {
    return std::string_view(reinterpret_cast<const char*>(c.Data()), c.Size());
  };
  // TBSCertList: version, signature (the CRL's algorithm), issuer, thisUpdate.
  if (tbs.Next(0x02) && !tbs.Take(0x02, item)) return std::nullopt;
  if (!tbs.Take(0x30, item, &innerWhole) || bytesOf(innerWhole) != bytesOf(algorithmWhole) || !tbs.Take(0x30, item) ||
      !(tbs.Next(0x17) || tbs.Next(0x18)))
    return std::nullopt;
  if (bits.Empty() || bits.Data()[0] != 0) return std::nullopt;
  const unsigned char* p = algorithmWhole.Data();
  X509_ALGOR* alg = d2i_X509_ALGOR(nullptr, &p, long(algorithmWhole.Size()));
  if (!alg) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  int digest = NID_undef, key = NID_undef;
  const bool named = OBJ_find_sigid_algs(OBJ_obj2nid(oid), &digest, &key) == 1;
  X509_ALGOR_free(alg);
  if (!named || digest == NID_undef || key == NID_undef) return std::nullopt;
  const EVP_MD* md = EVP_get_digestbynid(digest);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_Digest(tbsWhole.Data(), tbsWhole.Size(), out, &n, md, nullptr) != 1) return std::nullopt;
  TCrlSignature signature;
  signature.DigestNid = digest;
  signature.KeyNid = key;
  signature.Digest.assign(reinterpret_cast<const char*>(out), n);
  signature.Signature = std::string(bytesOf(bits).substr(1));
  return signature;
}

int VerifyCrlSignature(EVP_PKEY* aKey, const TCrlSignature& aSignature) {
  const EVP_MD* md = EVP_get_digestbynid(aSignature.DigestNid);
  if (!aKey || !md || !EVP_PKEY_is_a(aKey, OBJ_nid2sn(aSignature.KeyNid))) return -1;
  std::unique_ptr<EVP_PKEY_CTX, TOsslFree<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(aKey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return -1;
  const int r = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(aSignature.Signature.data()),
                                aSignature.Signature.size(),
                                reinterpret_cast<const unsigned char*>(aSignature.Digest.data()),
                                aSignature.Digest.size());
  return r == 1 ? 1 : r == 0 ? 0 : -1;
}

bool CrlSignedBy(TCrlData& aCrl, const TCertData& aIssuer) {
  bool read = false;
  std::optional<TCrlSignature> signature;
  {
    std::shared_lock<std::shared_mutex> lock(aCrl.SignedMutex);
    auto at = aCrl.SignedBy.find(aIssuer.Thumb);
    if (at != aCrl.SignedBy.end()) return at->second;
    if ((read = aCrl.SignatureRead)) signature = aCrl.Signature;
  }
  // The tbsCertList is hashed once for every key it is checked with (a CA
  // of many keys of one name has each CRL checked with each of them).
  if (!read) {
    signature = CrlSignature(reinterpret_cast<const uint8_t*>(aCrl.Der.data()), aCrl.Der.size());
    std::unique_lock<std::shared_mutex> lock(aCrl.SignedMutex);
    if (!aCrl.SignatureRead) {
      aCrl.SignatureRead = true;
      aCrl.Signature = signature;
    }
  }
  bool ok = false;
  std::unique_ptr<X509, TOsslFree<X509_free>> issuer(ToX509(aIssuer.Der));
  if (EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer.get()) : nullptr) {
    const int verified = signature ? VerifyCrlSignature(key, *signature) : -1;
    if (verified >= 0) {
      ok = verified == 1;
    } else if (X509_CRL* crl = ToCrl(aCrl.Der)) {
      ok = X509_CRL_verify(crl, key) == 1;
      X509_CRL_free(crl);
    }
  }
  std::unique_lock<std::shared_mutex> lock(aCrl.SignedMutex);
  aCrl.SignedBy.emplace(aIssuer.Thumb, ok);
  return ok;
}

namespace {

// The signatures of the CRLs checked last with CryptVerifyCertificateSignature,
// by the SHA-256 of the whole CRL: a CRL checked with one key after another
// (the trusted certificates of its issuer's name tried in turn) is hashed
// by its own digest once.
class TRecentCrlSignatures {
 public:
  std::optional<TCrlSignature> Of(const uint8_t* aDer, size_t aSize) {
    unsigned char id[SHA256_DIGEST_LENGTH];
    if (!SHA256(aDer, aSize, id)) return CrlSignature(aDer, aSize);
    const std::string key(reinterpret_cast<const char*>(id), sizeof id);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      for (const auto& [known, signature] : FRecent)
        if (known == key) return signature;
    }
    std::optional<TCrlSignature> signature = CrlSignature(aDer, aSize);
    if (signature) {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FRecent.size() >= kKept) FRecent.pop_front();
      FRecent.emplace_back(key, *signature);
    }
    return signature;
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex FMutex;
  std::deque<std::pair<std::string, TCrlSignature>> FRecent;
};

TRecentCrlSignatures& RecentCrlSignatures() {
  static TRecentCrlSignatures recent;
  return recent;
}

}  // namespace

}  // namespace capi

using namespace capi;

CX_EXPORT BOOL CAPI_CALL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                                          HCERTCHAINENGINE* phChainEngine) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pConfig != nullptr && phChainEngine != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(pConfig->cbSize >= 40, CAPI_ERROR_INVALID_PARAMETER);
    auto engine = std::make_unique<TChainEngine>();
    if (pConfig->hRestrictedRoot) engine->Root = StoreOf(pConfig->hRestrictedRoot);
    for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i)
      engine->Additional.push_back(StoreOf(pConfig->rghAdditionalStore[i]));
    std::unique_lock<std::shared_mutex> lock(gEnginesMutex);
    gEngines.insert(engine.get());
    *phChainEngine = engine.release();
    return TRUE;
  });
}

CX_EXPORT void CAPI_CALL CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
  auto* engine = static_cast<TChainEngine*>(hChainEngine);
  if (gEngineTablesGone) {  // the engine table is gone; the engine itself is not
    delete engine;
    return;
  }
  std::unique_lock<std::shared_mutex> lock(gEnginesMutex);
  if (gEngines.erase(engine)) delete engine;
}

CX_EXPORT BOOL CAPI_CALL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                                 LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                                 PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void* pvReserved,
                                                 PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext) *ppChainContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(ppChainContext != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    TCertCtx* cert = CertCtx(pCertContext);
    InitCrypto();
    TOsslErrorScope scope;
    // The stores: trusted roots, then the stores searched for issuers and CRLs.
    std::shared_ptr<TStore> root;
    std::vector<std::shared_ptr<TStore>> others;
    if (hChainEngine == HCCE_CURRENT_USER || hChainEngine == HCCE_LOCAL_MACHINE) {
      root = SystemStore(u"ROOT");
    } else {
      std::shared_lock<std::shared_mutex> lock(gEnginesMutex);
      auto* engine = static_cast<TChainEngine*>(hChainEngine);
      Require(gEngines.count(engine) == 1, CAPI_ERROR_INVALID_HANDLE);
      root = engine->Root ? engine->Root : SystemStore(u"ROOT");
      others = engine->Additional;
    }
    if (hAdditionalStore) others.push_back(StoreOf(hAdditionalStore));
    others.push_back(cert->Store);

    // What the stores hold now, shared with the other checks; no store's
    // lock is held from here on.
    std::vector<std::shared_ptr<TStoreView>> views{root->CurrentView()};
    for (const auto& s : others) views.push_back(s->CurrentView());
    const uint64_t when = pTime ? Ticks(*pTime) : TicksOf(std::time(nullptr));
    std::string key;
    for (const auto& v : views) key.append(reinterpret_cast<const char*>(&v->Version), sizeof v->Version);
    key += cert->Data->Thumb;

    // The chain: the one kept for these stores while every certificate of
    // it is valid, else built now (and kept when it holds).
    TVerifyState state;
    std::shared_ptr<const TCheckedChain> chain = CheckedChain(key, when);
    if (!chain) chain = BuildChain(views, cert->Data, pTime, state, key);
    // Revocation, on every call, against the CRLs' indexes.
    if (dwFlags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                   CERT_CHAIN_REVOCATION_CHECK_END_CERT)) {
      const bool whole =
          dwFlags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
      CheckRevocation(*chain, whole ? chain->Elements.size() - 1 : 0, views, when, state);
    }

    // The chain built: the first element is the certificate asked about.
    auto holder = std::make_unique<TChainHolder>();
    const size_t n = chain->Elements.size();
    holder->Elements.resize(n);
    for (size_t i = 0; i < n; ++i) {
      CERT_CHAIN_ELEMENT& e = holder->Elements[i];
      e.cbSize = sizeof e;
      if (i == 0) {
        e.pCertContext = CertDuplicateCertificateContext(pCertContext);
      } else {
        // The store's own entry, else one of its own.
        std::shared_ptr<TStore> owner = chain->Owners[i].lock();
        if (!owner) {
          owner = std::make_shared<TStore>();
          owner->Certs.push_back(chain->Elements[i]);
          owner->Changed();
        }
        e.pCertContext = MakeCertCtx(chain->Elements[i], std::move(owner));
      }
      auto at = state.ByDepth.find(int(i));
      e.TrustStatus.dwErrorStatus = at == state.ByDepth.end() ? 0 : at->second;
      holder->ElementPtrs.push_back(&e);
    }
    holder->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    holder->Simple.TrustStatus.dwErrorStatus = state.All;
    holder->Simple.cElement = DWORD(holder->ElementPtrs.size());
    holder->Simple.rgpElement = holder->ElementPtrs.data();
    holder->Chain.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    holder->Chain.TrustStatus.dwErrorStatus = state.All;
    holder->Chain.cChain = 1;
    holder->Chain.rgpChain = &holder->SimplePtr;
    const CERT_CHAIN_CONTEXT* result = &holder->Chain;
    gChains.Write(result, [&](auto& aChains) { aChains.emplace(result, std::move(holder)); });
    *ppChainContext = result;
    return TRUE;
  });
}

CX_EXPORT void CAPI_CALL CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::unique_ptr<TChainHolder> holder;
  gChains.Write(pChainContext, [&](auto& aChains) {
    auto it = aChains.find(pChainContext);
    if (it == aChains.end()) return;
    holder = std::move(it->second);
    aChains.erase(it);
  });
  if (!holder) return;
  for (CERT_CHAIN_ELEMENT& e : holder->Elements) CertFreeCertificateContext(e.pCertContext);
}
// The signature of a certificate, CRL or request against a public key.
CX_EXPORT BOOL CAPI_CALL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType,
                                                         const BYTE* pbEncoded, DWORD cbEncoded,
                                                         PCERT_PUBLIC_KEY_INFO pPublicKey) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pbEncoded != nullptr && pPublicKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    InitCrypto();
    EVP_PKEY* key = PublicKey(*pPublicKey);
    int ok = -1;
    const unsigned char* p = pbEncoded;
    std::optional<TCrlSignature> crl;
    if (X509* x = d2i_X509(nullptr, &p, long(cbEncoded))) {
      ok = X509_verify(x, key);
      X509_free(x);
    } else if ((crl = RecentCrlSignatures().Of(pbEncoded, cbEncoded)) &&
               (ok = VerifyCrlSignature(key, *crl)) >= 0) {
      // A CRL whose tbsCertList was hashed already: its signature alone.
    } else if (p = pbEncoded; X509_CRL* c = d2i_X509_CRL(nullptr, &p, long(cbEncoded))) {
      ok = X509_CRL_verify(c, key);
      X509_CRL_free(c);
    } else if (p = pbEncoded; X509_REQ* r = d2i_X509_REQ(nullptr, &p, long(cbEncoded))) {
      ok = X509_REQ_verify(r, key);
      X509_REQ_free(r);
    }
    EVP_PKEY_free(key);
    Require(ok >= 0, CRYPT_E_ASN1_BADTAG);
    Require(ok == 1, NTE_BAD_SIGNATURE);
    return TRUE;
  });
}
namespace capi {
namespace {
TTablesSentinel gEngineTablesSentinel{gEngineTablesGone};  // defined last: destroyed first
}  // namespace
}  // namespace capi
