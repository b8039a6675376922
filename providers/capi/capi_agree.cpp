// Key agreement of the GOST providers: ephemeral key pairs with a chosen
// parameter set and UKM, and the VKO GOST R 34.10 key of the GOST engine
// (EVP_PKEY_derive with the UKM as its IV).
#include "capi_prelude.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>

#include "capi_agree.h"

namespace capi {
namespace {

// One row of the lookup table: a key family, a curve's OID text and the name the GOST engine takes
// as its "paramset" value. Rows are matched on family and OID together, so one OID may appear
// under more than one family.
struct TParamSet {
  TFamily Family;
  const char* Oid;
  const char* Name;  // the GOST engine's "paramset" value
};

// The pairs ParamSet accepts. Gost2001 and Gost2012_256 list the same five OIDs with the same
// engine names, and Gost2012_512 lists its own two. A family/OID pair missing from this table
// fails with NTE_BAD_DATA. The defaults NewAgreement picks must stay present here.
const TParamSet kParamSets[] = {
    {TFamily::Gost2001, "1.2.643.2.2.35.1", "A"},       {TFamily::Gost2001, "1.2.643.2.2.35.2", "B"},
    {TFamily::Gost2001, "1.2.643.2.2.35.3", "C"},       {TFamily::Gost2001, "1.2.643.2.2.36.0", "XA"},
    {TFamily::Gost2001, "1.2.643.2.2.36.1", "XB"},      {TFamily::Gost2012_256, "1.2.643.2.2.35.1", "A"},
    {TFamily::Gost2012_256, "1.2.643.2.2.35.2", "B"},   {TFamily::Gost2012_256, "1.2.643.2.2.35.3", "C"},
    {TFamily::Gost2012_256, "1.2.643.2.2.36.0", "XA"},  {TFamily::Gost2012_256, "1.2.643.2.2.36.1", "XB"},
    {TFamily::Gost2012_512, "1.2.643.7.1.2.1.2.1", "A"}, {TFamily::Gost2012_512, "1.2.643.7.1.2.1.2.2", "B"},
};

// A linear search for the family and OID pair. Nothing is returned after the loop, so Fail is
// relied on never to return. If it did return, the function would run off its end.
const TParamSet& ParamSet(TFamily family, const std::string& oid) {
  for (const TParamSet& p : kParamSets)
    if (p.Family == family && oid == p.Oid) return p;
  Fail(NTE_BAD_DATA);
}

// The OpenSSL key type NID for a GOST family, which keygen needs to build its context; Rsa has
// none and fails with NTE_BAD_ALGID.
int Nid(TFamily family) {
  switch (family) {
    case TFamily::Gost2001: return NID_id_GostR3410_2001;
    case TFamily::Gost2012_256: return NID_id_GostR3410_2012_256;
    case TFamily::Gost2012_512: return NID_id_GostR3410_2012_512;
    case TFamily::Rsa: break;
  }
  Fail(NTE_BAD_ALGID);
}

using TPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, TOsslFree<EVP_PKEY_CTX_free>>;

}  // namespace

// Rsa is refused before anything is allocated. For Gost2012_512 the default is its first OID. The
// other two families get "1.2.643.2.2.35.1", which the table lists for both of them. The UKM is
// always exactly 8 bytes from RAND_bytes, and Pending keeps its default of false.
std::shared_ptr<TAgreement> NewAgreement(TFamily family) {
  Require(family != TFamily::Rsa, NTE_BAD_ALGID);
  auto a = std::make_shared<TAgreement>();
  a->ParamSet = family == TFamily::Gost2012_512 ? "1.2.643.7.1.2.1.2.1" : "1.2.643.2.2.35.1";
  a->Ukm.resize(8);
  Require(RAND_bytes(a->Ukm.data(), int(a->Ukm.size())) == 1, NTE_FAIL);
  return a;
}

// The table row is looked up and discarded; only the failure for an unlisted OID matters to
// callers.
void CheckParamSet(TFamily family, const std::string& oid) { ParamSet(family, oid); }

// The engine handle goes into EVP_PKEY_CTX_new_id, so the GOST engine performs the key generation.
// The parameter set is looked up before keygen. An OID the family does not list fails with
// NTE_BAD_DATA, and any OpenSSL step that fails gives NTE_FAIL.
std::unique_ptr<TKeyPair> GenerateAgreementKeyPair(TFamily family, const TAgreement& agreement, bool exportable) {
  TOsslErrorScope scope;
  ENGINE* e = GostEngineHandle();
  TPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(Nid(family), e));
  Require(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1, NTE_FAIL);
  Require(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", ParamSet(family, agreement.ParamSet).Name) > 0, NTE_FAIL);
  // The pair is allocated before keygen writes its Pkey, so a failing keygen leaves nothing behind
  // but the unique_ptr's own cleanup.
  auto key = std::make_unique<TKeyPair>();
  Require(EVP_PKEY_keygen(ctx.get(), &key->Pkey) == 1, NTE_FAIL);
  key->Family = family;
  key->Spec = AT_KEYEXCHANGE;
  key->Exportable = exportable;
  return key;
}

// Both keys must be GOST keys of the same family, and the UKM must be exactly 8 bytes.
// GostEngineHandle is called with its result discarded, because the context here comes from the
// own key with no engine argument.
std::shared_ptr<TSecretKey> AgreeKey(const TKeyPair& own, const TKeyPair& peer, const std::vector<BYTE>& ukm) {
  Require(own.Family != TFamily::Rsa && own.Family == peer.Family, NTE_BAD_ALGID);
  Require(ukm.size() == 8, NTE_BAD_DATA);
  TOsslErrorScope scope;
  GostEngineHandle();
  TPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.Pkey, nullptr));
  Require(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1, NTE_FAIL);
  Require(EVP_PKEY_derive_set_peer(ctx.get(), peer.Pkey) == 1, NTE_BAD_DATA);
  // The UKM goes to the derive operation as its IV; keytype -1 matches any key type. The
  // const_cast exists only because EVP_PKEY_CTX_ctrl takes a non-const pointer.
  Require(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, int(ukm.size()),
                            const_cast<BYTE*>(ukm.data())) > 0,
          NTE_FAIL);
  // Two-call derive: the first call, with a null buffer, reports the length, and only 1 to 64
  // bytes are accepted; the second call fills the vector.
  size_t len = 0;
  Require(EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1 && len > 0 && len <= 64, NTE_FAIL);
  std::vector<BYTE> secret(len);
  Require(EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1, NTE_FAIL);
  // The agreed bytes become a CALG_G28147 secret key of len bytes, which the second derive may
  // have adjusted. The local copy is then wiped over its full allocated size.
  std::shared_ptr<TSecretKey> key = NewSecretKey(CALG_G28147, secret.data(), len, false);
  SecureZero(secret.data(), secret.size());
  return key;
}

}  // namespace capi
