/* A host built against an installed tree alone: it links the dispatcher
 * (-lcxhub2x through pkg-config, or cxhub2x::cxhub2x through the CMake
 * package) and makes each engine type that runs on one machine do real
 * work, leaving what an outside tool checks in the work folder:
 *   OpenSSL            an RSA key and its request        ssl/new.req
 *   Ms Crypto API 2.0  a GOST R 34.11-94 hash            capi/hash.txt
 *                      a GOST key in a container of the stand-in (under the
 *                      fresh HOME) and its request       capi/new.req
 *   CryptoPro CSP/1.1  a hash, where the type is served  cpro/hash.txt
 *   M-Pro v2.x         a key set on disk and its request mpro/new.req
 *   CryptoCom 32x      a hash                            ccom/hash.txt
 *                      a key set, a signature it verifies and a changed
 *                      copy it refuses
 *   ZAZ Token GOST     a key on the token of slot 0 of $CX_GOSTP11_DIR (the
 *                      GOST PKCS#11 module under a vendor's name in
 *                      CX_LIBRARY_ALIASES) and its request  token/new.req
 *   eToken Pass, Password, SMS
 *                      a signature with a password the host gives, verified,
 *                      and a changed copy refused
 * The data hashed is data.txt of the work folder. Usage: host <work folder>
 * (made by the caller, ASCII path). Prints a line per engine type and exits
 * with 0 when every one of them worked. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <uchar.h>

#include "cx_datatypes.h"
#include "cx_otp.h"
#include "cx_results.h"
#include "cxhub2x.h"

static const char* gWork;
static int gWorked, gFailed;

/* An ASCII text as UTF-16, valid until the fourth call after. */
static const char16_t* U16(const char* s) {
  static char16_t out[4][1024];
  static int slot;
  char16_t* o = out[slot++ % 4];
  size_t i = 0;
  for (; s[i] && i + 1 < sizeof out[0] / sizeof out[0][0]; ++i) o[i] = (unsigned char)s[i];
  o[i] = 0;
  return o;
}
static void ToAscii(const char16_t* s, char* out, size_t size) {
  size_t i = 0;
  for (; s[i] && i + 1 < size; ++i) out[i] = s[i] < 0x80 ? (char)s[i] : '?';
  out[i] = 0;
}

