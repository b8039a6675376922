/* A host written in C driving the CryptoAPI engine's signatures and
 * envelopes through the dispatcher, checked with the openssl CLI and its
 * GOST engine. Certificates come from openssl (a CA and two users), keys
 * are seeded into the stand-in's containers with capitool. Modes, one
 * process each:
 *   sign     SignData, VerifyData and VerifySignWOCheckValidity against
 *            openssl cms; the signer exports (7, 19, 20) and bare
 *            signatures (GetPureSign, Export 42) against pkeyutl
 *   envelope EncodeData and DecodeData against openssl cms
 *   damaged  DecodeData of an envelope whose cipher parameters are damaged
 *   attached AddSign and RemoveSignature against openssl cms
 *   cache    the key cache's reuse and checks, counted in the debug lines
 * Arguments: the mode, then optionally the dispatcher to load. Prints one
 * line per failed check and "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "../../support/c_host.h"
#include "capi_fixture.h"

static int gAcquireLines;
/* Debug lines that contain gWatch. */
static const char16_t* gWatch;
static int gWatchLines;

static void CX_STDCALL OnDebug(const char16_t* aText) {
  if (aText && getenv("CX_SIGN_HOST_DEBUG")) {
    for (const char16_t* c = aText; *c; ++c) fputc(*c < 128 ? (char)*c : '?', stderr);
    fputc('\n', stderr);
  }
  if (aText && U16StartsWith(aText, u"CheckAndAcquireContext - try FCryptAcquireContext")) ++gAcquireLines;
  if (aText && gWatch && U16Contains(aText, gWatch)) ++gWatchLines;
}

static uint8_t gData[1000];
static void FillData(void) {
  uint32_t x = 777;
  for (size_t i = 0; i < sizeof gData; ++i) {
    x = x * 1103515245u + 12345u;
    gData[i] = (uint8_t)(x >> 16);
  }
  WriteFileBytes(H("/data.bin"), gData, sizeof gData);
}

static uint8_t gSign[8192];
static int32_t gSignSize;

static int32_t Sign(CxhubEngine* e) {
  gSignSize = 0;
  return FN(SignData)(e, gData, sizeof gData, gSign, &gSignSize, u"");
}

/* Verifies a signature file of the home: the result, the signer in uid. */
static int32_t VerifySigFile(CxhubEngine* e, const char* file, char16_t* uid, int check) {
  static uint8_t sig[8192];
  const long n = ReadFileBytes(H(file), sig, sizeof sig);
  if (n <= 0) return -100;
  uid[0] = 0;
  return check ? FN(VerifyData)(e, gData, sizeof gData, sig, (int32_t)n, uid)
               : FN(VerifySignWOCheckValidity)(e, gData, sizeof gData, sig, (int32_t)n, uid);
}

static void IncludeSignerCert(CxhubEngine* e, char16_t* out) { FN(GetCryptoParamValue)(e, 27, out); }

/* openssl's signature by "Corr Two" without certificate of the first size
 * bytes of data, with signed attributes or without (options: the engine,
 * the digest, -nodetach), as part.der in the home and read into out (room
 * bytes); its length, 0 when openssl failed. */
static long OpensslPartSignature(const uint8_t* data, size_t size, int attrs, const char* options, uint8_t* out,
                                 size_t room) {
  WriteFileBytes(H("/part.bin"), data, size);
  if (!Sh("openssl cms -sign %s -binary -outform DER -nocerts %s -in part.bin -signer ab/two.cer -inkey two.key"
          " -out part.der",
          options, attrs ? "" : "-noattr"))
    return 0;
  return ReadFileBytes(H("/part.der"), out, room);
}

