/* A host written in C making and opening envelopes through the dispatcher
 * with three OpenSSL engines: user 83, correspondent 0A1B and a third party
 * (0E0F). Argument: the folder of run_envelope_host.sh. Writes data.bin,
 * rc4.env and rc4b.env there for the openssl command line; RC2 is checked
 * here with libcrypto's own RC2. Prints "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rc2.h>
#include <openssl/rsa.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "cxhub2x.h"
#include "../../support/c_host.h"

static char gDir[900];

static const char16_t* Path(const char* name) { return JoinU16(gDir, name); }

static uint32_t LE32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static CxhubEngine* User(const char* self, const char* keys) {
  CxhubEngine* e = FN(InitCryptoEngine)(u"OpenSSL");
  CHECK(e != NULL);
  if (e == NULL) exit(1);
  CHECK(FN(SetCryptoParamValue)(e, 1, Path(keys)) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 2, Path(self)) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 3, Path("env_ab")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 4, Path("ca")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 5, Path("crl")) == 0);
  return e;
}

/* Room for n data bytes and any envelope of them for the recipients. */
static unsigned char gBuf[8][16384];
static int32_t gSize[8];

/* Envelope of n pattern bytes into slot s; the result code. */
static int32_t Encode(CxhubEngine* e, int s, int32_t n, const char16_t* to) {
  for (int32_t i = 0; i < n; ++i) gBuf[s][i] = (unsigned char)(i * 7 + 3);
  gSize[s] = n;
  CHECK(n + FN(GetMaxAdditionEx)(e, to) <= (int32_t)sizeof gBuf[s]);
  return FN(EncodeData)(e, gBuf[s], &gSize[s], to);
}

/* Opens a copy of slot s; the result code, the data in slot 7. */
static int32_t Decode(CxhubEngine* e, int s) {
  memcpy(gBuf[7], gBuf[s], (size_t)gSize[s]);
  gSize[7] = gSize[s];
  char16_t uid[51] = {0};
  return FN(DecodeData)(e, gBuf[7], &gSize[7], uid);
}

static int IsPattern(const unsigned char* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != (unsigned char)(i * 7 + 3)) return 0;
  return 1;
}

/* Opens the RSA block at p with the users' key through libcrypto: the
 * number of bytes written to out (32 for a key block), -1 on failure. */