/* <work>/<sub><name>, valid until the fourth call after. */
static const char* Path(const char* sub, const char* name) {
  static char out[4][1024];
  static int slot;
  char* o = out[slot++ % 4];
  snprintf(o, sizeof out[0], "%s/%s%s", gWork, sub, name);
  return o;
}
static int MakeFolder(const char* sub, const char* name) {
  return mkdir(Path(sub, name), 0700) == 0;
}
static int FileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}
static int WriteText(const char* path, const char* text, size_t size) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  const int ok = fwrite(text, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

/* The step's verdict: 1 when rc is 0, else 0 with the engine's text of it. */
static int Step(CxhubEngine* e, const char* what, int32_t rc) {
  if (rc == 0) return 1;
  char16_t text[1024] = {0};
  char ascii[1024];
  if (e != NULL && GetMaxErrorStringLength(e) <= 1024) GetCryptoErrorString(e, rc, text);
  ToAscii(text, ascii, sizeof ascii);
  printf("  %s: code %d (%s)\n", what, (int)rc, ascii);
  return 0;
}
static int Set(CxhubEngine* e, int32_t number, const char16_t* value) {
  char what[64];
  snprintf(what, sizeof what, "parameter %d", (int)number);
  return Step(e, what, SetCryptoParamValue(e, number, value));
}
static void Verdict(const char* type, int ok, const char* what) {
  printf("%s \"%s\": %s\n", ok ? "WORKED" : "FAILED", type, what);
  if (ok) {
    ++gWorked;
  } else {
    ++gFailed;
  }
}

static const char kData[] = "Payment order No 7: 1000.00 RUB from ACME Ltd to Example Bank\n";

/* HashData as hexadecimal text into <work>/<sub>hash.txt. */
static int HashToFile(CxhubEngine* e, const char* sub) {
  char hex[129] = {0};
  int32_t size = (int32_t)sizeof hex - 1;
  if (!Step(e, "HashData", HashData(e, kData, (uint32_t)strlen(kData), 2, hex, &size))) return 0;
  return size > 0 && WriteText(Path(sub, "hash.txt"), hex, (size_t)size);
}

/* Signs kData, verifies the signature (the signer's UID into signer) and
 * checks that a changed copy of the data is refused. verify: VerifyData, or
 * VerifySignWOCheckValidity for a signer without a certificate. */
static int SignVerify(CxhubEngine* e, int withValidity, char16_t* signer) {
  const int32_t max = GetMaxSignatureLength(e);
  unsigned char* sig = malloc((size_t)(max > 0 ? max : 1));
  if (sig == NULL) return 0;
  int32_t size = max;
  const int32_t n = (int32_t)strlen(kData);
  int ok = Step(e, "SignData", SignData(e, kData, n, sig, &size, NULL));
  if (ok) {
    ok = Step(e, "verify", withValidity ? VerifyData(e, kData, n, sig, size, signer)
                                        : VerifySignWOCheckValidity(e, kData, n, sig, size, signer));
  }
  if (ok) {
    char changed[sizeof kData];
    char16_t other[1024];
    memcpy(changed, kData, sizeof kData);
    changed[5] ^= 1;
    const int32_t refused = withValidity ? VerifyData(e, changed, n, sig, size, other)
                                         : VerifySignWOCheckValidity(e, changed, n, sig, size, other);
    if (refused == 0) printf("  a changed copy of the data verified\n");
    ok = refused != 0;
  }
  free(sig);
  return ok;
}

/* Keys made here carry no password: a password request is cancelled. */
static CxBool32 CX_STDCALL NoPassword(char16_t* buffer, int32_t size) {
  (void)buffer;
  (void)size;
  return 0;
}
static CxBool32 CX_STDCALL NoKeyPassword(const char16_t* name, char16_t* buffer, int32_t size) {
  (void)name;
  return NoPassword(buffer, size);
}
static const char kTokenPin[] = "12345678";
static CxBool32 CX_STDCALL TokenPin(const char16_t* name, char16_t* buffer, int32_t size) {
  (void)name;
  const size_t n = strlen(kTokenPin);
  if (buffer == NULL || size <= (int32_t)n) return 0;
  for (size_t i = 0; i <= n; ++i) buffer[i] = (unsigned char)kTokenPin[i];
  return -1;
}

/* ---- The engine types ---------------------------------------------------- */

static int Ssl(CxhubEngine* e) {
  return MakeFolder("ssl", "") && Set(e, 12, u"2048") && Set(e, 13, u"Installed Host") &&
         Set(e, 15, u"ACME Ltd") && Set(e, 20, U16(Path("ssl/", "new.req"))) &&
         Set(e, 21, U16(Path("ssl/", "keys/"))) &&
         Step(e, "GenerateNewSEK", GenerateNewSEK(e)) && FileExists(Path("ssl/", "new.req"));
}

static int Capi(CxhubEngine* e) {
  SetPasswordRequestFunc(e, NoPassword);
  return MakeFolder("capi", "") && HashToFile(e, "capi/") &&
         Set(e, 1, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider") &&
         Set(e, 12, u"Installed Host") && Set(e, 14, u"ACME Ltd") && Set(e, 18, u"RU") &&
         Set(e, 19, U16(Path("capi/", "new.req"))) && Set(e, 22, u"CN") && Set(e, 23, u"CN") &&
         Step(e, "GenerateNewSEK", GenerateNewSEK(e)) && FileExists(Path("capi/", "new.req"));
}

static int CryptoPro(CxhubEngine* e) {
  return MakeFolder("cpro", "") && HashToFile(e, "cpro/");
}

static int Mpro(CxhubEngine* e) {
  Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, (void*)&NoKeyPassword, 0);
  return MakeFolder("mpro", "") && MakeFolder("mpro/", "certs") && MakeFolder("mpro/", "ca") &&
         MakeFolder("mpro/", "crl") && Set(e, 2, U16(Path("mpro/", "certs"))) &&
         Set(e, 25, U16(Path("mpro/", "ca"))) && Set(e, 26, U16(Path("mpro/", "crl"))) &&
         Set(e, 9, U16(Path("mpro/", "new.req"))) && Set(e, 23, U16(Path("mpro/", "keys"))) &&
         Set(e, 11, u"RU") && Set(e, 14, u"ACME Ltd") && Set(e, 16, u"Installed Host") &&
         Step(e, "GenerateNewSEK", GenerateNewSEK(e)) && FileExists(Path("mpro/", "new.req"));
}

static int Ccom(CxhubEngine* e) {
  char16_t uid[1024] = {0}, signer[1024] = {0};
  if (!(MakeFolder("ccom", "") && HashToFile(e, "ccom/") && Set(e, 9, u"Host1") &&
        Set(e, 10, u"Installed Host") && Set(e, 11, u"RU") && Set(e, 14, u"ACME Ltd") &&
        Set(e, 18, U16(Path("ccom/", "self.pub"))) && Set(e, 19, U16(Path("ccom/", "keys/"))) &&
        Step(e, "GenerateNewSEK", GenerateNewSEK(e)) && Set(e, 1, U16(Path("ccom/", "self.pub"))) &&
        Set(e, 2, U16(Path("ccom/", "keys/"))) && Set(e, 4, U16(Path("ccom/", "abonents/"))) &&
        Step(e, "CreateDirStructure", CreateDirStructure(e, NULL, NULL)) &&
        Step(e, "GetCurrentUserUID", GetCurrentUserUID(e, uid)) &&
        Step(e, "IncludePublicKey", IncludePublicKey(e, U16(Path("ccom/", "self.pub"))))))
    return 0;
  if (!SignVerify(e, 1, signer)) return 0;
  if (memcmp(uid, signer, sizeof uid) != 0) {
    printf("  the signer is not the key's owner\n");
    return 0;
  }
  return 1;
}

/* The caller initialised the token of slot 0 (serial 00C0FFEE01) with the
 * user PIN kTokenPin. */
static int Token(CxhubEngine* e) {
  Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, (void*)&TokenPin, 0);
  return MakeFolder("token", "") && Set(e, 24, u"RuToken ECP") && Set(e, 22, u"host") &&
         Set(e, 8, u"00C0FFEE01") &&
         Set(e, 25, u"1") && Set(e, 10, u"Installed Host") && Set(e, 11, u"RU") &&
         Set(e, 14, u"ACME Ltd") && Set(e, 9, U16(Path("token/", "new.req"))) &&
         Step(e, "GenerateNewSEK", GenerateNewSEK(e)) && FileExists(Path("token/", "new.req"));
}

