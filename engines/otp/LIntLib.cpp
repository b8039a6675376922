/*
 * Implements signed arbitrary-precision integers (THInt): a sign plus a Number array whose element
 * 0 is the limb count, followed by 31-bit limbs, least significant first. Each public function
 * unpacks its operands with MagOf into a bare magnitude, works on magnitudes in the helpers, and
 * writes back through SetResult, which restores the count element. Conversions cover decimal, bit,
 * big-endian byte and six-bit text; arithmetic covers add, subtract, multiply, Euclidean division,
 * modular operations, gcd and inverse. Modular powers use Montgomery multiplication on 64-bit
 * words for odd moduli and square-and-multiply for even ones; HIntWipe overwrites limbs before
 * releasing them.
 */
#include "LIntLib.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace otp {

// The RFC 4648 base64 alphabet, in its order. The six-bit text differs from
// base64 only in having no fill characters.
const char kSixBitAlphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
// With 31-bit limbs, a limb product plus two more limbs stays below 2^63 and fits a u64 together
// with its carry.
constexpr u64 kB = u64{1} << kHIntLimbBits;  // limb base 2^31
constexpr u64 kM = kB - 1;

// A magnitude: 31-bit limbs, least significant first, without the count
// element; zero is the empty array.
using Mag = THIntNumber;
using Words = std::vector<u64, TWipingAllocator<u64>>;

std::u16string Ascii16(const std::string& s) {
  std::u16string r;
  r.reserve(s.size());
  // Non-ASCII bytes become '?'; only used to build error texts.
  for (unsigned char c : s) r.push_back(c < 0x80 ? char16_t(c) : u'?');
  return r;
}

// Removing top zero limbs gives the canonical form that CmpMag and BitLength depend on; zero
// becomes the empty array.
void Trim(Mag& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

Mag MagOf(const THInt& a) {
  Mag m;
  if (a.Number.size() < 2) return m;
  // A negative count reads as zero and a count beyond the stored limbs is cut to them, so the copy
  // stays inside Number.
  std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(a.Number[0], 0));
  n = std::min(n, a.Number.size() - 1);
  m.assign(a.Number.begin() + 1, a.Number.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  Trim(m);
  return m;
}

bool IsZeroMag(const THInt& a) {
  if (a.Number.size() < 2) return true;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(a.Number[0], 0)),
                                        a.Number.size() - 1);
  for (std::size_t i = 1; i <= n; ++i)
    if (a.Number[i] != 0) return false;
  return true;
}

bool IsNeg(const THInt& a) { return a.Sign == TSign::negative; }

void SetResult(THInt& r, Mag m, TSign sign) {
  Trim(m);
  THIntNumber n;
  n.reserve(m.size() + 1);
  // Example: the magnitude {5, 1} is stored as {2, 5, 1}, and zero as {1, 0}.
  n.push_back(m.empty() ? 1 : static_cast<std::int64_t>(m.size()));
  if (m.empty())
    n.push_back(0);
  else
    n.insert(n.end(), m.begin(), m.end());
  r.Number.swap(n);
  r.Sign = sign;
}

int CmpMag(const Mag& a, const Mag& b) {
  // Both inputs must be trimmed, so the longer one is the larger.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

Mag AddMag(const Mag& a, const Mag& b) {
  const Mag& x = a.size() >= b.size() ? a : b;
  const Mag& y = a.size() >= b.size() ? b : a;
  Mag r(x.size() + 1, 0);
  u64 carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Two limbs plus a carry stay below 2^32, so each carry is 0 or 1.
    u64 t = u64(x[i]) + (i < y.size() ? u64(y[i]) : 0) + carry;
    r[i] = std::int64_t(t & kM);
    carry = t >> kHIntLimbBits;
  }
  r[x.size()] = std::int64_t(carry);
  Trim(r);
  return r;
}

// a - b for |a| >= |b|.
Mag SubMag(const Mag& a, const Mag& b) {
  // The caller must pass |a| >= |b|; every call in this file compares or sizes the operands first.
  Mag r(a.size(), 0);
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Example: 0 - 5 gives borrow 1, and masking the negative value leaves the limb 2^31 - 5.
    std::int64_t t = a[i] - (i < b.size() ? b[i] : 0) - borrow;
    borrow = t < 0 ? 1 : 0;
    r[i] = t & std::int64_t(kM);
  }
  Trim(r);
  return r;
}

