/* A host written in C: loads cxhub2x.so at run time and drives the two
 * emulation engines through the dispatcher's exports only. Prints one line
 * per failed check and a final "N passed, M failed"; exits non-zero on any
 * failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cx_results.h"
#include "cxhub2x.h"
#include "../support/c_host.h"
#include "../support/temp_folder.h"

/* ---- UTF-16 helpers ------------------------------------------------------ */

static size_t U16Len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
static int U16Eq(const char16_t* a, const char16_t* b) {
  size_t i = 0;
  for (; a[i] && a[i] == b[i]; ++i) {}
  return a[i] == b[i];
}
static const char16_t* U16Find(const char16_t* hay, const char16_t* needle) {
  size_t n = U16Len(needle);
  for (; *hay; ++hay)
    if (memcmp(hay, needle, n * sizeof(char16_t)) == 0) return hay;
  return NULL;
}
static void U16Fill(char16_t* s, char16_t c, size_t n) {
  for (size_t i = 0; i < n; ++i) s[i] = c;
  s[n] = 0;
}

/* ---- Debug log --------------------------------------------------------------- */

static char16_t gLog[1 << 16];
static size_t gLogLen;

static void CX_STDCALL OnDebug(const char16_t* text) {
  size_t n = U16Len(text);
  if (gLogLen + n + 2 >= sizeof gLog / sizeof gLog[0]) return;
  memcpy(gLog + gLogLen, text, n * sizeof(char16_t));
  gLogLen += n;
  gLog[gLogLen++] = u'\n';
  gLog[gLogLen] = 0;
}
static void ClearLog(void) {
  gLogLen = 0;
  gLog[0] = 0;
}
static int Logged(const char16_t* line) { return U16Find(gLog, line) != NULL; }

/* ---- Cases --------------------------------------------------------------------- */

static void TestEngineTypes(void) {
  char16_t name[CXHUB_MAX_ENGINE_TYPE_LENGTH];
  CHECK(FN(GetMaxCryptoEngineTypeLength)() == 100);
  static const struct {
    int n;
    const char16_t* text;
  } expected[] = {{0, u""},
                  {1, u"Emulation/1.0"},
                  {2, u"Emulation/2.0"},
                  {9, u"Ms Crypto API 2.0"},
                  {14, u"Domain-K (c) Infotecs JSC."},
                  {21, u"Emulation/1.0"},
                  {26, u"ZAZ Token GOST"},
                  {27, u"PayControl"},
                  {28, u""},
                  {-1, u""}};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    U16Fill(name, u'#', 50);
    FN(GetCryptoEngineTypes)(expected[i].n, name);
    CHECK(U16Eq(name, expected[i].text));
  }
  for (int n = 0; n <= 28; ++n) {
    U16Fill(name, u'#', 50);
    FN(GetCryptoEngineTypes)(n, name);
    CHECK(U16Len(name) <= 26);
    CHECK((n >= 1 && n <= 27) == (U16Len(name) > 0));
  }
  FN(GetCryptoEngineTypes)(1, NULL); /* nil buffer: nothing */
}

