/* A host written in C driving the CryptoAPI engine ("Ms Crypto API 2.0"
 * and "CryptoPro CSP/1.1") through the dispatcher's exports only. Each mode
 * runs in a process of its own (the engine's provider lists and wrapper
 * cache are process-wide):
 *   basic      parameters, their descriptions, limits and error texts
 *   fixed      crypt32 cannot be loaded: the fixed lists, and 63
 *   noadvapi   advapi32 cannot be loaded: 62
 *   standin    the stand-in's lists, hashing against openssl, random bytes,
 *              the wrapper cache, OID registration, an unknown provider
 *   cpro94     the CryptoPro flavour falls back to the GOST R 34.10-94
 *              provider (providers.conf of $CX_CAPI_HOME)
 *   nooptional without the optional entries the fixed table leads to the
 *              GOST R 34.10-94 provider too
 *   incomplete a library without a mandatory entry: 64
 *   reports    certificate reports by file and by UID and the current UID
 *              over folders of openssl's certificates
 *   objects    certificates, CRLs and reports through Import and ExportObject
 * Arguments: the mode, then optionally the dispatcher to load. Prints one
 * line per failed check and "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "../../support/c_host.h"
#include "../../support/temp_folder.h"
#include "capi_host_home.h"

static const char16_t kCapi[] = u"Ms Crypto API 2.0";
static const char16_t kCpro[] = u"CryptoPro CSP/1.1";

/* ---- UTF-16 helpers ---- */
static size_t U16Len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
static int U16Same(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
static int U16EndsWith(const char16_t* s, const char16_t* tail) {
  const size_t n = U16Len(s), m = U16Len(tail);
  return n >= m && U16Same(s + n - m, tail);
}

/* ---- Debug lines ---- */
static int gCreateLines;
static char16_t gLastFinish[512];
/* The lines of the library's unload: S start, D a wrapper destroyed, E end,
 * F finish, in the order seen. */
static char gUnload[64];
static void NoteUnload(char c) {
  const size_t n = strlen(gUnload);
  if (n + 1 < sizeof gUnload) {
    gUnload[n] = c;
    gUnload[n + 1] = 0;
  }
}
static void CX_STDCALL OnDebug(const char16_t* aText) {
  if (getenv("CAPI_HOST_TRACE")) { for (const char16_t* t = aText; *t; ++t) fputc(*t < 128 ? (int)*t : 63, stderr); fputc(10, stderr); }
  if (U16Same(aText, u"CAPI(CA) Destroy start!")) NoteUnload('S');
  if (U16Same(aText, u"CryptoAPI20_DLL.Destroy (unload library)!")) NoteUnload('D');
  if (U16Same(aText, u"CAPI(CA) Destroy end!")) NoteUnload('E');
  if (U16Same(aText, u"CAPI finish")) NoteUnload('F');
  if (U16StartsWith(aText, u"GetCryptoAPI - Create new TCryptoAPI20_DLL by Criteria=")) ++gCreateLines;
  if (U16StartsWith(aText, u"CryptoAPI20_DLL.Create - Finish ")) {
    size_t n = U16Len(aText);
    if (n > 511) n = 511;
    memcpy(gLastFinish, aText, n * sizeof(char16_t));
    gLastFinish[n] = 0;
  }
}

/* The parameter table as the host sees it. */
static const struct {
  const char16_t* Name;
  const char16_t* Default;
} kParams[46] = {
    {u"Crypto Provider", u""},
    {u"User UID (Common name)", u""},
    {u"User certificate file", u"A:\\Self.cer"},
    {u"CA certificates dir", u"A:\\CA"},
    {u"Abonents cerificates dir", u"A:\\ABONENT"},
    {u"Hash Algorithm", u"GOST_R3411"},
    {u"Encrypt Algorithm", u"GOST_28147"},
    {u"Encrypt for UID", u"Test"},
    {u"Key request time out", u"60"},
    {u"Last operation key time out", u"5"},
    {u"Key gen - Key Length", u"1024"},
    {u"Key gen - Common name", u"New"},
    {u"Key gen - e-mail", u"user@example.com"},
    {u"Key gen - Company", u"New User Company"},
    {u"Key gen - Department", u"New User Department"},
    {u"Key gen - City", u"New User City"},
    {u"Key gen - State", u"New User State"},
    {u"Key gen - Country/Region", u"RU"},
    {u"Key gen - Request filename", u"A:\\new.req"},
    {u"Key gen - Request Type", u"CP_GOST_R3411_R3410"},
    {u"Key gen - Expire period", u"365"},
    {u"User UID Location", u"CN"},
    {u"Container Name Location", u""},
    {u"CRL dir", u""},
    {u"Key Usage OIDs", u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},
    {u"Secret Key Usage Types", u""},
    {u"Include signer cert in sign", u""},
    {u"Key gen - Exportable key", u""},
    {u"Secret key cash method", u""},
    {u"Key gen - Title", u""},
    {u"Key gen - OGRN", u""},
    {u"Key gen - SNILS", u""},
    {u"Key gen - INN", u""},
    {u"Use hardware digest", u""},
    {u"Key gen - OGRNIP", u""},
    {u"Verify certificate on sign", u"Yes"},
    {u"Key gen - Street", u""},
    {u"Key gen - FIO", u""},
    {u"Key gen - SurName", u""},
    {u"Key gen - Request Validity", u""},
    {u"Key gen - Request PKey Validity", u""},
    {u"Key gen - Request Blank Karty", u""},
    {u"Key gen - Request Template Name", u""},
    {u"Key gen - GivenName", u""},
    {u"Key gen - SMIME Capabilities", u""},
    {u"Token ID", u""},
};

static const char16_t kFixedProviders[] =
    u"Crypto-Pro Cryptographic Service Provider\r\nMicrosoft Base Cryptographic Provider v1.0\r\n"
    u"Microsoft Enhanced Cryptographic Provider v1.0\r\nMicrosoft Strong Cryptographic Provider\r\n"
    u"Dekart RSA Cryptographic Provider v1.0\r\nAvest CSP Base Demo\r\nAvest CSP Base\r\n"
    u"Avest CSP\r\nAvest CSP Bel\r\nAvest CSP Bel Pro";

/* GetParamInfo into a buffer of 4096 characters: the result; type and
 * length through the pointers. */
static char16_t gInfo[4096];
static int32_t Info(CxhubEngine* e, int32_t n, int32_t* type, int32_t* len) {
  *type = -1;
  *len = 4096;
  memset(gInfo, 0, sizeof gInfo);
  return FN(GetParamInfo)(e, n, type, gInfo, len);
}

static void ErrorText(CxhubEngine* e, int32_t code, char16_t* out) {
  memset(out, 0xAB, 256 * sizeof(char16_t));
  FN(GetCryptoErrorString)(e, code, out);
}

static void Basic(void) {
  CHECK(FN(GetCryptoEngineStatus)(kCapi) == 1);
  CHECK(FN(GetCryptoEngineStatus)(kCpro) == 1);
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CxhubEngine* p = FN(InitCryptoEngine)(kCpro);
  CHECK(e != NULL && p != NULL);
  if (!e || !p) return;

  /* Names and defaults: 46 in the full engine; the CryptoPro flavour lacks
   * "Crypto Provider" and "Key gen - Key Length". */
  CHECK(FN(GetCryptoParamNumber)(e) == 46);
  CHECK(FN(GetCryptoParamNumber)(p) == 44);
  char16_t text[1100];
  int shown = 0;
  for (int i = 0; i < 46; ++i) {
    FN(GetCryptoParamName)(e, i + 1, text);
    int ok = U16Same(text, kParams[i].Name);
    FN(GetCryptoParamValue)(e, i + 1, text);
    ok = ok && U16Same(text, kParams[i].Default);
    if (i != 0 && i != 10) {
      FN(GetCryptoParamName)(p, ++shown, text);
      ok = ok && U16Same(text, kParams[i].Name);
      FN(GetCryptoParamValue)(p, shown, text);
      ok = ok && U16Same(text, kParams[i].Default);
    }
    if (!ok) fprintf(stderr, "parameter %d differs\n", i + 1);
    CHECK(ok);
  }
  CHECK(shown == 44);

  /* Descriptions. */
  int32_t type, len;
  CHECK(Info(e, 0, &type, &len) == CX_CAPI_NO_SUCH_PARAM);
  CHECK(Info(e, 46, &type, &len) == CX_CAPI_NO_SUCH_PARAM);
  CHECK(Info(e, 47, &type, &len) == CX_CAPI_NO_SUCH_PARAM);
  CHECK(Info(p, 0, &type, &len) == CX_CAPI_NO_SUCH_PARAM);
  CHECK(Info(p, 44, &type, &len) == CX_CAPI_NO_SUCH_PARAM);
  CHECK(Info(p, 45, &type, &len) == CX_CAPI_NO_SUCH_PARAM);
  CHECK(Info(e, 27, &type, &len) == 0 && type == 3 && len == 0);   /* include signer cert */
  CHECK(Info(e, 36, &type, &len) == 0 && type == 3 && len == 0);   /* verify on sign */
  CHECK(Info(e, 2, &type, &len) == 0 && type == 2 && len == 4 && U16Same(gInfo, u"255"));
  CHECK(Info(e, 9, &type, &len) == 0 && type == 1 && U16Same(gInfo, u"0..2147483640"));
  CHECK(Info(e, 22, &type, &len) == 0 && type == 7 &&
        U16Same(gInfo, u"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"));
  CHECK(Info(e, 26, &type, &len) == 0 && type == 8 &&
        U16StartsWith(gInfo, u"DigitalSignature\r\nNonRepudiation\r\n"));
  CHECK(Info(e, 40, &type, &len) == 0 && type == 2 && U16Same(gInfo, u"37"));
  /* Size query, short buffer (nothing written), exact buffer. */
  len = 0;
  CHECK(FN(GetParamInfo)(e, 24, &type, NULL, &len) == 0 && len == 6 && type == 11);
  char16_t small[8];
  for (int i = 0; i < 8; ++i) small[i] = u'#';
  len = 5;
  CHECK(FN(GetParamInfo)(e, 24, &type, small, &len) == CX_CAPI_BAD_POINTER_OR_LENGTH && len == 6);
  CHECK(small[0] == u'#');
  len = 6;
  CHECK(FN(GetParamInfo)(e, 24, &type, small, &len) == 0 && len == 6 && U16Same(small, u"*.crl"));
  /* The flavour: its number 10 is "Key gen - Common name", 9 "Last
   * operation key time out", 1 "User UID (Common name)". */
  FN(GetCryptoParamName)(p, 10, text);
  CHECK(U16Same(text, u"Key gen - Common name"));
  CHECK(Info(p, 10, &type, &len) == 0 && type == 2 && U16Same(gInfo, u"255"));
  CHECK(Info(p, 9, &type, &len) == 0 && type == 1 && U16Same(gInfo, u"0..2147483640"));
  CHECK(Info(p, 25, &type, &len) == 0 && type == 3 && len == 0);

  /* Limits. */
  CHECK(FN(GetMaxSignatureLength)(e) == 6144);
  CHECK(FN(GetMaxEncodeAddition)(e) == 5120);
  CHECK(FN(GetMaxSignAddition)(e) == 7168);
  CHECK(FN(GetMaxPublicKeyTransferSize)(e) == 41992);
  CHECK(FN(GetMaxReportSize)(e) == 4096);
  CHECK(FN(GetMaxAdditionEx)(e, u"a;b;") == 7168);
  CHECK(FN(GetMaxAdditionEx)(e, u"") == 5120);
  CHECK(FN(GetMaxAdditionEx)(p, u"a") == 5120);

  /* Error texts, cut to 255 characters with a zero. */
  char16_t err[256];
  ErrorText(e, 1, err);
  CHECK(U16Same(err, u"Библиотека не загружена"));
  ErrorText(e, 13, err);
  CHECK(U16Same(err, u"Параметр Key Length может принимать значения 1024 или 512"));
  ErrorText(e, 23, err);
  CHECK(U16Same(err, u"В функцию передан нулевой указатель, или данные заведомо неверной длины."));
  ErrorText(e, 61, err);
  CHECK(U16Same(err, u"Отсутствует настроечный параметр с заданным номером."));
  ErrorText(p, 64, err);
  CHECK(U16Same(err, u"Библиотеки advapi32.dll, crypt32.dll не содержат всех необходимых для "
                     u"корректной работы функций."));
  ErrorText(e, 84, err);
  CHECK(U16Same(err, u"Ошибка чтения серийного номера USB-токена."));
  ErrorText(e, 99, err);
  CHECK(U16Same(err, u"Неверный пароль, либо контейнер секретных ключей испорчен"));
  ErrorText(e, 5000, err);
  CHECK(U16EndsWith(err, u"Неизвестная ошибка 5000"));
  ErrorText(e, -7, err);
  CHECK(U16EndsWith(err, u"Неизвестная ошибка -7"));
  ErrorText(e, 0, err); /* the system's text for a code without one of its own */
  CHECK(U16Same(err, u"The operation completed successfully."));

  FN(DoneCryptoEngine)(p);
  FN(DoneCryptoEngine)(e);
}

/* crypt32 cannot be loaded: every list is the fixed one, and the engine
 * refuses to work with 63. */
static void Fixed(void) {
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return;
  int32_t type, len;
  CHECK(Info(e, 1, &type, &len) == 0 && type == 6 && U16Same(gInfo, kFixedProviders) &&
        len == (int32_t)U16Len(kFixedProviders) + 1);
  CHECK(Info(e, 6, &type, &len) == 0 && type == 6 &&
        U16Same(gInfo, u"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5"));
  CHECK(Info(e, 7, &type, &len) == 0 && type == 6 &&
        U16Same(gInfo, u"GOST_28147\r\nRC2CBC\r\nRC4\r\nDESCBC"));
  CHECK(Info(e, 20, &type, &len) == 0 && type == 6 &&
        U16Same(gInfo, u"CP_GOST_R3411_R3410\r\nRSA_MD5RSA\r\nRSA_SHA1RSA\r\nX957_SHA1DSA"));
  CHECK(Info(e, 25, &type, &len) == 0 && type == 2 && U16Same(gInfo, u"255"));
  uint8_t hash[64];
  int32_t size = sizeof hash;
  CHECK(FN(HashData)(e, "abc", 3, 0, hash, &size) == CX_CAPI_CRYPT32_NOT_LOADED);
  int32_t n = 16;
  CHECK(FN(ExportObject)(e, 26, NULL, 0, 0, hash, &n) == CX_CAPI_CRYPT32_NOT_LOADED);
  FN(DoneCryptoEngine)(e);
}

static void NoAdvapi(void) {
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return;
  uint8_t hash[64];
  int32_t size = sizeof hash;
  CHECK(FN(HashData)(e, "abc", 3, 0, hash, &size) == CX_CAPI_ADVAPI32_NOT_LOADED);
  CHECK(FN(RegisterOIDInfo)(e, u"1.2.3.4", u"Test") == CX_CAPI_ADVAPI32_NOT_LOADED);
  FN(DoneCryptoEngine)(e);
}

/* ---- Stand-in modes ---- */
/* A fresh CryptoAPI home for the stand-in, with providers.conf when given. */
static void MakeHome(const char* providersConf) {
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_capi_host_", CX_TEMP_ON_DISK)) {
    perror("cannot make the home");
    exit(2);
  }
  setenv("CX_CAPI_HOME", gHome, 1);
  if (providersConf)
    WriteFileBytes(Join(gHome, "/providers.conf"), providersConf, strlen(providersConf));
}