Mag MulMag(const Mag& a, const Mag& b) {
  if (a.empty() || b.empty()) return Mag();
  Mag r(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    u64 ai = u64(a[i]);
    if (ai == 0) continue;
    u64 carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      u64 t = u64(r[i + j]) + ai * u64(b[j]) + carry;
      r[i + j] = std::int64_t(t & kM);
      carry = t >> kHIntLimbBits;
    }
    // Row i's top slot has not been written by earlier rows, which end one limb lower, so it is
    // assigned rather than added.
    r[i + b.size()] = std::int64_t(carry);
  }
  Trim(r);
  return r;
}

// Square: every cross product once, doubled, then the squares of the limbs.
Mag SquareMag(const Mag& a) {
  std::size_t n = a.size();
  if (n == 0) return Mag();
  // Three passes: each cross product a[i]a[j] with i < j, then doubling by a one-bit shift, then
  // the squares a[i]² added at even positions with their carry into the odd ones.
  Mag r(2 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    u64 ai = u64(a[i]);
    u64 carry = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      u64 t = u64(r[i + j]) + ai * u64(a[j]) + carry;
      r[i + j] = std::int64_t(t & kM);
      carry = t >> kHIntLimbBits;
    }
    r[i + n] = std::int64_t(carry);
  }
  u64 carry = 0;
  for (std::size_t k = 0; k < 2 * n; ++k) {
    // The doubled cross sum is at most a², which fits in 2n limbs, so no carry leaves the top
    // limb.
    u64 t = (u64(r[k]) << 1) | carry;
    r[k] = std::int64_t(t & kM);
    carry = t >> kHIntLimbBits;
  }
  carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    u64 t = u64(r[2 * i]) + u64(a[i]) * u64(a[i]) + carry;
    r[2 * i] = std::int64_t(t & kM);
    carry = t >> kHIntLimbBits;
    t = u64(r[2 * i + 1]) + carry;
    r[2 * i + 1] = std::int64_t(t & kM);
    carry = t >> kHIntLimbBits;
  }
  Trim(r);
  return r;
}

void MulSmallInPlace(Mag& a, u64 f, u64 add) {
  // Computes a·f + add. On an empty a this yields add alone, which HIntFromDecimal uses for its
  // first digit group.
  u64 carry = add;
  for (auto& limb : a) {
    u64 t = u64(limb) * f + carry;
    limb = std::int64_t(t & kM);
    carry = t >> kHIntLimbBits;
  }
  while (carry) {
    a.push_back(std::int64_t(carry & kM));
    carry >>= kHIntLimbBits;
  }
}

// Divides a in place by d (0 < d < 2^31) and returns the remainder.
u64 DivSmallInPlace(Mag& a, u64 d) {
  u64 rem = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    // rem < d, so cur < d·2^31 and each quotient limb fits in 31 bits.
    u64 cur = (rem << kHIntLimbBits) | u64(a[i]);
    a[i] = std::int64_t(cur / d);
    rem = cur % d;
  }
  Trim(a);
  return rem;
}