static void TestNullEngine(void) {
  CxhubEngine* h = FN(InitCryptoEngine)(u"Emulation/1.0");
  CHECK(h != NULL);
  if (h == NULL) return;
  char16_t text[256];
  FN(GetCryptoEngineType)(h, text);
  CHECK(U16Eq(text, u"Emulation/1.0"));
  CHECK(FN(GetCryptoParamNumber)(h) == 2);
  FN(GetCryptoParamName)(h, 2, text);
  CHECK(U16Eq(text, u"Parameter 2"));
  FN(GetCryptoParamValue)(h, 1, text);
  CHECK(U16Eq(text, u"value 1"));
  FN(GetCryptoParamName)(h, 3, text);
  CHECK(U16Eq(text, u""));

  unsigned char data[4] = {1, 2, 3, 4};
  int32_t size = 4;
  CHECK(FN(EncodeData)(h, data, &size, NULL) == 0);
  CHECK(size == 4 && data[0] == 1 && data[3] == 4);
  unsigned char sign[255];
  int32_t signSize = sizeof sign;
  CHECK(FN(SignData)(h, data, 4, sign, &signSize, NULL) == 0);
  CHECK(signSize == 0);
  U16Fill(text, u'x', 10);
  CHECK(FN(VerifyData)(h, data, 4, sign, 0, text) == 0);
  CHECK(U16Eq(text, u""));
  U16Fill(text, u'x', 10);
  CHECK(FN(GetCurrentUserUID)(h, text) == 0);
  CHECK(U16Eq(text, u""));
  CHECK(FN(GetMaxEncodeAddition)(h) == 100);
  CHECK(FN(GetMaxCryptoParamValueLength)(h) == 255);
  CHECK(FN(TransPrivateKeyFromFileToTM)(h) == 0);
  /* Base defaults reach the host through the optional entries too. */
  CHECK(FN(GenerateNewSSK)(h) == -1);
  CHECK(FN(GetMaxReportSize)(h) == -1);
  CHECK(FN(IsDifferentKeys)(h) == 0);
  CHECK(FN(Import)(h, 16, 1, NULL, 0) == 0);
  CHECK(FN(Import)(h, 20, 0, NULL, 0) == -1);
  CHECK(FN(GetMaxFilePathLength)(h) == 255);
  /* The engine has no cache update: its caches are cleared, 0. */
  CHECK(FN(UpdateCertificateCash)(h, u"x") == 0);
  FN(DoneCryptoEngine)(h);
  FN(DoneCryptoEngine)(NULL);
}

static CxhubEngine* NewEmu2(void) {
  CxhubEngine* h = FN(InitCryptoEngine)(u"Emulation/2.0");
  CHECK(h != NULL);
  if (h == NULL) exit(3);
  return h;
}

