// Content digests of signed messages, made outside CMS: GOST R 34.11-94
// with the system's own hash, the other algorithms through libcrypto.
#pragma once

#include <openssl/cms.h>

#include <cstddef>

namespace mespro {

constexpr int kMaxDigest = EVP_MAX_MD_SIZE;

// The GOST engine's md_gost94.
const EVP_MD* Gost94Digest();

// The digest algorithm a signer info names (a NID, NID_undef if unknown).
int SignerDigestNid(CMS_SignerInfo* si);

// True when ContentDigest computes the digest of nid over size bytes with
// the system's own hash: GOST R 34.11-94 of non-empty content. The GOST
// engine's md_gost94 of the empty message is not the published value, so
// empty content stays with libcrypto's own path.
bool OwnDigest(int nid, std::size_t size);

// The digest of nid over the data into out (kMaxDigest bytes of room);
// answers its length, 0 when the algorithm is unknown.
unsigned ContentDigest(int nid, const unsigned char* data, std::size_t size, unsigned char* out);

}  // namespace mespro
