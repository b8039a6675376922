/* A host written in C: loads cxhub2x.so at run time and checks, for every
 * engine type this build serves, what cxhub2x.h says of four calls:
 *   - UpdateCertificateCash with a nil or an empty UID answers the code the
 *     header names for the engine type (0 where the engine has no such
 *     update and its caches are cleared instead);
 *   - DecodeData takes a nil UID wherever the header says so: the answer
 *     and the data are those it gives with a UID buffer; the Message-PRO
 *     engine refuses nil and leaves the envelope as it was; only
 *     "Emulation/1.0" writes into the UID buffer;
 *   - GetParamInfo describes every parameter but the CryptoAPI engines'
 *     last one, which answers like an unknown number: the engine's code,
 *     nothing written;
 *   - a report is made of lines of a name, "=" and a value, and of block
 *     values ("PKey=", "CertSign=", "CRLDp=") that go on over the lines
 *     after them up to an empty line, or up to the end of the report where
 *     the header says the block comes last.
 * The reports are of certificates openssl makes (a GOST one with CRL
 * distribution points, an RSA one), of the Crypto-COM engine's own key
 * file, and of a one-time-password engine's transfer. Prints one line per
 * failed check and a final "N passed, M failed". */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cx_results.h"
#include "cx_results_capi.h"
#include "cx_results_ccom.h"
#include "cx_results_mpro.h"
#include "cx_results_ssl.h"
#include "cx_results_token.h"
#include "cxhub2x.h"
#include "../support/c_host.h"
#include "../support/temp_folder.h"

static char gHome[512];

/* ---- UTF-16 helpers ----------------------------------------------------- */

static size_t U16Len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
/* The ASCII text as UTF-16 into out (cap characters with the zero). */
static const char16_t* ToU16(const char* text, char16_t* out, size_t cap) {
  size_t n = 0;
  for (; text[n] && n + 1 < cap; ++n) out[n] = (unsigned char)text[n];
  out[n] = 0;
  return out;
}

/* ---- How each engine type answers ---------------------------------------- */

/* DecodeData with a nil UID answers as with a UID buffer. */
#define kSameAnswer INT32_MIN
/* Which parameters GetParamInfo describes. */
enum { kAllDescribed, kAllButLast, kNoneDescribed };
/* Where the report of the check comes from. */
enum { kNoReport, kGostCertFile, kRsaCertFile, kOwnKeyFile, kUserTransfer };

typedef struct {
  const char16_t* Type;
  const char* Name;
  int32_t NoUID;         /* UpdateCertificateCash with a nil or an empty UID */
  int AnyUID;            /* the same answer for any UID */
  int32_t NilUID;        /* DecodeData with a nil UID: kSameAnswer or a code */
  int WritesEmptyUID;    /* DecodeData writes the empty text into the UID buffer */
  int Described;         /* kAllDescribed, kAllButLast, kNoneDescribed */
  int32_t UnknownParam;  /* GetParamInfo's answer for an unknown number */
  int Report;            /* kNoReport: the engine makes none (-1) */
  const char* Blocks;    /* the report's blocks, in order, blank-separated */
  const char* OpenEnd;   /* the block that runs to the end of the report, or "" */
  const char* Setting;   /* a parameter set before the checks, or NULL */
  const char* Value;     /* its value */
} TEngineRow;