static void TestEmu2Words(void) {
  CxhubEngine* h = NewEmu2();
  char16_t text[256];
  CHECK(FN(GetCryptoParamNumber)(h) == 6);
  static const char16_t* names[] = {u"Use key", u"Key path", u"Sign word",
                                    u"Verify word", u"Encode word", u"Decode word"};
  static const char16_t* values[] = {u"No", u"", u"client_1", u"server", u"server", u"client_1"};
  for (int i = 0; i < 6; ++i) {
    FN(GetCryptoParamName)(h, i + 1, text);
    CHECK(U16Eq(text, names[i]));
    FN(GetCryptoParamValue)(h, i + 1, text);
    CHECK(U16Eq(text, values[i]));
  }
  FN(GetCryptoParamName)(h, 0, text);
  CHECK(U16Eq(text, u""));
  CHECK(FN(SetCryptoParamValue)(h, 7, u"x") == CX_EMUL_PARAM_OUT_OF_RANGE);
  CHECK(FN(SetCryptoParamValue)(h, 0, u"x") == CX_EMUL_PARAM_OUT_OF_RANGE);

  /* Encoding adds the key bytes modulo 256, decoding subtracts them. */
  CHECK(FN(SetCryptoParamValue)(h, 5, u"AB") == 0);
  CHECK(FN(SetCryptoParamValue)(h, 6, u"AB") == 0);
  unsigned char data[5] = {250, 1};
  int32_t size = 2;
  CHECK(FN(EncodeData)(h, data, &size, NULL) == 0);
  CHECK(size == 2 && data[0] == 59 && data[1] == 67);
  CHECK(FN(DecodeData)(h, data, &size, NULL) == 0);
  CHECK(data[0] == 250 && data[1] == 1);
  /* A given UID is the encryption key; a short key repeats. */
  memset(data, 0, sizeof data);
  size = 5;
  CHECK(FN(EncodeData)(h, data, &size, u"xyz") == 0);
  CHECK(memcmp(data, "xyzxy", 5) == 0);
  /* A longer key uses only its first bytes. */
  memset(data, 0, sizeof data);
  size = 1;
  CHECK(FN(EncodeData)(h, data, &size, u"longkey") == 0);
  CHECK(data[0] == 'l' && data[1] == 0);
  /* A nil data pointer is refused, not dereferenced. */
  size = 3;
  CHECK(FN(EncodeData)(h, NULL, &size, NULL) == -1);
  CHECK(FN(EncodeData)(h, data, NULL, NULL) == -1);

  /* Signature: the sign word into a buffer of GetMaxSignatureLength bytes;
   * the size is only written, whatever it holds on entry (0, or a smaller
   * size reused from a shorter signature). */
  unsigned char sign[300];
  int32_t signSize = sizeof sign;
  CHECK(FN(SignData)(h, data, 1, sign, &signSize, NULL) == 0);
  CHECK(signSize == 8 && memcmp(sign, "client_1", 8) == 0);
  memset(sign, '#', sizeof sign);
  signSize = 0;
  CHECK(FN(SignData)(h, data, 1, sign, &signSize, NULL) == 0);
  CHECK(signSize == 8 && memcmp(sign, "client_1", 8) == 0 && sign[8] == '#');
  memset(sign, '#', sizeof sign);
  signSize = 4;
  CHECK(FN(SignData)(h, data, 1, sign, &signSize, NULL) == 0);
  CHECK(signSize == 8 && memcmp(sign, "client_1", 8) == 0 && sign[8] == '#');

  /* Verification: the signer is the signature text. */
  text[0] = 0;
  CHECK(FN(VerifyData)(h, data, 1, "server", 6, text) == 0);
  CHECK(U16Eq(text, u"server"));
  CHECK(FN(VerifyData)(h, data, 1, "client_1", 8, text) == CX_EMUL_SIGNATURE_REJECTED);
  CHECK(U16Eq(text, u"client_1"));
  CHECK(FN(VerifyData)(h, data, 1, "my server!", 10, text) == 0);
  CHECK(FN(VerifyData)(h, data, 1, "SERVER", 6, text) == CX_EMUL_SIGNATURE_REJECTED);
  U16Fill(text, u'#', 20);
  memset(sign, 's', sizeof sign);
  CHECK(FN(VerifyData)(h, data, 1, sign, 256, text) == CX_EMUL_SIGNATURE_REJECTED);
  CHECK(text[0] == u'#' && U16Len(text) == 20);
  /* An empty verify word accepts every signature. */
  CHECK(FN(SetCryptoParamValue)(h, 4, u"") == 0);
  CHECK(FN(VerifyData)(h, data, 1, "anything", 8, text) == 0);

  CHECK(FN(GetCurrentUserUID)(h, text) == 0);
  CHECK(U16Eq(text, u"client_1"));
  CHECK(FN(GetEncodeUIDBySignUID)(h, u"bank", text) == 0);
  CHECK(U16Eq(text, u"bank"));
  CHECK(FN(GetEncodeUIDBySignUID)(h, NULL, text) == 0);

  FN(GetCryptoErrorString)(h, 101, text);
  CHECK(U16Eq(text, u"CRYPTO ENGINE ERROR : 101"));
  FN(GetCryptoErrorString)(h, -106, text);
  CHECK(U16Eq(text, u"CRYPTO ENGINE ERROR : -106"));
  FN(DoneCryptoEngine)(h);
}

