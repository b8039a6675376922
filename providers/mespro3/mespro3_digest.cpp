// Content digests of signed messages, made outside CMS. The GOST engine is
// reached through the ENGINE interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "mespro3_digest.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "GostHash.h"
#include "mespro3_state.h"

namespace mespro {

const EVP_MD* Gost94Digest() { return ENGINE_get_digest(Engine(), NID_id_GostR3411_94); }

int SignerDigestNid(CMS_SignerInfo* si) {
  X509_ALGOR* dig = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, nullptr);
  if (dig == nullptr) return NID_undef;
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
  return obj ? OBJ_obj2nid(obj) : NID_undef;
}

bool OwnDigest(int nid, std::size_t size) { return nid == NID_id_GostR3411_94 && size > 0; }

unsigned ContentDigest(int nid, const unsigned char* data, std::size_t size, unsigned char* out) {
  if (OwnDigest(nid, size)) {
    // The system's hash gives the GOST engine's md_gost94 value for every
    // non-empty message, several times faster.
    cx::TGOSTHash hash;
    hash.Update(data, size);
    hash.Final(out);
    return 32;
  }
  const EVP_MD* md = nid == NID_id_GostR3411_94 ? Gost94Digest() : EVP_get_digestbynid(nid);
  unsigned n = 0;
  if (md == nullptr || EVP_Digest(data, size, out, &n, md, nullptr) != 1) return 0;
  return n;
}

}  // namespace mespro