/* The digest openssl gives for the file: its length, 0 on failure. */
static size_t OpensslDigest(const char* args, const char* file, uint8_t* out, size_t cap) {
  char cmd[600];
  snprintf(cmd, sizeof cmd, "openssl dgst %s -binary '%s' 2>/dev/null", args, file);
  FILE* f = popen(cmd, "r");
  if (!f) return 0;
  const size_t n = fread(out, 1, cap, f);
  return pclose(f) == 0 ? n : 0;
}

static void ToHex(const uint8_t* d, size_t n, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 15];
  }
  out[2 * n] = 0;
}

static void ToBase64(const uint8_t* d, size_t n, char* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)d[i] << 16;
    if (i + 1 < n) v |= (uint32_t)d[i + 1] << 8;
    if (i + 2 < n) v |= d[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  out[o] = 0;
}

/* Our hash of the data in the three output forms against openssl's. */
static void CheckHash(CxhubEngine* e, const uint8_t* data, uint32_t n, const char* opensslArgs) {
  const char* file = Join(gHome, "/data.bin");
  WriteFileBytes(file, data, n);
  uint8_t expected[64];
  const size_t len = OpensslDigest(opensslArgs, file, expected, sizeof expected);
  CHECK(len > 0);
  uint8_t raw[64];
  int32_t size = sizeof raw;
  CHECK(FN(HashData)(e, data, n, 0, raw, &size) == 0 && (size_t)size == len &&
        memcmp(raw, expected, len) == 0);
  char want[140], got[140];
  ToHex(expected, len, want);
  size = sizeof got;
  memset(got, 0, sizeof got);
  CHECK(FN(HashData)(e, data, n, 2, got, &size) == 0 && (size_t)size == 2 * len &&
        strcmp(got, want) == 0);
  ToBase64(expected, len, want);
  size = sizeof got;
  memset(got, 0, sizeof got);
  CHECK(FN(HashData)(e, data, n, 1, got, &size) == 0 && (size_t)size == strlen(want) &&
        strcmp(got, want) == 0);
}