static void TestKeyFile(const char* dir) {
  CxhubEngine* h = NewEmu2();
  char keyPath[512];
  snprintf(keyPath, sizeof keyPath, "%s/key.bin", dir);
  char16_t keyPath16[512];
  size_t i = 0;
  for (; keyPath[i]; ++i) keyPath16[i] = (unsigned char)keyPath[i];
  keyPath16[i] = 0;
  unsigned char sign[255];
  int32_t signSize;

  CHECK(FN(SetCryptoParamValue)(h, 2, keyPath16) == 0);
  CHECK(FN(SetCryptoParamValue)(h, 1, u"yes") == 0);
  signSize = sizeof sign;
  CHECK(FN(SignData)(h, "d", 1, sign, &signSize, NULL) == 0);

  CHECK(FN(SetCryptoParamValue)(h, 1, u"Yes") == 0);
  memset(sign, 0, sizeof sign);
  signSize = sizeof sign;
  /* The work is done; the result says the key is missing. */
  CHECK(FN(SignData)(h, "d", 1, sign, &signSize, NULL) == CX_EMUL_KEY_FILE_MISSING);
  CHECK(signSize == 8 && memcmp(sign, "client_1", 8) == 0);
  unsigned char data[2] = {0, 0};
  int32_t size = 2;
  CHECK(FN(DecodeData)(h, data, &size, NULL) == CX_EMUL_KEY_FILE_MISSING);
  CHECK(data[0] == (unsigned char)(0 - 'c'));
  char16_t uid[256];
  CHECK(FN(VerifyData)(h, data, 2, "server", 6, uid) == CX_EMUL_KEY_FILE_MISSING);

  FILE* f = fopen(keyPath, "wb");
  CHECK(f != NULL);
  if (f) fclose(f);
  signSize = sizeof sign;
  CHECK(FN(SignData)(h, "d", 1, sign, &signSize, NULL) == 0);
  CHECK(FN(VerifyData)(h, data, 2, "server", 6, uid) == 0);
  remove(keyPath);
  FN(DoneCryptoEngine)(h);
}

/* Two engines configured as each other's mirror image exchange encrypted and
 * signed data. */
static void TestMirror(void) {
  CxhubEngine* client = NewEmu2();
  CxhubEngine* bank = NewEmu2();
  CHECK(FN(SetCryptoParamValue)(bank, 3, u"server") == 0);
  CHECK(FN(SetCryptoParamValue)(bank, 4, u"client_1") == 0);
  CHECK(FN(SetCryptoParamValue)(bank, 5, u"client_1") == 0);
  CHECK(FN(SetCryptoParamValue)(bank, 6, u"server") == 0);

  const char plain[] = "Payment order 42: 1000.00 RUB";
  unsigned char data[64];
  int32_t size = (int32_t)strlen(plain);
  memcpy(data, plain, (size_t)size);
  CHECK(FN(EncodeData)(client, data, &size, NULL) == 0);
  CHECK(memcmp(data, plain, (size_t)size) != 0);
  CHECK(FN(DecodeData)(bank, data, &size, NULL) == 0);
  CHECK(memcmp(data, plain, (size_t)size) == 0);

  unsigned char sign[255];
  int32_t signSize = sizeof sign;
  char16_t signer[256];
  CHECK(FN(SignData)(client, plain, size, sign, &signSize, NULL) == 0);
  signer[0] = 0;
  CHECK(FN(VerifyData)(bank, plain, size, sign, signSize, signer) == 0);
  CHECK(U16Eq(signer, u"client_1"));
  signSize = sizeof sign;
  CHECK(FN(SignData)(bank, plain, size, sign, &signSize, NULL) == 0);
  CHECK(FN(VerifyData)(client, plain, size, sign, signSize, signer) == 0);
  CHECK(U16Eq(signer, u"server"));
  /* A client cannot pass itself off as the bank. */
  signSize = sizeof sign;
  CHECK(FN(SignData)(client, plain, size, sign, &signSize, NULL) == 0);
  CHECK(FN(VerifyData)(client, plain, size, sign, signSize, signer) == CX_EMUL_SIGNATURE_REJECTED);
  FN(DoneCryptoEngine)(client);
  FN(DoneCryptoEngine)(bank);
}

