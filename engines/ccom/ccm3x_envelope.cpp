// The key context's envelopes for several recipients and its GOST R 34.11-94
// hashing. Envelope layout (little-endian Int32, UIDs followed by one 0):
//   count N | mode | sender UID, 0 | N x (UID, 0, MAC of the content key (4),
//   wrapped content key (32)) | vector (8) | MAC of the data (4) |
//   sender public value (65) | encrypted data
// Every key is agreed between the context's sender pair and the recipient's
// public key and derived as GOSTH(Z | 32 zero bytes).
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "RWSyncs.h"
#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "SecureWipe.h"
#include "ccm3x_h.h"

namespace ccom {

namespace {

// A bound entry point with the type its prototype in ccom_api.h gives it.
#define CCOM_FN(name) reinterpret_cast<decltype(&::name)>(Entry(TCComEntry::k##name))

// FindRecipientBlock steps over each block by UID length, its 0 and these 36 bytes.
constexpr int32_t kBlockTail = kMacSize + kContentKeySize;                   // 36
// The +1 makes DecryptBuffer require at least one data byte after the 77 fixed trailer bytes.
constexpr int32_t kTrailerMin = kVectorSize + kMacSize + kPublicKeySize + 1;  // 78

// Key material on the stack, wiped when it goes out of scope.
template <size_t N>
struct TSecret {
  uint8_t B[N] = {};
  // Runs on every exit path, including early returns, so keys never outlive their scope unwiped.
  ~TSecret() { SecureZero(B, N); }
  uint8_t* data() { return B; }
};

// A byte buffer that is wiped before it is freed.
struct TSecretBytes {
  std::vector<uint8_t> V;
  explicit TSecretBytes(size_t n) : V(n) {}
  ~TSecretBytes() {
    if (!V.empty()) SecureZero(V.data(), V.size());
  }
  uint8_t* data() { return V.data(); }
};

// Little-endian: 0x01020304 is written as 04 03 02 01, which EnvelopeGetInt32 reads back.
void PutInt32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
int32_t EnvelopeGetInt32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}
void PutText(std::vector<uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  // The terminating 0 is what FindRecipientBlock and DecryptBuffer search for to end a UID.
  b.push_back(0);
}

}  // namespace

// ASCII letters are upper-cased, so "gfb" and "Gfb" both give kModeGammaFB; EncryptBuffer returns
// any negative result as the error.
int32_t TCCom3x_DLL::EncryptModeByName(const std::string& aMode) {
  std::string m = aMode;
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (m == "GAMMA") return kModeGamma;
  if (m == "GFB") return kModeGammaFB;
  return CX_CCOM_ENCRYPT_METHOD_NOT_SUPPORTED;
}

int32_t TCCom3x_DLL::GetRandomBytes(const TCCom3x_UserParam& UP, uint8_t* aBuffer,
                                    int32_t aSize) {
  if (CCOM_FN(PSE_rand_inited)() == 0) {
    // Reading the key container seeds the library's generator.
    std::string uid;
    // Only the side effect of reading is wanted; the key clone is freed at once, and a failed read
    // is returned instead of random bytes.
    TKeyClone clone;
    const int32_t r = ReadSK(UP, uid, clone);
    if (r != CX_CCOM_OK) return r;
    FreeKeyClone(clone);
  }
  return CheckLibraryResult(CCOM_FN(RAND_bytes)(aBuffer, aSize), UP.CCErrorFile, aSize);
}

int32_t TCCom3x_DLL::GostCrypt(const std::u16string& aErrorFile, int32_t aMode, bool aEncrypt,
                               const uint8_t* aKey, const uint8_t* aVector,
                               const uint8_t* aSource, uint8_t* aDest, int32_t aLength) {
  // Each call makes and frees its own cipher context, so nothing carries over between calls; a
  // length of zero or less only initialises.
  GOSTE_CTX* e = CCOM_FN(GOSTE_new)();
  if (!e) return ReportLibraryError(aErrorFile);
  int32_t r = CheckLibraryResult(
      CCOM_FN(GOSTE_init)(e, aMode, aEncrypt ? 1 : 0, aKey, aVector, kCipherGost89), aErrorFile);
  if (r == CX_CCOM_OK && aLength > 0)
    r = CheckLibraryResult(CCOM_FN(GOSTE_update)(e, aSource, aDest, aLength), aErrorFile,
                           aLength);
  CCOM_FN(GOSTE_free)(e);
  return r;
}