#define GOST_CERT_BLOCKS "CRLDp CertSign PKey"
static const TEngineRow kEngines[] = {
    {.Type = u"Emulation/1.0", .Name = "Emulation/1.0", .NoUID = 0, .AnyUID = 1, .NilUID = kSameAnswer,
     .WritesEmptyUID = 1, .Described = kNoneDescribed, .UnknownParam = -1, .Report = kNoReport, .Blocks = "",
     .OpenEnd = ""},
    {.Type = u"Emulation/2.0", .Name = "Emulation/2.0", .NoUID = 0, .AnyUID = 1, .NilUID = kSameAnswer,
     .Described = kNoneDescribed, .UnknownParam = -1, .Report = kNoReport, .Blocks = "", .OpenEnd = ""},
    {.Type = u"Ms Crypto API 2.0", .Name = "Ms Crypto API 2.0", .NoUID = CX_CAPI_NO_UID_LOCATION,
     .NilUID = kSameAnswer, .Described = kAllButLast, .UnknownParam = CX_CAPI_NO_SUCH_PARAM,
     .Report = kGostCertFile, .Blocks = GOST_CERT_BLOCKS, .OpenEnd = ""},
    {.Type = u"CryptoPro CSP/1.1", .Name = "CryptoPro CSP/1.1", .NoUID = CX_CAPI_NO_UID_LOCATION,
     .NilUID = kSameAnswer, .Described = kAllButLast, .UnknownParam = CX_CAPI_NO_SUCH_PARAM,
     .Report = kGostCertFile, .Blocks = GOST_CERT_BLOCKS, .OpenEnd = ""},
    {.Type = u"M-Pro v2.x", .Name = "M-Pro v2.x", .NoUID = CX_MPRO_BAD_ARGUMENT, .NilUID = CX_MPRO_BAD_ARGUMENT,
     .UnknownParam = CX_MPRO_NO_SUCH_PARAM, .Report = kGostCertFile, .Blocks = "PKey CertSign",
     .OpenEnd = "CertSign"},
    {.Type = u"M-Pro v2.x", .Name = "M-Pro v2.x, Report mode 1", .NoUID = CX_MPRO_BAD_ARGUMENT,
     .NilUID = CX_MPRO_BAD_ARGUMENT, .UnknownParam = CX_MPRO_NO_SUCH_PARAM, .Report = kGostCertFile,
     .Blocks = GOST_CERT_BLOCKS, .OpenEnd = "", .Setting = "Report mode", .Value = "1"},
    {.Type = u"OpenSSL", .Name = "OpenSSL", .NoUID = CX_SSL_BAD_UID, .NilUID = kSameAnswer,
     .UnknownParam = CX_SSL_NO_SUCH_PARAM, .Report = kRsaCertFile, .Blocks = "PKey", .OpenEnd = ""},
    {.Type = u"CryptoCom 32x", .Name = "CryptoCom 32x", .NoUID = CX_CCOM_BAD_ARGUMENT, .NilUID = kSameAnswer,
     .UnknownParam = CX_CCOM_NO_SUCH_PARAM, .Report = kOwnKeyFile, .Blocks = "PKey CertSign",
     .OpenEnd = "CertSign"},
    {.Type = u"ZAZ Token GOST", .Name = "ZAZ Token GOST", .NoUID = CX_TOKEN_NOT_SUPPORTED, .AnyUID = 1,
     .NilUID = kSameAnswer, .UnknownParam = CX_TOKEN_NO_SUCH_PARAM, .Report = kGostCertFile,
     .Blocks = GOST_CERT_BLOCKS, .OpenEnd = ""},
    {.Type = u"eToken Pass", .Name = "eToken Pass", .NoUID = 0, .AnyUID = 1, .NilUID = kSameAnswer,
     .UnknownParam = CX_OTP_NO_SUCH_PARAM, .Report = kUserTransfer, .Blocks = "", .OpenEnd = ""},
    {.Type = u"Password", .Name = "Password", .NoUID = 0, .AnyUID = 1, .NilUID = kSameAnswer,
     .UnknownParam = CX_OTP_NO_SUCH_PARAM, .Report = kUserTransfer, .Blocks = "", .OpenEnd = ""},
    {.Type = u"SMS", .Name = "SMS", .NoUID = 0, .AnyUID = 1, .NilUID = kSameAnswer,
     .UnknownParam = CX_OTP_NO_SUCH_PARAM, .Report = kUserTransfer, .Blocks = "", .OpenEnd = ""},
};