// Magnitude division (schoolbook long division in base 2^31 with a
// normalised divisor). b must not be zero.
void DivModMag(const Mag& a, const Mag& b, Mag& q, Mag& r) {
  if (CmpMag(a, b) < 0) {
    q.clear();
    r = a;
    return;
  }
  std::size_t n = b.size();
  // A single-limb divisor goes through DivSmallInPlace, which also keeps vNext below defined.
  if (n == 1) {
    q = a;
    u64 rem = DivSmallInPlace(q, u64(b[0]));
    r.clear();
    if (rem) r.push_back(std::int64_t(rem));
    return;
  }
  std::size_t m = a.size() - n;
  int s = 0;
  while ((u64(b[n - 1]) << s) < (kB >> 1)) ++s;
  // u has one limb more than a to receive the bits shifted out of a's top limb.
  Mag v(n, 0), u(a.size() + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    u64 lo = (u64(b[i]) << s) & kM;
    u64 hi = i > 0 ? (u64(b[i - 1]) >> (kHIntLimbBits - s)) : 0;
    v[i] = std::int64_t(lo | (s ? hi : 0));
  }
  for (std::size_t i = 0; i <= a.size(); ++i) {
    u64 cur = i < a.size() ? u64(a[i]) : 0;
    u64 lo = (cur << s) & kM;
    u64 hi = (i > 0 && s) ? (u64(a[i - 1]) >> (kHIntLimbBits - s)) : 0;
    u[i] = std::int64_t(lo | hi);
  }
  q.assign(m + 1, 0);
  const u64 vTop = u64(v[n - 1]), vNext = u64(v[n - 2]);
  for (std::size_t j = m + 1; j-- > 0;) {
    u64 num = (u64(u[j + n]) << kHIntLimbBits) | u64(u[j + n - 1]);
    u64 qhat = num / vTop;
    u64 rhat = num % vTop;
    // The estimate from the top two limbs is lowered while the second-limb test shows it too
    // large. Once rhat reaches the base the test can no longer hold, so the loop stops, leaving
    // qhat at most one too large.
    while (qhat >= kB || qhat * vNext > ((rhat << kHIntLimbBits) | u64(u[j + n - 2]))) {
      --qhat;
      rhat += vTop;
      if (rhat >= kB) break;
    }
    std::int64_t borrow = 0;
    u64 carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
      u64 p = qhat * u64(v[i]) + carry;
      carry = p >> kHIntLimbBits;
      std::int64_t t = u[i + j] - std::int64_t(p & kM) - borrow;
      borrow = t < 0 ? 1 : 0;
      u[i + j] = t & std::int64_t(kM);
    }
    std::int64_t t = u[j + n] - std::int64_t(carry) - borrow;
    borrow = t < 0 ? 1 : 0;
    u[j + n] = t & std::int64_t(kM);
    // A final borrow means qhat was one too large. v is added back once, and the overflow past the
    // top limb is masked off, cancelling the borrow.
    if (borrow) {
      --qhat;
      u64 c = 0;
      for (std::size_t i = 0; i < n; ++i) {
        u64 t2 = u64(u[i + j]) + u64(v[i]) + c;
        u[i + j] = std::int64_t(t2 & kM);
        c = t2 >> kHIntLimbBits;
      }
      u[j + n] = std::int64_t((u64(u[j + n]) + c) & kM);
    }
    q[j] = std::int64_t(qhat);
  }
  r.assign(n, 0);
  // Undoes the normalising shift, taking the low s bits of each limb from the next one.
  for (std::size_t i = 0; i < n; ++i) {
    u64 lo = u64(u[i]) >> s;
    u64 hi = s ? (u64(u[i + 1]) << (kHIntLimbBits - s)) & kM : 0;
    r[i] = std::int64_t(lo | hi);
  }
  Trim(q);
  Trim(r);
}

std::size_t BitLength(const Mag& a) {
  if (a.empty()) return 0;
  u64 top = u64(a.back());
  std::size_t bits = 0;
  while (top) {
    ++bits;
    top >>= 1;
  }
  // Example: {0, 5} has 31 + 3 = 34 bits.
  return (a.size() - 1) * kHIntLimbBits + bits;
}

bool BitAt(const Mag& a, std::size_t i) {
  std::size_t limb = i / kHIntLimbBits;
  if (limb >= a.size()) return false;
  return (u64(a[limb]) >> (i % kHIntLimbBits)) & 1;
}

// Magnitude from big-endian bytes.
Mag MagFromBytes(const std::uint8_t* p, std::size_t size) {
  Mag m;
  m.reserve(size * 8 / kHIntLimbBits + 2);
  u64 acc = 0;
  int accBits = 0;
  // Bytes are read from the last, least significant, upward; acc never holds more than 38 bits.
  // Example: the bytes {0x01, 0x00} give the single limb 256.
  for (std::size_t i = size; i-- > 0;) {
    acc |= u64(p[i]) << accBits;
    accBits += 8;
    if (accBits >= kHIntLimbBits) {
      m.push_back(std::int64_t(acc & kM));
      acc >>= kHIntLimbBits;
      accBits -= kHIntLimbBits;
    }
  }
  if (accBits > 0) m.push_back(std::int64_t(acc));
  acc = 0;
  Trim(m);
  return m;
}

// Big-endian bytes of a magnitude; zero gives the single byte 0.
std::string MagToByteString(const Mag& a) {
  std::size_t bits = BitLength(a);
  // Example: 256 has 9 bits, so two bytes "\x01\x00". Only zero yields a leading zero byte.
  std::size_t n = bits == 0 ? 1 : (bits + 7) / 8;
  std::string out(n, '\0');
  for (std::size_t k = 0; k < n; ++k) {
    unsigned byte = 0;
    for (int b = 0; b < 8; ++b)
      if (BitAt(a, 8 * k + b)) byte |= 1u << b;
    out[n - 1 - k] = char(byte);
  }
  return out;
}

// Packs the limbs little-endian into exactly `words` 64-bit words; any bits beyond them are
// dropped.
Words ToWords(const Mag& a, std::size_t words) {
  Words w(words, 0);
  for (std::size_t i = 0, bit = 0; i < a.size(); ++i, bit += kHIntLimbBits) {
    u64 limb = u64(a[i]);
    std::size_t wi = bit / 64, sh = bit % 64;
    if (wi < words) w[wi] |= limb << sh;
    // A limb starting above bit 33 of a word spills into the next. Example: a limb at bit 62 puts
    // 2 bits in word wi and 29 in word wi+1.
    if (sh > 64 - kHIntLimbBits && wi + 1 < words) w[wi + 1] |= limb >> (64 - sh);
  }
  return w;
}

