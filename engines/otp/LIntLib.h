// Signed integers of any size for the one-time-password engines: the
// arithmetic of the signature scheme (modular multiplication, power and
// inverse over a 511-bit prime) and the conversions through which numbers
// enter and leave the system (decimal texts, big-endian byte strings and
// the six-bit text of certificates and signatures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OtpExcept.h"
#include "SecureWipe.h"

namespace otp {

enum class TSign : std::uint8_t { negative = 0, positive = 1 };

// Result of a magnitude comparison; 0 is never returned.
enum class THIntCompare : int { Equal = 1, Greater = 2, Smaller = 3 };

// Limb array: element 0 holds the limb count n (n >= 1), elements 1..n the
// limbs, least significant first. Every limb holds 31 bits; products and
// carries are computed in 64-bit arithmetic. Released blocks are zeroed.
using THIntNumber = std::vector<std::int64_t, TWipingAllocator<std::int64_t>>;

// Value type: copying copies the limbs. The top limb is non-zero unless
// n = 1; zero is one limb 0 and may carry either sign (comparisons are by
// magnitude). An empty Number (after HIntClear) counts as zero.
struct THInt {
  TSign Sign = TSign::positive;
  THIntNumber Number;
};

inline constexpr int kHIntLimbBits = 31;
inline constexpr std::int64_t kHIntLimbMask = (std::int64_t{1} << kHIntLimbBits) - 1;

// Byte strings hold raw bytes (8-bit text); byte arrays the same as a vector.
using TByteArray = std::vector<std::uint8_t>;

// Six-bit text alphabet, shared by every writer and reader of these texts.
extern const char kSixBitAlphabet[65];

THInt HIntFromDecimal(const std::string& text);
void HIntFromDecimal(const std::string& text, THInt& result);
void HIntCopy(const THInt& a, THInt& b);
THIntCompare HIntCompareAbs(const THInt& a, const THInt& b);
void HIntAdd(const THInt& a, const THInt& b, THInt& c);
void HIntSub(const THInt& a, const THInt& b, THInt& c);
void HIntMul(const THInt& a, const THInt& b, THInt& c);
void HIntSquare(const THInt& a, THInt& c);
// Euclidean division: a = quotient * b + remainder, 0 <= remainder < |b|.
// Raises EDivByZero for a zero divisor.
void HIntDivMod(const THInt& a, const THInt& b, THInt& quotient, THInt& remainder);
void HIntMod(const THInt& a, const THInt& m, THInt& r);
void HIntAddMod(const THInt& a, const THInt& b, const THInt& m, THInt& r);
void HIntMulMod(const THInt& a, const THInt& b, const THInt& m, THInt& r);
void HIntSquareMod(const THInt& a, const THInt& m, THInt& r);
// base^|e| mod |m|; Montgomery reduction for an odd modulus.
void HIntPowMod(const THInt& base, const THInt& e, const THInt& m, THInt& r);
void HIntMontgomeryPowMod(const THInt& base, const THInt& e, const THInt& m, THInt& r);
void HIntGCD(const THInt& a, const THInt& b, THInt& g);
// a^-1 mod m in 0..m-1; r is left as it was when gcd(a, m) != 1.
void HIntInverseMod(const THInt& a, const THInt& m, THInt& r);

std::string HIntToBits(const THInt& a);
void HIntFromBits(const std::string& bits, THInt& a);
std::string HIntToByteString(const THInt& a);
// Raises EHIntError for an empty byte string.
void HIntFromByteString(const std::string& bytes, THInt& a);
TByteArray HIntToBytes(const THInt& a);
void HIntFromBytes(const TByteArray& bytes, THInt& a);
void HIntFromBytes(const std::uint8_t* bytes, std::size_t size, THInt& a);

std::string ByteStringToSixBitText(const std::string& bytes);
std::string SixBitTextToByteString(const std::string& text);
std::string HIntToSixBitText(const THInt& a);
void SixBitTextToHInt(const std::string& text, THInt& a);

// Overwrites every element of Number (count included), then releases it.
void HIntWipe(THInt& a) noexcept;
void HIntClear(THInt& a) noexcept;
// k' = (k * 44485709377909) mod 2^48 (multiplier of the Cray RANF generator).
void HIntNextNonce(const THInt& k, THInt& next);

// Process-wide constants 0, 1 and 2, built from their decimal texts when
// the library starts (before any later static object that includes this
// header).
inline const THInt Zero = HIntFromDecimal("0");
inline const THInt One = HIntFromDecimal("1");
inline const THInt Two = HIntFromDecimal("2");

}  // namespace otp
