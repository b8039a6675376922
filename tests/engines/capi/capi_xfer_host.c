/* A host written in C driving the CryptoAPI engine's public-key transfers
 * through the dispatcher. Blocks are built and read with Python's struct
 * (xfer_blocks.py), signatures checked and made with openssl cms and its
 * GOST engine. Modes, one process each:
 *   transfer  transfers of correspondents and of the own certificate, the
 *             reader's checks, includes and saves, Export 6
 *   transfer_files
 *             Export 16, the certificate and request match, transfers of
 *             files, their reports, Import 8
 *   mpro      the blocks of the Message-PRO engine and the next-key report
 *   remote    remote key generation, start and finish, the step protocol,
 *             Export 11 and 39
 *   regen     the regeneration's UID and container rules
 *   newuid    a regeneration under a new UID: the request's common name,
 *             the certificate issued on it reported, stored and found
 *             under the UID as given
 *   repeat    repeated regeneration starts answer at once: the next free
 *             name, or NTE_EXISTS when the next name is one refused before;
 *             a start that fails after its key was made leaves no container
 *   tokenerror Export 11 after a token serial that could not be read
 *   visual_etoken, visual_rutoken
 *             the transfer of a key on a reader with a display
 * Arguments: the mode, then optionally the dispatcher to load. Prints one
 * line per failed check and "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "../../support/c_host.h"
#include "capi_fixture.h"

/* The tests' "python3" (the interpreter the build resolved, first on every
 * test's PATH). The scripts need only the standard library, so the site
 * packages are not loaded (-S), which makes each start cheaper. */
#define CX_PY "python3 -S"

/* The block script beside this host's source (CX_TEST_SOURCE_DIR,
 * tests/support/test_paths.h). */
static const char* XferScript(void) {
  static char path[1024];
  if (!path[0]) snprintf(path, sizeof path, "%s/xfer_blocks.py", CX_TEST_SOURCE_DIR);
  return path;
}
#define CX_XFER_SCRIPT XferScript()

#define kTransferSize 41993
static char gTransfer[kTransferSize];

static void CX_STDCALL OnDebug(const char16_t* aText) {
  if (aText && getenv("CX_XFER_HOST_DEBUG")) {
    for (const char16_t* c = aText; *c; ++c) fputc(*c < 128 ? (char)*c : '?', stderr);
    fputc('\n', stderr);
  }
}

/* The transfer text into a file of the home. */
static void SaveTransfer(const char* text, const char* file) { WriteFileBytes(H(file), text, strlen(text)); }

/* Verifies the transfer saved as name.b64 with openssl against the CA and
 * writes its content to name.bin and the block's fields to name.txt. */
static int OpenTransfer(const char* name) {
  return Sh("base64 -d %s.b64 > %s.p7 && openssl cms -verify -engine gost -binary -inform DER -in %s.p7"
            " -CAfile ca/ca.cer -purpose any -out %s.bin && " CX_PY " '%s' show %s.bin > %s.txt",
            name, name, name, name, CX_XFER_SCRIPT, name, name);
}

/* A block file signed by "Corr Two" with openssl, as Base64 in gTransfer. */
static int SignBlock(const char* block) {
  if (!Sh("openssl cms -sign -engine gost -md md_gost94 -nodetach -binary -outform DER -in %s -signer ab/two.cer"
          " -inkey two.key -out signed.p7 && base64 -w0 signed.p7 > signed.b64",
          block))
    return 0;
  memset(gTransfer, 0, sizeof gTransfer);
  return ReadFileBytes(H("/signed.b64"), gTransfer, sizeof gTransfer - 1) > 0;
}

/* A certificate of the fixture's CA for the CN, key in <name>.key. */
static int MakeCert(const char* name, const char* cn, const char* extra) {
  return Sh("openssl req -new -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout %s.key"
            " -subj '/O=Bank/CN=%s' -out %s.csr && openssl x509 -engine gost -req -in %s.csr -CA ca/ca.cer"
            " -CAkey ca.key -set_serial 0x%04X -days 10 %s -out %s.pem",
            name, cn, name, name, (unsigned)(rand() & 0x7FFF) + 0x3000, extra, name);
}

/* Export 16 of a file's bytes into gTransfer. */
static int32_t TransferOfFile(CxhubEngine* e, const char* file) {
  static uint8_t bytes[8192];
  const long n = ReadFileBytes(H(file), bytes, sizeof bytes);
  int32_t size = sizeof gTransfer;
  return FN(ExportObject)(e, 16, bytes, (int32_t)n, 0, gTransfer, &size);
}

static int CountFiles(const char* dir) {
  char cmd[600];
  snprintf(cmd, sizeof cmd, "test \"$(ls -A '%s' | wc -l)\" -ge 0 && exit $(ls -A '%s' | wc -l)", H(dir), H(dir));
  return WEXITSTATUS(system(cmd));
}

/* The GOST fixture and the engine of its own user; NULL after a failed
 * check. */
static CxhubEngine* StartGost(void) {
  return StartFixture(MakeFixture("gost2001", kGostProvider), kGostProvider);
}

/* ---- blocks of the Message-PRO engine ---- */
/* An MPro block's PEM text gives the body without the marker lines; a
 * visual block reads too; a request is named ".req"; a body over the
 * CrPro block's 3072 bytes is refused. */