static const char* gEngineName = "";
/* A check that names the engine type it failed for. */
#define ECHECK(cond)                                                                   \
  do {                                                                                 \
    const int failedBefore_ = gFailed;                                                 \
    CHECK(cond);                                                                       \
    if (gFailed != failedBefore_) fprintf(stderr, "    engine type %s\n", gEngineName); \
  } while (0)

/* ---- UpdateCertificateCash ------------------------------------------------ */

static void CheckUpdateWithoutUID(CxhubEngine* e, const TEngineRow* row) {
  ECHECK(FN(UpdateCertificateCash)(e, NULL) == row->NoUID);
  ECHECK(FN(UpdateCertificateCash)(e, u"") == row->NoUID);
  if (row->AnyUID) ECHECK(FN(UpdateCertificateCash)(e, u"Nobody") == row->NoUID);
}

/* ---- DecodeData with a nil UID -------------------------------------------- */

static const uint8_t kEnvelope[] = {0x30, 0x03, 0x02, 0x01, 0x00};

static void CheckDecodeWithoutUID(CxhubEngine* e, const TEngineRow* row) {
  uint8_t withNil[64], withBuffer[64];
  memset(withNil, 0, sizeof withNil);
  memcpy(withNil, kEnvelope, sizeof kEnvelope);
  memcpy(withBuffer, withNil, sizeof withNil);
  int32_t nilSize = (int32_t)sizeof kEnvelope, bufferSize = nilSize;
  const int32_t nilAnswer = FN(DecodeData)(e, withNil, &nilSize, NULL);

  const int32_t maxUID = FN(GetMaxUIDLength)(e);
  ECHECK(maxUID > 0 && maxUID < 65536);
  if (maxUID <= 0 || maxUID >= 65536) return;
  const size_t room = (size_t)maxUID + 1;
  char16_t* uid = malloc(room * sizeof(char16_t));
  if (uid == NULL) exit(2);
  for (size_t i = 0; i < room; ++i) uid[i] = 0xA5A5;
  const int32_t bufferAnswer = FN(DecodeData)(e, withBuffer, &bufferSize, uid);

  if (row->NilUID == kSameAnswer) {
    ECHECK(nilAnswer == bufferAnswer);
    ECHECK(nilSize == bufferSize);
    ECHECK(memcmp(withNil, withBuffer, sizeof withNil) == 0);
  } else {
    ECHECK(nilAnswer == row->NilUID);
    ECHECK(bufferAnswer != row->NilUID);
    ECHECK(nilSize == (int32_t)sizeof kEnvelope);
    ECHECK(memcmp(withNil, kEnvelope, sizeof kEnvelope) == 0);
  }
  /* The UID buffer: the empty text from "Emulation/1.0", as it was from
   * every other engine. */
  size_t untouchedFrom = 0;
  if (row->WritesEmptyUID) {
    ECHECK(uid[0] == 0);
    untouchedFrom = 1;
  }
  int untouched = 1;
  for (size_t i = untouchedFrom; i < room; ++i) untouched &= uid[i] == 0xA5A5;
  ECHECK(untouched);
  free(uid);
}

/* ---- GetParamInfo ---------------------------------------------------------- */

/* GetParamInfo of parameter i: its answer; *written whether it wrote into
 * the type, the size or the buffer. */
static int32_t ParamInfo(CxhubEngine* e, int32_t i, int* written) {
  char16_t info[4096];
  for (size_t k = 0; k < 4096; ++k) info[k] = 0xA5A5;
  int32_t type = -7, size = 4096;
  const int32_t answer = FN(GetParamInfo)(e, i, &type, info, &size);
  *written = type != -7 || size != 4096 || info[0] != 0xA5A5;
  return answer;
}