int32_t TCCom3x_DLL::GostMac(const std::u16string& aErrorFile, const uint8_t* aData,
                             int32_t aLength, const uint8_t* aKey, uint8_t* aMac) {
  GOSTE_CTX* e = CCOM_FN(GOSTE_new)();
  if (!e) return ReportLibraryError(aErrorFile);
  int32_t r = CheckLibraryResult(
      CCOM_FN(GOSTE_init)(e, CCOM_GOSTE_MODE_MAC, 1, aKey, nullptr, kCipherGost89), aErrorFile);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(CCOM_FN(GOSTE_mac_update)(e, aData, aLength), aErrorFile, aLength);
  if (r == CX_CCOM_OK) {
    // The library writes into a 32-byte buffer; only the first kMacSize bytes are kept and all 32
    // are wiped.
    uint8_t mac[32] = {};
    r = CheckLibraryResult(CCOM_FN(GOSTE_mac_final)(e, mac, int(sizeof mac)), aErrorFile,
                           kMacSize);
    if (r == CX_CCOM_OK) memcpy(aMac, mac, kMacSize);
    SecureZero(mac, sizeof mac);
  }
  CCOM_FN(GOSTE_free)(e);
  return r;
}

// Encrypts or decrypts aLength bytes where they are, a piece at a time
// through a small buffer of its own, so the library is never handed
// overlapping source and destination. With aMac, the MAC under the same key
// of the plain bytes is made on the way (before a piece is encrypted, after
// it is decrypted).
int32_t TCCom3x_DLL::GostCryptInPlace(const std::u16string& aErrorFile, int32_t aMode,
                                      bool aEncrypt, const uint8_t* aKey, const uint8_t* aVector,
                                      uint8_t* aData, int32_t aLength, uint8_t* aMac) {
  constexpr int32_t kPiece = 64 * 1024;  // whole 8-byte blocks
  GOSTE_CTX* cipher = CCOM_FN(GOSTE_new)();
  GOSTE_CTX* mac = aMac ? CCOM_FN(GOSTE_new)() : nullptr;
  int32_t r = CX_CCOM_OK;
  if (!cipher || (aMac && !mac)) {
    r = ReportLibraryError(aErrorFile);
    // ReportLibraryError can return OK when nothing is recorded; CX_CCOM_EXCEPTION still marks the
    // missing context as a failure.
    if (r == CX_CCOM_OK) r = CX_CCOM_EXCEPTION;
  }
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(
        CCOM_FN(GOSTE_init)(cipher, aMode, aEncrypt ? 1 : 0, aKey, aVector, kCipherGost89),
        aErrorFile);
  if (r == CX_CCOM_OK && mac)
    r = CheckLibraryResult(
        CCOM_FN(GOSTE_init)(mac, CCOM_GOSTE_MODE_MAC, 1, aKey, nullptr, kCipherGost89),
        aErrorFile);
  // The buffer is no larger than the data: 100 bytes use 100, 200000 bytes use one 64 KiB buffer
  // for four passes (3 x 65536 + 3392); a negative length gives an empty buffer and no pass.
  TSecretBytes piece{size_t(std::max(std::min(kPiece, aLength), 0))};
  for (int32_t at = 0; r == CX_CCOM_OK && at < aLength;) {
    const int32_t n = std::min(kPiece, aLength - at);
    uint8_t* p = aData + at;
    if (mac && aEncrypt)
      r = CheckLibraryResult(CCOM_FN(GOSTE_mac_update)(mac, p, n), aErrorFile, n);
    if (r == CX_CCOM_OK)
      r = CheckLibraryResult(CCOM_FN(GOSTE_update)(cipher, p, piece.data(), n), aErrorFile, n);
    if (r == CX_CCOM_OK && mac && !aEncrypt)
      r = CheckLibraryResult(CCOM_FN(GOSTE_mac_update)(mac, piece.data(), n), aErrorFile, n);
    // The piece is copied back only after every step for it succeeded, so a failed call never
    // writes partial output over the data.
    if (r == CX_CCOM_OK) memcpy(p, piece.data(), size_t(n));
    at += n;
  }
  if (r == CX_CCOM_OK && mac) {
    uint8_t out[32] = {};
    r = CheckLibraryResult(CCOM_FN(GOSTE_mac_final)(mac, out, int(sizeof out)), aErrorFile,
                           kMacSize);
    if (r == CX_CCOM_OK) memcpy(aMac, out, kMacSize);
    SecureZero(out, sizeof out);
  }
  // Frees whichever contexts were made, also when an earlier step failed.
  if (mac) CCOM_FN(GOSTE_free)(mac);
  if (cipher) CCOM_FN(GOSTE_free)(cipher);
  return r;
}