Mag FromWords(const Words& w) {
  Mag m;
  std::size_t bits = w.size() * 64;
  // The reverse of ToWords: 31-bit windows are read from bit 0 upward, and the last window may
  // hold fewer bits.
  for (std::size_t bit = 0; bit < bits; bit += kHIntLimbBits) {
    std::size_t wi = bit / 64, sh = bit % 64;
    u64 v = w[wi] >> sh;
    if (sh > 64 - kHIntLimbBits && wi + 1 < w.size()) v |= w[wi + 1] << (64 - sh);
    m.push_back(std::int64_t(v & kM));
  }
  Trim(m);
  return m;
}

// ---- Montgomery arithmetic on 64-bit words ----------------------------------
//
// r = a * b / 2^(64n) mod m for a, b < m, m odd, mp = -m^-1 mod 2^64
// (coarsely integrated operand scanning). t is scratch of n + 2 words,
// owned by the caller and wiped when it is released.

// One body serves every size: Len is std::size_t for a modulus of any
// length, or a std::integral_constant for the common lengths, for which the
// compiler unrolls the inner loops.
template <class Len>
inline void MontMul(u64* r, const u64* a, const u64* b, const u64* m, u64 mp, Len len,
                    u64* __restrict t) {
  // Each outer step adds a·b[i] into t, then adds k·m, with k = t[0]·mp making the low word zero,
  // and shifts t down one word; t[N+1] catches the carry. After N steps t < 2m, so one conditional
  // subtraction brings r into 0..m-1. t is separate scratch and r is written only at the end, so r
  // may equal a or b, as when acc is squared in place.
  const std::size_t N = len;
  for (std::size_t j = 0; j < N + 2; ++j) t[j] = 0;
  for (std::size_t i = 0; i < N; ++i) {
    u64 bi = b[i];
    u64 carry = 0;
    for (std::size_t j = 0; j < N; ++j) {
      u128 p = u128(a[j]) * bi + t[j] + carry;
      t[j] = u64(p);
      carry = u64(p >> 64);
    }
    u128 s = u128(t[N]) + carry;
    t[N] = u64(s);
    t[N + 1] = u64(s >> 64);
    u64 k = t[0] * mp;
    u128 p = u128(k) * m[0] + t[0];
    carry = u64(p >> 64);
    for (std::size_t j = 1; j < N; ++j) {
      p = u128(k) * m[j] + t[j] + carry;
      t[j - 1] = u64(p);
      carry = u64(p >> 64);
    }
    s = u128(t[N]) + carry;
    t[N - 1] = u64(s);
    t[N] = t[N + 1] + u64(s >> 64);
  }
  // t >= m if the extra word is set; otherwise the words are compared from the top.
  bool geq = t[N] != 0;
  if (!geq) {
    geq = true;
    for (std::size_t j = N; j-- > 0;) {
      if (t[j] != m[j]) {
        geq = t[j] > m[j];
        break;
      }
    }
  }
  if (geq) {
    u64 borrow = 0;
    for (std::size_t j = 0; j < N; ++j) {
      u128 d = u128(t[j]) - m[j] - borrow;
      r[j] = u64(d);
      borrow = u64(d >> 64) & 1;
    }
  } else {
    for (std::size_t j = 0; j < N; ++j) r[j] = t[j];
  }
}

template <std::size_t N>
using Words_ = std::integral_constant<std::size_t, N>;

// Holds a reference to the caller's modulus words, which must outlive it. FT is the n + 2 word
// scratch, allocated once per power, and moduli of 4, 8 or 16 words take the unrolled bodies.
class TMontgomery {
 public:
  TMontgomery(const Words& m, u64 mp) : FM(m), FMp(mp), FN(m.size()), FT(m.size() + 2) {}
  void Mul(u64* r, const u64* a, const u64* b) {
    switch (FN) {
      case 4: MontMul(r, a, b, FM.data(), FMp, Words_<4>{}, FT.data()); break;
      case 8: MontMul(r, a, b, FM.data(), FMp, Words_<8>{}, FT.data()); break;
      case 16: MontMul(r, a, b, FM.data(), FMp, Words_<16>{}, FT.data()); break;
      default: MontMul(r, a, b, FM.data(), FMp, FN, FT.data()); break;
    }
  }

 private:
  const Words& FM;
  u64 FMp;
  std::size_t FN;
  Words FT;
};