static void MProChecks(CxhubEngine* e) {
  static char content[8192];
  int32_t size = sizeof content;
  CHECK(Sh(CX_PY " '%s' mpro m1.blk 'Corr Three' three.pem && " CX_PY " '%s' pembody three.pem three.body",
           CX_XFER_SCRIPT, CX_XFER_SCRIPT));
  CHECK(SignBlock("m1.blk"));
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == 0);
  WriteFileBytes(H("/m1.out"), content, (size_t)size);
  CHECK(Sh("cmp m1.out three.body"));
  char16_t uid[300];
  CHECK(FN(GetUIDByPublicKeyTransfer)(e, gTransfer, uid) == 0 && U16Equals(uid, "Corr Three"));
  CHECK(Sh("mkdir mpro && " CX_PY " '%s' mpro m2.blk 'Corr Three' three.pem visual", CX_XFER_SCRIPT));
  CHECK(SignBlock("m2.blk"));
  size = sizeof content;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == 0);
  WriteFileBytes(H("/m2.out"), content, (size_t)size);
  CHECK(Sh("cmp m2.out three.body"));
  CHECK(FN(SavePublicKeyFromTransfer)(e, JoinU16(gHome, "/mpro"), gTransfer) == 0);
  CHECK(PathExists(H("/mpro/Corr Three.cer")));
  CHECK(Sh(CX_PY " '%s' mpro m3.blk '' three.csr", CX_XFER_SCRIPT));
  CHECK(SignBlock("m3.blk"));
  CHECK(FN(SavePublicKeyFromTransfer)(e, JoinU16(gHome, "/mpro"), gTransfer) == 0);
  CHECK(PathExists(H("/mpro/new.req")));
  CHECK(Sh("(echo '-----BEGIN CERTIFICATE-----'; " CX_PY " -c \"print('A' * 5000)\"; echo '-----END CERTIFICATE-----')"
           " > long.pem && " CX_PY " '%s' mpro m4.blk 'Corr Long' long.pem",
           CX_XFER_SCRIPT));
  CHECK(SignBlock("m4.blk"));
  size = sizeof content;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == CX_CAPI_MPRO_CERT_TOO_LARGE);
}

/* ---- the next-key report ---- */
/* With an empty UID: the remote generation's "RG" file of the own UID, else
 * the template path's report.txt, else 17; over 4096 bytes 18. */
static void ReportChecks(CxhubEngine* e) {
  static char16_t report[4200];
  CHECK(FN(GetReport)(e, u"", report) == CX_CAPI_BAD_REMOTE_GEN_DIR);
  CHECK(FN(GetReport)(e, NULL, report) == CX_CAPI_BAD_REMOTE_GEN_DIR);
  static const char16_t kTemplate[] = u"From the template";
  static const char16_t kNext[] = u"Next key";
  CHECK(Sh("mkdir tpl"));
  WriteFileBytes(H("/tpl/report.txt"), kTemplate, sizeof kTemplate - 2);
  FN(SetRemoteGeneratePath)(e, JoinU16(gHome, "/tpl"));
  CHECK(FN(GetReport)(e, u"", report) == 0 && U16Equals(report, "From the template"));
  WriteFileBytes(H("/ab/RGUser One.txt"), kNext, sizeof kNext - 2);
  CHECK(FN(GetReport)(e, u"", report) == 0 && U16Equals(report, "Next key"));
  CHECK(Sh("head -c 4098 /dev/zero > 'ab/RGUser One.txt'"));
  CHECK(FN(GetReport)(e, u"", report) == CX_CAPI_NO_REPORT_FILE);
  /* An own UID that leaves no file name: 17, not the template's report. */
  CHECK(MakeCert("slash", "Dir\\/", ""));
  SetParamAscii(e, 3, H("/slash.pem"));
  CHECK(FN(GetReport)(e, u"", report) == CX_CAPI_BAD_REMOTE_GEN_DIR);
  SetParamAscii(e, 3, H("/one.pem"));
}