static void CheckParamInfo(CxhubEngine* e, const TEngineRow* row) {
  const int32_t count = FN(GetCryptoParamNumber)(e);
  ECHECK(count > 1);
  for (int32_t i = 0; i <= count + 1; ++i) {
    int written = 0;
    const int32_t answer = ParamInfo(e, i, &written);
    const int unknown = i < 1 || i > count;
    const int described = !unknown && (row->Described == kAllDescribed ||
                                       (row->Described == kAllButLast && i < count));
    if (described) {
      ECHECK(answer == 0);
      ECHECK(written);
    } else {
      if (answer != row->UnknownParam) fprintf(stderr, "    parameter %d answers %d\n", i, answer);
      ECHECK(answer == row->UnknownParam);
      ECHECK(!written);
    }
  }
}

/* ---- Reports ----------------------------------------------------------------- */

static int IsBlockName(const char16_t* name, size_t n) {
  static const char* const kBlocks[] = {"PKey", "CertSign", "CRLDp"};
  for (size_t b = 0; b < sizeof kBlocks / sizeof kBlocks[0]; ++b) {
    const size_t len = strlen(kBlocks[b]);
    if (len != n) continue;
    size_t k = 0;
    while (k < n && name[k] == (unsigned char)kBlocks[b][k]) ++k;
    if (k == n) return 1;
  }
  return 0;
}

static void AppendAscii(char* out, size_t cap, const char16_t* name, size_t n) {
  size_t at = strlen(out);
  if (at && at + 1 < cap) out[at++] = ' ';
  for (size_t k = 0; k < n && at + 1 < cap; ++k) out[at++] = (char)name[k];
  out[at] = 0;
}

/* Walks the report's lines (CR LF between them; a CR LF at its very end
 * ends its last line): every line outside a block is a name of letters and
 * digits, "=" and a value; a block name with nothing behind its "=" opens a
 * block of at least one line, which an empty line ends. The names of the
 * blocks go to blocks, blank-separated, and the name of a block still open
 * at the end of the report to openEnd. 1 when the report keeps to this. */
static int WalkReport(const char16_t* text, char* blocks, size_t blocksCap, char* openEnd, size_t openCap) {
  blocks[0] = 0;
  openEnd[0] = 0;
  size_t end = U16Len(text);
  if (end >= 2 && text[end - 2] == u'\r' && text[end - 1] == u'\n') end -= 2;
  const char16_t* block = NULL;
  size_t blockName = 0, blockLines = 0;
  for (size_t at = 0; at <= end;) {
    size_t stop = at;
    while (stop < end && !(text[stop] == u'\r' && stop + 1 < end && text[stop + 1] == u'\n')) ++stop;
    const char16_t* line = text + at;
    const size_t n = stop - at;
    if (block) {
      if (n == 0) {
        if (blockLines == 0) return 0;
        block = NULL;
      } else {
        ++blockLines;
      }
    } else {
      if (n == 0) return 0;
      size_t eq = 0;
      while (eq < n && line[eq] != u'=') ++eq;
      if (eq == 0 || eq == n) return 0;
      for (size_t k = 0; k < eq; ++k) {
        const char16_t c = line[k];
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return 0;
      }
      if (eq + 1 == n && IsBlockName(line, eq)) {
        block = line;
        blockName = eq;
        blockLines = 0;
        AppendAscii(blocks, blocksCap, line, eq);
      }
    }
    at = stop + 2;
  }
  if (block) {
    if (blockLines == 0) return 0;
    AppendAscii(openEnd, openCap, block, blockName);
  }
  return 1;
}

/* Sets the engine's parameter of that name: 1 when it has one and took
 * the value. */
static int SetParam(CxhubEngine* e, const char* name, const char* value) {
  const int32_t count = FN(GetCryptoParamNumber)(e);
  const int32_t room = FN(GetMaxCryptoParamNameLength)(e) + 1;
  if (room <= 1 || room > 4096) return 0;
  char16_t found[4096], text[1024];
  for (int32_t i = 1; i <= count; ++i) {
    FN(GetCryptoParamName)(e, i, found);
    if (U16Equals(found, name)) return FN(SetCryptoParamValue)(e, i, ToU16(value, text, 1024)) == 0;
  }
  return 0;
}

