// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of the EVP
// digests, whose contexts are allocated; the plain SHA256_CTX is copied by
// value here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace cx {
namespace {

constexpr std::size_t kBlockSize = SHA256_CBLOCK;      // 64
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;  // 32

// The HMAC key's inner and outer hash states, each after its padded key
// block.
struct THmacStates {
  SHA256_CTX Inner, Outer;

  THmacStates(const void* key, std::size_t keySize) {
    unsigned char block[kBlockSize] = {};
    if (keySize > kBlockSize) {
      SHA256(static_cast<const unsigned char*>(key), keySize, block);
    } else if (keySize) {
      std::memcpy(block, key, keySize);
    }
    unsigned char pad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&Inner);
    SHA256_Update(&Inner, pad, kBlockSize);
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&Outer);
    SHA256_Update(&Outer, pad, kBlockSize);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~THmacStates() {
    OPENSSL_cleanse(&Inner, sizeof Inner);
    OPENSSL_cleanse(&Outer, sizeof Outer);
  }
  THmacStates(const THmacStates&) = delete;
  THmacStates& operator=(const THmacStates&) = delete;

  // mac = HMAC(key, first || second). scratch is the caller's work state,
  // reused from call to call and wiped by the caller at the end.
  void Mac(const unsigned char* first, std::size_t firstSize, const unsigned char* second,
           std::size_t secondSize, SHA256_CTX& scratch, unsigned char mac[kDigestSize]) const {
    scratch = Inner;
    SHA256_Update(&scratch, first, firstSize);
    if (secondSize) SHA256_Update(&scratch, second, secondSize);
    SHA256_Final(mac, &scratch);
    scratch = Outer;
    SHA256_Update(&scratch, mac, kDigestSize);
    SHA256_Final(mac, &scratch);
  }
};

}  // namespace

bool Pbkdf2HmacSha256(const void* password, std::size_t passwordSize, const unsigned char* salt,
                      std::size_t saltSize, std::uint32_t iterations, unsigned char* out,
                      std::size_t outSize) noexcept {
  if (iterations == 0) return false;
  const THmacStates hmac(password, passwordSize);
  SHA256_CTX scratch;
  unsigned char u[kDigestSize], t[kDigestSize];
  static const unsigned char kNothing = 0;
  if (!salt) salt = &kNothing;
  for (std::uint32_t block = 1; outSize; ++block) {
    // U1 = HMAC(salt || INT(block)), Uj = HMAC(Uj-1); T = U1 ^ ... ^ Uc.
    const unsigned char index[4] = {static_cast<unsigned char>(block >> 24),
                                    static_cast<unsigned char>(block >> 16),
                                    static_cast<unsigned char>(block >> 8),
                                    static_cast<unsigned char>(block)};
    hmac.Mac(salt, saltSize, index, sizeof index, scratch, u);
    std::memcpy(t, u, kDigestSize);
    for (std::uint32_t j = 1; j < iterations; ++j) {
      hmac.Mac(u, kDigestSize, nullptr, 0, scratch, u);
      for (std::size_t i = 0; i < kDigestSize; ++i) t[i] ^= u[i];
    }
    const std::size_t n = outSize < kDigestSize ? outSize : kDigestSize;
    std::memcpy(out, t, n);
    out += n;
    outSize -= n;
  }
  OPENSSL_cleanse(&scratch, sizeof scratch);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  return true;
}

}  // namespace cx
