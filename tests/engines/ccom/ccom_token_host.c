/* A host written in C driving the Crypto-COM engine's token operations
 * through the dispatcher, over SoftHSM2 tokens prepared by
 * run_token_host.sh. Arguments: a mode and a work folder. The script hands
 * over what pkcs11-tool reports of the two tokens in slot order
 * (CCT_SERIAL0/1 normalised, CCT_LABEL0/1) and their PINs (CCT_PIN0/1).
 * Each mode runs in a process of its own, since the engine keeps the
 * host's password callbacks for the whole process. Prints "N passed, M
 * failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <uchar.h>
#include <unistd.h>

#include "cx_datatypes.h"
#include "cxhub2x.h"
#include "../../support/c_host.h"

static const char* gDir;

/* ---- Texts ---------------------------------------------------------------- */
/* An ASCII text as UTF-16 (one of four rotating buffers). */
static const char16_t* W(const char* s) {
  static char16_t out[4][1024];
  static int slot;
  char16_t* o = out[slot++ % 4];
  size_t n = 0;
  for (; s[n] && n < 1023; ++n) o[n] = (unsigned char)s[n];
  o[n] = 0;
  return o;
}

static const char* Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

static const char* InDir(const char* name) {
  static char out[4][1024];
  static int slot;
  char* o = out[slot++ % 4];
  snprintf(o, 1024, "%s/%s", gDir, name);
  return o;
}

/* ---- Debug lines ----------------------------------------------------------- */
static int gLogLines;
static char gLastLog[64][256];
static void CX_STDCALL CountLog(const char16_t* text) {
  char* o = gLastLog[gLogLines % 64];
  size_t n = 0;
  for (; text && text[n] && n < 255; ++n) o[n] = text[n] < 128 ? (char)text[n] : '?';
  o[n] = 0;
  ++gLogLines;
}
/* True when a line logged so far (among the last 64) starts with prefix. */
static int Logged(const char* prefix) {
  int first = gLogLines > 64 ? gLogLines - 64 : 0;
  for (int i = first; i < gLogLines; ++i)
    if (strncmp(gLastLog[i % 64], prefix, strlen(prefix)) == 0) return 1;
  return 0;
}

/* ---- Host callbacks ---------------------------------------------------------- */
static int gExCalls, gSimpleCalls;
static char gLastKeyName[64];
static const char* gAnswerPin; /* the PIN the host callbacks give */

static CxBool32 CX_STDCALL GivePinEx(const char16_t* keyName, char16_t* buf, int32_t size) {
  ++gExCalls;
  size_t n = 0;
  for (; keyName && keyName[n] && n < sizeof gLastKeyName - 1; ++n)
    gLastKeyName[n] = (char)keyName[n];
  gLastKeyName[n] = 0;
  if (!gAnswerPin) return 0;
  for (n = 0; gAnswerPin[n] && (int32_t)n < size - 1; ++n) buf[n] = (unsigned char)gAnswerPin[n];
  buf[n] = 0;
  return -1;
}

static CxBool32 CX_STDCALL GivePin(char16_t* buf, int32_t size) {
  ++gSimpleCalls;
  if (!gAnswerPin) return 0;
  size_t n = 0;
  for (; gAnswerPin[n] && (int32_t)n < size - 1; ++n) buf[n] = (unsigned char)gAnswerPin[n];
  buf[n] = 0;
  return -1;
}

static int gDelAsked, gDelAnswer;
static char gDelKeyName[512];
static int32_t CX_STDCALL ConfirmDelete(const char16_t* keyName, void* data, int32_t size) {
  ++gDelAsked;
  size_t n = 0;
  for (; keyName && keyName[n] && n < sizeof gDelKeyName - 1; ++n)
    gDelKeyName[n] = (char)keyName[n];
  gDelKeyName[n] = 0;
  CHECK(data == (void*)gDir && size == 7);
  return gDelAnswer;
}

/* ---- Engine ------------------------------------------------------------------- */
static CxhubEngine* Open(void) {
  CxhubEngine* e = FN(InitCryptoEngine)(u"CryptoCom 32x");
  CHECK(e != NULL);
  return e;
}

