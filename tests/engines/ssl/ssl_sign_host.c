/* A host written in C signing and verifying through the dispatcher with the
 * OpenSSL engine. Argument: a folder made by store_certs.sh with the user's
 * key file in keys/ and the openssl smime signatures of run_sign_host.sh.
 * Writes data.bin, sig.p7, the bare signatures
 * sig5*.bin and the generated keys and requests in gen/ there for the
 * openssl command line; prints "N passed, M
 * failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <uchar.h>

#include "cxhub2x.h"
#include "../../support/c_host.h"

/* The answer to an own certificate that cannot be read. */
#define FIFO_CERT_CODE (-15)

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char dir[900];
  snprintf(dir, sizeof dir, "%s/", argv[1]);
  if (!LoadBuildDispatcher()) return 2;
  CxhubEngine* e = FN(InitCryptoEngine)(u"OpenSSL");
  CHECK(e != NULL);
  if (e == NULL) return 1;
  CHECK(FN(SetCryptoParamValue)(e, 1, JoinU16(dir, "keys/")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 2, JoinU16(dir, "ab/83.cer")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 3, JoinU16(dir, "ab")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 4, JoinU16(dir, "ca")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 5, JoinU16(dir, "crl")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 22, u"4") == 0);

  char16_t uid[51] = {0};
  CHECK(FN(GetCurrentUserUID)(e, uid) == 0 && U16Equals(uid, "83"));

  static const char data[] = "Payment order 7 of 13.12.2026";
  const int32_t size = (int32_t)(sizeof data - 1);
  WriteFileBytes(Join(dir, "data.bin"), data, (size_t)size);
  static unsigned char sig[3072];
  int32_t sigSize = 0;
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sigSize > 0);
  WriteFileBytes(Join(dir, "sig.p7"), sig, (size_t)sigSize);
  memset(uid, 0, sizeof uid);
  CHECK(FN(VerifyData)(e, data, size, sig, sigSize, uid) == 0 && U16Equals(uid, "83"));
  CHECK(FN(VerifyData)(e, data, size - 1, sig, sigSize, uid) > 0);

  /* Detached signatures of openssl smime (made by the script) by signers the
   * stores refuse: revoked, expired, from a CA not in the store. Without
   * validity checks the revoked one verifies and names its serial. */
  static char smimeData[256];
  const long smimeSize = ReadFileBytes(Join(dir, "smime.txt"), smimeData, sizeof smimeData);
  CHECK(smimeSize > 0);
  const struct {
    const char* File;
    int32_t Code;
  } smime[] = {{"smime_revoked.p7", -56}, {"smime_expired.p7", -210}, {"smime_foreign.p7", -220}};
  static unsigned char p7[4096];
  for (size_t i = 0; i < sizeof smime / sizeof smime[0]; ++i) {
    const long n = ReadFileBytes(Join(dir, smime[i].File), p7, sizeof p7);
    CHECK(n > 0);
    int32_t code = FN(VerifyData)(e, smimeData, (int32_t)smimeSize, p7, (int32_t)n, uid);
    if (code != smime[i].Code) fprintf(stderr, "%s: %d\n", smime[i].File, code);
    CHECK(code == smime[i].Code);
    if (i == 0) {
      memset(uid, 0, sizeof uid);
      code = FN(VerifySignWOCheckValidity)(e, smimeData, (int32_t)smimeSize, p7, (int32_t)n, uid);
      CHECK(code == 0 && U16Equals(uid, "0C0D"));
    }
  }

  /* The own format: "83", a zero byte, the hash byte and 128 RSA bytes. */
  CHECK(FN(SetCryptoParamValue)(e, 22, u"2") == 0);
  sigSize = 0;
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sigSize == 132);
  CHECK(memcmp(sig, "83\0\3", 4) == 0);
  memset(uid, 0, sizeof uid);
  CHECK(FN(VerifyData)(e, data, size, sig, sigSize, uid) == 0 && U16Equals(uid, "83"));
  CHECK(FN(VerifyData)(e, data, size, "A\0\4", 3, uid) == -60);
  /* The same signature under a UID whose certificate is not cached. */
  static unsigned char foreignSig[134];
  memcpy(foreignSig, "0A1B", 4);
  memcpy(foreignSig + 4, sig + 2, 130);
  CHECK(FN(VerifyData)(e, data, size, foreignSig, 134, uid) == -32);
  /* The RSA value of an own-format signature. */
  static unsigned char pure[256];
  int32_t pureLen = 100;
  CHECK(FN(GetPureSign)(e, sig, (uint32_t)sigSize, 1, pure, &pureLen) == -25 && pureLen == 128);
  pureLen = 256;
  CHECK(FN(GetPureSign)(e, sig, (uint32_t)sigSize, 1, pure, &pureLen) == 0 && pureLen == 128 &&
        memcmp(pure, sig + 4, 128) == 0);
  pureLen = 0;
  CHECK(FN(GetPureSign)(e, sig, (uint32_t)sigSize, 2, NULL, &pureLen) == 0 && pureLen == 256);
  CHECK(FN(GetPureSign)(e, "A", 1, 1, pure, &pureLen) == -60);

  /* An attached signature: data, signature, the data length. */
  static unsigned char attached[10 + 3076];
  memcpy(attached, "0123456789", 10);
  int32_t attachedSize = 10;
  CHECK(FN(AddSign)(e, attached, &attachedSize, u"") == 0 && attachedSize == 10 + 132 + 4);
  CHECK(memcmp(attached + attachedSize - 4, "\x0A\0\0\0", 4) == 0);
  /* The signer's UID comes back in a buffer of GetMaxUIDLength + 1
   * characters; nothing is written past it. */
  const int32_t maxUid = FN(GetMaxUIDLength)(e);
  CHECK(maxUid == 50);
  char16_t signer[60];
  for (size_t i = 0; i < 60; ++i) signer[i] = u'#';
  CHECK(FN(RemoveSign)(e, attached, &attachedSize, signer) == 0 && attachedSize == 10 &&
        memcmp(attached, "0123456789", 10) == 0);
  CHECK(U16Equals(signer, "83"));
  CHECK(signer[maxUid + 1] == u'#');
  attachedSize = 4;
  CHECK(FN(RemoveSign)(e, attached, &attachedSize, signer) == -60);
  /* A host without a UID buffer still gets the content. */
  attachedSize = 10;
  CHECK(FN(AddSign)(e, attached, &attachedSize, u"") == 0);
  CHECK(FN(RemoveSign)(e, attached, &attachedSize, NULL) == 0 && attachedSize == 10);

  /* Sign mode "1" signs with hash byte 1; sign mode "3" refuses it. */
  CHECK(FN(SetCryptoParamValue)(e, 22, u"1") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sig[3] == 1);
  CHECK(FN(SetCryptoParamValue)(e, 22, u"3") == 0);
  CHECK(FN(VerifyData)(e, data, size, sig, sigSize, uid) == -30);

  /* Sign mode "5": a bare RSA value by the key file, no UID. The script
   * checks the SHA-1 and MD5 values with openssl dgst, the SHA-0 one with
   * pkeyutl and Python. */
  CHECK(FN(SetCryptoParamValue)(e, 22, u"5") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 1, JoinU16(dir, "keys/user.key")) == 0);
  memset(uid, 'x', sizeof uid);
  CHECK(FN(GetCurrentUserUID)(e, uid) == 0 && uid[0] == 0);
  const struct {
    const char16_t* Hash;
    const char* File;
  } bare[] = {{u"SHA1", "sig5sha1.bin"}, {u"MD5", "sig5md5.bin"}, {u"SHA", "sig5sha.bin"}};
  for (size_t i = 0; i < sizeof bare / sizeof bare[0]; ++i) {
    CHECK(FN(SetCryptoParamValue)(e, 7, bare[i].Hash) == 0);
    sigSize = 0;
    CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sigSize == 128);
    WriteFileBytes(Join(dir, bare[i].File), sig, (size_t)sigSize);
  }
  CHECK(FN(SetCryptoParamValue)(e, 7, u"SHA") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 1, JoinU16(dir, "keys/")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 22, u"2") == 0);

  /* Key generation refuses bad lengths before anything is made. */
  CHECK(FN(SetCryptoParamValue)(e, 12, u"1001") == 0);
  CHECK(FN(GenerateNewSEK)(e) == -58);
  CHECK(FN(SetCryptoParamValue)(e, 12, u"abc") == 0);
  CHECK(FN(GenerateNewSEK)(e) == -26);

  /* Key generation into gen/: a full subject with a Cyrillic common name,
   * two runs of GenerateNewSEK and one of ExportObject 11. Each run moves
   * the key before it to the first free numbered name, so gen/keys ends
   * with new0.key, new1.key and new.key; new.req is the second run's
   * request, gen/exported.req the third's. The script checks them with
   * openssl and Python. */
  CHECK(FN(SetCryptoParamValue)(e, 12, u"1024") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 13, u"\u0418\u0432\u0430\u043D\u043E\u0432 \u041F\u0451\u0442\u0440") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 14, u"user@example.com") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 15, u"Bank") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 16, u"Treasury") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 17, u"Moscow") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 18, u"Moscow region") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 19, u"RU") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 20, JoinU16(dir, "gen/new.req")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 21, JoinU16(dir, "gen/keys")) == 0);
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(FN(GenerateNewSEK)(e) == 0);
  static char request[4096];
  int32_t requestSize = (int32_t)sizeof request;
  CHECK(FN(ExportObject)(e, 11, NULL, 0, 0, request, &requestSize) == 0 && requestSize > 0 &&
        (size_t)requestSize == strlen(request));
  WriteFileBytes(Join(dir, "gen/exported.req"), request, strlen(request));
  CHECK(PathExists(Join(dir, "gen/keys/new0.key")) && PathExists(Join(dir, "gen/keys/new1.key")) &&
        PathExists(Join(dir, "gen/keys/new.key")) && !PathExists(Join(dir, "gen/keys/new2.key")));

  /* The key cache. The user's key was found as keys/user.key and is kept
   * under its UID as well. */
  static char kept[4096], found[4096];
  const long keptSize = ReadFileBytes(Join(dir, "keys/83.key"), kept, sizeof kept);
  const long foundSize = ReadFileBytes(Join(dir, "keys/user.key"), found, sizeof found);
  CHECK(keptSize > 0 && keptSize == foundSize && memcmp(kept, found, (size_t)keptSize) == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0);
  /* Without the files the cached key signs on. */
  remove(Join(dir, "keys/83.key"));
  remove(Join(dir, "keys/user.key"));
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sigSize == 132);
  /* With "Last operation key time out" 0 the files are read again: none. */
  CHECK(FN(SetCryptoParamValue)(e, 11, u"0") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == -28);
  /* Time-outs that are no count of seconds. */
  CHECK(FN(SetCryptoParamValue)(e, 11, u"-1") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == -26);
  CHECK(FN(SetCryptoParamValue)(e, 11, u"abc") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == -26);
  CHECK(FN(SetCryptoParamValue)(e, 11, u"5") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 10, u"abc") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == -26);

  /* A FIFO named as the own certificate: refused at once as an unreadable
   * file, no waiting for a writer. */
  CHECK(mkfifo(Join(dir, "fifo.cer"), 0600) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 2, JoinU16(dir, "fifo.cer")) == 0);
  memset(uid, 'x', sizeof uid);
  const int32_t fifoCode = FN(GetCurrentUserUID)(e, uid);
  if (fifoCode != FIFO_CERT_CODE) fprintf(stderr, "FIFO certificate: %d\n", fifoCode);
  CHECK(fifoCode == FIFO_CERT_CODE);

  FN(DoneCryptoEngine)(e);
  return CheckSummary();
}