/* A 300-character value is cut to the engine's maximum of 255 characters. */
static void TestLongValue(void) {
  CxhubEngine* h = NewEmu2();
  char16_t value[301];
  U16Fill(value, u'w', 300);
  CHECK(FN(SetCryptoParamValue)(h, 3, value) == 0);
  unsigned char sign[300];
  int32_t signSize = sizeof sign;
  CHECK(FN(SignData)(h, "d", 1, sign, &signSize, NULL) == 0);
  CHECK(signSize == 255);
  /* Reading back fits a buffer of the announced 255 characters. */
  char16_t back[300];
  U16Fill(back, u'#', 299);
  FN(GetCryptoParamValue)(h, 3, back);
  CHECK(U16Len(back) == 254);
  CHECK(back[255] == u'#');
  /* A value of exactly 255 characters reads back as its first 254 into a
   * buffer of 255 characters: nothing is written behind the buffer. */
  CHECK(FN(GetMaxCryptoParamValueLength)(h) == 255);
  U16Fill(value, u'v', 255);
  CHECK(FN(SetCryptoParamValue)(h, 3, value) == 0);
  char16_t* room = malloc(256 * sizeof(char16_t));
  CHECK(room != NULL);
  if (room != NULL) {
    U16Fill(room, u'#', 255); /* 255 characters and a guard zero at [255] */
    room[255] = u'G';
    FN(GetCryptoParamValue)(h, 3, room);
    CHECK(U16Len(room) == 254 && room[0] == u'v' && room[253] == u'v');
    CHECK(room[255] == u'G');
    free(room);
  }
  FN(DoneCryptoEngine)(h);
}

static void TestCompatibility(void) {
  CHECK(FN(CheckEngineCompatibles)(u"Emulation/1.0", u"Emulation/1.0") == 1);
  CHECK(FN(CheckEngineCompatibles)(u"Emulation/1.0", u"Emulation/2.0") == 0);
  CHECK(FN(CheckEngineCompatibles)(u"Emulation/2.0", u"No such type") == 0);
  CHECK(FN(CheckEngineCompatibles)(NULL, u"Emulation/2.0") == 0);
  CHECK(FN(CheckEngineCompatibles)(u"Emulation/2.0", NULL) == 0);
  CHECK(FN(CheckEngineCompatibles)(u"Unknown", u"Unknown") == 1);
  CHECK(FN(GetCryptoEngineStatus)(u"Emulation/1.0") == 1);
  CHECK(FN(GetCryptoEngineStatus)(u"Emulation/2.0") == 1);
  CHECK(FN(GetCryptoEngineStatus)(u"") == 0);
  CHECK(FN(GetCryptoEngineStatus)(NULL) == 0);
  CHECK(FN(GenerateNewSEKMDM)(NULL) == -1);
  CHECK(FN(GenerateNewSEKMDM)((void*)1) == -1);
}

static void TestUnknownTypes(void) {
  ClearLog();
  CHECK(FN(InitCryptoEngine)(u"emulation/2.0") == NULL);
  CHECK(Logged(u"GetFunctionsForEngineType - Functions not Ready for emulation/2.0\n"));
  CHECK(Logged(u"InitCryptoEngine - Can not GetFunctionsForEngineType emulation/2.0\n"));
  ClearLog();
  CHECK(FN(InitCryptoEngine)(u"Emulation/2.0 ") == NULL);
  CHECK(Logged(u"Functions not Ready for Emulation/2.0 \n"));
  ClearLog();
  CHECK(FN(InitCryptoEngine)(u"") == NULL);
  CHECK(FN(InitCryptoEngine)(NULL) == NULL);
  CHECK(!Logged(u"Functions not Ready"));
  /* A type whose library is absent: logged at every attempt. */
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClearLog();
    CHECK(FN(GetCryptoEngineStatus)(u"PayControl") == 0);
    CHECK(Logged(u"LoadCryptFunctions - can not load library cx_pct2x.dll\n"));
    CHECK(Logged(u"Try KxLoadLibrary: cx_pct2x.dll\n"));
  }
  ClearLog();
  CHECK(FN(InitCryptoEngine)(u"Tumar CSP") == NULL);
  CHECK(Logged(u"InitCryptoEngine - Can not GetFunctionsForEngineType Tumar CSP\n"));
}