static void Set(CxhubEngine* e, int32_t i, const char* value) {
  CHECK(FN(SetCryptoParamValue)(e, i, W(value)) == 0);
}

/* ExportObject of an 8-bit text into buf (room for size bytes). */
static int32_t ExportText(CxhubEngine* e, int32_t type, char* buf, int32_t* size) {
  return FN(ExportObject)(e, type, NULL, 0, 0, buf, size);
}

/* The record of one token as the engine writes it. */
static void Record(char* out, size_t room, const char* serial, const char* device,
                   const char* label, int slot) {
  snprintf(out, room, "%s,%s,%s,%s%d%%3a%%2f,%d,,;", serial, device, label, device, slot, slot);
}

/* ---- Modes ------------------------------------------------------------------------ */

/* Token listings, token identifiers and the disk key device. */
static void ModeList(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  char want[1024], one[256];
  char buf[2048];
  int32_t size = 0;

  /* The size query reads no token and makes no key context. */
  int before = gLogLines;
  CHECK(FN(ExportObject)(e, CX_EXPORT_TOKENS_INFO, NULL, 0, 0, NULL, &size) == 0);
  CHECK(size == 2048);
  CHECK(gLogLines == before);

  /* One ETOKEN record per token, in slot order, as pkcs11-tool lists them. */
  Record(want, sizeof want, Env("CCT_SERIAL0"), "ETOKEN", Env("CCT_LABEL0"), 0);
  Record(one, sizeof one, Env("CCT_SERIAL1"), "ETOKEN", Env("CCT_LABEL1"), 1);
  strcat(want, one);
  size = sizeof buf;
  memset(buf, 'x', sizeof buf);
  CHECK(ExportText(e, CX_EXPORT_TOKENS_INFO, buf, &size) == 0);
  CHECK(strcmp(buf, want) == 0);
  CHECK(size == (int32_t)strlen(want) + 1);
  if (strcmp(buf, want) != 0) fprintf(stderr, "got  %s\nwant %s\n", buf, want);

  /* One character short: the size needed, -11, nothing written. */
  size = (int32_t)strlen(want);
  memset(buf, 'x', sizeof buf);
  CHECK(ExportText(e, CX_EXPORT_TOKENS_INFO, buf, &size) == -11);
  CHECK(size == (int32_t)strlen(want) + 1);
  CHECK(buf[0] == 'x');

  /* The token identifier of a key device with a slot number. */
  Set(e, 3, "etoken1");
  char id[64];
  size = sizeof id;
  memset(id, 0, sizeof id);
  CHECK(FN(ExportObject)(e, CX_EXPORT_TOKEN_ID, NULL, 0, 0, id, &size) == 0);
  CHECK(size == (int32_t)strlen(Env("CCT_SERIAL1")) && strcmp(id, Env("CCT_SERIAL1")) == 0);

  /* The key device's record: only that token. */
  Record(want, sizeof want, Env("CCT_SERIAL1"), "ETOKEN", Env("CCT_LABEL1"), 1);
  size = sizeof buf;
  CHECK(ExportText(e, CX_EXPORT_KEY_DEVICE_INFO, buf, &size) == 0);
  CHECK(strcmp(buf, want) == 0);
  if (strcmp(buf, want) != 0) fprintf(stderr, "got  %s\nwant %s\n", buf, want);

  /* A slot without a token: its identifier cannot be read. */
  Set(e, 3, "ETOKEN5");
  size = sizeof id;
  CHECK(FN(ExportObject)(e, CX_EXPORT_TOKEN_ID, NULL, 0, 0, id, &size) == -44);

  /* A disk key device: one record, slot 0, reader DISK, no identifier. */
  Set(e, 3, "DISK");
  Set(e, 2, "/tmp/keys dir/");
  size = sizeof buf;
  CHECK(ExportText(e, CX_EXPORT_KEY_DEVICE_INFO, buf, &size) == 0);
  CHECK(strcmp(buf, ",DISK,%2ftmp%2fkeys+dir%2f,%2ftmp%2fkeys+dir%2f,0,,DISK;") == 0);
  if (strcmp(buf, ",DISK,%2ftmp%2fkeys+dir%2f,%2ftmp%2fkeys+dir%2f,0,,DISK;") != 0)
    fprintf(stderr, "got  %s\n", buf);
  size = sizeof id;
  CHECK(FN(ExportObject)(e, CX_EXPORT_TOKEN_ID, NULL, 0, 0, id, &size) == 0 && size == 0);

  /* With the Rutoken module mapped to SoftHSM2 as well, the same tokens
   * follow once more as RUTOKEN records. */
  char aliases[1024];
  snprintf(aliases, sizeof aliases, "%s;rtPKCS11ECP.dll=%s", Env("CX_LIBRARY_ALIASES"),
           Env("CCT_MODULE"));
  setenv("CX_LIBRARY_ALIASES", aliases, 1);
  Record(want, sizeof want, Env("CCT_SERIAL0"), "ETOKEN", Env("CCT_LABEL0"), 0);
  Record(one, sizeof one, Env("CCT_SERIAL1"), "ETOKEN", Env("CCT_LABEL1"), 1);
  strcat(want, one);
  Record(one, sizeof one, Env("CCT_SERIAL0"), "RUTOKEN", Env("CCT_LABEL0"), 0);
  strcat(want, one);
  Record(one, sizeof one, Env("CCT_SERIAL1"), "RUTOKEN", Env("CCT_LABEL1"), 1);
  strcat(want, one);
  size = sizeof buf;
  CHECK(ExportText(e, CX_EXPORT_TOKENS_INFO, buf, &size) == 0);
  CHECK(strcmp(buf, want) == 0);
  if (strcmp(buf, want) != 0) fprintf(stderr, "got  %s\nwant %s\n", buf, want);
  FN(DoneCryptoEngine)(e);
}

