/* A host written in C working with the OpenSSL engine's certificate stores
 * through the dispatcher, and a second OpenSSL engine of other parameters
 * acting as the correspondent that checks the first one's signatures.
 * Argument: a folder made by run_store_host.sh. Prints "N passed, M
 * failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "cx_datatypes.h"
#include "cxhub2x.h"
#include "../../support/c_host.h"

static char gDir[900];

static const char16_t* Path(const char* name) { return JoinU16(gDir, name); }
static int Exists(const char* name) { return PathExists(Join(gDir, name)); }

/* An engine of the folders given (names below gDir). */
static CxhubEngine* Engine(const char* keys, const char* self, const char* abonents) {
  CxhubEngine* e = FN(InitCryptoEngine)(u"OpenSSL");
  CHECK(e != NULL);
  if (e == NULL) exit(1);
  CHECK(FN(SetCryptoParamValue)(e, 1, Path(keys)) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 2, Path(self)) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 3, Path(abonents)) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 4, Path("ca")) == 0);
  CHECK(FN(SetCryptoParamValue)(e, 5, Path("crl")) == 0);
  return e;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  snprintf(gDir, sizeof gDir, "%s/", argv[1]);
  if (!LoadBuildDispatcher()) return 2;
  /* The user 83, and the correspondent 0A1B who knows 83 as an abonent. */
  CxhubEngine* e = Engine("keys/", "ab/83.cer", "ab");
  CxhubEngine* peer = Engine("peerkeys/", "0A1B.cer", "peer");

  static const char data[] = "Payment order 8 of 13.12.2026";
  const int32_t size = (int32_t)(sizeof data - 1);
  static unsigned char sig[3072];
  int32_t sigSize = 0;
  char16_t uid[51];
  const char16_t* modes[] = {u"4", u"2"};
  for (int m = 0; m < 2; ++m) {
    CHECK(FN(SetCryptoParamValue)(e, 22, modes[m]) == 0);
    CHECK(FN(SetCryptoParamValue)(peer, 22, modes[m]) == 0);
    CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sigSize > 0);
    memset(uid, 0, sizeof uid);
    const int32_t verified = FN(VerifyData)(peer, data, size, sig, sigSize, uid);
    if (verified != 0) fprintf(stderr, "mode %d: %d\n", m, (int)verified);
    CHECK(verified == 0 && U16Equals(uid, "83"));
    CHECK(FN(VerifyData)(peer, "Payment order 9", 15, sig, sigSize, uid) > 0);
  }

  /* ExportObject 20: the key of the UID signs, and the signer is named. */
  char16_t checked[51] = u"83";
  int32_t checkedSize = (int32_t)sizeof checked;
  CHECK(FN(ExportObject)(e, CX_EXPORT_CHECKED_UID, NULL, 0, 0, checked, &checkedSize) == 0 &&
        U16Equals(checked, "83") && checkedSize == 4);

  /* ExportObject 201 on an own-format signature with SHA-1. */
  CHECK(FN(SetCryptoParamValue)(e, 7, u"SHA1") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sigSize == 132 && sig[3] == 4);
  char name[8] = {0};
  int32_t nameSize = (int32_t)sizeof name;
  CHECK(FN(ExportObject)(e, CX_EXPORT_OPENSSL_SIGN_DATA, sig, sigSize, 2, name, &nameSize) == 0 &&
        strcmp(name, "SHA1") == 0 && nameSize == 4);
  CHECK(FN(ExportObject)(e, CX_EXPORT_OPENSSL_SIGN_DATA, sig, sigSize, 7, name, &nameSize) == -1);
  CHECK(FN(SetCryptoParamValue)(e, 7, u"SHA") == 0);
  CHECK(FN(SetCryptoParamValue)(e, 22, u"1") == 0);
  CHECK(FN(SignData)(e, data, size, sig, &sigSize, u"") == 0 && sig[3] == 1);
  CHECK(FN(ExportObject)(e, CX_EXPORT_OPENSSL_SIGN_DATA, sig, sigSize, 2, name, &nameSize) == -68);
  CHECK(FN(SetCryptoParamValue)(e, 22, u"2") == 0);

  /* Abonents: a certificate file in, the own one kept, another one out. */
  CHECK(FN(IncludePublicKey)(e, Path("0A1B.cer")) == 0 && Exists("ab/0A1B.cer"));
  CHECK(FN(RemoveCertificate)(e, u"83") == -44);
  CHECK(FN(RemoveCertificate)(e, u"0A1B") == 0 && !Exists("ab/0A1B.cer"));
  CHECK(FN(UpdateCertificateCash)(e, u"0A1B") == -43);

  /* CRLs: another CA's is refused and stays; the CA's becomes c1.crl and
   * retires the older one. */
  CHECK(FN(IncludeCRL)(e, Path("foreign.crl")) == -57 && Exists("foreign.crl"));
  CHECK(FN(IncludeCRL)(e, Path("delivered.crl")) == 0 && Exists("crl/c1.crl") &&
        Exists("crl/first.old") && !Exists("crl/first.crl") && !Exists("delivered.crl"));

  /* The report of 83 and its subject as key-generation lines. */
  static char16_t report[2048];
  CHECK(FN(GetPublicKeyProperties)(e, u"83", report) == 0);
  CHECK(memcmp(report, u"UID=83\r\nSN=0083\r\nICN=CA\r\nIC=RU\r\nCN=User\r\n", 41 * 2) == 0);
  static unsigned char cert[4096];
  const long certSize = ReadFileBytes(Join(gDir, "ab/83.cer"), cert, sizeof cert);
  static char lines[2048];
  int32_t linesSize = (int32_t)sizeof lines;
  CHECK(certSize > 0 && FN(ExportObject)(e, CX_EXPORT_KEY_GEN_PARAMS, cert, certSize, 0, lines,
                                         &linesSize) == 0 &&
        strcmp(lines, "Key gen - Common name=User\r\n") == 0);

  FN(DoneCryptoEngine)(peer);
  FN(DoneCryptoEngine)(e);
  return CheckSummary();
}
