// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of the EVP
// digests, whose contexts are allocated; the plain SHA256_CTX is copied by
// value here, and its block function is called directly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace cx {
namespace {

constexpr std::size_t kBlockSize = SHA256_CBLOCK;          // 64
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;  // 32
constexpr std::size_t kDigestWords = kDigestSize / 4;

// A state word as the digest's bytes hold it (big-endian), read back as a
// word of this machine.
inline std::uint32_t DigestOrder(std::uint32_t aWord) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return aWord;
#else
  return __builtin_bswap32(aWord);
#endif
}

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
  // wiped by the caller at the end.
  void Mac(const unsigned char* first, std::size_t firstSize, const unsigned char* second,
           std::size_t secondSize, SHA256_CTX& scratch, unsigned char mac[kDigestSize]) const {
    scratch = Inner;
    SHA256_Update(&scratch, first, firstSize);
    SHA256_Update(&scratch, second, secondSize);
    SHA256_Final(mac, &scratch);
    scratch = Outer;
    SHA256_Update(&scratch, mac, kDigestSize);
    SHA256_Final(mac, &scratch);
  }
};

// The last block that the inner and the outer hash of HMAC(key, U) both
// end with for a 32-byte U: U's bytes, then the padding of a 96-byte message
// (the key block came first): 0x80, zeros and the length in bits, 768.
union TLastBlock {
  unsigned char Bytes[kBlockSize];
  std::uint32_t Words[kBlockSize / 4];
};

}  // namespace

bool Pbkdf2HmacSha256(const void* password, std::size_t passwordSize, const unsigned char* salt,
                      std::size_t saltSize, std::uint32_t iterations, unsigned char* out,
                      std::size_t outSize) noexcept {
  if (iterations == 0) return false;
  const THmacStates hmac(password, passwordSize);
  SHA256_CTX scratch;
  TLastBlock last = {};
  last.Bytes[kDigestSize] = 0x80;
  last.Bytes[kBlockSize - 2] = 0x03;  // 768 = 0x0300
  std::uint32_t t[kDigestWords];
  static const unsigned char kNothing = 0;
  if (!salt) salt = &kNothing;
  for (std::uint32_t block = 1; outSize; ++block) {
    // U1 = HMAC(salt || INT(block)), Uj = HMAC(Uj-1); T = U1 ^ ... ^ Uc.
    const unsigned char index[4] = {static_cast<unsigned char>(block >> 24),
                                    static_cast<unsigned char>(block >> 16),
                                    static_cast<unsigned char>(block >> 8),
                                    static_cast<unsigned char>(block)};
    hmac.Mac(salt, saltSize, index, sizeof index, scratch, last.Bytes);
    for (std::size_t i = 0; i < kDigestWords; ++i) t[i] = DigestOrder(last.Words[i]);
    // Each further U is two runs of the block function on the last block,
    // from the inner and from the outer key state: the hash states hold U
    // as words, which T takes as they are and the next block in the
    // digest's byte order.
    for (std::uint32_t j = 1; j < iterations; ++j) {
      std::memcpy(scratch.h, hmac.Inner.h, sizeof scratch.h);
      SHA256_Transform(&scratch, last.Bytes);
      for (std::size_t i = 0; i < kDigestWords; ++i) last.Words[i] = DigestOrder(scratch.h[i]);
      std::memcpy(scratch.h, hmac.Outer.h, sizeof scratch.h);
      SHA256_Transform(&scratch, last.Bytes);
      for (std::size_t i = 0; i < kDigestWords; ++i) {
        t[i] ^= scratch.h[i];
        last.Words[i] = DigestOrder(scratch.h[i]);
      }
    }
    for (std::size_t i = 0; i < kDigestWords; ++i) last.Words[i] = DigestOrder(t[i]);
    const std::size_t n = outSize < kDigestSize ? outSize : kDigestSize;
    std::memcpy(out, last.Bytes, n);
    out += n;
    outSize -= n;
  }
  OPENSSL_cleanse(&scratch, sizeof scratch);
  OPENSSL_cleanse(&last, sizeof last);
  OPENSSL_cleanse(t, sizeof t);
  return true;
}

}  // namespace cx