static int OpenBlock(const unsigned char* p, size_t n, unsigned char* out) {
  FILE* f = fopen(Join(gDir, "key.pem"), "r");
  if (!f) return -1;
  EVP_PKEY* key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
  fclose(f);
  if (!key) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, NULL);
  size_t outLen = 512;
  int ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_decrypt(ctx, out, &outLen, p, n) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? (int)outLen : -1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  snprintf(gDir, sizeof gDir, "%s/", argv[1]);
  if (!LoadBuildDispatcher()) return 2;
  CxhubEngine* u83 = User("env_ab/83.cer", "keys83/");
  CxhubEngine* uAB = User("env_ab/0A1B.cer", "keys0A1B/");
  CxhubEngine* third = User("env_ab/expired.cer", "keys0E0F/");

  /* RC4 for "0A1B": count 1, method 1, "0A1B\0", 128, the block, 100 bytes
   * of ciphertext and the offset 145. */
  CHECK(Encode(u83, 0, 100, u"0A1B") == 0 && gSize[0] == 249);
  CHECK(LE32(gBuf[0]) == 1 && LE32(gBuf[0] + 4) == 1);
  CHECK(memcmp(gBuf[0] + 8, "0A1B\0", 5) == 0 && LE32(gBuf[0] + 13) == 128);
  CHECK(LE32(gBuf[0] + 245) == 145);
  for (int32_t i = 0; i < 100; ++i) gBuf[6][i] = (unsigned char)(i * 7 + 3);
  WriteFileBytes(Join(gDir, "data.bin"), gBuf[6], 100);
  WriteFileBytes(Join(gDir, "rc4.env"), gBuf[0], (size_t)gSize[0]);
  CHECK(Decode(uAB, 0) == 0 && gSize[7] == 100 && IsPattern(gBuf[7], 100));
  CHECK(Decode(u83, 0) == -37);
  /* A second envelope to the same recipient has another key. */
  CHECK(Encode(u83, 1, 100, u"0A1B") == 0 && gSize[1] == 249);
  CHECK(memcmp(gBuf[0] + 145, gBuf[1] + 145, 100) != 0);
  WriteFileBytes(Join(gDir, "rc4b.env"), gBuf[1], (size_t)gSize[1]);
  /* The recipient from "Encrypt for UID" when none is given. */
  CHECK(FN(SetCryptoParamValue)(u83, 9, u" 0A1B ") == 0);
  CHECK(Encode(u83, 2, 100, u"") == 0 && gSize[2] == 249);
  CHECK(Decode(uAB, 2) == 0 && IsPattern(gBuf[7], 100));

  /* RC2_CBC in any case: 112 bytes of ciphertext, 261 in all. */
  CHECK(FN(SetCryptoParamValue)(u83, 8, u"rc2_cbc") == 0);
  CHECK(Encode(u83, 2, 100, u"0A1B") == 0 && gSize[2] == 261);
  CHECK(LE32(gBuf[2] + 4) == 3 && LE32(gBuf[2] + 257) == 145);
  {
    unsigned char kb[512];
    CHECK(OpenBlock(gBuf[2] + 17, 128, kb) == 32);
    RC2_KEY key;
    RC2_set_key(&key, 16, kb, 1024);
    unsigned char iv[8], framed[112];
    memcpy(iv, kb, 8);
    RC2_cbc_encrypt(gBuf[2] + 145, framed, 112, &key, iv, RC2_DECRYPT);
    CHECK(LE32(framed) == 100 && IsPattern(framed + 4, 100));
  }
  CHECK(Decode(uAB, 2) == 0 && gSize[7] == 100 && IsPattern(gBuf[7], 100));
  /* 4 bytes give 16 bytes of ciphertext. */
  CHECK(Encode(u83, 3, 4, u"0A1B") == 0 && gSize[3] == 145 + 16 + 4);
  CHECK(Decode(uAB, 3) == 0 && gSize[7] == 4 && IsPattern(gBuf[7], 4));
  CHECK(FN(SetCryptoParamValue)(u83, 8, u"RC2_ECB") == 0);
  CHECK(Encode(u83, 4, 5000, u"0A1B") == 0 && LE32(gBuf[4] + 4) == 2);
  CHECK(Decode(uAB, 4) == 0 && gSize[7] == 5000 && IsPattern(gBuf[7], 5000));
  CHECK(FN(SetCryptoParamValue)(u83, 8, u"DES") == 0);
  CHECK(Encode(u83, 5, 10, u"0A1B") == -35 && gSize[5] == 10);
  /* The system's libcrypto has no RC5. */
  CHECK(FN(SetCryptoParamValue)(u83, 8, u"RC5_ECB") == 0);
  CHECK(Encode(u83, 5, 10, u"0A1B") == -66);
  CHECK(FN(SetCryptoParamValue)(u83, 8, u"RC5_CBC") == 0);
  CHECK(Encode(u83, 5, 10, u"0A1B") == -66);

  /* Recipients. */
  CHECK(FN(SetCryptoParamValue)(u83, 8, u"RC4") == 0);
  CHECK(Encode(u83, 5, 300, u"0A1B;83") == 0);
  CHECK(Decode(uAB, 5) == 0 && gSize[7] == 300 && IsPattern(gBuf[7], 300));
  CHECK(Decode(u83, 5) == 0 && gSize[7] == 300 && IsPattern(gBuf[7], 300));
  CHECK(Decode(third, 5) == -37);
  CHECK(Encode(u83, 6, 10, u"0A1B;") == -31);
  CHECK(Encode(u83, 6, 10, u"0C0D") == -56);
  CHECK(Encode(u83, 6, 10, u"0E0F") == -210);
  CHECK(FN(SetCryptoParamValue)(u83, 9, u"  ") == 0);
  CHECK(Encode(u83, 6, 10, u"") == -34);
  CHECK(Encode(u83, 6, 10, NULL) == -34);

  /* Damage. */
  memcpy(gBuf[6], gBuf[0], 249);
  gSize[6] = 249;
  gBuf[6][150] ^= 0x20;
  CHECK(Decode(uAB, 6) == -39);
  /* The RC2 ciphertext cut to 109 bytes, the offset kept. */
  memmove(gBuf[2] + 254, gBuf[2] + 257, 4);
  gSize[2] = 258;
  CHECK(Decode(uAB, 2) == -36);
  gSize[6] = 11;
  CHECK(Decode(uAB, 6) == -36);
  memcpy(gBuf[6], gBuf[0], 249);
  gSize[6] = 249;
  gBuf[6][245] = 250;
  CHECK(Decode(uAB, 6) == -36);
  memcpy(gBuf[6], gBuf[0], 249);
  gBuf[6][4] = 6;
  CHECK(Decode(uAB, 6) == -35);
  /* Time-outs of the key cache that are no numbers stop before the key. */
  CHECK(FN(SetCryptoParamValue)(uAB, 10, u"-1") == 0);
  CHECK(Decode(uAB, 0) == -26);
  CHECK(FN(SetCryptoParamValue)(uAB, 10, u"60") == 0);
  CHECK(Decode(uAB, 0) == 0 && gSize[7] == 100 && IsPattern(gBuf[7], 100));

  FN(DoneCryptoEngine)(u83);
  FN(DoneCryptoEngine)(uAB);
  FN(DoneCryptoEngine)(third);
  return CheckSummary();
}
