/* A host written in C exchanging public-key transfers between a user (83)
 * and a bank (0A1B) through the dispatcher with two OpenSSL engines, and
 * regenerating the user's key remotely. The openssl command line and
 * Python's base64 decoder judge what the engines wrote. Arguments: the
 * folder of run_transfer_host.sh and the folder of transfer_check.py.
 * Prints "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <uchar.h>

#include "cxhub2x.h"
#include "../../support/c_host.h"

#define TRANSFER_ROOM (14344 + 1)

static char gDir[900];
static char gSrc[900];

static const char16_t* Path(const char* name) { return JoinU16(gDir, name); }

/* Exit code of a shell command run in the fixture folder. */
static int Sh(const char* fmt, ...) {
  char cmd[4096];
  int n = snprintf(cmd, sizeof cmd, "cd '%s' && ", gDir);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(cmd + n, sizeof cmd - (size_t)n, fmt, ap);
  va_end(ap);
  const int status = system(cmd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Does the output (stdout and stderr) of a shell command hold the text? */
static int ShSays(const char* text, const char* fmt, ...) {
  char cmd[4096];
  int n = snprintf(cmd, sizeof cmd, "cd '%s' && ( ", gDir);
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(cmd + n, sizeof cmd - (size_t)n, fmt, ap);
  va_end(ap);
  snprintf(cmd + n, sizeof cmd - (size_t)n, " ) 2>&1");
  FILE* p = popen(cmd, "r");
  if (p == NULL) return 0;
  static char out[65536];
  const size_t got = fread(out, 1, sizeof out - 1, p);
  out[got] = 0;
  pclose(p);
  return strstr(out, text) != NULL;
}

/* The file of the fixture folder into buf: the count read, 0 when unreadable. */
static size_t ReadAll(const char* name, void* buf, size_t cap) {
  const long n = ReadFileBytes(Join(gDir, name), buf, cap);
  return n < 0 ? 0 : (size_t)n;
}
static void WriteAll(const char* name, const void* data, size_t n) {
  WriteFileBytes(Join(gDir, name), data, n);
}
static int Exists(const char* name) { return PathExists(Join(gDir, name)); }

static CxhubEngine* Engine(const char* side) {
  char p[64];
  CxhubEngine* e = FN(InitCryptoEngine)(u"OpenSSL");
  CHECK(e != NULL);
  if (e == NULL) exit(1);
  snprintf(p, sizeof p, "%s/keys/", side);
  CHECK(FN(SetCryptoParamValue)(e, 1, Path(p)) == 0);
  snprintf(p, sizeof p, "%s/self.cer", side);
  CHECK(FN(SetCryptoParamValue)(e, 2, Path(p)) == 0);
  snprintf(p, sizeof p, "%s/ab", side);
  CHECK(FN(SetCryptoParamValue)(e, 3, Path(p)) == 0);
  snprintf(p, sizeof p, "%s/ca", side);
  CHECK(FN(SetCryptoParamValue)(e, 4, Path(p)) == 0);
  snprintf(p, sizeof p, "%s/crl", side);
  CHECK(FN(SetCryptoParamValue)(e, 5, Path(p)) == 0);
  /* PKCS#7 signatures: a reader checks the signer against its CA folder. */
  CHECK(FN(SetCryptoParamValue)(e, 22, u"4") == 0);
  return e;
}

static int CurrentUIDIs(CxhubEngine* e, const char* uid) {
  char16_t got[51] = {0};
  return FN(GetCurrentUserUID)(e, got) == 0 && U16Equals(got, uid);
}

/* ---- Transfers ------------------------------------------------------------ */

static void Transfers(CxhubEngine* user, CxhubEngine* bank) {
  static char t[TRANSFER_ROOM], req[TRANSFER_ROOM], ca[TRANSFER_ROOM];
  CHECK(FN(GetMaxPublicKeyTransferSize)(user) == 14344);

  /* The certificate of 83: its PEM text, the signature, the length. */
  CHECK(FN(GetPublicKeyTransfer)(user, u"83", t) == 0);
  WriteAll("xfer83.txt", t, strlen(t));
  CHECK(Sh("python3 '%s/transfer_check.py' transfer xfer83.txt ab/83.cer xfer83", gSrc) == 0);
  CHECK(ShSays("Verification successful",
               "openssl cms -verify -inform DER -binary -in xfer83.sig -content xfer83.content "
               "-CAfile db/ca.pem -out /dev/null"));
  static char self[TRANSFER_ROOM];
  CHECK(FN(ExcludeSelfPublicKeyTransfer)(user, self) == 0);
  CHECK(FN(ExportObject)(user, 6, self, 0, 0, NULL, &(int32_t){0}) == 0);

  /* The bank reads the UID and the report, and takes the certificate in
   * place of its older file. */
  char16_t uid[51] = {0};
  CHECK(FN(GetUIDByPublicKeyTransfer)(bank, t, uid) == 0 && U16Equals(uid, "83"));
  static char16_t report[2048];
  CHECK(FN(GetPublicKeyPropertiesByTransfer)(bank, t, report) == 0);
  int hasUID = 0;
  for (size_t i = 0; report[i] && report[i + 1] && report[i + 2] && report[i + 3] &&
                     report[i + 4] && report[i + 5]; ++i)
    if (report[i] == 'U' && report[i + 1] == 'I' && report[i + 2] == 'D' &&
        report[i + 3] == '=' && report[i + 4] == '8' && report[i + 5] == '3')
      hasUID = 1;
  CHECK(hasUID);
  CHECK(FN(IncludePublicKeyTransfer)(bank, t) == 0);
  CHECK(Exists("b/ab/83.cer") && !Exists("b/ab/old83.cer"));

  /* A request transfer is saved with the same bytes as new.req. */
  CHECK(FN(GetPublicKeyTransferByFile)(user, req, Path("user.req")) == 0);
  CHECK(FN(SavePublicKeyFromTransfer)(bank, Path("saved"), req) == 0);
  CHECK(Sh("cmp -s saved/new.req user.req") == 0);
  /* A CA transfer becomes c1.cer of the CA folder. */
  CHECK(FN(GetPublicKeyTransferByFile)(user, ca, Path("ca/ca.cer")) == 0);
  CHECK(FN(IncludeCACertificateFromTransfer)(bank, ca) == 0);
  CHECK(Sh("cmp -s b/ca/c1.cer ca/ca.cer") == 0);

  /* The certificate of 83 answers the request of its key, not another. */
  CxBool32 match = 7;
  CHECK(FN(CertAndRequestTransferMatch)(bank, t, req, &match) == 0 && match == -1);
  static char other[TRANSFER_ROOM];
  CHECK(FN(GetPublicKeyTransferByFile)(user, other, Path("other.req")) == 0);
  CHECK(FN(CertAndRequestTransferMatch)(bank, t, other, &match) == 0 && match == 0);

  /* ExportObject 16: the room of the longest text is asked for. */
  static const char content[] = "content of a transfer";
  static char text[TRANSFER_ROOM];
  int32_t size = 0;
  CHECK(FN(ExportObject)(user, 16, (void*)content, (int32_t)sizeof content, 0, NULL, &size) == 0 &&
        size == 14344);
  size = 14343;
  CHECK(FN(ExportObject)(user, 16, (void*)content, (int32_t)sizeof content, 0, text, &size) == -6 &&
        size == 14344);
  size = TRANSFER_ROOM;
  CHECK(FN(ExportObject)(user, 16, (void*)content, (int32_t)sizeof content, 0, text, &size) == 0 &&
        size == (int32_t)strlen(text));
  CHECK(FN(ExportObject)(user, 16, NULL, 5, 0, text, &size) == -25);
  /* ExportObject 6 gives the content back on the other side. */
  static char back[4096];
  size = 0;
  CHECK(FN(ExportObject)(bank, 6, text, 0, 0, NULL, &size) == 0 && size == (int32_t)sizeof content);
  size = 3;
  CHECK(FN(ExportObject)(bank, 6, text, 0, 0, back, &size) == -6 && size == (int32_t)sizeof content);
  size = (int32_t)sizeof back;
  CHECK(FN(ExportObject)(bank, 6, text, 0, 0, back, &size) == 0 &&
        size == (int32_t)sizeof content && memcmp(back, content, sizeof content) == 0);

  /* One changed base64 character: refused by every reader. */
  static char bad[TRANSFER_ROOM];
  memcpy(bad, t, sizeof bad);
  bad[200] = bad[200] == 'A' ? 'B' : 'A';
  CHECK(FN(GetUIDByPublicKeyTransfer)(bank, bad, uid) != 0);
  CHECK(FN(ExportObject)(bank, 6, bad, 0, 0, back, &size) != 0);
  CHECK(FN(IncludePublicKeyTransfer)(bank, bad) != 0);
  memcpy(bad, text, sizeof bad);
  bad[10] = '*';
  CHECK(FN(ExportObject)(bank, 6, bad, 0, 0, back, &size) == -13);

  /* Only a certificate or a request is saved; only into a folder. */
  CHECK(FN(SavePublicKeyFromTransfer)(bank, Path("saved"), text) == -13);
  CHECK(FN(SavePublicKeyFromTransfer)(bank, NULL, req) == -25);
  /* The abonents folder must exist for a correspondent's certificate. */
  CHECK(FN(SetCryptoParamValue)(bank, 3, Path("b/missing")) == 0);
  CHECK(FN(IncludePublicKeyTransfer)(bank, t) == -42);
  CHECK(FN(SetCryptoParamValue)(bank, 3, Path("b/ab")) == 0);

  /* Content over 4096 bytes is written but refused by a reader; content
   * whose signed form cannot fit the text is not signed at all. */
  static char huge[11269];
  size = TRANSFER_ROOM;
  CHECK(FN(ExportObject)(user, 16, huge, 11269, 0, text, &size) == -25);
  CHECK(FN(ExportObject)(user, 16, huge, 11268, 0, text, &size) == -13);
  static char big[5000];
  memset(big, 'x', sizeof big);
  size = TRANSFER_ROOM;
  CHECK(FN(ExportObject)(user, 16, big, (int32_t)sizeof big, 0, text, &size) == 0);
  size = (int32_t)sizeof back;
  CHECK(FN(ExportObject)(bank, 6, text, 0, 0, back, &size) == -25);
  /* A file larger than 4096 bytes, or none, makes no transfer. */
  WriteAll("big.cer", big, sizeof big);
  CHECK(FN(GetPublicKeyTransferByFile)(user, text, Path("big.cer")) == -40);
  CHECK(FN(GetPublicKeyTransferByFile)(user, text, Path("none.cer")) == -40);
  CHECK(FN(GetPublicKeyTransfer)(user, u"", text) == -31);
}

/* ---- Regeneration ----------------------------------------------------------- */

/* The CA issues a certificate for a request given as base64 lines. */
static int Issue(const char* reqText, const char* serial, const char* out) {
  WriteAll("issue.b64", reqText, strlen(reqText));
  return Sh("python3 '%s/transfer_check.py' unbase64 issue.b64 issue.der && "
            "openssl req -inform DER -in issue.der -out issue.pem && "
            "openssl x509 -req -in issue.pem -CA db/ca.pem -CAkey db/ca.key -set_serial %s "
            "-days 365 -out %s 2>/dev/null",
            gSrc, serial, out);
}

static void Regeneration(CxhubEngine* user, CxhubEngine* bank) {
  static char t[TRANSFER_ROOM], cert[TRANSFER_ROOM];
  int32_t step = 0;
  CHECK(FN(RemoteGenerateStart)(user, t) == -47);
  CHECK(FN(RemoteGenerateFinish)(user, t) == -47);

  /* Without the key folder the host is asked to provide it. */
  CHECK(FN(SetCryptoParamValue)(user, 1, Path("u/missing/")) == 0);
  step = 0;
  CHECK(FN(RemoteGenerateStartEx)(user, u"", t, &step) == 0 && step == 2);
  step = 20;
  CHECK(FN(RemoteGenerateStartEx)(user, u"", t, &step) == 0 && step == 22);
  CHECK(FN(SetCryptoParamValue)(user, 1, Path("u/keys/")) == 0);

  /* Step 20: the plain request for the current subject, the new key file. */
  step = 20;
  CHECK(FN(RemoteGenerateStartEx)(user, u"", t, &step) == 0 && step == 1);
  CHECK(Exists("u/keys/__newsec.key"));
  WriteAll("req20.b64", t, strlen(t));
  CHECK(Sh("python3 '%s/transfer_check.py' unbase64 req20.b64 req20.der", gSrc) == 0);
  CHECK(ShSays("verify OK", "openssl req -inform DER -in req20.der -verify -noout"));
  CHECK(ShSays("CN = User", "openssl req -inform DER -in req20.der -noout -subject"));
  CHECK(CurrentUIDIs(user, "83"));

  /* The bank's CA issues 0x0B0C; the finish installs it. */
  CHECK(Issue(t, "0x0B0C", "new0B0C.pem") == 0);
  size_t n = ReadAll("new0B0C.pem", cert, sizeof cert - 1);
  cert[n] = 0;
  /* A key file that is there but too large to be a key: a failure. */
  CHECK(Sh("mv u/keys/__newsec.key keep.key && head -c 4000 /dev/zero | tr '\\0' A > "
           "u/keys/__newsec.key") == 0);
  step = 20;
  CHECK(FN(RemoteGenerateFinishEx)(user, cert, &step) == -22 && step == 20);
  CHECK(Sh("mv keep.key u/keys/__newsec.key") == 0);
  step = 20;
  CHECK(FN(RemoteGenerateFinishEx)(user, cert, &step) == 0 && step == 1);
  CHECK(CurrentUIDIs(user, "0B0C"));
  CHECK(Exists("u/keys/0B0C.key") && !Exists("u/keys/__newsec.key"));
  CHECK(ShSays("serial=83", "openssl x509 -inform DER -in u/ab/c8.cer -noout -serial"));
  CHECK(Exists("u/ab/c1.cer") && Exists("u/ab/c7.cer"));
  CHECK(ShSays("serial=0B0C", "openssl x509 -in u/self.cer -noout -serial"));

  /* The next PKCS#7 signature is made with the new key. */
  static const char data[] = "Payment order 8 of 13.12.2026";
  static unsigned char sig[3072];
  int32_t sigSize = 0;
  CHECK(FN(SignData)(user, data, (int32_t)sizeof data - 1, sig, &sigSize, u"") == 0);
  WriteAll("data8.bin", data, sizeof data - 1);
  WriteAll("sig8.p7", sig, (size_t)sigSize);
  CHECK(ShSays("Verification successful",
               "openssl cms -verify -inform DER -binary -in sig8.p7 -content data8.bin "
               "-CAfile db/ca.pem -signer signer8.pem -out /dev/null"));
  CHECK(ShSays("serial=0B0C", "openssl x509 -in signer8.pem -noout -serial"));

  /* A certificate of another key is refused; 0B0C stays. */
  step = 20;
  CHECK(FN(RemoteGenerateStartEx)(user, u"", t, &step) == 0 && step == 1);
  CHECK(Sh("openssl x509 -req -in user.req -CA db/ca.pem -CAkey db/ca.key -set_serial 0x0D0E "
           "-days 365 -out old0D0E.pem 2>/dev/null") == 0);
  n = ReadAll("old0D0E.pem", cert, sizeof cert - 1);
  cert[n] = 0;
  step = 20;
  CHECK(FN(RemoteGenerateFinishEx)(user, cert, &step) == -61);
  CHECK(CurrentUIDIs(user, "0B0C"));
  /* A plain certificate text over 4096 bytes. */
  static char longText[5000];
  memset(longText, 'A', sizeof longText - 1);
  step = 20;
  CHECK(FN(RemoteGenerateFinishEx)(user, longText, &step) == -25);

  /* The transfer form: the bank reads the request from the signed
   * transfer and answers with the certificate in its own transfer. */
  step = 0;
  CHECK(FN(RemoteGenerateStartEx)(user, u"", t, &step) == 0 && step == 1);
  char16_t uid[51] = {0};
  CHECK(FN(GetUIDByPublicKeyTransfer)(bank, t, uid) == 0 && U16Equals(uid, "Certificate Request."));
  static char reqText[4097];
  int32_t size = (int32_t)sizeof reqText - 1;
  CHECK(FN(ExportObject)(bank, 6, t, 0, 0, reqText, &size) == 0);
  reqText[size] = 0;
  CHECK(Issue(reqText, "0x0C1D", "new0C1D.pem") == 0);
  CHECK(FN(GetPublicKeyTransferByFile)(bank, cert, Path("new0C1D.pem")) == 0);
  step = 0;
  CHECK(FN(RemoteGenerateFinishEx)(user, cert, &step) == 0 && step == 1);
  CHECK(CurrentUIDIs(user, "0C1D"));
  CHECK(ShSays("serial=0B0C", "openssl x509 -in u/ab/c9.cer -noout -serial"));

  /* No new key file: steps 0 and 20 ask again, any other step fails. */
  n = ReadAll("new0C1D.pem", cert, sizeof cert - 1);
  cert[n] = 0;
  step = 25;
  CHECK(FN(RemoteGenerateFinishEx)(user, cert, &step) == -49 && step == 25);
  step = 20;
  CHECK(FN(RemoteGenerateFinishEx)(user, cert, &step) == 0 && step == 22);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  snprintf(gDir, sizeof gDir, "%s/", argv[1]);
  snprintf(gSrc, sizeof gSrc, "%s", argv[2]);
  if (!LoadBuildDispatcher()) return 2;
  CxhubEngine* user = Engine("u");
  CxhubEngine* bank = Engine("b");
  CHECK(CurrentUIDIs(user, "83") && CurrentUIDIs(bank, "0A1B"));
  Transfers(user, bank);
  Regeneration(user, bank);
  FN(DoneCryptoEngine)(bank);
  FN(DoneCryptoEngine)(user);
  return CheckSummary();
}
