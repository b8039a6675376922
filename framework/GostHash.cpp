#include "GostHash.h"

#include <array>
#include <cstring>

#include "SecureWipe.h"

namespace cx {

namespace {

// id-GostR3411-94-CryptoProParamSet (RFC 4357): 16 rows of 8 entries,
// row j holds K1[j], K2[j], ..., K8[j].
constexpr std::uint8_t kSBox[16][8] = {
    {10, 5, 7, 4, 7, 7, 13, 1},   {4, 15, 15, 10, 6, 6, 14, 3},  {5, 4, 12, 7, 4, 2, 4, 10},
    {6, 0, 14, 12, 11, 4, 1, 9},  {8, 2, 9, 0, 9, 13, 7, 5},     {1, 13, 4, 15, 12, 9, 0, 11},
    {3, 11, 1, 2, 2, 15, 5, 4},   {7, 9, 0, 8, 10, 0, 10, 15},   {13, 1, 3, 14, 1, 10, 3, 8},
    {12, 7, 11, 1, 8, 1, 12, 6},  {14, 6, 5, 6, 0, 5, 8, 7},     {0, 3, 2, 5, 14, 11, 15, 14},
    {9, 12, 6, 13, 15, 8, 6, 13}, {2, 14, 10, 11, 13, 14, 2, 0}, {11, 10, 8, 9, 3, 12, 9, 2},
    {15, 8, 13, 3, 5, 3, 11, 12}};

constexpr std::uint32_t Rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The S-box layer and the rotation of the GOST 28147-89 round folded into
// four tables of 256 words: f(x) = T[0][x0] ^ T[1][x1] ^ T[2][x2] ^ T[3][x3]
// for the bytes x0 (least significant) .. x3 of x.
struct TExpandedTables {
  std::uint32_t T[4][256];
};

// T1 acts on byte 0 and is rotated by 11; the byte shifts 8, 16, 24 of the
// other tables are folded into their rotations (11 + 8k).
constexpr TExpandedTables BuildTables() {
  TExpandedTables t{};
  for (int i = 0; i < 256; ++i) {
    t.T[0][i] = Rol(std::uint32_t(kSBox[i % 16][0]) | (std::uint32_t(kSBox[i / 16][1]) << 4), 11);
    t.T[1][i] = Rol(std::uint32_t(kSBox[i % 16][2]) | (std::uint32_t(kSBox[i / 16][3]) << 4), 19);
    t.T[2][i] = Rol(std::uint32_t(kSBox[i % 16][4]) | (std::uint32_t(kSBox[i / 16][5]) << 4), 27);
    t.T[3][i] = Rol(std::uint32_t(kSBox[i % 16][6]) | (std::uint32_t(kSBox[i / 16][7]) << 4), 3);
  }
  return t;
}

constexpr TExpandedTables kTables = BuildTables();

inline std::uint32_t F(std::uint32_t x) {
  return kTables.T[0][x & 0xFF] ^ kTables.T[1][(x >> 8) & 0xFF] ^ kTables.T[2][(x >> 16) & 0xFF] ^
         kTables.T[3][x >> 24];
}

// GOST 28147-89 encryption of the four 64-bit parts of h, part i under
// key k[i] (the 8 key words three times forward and once backward). The
// four encryptions are independent and run interleaved, so that their
// table look-ups overlap.
inline void Encrypt4(const std::uint32_t k[4][8], const std::uint32_t h[8], std::uint32_t s[8]) {
  std::uint32_t a1 = h[0], a2 = h[1], b1 = h[2], b2 = h[3], c1 = h[4], c2 = h[5], d1 = h[6], d2 = h[7];
  auto two = [&](int i, int j) {
    a2 ^= F(a1 + k[0][i]);
    b2 ^= F(b1 + k[1][i]);
    c2 ^= F(c1 + k[2][i]);
    d2 ^= F(d1 + k[3][i]);
    a1 ^= F(a2 + k[0][j]);
    b1 ^= F(b2 + k[1][j]);
    c1 ^= F(c2 + k[2][j]);
    d1 ^= F(d2 + k[3][j]);
  };
  for (int r = 0; r < 3; ++r) {
    two(0, 1);
    two(2, 3);
    two(4, 5);
    two(6, 7);
  }
  two(7, 6);
  two(5, 4);
  two(3, 2);
  two(1, 0);
  s[0] = a2;
  s[1] = a1;
  s[2] = b2;
  s[3] = b1;
  s[4] = c2;
  s[5] = c1;
  s[6] = d2;
  s[7] = d1;
}

// Transform P: key byte i + 1 + 4(k - 1) is byte 8i + k of w.
inline void P(const std::uint32_t w[8], std::uint32_t key[8]) {
  for (int half = 0; half < 2; ++half) {
    const std::uint32_t a = w[half], b = w[half + 2], c = w[half + 4], d = w[half + 6];
    for (int byte = 0; byte < 4; ++byte) {
      int sh = 8 * byte;
      key[4 * half + byte] = ((a >> sh) & 0xFF) | (((b >> sh) & 0xFF) << 8) | (((c >> sh) & 0xFF) << 16) |
                             (((d >> sh) & 0xFF) << 24);
    }
  }
}

// Transform A: (y4, y3, y2, y1) -> (y1 ^ y2, y4, y3, y2) on 64-bit parts.
inline void A(std::uint32_t y[8]) {
  std::uint32_t l = y[0] ^ y[2], h = y[1] ^ y[3];
  y[0] = y[2];
  y[1] = y[3];
  y[2] = y[4];
  y[3] = y[5];
  y[4] = y[6];
  y[5] = y[7];
  y[6] = l;
  y[7] = h;
}

// The 256-bit value as four 64-bit lanes of four 16-bit words y1..y16
// (y1 the least significant). psi shifts the words down by one and puts
// y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16 on top.
struct TPsiState {
  std::uint64_t a[4];
};

inline void Psi1(TPsiState& s) {
  std::uint64_t x = s.a[0] ^ (s.a[0] >> 16) ^ (s.a[0] >> 32) ^ (s.a[0] >> 48) ^ s.a[3] ^ (s.a[3] >> 48);
  x &= 0xFFFF;
  s.a[0] = (s.a[0] >> 16) | (s.a[1] << 48);
  s.a[1] = (s.a[1] >> 16) | (s.a[2] << 48);
  s.a[2] = (s.a[2] >> 16) | (s.a[3] << 48);
  s.a[3] = (s.a[3] >> 16) | (x << 48);
}

// Four psi steps at once: the four new words depend on each other only
// through the y16 term, resolved by a prefix xor over the 16-bit lanes.
inline void Psi4(TPsiState& s) {
  const std::uint64_t a0 = s.a[0], a1 = s.a[1], a3 = s.a[3];
  std::uint64_t t = a0 ^ ((a0 >> 16) | (a1 << 48)) ^ ((a0 >> 32) | (a1 << 32)) ^ ((a0 >> 48) | (a1 << 16)) ^ a3;
  t ^= a3 >> 48;
  t ^= t << 16;
  t ^= t << 32;
  s.a[0] = a1;
  s.a[1] = s.a[2];
  s.a[2] = a3;
  s.a[3] = t;
}

inline TPsiState ToPsi(const std::uint32_t w[8]) {
  TPsiState s;
  for (int i = 0; i < 4; ++i) s.a[i] = std::uint64_t(w[2 * i]) | (std::uint64_t(w[2 * i + 1]) << 32);
  return s;
}

inline void Xor(TPsiState& s, const std::uint32_t w[8]) {
  for (int i = 0; i < 4; ++i) s.a[i] ^= std::uint64_t(w[2 * i]) | (std::uint64_t(w[2 * i + 1]) << 32);
}

// The step function of GOST R 34.11-94 on the chaining value h and the
// block m (both eight words, word 0 least significant).
void Compress(std::uint32_t h[8], const std::uint32_t m[8]) {
  static constexpr std::uint32_t kC3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                                           0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};
  std::uint32_t u[8], v[8], w[8], key[4][8], s[8];
  std::memcpy(u, h, sizeof u);
  std::memcpy(v, m, sizeof v);
  for (int step = 0; step < 4; ++step) {
    if (step > 0) {
      A(u);
      if (step == 2)
        for (int i = 0; i < 8; ++i) u[i] ^= kC3[i];
      A(v);
      A(v);
    }
    for (int i = 0; i < 8; ++i) w[i] = u[i] ^ v[i];
    P(w, key[step]);
  }
  Encrypt4(key, h, s);
  TPsiState x = ToPsi(s);
  for (int i = 0; i < 3; ++i) Psi4(x);  // psi^12(S)
  Xor(x, m);
  Psi1(x);
  Xor(x, h);
  for (int i = 0; i < 15; ++i) Psi4(x);  // psi^61
  Psi1(x);
  for (int i = 0; i < 4; ++i) {
    h[2 * i] = std::uint32_t(x.a[i]);
    h[2 * i + 1] = std::uint32_t(x.a[i] >> 32);
  }
}

inline void LoadBlock(const std::uint8_t* p, std::uint32_t m[8]) {
  for (int i = 0; i < 8; ++i)
    m[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) | (std::uint32_t(p[4 * i + 2]) << 16) |
           (std::uint32_t(p[4 * i + 3]) << 24);
}

}  // namespace

