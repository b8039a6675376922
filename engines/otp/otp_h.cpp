#include "otp_h.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>

namespace otp {

namespace {

// Domain parameters of the scheme. No published GOST R 34.10-94 parameter
// set has a 511-bit p and a 255-bit q (the CryptoPro sets of RFC 4357 use
// a 1024-bit p), so these are derived reproducibly from SHA-256 of a fixed
// seed text by engines/otp/tools/otp_params.py, which also checks them:
// p and q prime (Miller-Rabin, 64 rounds, and openssl prime), q | p - 1,
// a = 2^((p - 1) / q) mod p != 1, hence of order q. Every component that
// signs or verifies these signatures must use the same three values.
const char* const OTP_P =
    "4988856959255366577945316339312125496430196942062570085064049251602816188644150824683000626516996575085516691135973284397577490418072813783935213307587803";
const char* const OTP_Q =
    "36908578994815512179562716350538286088021162154360956359433978853183852350751";
const char* const OTP_A =
    "2714301080868383745949901870332757996504553985091461850172953406486439532333465407619705583901248833329725050676918785417457448191981165345726729227462401";

constexpr std::size_t kPasswordBufferSize = 29;
constexpr std::size_t kNonceMinBytes = 101;
constexpr unsigned kNonceExtraBytes = 90;  // length 101 + a number below 90

// e = the hash as a big-endian number, 1 when e mod q = 0.
void HashToE(const TByteArray& Hash, const THInt& q, THInt& e) {
  HIntFromBytes(Hash, e);
  THInt rest;
  HIntMod(e, q, rest);
  if (HIntCompareAbs(rest, Zero) == THIntCompare::Equal) HIntCopy(One, e);
}

// A nonce of 101 to 190 random bytes read as a big-endian number.
void NewNonce(THInt& k) {
  unsigned char pick = 0;
  do OsRandomBytes(&pick, 1);
  while (pick >= 2 * kNonceExtraBytes);  // uniform below 90 without bias
  std::string bytes(kNonceMinBytes + pick % kNonceExtraBytes, '\0');
  OsRandomBytes(bytes.data(), bytes.size());
  HIntFromByteString(bytes, k);
  SecureClear(bytes);
}

bool InOpenRange(const THInt& v, const THInt& q) {
  return v.Sign == TSign::positive && HIntCompareAbs(v, Zero) != THIntCompare::Equal &&
         HIntCompareAbs(v, q) == THIntCompare::Smaller;
}

}  // namespace

void OsRandomBytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EOSError(u"The system random source failed");
    }
    p += got;
    size -= std::size_t(got);
  }
}

TOTPCrypto::TOTPCrypto() {
  HIntFromDecimal(OTP_P, I1);
  HIntFromDecimal(OTP_Q, I2);
  HIntFromDecimal(OTP_A, I3);
}

const TOTPCrypto& OTPCrypto() {
  static const TOTPCrypto instance;
  return instance;
}

void TOTPCrypto::PasswordToKey(const std::string& Password, THInt& PrivateKey, THInt& PublicKey) const {
  // A view, not a copy: no second copy of the password is left behind.
  const std::string_view psw = Password.empty() ? std::string_view(" ") : std::string_view(Password);
  std::string buffer(kPasswordBufferSize, '\0');
  for (std::size_t i = 0; i + 1 < kPasswordBufferSize; ++i) buffer[i] = psw[i % psw.size()];
  buffer[kPasswordBufferSize - 1] = char(psw.size() % 256);
  HIntFromByteString(buffer, PrivateKey);
  SecureClear(buffer);
  HIntPowMod(I3, PrivateKey, I1, PublicKey);
}

void TOTPCrypto::GetPasswordData(const std::string& Password, THInt& PublicKey) const {
  // On an exception the limbs of x are zeroed as they are released.
  THInt x;
  PasswordToKey(Password, x, PublicKey);
  HIntWipe(x);
}

void TOTPCrypto::CalcHash(const std::string& sData, TByteArray& Hash) const {
  cx::TGOSTHash hash;
  Hash = hash.GetStrHash(sData);
}

void TOTPCrypto::CalcSign(const TByteArray& Hash, const THInt& PrivateKey, THInt& RGInt, THInt& SGInt) const {
  const THInt &p = I1, &q = I2, &a = I3;
  // The nonce and the products of the private key are secrets: their limbs
  // are zeroed when released, on every way out (THIntNumber's allocator).
  THInt e, k, r, s, t1, t2, ak;
  HashToE(Hash, q, e);
  for (;;) {
    // A fresh nonce for every attempt: r = 0 or s = 0 (probability about
    // 2^-254 each) draws a new one rather than deriving it from the old.
    NewNonce(k);
    HIntPowMod(a, k, p, ak);
    HIntMod(ak, q, r);
    if (HIntCompareAbs(r, Zero) == THIntCompare::Equal) continue;
    HIntMulMod(PrivateKey, r, q, t1);
    HIntMulMod(k, e, q, t2);
    HIntAddMod(t1, t2, q, s);
    if (HIntCompareAbs(s, Zero) == THIntCompare::Equal) continue;
    break;
  }
  RGInt = std::move(r);
  SGInt = std::move(s);
}

bool TOTPCrypto::VerifySign(const TByteArray& Hash, const THInt& PublicKey, const THInt& RGInt,
                            const THInt& SGInt) const {
  const THInt &p = I1, &q = I2, &a = I3;
  // Values outside 1..q-1 are no signature: s + q would otherwise verify
  // as well as s.
  if (!InOpenRange(RGInt, q) || !InOpenRange(SGInt, q)) return false;
  THInt e, v = Zero, z1, z2, qr, u1, u2, u;
  HashToE(Hash, q, e);
  HIntInverseMod(e, q, v);
  HIntMulMod(SGInt, v, q, z1);
  HIntSub(q, RGInt, qr);
  HIntMulMod(qr, v, q, z2);
  HIntPowMod(a, z1, p, u1);
  HIntPowMod(PublicKey, z2, p, u2);
  HIntMulMod(u1, u2, p, u);
  HIntMod(u, q, u);
  return HIntCompareAbs(u, RGInt) == THIntCompare::Equal;
}

}  // namespace otp