static int32_t Hash(CxhubEngine* e) {
  uint8_t raw[64];
  int32_t size = sizeof raw;
  return FN(HashData)(e, "abc", 3, 0, raw, &size);
}

static void StandIn(void) {
  MakeHome(NULL);
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return;

  /* The stand-in's lists. */
  int32_t type, len;
  CHECK(Info(e, 1, &type, &len) == 0 && type == 7 &&
        U16Contains(gInfo, u"Microsoft Base Cryptographic Provider v1.0\r\n") &&
        U16Contains(gInfo, u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"));
  CHECK(Info(e, 6, &type, &len) == 0 && type == 7 && U16Contains(gInfo, u" (1.2.643.2.2.9)"));
  CHECK(Info(e, 7, &type, &len) == 0 && type == 7 && U16Contains(gInfo, u" (1.2.643.2.2.21)"));
  CHECK(Info(e, 25, &type, &len) == 0 && type == 8 && U16Contains(gInfo, u" (1.3.6.1.5.5.7.3.2)"));
  /* Registered now, the OID stays out of the list already filled. */
  CHECK(FN(RegisterOIDInfo)(e, u"1.2.643.9.9.9", u"Host test usage") == 0);
  CHECK(Info(e, 25, &type, &len) == 0 && type == 8 && !U16Contains(gInfo, u"1.2.643.9.9.9"));

  /* Hashing: the default GOST R 34.11-94 and SHA-1, 1 to 65536 bytes. */
  static uint8_t data[65536];
  uint32_t x = 12345;
  for (size_t i = 0; i < sizeof data; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = (uint8_t)(x >> 16);
  }
  static const uint32_t kSizes[] = {1, 2, 31, 32, 33, 64, 1000, 65535, 65536};
  for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i)
    CheckHash(e, data, kSizes[i], "-engine gost -md_gost94");
  uint8_t raw[64];
  int32_t size = 0;
  CHECK(FN(HashData)(e, data, 10, 0, NULL, &size) == 0 && size == 32);
  size = 31;
  raw[0] = 0x5A;
  CHECK(FN(HashData)(e, data, 10, 0, raw, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 32 &&
        raw[0] == 0x5A);
  size = 64;
  CHECK(FN(HashData)(e, data, 10, 2, raw, &size) == 0 && size == 64);
  size = 63;
  CHECK(FN(HashData)(e, data, 10, 2, raw, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 64);
  size = sizeof raw;
  CHECK(FN(HashData)(e, NULL, 0, 0, raw, &size) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(FN(HashData)(e, data, 0, 0, raw, &size) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  SetParam(e, 6, u"SHA1");
  for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i)
    CheckHash(e, data, kSizes[i], "-sha1");
  SetParam(e, 6, u"Unknown hash (1.3.14.3.2.26)"); /* an OID in parentheses */
  CheckHash(e, data, 100, "-sha1");
  /* A hash the library does not know: its code, read from the thread's
   * last error the library set, with the system's text for it. */
  SetParam(e, 6, u"No such hash (1.2.3.4.5)");
  size = sizeof raw;
  const int32_t bad = FN(HashData)(e, data, 10, 0, raw, &size);
  CHECK(bad == (int32_t)0x80091002u); /* CRYPT_E_UNKNOWN_ALGO */
  char16_t badText[256];
  ErrorText(e, bad, badText);
  CHECK(badText[0] != 0 && !U16Contains(badText, u"Неизвестная ошибка"));
  SetParam(e, 6, u"");
  size = sizeof raw;
  CHECK(FN(HashData)(e, data, 10, 0, raw, &size) == CX_CAPI_BAD_HASH_ALGORITHM);
  SetParam(e, 6, u"GOST_R3411");

  /* Random bytes: ExportObject data type 26. */
  uint8_t r1[32], r2[32], zero[32];
  memset(r1, 0, sizeof r1);
  memset(r2, 0, sizeof r2);
  memset(zero, 0, sizeof zero);
  int32_t n = 32;
  CHECK(FN(ExportObject)(e, 26, NULL, 0, 0, r1, &n) == 0 && n == 32);
  CHECK(FN(ExportObject)(e, 26, NULL, 0, 0, r2, &n) == 0 && n == 32);
  CHECK(memcmp(r1, r2, 32) != 0 && memcmp(r1, zero, 32) != 0);
  n = 0;
  CHECK(FN(ExportObject)(e, 26, NULL, 0, 0, r1, &n) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  n = -5;
  CHECK(FN(ExportObject)(e, 26, NULL, 0, 0, r1, &n) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  n = 32;
  CHECK(FN(ExportObject)(e, 26, NULL, 0, 0, NULL, &n) == CX_CAPI_BAD_POINTER_OR_LENGTH);

  /* The wrapper cache: one creation for equal settings, another for a
   * changed "CRL dir", none for a UID differing in letter case only. */
  CxhubEngine* a = FN(InitCryptoEngine)(kCapi);
  CxhubEngine* b = FN(InitCryptoEngine)(kCapi);
  CHECK(a != NULL && b != NULL);
  if (a && b) {
    SetParam(a, 2, u"Ivanov");
    SetParam(b, 2, u"Ivanov");
    const int before = gCreateLines;
    CHECK(Hash(a) == 0 && Hash(b) == 0);
    CHECK(gCreateLines == before + 1);
    SetParam(b, 24, u"/tmp/crl");
    CHECK(Hash(b) == 0 && Hash(a) == 0);
    CHECK(gCreateLines == before + 2);
    SetParam(b, 24, u"");
    SetParam(b, 2, u"IVANOV");
    CHECK(Hash(b) == 0);
    CHECK(gCreateLines == before + 2);
    FN(DoneCryptoEngine)(b);
    FN(DoneCryptoEngine)(a);
  }

  /* A provider that is not installed: 9, every time (never cached). */
  SetParam(e, 1, u"No Such Provider");
  const int before = gCreateLines;
  CHECK(Hash(e) == CX_CAPI_PROVIDER_NOT_FOUND);
  CHECK(Hash(e) == CX_CAPI_PROVIDER_NOT_FOUND);
  CHECK(gCreateLines == before + 2);
  char16_t err[256];
  ErrorText(e, CX_CAPI_PROVIDER_NOT_FOUND, err);
  CHECK(U16Same(err, u"Указанный крипто-провайдер не найден"));
  SetParam(e, 1, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
  CHECK(Hash(e) == 0);
  FN(DoneCryptoEngine)(e);

  /* Unloading the dispatcher unloads the engine library: its cached
   * wrappers go between the first two of its three lines. */
  memset(gUnload, 0, sizeof gUnload);
  CHECK(dlclose(gLib) == 0);
  gLib = NULL;
  /* Five wrappers: the default settings with and without the validity
   * check, two "CRL dir" settings, the GOST R 34.10-2001 provider. */
  CHECK(strcmp(gUnload, "SDDDDDEF") == 0);
  RemoveHome();
}

/* The CryptoPro flavour ends with the GOST R 34.10-94 provider. */
static const char16_t kFinish94[] =
    u"CryptoAPI20_DLL.Create - Finish FProviderName=Crypto-Pro GOST R 34.10-94 Cryptographic "
    u"Service Provider, FProviderType=71, FIsAllFunctionInited=";

static void Cpro94(int withConf) {
  MakeHome(withConf ? "Crypto-Pro Cryptographic Service Provider;0\n"
                      "Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider;71;gost2001\n"
                    : NULL);
  CxhubEngine* p = FN(InitCryptoEngine)(kCpro);
  CHECK(p != NULL);
  if (p) {
    gLastFinish[0] = 0;
    const int32_t r = Hash(p);
    CHECK(U16StartsWith(gLastFinish, kFinish94));
    if (withConf) CHECK(r == 0 && U16EndsWith(gLastFinish, u"=True"));
    FN(DoneCryptoEngine)(p);
  }
  RemoveHome();
}

static void Incomplete(void) {
  MakeHome(NULL);
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (e) {
    CHECK(Hash(e) == CX_CAPI_ENTRY_POINTS_MISSING);
    FN(DoneCryptoEngine)(e);
  }
  RemoveHome();
}

/* Runs a shell command in the home; false when it fails. */
static int InHome(const char* command) {
  char cmd[2048];
  snprintf(cmd, sizeof cmd, "cd '%s' && (%s) >/dev/null 2>&1", gHome, command);
  return system(cmd) == 0;
}

/* The SHA-1 fingerprint openssl prints for the file, as 40 hex digits. */
static void OpensslThumbprint(const char* file, char* out) {
  char cmd[600], line[256] = {0};
  snprintf(cmd, sizeof cmd, "openssl x509 -inform DER -in '%s' -noout -fingerprint -sha1 2>/dev/null", file);
  FILE* f = popen(cmd, "r");
  size_t o = 0;
  if (f && fgets(line, sizeof line, f))
    for (const char* c = strchr(line, '='); c && *c && o < 40; ++c)
      if ((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F')) out[o++] = *c;
  out[o] = 0;
  if (f) pclose(f);
}

static int U16EndsWithAscii(const char16_t* s, const char* tail) {
  const size_t n = U16Len(s), m = strlen(tail);
  if (n < m) return 0;
  for (size_t i = 0; i < m; ++i)
    if (s[n - m + i] != (unsigned char)tail[i]) return 0;
  return 1;
}

/* The CA of the report and object modes in ca/ of the home, the same in
 * every run. */
static int MakeCA(void) {
  return CachedSh("mkdir ca && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes"
                  " -keyout ca.key -subj '/O=Bank/CN=Root CA' -days 30"
                  " -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer");
}

/* Reports by file and by UID: the stores built from the folders put the CA
 * into the user's "ROOT", also when the report is the engine's first call,
 * so a certificate that openssl verifies against the CA folder reports
 * CheckRes=0 from the start; Export 14 as a fresh engine's first call. */
static void Reports(void) {
  MakeHome(NULL);
  CHECK(MakeCA());
  CHECK(InHome("mkdir ab && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes"
               " -keyout u.key -subj '/CN=First/CN=Second/OU=One/OU=Two' -out u.csr"
               " && openssl x509 -engine gost -req -in u.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x83"
               " -days 10 -outform DER -out ab/u.cer"));
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return;
  SetParam(e, 3, u" ");
  SetParam(e, 4, JoinU16(gHome, "/ca"));
  SetParam(e, 5, JoinU16(gHome, "/ab"));
  SetParam(e, 22, u"CN");
  SetParam(e, 23, u"CN");
  static char16_t report[4097];
  char thumb[48], tail[80];
  OpensslThumbprint(Join(gHome, "/ab/u.cer"), thumb);
  CHECK(strlen(thumb) == 40);

  /* The first call of the engine: the chain is complete, as openssl says. */
  CHECK(InHome("openssl verify -engine gost -CAfile ca/ca.cer ab/u.cer 2>&1 | grep -qx 'ab/u.cer: OK'"));
  snprintf(tail, sizeof tail, "\r\n\r\nThmb=%s\r\nCheckRes=0", thumb);
  CHECK(FN(GetPublicKeyPropertiesByFile)(e, JoinU16(gHome, "/ab/u.cer"), report) == 0);
  CHECK(U16StartsWith(report, u"CN=First\r\nCN=Second\r\nOU=One\r\nOU=Two\r\nSN=0083\r\nICN=Root CA\r\nIO=Bank\r\n"));
  /* openssl x509 -req without extensions writes a version 1 certificate. */
  CHECK(InHome("openssl x509 -inform DER -in ab/u.cer -noout -text | grep -q 'Version: 1 (0x0)'"));
  CHECK(U16Contains(report, u"\r\nCertVer=1\r\nPKeyAlg="));
  CHECK(U16EndsWithAscii(report, tail));
  CHECK(FN(GetPublicKeyPropertiesByFile)(e, JoinU16(gHome, "/missing.cer"), report) == CX_CAPI_READ_CERT_FAILED);

  /* Export 14 as the first call of an engine of other settings (its own
   * wrapper, whose stores nothing has built yet): the same verdict. */
  {
    CxhubEngine* fresh = FN(InitCryptoEngine)(kCapi);
    CHECK(fresh != NULL);
    if (fresh) {
      SetParam(fresh, 2, u"Another user");
      SetParam(fresh, 4, JoinU16(gHome, "/ca"));
      SetParam(fresh, 5, JoinU16(gHome, "/ab"));
      SetParam(fresh, 22, u"CN");
      SetParam(fresh, 23, u"CN");
      static uint8_t der[4096];
      const long n = ReadFileBytes(Join(gHome, "/ab/u.cer"), der, sizeof der);
      static char16_t byBuffer[4097];
      int32_t size = (int32_t)sizeof byBuffer - 2;
      CHECK(n > 0 && FN(ExportObject)(fresh, 14, der, (int32_t)n, 0, byBuffer, &size) == 0);
      byBuffer[size > 0 ? size / 2 : 0] = 0;
      CHECK(U16StartsWith(byBuffer, u"CN=First\r\n") && U16EndsWithAscii(byBuffer, tail));
      FN(DoneCryptoEngine)(fresh);
    }
  }

  /* By UID: the last CN. */
  CHECK(FN(GetPublicKeyProperties)(e, u"Second", report) == 0);
  CHECK(U16StartsWith(report, u"CN=First\r\nCN=Second\r\n") && !U16Contains(report, u"CertVer="));
  CHECK(U16EndsWithAscii(report, tail));
  CHECK(FN(GetPublicKeyProperties)(e, u"First", report) == CX_CAPI_BAD_UID);
  CHECK(FN(GetPublicKeyProperties)(e, u"Second", NULL) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(FN(GetPublicKeyPropertiesByFile)(e, JoinU16(gHome, "/ab/u.cer"), report) == 0);
  CHECK(U16EndsWithAscii(report, tail));

  /* The current UID: none without the user's certificate, then its CN. */
  char16_t uid[256];
  CHECK(FN(GetCurrentUserUID)(e, uid) == CX_CAPI_NO_USER_CERT);
  SetParam(e, 3, JoinU16(gHome, "/ab/u.cer"));
  CHECK(FN(GetCurrentUserUID)(e, uid) == 0 && U16Equals(uid, "Second"));
  CHECK(FN(GetCurrentUserUID)(e, NULL) == CX_CAPI_NO_UID_LOCATION);
  SetParam(e, 22, u"SN");
  CHECK(FN(GetCurrentUserUID)(e, uid) == 0 && U16Equals(uid, "0083"));
  CHECK(FN(RemoveCertificate)(e, u"0083") == CX_CAPI_OWN_CERT_NOT_REMOVABLE);
  CHECK(FN(RemoveCertificate)(e, u"") == CX_CAPI_BAD_POINTER_OR_LENGTH);

  /* A correspondent revoked by the CA: the CRL moves into the CRL folder
   * and the chain check names the revocation, as openssl does. */
  CHECK(InHome("mkdir crl && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes"
               " -keyout v.key -subj '/CN=Peer' -out v.csr"
               " && openssl x509 -engine gost -req -in v.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x84"
               " -days 10 -out v.pem && openssl x509 -in v.pem -outform DER -out ab/v.cer"
               " && touch index.txt && echo 01 > crlnumber"
               " && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\n"
               "default_md=md_gost12_256\\ndefault_crl_days=30\\n' > c.cnf"
               " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -revoke v.pem"
               " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -gencrl -out new.crl"));
  CHECK(InHome("openssl verify -engine gost -crl_check -CAfile ca/ca.cer -CRLfile new.crl v.pem 2>&1 | grep -q 'certificate revoked'"));
  SetParam(e, 22, u"CN");
  SetParam(e, 24, JoinU16(gHome, "/crl"));
  CHECK(FN(IncludeCRL)(e, JoinU16(gHome, "/none.crl")) == CX_CAPI_CRL_FILE_NOT_FOUND);
  CHECK(FN(IncludeCRL)(e, JoinU16(gHome, "/new.crl")) == 0);
  CHECK(!PathExists(Join(gHome, "/new.crl")) && PathExists(Join(gHome, "/crl/crl1.crl")));
  CHECK(FN(GetPublicKeyProperties)(e, u"Peer", report) == 0);
  CHECK(U16EndsWith(report, u"\r\nCheckRes=51\r\nCheckMsg=Ошибка проверки сертификата: Trust for this certificate or one of the certificates in the certificate chain has been revoked."));

  /* Removing the correspondent takes its file and its store entry. */
  CHECK(FN(RemoveCertificate)(e, u"Peer") == 0);
  CHECK(!PathExists(Join(gHome, "/ab/v.cer")) && PathExists(Join(gHome, "/ab/u.cer")));
  CHECK(FN(GetPublicKeyProperties)(e, u"Peer", report) == CX_CAPI_BAD_UID);
  CHECK(FN(GetPublicKeyProperties)(e, u"Second", report) == 0);

  /* Correspondents by file: the copy takes the UID's name (a free one when
   * taken) and older files of the UID become ".old"; a UID that names a
   * path keeps only its last component. */
  CHECK(InHome("for s in 90:Pal 91:Pal '92:..\\/Evil Seven'; do n=${s%%:*}; openssl req -engine gost -new"
               " -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout p.key -subj \"/CN=${s#*:}\" -out p.csr"
               " && openssl x509 -engine gost -req -in p.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x$n"
               " -days 10 -outform DER -out p$n.cer || exit 1; done"));
  CHECK(FN(IncludePublicKey)(e, JoinU16(gHome, "/p90.cer")) == 0);
  CHECK(PathExists(Join(gHome, "/ab/Pal.cer")));
  CHECK(FN(IncludePublicKey)(e, JoinU16(gHome, "/p91.cer")) == 0);
  CHECK(PathExists(Join(gHome, "/ab/Pal0.cer")) && PathExists(Join(gHome, "/ab/Pal.old")) &&
        !PathExists(Join(gHome, "/ab/Pal.cer")));
  CHECK(FN(GetPublicKeyProperties)(e, u"Pal", report) == 0 && U16Contains(report, u"\r\nSN=0091\r\n"));
  CHECK(InHome("openssl x509 -inform DER -in p92.cer -noout -subject | grep -q 'CN = ../Evil Seven'"));
  CHECK(FN(IncludePublicKey)(e, JoinU16(gHome, "/p92.cer")) == 0);
  CHECK(PathExists(Join(gHome, "/ab/Evil Seven.cer")) && !PathExists(Join(gHome, "/Evil Seven.cer")));
  CHECK(FN(IncludePublicKey)(e, JoinU16(gHome, "/none.cer")) == CX_CAPI_READ_CERT_FAILED);

  /* A TLS client certificate described by the host: the UID from its
   * subject, else the store's certificate of its serial. */
  static const char16_t kIdent[] = u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:O=Bank, CN=Pal\r\n"
                                   u"CERT_ISSUER:CN=Root CA\r\nCERT_SERIALNUMBER:00-83\r\n";
  CHECK(FN(GetUIDByCertIdent)(e, kIdent, uid) == 0 && U16Equals(uid, "Pal"));
  CHECK(FN(GetUIDByCertIdent)(e, u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:CN=Pal\r\nCERT_SERIALNUMBER:83\r\n",
                              uid) == CX_CAPI_BAD_PARAMETERS);
  SetParam(e, 22, u"O");
  CHECK(FN(GetUIDByCertIdent)(e, kIdent, uid) == 0 && U16Equals(uid, "Bank"));
  SetParam(e, 22, u"SN");
  CHECK(FN(GetUIDByCertIdent)(e, kIdent, uid) == 0 && U16Equals(uid, "0083"));
  SetParam(e, 22, u"OU");
  CHECK(FN(GetUIDByCertIdent)(e, kIdent, uid) == 0 && U16Equals(uid, "Two")); /* the last OU */
  SetParam(e, 22, u"CN");
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* The UTF-16 text of a byte answer (characters = bytes / 2). */
static int U16BytesContain(const void* data, int32_t size, const char16_t* part) {
  static char16_t text[8192];
  const size_t n = size > 0 ? (size_t)size / 2 : 0;
  if (n >= sizeof text / sizeof text[0]) return 0;
  memcpy(text, data, n * 2);
  text[n] = 0;
  return U16Contains(text, part);
}

/* Import and ExportObject of certificates, CRLs and reports. */
static void Objects(void) {
  MakeHome(NULL);
  CHECK(MakeCA());
  CHECK(InHome("mkdir ab crl && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes"
               " -keyout u.key -subj '/CN=Self' -out u.csr"
               " && openssl x509 -engine gost -req -in u.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x83"
               " -days 10 -out self.pem"
               " && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout e.key"
               " -subj '/CN=..\\/Evil Seven' -out e.csr"
               " && openssl x509 -engine gost -req -in e.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x92"
               " -days 10 -out evil.pem && openssl x509 -in evil.pem -outform DER -out evil.der"
               " && openssl x509 -in self.pem -outform DER -out self.der"
               " && touch index.txt && echo 07 > crlnumber"
               " && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\n"
               "default_md=md_gost12_256\\ndefault_crl_days=30\\n' > c.cnf"
               " && openssl x509 -engine gost -req -in u.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x95"
               " -days 10 -out gone.pem"
               " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -revoke gone.pem"
               " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -gencrl -out crl/a.crl"
               " && openssl crl -in crl/a.crl -outform DER -out a.der"));
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return;
  SetParam(e, 3, JoinU16(gHome, "/self.pem"));
  SetParam(e, 4, JoinU16(gHome, "/ca"));
  SetParam(e, 5, JoinU16(gHome, "/ab"));
  SetParam(e, 22, u"CN");
  SetParam(e, 23, u"CN");
  SetParam(e, 24, JoinU16(gHome, "/crl"));
  static uint8_t out[16384];
  int32_t size = 0;

  /* The two 4-byte flags answer a short room differently. */
  size = 3;
  CHECK(FN(ExportObject)(e, 8, NULL, 0, 0, out, &size) == CX_CAPI_BAD_POINTER_OR_LENGTH && size == 4);
  size = 3;
  CHECK(FN(ExportObject)(e, 13, NULL, 0, 0, out, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 4);
  size = 0;
  CHECK(FN(ExportObject)(e, 13, NULL, 0, 0, NULL, &size) == 0 && size == 4);
  int32_t flag = 0;
  size = 4;
  CHECK(FN(ExportObject)(e, 8, NULL, 0, 0, &flag, &size) == 0 && flag == 1);
  /* The abonents folder exists: 0; "MY" is no folder: 1. */
  size = 4;
  CHECK(FN(ExportObject)(e, 17, NULL, 0, 0, &flag, &size) == 0 && flag == 0);
  SetParam(e, 5, u"MY");
  CHECK(FN(ExportObject)(e, 17, NULL, 0, 0, &flag, &size) == 0 && flag == 1);
  SetParam(e, 5, JoinU16(gHome, "/ab"));

  /* Export 1: the own certificate as PEM with CR LF and 76-character lines,
   * without a zero byte, the same base64 as openssl's. */
  size = 0;
  CHECK(FN(ExportObject)(e, 1, (void*)u"Self", 0, 0, NULL, &size) == 0 && size > 100);
  const int32_t need = size;
  size = need - 1;
  CHECK(FN(ExportObject)(e, 1, (void*)u"Self", 0, 0, out, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == need);
  memset(out, 0, sizeof out);
  CHECK(FN(ExportObject)(e, 1, (void*)u"Self", 0, 0, out, &size) == 0 && size == need);
  CHECK(strncmp((char*)out, "-----BEGIN CERTIFICATE-----\r\n", 29) == 0);
  CHECK(need > 27 && strncmp((char*)out + need - 25, "-----END CERTIFICATE-----", 25) == 0);
  {
    int longest = 0, run = 0, lf = 0;
    for (int32_t i = 29; i < need; ++i) {
      if (out[i] == '\n') {
        lf += out[i - 1] == '\r';
        if (run > longest) longest = run;
        run = 0;
      } else if (out[i] != '\r') {
        ++run;
      }
    }
    CHECK(longest == 76 && lf >= 3);
    WriteFileBytes(Join(gHome, "/export1.pem"), out, (size_t)need);
    CHECK(InHome("openssl x509 -in export1.pem -outform DER | cmp - self.der"));
  }
  CHECK(FN(ExportObject)(e, 1, (void*)u"Nobody", 0, 0, out, &size) == CX_CAPI_BAD_UID);

  /* Export 25: the UID of a file, counted in characters. */
  const char16_t* selfFile = JoinU16(gHome, "/self.der");
  const int32_t chars = (int32_t)U16Len(selfFile);
  size = 2;
  CHECK(FN(ExportObject)(e, 25, (void*)selfFile, chars, 0, out, &size) == CX_CAPI_BAD_POINTER_OR_LENGTH && size == 5);
  size = 5;
  CHECK(FN(ExportObject)(e, 25, (void*)selfFile, chars, 0, out, &size) == 0 && size == 5 &&
        U16Equals((char16_t*)out, "Self"));

  /* Import 1 of a certificate whose CN names a path: the file lands in the
   * abonents folder under the last component; the own UID is refused. */
  static uint8_t der[8192];
  long n = ReadFileBytes(Join(gHome, "/evil.der"), der, sizeof der);
  CHECK(n > 0);
  CHECK(FN(Import)(e, 1, 0, der, (int32_t)n) == 0);
  CHECK(PathExists(Join(gHome, "/ab/Evil Seven.cer")) && !PathExists(Join(gHome, "/Evil Seven.cer")));
  CHECK(FN(Import)(e, 1, 0, NULL, 5) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  n = ReadFileBytes(Join(gHome, "/self.der"), der, sizeof der);
  CHECK(FN(Import)(e, 1, 0, der, (int32_t)n) == CX_CAPI_OWN_UID_IN_PACKAGE);
  CHECK(!PathExists(Join(gHome, "/ab/Self.cer")));

  /* CRL reports: all CRLs with and without the revoked list, one file. */
  size = sizeof out;
  memset(out, 0, sizeof out);
  CHECK(FN(ExportObject)(e, 4, NULL, 0, 0, out, &size) == 0);
  CHECK(U16BytesContain(out, size, u"ICN=Root CA\r\nIO=Bank\r\n") && U16BytesContain(out, size, u"CRLSN=7\r\n") &&
        U16BytesContain(out, size, u"RList=\r\n0095 RDate=") && U16BytesContain(out, size, u"\r\nCheckRes=0\r\n"));
  size = sizeof out;
  CHECK(FN(ExportObject)(e, 4, NULL, 0, 1, out, &size) == 0 && !U16BytesContain(out, size, u"RList="));
  size = 0;
  CHECK(FN(ExportObject)(e, 5, (void*)JoinU16(gHome, "/crl/a.crl"), 0, 0, NULL, &size) == 0 && size > 20);
  const int32_t crlNeed = size;
  size = sizeof out;
  CHECK(FN(ExportObject)(e, 5, (void*)JoinU16(gHome, "/crl/a.crl"), 0, 0, out, &size) == 0 && size == crlNeed &&
        out[size - 1] == 0 && out[size - 2] == 0 && U16BytesContain(out, size, u"RList="));
  CHECK(FN(ExportObject)(e, 5, (void*)u"", 0, 0, out, &size) == CX_CAPI_CRL_FILE_OPERATION);
  CHECK(FN(ExportObject)(e, 5, (void*)JoinU16(gHome, "/none.crl"), 0, 0, out, &size) == CX_CAPI_READ_CERT_FAILED);
  /* A CRL from memory goes into the next numbered file of the CRL folder
   * when the folder is checked. */
  n = ReadFileBytes(Join(gHome, "/a.der"), der, sizeof der);
  CHECK(FN(Import)(e, 9, 0, der, (int32_t)n) == 0);

  /* Export 14: the report of a request given as PEM text. */
  n = ReadFileBytes(Join(gHome, "/u.csr"), der, sizeof der);
  size = sizeof out;
  CHECK(FN(ExportObject)(e, 14, der, (int32_t)n, 0, out, &size) == 0);
  CHECK(U16BytesContain(out, size, u"CN=Self\r\nPKeyAlg=") && U16BytesContain(out, size, u"\r\nPKey=\r\n"));

  /* Export 12: the wrapper holds the user's own certificate. */
  flag = 0;
  size = 4;
  CHECK(FN(ExportObject)(e, 12, NULL, 0, 0, &flag, &size) == 0 && flag == 1);
  size = 2;
  CHECK(FN(ExportObject)(e, 12, NULL, 0, 0, &flag, &size) == CX_CAPI_BUFFER_TOO_SMALL && size == 4);

  /* Export 27: both keys GOST R 34.10-2012, so a CryptoAPI correspondent
   * suits and an OpenSSL one (RSA only) does not. */
  size = 4;
  flag = -1;
  CHECK(FN(ExportObject)(e, 27, (void*)u"../Evil Seven", 0, 8, &flag, &size) == 0 && flag == 1);
  CHECK(FN(ExportObject)(e, 27, (void*)u"../Evil Seven", 0, 12, &flag, &size) == 0 && flag == 0);
  CHECK(FN(ExportObject)(e, 27, (void*)u"Nobody", 0, 8, &flag, &size) == CX_CAPI_BAD_UID);

  /* The cache of a correspondent: from its file, the own UID only resets
   * the keys, an unknown UID has no file. */
  CHECK(FN(UpdateCertificateCash)(e, u"../Evil Seven") == 0);
  CHECK(FN(UpdateCertificateCash)(e, u"Self") == 0);
  CHECK(FN(UpdateCertificateCash)(e, u"Nobody") == CX_CAPI_BAD_UID);

  /* Import 11: into the store only, no file. */
  CHECK(InHome("openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout c.key"
               " -subj '/CN=Cached' -out c.csr && openssl x509 -engine gost -req -in c.csr -CA ca/ca.cer"
               " -CAkey ca.key -set_serial 0x96 -days 10 -outform DER -out cached.der"));
  n = ReadFileBytes(Join(gHome, "/cached.der"), der, sizeof der);
  CHECK(FN(Import)(e, 11, 0, der, (int32_t)n) == 0);
  CHECK(!PathExists(Join(gHome, "/ab/Cached.cer")));
  static char16_t report[4097];
  CHECK(FN(GetPublicKeyProperties)(e, u"Cached", report) == 0 && U16Contains(report, u"\r\nSN=0096\r\n"));
  /* Clearing the caches drops it: the stores are rebuilt from the folders. */
  FN(ClearCash)(e);
  CHECK(FN(GetPublicKeyProperties)(e, u"Cached", report) == CX_CAPI_BAD_UID);
  CHECK(FN(GetPublicKeyProperties)(e, u"../Evil Seven", report) == 0);

  /* Import 5 and 6: a second root goes into the CA folder under its serial. */
  CHECK(InHome("openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout o.key"
               " -subj '/CN=Other CA' -days 30 -set_serial 0x0A0B -addext keyUsage=critical,keyCertSign,cRLSign"
               " -out other.pem"));
  n = ReadFileBytes(Join(gHome, "/other.pem"), der, sizeof der);
  CHECK(FN(Import)(e, 5, 0, der, (int32_t)n) == 0);
  CHECK(PathExists(Join(gHome, "/ca/0A0B.cer")));
  CHECK(FN(Import)(e, 6, 0, (void*)JoinU16(gHome, "/none.pem"), 0) == CX_CAPI_READ_CERT_FAILED);
  CHECK(FN(Import)(e, 6, 0, (void*)JoinU16(gHome, "/other.pem"), 0) == 0);
  CHECK(PathExists(Join(gHome, "/ca/0A0B0.cer")));

  /* The folders set up from the host's files: the own certificate copied to
   * its parameter's place, the CA files as the next numbered "ca" files. */
  SetParam(e, 3, JoinU16(gHome, "/new/own/self.pem"));
  SetParam(e, 4, JoinU16(gHome, "/newca"));
  SetParam(e, 5, JoinU16(gHome, "/newab"));
  static char16_t list[1024];
  {
    const char16_t* a = JoinU16(gHome, "/ca/ca.cer");
    size_t k = U16Len(a);
    memcpy(list, a, k * 2);
    list[k++] = u';';
    const char16_t* b = JoinU16(gHome, "/other.pem");
    memcpy(list + k, b, (U16Len(b) + 1) * 2);
  }
  CHECK(FN(CreateDirStructure)(e, JoinU16(gHome, "/none.pem"), list) == CX_CAPI_FILE_OPERATION);
  CHECK(FN(CreateDirStructure)(e, JoinU16(gHome, "/self.pem"), list) == 0);
  CHECK(PathExists(Join(gHome, "/new/own/self.pem")) && PathExists(Join(gHome, "/newab")));
  CHECK(InHome("test $(ls newca/ca*.cer | wc -l) -eq 2 && cmp newca/ca1.cer ca/ca.cer && cmp newca/ca2.cer other.pem"));
  SetParam(e, 4, u"ROOT");
  CHECK(FN(CreateDirStructure)(e, JoinU16(gHome, "/self.pem"), list) == 0);

  /* Export 15: the signing time of openssl's signature as it prints it;
   * a signature without signed attributes has none: 68. */
  CHECK(InHome("printf 'payment 42' > doc.txt && openssl cms -engine gost -sign -binary -in doc.txt -signer self.pem"
               " -inkey u.key -outform DER -out doc.p7s && openssl cms -engine gost -sign -binary -noattr"
               " -in doc.txt -signer self.pem -inkey u.key -outform DER -out bare.p7s"
               " && openssl cms -cmsout -print -inform DER -in doc.p7s | grep -A3 signingTime"
               " | grep UTCTIME | sed 's/.*UTCTIME:\\(.*\\)/\\1/' > time.txt"));
  n = ReadFileBytes(Join(gHome, "/doc.p7s"), der, sizeof der);
  size = sizeof out;
  memset(out, 0, sizeof out);
  CHECK(FN(ExportObject)(e, 15, der, (int32_t)n, 0, out, &size) == 0);
  {
    /* openssl: "Dec 14 03:04:05 2026 GMT"; ours: "SignTime=14-12-26 03:04:05". */
    char line[64] = {0}, ours[64];
    ReadFileBytes(Join(gHome, "/time.txt"), line, sizeof line - 1);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    CHECK(strptime(line, "%b %d %H:%M:%S %Y", &tm) != NULL);
    strftime(ours, sizeof ours, "SignTime=%d-%m-%y %H:%M:%S\r\n", &tm);
    size_t k = strlen(ours);
    CHECK(size == (int32_t)(k * 2 + 2) && U16Equals((char16_t*)out, ours));
  }
  n = ReadFileBytes(Join(gHome, "/bare.p7s"), der, sizeof der);
  size = sizeof out;
  CHECK(FN(ExportObject)(e, 15, der, (int32_t)n, 0, out, &size) == CX_CAPI_NO_SIGN_DEVICE);
  CHECK(FN(ExportObject)(e, 15, NULL, 0, 0, out, &size) == CX_CAPI_BAD_POINTER_OR_LENGTH);

  char16_t uid[256];
  /* Import 13: the own certificate handed over from memory serves an
   * engine without "User certificate file". */
  SetParam(e, 3, u"");
  SetParam(e, 4, JoinU16(gHome, "/ca"));
  SetParam(e, 5, JoinU16(gHome, "/ab"));
  n = ReadFileBytes(Join(gHome, "/self.der"), der, sizeof der);
  CHECK(FN(Import)(e, 13, 0, NULL, 0) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  CHECK(FN(Import)(e, 13, 0, der, (int32_t)n) == 0);
  CHECK(FN(GetCurrentUserUID)(e, uid) == 0 && U16Equals(uid, "Self"));
  flag = 0;
  size = 4;
  CHECK(FN(ExportObject)(e, 12, NULL, 0, 0, &flag, &size) == 0 && flag == 1);

  /* The encryption UID of a signer is the signer's. */
  CHECK(FN(GetEncodeUIDBySignUID)(e, u"Pal", uid) == 0 && U16Equals(uid, "Pal"));
  CHECK(FN(GetEncodeUIDBySignUID)(e, u"Pal", NULL) == CX_CAPI_BAD_POINTER_OR_LENGTH);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "basic";
  if (!(argc > 2 ? LoadDispatcher(argv[2]) : LoadBuildDispatcher())) return 2;
  FN(SetCryptDebugCallBackProc)(&OnDebug);
  if (strcmp(mode, "basic") == 0)
    Basic();
  else if (strcmp(mode, "fixed") == 0)
    Fixed();
  else if (strcmp(mode, "noadvapi") == 0)
    NoAdvapi();
  else if (strcmp(mode, "standin") == 0)
    StandIn();
  else if (strcmp(mode, "cpro94") == 0)
    Cpro94(1);
  else if (strcmp(mode, "nooptional") == 0)
    Cpro94(0);
  else if (strcmp(mode, "incomplete") == 0)
    Incomplete();
  else if (strcmp(mode, "reports") == 0)
    Reports();
  else if (strcmp(mode, "objects") == 0)
    Objects();
  else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  if (gLib) FN(SetCryptDebugCallBackProc)(NULL);
  return CheckSummary();
}