// base^e mod m for an odd m > 1: Montgomery form with R = 2^(64n), the
// exponent taken from its most significant bit in fixed windows. No long
// division inside the loop.
Mag MontgomeryPow(const Mag& base, const Mag& e, const Mag& m) {
  std::size_t n = (BitLength(m) + 63) / 64;
  Words mw = ToWords(m, n);
  u64 inv = mw[0];  // inverse of m[0] modulo 2^64 by Newton's iteration
  // For an odd m0, m0 is its own inverse modulo 8, which is 3 correct bits. Each Newton step
  // doubles that, giving 96 bits after six steps, which covers 64.
  for (int i = 0; i < 6; ++i) inv *= 2 - mw[0] * inv;
  u64 mp = u64(0) - inv;

  // R mod m and R^2 mod m, with two long divisions outside the loop.
  Mag q, r1, r2;
  {
    // 2^(64n) is built as a limb array, with limb index 64n/31 and bit 64n%31. Example: for n = 1,
    // 64 = 2·31 + 2, so rr[2] = 4.
    Mag rr(n * 64 / kHIntLimbBits + 1, 0);
    rr[n * 64 / kHIntLimbBits] = std::int64_t(u64(1) << (n * 64 % kHIntLimbBits));
    DivModMag(rr, m, q, r1);
    Mag rr2(2 * n * 64 / kHIntLimbBits + 1, 0);
    rr2[2 * n * 64 / kHIntLimbBits] = std::int64_t(u64(1) << (2 * n * 64 % kHIntLimbBits));
    DivModMag(rr2, m, q, r2);
  }
  // R mod m is 1 in Montgomery form; it starts both table[0] and the accumulator.
  Words oneM = ToWords(r1, n), r2w = ToWords(r2, n);
  Mag bq, bRed;
  // The base is reduced below m so the Montgomery conversion gets a valid input.
  DivModMag(base, m, bq, bRed);
  Words bw = ToWords(bRed, n);

  TMontgomery mont(mw, mp);
  std::size_t bits = BitLength(e);
  // The window width grows with the exponent length: a 2048-bit exponent uses 5 bits and a
  // 32-entry table, and one of up to 24 bits uses single bits.
  int w = bits > 512 ? 5 : bits > 128 ? 4 : bits > 24 ? 3 : 1;
  std::size_t tableSize = std::size_t(1) << w;
  Words table(tableSize * n, 0);
  std::copy(oneM.begin(), oneM.end(), table.begin());
  // table[1] = b·R²/R = b·R mod m, and each later entry multiplies by it, so table[i] holds b^i in
  // Montgomery form.
  mont.Mul(&table[n], bw.data(), r2w.data());
  for (std::size_t i = 2; i < tableSize; ++i) mont.Mul(&table[i * n], &table[(i - 1) * n], &table[n]);

  Words acc = oneM;
  if (bits > 0) {
    std::size_t windows = (bits + w - 1) / w;
    // Windows are aligned from the top. pos may start above the exponent's length, and those bits
    // read as zero.
    std::size_t pos = windows * w;  // bit position above the current window
    bool first = true;
    for (std::size_t k = 0; k < windows; ++k) {
      pos -= w;
      unsigned val = 0;
      for (int b = w - 1; b >= 0; --b) val = (val << 1) | unsigned(BitAt(e, pos + b));
      // The first window is copied from the table instead of squaring the one.
      if (first) {
        std::copy(&table[val * n], &table[val * n] + n, acc.begin());
        first = false;
        continue;
      }
      // Example: e = 13 (1101) with w = 1 gives acc = b, b³, b⁶, b¹³ in turn.
      for (int s = 0; s < w; ++s) mont.Mul(acc.data(), acc.data(), acc.data());
      if (val) mont.Mul(acc.data(), acc.data(), &table[val * n]);
    }
  }
  Words plainOne(n, 0);
  plainOne[0] = 1;
  Words res(n, 0);
  // Multiplying by plain 1 divides by R, leaving Montgomery form. An exponent of 0 leaves oneM,
  // which becomes 1.
  mont.Mul(res.data(), acc.data(), plainOne.data());
  return FromWords(res);
}

void RequireNonZero(const Mag& m) {
  if (m.empty()) throw EDivByZero(u"Division by zero");
}

}  // namespace

// ---- conversions ----------------------------------------------------------