TGOSTHash::~TGOSTHash() { SecureZero(this, sizeof *this); }

void TGOSTHash::Init() {
  std::memset(State, 0, sizeof State);
  Count = 0;
  Len = 0;
  std::memset(Buffer, 0, sizeof Buffer);
}

void TGOSTHash::HashBlock(const std::uint8_t block[32]) {
  std::uint32_t m[8];
  LoadBlock(block, m);
  std::uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t t = std::uint64_t(State[8 + i]) + m[i] + carry;
    State[8 + i] = std::uint32_t(t);
    carry = t >> 32;
  }
  Compress(State, m);
}

void TGOSTHash::Update(const std::uint8_t* data, std::size_t size) {
  // No data (possibly a nil pointer): nothing to add, and memcpy must not
  // see the null pointer.
  if (size == 0) return;
  Count += std::uint64_t(size) * 8;
  if (Len + size < 32) {
    std::memcpy(Buffer + Len, data, size);
    Len = std::uint8_t(Len + size);
    return;
  }
  std::size_t take = 0;
  if (Len > 0) {
    take = 32 - Len;
    std::memcpy(Buffer + Len, data, take);
    HashBlock(Buffer);
  }
  while (size - take >= 32) {
    HashBlock(data + take);
    take += 32;
  }
  std::size_t rest = size - take;
  std::memset(Buffer, 0, sizeof Buffer);
  std::memcpy(Buffer, data + take, rest);
  Len = std::uint8_t(rest);
}

void TGOSTHash::Final(std::uint8_t out[32]) {
  if (Len > 0) HashBlock(Buffer);  // the bytes after the waiting ones are zero
  std::uint32_t l[8] = {std::uint32_t(Count), std::uint32_t(Count >> 32), 0, 0, 0, 0, 0, 0};
  Compress(State, l);
  std::uint32_t sum[8];
  std::memcpy(sum, State + 8, sizeof sum);
  Compress(State, sum);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = std::uint8_t(State[i] >> (8 * b));
}

std::vector<std::uint8_t> TGOSTHash::GetHash(const void* data, std::size_t size) {
  Init();
  Update(static_cast<const std::uint8_t*>(data), size);
  std::vector<std::uint8_t> out(32);
  Final(out.data());
  Init();
  return out;
}

std::vector<std::uint8_t> TGOSTHash::GetHash(const std::vector<std::uint8_t>& data) {
  return GetHash(data.data(), data.size());
}

std::vector<std::uint8_t> TGOSTHash::GetStrHash(const std::string& data) { return GetHash(data.data(), data.size()); }

}  // namespace cx