int32_t TCCom3x_DLL::HashBuffer(const std::u16string& aErrorFile, const void* aData,
                                uint64_t aSize, uint8_t* aDigest) {
  GOSTH_CTX* h = CCOM_FN(GOSTH_new)();
  if (!h) return ReportLibraryError(aErrorFile);
  int32_t r = CheckLibraryResult(CCOM_FN(GOSTH_hash_init)(h, nullptr, kHashGost94), aErrorFile);
  const auto* p = static_cast<const uint8_t*>(aData);
  uint64_t left = aSize;
  while (r == CX_CCOM_OK && left > 0) {
    // GOSTH_update takes an int, so input over 2^31-1 bytes is fed in chunks; a partial count
    // advances by what was taken, while 0, negative or more than asked counts as failure.
    const int n = int(std::min<uint64_t>(left, uint64_t(std::numeric_limits<int32_t>::max())));
    const int done = CCOM_FN(GOSTH_update)(h, p, n);
    if (done <= 0 || done > n) {
      r = ReportLibraryError(aErrorFile);
      if (r == CX_CCOM_OK) r = CX_CCOM_EXCEPTION;
      break;
    }
    p += done;
    left -= uint64_t(done);
  }
  if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(GOSTH_final)(h, aDigest), aErrorFile, kDigestSize);
  CCOM_FN(GOSTH_free)(h);
  return r;
}

int32_t TCCom3x_DLL::DeriveKey(const std::u16string& aErrorFile, const uint8_t* aZ,
                               uint8_t* aKey) {
  TSecret<2 * kContentKeySize> input;
  // TSecret starts zeroed, so the input is Z followed by 32 zeros and the key is that block's
  // digest; the input is wiped afterwards.
  memcpy(input.data(), aZ, kContentKeySize);  // then 32 zero bytes
  return HashBuffer(aErrorFile, input.data(), sizeof input.B, aKey);
}

