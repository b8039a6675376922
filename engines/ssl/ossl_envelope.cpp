// Envelopes of the provider context: the data encrypted with a 16-byte
// session key under RC4, RC2 or RC5, and the session key with the MD5
// digest of the data encrypted (PKCS#1 v1.5) for every recipient's RSA key.
//
// Layout, 32-bit integers little endian: count, method, per recipient the
// UID, a zero byte, a length L and L bytes of RSA block; the ciphertext;
// the ciphertext's offset from the start. Block methods encrypt the framed
// data: the length P, the P data bytes and 1 to 8 filler bytes up to a
// multiple of 8.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CxExcept.h"
#include "OSSLRand.h"
#include "SecureWipe.h"
#include "ossl_h.h"
#include "ossl_owned.h"

namespace ossl {

namespace {

constexpr int32_t kSessionKeySize = 16;
constexpr int32_t kDigestSize = 16;
constexpr int32_t kKeyBlockSize = kSessionKeySize + kDigestSize;
constexpr int32_t kBlockSize = 8;
constexpr int kRc2EffectiveBits = 1024;
constexpr int kRc5Rounds = 16;
// The most one recipient entry may take: the room GetMaxEncodeAddition
// gives each recipient.
constexpr int32_t kMaxEntrySize = 1079;
// Count and method before the entries, the offset after the ciphertext.
constexpr int32_t kHeaderSize = 8;
constexpr int32_t kTrailerSize = 4;

// Bytes wiped when the scope ends: session keys, key blocks, plaintext.
template <size_t N>
struct TWipedArray {
  uint8_t B[N] = {};
  ~TWipedArray() { SecureZero(B, N); }
};
struct TWipedBuffer {
  std::unique_ptr<uint8_t[]> P;
  size_t N = 0;
  explicit TWipedBuffer(size_t n) : P(new uint8_t[n ? n : 1]), N(n) {}
  ~TWipedBuffer() { SecureZero(P.get(), N); }
};

// The RC5-32 key schedule as the library lays it out: the rounds, then
// 2 * (16 + 1) words.
struct TRc5Key {
  int Rounds;
  uint32_t Data[2 * (16 + 1)];
};
// A cipher's key schedule, wiped when the scope ends.
template <class K>
struct TWipedKey {
  K Key{};
  ~TWipedKey() { SecureZero(&Key, sizeof Key); }
};

// The block modes of RC2 and RC5 alike: ECB block by block, or CBC with
// the session key's first 8 bytes as IV.
template <class K, class Ecb, class Cbc>
void RunBlockMode(bool aCbc, const uint8_t* aSessionKey, K* aKey, Ecb aEcb, Cbc aCbcFn,
                  const uint8_t* aIn, uint8_t* aOut, size_t aSize, int aEnc) {
  if (!aCbc) {
    for (size_t i = 0; i < aSize; i += kBlockSize) aEcb(aIn + i, aOut + i, aKey, aEnc);
    return;
  }
  uint8_t iv[kBlockSize];
  std::memcpy(iv, aSessionKey, kBlockSize);
  aCbcFn(aIn, aOut, long(aSize), aKey, iv, aEnc);
  SecureZero(iv, sizeof iv);
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
int32_t GetLE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return int32_t(v);
}

bool IsBlockMethod(int32_t aMethod) { return aMethod >= kEnvelopeRC2_ECB && aMethod <= kEnvelopeRC5_CBC; }

// The recipients of a ";"-separated list; a trailing ";" adds an empty one.
std::vector<std::string> SplitRecipients(const std::string& aList) {
  std::vector<std::string> out;
  if (aList.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t p = aList.find(';', start);
    out.push_back(aList.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

}  // namespace

int32_t TOpenSSL_DLL::CheckEnvelopeMethod(int32_t aMethod) const {
  if (aMethod < kEnvelopeRC4 || aMethod > kEnvelopeRC5_CBC) return CX_SSL_BAD_CIPHER;
  if (aMethod == kEnvelopeRC5_ECB || aMethod == kEnvelopeRC5_CBC) return CheckRC5Functions();
  return CX_SSL_OK;
}

void TOpenSSL_DLL::EnvelopeCipher(int32_t aMethod, const uint8_t* aSessionKey, const uint8_t* aIn,
                                  uint8_t* aOut, size_t aSize, bool aEncrypt) {
  const int enc = aEncrypt ? RC2_ENCRYPT : RC2_DECRYPT;
  switch (aMethod) {
    case kEnvelopeRC4: {
      TWipedKey<RC4_KEY> key;
      Need(FRC4_set_key)(&key.Key, kSessionKeySize, aSessionKey);
      Need(FRC4)(&key.Key, aSize, aIn, aOut);
      return;
    }
    case kEnvelopeRC2_ECB:
    case kEnvelopeRC2_CBC: {
      TWipedKey<RC2_KEY> key;
      Need(FRC2_set_key)(&key.Key, kSessionKeySize, aSessionKey, kRc2EffectiveBits);
      RunBlockMode(aMethod == kEnvelopeRC2_CBC, aSessionKey, &key.Key, Need(FRC2_ecb_encrypt),
                   Need(FRC2_cbc_encrypt), aIn, aOut, aSize, enc);
      return;
    }
    case kEnvelopeRC5_ECB:
    case kEnvelopeRC5_CBC: {
      TWipedKey<TRc5Key> key;
      Need(FRC5_32_set_key)(&key.Key, kSessionKeySize, aSessionKey, kRc5Rounds);
      RunBlockMode(aMethod == kEnvelopeRC5_CBC, aSessionKey, &key.Key, Need(FRC5_32_ecb_encrypt),
                   Need(FRC5_32_cbc_encrypt), aIn, aOut, aSize, enc);
      return;
    }
    default:
      throw Exception(u"Unknown envelope method");
  }
}

int32_t TOpenSSL_DLL::DrawSessionKey(uint8_t* aKeyBlock) {
  // Every envelope has a key of its own: two envelopes under one RC4 key
  // would share their keystream.
  TOpenSSLRandomGenerator& gen = RandomGenerator();
  if (gen.GetRandomInBuf(aKeyBlock, kSessionKeySize)) return CX_SSL_OK;
  SecureZero(aKeyBlock, kSessionKeySize);
  bool loaded = false, bound = false;
  gen.GetState(loaded, bound);
  if (!loaded) return CX_SSL_RANDOM_NO_LIBRARY;
  if (!bound) return CX_SSL_RANDOM_INCOMPLETE_LIBRARY;
  return CX_SSL_RANDOM_INIT_FAILED;
}

int32_t TOpenSSL_DLL::EncryptData(const TOSSLParam& aParam, bool aValidityCheck, int32_t aMethod,
                                  const std::string& aEncryptFor, uint8_t* aBuffer,
                                  int32_t& aBufSize) {
  if (int32_t code = InitRandomGenerator(); code != CX_SSL_OK) return code;
  const std::vector<std::string> uids = SplitRecipients(aEncryptFor);
  if (uids.empty()) return CX_SSL_NO_RECIPIENT;
  if (!aBuffer || aBufSize < 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
  const size_t size = size_t(aBufSize);
  // The caller's room: the data and what an envelope for these recipients
  // may add.
  const uint64_t room = uint64_t(size) + uint64_t(uids.size()) * kMaxEntrySize + 24;

  // The generator was seeded with the clock above, microseconds ago: the
  // session key and the recipients' blocks draw from it without seeding it
  // again (with OpenSSL 3 each seeding reseeds the generator from the
  // system, which would cost an envelope of 1 KiB a third of its time; the
  // clock's bytes are almost always the same ones again, and a generator
  // that was seeded once stays seedable, so no answer changes).
  TWipedArray<kKeyBlockSize> keyBlock;
  if (int32_t code = DrawSessionKey(keyBlock.B); code != CX_SSL_OK) return code;
  Need(FMD5)(aBuffer, size, keyBlock.B + kSessionKeySize);

  // Count, method and the recipient entries, built apart from the data.
  std::vector<uint8_t> head(kHeaderSize);
  PutLE32(head.data(), uint32_t(uids.size()));
  PutLE32(head.data() + 4, uint32_t(aMethod));
  for (const std::string& uid : uids) {
    int32_t code = CX_SSL_OK;
    TLibOwned<X509> cert{GetCertificateByUID(aParam, uid, aValidityCheck, code), FX509_free};
    if (!cert.P) return code;
    TLibOwned<EVP_PKEY> pkey{Need(FX509_get_pubkey)(cert.P), FEVP_PKEY_free};
    if (!pkey.P) {
      LastOpenSSLError();
      return CX_SSL_NO_RSA_PUBLIC_KEY;
    }
    TLibOwned<RSA> rsa{GetRSAFromPKey(pkey.P, code), FRSA_free};
    if (!rsa.P) return code;
    const int32_t rsaSize = Need(FRSA_size)(rsa.P);
    // An entry larger than its share of the room would not fit the
    // caller's buffer.
    const int64_t entry = int64_t(uid.size()) + 1 + 4 + rsaSize;
    if (rsaSize <= 0 || entry > kMaxEntrySize) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const size_t at = head.size();
    head.resize(at + size_t(entry));
    std::memcpy(head.data() + at, uid.data(), uid.size());
    head[at + uid.size()] = 0;
    PutLE32(head.data() + at + uid.size() + 1, uint32_t(rsaSize));
    uint8_t* block = head.data() + at + uid.size() + 5;
    const int n = Need(FRSA_public_encrypt)(kKeyBlockSize, keyBlock.B, block, rsa.P,
                                            RSA_PKCS1_PADDING);
    if (n != rsaSize) {
      LastOpenSSLError();
      return CX_SSL_SESSION_KEY_ENCRYPT_FAILED;
    }
  }

  if (int32_t code = CheckEnvelopeMethod(aMethod); code != CX_SSL_OK) return code;
  const bool framed = IsBlockMethod(aMethod);
  const size_t cipherSize =
      framed ? (4 + size + kBlockSize) / kBlockSize * kBlockSize : size;
  const size_t offset = head.size();
  const size_t total = offset + cipherSize + kTrailerSize;
  if (total > room || total > size_t(INT32_MAX)) return CX_SSL_BAD_POINTER_OR_LENGTH;

  // Nothing can fail from here on: the envelope is laid out in the caller's
  // buffer, the data moved behind the entries and encrypted in place.
  uint8_t* cipher = aBuffer + offset;
  if (framed) {
    std::memmove(cipher + 4, aBuffer, size);
    PutLE32(cipher, uint32_t(size));
    std::memset(cipher + 4 + size, 0, cipherSize - 4 - size);
  } else {
    std::memmove(cipher, aBuffer, size);
  }
  std::memcpy(aBuffer, head.data(), offset);
  EnvelopeCipher(aMethod, keyBlock.B, cipher, cipher, cipherSize, true);
  PutLE32(cipher + cipherSize, uint32_t(offset));
  aBufSize = int32_t(total);
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::DecryptData(const TOSSLParam& aParam, int32_t aLastLoad, int32_t aLastReq,
                                  uint8_t* aBuffer, int32_t& aBufSize) {
  std::string self;
  if (int32_t code = GetSelfSN(aParam, self); code != CX_SSL_OK) return code;
  const int32_t size = aBufSize;
  if (!aBuffer || size < kHeaderSize + kTrailerSize) return CX_SSL_BAD_ENVELOPE;
  const int32_t count = GetLE32(aBuffer);
  const int32_t offset = GetLE32(aBuffer + size - kTrailerSize);
  // The ciphertext lies between the header and the trailer.
  if (count < 1 || offset < kHeaderSize || offset > size - kTrailerSize - 1)
    return CX_SSL_BAD_ENVELOPE;
  const int32_t cipherSize = size - offset - kTrailerSize;

  // The recipient entries, read only before the ciphertext.
  const uint8_t* block = nullptr;
  int32_t blockSize = 0;
  for (int32_t pos = kHeaderSize; pos < offset;) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(aBuffer + pos, 0, size_t(offset - pos)));
    if (!zero) break;
    const int32_t end = int32_t(zero - aBuffer);
    if (end >= offset - 4) break;  // no room for the length before the ciphertext
    const int32_t l = GetLE32(aBuffer + end + 1);
    if (l < 1 || l > offset - (end + 5)) return CX_SSL_BAD_ENVELOPE;
    if (std::string_view(reinterpret_cast<const char*>(aBuffer + pos), size_t(end - pos)) == self) {
      block = aBuffer + end + 5;
      blockSize = l;
      break;
    }
    pos = end + 5 + l;
  }
  if (!block) return CX_SSL_ENVELOPE_FOR_OTHER;

  int32_t code = CX_SSL_OK;
  TLibOwned<EVP_PKEY> pkey{GetCachedPrivateKey(aParam, aLastLoad, aLastReq, code), FEVP_PKEY_free};
  if (!pkey.P) return code;
  TLibOwned<RSA> rsa{GetRSAFromPKey(pkey.P, code), FRSA_free};
  if (!rsa.P) return code;
  const int32_t rsaSize = Need(FRSA_size)(rsa.P);
  if (blockSize != rsaSize) return CX_SSL_ENVELOPE_KEY_MISMATCH;
  TWipedBuffer plainBlock{size_t(rsaSize)};
  const int n = Need(FRSA_private_decrypt)(blockSize, block, plainBlock.P.get(), rsa.P,
                                           RSA_PKCS1_PADDING);
  if (n != kKeyBlockSize) {
    LastOpenSSLError();
    return CX_SSL_BAD_ENVELOPE;
  }
  const uint8_t* keyBlock = plainBlock.P.get();

  const int32_t method = GetLE32(aBuffer + 4);
  if (code = CheckEnvelopeMethod(method); code != CX_SSL_OK) return code;
  const bool framed = IsBlockMethod(method);
  if (framed && cipherSize % kBlockSize != 0) return CX_SSL_BAD_ENVELOPE;
  // Decrypted in place (a copy of the data would cost as much as the
  // cipher); an envelope that fails its checks is encrypted again, which
  // gives back exactly the bytes it had, so that it stays as it was.
  uint8_t* cipher = aBuffer + offset;
  EnvelopeCipher(method, keyBlock, cipher, cipher, size_t(cipherSize), false);
  auto refuse = [&](int32_t aCode) {
    EnvelopeCipher(method, keyBlock, cipher, cipher, size_t(cipherSize), true);
    return aCode;
  };
  const uint8_t* data = cipher;
  int32_t dataSize = cipherSize;
  if (framed) {
    dataSize = GetLE32(cipher);
    // 1 to 8 filler bytes follow the data; the data lie inside the block.
    if (dataSize < cipherSize - 12 || dataSize > cipherSize - 4)
      return refuse(CX_SSL_BAD_ENVELOPE);
    data += 4;
  }
  uint8_t digest[kDigestSize];
  Need(FMD5)(data, size_t(dataSize), digest);
  const bool intact = std::memcmp(digest, keyBlock + kSessionKeySize, kDigestSize) == 0;
  SecureZero(digest, sizeof digest);
  if (!intact) return refuse(CX_SSL_ENVELOPE_CORRUPTED);
  std::memmove(aBuffer, data, size_t(dataSize));
  // What lies beyond the data is the envelope's: wiped.
  SecureZero(aBuffer + dataSize, size_t(size - dataSize));
  aBufSize = dataSize;
  return CX_SSL_OK;
}

}  // namespace ossl