/* The one-time-password callbacks: the host's password identifier and
 * password, given without asking anyone. */
static int32_t CX_STDCALL OtpGet(TOTPPasswordInput* in) {
  strcpy(in->pswID, "HOST-0001");
  return 0;
}
static int32_t CX_STDCALL OtpFree(TOTPPasswordInput* in) {
  (void)in;
  return 0;
}
static int32_t CX_STDCALL OtpInput(TOTPPasswordInput* in, TOTPCheckCallback check) {
  (void)check;
  strcpy(in->psw, "271828");
  return 0;
}

static int Otp(CxhubEngine* e) {
  char16_t uid[1024] = {0}, signer[1024] = {0};
  if (!(Set(e, 1, u"79001234567") && Set(e, 5, u"01.01.2000") && Set(e, 6, u"31.12.9999") &&
        Step(e, "Import", Import(e, CX_OTP_IMPORT_CALLBACK, CX_OTP_CALLBACK_GET, (void*)&OtpGet, 0)) &&
        Step(e, "Import", Import(e, CX_OTP_IMPORT_CALLBACK, CX_OTP_CALLBACK_FREE, (void*)&OtpFree, 0)) &&
        Step(e, "Import",
             Import(e, CX_OTP_IMPORT_CALLBACK, CX_OTP_CALLBACK_INPUT, (void*)&OtpInput, 0)) &&
        Step(e, "GetCurrentUserUID", GetCurrentUserUID(e, uid))))
    return 0;
  if (!SignVerify(e, 0, signer)) return 0;
  if (memcmp(uid, signer, sizeof uid) != 0) {
    printf("  the signer is not the password's owner\n");
    return 0;
  }
  return 1;
}

static const struct {
  const char* Type;
  int (*Run)(CxhubEngine* e);
  const char* What;
  int Optional; /* served only where the machine has it */
} kRuns[] = {
    {"OpenSSL", Ssl, "RSA-2048 key and its request (ssl/new.req)", 0},
    {"Ms Crypto API 2.0", Capi, "GOST R 34.11-94 hash (capi/hash.txt), GOST key and its request (capi/new.req)", 0},
    {"CryptoPro CSP/1.1", CryptoPro, "GOST R 34.11-94 hash (cpro/hash.txt)", 1},
    {"M-Pro v2.x", Mpro, "key set on disk and its request (mpro/new.req)", 0},
    {"CryptoCom 32x", Ccom, "GOST R 34.11-94 hash (ccom/hash.txt), key set, signature verified", 0},
    {"ZAZ Token GOST", Token, "GOST key on the token and its request (token/new.req)", 0},
    {"eToken Pass", Otp, "one-time-password signature verified", 0},
    {"Password", Otp, "one-time-password signature verified", 0},
    {"SMS", Otp, "one-time-password signature verified", 0},
};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
    return 2;
  }
  gWork = argv[1];
  if (!WriteText(Path("", "data.txt"), kData, strlen(kData))) return 2;
  for (size_t i = 0; i < sizeof kRuns / sizeof kRuns[0]; ++i) {
    const char16_t* type = U16(kRuns[i].Type);
    if (GetCryptoEngineStatus(type) != 1) {
      if (kRuns[i].Optional) {
        printf("NOT SERVED \"%s\"\n", kRuns[i].Type);
      } else {
        Verdict(kRuns[i].Type, 0, "not served (GetCryptoEngineStatus)");
      }
      continue;
    }
    CxhubEngine* e = InitCryptoEngine(type);
    if (e == NULL) {
      Verdict(kRuns[i].Type, 0, "InitCryptoEngine gave no engine");
      continue;
    }
    Verdict(kRuns[i].Type, kRuns[i].Run(e), kRuns[i].What);
    DoneCryptoEngine(e);
  }
  printf("installed host: %d engine types worked, %d failed\n", gWorked, gFailed);
  return gFailed == 0 && gWorked > 0 ? 0 : 1;
}