/* Every forwarded export answers a nil handle with -1 (or does nothing). */
#define N(call) CHECK((call) == -1)
#define P(call) \
  do {          \
    call;       \
    ++gPassed;  \
  } while (0)
static void TestNilHandle(void) {
  N(FN(GetMaxEncodeAddition)(NULL));
  N(FN(GetMaxSignatureLength)(NULL));
  N(FN(GetMaxUIDLength)(NULL));
  N(FN(GetMaxCryptoParamNameLength)(NULL));
  N(FN(GetMaxCryptoParamValueLength)(NULL));
  N(FN(GetMaxErrorStringLength)(NULL));
  N(FN(GetCryptoParamNumber)(NULL));
  P(FN(GetCryptoParamName)(NULL, 1, NULL));
  P(FN(GetCryptoParamValue)(NULL, 1, NULL));
  N(FN(SetCryptoParamValue)(NULL, 1, NULL));
  N(FN(GetEncodeUIDBySignUID)(NULL, NULL, NULL));
  P(FN(GetCryptoErrorString)(NULL, 1, NULL));
  N(FN(EncodeData)(NULL, NULL, NULL, NULL));
  N(FN(DecodeData)(NULL, NULL, NULL, NULL));
  N(FN(SignData)(NULL, NULL, 1, NULL, NULL, NULL));
  N(FN(VerifyData)(NULL, NULL, 1, NULL, 1, NULL));
  N(FN(GetCurrentUserUID)(NULL, NULL));
  N(FN(GenerateNewSSK)(NULL));
  N(FN(GenerateNewSEK)(NULL));
  N(FN(IsDifferentKeys)(NULL));
  P(FN(SetPasswordRequestFunc)(NULL, NULL));
  N(FN(GetMaxPasswordLength)(NULL));
  N(FN(IncludePublicKey)(NULL, NULL));
  N(FN(IncludePublicEncodeKey)(NULL, NULL));
  N(FN(SignFile)(NULL, NULL));
  N(FN(VerifyFile)(NULL, NULL, NULL));
  N(FN(RemoveSignaturesFromFile)(NULL, NULL));
  P(FN(GetLastErrorMessage)(NULL, NULL));
  P(FN(SetRootPath)(NULL, NULL));
  N(FN(TransSignatureFromFileToTM)(NULL));
  N(FN(TransPrivateKeyFromFileToTM)(NULL));
  P(FN(SetTMRequestFunc)(NULL, NULL));
  P(FN(ClearCash)(NULL));
  N(FN(RemoteGenerateStart)(NULL, NULL));
  P(FN(SetRemoteGeneratePath)(NULL, NULL));
  N(FN(AddSign)(NULL, NULL, NULL, NULL));
  N(FN(RemoveSign)(NULL, NULL, NULL, NULL));
  N(FN(GetMaxSignAddition)(NULL));
  N(FN(GetPublicKeyTransfer)(NULL, NULL, NULL));
  N(FN(RemoteGenerateFinish)(NULL, NULL));
  N(FN(SavePublicKeyFromTransfer)(NULL, NULL, NULL));
  N(FN(GetMaxPublicKeyTransferSize)(NULL));
  N(FN(IncludePublicKeyTransfer)(NULL, NULL));
  N(FN(ExcludeSelfPublicKeyTransfer)(NULL, NULL));
  N(FN(GetMaxFilePathLength)(NULL));
  N(FN(GetRemoteGenType)(NULL));
  N(FN(SaveSignedDataToFile)(NULL, NULL, 1, NULL, 1, NULL));
  N(FN(GetPublicKeyTransferByFile)(NULL, NULL, NULL));
  N(FN(GetMaxReportSize)(NULL));
  N(FN(GetReport)(NULL, NULL, NULL));
  N(FN(GetMaxAdditionEx)(NULL, NULL));
  N(FN(GetUIDByPublicKeyTransfer)(NULL, NULL, NULL));
  N(FN(UpdateCertificateCash)(NULL, NULL));
  N(FN(GetMaxPublicKeyPropertiesLength)(NULL));
  N(FN(GetPublicKeyProperties)(NULL, NULL, NULL));
  N(FN(RemoteGenerateStartEx)(NULL, NULL, NULL, NULL));
  N(FN(RemoteGenerateFinishEx)(NULL, NULL, NULL));
  N(FN(GetPublicKeyPropertiesByTransfer)(NULL, NULL, NULL));
  N(FN(GetPublicKeyPropertiesByFile)(NULL, NULL, NULL));
  N(FN(IncludeCACertificateFromTransfer)(NULL, NULL));
  N(FN(CreateDirStructure)(NULL, NULL, NULL));
  N(FN(RemoveCertificate)(NULL, NULL));
  N(FN(VerifySignWOCheckValidity)(NULL, NULL, 1, NULL, 1, NULL));
  N(FN(CertAndRequestTransferMatch)(NULL, NULL, NULL, NULL));
  N(FN(IncludeCRL)(NULL, NULL));
  N(FN(ConvertTransferToSignedRequest)(NULL, NULL));
  N(FN(HashData)(NULL, NULL, 1, 1, NULL, NULL));
  N(FN(GetPureSign)(NULL, NULL, 1, 1, NULL, NULL));
  N(FN(ShowCertificate)(NULL, NULL));
  N(FN(GetUIDByCertIdent)(NULL, NULL, NULL));
  N(FN(InstallCertsInMyStore)(NULL, NULL));
  N(FN(RegisterOIDInfo)(NULL, NULL, NULL));
  N(FN(GetParamInfo)(NULL, 1, NULL, NULL, NULL));
  N(FN(Import)(NULL, 1, 1, NULL, 1));
  N(FN(ExportObject)(NULL, 1, NULL, 1, 1, NULL, NULL));
  char16_t text[8] = u"keep";
  FN(GetCryptoEngineType)(NULL, text);
  CHECK(U16Eq(text, u"keep"));
}
#undef N
#undef P