/* ---- sign ---- */
static void SignMode(const char* family, const char* provider, const char16_t* hash) {
  CxhubEngine* e = StartFixture(MakeFixture(family, provider), provider);
  if (!e) return;
  FillData();
  if (hash) SetParam(e, 6, hash);
  const int gost = strcmp(family, "rsa") != 0;
  const char* engine = gost ? "-engine gost" : "";

  /* A detached signature openssl verifies over the data with the CA, with
   * the signer's certificate and without signed attributes. */
  CHECK(Sign(e) == 0);
  WriteFileBytes(H("/own.sig"), gSign, (size_t)gSignSize);
  CHECK(Sh("openssl cms -verify %s -binary -inform DER -in own.sig -content data.bin -CAfile ca/ca.cer"
           " -purpose any -out /dev/null", engine));
  CHECK(Sh("openssl cms -cmsout -print -inform DER -in own.sig > own.txt && grep -q 'signedAttrs:' own.txt"
           " && ! grep -q 'object: contentType' own.txt"));
  CHECK(Sh("openssl pkcs7 -inform DER -in own.sig -print_certs | grep -q 'subject=O = Bank, CN = User One'"));
  if (!gost) CHECK(Sh("openssl cms -cmsout -print -inform DER -in own.sig | grep -q 'algorithm: sha1'"));

  /* Our own signature and openssl's, with and without certificate. */
  char16_t uid[4200], flag[64];
  CHECK(VerifySigFile(e, "/own.sig", uid, 1) == 0);
  CHECK(U16Equals(uid, "User One"));
  IncludeSignerCert(e, flag);
  CHECK(U16Equals(flag, "YES"));
  const char* md = gost ? "-md md_gost94" : "-md sha1";
  CHECK(Sh("openssl cms -sign %s %s -binary -outform DER -in data.bin -signer ab/two.cer -inkey two.key -out two.sig",
           engine, md));
  CHECK(Sh("openssl cms -sign %s %s -binary -outform DER -nocerts -noattr -in data.bin -signer ab/two.cer"
           " -inkey two.key -out two_bare.sig",
           engine, md));
  CHECK(VerifySigFile(e, "/two.sig", uid, 1) == 0);
  CHECK(U16Equals(uid, "Corr Two"));
  CHECK(VerifySigFile(e, "/two_bare.sig", uid, 1) == 0);
  CHECK(U16Equals(uid, "Corr Two"));
  IncludeSignerCert(e, flag);
  CHECK(U16Equals(flag, "NO"));
  /* The next own signature carries no certificate. */
  CHECK(Sign(e) == 0);
  WriteFileBytes(H("/own_bare.sig"), gSign, (size_t)gSignSize);
  CHECK(Sh("openssl pkcs7 -inform DER -in own_bare.sig -print_certs | grep -q subject=") == 0);
  CHECK(Sh("openssl cms -verify %s -binary -inform DER -in own_bare.sig -content data.bin -CAfile ca/ca.cer"
           " -certfile one.pem -purpose any -out /dev/null", engine));
  /* Without validity checks a signature without certificate is refused. */
  CHECK(VerifySigFile(e, "/two_bare.sig", uid, 0) == CX_CAPI_SIGNATURE_WITHOUT_CERT);
  CHECK(VerifySigFile(e, "/two.sig", uid, 1) == 0);
  IncludeSignerCert(e, flag);
  CHECK(U16Equals(flag, "YES"));
  /* Altered data fails, also for a signature without certificate; one with
   * its certificate and signed attributes by the code of the failed digest
   * (CRYPT_E_HASH_VALUE). */
  gData[10] ^= 1;
  CHECK(VerifySigFile(e, "/two.sig", uid, 1) == (int32_t)0x80091007u);
  CHECK(VerifySigFile(e, "/two_bare.sig", uid, 1) != 0);
  IncludeSignerCert(e, flag);
  CHECK(U16Equals(flag, "YES"));
  gData[10] ^= 1;
  /* openssl's signatures without certificate, with signed attributes and
   * without, of one byte and of 300,000: the signer found among the
   * abonents; a changed byte is refused with the code of the failed digest
   * (CRYPT_E_HASH_VALUE with signed attributes, NTE_BAD_SIGNATURE without). */
  static uint8_t big[300000], bigSig[8192];
  for (size_t i = 0; i < sizeof big; ++i) big[i] = (uint8_t)(i * 7 + i / 251);
  WriteFileBytes(H("/big.bin"), big, sizeof big);
  char options[128];
  snprintf(options, sizeof options, "%s %s", engine, md);
  for (int attrs = 0; attrs < 2; ++attrs) {
    for (int large = 0; large < 2; ++large) {
      const size_t size = large ? sizeof big : 1;
      const long n = OpensslPartSignature(big, size, attrs, options, bigSig, sizeof bigSig);
      CHECK(n > 0);
      uid[0] = 0;
      CHECK(FN(VerifyData)(e, big, (int32_t)size, bigSig, (int32_t)n, uid) == 0 && U16Equals(uid, "Corr Two"));
      big[size / 2] ^= 0x10;
      CHECK(FN(VerifyData)(e, big, (int32_t)size, bigSig, (int32_t)n, uid) ==
            (int32_t)(attrs ? 0x80091007u : 0x80090006u));
      big[size / 2] ^= 0x10;
    }
  }

  /* The requests in the UID buffer: the signer's report (kind 2), -1 after
   * a good check (kind 3). */
  static uint8_t two[8192];
  const long twoSize = ReadFileBytes(H("/two.sig"), two, sizeof two);
  const char* request = "GetCertificateProperties_OnSuccess";
  for (size_t k = 0; k <= strlen(request); ++k) uid[k] = (unsigned char)request[k];
  CHECK(FN(VerifyData)(e, gData, sizeof gData, two, (int32_t)twoSize, uid) == 0);
  CHECK(U16StartsWith(uid, u"CN=Corr Two\r\nO=Bank\r\n") && U16Contains(uid, u"CheckRes=0"));
  request = "GetCertificate_OnSuccess";
  for (size_t k = 0; k <= strlen(request); ++k) uid[k] = (unsigned char)request[k];
  CHECK(FN(VerifyData)(e, gData, sizeof gData, two, (int32_t)twoSize, uid) == -1);
  /* Export 7: the signer's serial with location SN, 31 with CN. */
  static uint8_t sig[8192];
  const long n = ReadFileBytes(H("/two.sig"), sig, sizeof sig);
  char16_t text[512];
  int32_t size = 0;
  CHECK(FN(ExportObject)(e, 7, sig, (int32_t)n, 0, NULL, &size) == CX_CAPI_UID_NOT_IN_CERT);
  SetParam(e, 22, u"SN");
  size = 0;
  CHECK(FN(ExportObject)(e, 7, sig, (int32_t)n, 0, NULL, &size) == 0 && size == 2 * 4 + 2);
  size = 9;
  CHECK(FN(ExportObject)(e, 7, sig, (int32_t)n, 0, text, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 10);
  size = sizeof text;
  CHECK(FN(ExportObject)(e, 7, sig, (int32_t)n, 0, text, &size) == 0 && size == 8 && U16Equals(text, "2002"));
  SetParam(e, 22, u"CN");
  /* Export 19: the signer's certificate as PEM, as openssl writes it. */
  static char pem[8192];
  size = sizeof pem;
  CHECK(FN(ExportObject)(e, 19, sig, (int32_t)n, 0, pem, &size) == 0 && size == (int32_t)strlen(pem));
  WriteFileBytes(H("/signer.pem"), pem, strlen(pem));
  CHECK(Sh("openssl x509 -in signer.pem -noout -subject | grep -q 'CN = Corr Two'"));
  CHECK(Sh("openssl x509 -in signer.pem -outform DER -out s.der && openssl x509 -in ab/two.cer -outform DER"
           " -out t.der && cmp s.der t.der"));
  /* Export 20: the size query, then the UID behind a ready key. */
  size = 0;
  CHECK(FN(ExportObject)(e, 20, NULL, 0, 0, NULL, &size) == 0 && size == 510);
  size = sizeof text;
  CHECK(FN(ExportObject)(e, 20, NULL, 0, 0, text, &size) == 0 && U16Equals(text, "User One") && size == 18);
  /* The signed data file: the data's length (little-endian), the data,
   * the signature; no data, no file. Transfers to a token are not served. */
  CHECK(FN(SaveSignedDataToFile)(e, gData, sizeof gData, gSign, gSignSize, JoinU16(gHome, "/signed.bin")) == 0);
  static uint8_t file[16384];
  const long fileSize = ReadFileBytes(H("/signed.bin"), file, sizeof file);
  CHECK(fileSize == 4 + (long)sizeof gData + gSignSize && file[0] == (sizeof gData & 0xFF) &&
        file[1] == (sizeof gData >> 8) && file[2] == 0 && file[3] == 0 && memcmp(file + 4, gData, sizeof gData) == 0 &&
        memcmp(file + 4 + sizeof gData, gSign, (size_t)gSignSize) == 0);
  CHECK(FN(SaveSignedDataToFile)(e, gData, 0, gSign, gSignSize, JoinU16(gHome, "/none.bin")) == 0 &&
        !PathExists(H("/none.bin")));
  CHECK(FN(TransPrivateKeyFromFileToTM)(e) == CX_CAPI_EXCEPTION && FN(TransSignatureFromFileToTM)(e) == CX_CAPI_EXCEPTION);
  /* Export 10: no reader, no attribute: 68. */
  size = sizeof text;
  CHECK(FN(ExportObject)(e, 10, gSign, gSignSize, 0, text, &size) == CX_CAPI_NO_SIGN_DEVICE);

  if (gost) {
    /* The bare signature value of our signature and Export 42's over the
     * data pass pkeyutl over openssl's md_gost94 digest. */
    CHECK(Sh("openssl x509 -engine gost -in one.pem -pubkey -noout > one.pub && openssl dgst -engine gost -md_gost94 -binary"
             " data.bin > data.dgst"));
    uint8_t pure[512];
    int32_t pureLen = 0;
    CHECK(FN(GetPureSign)(e, gSign, (uint32_t)gSignSize, 1, NULL, &pureLen) == 0 && pureLen == 64);
    pureLen = 63;
    CHECK(FN(GetPureSign)(e, gSign, (uint32_t)gSignSize, 1, pure, &pureLen) == CX_CAPI_BUFFER_TOO_SMALL);
    pureLen = sizeof pure;
    CHECK(FN(GetPureSign)(e, gSign, (uint32_t)gSignSize, 1, pure, &pureLen) == 0 && pureLen == 64);
    WriteFileBytes(H("/pure.sig"), pure, (size_t)pureLen);
    CHECK(Sh("openssl pkeyutl -engine gost -verify -pubin -inkey one.pub -in data.dgst -sigfile pure.sig"));
    size = 0;
    CHECK(FN(ExportObject)(e, 42, gData, sizeof gData, 0, NULL, &size) == 0 && size == 512);
    size = 63;
    CHECK(FN(ExportObject)(e, 42, gData, sizeof gData, 0, pure, &size) == CX_CAPI_BUFFER_TOO_SMALL);
    size = sizeof pure;
    CHECK(FN(ExportObject)(e, 42, gData, sizeof gData, 0, pure, &size) == 0 && size == 64);
    WriteFileBytes(H("/pure42.sig"), pure, (size_t)size);
    CHECK(Sh("openssl pkeyutl -engine gost -verify -pubin -inkey one.pub -in data.dgst -sigfile pure42.sig"));
  }
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- envelope ---- */
static void EnvelopeMode(const char* family, const char* provider, const char16_t* cipher, const char* oid,
                         const char* opensslCipher) {
  CxhubEngine* e = StartFixture(MakeFixture(family, provider), provider);
  if (!e) return;
  FillData();
  if (cipher) SetParam(e, 7, cipher);
  const int gost = strcmp(family, "rsa") != 0;
  const char* engine = gost ? "-engine gost" : "";
  static uint8_t buf[65536];
  const int32_t room = FN(GetMaxAdditionEx)(e, u"User One;Corr Two");
  CHECK(room == 2 * 1024 + 4096);
  memcpy(buf, gData, sizeof gData);
  int32_t size = sizeof gData;
  CHECK(FN(EncodeData)(e, buf, &size, u"User One;Corr Two") == 0 && size > (int32_t)sizeof gData &&
        size <= (int32_t)sizeof gData + room);
  WriteFileBytes(H("/env.der"), buf, (size_t)size);
  CHECK(Sh("openssl cms -decrypt %s -binary -inform DER -in env.der -recip one.pem -inkey one.key -out d1.bin"
           " && cmp d1.bin data.bin", engine));
  CHECK(Sh("openssl cms -decrypt %s -binary -inform DER -in env.der -recip ab/two.cer -inkey two.key -out d2.bin"
           " && cmp d2.bin data.bin", engine));
  char grep[256];
  snprintf(grep, sizeof grep, "openssl cms -cmsout -print -inform DER -in env.der | grep -A1 contentEncryptionAlgorithm"
                              " | grep -q '%s'", oid);
  CHECK(Sh("%s", grep));
  /* Our own envelope opens with our key. */
  CHECK(FN(DecodeData)(e, buf, &size, NULL) == 0 && size == (int32_t)sizeof gData &&
        memcmp(buf, gData, sizeof gData) == 0);
  /* A trailing ";" adds the own certificate; an unknown UID is 11. */
  memcpy(buf, gData, sizeof gData);
  size = sizeof gData;
  CHECK(FN(EncodeData)(e, buf, &size, u"Corr Two;") == 0);
  WriteFileBytes(H("/env2.der"), buf, (size_t)size);
  CHECK(Sh("openssl cms -decrypt %s -binary -inform DER -in env2.der -recip one.pem -inkey one.key -out d3.bin"
           " && cmp d3.bin data.bin", engine));
  memcpy(buf, gData, sizeof gData);
  size = sizeof gData;
  CHECK(FN(EncodeData)(e, buf, &size, u"Nobody") == CX_CAPI_BAD_UID && size == (int32_t)sizeof gData &&
        memcmp(buf, gData, sizeof gData) == 0);
  /* openssl's envelope for us opens; one for the correspondent alone
   * fails and leaves the buffer as it was. */
  CHECK(Sh("openssl cms -encrypt %s -binary -outform DER %s -in data.bin -out o1.der one.pem", engine, opensslCipher));
  CHECK(Sh("openssl cms -encrypt %s -binary -outform DER %s -in data.bin -out o2.der ab/two.cer", engine,
           opensslCipher));
  long n = ReadFileBytes(H("/o1.der"), buf, sizeof buf);
  size = (int32_t)n;
  CHECK(n > 0 && FN(DecodeData)(e, buf, &size, NULL) == 0 && size == (int32_t)sizeof gData &&
        memcmp(buf, gData, sizeof gData) == 0);
  static uint8_t copy[65536];
  n = ReadFileBytes(H("/o2.der"), buf, sizeof buf);
  memcpy(copy, buf, (size_t)n);
  size = (int32_t)n;
  CHECK(n > 0 && FN(DecodeData)(e, buf, &size, NULL) != 0 && size == (int32_t)n && memcmp(buf, copy, (size_t)n) == 0);
  /* More than 64 recipients: 2, nothing changed. */
  static char16_t many[65 * 10 + 1];
  size_t at = 0;
  for (int i = 0; i < 65; ++i) {
    const char* item = "Corr Two;";
    for (size_t k = 0; item[k]; ++k) many[at++] = (unsigned char)item[k];
  }
  many[at - 1] = 0;
  memcpy(buf, gData, sizeof gData);
  size = sizeof gData;
  CHECK(FN(EncodeData)(e, buf, &size, many) == CX_CAPI_BAD_PARAMETERS && size == (int32_t)sizeof gData);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- attached ---- */
static void AttachedMode(void) {
  CxhubEngine* e = StartFixture(MakeFixture("gost2001", kGostProvider), kGostProvider);
  if (!e) return;
  FillData();
  static uint8_t buf[65536];
  memcpy(buf, gData, sizeof gData);
  int32_t size = sizeof gData;
  CHECK(FN(AddSign)(e, buf, &size, NULL) == 0 && size > (int32_t)sizeof gData);
  WriteFileBytes(H("/att.der"), buf, (size_t)size);
  CHECK(Sh("openssl cms -verify -engine gost -binary -inform DER -in att.der -CAfile ca/ca.cer -purpose any"
           " -out att.out && cmp att.out data.bin"));
  char16_t uid[256];
  CHECK(FN(RemoveSign)(e, buf, &size, uid) == 0 && size == (int32_t)sizeof gData &&
        memcmp(buf, gData, sizeof gData) == 0 && U16Equals(uid, "User One"));
  /* A size that leaves no room for the signature's addition within 32 bits
   * is refused before anything is read or signed; the size stays. */
  const int32_t kHuge[] = {INT32_MAX, INT32_MAX - 7167};
  for (size_t i = 0; i < sizeof kHuge / sizeof kHuge[0]; ++i) {
    size = kHuge[i];
    CHECK(FN(AddSign)(e, buf, &size, NULL) == CX_CAPI_BAD_POINTER_OR_LENGTH && size == kHuge[i]);
  }
  /* openssl's attached signatures, with and without certificates. */
  CHECK(Sh("openssl cms -sign -engine gost -md md_gost94 -binary -nodetach -outform DER -in data.bin"
           " -signer ab/two.cer -inkey two.key -out o_att.der"));
  long n = ReadFileBytes(H("/o_att.der"), buf, sizeof buf);
  size = (int32_t)n;
  CHECK(FN(RemoveSign)(e, buf, &size, uid) == 0 && size == (int32_t)sizeof gData &&
        memcmp(buf, gData, sizeof gData) == 0 && U16Equals(uid, "Corr Two"));
  CHECK(Sh("openssl cms -sign -engine gost -md md_gost94 -binary -nodetach -nocerts -outform DER -in data.bin"
           " -signer ab/two.cer -inkey two.key -out o_att2.der"));
  n = ReadFileBytes(H("/o_att2.der"), buf, sizeof buf);
  size = (int32_t)n;
  CHECK(FN(RemoveSign)(e, buf, &size, uid) == 0 && size == (int32_t)sizeof gData &&
        memcmp(buf, gData, sizeof gData) == 0 && U16Equals(uid, "Corr Two"));
  /* Without certificate, of one byte and of 300,000, with signed attributes
   * and without: the content replaces the signature in the buffer; a
   * changed content byte (of the larger) is refused and leaves buffer and
   * size as they were. */
  static uint8_t big[300000], bigBuf[310000], before[310000];
  for (size_t i = 0; i < sizeof big; ++i) big[i] = (uint8_t)(i * 13 + i / 241);
  for (int attrs = 0; attrs < 2; ++attrs) {
    for (int large = 0; large < 2; ++large) {
      const size_t content = large ? sizeof big : 1;
      n = OpensslPartSignature(big, content, attrs, "-engine gost -md md_gost94 -nodetach", bigBuf, sizeof bigBuf);
      CHECK(n > (long)content);
      size = (int32_t)n;
      uid[0] = 0;
      CHECK(FN(RemoveSign)(e, bigBuf, &size, uid) == 0 && size == (int32_t)content &&
            memcmp(bigBuf, big, content) == 0 && U16Equals(uid, "Corr Two"));
      if (!large) continue;
      n = ReadFileBytes(H("/part.der"), bigBuf, sizeof bigBuf);
      uint8_t* at = memmem(bigBuf, (size_t)n, big, 16);
      CHECK(at != NULL);
      if (!at) continue;
      at[content / 2] ^= 1;
      memcpy(before, bigBuf, (size_t)n);
      size = (int32_t)n;
      CHECK(FN(RemoveSign)(e, bigBuf, &size, uid) != 0 && size == (int32_t)n && memcmp(bigBuf, before, (size_t)n) == 0);
    }
  }
  /* A changed content byte fails, and the message stays in the buffer as
   * it was. */
  n = ReadFileBytes(H("/o_att.der"), buf, sizeof buf);
  uint8_t* hit = memmem(buf, (size_t)n, gData, 16);
  CHECK(hit != NULL);
  if (hit) hit[3] ^= 1;
  memcpy(before, buf, (size_t)n);
  size = (int32_t)n;
  CHECK(FN(RemoveSign)(e, buf, &size, uid) != 0 && size == (int32_t)n && memcmp(buf, before, (size_t)n) == 0);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- cache ---- */
static void CacheMode(void) {
  CxhubEngine* e = StartFixture(MakeFixture("gost2001", kGostProvider), kGostProvider);
  if (!e) return;
  FillData();
  /* Both time-outs 0: every signature opens the container. */
  SetParam(e, 9, u"0");
  SetParam(e, 10, u"0");
  gAcquireLines = 0;
  CHECK(Sign(e) == 0 && Sign(e) == 0 && Sign(e) == 0);
  CHECK(gAcquireLines == 3);
  /* The defaults reuse the context within their seconds. */
  SetParam(e, 9, u"60");
  SetParam(e, 10, u"5");
  gAcquireLines = 0;
  CHECK(Sign(e) == 0 && Sign(e) == 0 && Sign(e) == 0);
  CHECK(gAcquireLines == 1);
  /* Bad values and an empty hash algorithm, before any key is touched. */
  SetParam(e, 9, u"abc");
  CHECK(Sign(e) == CX_CAPI_BAD_TIME_OUT);
  SetParam(e, 9, u"60");
  SetParam(e, 6, u"");
  CHECK(Sign(e) == CX_CAPI_BAD_HASH_ALGORITHM);
  SetParam(e, 6, u"GOST_R3411");
  /* A container whose key is another certificate's: 87. */
  SetParam(e, 23, u"FIXED_NAME:Corr Two");
  CHECK(Sign(e) == CX_CAPI_CERT_KEY_MISMATCH);
  SetParam(e, 23, u"CN");
  CHECK(Sign(e) == 0);
  /* The certificate's key under the other key spec still matches. */
  CHECK(Sh("'%s/capitool' import --provider '%s' --container 'Spec Two' --key one.key --cert one.pem --keyspec 2"
           " && '%s/capitool' import --provider '%s' --container 'Spec One' --key one.key --cert one.pem"
           " --keyspec 1", CX_BIN_DIR, kGostProvider, CX_BIN_DIR, kGostProvider));
  SetParam(e, 23, u"FIXED_NAME:Spec Two");
  CHECK(Sign(e) == 0);
  SetParam(e, 23, u"FIXED_NAME:Spec One");
  CHECK(Sign(e) == 0);
  SetParam(e, 23, u"CN");
  /* An expired own certificate fails its check before the key is used. */
  CHECK(Sh("openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x1003 -days -1"
           " -out expired.pem"));
  SetParamAscii(e, 3, H("/expired.pem"));
  gAcquireLines = 0;
  CHECK(Sign(e) == CX_CAPI_CHAIN_NOT_TIME_VALID);
  CHECK(gAcquireLines == 0);
  /* Without the check on sign the same certificate signs. */
  SetParam(e, 36, u"No");
  CHECK(Sign(e) == 0);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- token ---- */
/* A key on a token in reader "R": the signature carries the reader as
 * 2.5.4.5, Export 10 reads it back, "Token ID" is checked against the
 * serial the container's unique name gives. */
static void TokenMode(const char* provider, const char* token) {
  CxhubEngine* e = StartFixture(MakeTokenFixture(provider, "R", token), provider);
  if (!e) return;
  FillData();
  CHECK(Sign(e) == 0);
  WriteFileBytes(H("/tok.sig"), gSign, (size_t)gSignSize);
  /* OCTET STRING of 5 bytes: "[R]:" and a zero. */
  static const uint8_t kValue[] = {0x04, 0x05, '[', 'R', ']', ':', 0x00};
  CHECK(memmem(gSign, (size_t)gSignSize, kValue, sizeof kValue) != NULL);
  CHECK(Sh("openssl cms -cmsout -print -inform DER -in tok.sig | grep -A3 unsignedAttrs | grep -q 'object: serialNumber'"));
  CHECK(Sh("openssl cms -verify -engine gost -binary -inform DER -in tok.sig -content data.bin -CAfile ca/ca.cer"
           " -purpose any -out /dev/null"));
  char text[64];
  int32_t size = 0;
  CHECK(FN(ExportObject)(e, 10, gSign, gSignSize, 0, NULL, &size) == 0 && size == 5);
  size = 4;
  CHECK(FN(ExportObject)(e, 10, gSign, gSignSize, 0, text, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 5);
  size = sizeof text;
  CHECK(FN(ExportObject)(e, 10, gSign, gSignSize, 0, text, &size) == 0 && size == 4 && strcmp(text, "[R]:") == 0);
  /* The token's serial: with leading zeros and in other case it matches. */
  size = sizeof text;
  memset(text, 0, sizeof text);
  CHECK(FN(ExportObject)(e, 33, NULL, 0, 0, text, &size) == 0 && strcmp(text, "AB12") == 0);
  SetParam(e, 46, u"000ab12");
  CHECK(Sign(e) == 0);
  SetParam(e, 46, u"AB13");
  CHECK(Sign(e) == CX_CAPI_BAD_TOKEN_SERIAL);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- verify context ---- */
/* "Secret key cash method" VERIFY_CONTEXT: an exportable key signs through a
 * memory-only copy that no container list shows; a key that cannot be
 * exported keeps the container's own context. */
static void VerifyContextMode(const char* importOptions) {
  gImportOptions = importOptions;
  const int made = MakeFixture("gost2001", kGostProvider);
  gImportOptions = "";
  CxhubEngine* e = StartFixture(made, kGostProvider);
  if (!e) return;
  FillData();
  SetParam(e, 29, u"VERIFY_CONTEXT");
  gWatch = u"CreateVerContextWithSKey - FCryptExportKey";
  gWatchLines = 0;
  CHECK(Sign(e) == 0);
  /* The copy needs an exportable key. */
  CHECK(gWatchLines == (importOptions[0] ? 1 : 0));
  gWatch = NULL;
  WriteFileBytes(H("/vc.sig"), gSign, (size_t)gSignSize);
  CHECK(Sh("openssl cms -verify -engine gost -binary -inform DER -in vc.sig -content data.bin -CAfile ca/ca.cer"
           " -purpose any -out /dev/null"));
  CHECK(Sign(e) == 0);
  CHECK(Sh("test \"$('%s/capitool' list --provider '%s' | wc -l)\" = 2", CX_BIN_DIR, kGostProvider));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- damaged ----
 * The engine's own GOST envelope with its GOST 28147-89 parameters damaged
 * in place: DecodeData answers NTE_BAD_DATA (the stand-in's answer for an
 * envelope whose cipher parameters are bad) and leaves the buffer and its
 * size as they were; the undamaged envelope still opens. The GOST engine's
 * reader of those parameters crashed the host on a broken OID before they
 * were checked first. */
static void DamagedMode(void) {
  CxhubEngine* e = StartFixture(MakeFixture("gost2001", kGostProvider), kGostProvider);
  if (!e) return;
  FillData();
  static uint8_t env[65536], buf[65536];
  memcpy(env, gData, sizeof gData);
  int32_t size = sizeof gData;
  CHECK(FN(EncodeData)(e, env, &size, u"User One") == 0);
  /* The content cipher: OID 1.2.643.2.2.21, then its parameters SEQUENCE {
   * OCTET STRING (8), parameter set OID }. */
  static const uint8_t kGost28147[] = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15, 0x30};
  int32_t at = -1;
  for (int32_t i = 0; i + (int32_t)sizeof kGost28147 <= size && at < 0; ++i)
    if (memcmp(env + i, kGost28147, sizeof kGost28147) == 0) at = i;
  CHECK(at > 0 && env[at + 10] == 0x04 && env[at + 11] == 8 && env[at + 20] == 0x06);
  if (at <= 0) return;
  const int32_t set = at + 20;            /* the parameter set OID */
  const int32_t setLength = env[set + 1];
  enum { kBrokenOid, kLengthByte, kUnknownSet, kSetAsOctets, kIvAsOid, kCases };
  for (int c = 0; c < kCases; ++c) {
    memcpy(buf, env, (size_t)size);
    switch (c) {
      case kBrokenOid: /* 0xF4 (116 length bytes to follow), then 0xFF bytes */
        buf[set + 1] = 0xF4;
        memset(buf + set + 2, 0xFF, (size_t)setLength);
        break;
      case kLengthByte: buf[set + 1] = 0xF4; break;
      case kUnknownSet: buf[set + 1 + setLength] = 0x7F; break;
      case kSetAsOctets: buf[set] = 0x04; break;
      case kIvAsOid: buf[at + 10] = 0x06; break;
    }
    static uint8_t copy[65536];
    memcpy(copy, buf, (size_t)size);
    int32_t n = size;
    const int32_t r = FN(DecodeData)(e, buf, &n, NULL);
    if (r != (int32_t)0x80090005u) fprintf(stderr, "damage %d: DecodeData answered %d\n", c, (int)r);
    CHECK(r == (int32_t)0x80090005u); /* NTE_BAD_DATA */
    CHECK(n == size && memcmp(buf, copy, (size_t)size) == 0);
  }
  CHECK(FN(DecodeData)(e, env, &size, NULL) == 0 && size == (int32_t)sizeof gData &&
        memcmp(env, gData, sizeof gData) == 0);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "sign";
  if (!(argc > 2 ? LoadDispatcher(argv[2]) : LoadBuildDispatcher())) return 2;
  FN(SetCryptDebugCallBackProc)(&OnDebug);
  if (strcmp(mode, "sign") == 0)
    SignMode("gost2001", kGostProvider, NULL);
  else if (strcmp(mode, "sign_rsa") == 0)
    SignMode("rsa", kRsaProvider, u"SHA1");
  else if (strcmp(mode, "envelope") == 0)
    EnvelopeMode("gost2001", kGostProvider, NULL, "1.2.643.2.2.21", "-gost89");
  else if (strcmp(mode, "envelope_rsa") == 0)
    EnvelopeMode("rsa", kRsaProvider, u"1.2.840.113549.3.7", "des-ede3-cbc", "-des3");
  else if (strcmp(mode, "damaged") == 0)
    DamagedMode();
  else if (strcmp(mode, "attached") == 0)
    AttachedMode();
  else if (strcmp(mode, "cache") == 0)
    CacheMode();
  else if (strcmp(mode, "etoken") == 0)
    TokenMode("GOST R 34.10-2001 eToken CSP", "ETOKEN");
  else if (strcmp(mode, "rutoken") == 0)
    TokenMode("GOST R 34.10-2001 Rutoken CSP", "RUTOKEN");
  else if (strcmp(mode, "verifyctx") == 0)
    VerifyContextMode("");
  else if (strcmp(mode, "verifyctx_noexport") == 0)
    VerifyContextMode("--no-export");
  else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  if (gLib) FN(SetCryptDebugCallBackProc)(NULL);
  return CheckSummary();
}
