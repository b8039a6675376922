// Signature arithmetic of the one-time-password engines: GOST R 34.10-94
// over the system's own domain parameters with the GOST R 34.11-94 hash.
// A key pair is stored nowhere: the private key is derived from the
// password the user types, the public key is its image a^x mod p.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GostHash.h"
#include "LIntLib.h"

namespace otp {

class TOTPCrypto {
 public:
  // Sets I1, I2, I3 from the decimal texts of the domain parameters.
  TOTPCrypto();

  // x: the 29-byte buffer of the password (its first 28 bytes repeated
  // from the start, then its length modulo 256) read as a big-endian
  // number; y = a^x mod p. An empty password counts as a single blank.
  void PasswordToKey(const std::string& Password, THInt& PrivateKey, THInt& PublicKey) const;
  // y only; the private value is wiped.
  void GetPasswordData(const std::string& Password, THInt& PublicKey) const;
  // The 32-byte GOST R 34.11-94 hash of sData.
  void CalcHash(const std::string& sData, TByteArray& Hash) const;
  // r = (a^k mod p) mod q, s = (x r + k e) mod q with a fresh nonce k of
  // 101 to 190 bytes from the operating system's random source and e the
  // hash read as a big-endian number (1 when e mod q = 0).
  void CalcSign(const TByteArray& Hash, const THInt& PrivateKey, THInt& RGInt, THInt& SGInt) const;
  // True when the signature (r, s) of Hash is valid for the public key;
  // r and s must lie in 1..q-1.
  bool VerifySign(const TByteArray& Hash, const THInt& PublicKey, const THInt& RGInt, const THInt& SGInt) const;

  THInt I1;  // p, a prime of 511 bits
  THInt I2;  // q, a prime of 255 bits dividing p - 1
  THInt I3;  // a, an element of order q modulo p
};

// The process-wide signature object, read-only after creation.
const TOTPCrypto& OTPCrypto();

// Fills size bytes with random bytes of the operating system (getrandom);
// raises EOSError when the source fails.
void OsRandomBytes(void* buffer, std::size_t size);

}  // namespace otp