int32_t TCCom3x_DLL::ComputeSharedKey(const TCCom3x_UserParam& UP, const std::string& aUID,
                                      uint8_t* aKey) {
  TCCom3x_CashNode node;
  int32_t r = ReadPK(UP, aUID, node, true);
  if (r != CX_CCOM_OK) return r;
  // Only a public value of exactly kPublicKeySize bytes is handed to the DH call.
  if (node.PKeysSize != kPublicKeySize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  TSecret<kContentKeySize> z;
  int len = kContentKeySize;
  // Uses FDHA, the sender pair that GetCommonKey creates before calling here under FCKeySection.
  r = CheckLibraryResult(CCOM_FN(ECGOST_DH_compute_key)(FDHA, node.PKeysBody, z.data(), &len),
                         UP.CCErrorFile);
  if (r != CX_CCOM_OK) return r;
  return DeriveKey(UP.CCErrorFile, z.data(), aKey);
}

int32_t TCCom3x_DLL::GetCommonKey(const TCCom3x_UserParam& UP, const std::string& aUID,
                                  uint8_t* aKey) {
  // The cache lookup, the creation of the sender pair and the insertion all happen under one lock,
  // so concurrent callers share one FDHA and one FCurveKey.
  TEngineGuard<TEngineMutex> lock(FCKeySection);
  for (const auto& entry : FCKeyList)
    if (entry.first == aUID) {
      memcpy(aKey, entry.second.data(), kContentKeySize);
      return CX_CCOM_OK;
    }
  // The sender pair is made once per cache lifetime; its public value in FCurveKey goes into every
  // envelope, so cached keys are only valid with it, and ClearCommonKeyCash drops both together.
  if (!FDHA) {
    ECGOST_DH* dh = CCOM_FN(ECGOST_DH_new)(kAlgGost2001);
    if (!dh) return ReportLibraryError(UP.CCErrorFile);
    int len = kPublicKeySize;
    const int32_t r = CheckLibraryResult(
        CCOM_FN(ECGOST_DH_generate_key)(dh, nullptr, nullptr, nullptr, FCurveKey, &len, 0),
        UP.CCErrorFile);
    if (r != CX_CCOM_OK) {
      CCOM_FN(ECGOST_DH_free)(dh);
      // On failure FCurveKey is zeroed so no half-written public value remains.
      memset(FCurveKey, 0, sizeof FCurveKey);
      return r;
    }
    FDHA = dh;
  }
  std::array<uint8_t, kContentKeySize> key{};
  const int32_t r = ComputeSharedKey(UP, aUID, key.data());
  if (r == CX_CCOM_OK) {
    memcpy(aKey, key.data(), kContentKeySize);
    // Only successes are cached; a UID that failed is tried again on the next call.
    FCKeyList.emplace_back(aUID, key);
  }
  SecureZero(key.data(), key.size());
  return r;
}

int32_t TCCom3x_DLL::DeriveReceiveKey(const TCCom3x_UserParam& UP, const TCCom3x_CashNode& aOwn,
                                      const uint8_t* aSenderValue, uint8_t* aKey) {
  std::string uid;
  TKeyClone clone;
  int32_t r = ReadSK(UP, uid, clone);
  if (r != CX_CCOM_OK) return r;
  ECGOST_DH* dh = CCOM_FN(ECGOST_DH_new)(kAlgGost2001);
  if (!dh) {
    r = ReportLibraryError(UP.CCErrorFile);
    FreeKeyClone(clone);
    return r;
  }
  uint8_t scratch[kPublicKeySize] = {};
  int len = kPublicKeySize;
  // The receiving side builds its DH object from the container's private key and its own public
  // value; the output written to scratch is not used.
  r = CheckLibraryResult(
      CCOM_FN(ECGOST_DH_generate_key)(dh, CCOM_FN(PSE_CTX_get_pse)(clone.Container), &clone.Key,
                                      aOwn.PKeysBody, scratch, &len, 0),
      UP.CCErrorFile);
  TSecret<kContentKeySize> z;
  if (r == CX_CCOM_OK) {
    len = kContentKeySize;
    r = CheckLibraryResult(CCOM_FN(ECGOST_DH_compute_key)(dh, aSenderValue, z.data(), &len),
                           UP.CCErrorFile);
  }
  // Z goes through the same derivation as on the sending side, so both ends reach the same
  // pairwise key.
  if (r == CX_CCOM_OK) r = DeriveKey(UP.CCErrorFile, z.data(), aKey);
  CCOM_FN(ECGOST_DH_free)(dh);
  FreeKeyClone(clone);
  return r;
}

int32_t TCCom3x_DLL::BuildRecipientBlocks(const TCCom3x_UserParam& UP, int32_t aMode,
                                          const std::vector<std::string>& aRecipients,
                                          const uint8_t* aContentKey, const uint8_t* aVector,
                                          std::vector<uint8_t>& aOut) {
  // Each recipient's block is the UID and its 0, the MAC of the content key under the pairwise
  // key, then the content key encrypted under that key with the envelope's mode and vector. The
  // first failure returns with aOut partly written.
  for (const std::string& uid : aRecipients) {
    TSecret<kContentKeySize> key;
    int32_t r = GetCommonKey(UP, uid, key.data());
    if (r != CX_CCOM_OK) return r;
    uint8_t wrapped[kContentKeySize];
    uint8_t mac[kMacSize];
    r = GostCrypt(UP.CCErrorFile, aMode, true, key.data(), aVector, aContentKey, wrapped,
                  kContentKeySize);
    if (r == CX_CCOM_OK) r = GostMac(UP.CCErrorFile, aContentKey, kContentKeySize, key.data(), mac);
    if (r != CX_CCOM_OK) return r;
    PutText(aOut, uid);
    aOut.insert(aOut.end(), mac, mac + kMacSize);
    aOut.insert(aOut.end(), wrapped, wrapped + kContentKeySize);
  }
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::EncryptBuffer(const TCCom3x_UserParam& UP, const std::string& aMode,
                                   const std::string& aEncryptFor, uint8_t* aBuffer,
                                   int32_t& aBufSize) {
  const int32_t mode = EncryptModeByName(aMode);
  if (mode < 0) return mode;
  std::vector<std::u16string> items;
  DecodeUIDsToStringList(plat::AnsiToUtf16(aEncryptFor), items);
  // An empty recipient list is refused before the buffer arguments are checked.
  if (items.empty()) return CX_CCOM_BAD_RECIPIENT_LIST;
  if (!aBuffer || aBufSize < 0) return CX_CCOM_BAD_ARGUMENT;
  std::vector<std::string> recipients;
  for (const auto& w : items) recipients.push_back(plat::Utf16ToAnsi(w));

  // The caller's buffer has room for this much; an envelope never needs more.
  const int64_t room = int64_t(aBufSize) + GetMaxEncodeAddition(int64_t(recipients.size()));
  if (room > std::numeric_limits<int32_t>::max()) return CX_CCOM_BAD_ARGUMENT;

  TSecret<kContentKeySize> contentKey;
  uint8_t vector[kVectorSize];
  int32_t r = GetRandomBytes(UP, contentKey.data(), kContentKeySize);
  if (r == CX_CCOM_OK) r = GetRandomBytes(UP, vector, kVectorSize);
  if (r != CX_CCOM_OK) return r;

  std::string self;
  r = GetSelfUID(UP, self);
  if (r != CX_CCOM_OK) return r;
  // The sender UID must be 1 to kUIDMax bytes, the same bounds DecryptBuffer checks.
  if (self.empty() || int64_t(self.size()) > kUIDMax) return CX_CCOM_PUBLIC_KEY_FILE_BAD;

  // The head of the envelope is made first, with the MAC of the data; the
  // data are then encrypted where they are and moved behind it, so no copy
  // of them is made.
  std::vector<uint8_t> head;
  PutInt32(head, int32_t(recipients.size()));
  PutInt32(head, mode);
  PutText(head, self);
  r = BuildRecipientBlocks(UP, mode, recipients, contentKey.data(), vector, head);
  if (r != CX_CCOM_OK) return r;
  head.insert(head.end(), vector, vector + kVectorSize);
  // The MAC of the data is made while they are encrypted in place; its
  // room in the head is filled in then.
  const size_t macAt = head.size();
  // Reserves zeroed room for the data MAC, written by GostCryptInPlace.
  head.resize(macAt + kMacSize);
  {
    // FCurveKey is read under the same lock that GetCommonKey and ClearCommonKeyCash write it
    // under.
    TEngineGuard<TEngineMutex> lock(FCKeySection);
    head.insert(head.end(), FCurveKey, FCurveKey + kPublicKeySize);
  }
  const int64_t total = int64_t(head.size()) + aBufSize;
  // Checked before the caller's bytes are touched, so a refusal leaves the data as they were.
  if (total > room) return CX_CCOM_BUFFER_TOO_SMALL;  // a UID longer than allowed
  r = GostCryptInPlace(UP.CCErrorFile, mode, true, contentKey.data(), vector, aBuffer, aBufSize,
                       head.data() + macAt);
  if (r != CX_CCOM_OK) return r;
  // memmove because the data overlap their old place when shifted behind the head.
  memmove(aBuffer + head.size(), aBuffer, size_t(aBufSize));
  memcpy(aBuffer, head.data(), head.size());
  // For a 5-byte sender UID and one 3-byte recipient UID the head is 4+4+6 + 4+36 + 8+4+65 = 131
  // bytes, so 1000 data bytes become 1131.
  aBufSize = int32_t(total);
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::FindRecipientBlock(const uint8_t* aEnv, int64_t aSize, int64_t aOffset,
                                        int64_t aCount, const std::string& aOwnUID,
                                        int64_t& aBlock, int64_t& aEnd) {
  aBlock = -1;
  int64_t at = aOffset;
  for (int64_t i = 0; i < aCount; ++i) {
    // Each block needs a 0 inside the buffer and 36 bytes after it, so a count larger than the
    // blocks present runs off the end and is refused; a count of zero or less finds no block.
    if (at >= aSize) return CX_CCOM_BAD_ENVELOPE;
    const void* zero = memchr(aEnv + at, 0, size_t(aSize - at));
    if (!zero) return CX_CCOM_BAD_ENVELOPE;
    const int64_t uidLen = static_cast<const uint8_t*>(zero) - (aEnv + at);
    const int64_t end = at + uidLen + 1 + kBlockTail;
    if (end > aSize) return CX_CCOM_BAD_ENVELOPE;
    // A match marks the block but the walk goes on, so aEnd always lies past the last block; with
    // a repeated UID the last match wins.
    if (size_t(uidLen) == aOwnUID.size() && memcmp(aEnv + at, aOwnUID.data(), size_t(uidLen)) == 0)
      aBlock = at + uidLen + 1;
    at = end;
  }
  aEnd = at;
  return aBlock < 0 ? CX_CCOM_OTHER_RECIPIENT : CX_CCOM_OK;
}

int32_t TCCom3x_DLL::DecryptBuffer(const TCCom3x_UserParam& UP, uint8_t* aBuffer,
                                   int32_t& aBufSize) {
  TCCom3x_CashNode own;
  bool created = false;
  int32_t r = GetCurrentSelfPKey(UP, own, created);
  if (r != CX_CCOM_OK) return r;
  if (!aBuffer) return CX_CCOM_BAD_ARGUMENT;
  const int64_t size = aBufSize;
  // Two Int32s and at least one byte of sender UID are needed before anything is read.
  if (size < 9) return CX_CCOM_BAD_ENVELOPE;
  const int64_t count = EnvelopeGetInt32(aBuffer);
  const int32_t mode = EnvelopeGetInt32(aBuffer + 4);
  const void* zero = memchr(aBuffer + 8, 0, size_t(size - 8));
  if (!zero) return CX_CCOM_BAD_ENVELOPE;
  const int64_t senderLen = static_cast<const uint8_t*>(zero) - (aBuffer + 8);
  // The last check makes sure something follows the sender UID's 0.
  if (senderLen < 1 || senderLen > kUIDMax || 8 + senderLen + 1 >= size) return CX_CCOM_BAD_ENVELOPE;

  int64_t block = -1, end = 0;
  // Recipient blocks start right after the sender UID and its 0.
  r = FindRecipientBlock(aBuffer, size, 8 + senderLen + 1, count, own.UID, block, end);
  if (r != CX_CCOM_OK) return r;
  if (size - end < kTrailerMin) return CX_CCOM_BAD_ENVELOPE;
  const uint8_t* vector = aBuffer + end;
  const uint8_t* dataMac = vector + kVectorSize;
  const uint8_t* senderValue = dataMac + kMacSize;
  // The data are what remains after the 77 fixed trailer bytes: in the 1131-byte example, end is
  // 54 and length is 1131 - (54 + 77) = 1000.
  const int32_t length = int32_t(size - (end + kTrailerMin - 1));

  TSecret<kContentKeySize> key, contentKey;
  uint8_t mac[kMacSize];
  r = DeriveReceiveKey(UP, own, senderValue, key.data());
  // The content key is decrypted with the envelope's mode and vector, as the sender encrypted it.
  if (r == CX_CCOM_OK)
    r = GostCrypt(UP.CCErrorFile, mode, false, key.data(), vector, aBuffer + block + kMacSize,
                  contentKey.data(), kContentKeySize);
  if (r == CX_CCOM_OK) r = GostMac(UP.CCErrorFile, contentKey.data(), kContentKeySize, key.data(), mac);
  if (r != CX_CCOM_OK) return r;
  // A key MAC mismatch is reported before the data are touched, so the envelope is left unchanged.
  if (memcmp(mac, aBuffer + block, kMacSize) != 0) return CX_CCOM_ENVELOPE_HEADER_DAMAGED;

  // The data are decrypted where they are and moved to the front once their
  // MAC matches; otherwise they are encrypted again (the same key and
  // vector give the same bytes in both modes), so a refused envelope is left
  // as it came.
  uint8_t* data = aBuffer + (size - length);
  r = GostCryptInPlace(UP.CCErrorFile, mode, false, contentKey.data(), vector, data, length, mac);
  if (r == CX_CCOM_OK && memcmp(mac, dataMac, kMacSize) != 0) {
    // The result of encrypting again is ignored; the damaged-data code is returned either way.
    GostCryptInPlace(UP.CCErrorFile, mode, true, contentKey.data(), vector, data, length, nullptr);
    return CX_CCOM_ENVELOPE_DATA_DAMAGED;
  }
  if (r != CX_CCOM_OK) return r;
  // memmove because the data move forward over bytes they overlap.
  memmove(aBuffer, data, size_t(length));
  aBufSize = length;
  return CX_CCOM_OK;
}

void TCCom3x_DLL::ClearCommonKeyCash() {
  if (IsDebugCallbackSet()) SendDebugMessage(std::string_view("ClearCommonKeyCash"));
  TEngineGuard<TEngineMutex> lock(FCKeySection);
  // Cached keys are wiped before the list is cleared.
  for (auto& entry : FCKeyList) SecureZero(entry.second.data(), entry.second.size());
  FCKeyList.clear();
  // Freeing FDHA and zeroing FCurveKey forces a new sender pair on the next GetCommonKey;
  // envelopes made earlier carry the old public value.
  if (FDHA) CCOM_FN(ECGOST_DH_free)(FDHA);
  FDHA = nullptr;
  memset(FCurveKey, 0, sizeof FCurveKey);
}

int32_t TCCom3x_DLL::HashData(const TCCom3x_UserParam& UP, const void* aBuffer, uint32_t aBufSize,
                              int32_t aOutType, void* aHashBuffer, int32_t& aHashSize) {
  // A null buffer is only accepted for empty input.
  if (!aBuffer && aBufSize > 0) return CX_CCOM_BAD_ARGUMENT;
  uint8_t digest[kDigestSize];
  const int32_t r = HashBuffer(UP.CCErrorFile, aBuffer, aBufSize, digest);
  if (r != CX_CCOM_OK) return r;
  std::string text;
  // 1 gives EncodeBufferToString's text, an empty result counting as too small; 2 gives hex text
  // from BufferToHexAnsi; any other value gives the raw kDigestSize bytes.
  if (aOutType == 1) {
    text = EncodeBufferToString(digest, kDigestSize);
    if (text.empty()) return CX_CCOM_BUFFER_TOO_SMALL;
  } else if (aOutType == 2) {
    BufferToHexAnsi(digest, kDigestSize, 255, text, 255);
  } else {
    text.assign(reinterpret_cast<const char*>(digest), kDigestSize);
  }
  // The text is handed back through ReturnBytes, with the too-small code for a buffer that cannot
  // hold it.
  return cx::ReturnBytes(CX_CCOM_BUFFER_TOO_SMALL, text.data(), text.size(), aHashBuffer, aHashSize);
}

}  // namespace ccom