void HIntFromDecimal(const std::string& text, THInt& result) {
  std::string s = text;
  std::size_t pos = 0;
  while (s.size() - pos > 1 && s[pos] != '-' && !(s[pos] >= '0' && s[pos] <= '9')) ++pos;
  bool negative = false;
  if (pos < s.size() && s[pos] == '-') {
    negative = true;
    ++pos;
  }
  while (s.size() - pos >= 2 && s[pos] == '0') ++pos;
  std::string digits = s.substr(pos);
  // Reached for the text "" or "-".
  if (digits.empty()) throw EConvertError(u"'" + Ascii16(digits) + u"' is not a valid integer value");
  // Groups of 9 digits from the right; each must be a plain decimal number.
  std::size_t first = digits.size() % 9;
  if (first == 0) first = 9;
  Mag m;
  for (std::size_t at = 0; at < digits.size(); at = at == 0 ? first : at + 9) {
    std::size_t len = at == 0 ? first : 9;
    std::string group = digits.substr(at, len);
    u64 g = 0;
    for (char c : group) {
      // Any non-digit inside, as in "12a4", throws an error naming its group.
      if (c < '0' || c > '9')
        throw EConvertError(u"'" + Ascii16(group) + u"' is not a valid integer value");
      g = g * 10 + u64(c - '0');
    }
    MulSmallInPlace(m, 1000000000u, g);
  }
  Trim(m);
  SetResult(result, std::move(m), negative ? TSign::negative : TSign::positive);
}

THInt HIntFromDecimal(const std::string& text) {
  THInt r;
  HIntFromDecimal(text, r);
  return r;
}

void HIntCopy(const THInt& a, THInt& b) {
  if (&a == &b) return;
  b.Sign = a.Sign;
  b.Number = a.Number;
}

std::string HIntToBits(const THInt& a) {
  Mag m = MagOf(a);
  std::size_t bits = BitLength(m);
  // The sign is ignored; bits run most significant first, and zero gives "0".
  if (bits == 0) return "0";
  std::string s(bits, '0');
  for (std::size_t i = 0; i < bits; ++i)
    if (BitAt(m, i)) s[bits - 1 - i] = '1';
  return s;
}

void HIntFromBits(const std::string& bits, THInt& a) {
  // Any character other than '1' counts as a 0 bit; an empty string gives zero.
  Mag m((bits.size() + kHIntLimbBits - 1) / kHIntLimbBits, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[bits.size() - 1 - i] == '1')
      m[i / kHIntLimbBits] |= std::int64_t(1) << (i % kHIntLimbBits);
  SetResult(a, std::move(m), TSign::positive);
}

// The sign is dropped.
std::string HIntToByteString(const THInt& a) { return MagToByteString(MagOf(a)); }

void HIntFromByteString(const std::string& bytes, THInt& a) {
  if (bytes.empty()) throw EHIntError(u"Empty byte string cannot be converted to a number");
  SetResult(a, MagFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            TSign::positive);
}

TByteArray HIntToBytes(const THInt& a) {
  std::string s = HIntToByteString(a);
  return TByteArray(s.begin(), s.end());
}

void HIntFromBytes(const std::uint8_t* bytes, std::size_t size, THInt& a) {
  if (size == 0) throw EHIntError(u"Empty byte string cannot be converted to a number");
  SetResult(a, MagFromBytes(bytes, size), TSign::positive);
}

void HIntFromBytes(const TByteArray& bytes, THInt& a) { HIntFromBytes(bytes.data(), bytes.size(), a); }

std::string ByteStringToSixBitText(const std::string& bytes) {
  std::string out;
  // Three bytes give four characters; a trailing partial group is filled with zero bits and no '='
  // is added. Example: the byte 0x4D gives 19 and 16, i.e. "TQ".
  out.reserve((bytes.size() * 8 + 5) / 6);
  unsigned acc = 0;
  int accBits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    accBits += 8;
    while (accBits >= 6) {
      accBits -= 6;
      out.push_back(kSixBitAlphabet[(acc >> accBits) & 63]);
    }
    // acc keeps only the unread bits, fewer than 6 after each byte.
    acc &= (1u << accBits) - 1;
  }
  if (accBits > 0) out.push_back(kSixBitAlphabet[(acc << (6 - accBits)) & 63]);
  return out;
}

std::string SixBitTextToByteString(const std::string& text) {
  static const auto decode = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kSixBitAlphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 6 / 8);
  unsigned acc = 0;
  int accBits = 0;
  for (unsigned char c : text) {
    int v = decode[c];
    if (v < 0) continue;  // outside the alphabet: ignored
    acc = (acc << 6) | unsigned(v);
    accBits += 6;
    // Fewer than 8 bits left at the end are dropped: "TQ" is 12 bits and yields the single byte
    // 0x4D.
    if (accBits >= 8) {
      accBits -= 8;
      out.push_back(char((acc >> accBits) & 0xFF));
    }
    acc &= (1u << accBits) - 1;
  }
  return out;
}