/* The Crypto-COM engine's own public key file, made by a key generation
 * into the home: its path, or NULL. */
static const char* MakeOwnKeyFile(CxhubEngine* e) {
  if (system(Join("mkdir -p ", Join(gHome, "/ccom/keys"))) != 0) return NULL;
  ECHECK(SetParam(e, "Key gen - UID", "Reporter"));
  ECHECK(SetParam(e, "Key gen - PKey filename", Join(gHome, "/ccom/self.pub")));
  ECHECK(SetParam(e, "Key gen - SKey", Join(gHome, "/ccom/keys/")));
  if (FN(GenerateNewSEK)(e) != 0) return NULL;
  return Join(gHome, "/ccom/self.pub");
}

static void CheckReport(CxhubEngine* e, const TEngineRow* row) {
  const int32_t max = FN(GetMaxReportSize)(e);
  if (row->Report == kNoReport) {
    ECHECK(max < 0);
    char16_t report[16] = {0xA5A5};
    ECHECK(FN(GetPublicKeyPropertiesByFile)(e, JoinU16(gHome, "/gost.cer"), report) == -1);
    ECHECK(report[0] == 0xA5A5);
    return;
  }
  ECHECK(max > 0 && max < 65536);
  if (max <= 0 || max >= 65536) return;
  const size_t room = (size_t)max + 1, guard = 8;
  char16_t* report = malloc((room + guard) * sizeof(char16_t));
  if (report == NULL) exit(2);
  for (size_t i = 0; i < room + guard; ++i) report[i] = 0xA5A5;
  int32_t answer = -999;
  char16_t path[1024];
  switch (row->Report) {
    case kGostCertFile:
      answer = FN(GetPublicKeyPropertiesByFile)(e, ToU16(Join(gHome, "/gost.cer"), path, 1024), report);
      break;
    case kRsaCertFile:
      answer = FN(GetPublicKeyPropertiesByFile)(e, ToU16(Join(gHome, "/rsa.pem"), path, 1024), report);
      break;
    case kOwnKeyFile: {
      const char* file = MakeOwnKeyFile(e);
      ECHECK(file != NULL);
      if (file) answer = FN(GetPublicKeyPropertiesByFile)(e, ToU16(file, path, 1024), report);
      break;
    }
    case kUserTransfer: {
      char transfer[] = "user0001";
      answer = FN(GetPublicKeyPropertiesByTransfer)(e, transfer, report);
      break;
    }
  }
  ECHECK(answer == 0);
  int behind = 1, ended = 0;
  for (size_t i = 0; i < room; ++i) ended |= report[i] == 0;
  for (size_t i = room; i < room + guard; ++i) behind &= report[i] == 0xA5A5;
  ECHECK(ended);
  ECHECK(behind);
  if (answer != 0 || !ended) {
    free(report);
    return;
  }
  char blocks[256], openEnd[64];
  const int sound = WalkReport(report, blocks, sizeof blocks, openEnd, sizeof openEnd);
  ECHECK(sound);
  if (strcmp(blocks, row->Blocks) != 0) fprintf(stderr, "    blocks \"%s\"\n", blocks);
  ECHECK(strcmp(blocks, row->Blocks) == 0);
  if (strcmp(openEnd, row->OpenEnd) != 0) fprintf(stderr, "    block open at the end \"%s\"\n", openEnd);
  ECHECK(strcmp(openEnd, row->OpenEnd) == 0);
  if (row->Report == kUserTransfer) ECHECK(U16Len(report) > 4 && report[0] == u'U' && report[3] == u'=');
  free(report);
}

/* ---- The walk's own cases ---------------------------------------------------- */

/* Texts the walk takes and refuses, so that a report it passes is one of
 * the form the header gives. */