int main(int argc, char** argv) {
  const char* binDir = argc > 1 ? argv[1] : CX_BIN_DIR;
  char path[1024];
  snprintf(path, sizeof path, "%s/cxhub2x.so", binDir);
  gLib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (gLib == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 2;
  }
  char dir[64];
  if (!CxMakeTempFolder(dir, sizeof dir, "cxhub_c_host_", CX_TEMP_ON_DISK)) return 2;
  char16_t dir16[64];
  size_t i = 0;
  for (; dir[i]; ++i) dir16[i] = (unsigned char)dir[i];
  dir16[i] = 0;

  FN(SetCryptDebugCallBackProc)(OnDebug);
  CHECK(Logged(u"SetCryptDebugCallBackProc to : "));
  FN(SetDllRoot)(dir16);
  FN(SetDllRoot)(u"/somewhere/else"); /* refused quietly */

  TestEngineTypes();
  TestNullEngine();
  TestEmu2Words();
  TestKeyFile(dir);
  TestMirror();
  TestLongValue();
  TestCompatibility();
  TestUnknownTypes();
  TestNilHandle();

  /* The same root again is forwarded; another root changes nothing. */
  CxhubEngine* h = NewEmu2();
  FN(SetRootPath)(h, dir16);
  FN(SetRootPath)(h, u"/other/root");
  CHECK(FN(GetMaxUIDLength)(h) == 255);
  FN(DoneCryptoEngine)(h);

  FN(SetCryptDebugCallBackProc)(NULL);
  CxRemoveTempFolder(dir);
  return CheckSummary();
}