std::string HIntToSixBitText(const THInt& a) { return ByteStringToSixBitText(HIntToByteString(a)); }

void SixBitTextToHInt(const std::string& text, THInt& a) {
  std::string bytes = SixBitTextToByteString(text);
  // Text with fewer than two alphabet characters gives no bytes, and HIntFromByteString then
  // throws.
  HIntFromByteString(bytes, a);
}

// ---- arithmetic -------------------------------------------------------------

THIntCompare HIntCompareAbs(const THInt& a, const THInt& b) {
  int c = CmpMag(MagOf(a), MagOf(b));
  return c == 0 ? THIntCompare::Equal : c > 0 ? THIntCompare::Greater : THIntCompare::Smaller;
}

namespace {

void SignedAdd(const Mag& a, TSign sa, const Mag& b, TSign sb, THInt& c) {
  // Equal signs add magnitudes. Otherwise the smaller magnitude is subtracted from the larger,
  // which keeps its sign: 5 + (-8) gives 3 with the sign of -8, i.e. -3.
  if (sa == sb) {
    SetResult(c, AddMag(a, b), sa);
    return;
  }
  int cmp = CmpMag(a, b);
  if (cmp >= 0)
    SetResult(c, SubMag(a, b), sa);
  else
    SetResult(c, SubMag(b, a), sb);
}

TSign Flip(TSign s) { return s == TSign::negative ? TSign::positive : TSign::negative; }

}  // namespace

void HIntAdd(const THInt& a, const THInt& b, THInt& c) { SignedAdd(MagOf(a), a.Sign, MagOf(b), b.Sign, c); }

void HIntSub(const THInt& a, const THInt& b, THInt& c) {
  // Subtraction is addition with b's sign flipped.
  SignedAdd(MagOf(a), a.Sign, MagOf(b), Flip(b.Sign), c);
}

void HIntMul(const THInt& a, const THInt& b, THInt& c) {
  SetResult(c, MulMag(MagOf(a), MagOf(b)), a.Sign == b.Sign ? TSign::positive : TSign::negative);
}

void HIntSquare(const THInt& a, THInt& c) { SetResult(c, SquareMag(MagOf(a)), TSign::positive); }

// Euclidean division: a = q·b + r with 0 <= r < |b| for every sign combination. Example: a = -7, b
// = 3 gives a magnitude quotient of 2 and remainder 1, adjusted to q = -3 and r = 2.
void HIntDivMod(const THInt& a, const THInt& b, THInt& quotient, THInt& remainder) {
  Mag ma = MagOf(a), mb = MagOf(b);
  RequireNonZero(mb);
  bool aNeg = IsNeg(a), bNeg = IsNeg(b);
  Mag q, r;
  DivModMag(ma, mb, q, r);
  TSign qSign = bNeg ? TSign::negative : TSign::positive;
  if (aNeg) {
    qSign = bNeg ? TSign::positive : TSign::negative;
    if (!r.empty()) {
      Mag one;
      one.push_back(1);
      q = AddMag(q, one);
      r = SubMag(mb, r);
    }
  }
  SetResult(quotient, std::move(q), qSign);
  SetResult(remainder, std::move(r), TSign::positive);
}

void HIntMod(const THInt& a, const THInt& m, THInt& r) {
  // The remainder is always in 0..|m|-1.
  THInt q;
  HIntDivMod(a, m, q, r);
}

void HIntAddMod(const THInt& a, const THInt& b, const THInt& m, THInt& r) {
  THInt t;
  HIntAdd(a, b, t);
  HIntMod(t, m, r);
}

void HIntMulMod(const THInt& a, const THInt& b, const THInt& m, THInt& r) {
  THInt t;
  // The full product is formed first and reduced once.
  HIntMul(a, b, t);
  HIntMod(t, m, r);
}

void HIntSquareMod(const THInt& a, const THInt& m, THInt& r) {
  THInt t;
  HIntSquare(a, t);
  HIntMod(t, m, r);
}

namespace {

// Square-and-multiply from the least significant exponent bit, every step
// reduced by long division; serves even moduli.
void PlainPowMod(const THInt& base, const THInt& e, const THInt& m, THInt& r) {
  // Bits are taken from the least significant: for e = 5 (101), result = b, power goes b² then b⁴,
  // and result = b·b⁴. The sign of e is ignored.
  Mag me = MagOf(e);
  THInt result = One, power = base;
  std::size_t bits = BitLength(me);
  for (std::size_t i = 0; i < bits; ++i) {
    // Passing result as both operand and output works because HIntMulMod forms the product in a
    // temporary first.
    if (BitAt(me, i)) HIntMulMod(result, power, m, result);
    if (i + 1 < bits) HIntSquareMod(power, m, power);
  }
  HIntWipe(power);
  // With a zero exponent, result is 1 mod |m|, which is 0 when |m| = 1.
  if (bits == 0) HIntMod(result, m, result);  // 1 mod |m|
  r = std::move(result);
}

}  // namespace