/* ---- transfer ---- */
static void TransferMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;

  /* A correspondent's certificate: the block that openssl verifies under
   * the own signature. */
  CHECK(FN(GetPublicKeyTransfer)(e, u"Corr Two", gTransfer) == 0);
  CHECK(strlen(gTransfer) > 13828 && strlen(gTransfer) <= 41992);
  SaveTransfer(gTransfer, "/two.b64");
  CHECK(OpenTransfer("two"));
  CHECK(Sh("grep -qx size=13828 two.txt && grep -qx 'uid=Corr Two' two.txt && grep -qx 'name=Corr Two.cer' two.txt"
           " && grep -qx request=0 two.txt"));
  CHECK(Sh("openssl cms -cmsout -print -inform DER -in two.p7 | grep -q 'CN=User One'"));
  CHECK(Sh(CX_PY " '%s' data two.bin two_data.pem && test \"$(openssl x509 -in two_data.pem -noout -fingerprint)\""
           " = \"$(openssl x509 -in ab/two.cer -noout -fingerprint)\"",
           CX_XFER_SCRIPT));
  char16_t uid[300];
  CHECK(FN(GetUIDByPublicKeyTransfer)(e, gTransfer, uid) == 0 && U16Equals(uid, "Corr Two"));
  /* No signed request in a certificate's transfer. */
  CHECK(FN(ConvertTransferToSignedRequest)(e, gTransfer) == CX_CAPI_NO_SIGNED_REQUEST);
  /* Export 6: the certificate text. */
  static char content[8192];
  int32_t size = 0;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, NULL, &size) == 0 && size > 300);
  const int32_t need = size;
  size = need - 1;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == need);
  size = sizeof content;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == 0 && size == need);
  CHECK(memcmp(content, "-----BEGIN CERTIFICATE-----", 27) == 0);

  /* The own certificate. */
  CHECK(FN(ExcludeSelfPublicKeyTransfer)(e, gTransfer) == 0);
  SaveTransfer(gTransfer, "/self.b64");
  CHECK(OpenTransfer("self"));
  CHECK(Sh("grep -qx 'uid=User One' self.txt && " CX_PY " '%s' data self.bin self_data.pem"
           " && test \"$(openssl x509 -in self_data.pem -noout -fingerprint)\""
           " = \"$(openssl x509 -in one.pem -noout -fingerprint)\"",
           CX_XFER_SCRIPT));

  /* A correspondent's block built here and signed by a known one: its
   * certificate lands in the abonents folder, and an envelope for it opens
   * with its key. */
  CHECK(MakeCert("three", "Corr Three", ""));
  CHECK(Sh(CX_PY " '%s' crpro three.blk 'Corr Three' 'Corr Three.cer' three.pem", CX_XFER_SCRIPT));
  CHECK(SignBlock("three.blk"));
  /* Import 7 is IncludePublicKeyTransfer. */
  CHECK(FN(Import)(e, 7, 0, gTransfer, 0) == 0);
  CHECK(PathExists(H("/ab/Corr Three.cer")));
  static uint8_t data[3000];
  for (size_t i = 0; i < 1000; ++i) data[i] = (uint8_t)(i * 7);
  WriteFileBytes(H("/plain.bin"), data, 1000);
  int32_t dataSize = 1000;
  CHECK(FN(EncodeData)(e, data, &dataSize, u"Corr Three") == 0);
  WriteFileBytes(H("/three.env"), data, (size_t)dataSize);
  CHECK(Sh("openssl cms -decrypt -engine gost -inform DER -in three.env -recip three.pem -inkey three.key"
           " -out three.dec && cmp three.dec plain.bin"));

  /* A name with a path stays inside the folder, also when saved. */
  CHECK(MakeCert("four", "Corr Four", ""));
  CHECK(Sh("mkdir saved && " CX_PY " '%s' crpro four.blk 'Corr Four' ../escape.cer four.pem", CX_XFER_SCRIPT));
  CHECK(SignBlock("four.blk"));
  CHECK(FN(IncludePublicKeyTransfer)(e, gTransfer) == 0);
  CHECK(PathExists(H("/ab/escape.cer")) && !PathExists(H("/escape.cer")));
  CHECK(FN(SavePublicKeyFromTransfer)(e, JoinU16(gHome, "/saved"), gTransfer) == 0);
  CHECK(PathExists(H("/saved/escape.cer")) && !PathExists(H("/escape.cer")));

  /* A declared length the block cannot hold, and an altered transfer:
   * refused, nothing written. */
  const int before = CountFiles("/ab");
  CHECK(Sh(CX_PY " '%s' crpro five.blk 'Corr Five' 'Corr Five.cer' four.pem 5000", CX_XFER_SCRIPT));
  CHECK(SignBlock("five.blk"));
  CHECK(FN(IncludePublicKeyTransfer)(e, gTransfer) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(FN(SavePublicKeyFromTransfer)(e, JoinU16(gHome, "/saved"), gTransfer) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(Sh(CX_PY " '%s' crpro six.blk 'Corr Six' 'Corr Six.cer' four.pem && openssl x509 -in four.pem", CX_XFER_SCRIPT));
  CHECK(SignBlock("six.blk"));
  const size_t middle = strlen(gTransfer) / 2;
  gTransfer[middle] = gTransfer[middle] == 'A' ? 'B' : 'A';
  CHECK(FN(IncludePublicKeyTransfer)(e, gTransfer) != 0);
  CHECK(FN(IncludePublicKeyTransfer)(e, "not base64 !") == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(FN(IncludePublicKeyTransfer)(e, "") == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(CountFiles("/ab") == before);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- transfers of files ---- */
static void FileTransferMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;
  CHECK(MakeCert("three", "Corr Three", ""));
  static char content[8192];
  int32_t size = 0;

  /* Export 16 of a request and of the certificate issued for it: they
   * match; another key's certificate does not. */
  static char reqTransfer[kTransferSize], otherTransfer[kTransferSize];
  static uint8_t der[4096];
  CHECK(Sh("openssl req -in three.csr -outform DER -out three.csr.der && openssl x509 -in three.pem -outform DER"
           " -out three.der"));
  long n = ReadFileBytes(H("/three.csr.der"), der, sizeof der);
  size = 0;
  CHECK(FN(ExportObject)(e, 16, der, (int32_t)n, 0, NULL, &size) == 0 && size == 41992);
  size = 41991;
  CHECK(FN(ExportObject)(e, 16, der, (int32_t)n, 0, reqTransfer, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 41992);
  size = sizeof reqTransfer;
  CHECK(FN(ExportObject)(e, 16, der, (int32_t)n, 0, reqTransfer, &size) == 0 && size == (int32_t)strlen(reqTransfer));
  SaveTransfer(reqTransfer, "/req.b64");
  CHECK(OpenTransfer("req") && Sh("grep -qx 'name=Corr Three.req' req.txt"));
  CHECK(TransferOfFile(e, "/three.der") == 0);
  CxBool32 match = 0;
  CHECK(FN(CertAndRequestTransferMatch)(e, gTransfer, reqTransfer, &match) == 0 && match != 0);
  CHECK(FN(GetPublicKeyTransfer)(e, u"Corr Two", otherTransfer) == 0);
  match = 1;
  CHECK(FN(CertAndRequestTransferMatch)(e, otherTransfer, reqTransfer, &match) == 0 && match == 0);

  /* A certificate over the block's 3072 bytes: as text it is converted to
   * DER and fits; as DER it is refused. */
  /* A certificate over the block's 3072 bytes: as text it is converted to
   * DER and fits; as DER it is refused. */
  CHECK(Sh(CX_PY " -c \"print('subjectAltName=' + ','.join('DNS:host%%02d.%%s.example' %% (i, 'x' * 48) for i in"
           " range(30)))\" > big.ext && " CX_PY " -c \"print('subjectAltName=' + ','.join('DNS:host%%02d.%%s.example' %%"
           " (i, 'x' * 48) for i in range(45)))\" > huge.ext"));
  CHECK(MakeCert("big", "Corr Big", "-extfile big.ext") && MakeCert("huge", "Corr Huge", "-extfile huge.ext"));
  CHECK(Sh("openssl x509 -in big.pem -outform DER -out big.der && openssl x509 -in huge.pem -outform DER -out huge.der"
           " && test $(stat -c %%s big.pem) -gt 3072 && test $(stat -c %%s big.der) -le 3072"
           " && test $(stat -c %%s huge.der) -gt 3072"));
  CHECK(TransferOfFile(e, "/big.pem") == 0);
  size = sizeof content;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == 0);
  WriteFileBytes(H("/big.out"), content, (size_t)size);
  CHECK(Sh("cmp big.out big.der"));
  CHECK(TransferOfFile(e, "/huge.der") == CX_CAPI_READ_CERT_FAILED);

  /* Transfers of files: a certificate is named after its UID, a request
   * after its file. */
  CHECK(FN(GetPublicKeyTransferByFile)(e, gTransfer, JoinU16(gHome, "/ab/two.cer")) == 0);
  SaveTransfer(gTransfer, "/file.b64");
  CHECK(OpenTransfer("file") && Sh("grep -qx 'name=Corr Two.cer' file.txt && grep -qx 'uid=Corr Two' file.txt"));
  CHECK(FN(GetPublicKeyTransferByFile)(e, gTransfer, JoinU16(gHome, "/three.csr")) == 0);
  SaveTransfer(gTransfer, "/reqfile.b64");
  CHECK(OpenTransfer("reqfile") && Sh("grep -qx \"name=$PWD/three.csr\" reqfile.txt"
                                      " && grep -qx 'uid=Corr Three' reqfile.txt"));
  /* Reports of transfers. */
  static char16_t report[4200];
  CHECK(FN(GetPublicKeyPropertiesByTransfer)(e, otherTransfer, report) == 0 && U16Contains(report, u"Corr Two"));
  CHECK(FN(GetPublicKeyPropertiesByTransfer)(e, reqTransfer, report) == 0 && U16Contains(report, u"Corr Three"));

  /* Import 8: a root CA's transfer is saved into the CA folder. */
  CHECK(Sh("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout root2.key"
           " -subj '/O=Bank/CN=Root Two' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -outform DER"
           " -out root2.der"));
  CHECK(TransferOfFile(e, "/root2.der") == 0);
  CHECK(FN(Import)(e, 8, 0, gTransfer, 0) == 0);
  CHECK(PathExists(H("/ca/Root Two.cer")));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- blocks of the Message-PRO engine and the next-key report ---- */
static void MProMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;
  CHECK(MakeCert("three", "Corr Three", ""));
  MProChecks(e);
  ReportChecks(e);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- visual ---- */
/* A key on a token in a reader with a display: the transfer's content is a
 * visual block that opens with the display template. */
static void VisualMode(const char* provider) {
  CxhubEngine* e = StartFixture(MakeTokenFixture(provider, "SAFETECH SafeTouch 0", "ETOKEN"), provider);
  if (!e) return;
  SetParam(e, 34, u"1");
  CHECK(FN(GetPublicKeyTransfer)(e, u"Corr Two", gTransfer) == 0);
  SaveTransfer(gTransfer, "/vis.b64");
  CHECK(OpenTransfer("vis"));
  CHECK(Sh("grep -qx size=8708 vis.txt && grep -qx 'uid=Corr Two' vis.txt && " CX_PY " '%s' head vis.bin",
           CX_XFER_SCRIPT));
  static char content[8192];
  int32_t size = sizeof content;
  CHECK(FN(ExportObject)(e, 6, gTransfer, 0, 0, content, &size) == 0);
  WriteFileBytes(H("/vis.out"), content, (size_t)size);
  /* The engine's PEM lines differ from openssl's: the Base64 is compared. */
  CHECK(Sh(CX_PY " '%s' pembody ab/two.cer two.body && head -c 1 vis.out | grep -q M"
           " && test \"$(tr -d '\\r\\n' < vis.out)\" = \"$(tr -d '\\n' < two.body)\"",
           CX_XFER_SCRIPT));
  /* Without the hardware digest the same key writes a CrPro block. */
  SetParam(e, 34, u"0");
  CHECK(FN(GetPublicKeyTransfer)(e, u"Corr Two", gTransfer) == 0);
  SaveTransfer(gTransfer, "/plain.b64");
  CHECK(OpenTransfer("plain") && Sh("grep -qx size=13828 plain.txt"));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- remote generation ---- */
/* The start hands out a request in a transfer (plain and signed), the
 * finish installs the bank's certificate for the new key; the bare forms of
 * the step protocol; Export 11 and 39. */
static void RemoteMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;
  /* A system-store container location is refused before anything. */
  SetParam(e, 23, u"SYS_REF");
  CHECK(FN(RemoteGenerateFinish)(e, "AAAA") == CX_CAPI_SYS_REF_NOT_SUPPORTED);
  SetParam(e, 23, u"CN");

  static char start[kTransferSize];
  CHECK(FN(RemoteGenerateStart)(e, start) == 0);
  SaveTransfer(start, "/start.b64");
  CHECK(OpenTransfer("start"));
  CHECK(Sh("grep -qx 'uid=User One' start.txt && grep -qx name=new.req start.txt && ! grep -qx request=0 start.txt"));
  /* The data: Base64 lines of a request that openssl verifies. */
  CHECK(Sh(CX_PY " '%s' data start.bin req.b64 && ! grep -q -- '-----' req.b64 && tr -d '\\r' < req.b64 | base64 -d > req.der"
           " && openssl req -engine gost -inform DER -in req.der -verify -noout 2>&1 | grep -q 'verify OK'",
           CX_XFER_SCRIPT));
  CHECK(Sh("openssl req -inform DER -in req.der -noout -subject | grep -q 'CN *= *User One$'"));
  /* The signed-request area: a CMS of the current key over the request's
   * UTF-16 bytes, which ConvertTransferToSignedRequest returns. */
  CHECK(Sh(CX_PY " '%s' request start.bin sr.b64 && base64 -d sr.b64 > sr.p7"
           " && openssl cms -verify -engine gost -binary -inform DER -in sr.p7 -CAfile ca/ca.cer -purpose any"
           " -out sr.content && " CX_PY " -c \"import sys; d=open('req.b64','rb').read();"
           " sys.exit(open('sr.content','rb').read() != d.decode('cp1251').encode('utf-16-le'))\"",
           CX_XFER_SCRIPT));
  static char converted[kTransferSize];
  memcpy(converted, start, sizeof converted);
  CHECK(FN(ConvertTransferToSignedRequest)(e, converted) == 0);
  WriteFileBytes(H("/converted.b64"), converted, strlen(converted));
  CHECK(Sh("cmp converted.b64 sr.b64"));
  /* The next-key report: written beside the correspondents, read back. */
  static char16_t report[4200];
  CHECK(PathExists(H("/ab/RGUser One.txt")));
  CHECK(FN(GetReport)(e, u"", report) == 0 && U16Contains(report, u"CN=User One"));

  /* The bank's certificate for the request matches its transfer; another
   * key's does not. */
  CHECK(Sh("openssl x509 -engine gost -req -inform DER -in req.der -CA ca/ca.cer -CAkey ca.key -set_serial 0x5005"
           " -days 10 -copy_extensions copy -out new.pem && openssl x509 -in new.pem -outform DER -out new.der"));
  static char certTransfer[kTransferSize], otherTransfer[kTransferSize];
  CHECK(TransferOfFile(e, "/new.der") == 0);
  memcpy(certTransfer, gTransfer, sizeof certTransfer);
  CHECK(FN(GetPublicKeyTransfer)(e, u"Corr Two", otherTransfer) == 0);
  CxBool32 match = 0;
  CHECK(FN(CertAndRequestTransferMatch)(e, certTransfer, start, &match) == 0 && match != 0);
  CHECK(FN(CertAndRequestTransferMatch)(e, otherTransfer, start, &match) == 0 && match == 0);
  /* A certificate of another key for the same subject: 67, step 1. */
  CHECK(Sh("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out other.key"
           " && openssl pkey -engine gost -in other.key -pubout -out other.pub"
           " && openssl x509 -engine gost -req -inform DER -in req.der -CA ca/ca.cer -CAkey ca.key -set_serial 0x5006"
           " -days 10 -force_pubkey other.pub -out other.pem"));
  static char pem[8192];
  memset(pem, 0, sizeof pem);
  CHECK(ReadFileBytes(H("/other.pem"), pem, sizeof pem - 1) > 0);
  int32_t step = 20;
  CHECK(FN(RemoteGenerateFinishEx)(e, pem, &step) == CX_CAPI_REGEN_KEY_MISMATCH && step == 1);

  /* The finish: the own certificate file holds the new certificate, the
   * old one is kept under its UID, the folders are rewritten (entries
   * beginning with "." carried over), and signatures use the new key. */
  CHECK(Sh("touch ab/.keep && openssl x509 -in one.pem -noout -fingerprint > old.fp"
           " && openssl x509 -in new.pem -noout -fingerprint > new.fp"));
  CHECK(FN(RemoteGenerateFinish)(e, certTransfer) == 0);
  CHECK(Sh("openssl x509 -in one.pem -noout -fingerprint | cmp - new.fp"));
  CHECK(Sh("openssl x509 -in 'User One.cer' -noout -fingerprint | cmp - old.fp"));
  CHECK(PathExists(H("/ab/.keep")) && PathExists(H("/ab/Corr Two.cer")) && !PathExists(H("/ab/two.cer")));
  CHECK(Sh("ls ca | grep -q ."));
  static uint8_t data[64] = "data signed after the finish";
  WriteFileBytes(H("/after.bin"), data, sizeof data);
  static uint8_t sig[8192];
  int32_t sigSize = 0;
  CHECK(FN(SignData)(e, data, sizeof data, sig, &sigSize, u"") == 0);
  WriteFileBytes(H("/after.sig"), sig, (size_t)sigSize);
  /* The CA folder now holds the roots under their serial numbers. */
  CHECK(Sh("cat ca/*.cer > roots.pem && openssl cms -verify -engine gost -binary -inform DER -in after.sig"
           " -content after.bin -CAfile roots.pem"
           " -purpose any -signer signer.pem -out /dev/null && openssl x509 -in signer.pem -noout -fingerprint"
           " | cmp - new.fp"));

  /* Step 20: the bare request for a new, time-stamped UID (a BMPString of
   * the UID's characters and nothing after them). */
  step = 20;
  static char bare[kTransferSize];
  CHECK(FN(RemoteGenerateStartEx)(e, NULL, bare, &step) == 0 && step == 1);
  WriteFileBytes(H("/bare.b64"), bare, strlen(bare));
  CHECK(Sh("tr -d '\\r' < bare.b64 | base64 -d > bare.der && openssl req -engine gost -inform DER -in bare.der -verify -noout 2>&1"
           " | grep -q 'verify OK' && openssl req -inform DER -in bare.der -noout -subject"
           " | grep -Eq 'CN *= *User One \\([0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}-[0-9]{2}-[0-9]{2}\\)$'"));

  /* Export 39: the key generation parameters of a certificate. */
  static uint8_t der[4096];
  const long n = ReadFileBytes(H("/new.der"), der, sizeof der);
  static char params[2048];
  int32_t size = 0;
  CHECK(FN(ExportObject)(e, 39, der, (int32_t)n, 0, NULL, &size) == 0 && size == 2048);
  CHECK(FN(ExportObject)(e, 39, NULL, 0, 0, params, &size) == CX_CAPI_BAD_PARAMETERS);
  size = 10;
  CHECK(FN(ExportObject)(e, 39, der, (int32_t)n, 0, params, &size) == CX_CAPI_BAD_PARAMETERS && size > 10);
  size = sizeof params;
  CHECK(FN(ExportObject)(e, 39, der, (int32_t)n, 0, params, &size) == 0 && size == (int32_t)strlen(params));
  CHECK(strstr(params, "Key gen - Company=Bank\r\n") != NULL && strstr(params, "Key gen - Common name=User One (") != NULL);

  /* Export 11: a request for new keys, whole or not at all. */
  static char request[6200];
  size = 0;
  CHECK(FN(ExportObject)(e, 11, NULL, 0, 0, NULL, &size) == 0 && size == 6200);
  size = 6199;
  CHECK(FN(ExportObject)(e, 11, NULL, 0, 0, request, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 6200);
  size = sizeof request;
  CHECK(FN(ExportObject)(e, 11, NULL, 0, 0, request, &size) == 0 && size == (int32_t)strlen(request));
  WriteFileBytes(H("/e11.b64"), request, strlen(request));
  CHECK(Sh("tr -d '\\r' < e11.b64 | base64 -d > e11.der && openssl req -engine gost -inform DER -in e11.der -verify -noout 2>&1"
           " | grep -q 'verify OK'"));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- regeneration rules ---- */
/* The bare request of step 20 under other UID and container locations:
 * a serial-number UID keeps the subject, FIXED_NAME: names the container
 * with the first free number, TITLE after the current common name. */
static int BareRequest(CxhubEngine* e, const char* file) {
  static char bare[kTransferSize];
  int32_t step = 20;
  if (FN(RemoteGenerateStartEx)(e, u"Ignored", bare, &step) != 0 || step != 1) return 0;
  WriteFileBytes(H("/bare.b64"), bare, strlen(bare));
  return Sh("tr -d '\\r' < bare.b64 | base64 -d > %s && openssl req -engine gost -inform DER -in %s -verify -noout"
            " 2>&1 | grep -q 'verify OK'",
            file, file);
}

static int HasContainer(const char* pattern) {
  return Sh("'%s/capitool' list --provider '%s' | grep -Eqx '%s'", CX_BIN_DIR, kGostProvider, pattern);
}

static void RegenMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;
  SetParam(e, 22, u"SN");
  CHECK(BareRequest(e, "sn.der"));
  CHECK(Sh("openssl req -inform DER -in sn.der -noout -subject | grep -q 'CN *= *User One$'"));
  CHECK(HasContainer("User One 1"));
  /* The own certificate from an issuer the CA folder lacks: the store's
   * look-up refuses it (its chain does not verify), the common name comes
   * from the certificate file. */
  CHECK(Sh("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout stray.key"
           " -subj '/O=Bank/CN=Stray CA' -days 30 -out stray.cer && openssl x509 -engine gost -req -in one.csr"
           " -CA stray.cer -CAkey stray.key -set_serial 0x1003 -days 10 -out one_stray.pem"));
  SetParamAscii(e, 3, H("/one_stray.pem"));
  CHECK(BareRequest(e, "stray.der"));
  CHECK(Sh("openssl req -inform DER -in stray.der -noout -subject | grep -q 'CN *= *User One$'"));
  CHECK(HasContainer("User One 2"));
  SetParamAscii(e, 3, H("/one.pem"));
  SetParam(e, 22, u"CN");
  SetParam(e, 23, u"FIXED_NAME:KEY");
  CHECK(BareRequest(e, "fixed0.der") && HasContainer("KEY"));
  CHECK(BareRequest(e, "fixed1.der") && HasContainer("KEY 1"));
  /* The title other-name is there; the key attributes' identifier is the
   * UTF-16 container name. */
  CHECK(Sh("openssl req -inform DER -in fixed1.der -noout -text > fixed1.txt && grep -q 'othername: title::' fixed1.txt"
           " && grep -q 'K.E.Y. .1' fixed1.txt"));
  SetParam(e, 23, u"TITLE");
  CHECK(BareRequest(e, "title.der") && HasContainer("USER \\([0-9-]+ [0-9-]+\\)"));
  /* Step 10: the subject from the parameters, with the new UID. */
  SetParam(e, 23, u"CN");
  SetParam(e, 14, u"Fresh Company");
  int32_t step = 10;
  CHECK(FN(RemoteGenerateStartEx)(e, NULL, gTransfer, &step) == 0 && step == 1);
  SaveTransfer(gTransfer, "/fresh.b64");
  CHECK(OpenTransfer("fresh"));
  CHECK(Sh(CX_PY " '%s' data fresh.bin fresh.req && tr -d '\\r' < fresh.req | base64 -d > fresh.der"
           " && openssl req -inform DER -in fresh.der -noout -subject > fresh.subj && grep -q 'O *= *Fresh Company'"
           " fresh.subj && grep -q 'CN *= *User One (' fresh.subj",
           CX_XFER_SCRIPT));
  /* Without usages of its own the new key keeps the current one's. */
  SetParam(e, 23, u"CN");
  CHECK(Sh("echo 'keyUsage=critical,digitalSignature,nonRepudiation' > ku.ext && openssl x509 -engine gost -req"
           " -in one.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x1002 -days 10 -extfile ku.ext -out one_ku.pem"));
  SetParamAscii(e, 3, H("/one_ku.pem"));
  CHECK(BareRequest(e, "ku.der"));
  CHECK(Sh("openssl req -inform DER -in ku.der -noout -text | grep -A1 'X509v3 Key Usage: critical'"
           " | grep -q 'Digital Signature, Non Repudiation$'"));
  /* CCERT containers: the current key sits in the container the
   * certificate's extension names; the new key gets a random 16-character
   * container, named in the request's extension, and the old key signs the
   * new public key into the request. */
  CHECK(Sh(CX_PY " '%s' ccertext Ccert0123456789A cc.ext", CX_XFER_SCRIPT));
  CHECK(MakeCert("cc", "User Cc", "-extfile cc.ext"));
  CHECK(Sh("'%s/capitool' import --provider '%s' --container Ccert0123456789A --key cc.key --cert cc.pem", CX_BIN_DIR,
           kGostProvider));
  SetParamAscii(e, 3, H("/cc.pem"));
  SetParam(e, 23, u"CCERT");
  CHECK(BareRequest(e, "cc.der"));
  CHECK(Sh(CX_PY " '%s' ccert cc.der > cc.txt && grep -Eqx 'name=[A-Za-z0-9]{16}' cc.txt"
           " && ! grep -qx name=Ccert0123456789A cc.txt && grep -qx signature=64 cc.txt",
           CX_XFER_SCRIPT));
  CHECK(Sh("'%s/capitool' list --provider '%s' | grep -qx \"$(sed -n 's/^name=//p' cc.txt)\"", CX_BIN_DIR,
           kGostProvider));
  CHECK(Sh("openssl req -inform DER -in cc.der -noout -subject | grep -q 'CN *= *User Cc$'"));
  /* The signature extension: the old key's GOST R 34.10-2001 signature over
   * the DER bit string of the new public key, which openssl verifies. */
  CHECK(Sh("openssl req -engine gost -inform DER -in cc.der -noout -pubkey | openssl pkey -engine gost -pubin"
           " -outform DER -out cc_new.spki && " CX_PY " '%s' ccertsig cc.der cc_new.spki cc.sig cc_new.bits"
           " && openssl pkey -engine gost -in cc.key -pubout -out cc.pub && openssl dgst -engine gost -md_gost94"
           " -verify cc.pub -signature cc.sig cc_new.bits | grep -qx 'Verified OK'",
           CX_XFER_SCRIPT));
  /* A fresh key identifier, not the current certificate's. */
  CHECK(Sh("openssl req -inform DER -in cc.der -noout -text | grep -A1 'Subject Key Identifier' | tail -1 > cc.ski"
           " && grep -Eq '^ *([0-9A-F]{2}:){19}[0-9A-F]{2}$' cc.ski && openssl x509 -in cc.pem -noout -text"
           " | grep -A1 'Subject Key Identifier' | tail -1 > cc_old.ski && ! cmp -s cc_old.ski cc.ski"));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- a regeneration under a new UID ---- */
/* The subject of a request or certificate as openssl prints it (control
 * characters escaped) into file. */
static int SubjectOf(const char* what, const char* der, const char* file) {
  return Sh("openssl %s -inform DER -in %s -noout -subject > %s", what, der, file);
}

static void NewUidMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;
  static char bare[kTransferSize];
  int32_t step = 20;
  CHECK(FN(RemoteGenerateStartEx)(e, u"Fresh Name", bare, &step) == 0 && step == 1);
  WriteFileBytes(H("/fresh.b64"), bare, strlen(bare));
  CHECK(Sh("tr -d '\\r' < fresh.b64 | base64 -d > fresh.der && openssl req -engine gost -inform DER -in fresh.der"
           " -verify -noout 2>&1 | grep -q 'verify OK'"));
  /* The common name is the UID and nothing after it: a BMPString of its
   * 10 characters (20 bytes). */
  CHECK(SubjectOf("req", "fresh.der", "fresh.subj") && Sh("grep -qx 'subject=O = Bank, CN = Fresh Name' fresh.subj"));
  CHECK(Sh("openssl asn1parse -inform DER -in fresh.der | grep -A1 ':commonName$' | grep -q 'l=  20 prim: BMPSTRING'"));
  CHECK(HasContainer("Fresh Name"));

  /* The bank's certificate for the request. */
  CHECK(Sh("openssl x509 -engine gost -req -inform DER -in fresh.der -CA ca/ca.cer -CAkey ca.key -set_serial 0x6006"
           " -days 10 -outform DER -out fresh.cer"));
  CHECK(SubjectOf("x509", "fresh.cer", "cert.subj") && Sh("grep -qx 'subject=O = Bank, CN = Fresh Name' cert.subj"));
  /* Reported with the UID as given. */
  static char16_t report[4200];
  CHECK(FN(GetPublicKeyPropertiesByFile)(e, JoinU16(gHome, "/fresh.cer"), report) == 0);
  CHECK(U16StartsWith(report, u"CN=Fresh Name\r\nO=Bank\r\nSN=6006\r\n"));
  /* Stored as "<UID>.cer" beside the correspondents. */
  CHECK(FN(IncludePublicKey)(e, JoinU16(gHome, "/fresh.cer")) == 0);
  CHECK(PathExists(H("/ab/Fresh Name.cer")) && !PathExists(H("/ab/Fresh Name")));
  CHECK(Sh("cmp 'ab/Fresh Name.cer' fresh.cer"));
  /* Found by the UID: an envelope for it, addressed to that certificate. */
  static uint8_t data[3000];
  for (size_t i = 0; i < 1000; ++i) data[i] = (uint8_t)(i * 13);
  int32_t size = 1000;
  CHECK(FN(EncodeData)(e, data, &size, u"Fresh Name") == 0);
  WriteFileBytes(H("/fresh.env"), data, (size_t)size);
  CHECK(Sh("openssl cms -cmsout -print -inform DER -in fresh.env | grep -q 'serialNumber: 24582'"));
  CHECK(FN(GetPublicKeyProperties)(e, u"Fresh Name", report) == 0 && U16StartsWith(report, u"CN=Fresh Name\r\n"));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- repeated starts ---- */
#define kNteExists ((int32_t)0x8009000Fu)

/* The time-stamped container name of "User One" at time t, as the TITLE
 * location names it (local time). */
static void TitleName(time_t t, char* out, size_t cap) {
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(out, cap, "USER (%d-%m-%Y %H-%M-%S)", &tm);
}

/* Empty containers of the GOST provider named after the seconds from..to,
 * made through the CryptoAPI library beside the engine (as fast as the
 * clock moves on under any build): 1 when all were made. */
typedef int32_t(CX_STDCALL* TAcquireContext)(uintptr_t*, const char16_t*, const char16_t*, uint32_t, uint32_t);
typedef int32_t(CX_STDCALL* TReleaseContext)(uintptr_t, uint32_t);
static int MakeTitleContainers(time_t from, time_t to) {
  void* lib = dlopen(Join(CX_BIN_DIR, "/advapi32.so"), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 0;
  TAcquireContext acquire = (TAcquireContext)dlsym(lib, "CryptAcquireContextW");
  TReleaseContext release = (TReleaseContext)dlsym(lib, "CryptReleaseContext");
  char16_t provider[128], name[64];
  size_t i = 0;
  for (; kGostProvider[i] && i < 127; ++i) provider[i] = (unsigned char)kGostProvider[i];
  provider[i] = 0;
  int made = acquire && release;
  for (time_t t = from; made && t <= to; ++t) {
    char text[64];
    TitleName(t, text, sizeof text);
    for (i = 0; text[i] && i < 63; ++i) name[i] = (unsigned char)text[i];
    name[i] = 0;
    uintptr_t prov = 0;
    made = acquire(&prov, name, provider, 75, 8 /* CRYPT_NEWKEYSET */) && release(prov, 0);
  }
  dlclose(lib);
  return made;
}

/* A start of step 20 for the UID: its result, and how many seconds it
 * took in *seconds. */
static int32_t TimedStart(CxhubEngine* e, const char16_t* uid, long* seconds) {
  static char bare[kTransferSize];
  int32_t step = 20;
  const time_t begin = time(NULL);
  const int32_t r = FN(RemoteGenerateStartEx)(e, uid, bare, &step);
  *seconds = (long)(time(NULL) - begin);
  if (r == 0) WriteFileBytes(H("/bare.b64"), bare, strlen(bare));
  return r;
}

static void RepeatMode(void) {
  CxhubEngine* e = StartGost();
  if (!e) return;
  long seconds = 0;
  /* The same new UID again (the bank refused the first request): the name
   * moves on to the next number. */
  CHECK(TimedStart(e, u"Fresh Name", &seconds) == 0 && seconds < 10);
  CHECK(TimedStart(e, u"Fresh Name", &seconds) == 0 && seconds < 10);
  CHECK(HasContainer("Fresh Name") && HasContainer("Fresh Name 1"));
  CHECK(Sh("tr -d '\\r' < bare.b64 | base64 -d > again.der && openssl req -engine gost -inform DER -in again.der"
           " -verify -noout 2>&1 | grep -q 'verify OK'"));
  CHECK(SubjectOf("req", "again.der", "again.subj") && Sh("grep -qx 'subject=O = Bank, CN = Fresh Name' again.subj"));
  /* A nil UID (a time-stamped one) right after a start with it. */
  CHECK(TimedStart(e, NULL, &seconds) == 0 && seconds < 10);
  CHECK(TimedStart(e, NULL, &seconds) == 0 && seconds < 10);

  /* Containers named after the current common name and the time: with the
   * names of the coming seconds taken, the next name is the one just
   * refused, and the start says so at once. */
  const time_t now = time(NULL);
  CHECK(MakeTitleContainers(now - 1, now + 60));
  CHECK(HasContainer("USER \\([0-9-]+ [0-9-]+\\)"));
  SetParam(e, 23, u"TITLE");
  CHECK(TimedStart(e, u"Other Name", &seconds) == kNteExists);
  CHECK(seconds < 10);

  /* A start whose next-key report cannot be written hands no request out:
   * its new container goes again. */
  SetParam(e, 23, u"CN");
  CHECK(Sh("rm -f 'ab/RGUser One.txt' && mkdir 'ab/RGUser One.txt'"
           " && '%s/capitool' list --provider '%s' > before.txt",
           CX_BIN_DIR, kGostProvider));
  CHECK(FN(RemoteGenerateStart)(e, gTransfer) == CX_CAPI_WRITE_REPORT_FAILED);
  CHECK(Sh("'%s/capitool' list --provider '%s' | cmp - before.txt", CX_BIN_DIR, kGostProvider));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- a token serial that cannot be read ---- */
/* An eToken in a provider of another name is read through PC/SC, which
 * this host lacks: Export 33 leaves the PC/SC code, and Export 11 with flag
 * 2 then answers 84 with that code in the text. */
static void TokenErrorMode(void) {
  static const char kProvider[] = "Other GOST Token CSP";
  CxhubEngine* e = StartFixture(MakeTokenFixture(kProvider, "Reader 0", "ETOKEN"), kProvider);
  if (!e) return;
  setenv("PCSCLITE_CSOCK_NAME", H("/no-pcscd.sock"), 1);
  char text[64];
  int32_t size = sizeof text;
  FN(ExportObject)(e, 33, NULL, 0, 0, text, &size);
  static char request[6200];
  size = sizeof request;
  CHECK(Sh("'%s/capitool' list --provider '%s' > before.txt", CX_BIN_DIR, kProvider));
  CHECK(FN(ExportObject)(e, 11, NULL, 0, 2, request, &size) == CX_CAPI_TOKEN_SERIAL_UNREADABLE);
  /* The request is not handed out: its new container is gone again. */
  CHECK(Sh("'%s/capitool' list --provider '%s' | cmp - before.txt", CX_BIN_DIR, kProvider));
  static char16_t message[256];
  FN(GetCryptoErrorString)(e, CX_CAPI_TOKEN_SERIAL_UNREADABLE, message);
  CHECK(U16StartsWith(message, u"Ошибка ") && !U16StartsWith(message, u"Ошибка чтения"));
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "transfer";
  if (!(argc > 2 ? LoadDispatcher(argv[2]) : LoadBuildDispatcher())) return 2;
  FN(SetCryptDebugCallBackProc)(&OnDebug);
  srand(42);
  if (strcmp(mode, "transfer") == 0)
    TransferMode();
  else if (strcmp(mode, "transfer_files") == 0)
    FileTransferMode();
  else if (strcmp(mode, "mpro") == 0)
    MProMode();
  else if (strcmp(mode, "tokenerror") == 0)
    TokenErrorMode();
  else if (strcmp(mode, "regen") == 0)
    RegenMode();
  else if (strcmp(mode, "newuid") == 0)
    NewUidMode();
  else if (strcmp(mode, "repeat") == 0)
    RepeatMode();
  else if (strcmp(mode, "remote") == 0)
    RemoteMode();
  else if (strcmp(mode, "visual_etoken") == 0)
    VisualMode("GOST R 34.10-2001 eToken CSP");
  else if (strcmp(mode, "visual_rutoken") == 0)
    VisualMode("GOST R 34.10-2001 Rutoken CSP");
  else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  if (gLib) FN(SetCryptDebugCallBackProc)(NULL);
  return CheckSummary();
}