static int FileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* The own secret key on disk: its path, and its deletion confirmed or not. */
static void ModeDiskDelete(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  char keys[1024];
  snprintf(keys, sizeof keys, "%s/", InDir("keys"));
  mkdir(InDir("keys"), 0700);
  mkdir(InDir("abonents"), 0700);
  Set(e, 9, "DiskUser");
  Set(e, 18, InDir("self.pub"));
  Set(e, 19, keys);
  CHECK(FN(GenerateNewSEK)(e) == 0);
  Set(e, 1, InDir("self.pub"));
  Set(e, 2, keys);
  Set(e, 4, InDir("abonents"));

  char path[1024] = {0};
  int32_t size = 0;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, NULL, &size) == 0);
  const int32_t needed = size;
  CHECK(needed > 1);
  size = needed - 1;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, path, &size) == -11);
  CHECK(size == needed && path[0] == 0);
  size = sizeof path;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, path, &size) == 0);
  CHECK(size == needed && (int32_t)strlen(path) + 1 == needed);
  CHECK(strstr(path, "/keys/KEYS/sk000001.sec") != NULL);
  CHECK(FileExists(path));

  /* The host declines: the key stays. */
  CHECK(FN(Import)(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, (void*)ConfirmDelete, 0) == 0);
  gDelAnswer = 0;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == 0);
  CHECK(gDelAsked == 1 && strcmp(gDelKeyName, path) == 0);
  CHECK(FileExists(path));
  CHECK(Logged("DeleteSelfKey - delete key "));

  /* The host confirms: the key file is gone, the signature key with it. */
  gDelAnswer = 1;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == 0);
  CHECK(gDelAsked == 2);
  CHECK(!FileExists(path));
  /* No key file left to find. */
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == -10);
  CHECK(gDelAsked == 2);
  size = sizeof path;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, path, &size) == -10);
  FN(DoneCryptoEngine)(e);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gDir = argv[2];
  gLib = dlopen(CX_BIN_DIR "/cxhub2x.so", RTLD_NOW | RTLD_LOCAL);
  if (gLib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  FN(SetCryptDebugCallBackProc)(CountLog);
  const char* mode = argv[1];
  if (strcmp(mode, "list") == 0) ModeList();
  else if (strcmp(mode, "disk-delete") == 0) ModeDiskDelete();
  else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  (void)GivePinEx;
  (void)GivePin;
  (void)gExCalls;
  (void)gSimpleCalls;
  (void)gAnswerPin;
  /* Unloaded before exit, so that the engine closes the token sessions
   * while the PKCS#11 module is still in place. */
  dlclose(gLib);
  return CheckSummary();
}