void HIntMontgomeryPowMod(const THInt& base, const THInt& e, const THInt& m, THInt& r) {
  Mag mm = MagOf(m);
  RequireNonZero(mm);
  // An even modulus has no Montgomery inverse, so it goes to the plain path.
  if ((mm[0] & 1) == 0) {
    PlainPowMod(base, e, m, r);
    return;
  }
  // m = ±1 gives 0 for every base and exponent.
  if (mm.size() == 1 && mm[0] == 1) {
    SetResult(r, Mag(), TSign::positive);
    return;
  }
  THInt b;
  HIntMod(base, m, b);  // 0..|m|-1, also for a negative base
  SetResult(r, MontgomeryPow(MagOf(b), MagOf(e), mm), TSign::positive);
  // The reduced base is wiped; the result is always non-negative.
  HIntWipe(b);
}

void HIntPowMod(const THInt& base, const THInt& e, const THInt& m, THInt& r) {
  Mag mm = MagOf(m);
  RequireNonZero(mm);
  if (mm[0] & 1)
    HIntMontgomeryPowMod(base, e, m, r);
  else
    PlainPowMod(base, e, m, r);
}

void HIntGCD(const THInt& a, const THInt& b, THInt& g) {
  // Equal magnitudes return a copy of a, sign included.
  if (HIntCompareAbs(a, b) == THIntCompare::Equal) {
    HIntCopy(a, g);
    return;
  }
  bool swap = HIntCompareAbs(a, b) == THIntCompare::Smaller;
  THInt x = swap ? b : a, y = swap ? a : b;
  // Example: gcd(12, 18) runs x = 18, y = 12, then y = 6, then y = 0, returning 6. When the
  // smaller magnitude is zero, the larger is returned as is, sign included.
  while (!IsZeroMag(y)) {
    THInt t;
    HIntMod(x, y, t);
    x = std::move(y);
    y = std::move(t);
  }
  g = std::move(x);
}

void HIntInverseMod(const THInt& a, const THInt& m, THInt& r) {
  THInt mAbs;
  SetResult(mAbs, MagOf(m), TSign::positive);
  RequireNonZero(MagOf(mAbs));
  THInt g;
  HIntGCD(a, mAbs, g);
  // Without a gcd of magnitude 1 there is no inverse, and the function returns with r unchanged.
  if (HIntCompareAbs(g, One) != THIntCompare::Equal) return;
  // Extended Euclid on r0 = m, r1 = a with the coefficients of a.
  THInt r0 = mAbs, r1 = a, s0 = Zero, s1 = One;
  while (!IsZeroMag(r1)) {
    THInt q, rem, t, s2;
    HIntDivMod(r0, r1, q, rem);
    r0 = std::move(r1);
    r1 = std::move(rem);
    HIntMul(q, s1, t);
    HIntSub(s0, t, s2);
    s0 = std::move(s1);
    s1 = std::move(s2);
  }
  // r0 is the gcd up to its sign: s0 * a = r0 (mod m). A negative a can
  // leave r0 = -1; then the inverse is -s0.
  if (IsNeg(r0)) s0.Sign = Flip(s0.Sign);
  HIntMod(s0, mAbs, r);  // s0, plus m when negative, in 0..m-1
}

void HIntWipe(THInt& a) noexcept {
  a.Sign = TSign::positive;
  // Writing through a volatile pointer keeps the overwrite from being dropped as a dead store
  // before the storage is released.
  volatile std::int64_t* p = a.Number.data();
  for (std::size_t i = 0; i < a.Number.size(); ++i) p[i] = std::numeric_limits<std::int64_t>::max();
  HIntClear(a);
}

// Swapping with an empty array releases the storage itself; a cleared value reads as zero.
void HIntClear(THInt& a) noexcept { THIntNumber().swap(a.Number); }

void HIntNextNonce(const THInt& k, THInt& next) {
  // next = k × fixed multiplier mod fixed modulus, in 0..modulus-1 even for a negative k; both
  // constants are parsed on every call.
  THInt multiplier = HIntFromDecimal("44485709377909");
  THInt modulus = HIntFromDecimal("281474976710656");
  HIntMulMod(k, multiplier, modulus, next);
}

}  // namespace otp