static void CheckTheWalk(void) {
  static const struct {
    const char16_t* Text;
    int Sound;
    const char* Blocks;
    const char* OpenEnd;
  } kCases[] = {
      {u"CN=A\r\nSN=01", 1, "", ""},
      {u"CN=\r\nSN=01", 1, "", ""},
      {u"PKey=\r\n0440 9252\r\nAB\r\n\r\nThmb=00", 1, "PKey", ""},
      {u"CRLDp=\r\n URL=http://x/y.crl\r\n\r\nPKey=\r\n04\r\n\r\n", 1, "CRLDp PKey", ""},
      {u"PKey=\r\n04\r\n\r\nCertSign=\r\nB758 749B", 1, "PKey CertSign", "CertSign"},
      {u"CertSign=\r\n  e4:ad:\n  46:00\n", 1, "CertSign", "CertSign"},
      {u"CN=A\r\n\r\nSN=01", 0, "", ""},
      {u"CN=A\r\nno name here", 0, "", ""},
      {u"PKey=\r\n\r\nSN=01", 0, "", ""},
      {u"SN=01\r\nPKey=", 0, "", ""},
      {u"=value", 0, "", ""},
      {u" URL=http://x", 0, "", ""},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    char blocks[64], openEnd[64];
    const int sound = WalkReport(kCases[i].Text, blocks, sizeof blocks, openEnd, sizeof openEnd);
    if (sound != kCases[i].Sound) fprintf(stderr, "walk case %zu\n", i);
    CHECK(sound == kCases[i].Sound);
    if (sound) {
      CHECK(strcmp(blocks, kCases[i].Blocks) == 0);
      CHECK(strcmp(openEnd, kCases[i].OpenEnd) == 0);
    }
  }
}

/* ---- Main -------------------------------------------------------------------- */

static int MakeCertificates(void) {
  char command[2048];
  snprintf(command, sizeof command,
           "cd '%s' && openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes"
           " -keyout gost.key -subj '/CN=Report User/O=Bank' -days 30"
           " -addext 'crlDistributionPoints=URI:http://ca.example/ca.crl' -out gost.pem >sh.log 2>&1"
           " && openssl x509 -in gost.pem -outform DER -out gost.cer >>sh.log 2>&1"
           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj '/CN=Rsa User/O=Bank'"
           " -days 30 -out rsa.pem >>sh.log 2>&1",
           gHome);
  return system(command) == 0;
}

int main(void) {
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_host_contracts_", CX_TEMP_ON_DISK)) return 2;
  /* The CryptoAPI stand-in keeps its containers in the home. */
  setenv("CX_CAPI_HOME", Join(gHome, "/capi"), 1);
  if (chdir(gHome) != 0 || !MakeCertificates()) {
    fprintf(stderr, "no certificates:\n");
    if (system(Join("cat >&2 ", Join(gHome, "/sh.log"))) != 0) fprintf(stderr, "no log\n");
    CxRemoveTempFolder(gHome);
    return 2;
  }
  if (!LoadBuildDispatcher()) {
    CxRemoveTempFolder(gHome);
    return 2;
  }
  CheckTheWalk();
  for (size_t i = 0; i < sizeof kEngines / sizeof kEngines[0]; ++i) {
    const TEngineRow* row = &kEngines[i];
    gEngineName = row->Name;
    CxhubEngine* e = FN(InitCryptoEngine)(row->Type);
    ECHECK(e != NULL);
    if (e == NULL) continue;
    if (row->Setting) ECHECK(SetParam(e, row->Setting, row->Value));
    CheckUpdateWithoutUID(e, row);
    CheckDecodeWithoutUID(e, row);
    CheckParamInfo(e, row);
    CheckReport(e, row);
    FN(DoneCryptoEngine)(e);
  }
  if (chdir("/") != 0) return 2;
  CxRemoveTempFolder(gHome);
  return CheckSummary();
}
