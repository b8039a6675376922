/* A stand-in for an OpenSSL build with RC5: links the system's libcrypto
 * and adds the three RC5-32 entry points that Debian's libcrypto lacks,
 * written here for the tests (RC5-32 with up to 16 rounds, little-endian
 * words, the key schedule laid out as the library's: the rounds, then
 * 2 * (16 + 1) words). The tests check it against RFC 2040's vectors. */
#include <openssl/crypto.h>
#include <stdint.h>
#include <string.h>

#define RC5_MAX_ROUNDS 16
#define RC5_P32 0xB7E15163u
#define RC5_Q32 0x9E3779B9u

typedef struct {
  int rounds;
  uint32_t data[2 * (RC5_MAX_ROUNDS + 1)];
} Rc5Key;

#define API __attribute__((visibility("default")))

static uint32_t Rotl(uint32_t x, uint32_t n) {
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}
static uint32_t Rotr(uint32_t x, uint32_t n) {
  n &= 31;
  return n ? (x >> n) | (x << (32 - n)) : x;
}
static uint32_t Load(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static void Store(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

API void RC5_32_set_key(Rc5Key* key, int len, const unsigned char* data, int rounds) {
  uint32_t l[64];
  if (len < 0) len = 0;
  if (len > 255) len = 255;
  if (rounds < 0) rounds = 0;
  if (rounds > RC5_MAX_ROUNDS) rounds = RC5_MAX_ROUNDS;
  const int c = len == 0 ? 1 : (len + 3) / 4;
  memset(l, 0, sizeof l);
  for (int i = 0; i < len; ++i) l[i / 4] |= (uint32_t)data[i] << (8 * (i % 4));
  const int t = 2 * (rounds + 1);
  uint32_t* s = key->data;
  s[0] = RC5_P32;
  for (int i = 1; i < t; ++i) s[i] = s[i - 1] + RC5_Q32;
  uint32_t a = 0, b = 0;
  int i = 0, j = 0;
  const int steps = 3 * (t > c ? t : c);
  for (int k = 0; k < steps; ++k) {
    a = s[i] = Rotl(s[i] + a + b, 3);
    b = l[j] = Rotl(l[j] + a + b, a + b);
    i = (i + 1) % t;
    j = (j + 1) % c;
  }
  key->rounds = rounds;
  memset(l, 0, sizeof l);
}

static void EncryptBlock(uint32_t* a, uint32_t* b, const Rc5Key* key) {
  const uint32_t* s = key->data;
  *a += s[0];
  *b += s[1];
  for (int i = 1; i <= key->rounds; ++i) {
    *a = Rotl(*a ^ *b, *b) + s[2 * i];
    *b = Rotl(*b ^ *a, *a) + s[2 * i + 1];
  }
}

static void DecryptBlock(uint32_t* a, uint32_t* b, const Rc5Key* key) {
  const uint32_t* s = key->data;
  for (int i = key->rounds; i >= 1; --i) {
    *b = Rotr(*b - s[2 * i + 1], *a) ^ *a;
    *a = Rotr(*a - s[2 * i], *b) ^ *b;
  }
  *b -= s[1];
  *a -= s[0];
}

API void RC5_32_ecb_encrypt(const unsigned char* in, unsigned char* out, Rc5Key* key, int enc) {
  uint32_t a = Load(in), b = Load(in + 4);
  if (enc) EncryptBlock(&a, &b, key);
  else DecryptBlock(&a, &b, key);
  Store(out, a);
  Store(out + 4, b);
}

/* CBC over whole blocks; the IV is left as the last ciphertext block. */
API void RC5_32_cbc_encrypt(const unsigned char* in, unsigned char* out, long length,
                            Rc5Key* key, unsigned char* iv, int enc) {
  uint32_t va = Load(iv), vb = Load(iv + 4);
  for (long n = 0; n + 8 <= length; n += 8) {
    uint32_t a = Load(in + n), b = Load(in + n + 4);
    if (enc) {
      a ^= va;
      b ^= vb;
      EncryptBlock(&a, &b, key);
      va = a;
      vb = b;
    } else {
      const uint32_t ca = a, cb = b;
      DecryptBlock(&a, &b, key);
      a ^= va;
      b ^= vb;
      va = ca;
      vb = cb;
    }
    Store(out + n, a);
    Store(out + n + 4, b);
  }
  Store(iv, va);
  Store(iv + 4, vb);
}

/* The library is in use when this answers 1. */
API int FakeRc5Alive(void) { return OpenSSL_version_num() != 0; }
