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
static int gExCalls;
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

static int gDelAsked, gDelAnswer;
static char gDelKeyName[512];
static int32_t CX_STDCALL ConfirmDelete(const char16_t* keyName, void* data, int32_t size) {
  ++gDelAsked;
  size_t n = 0;
  for (; keyName && keyName[n] && n < sizeof gDelKeyName - 1; ++n)
    gDelKeyName[n] = (char)keyName[n];
  gDelKeyName[n] = 0;
  CHECK(data == (void*)gDir && size == 7);
  if (gDelAnswer == 2) {
    /* Confirms, but a folder has taken the key file's place meanwhile. */
    char moved[600];
    snprintf(moved, sizeof moved, "%s.moved", gDelKeyName);
    rename(gDelKeyName, moved);
    mkdir(gDelKeyName, 0700);
    return 1;
  }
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

/* Generates a key set on disk for uid: the folder name below the work
 * folder (with "/", into keysDir) and the public-key file. */
static void MakeDiskKeySet(CxhubEngine* e, const char* uid, const char* folder,
                           const char* pubFile, char* keysDir, size_t room) {
  snprintf(keysDir, room, "%s/", InDir(folder));
  mkdir(InDir(folder), 0700);
  Set(e, 9, uid);
  Set(e, 18, InDir(pubFile));
  Set(e, 19, keysDir);
  CHECK(FN(GenerateNewSEK)(e) == 0);
}

/* The own secret key on disk: its path, and its deletion confirmed or not. */
static void ModeDiskDelete(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  char keys[1024];
  mkdir(InDir("abonents"), 0700);
  MakeDiskKeySet(e, "DiskUser", "keys", "self.pub", keys, sizeof keys);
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
  CHECK(PathExists(path));

  /* Another user's key set: its own key file, though the query runs on the
   * same shared context as the first. */
  char otherKeys[1024], other[1024] = {0};
  MakeDiskKeySet(e, "OtherUser", "other", "other.pub", otherKeys, sizeof otherKeys);
  Set(e, 1, InDir("other.pub"));
  Set(e, 2, otherKeys);
  size = sizeof other;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, other, &size) == 0);
  CHECK(strstr(other, "/other/KEYS/sk000001.sec") != NULL);
  /* A confirmed deletion that leaves the key's name in place is an error. */
  CHECK(FN(Import)(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, (void*)ConfirmDelete, 0) == 0);
  gDelAnswer = 2;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == -29);
  CHECK(gDelAsked == 1 && strcmp(gDelKeyName, other) == 0);
  gDelAsked = 0;
  Set(e, 1, InDir("self.pub"));
  Set(e, 2, keys);

  /* The host declines: the key stays. */
  CHECK(FN(Import)(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, (void*)ConfirmDelete, 0) == 0);
  gDelAnswer = 0;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == 0);
  CHECK(gDelAsked == 1 && strcmp(gDelKeyName, path) == 0);
  CHECK(PathExists(path));
  CHECK(Logged("DeleteSelfKey - delete key "));

  /* The host confirms: the key file is gone, the signature key with it. */
  gDelAnswer = 1;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == 0);
  CHECK(gDelAsked == 2);
  CHECK(!PathExists(path));
  /* No key file left to find. */
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == -10);
  CHECK(gDelAsked == 2);
  size = sizeof path;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, path, &size) == -10);
  FN(DoneCryptoEngine)(e);
}

/* ---- Keys on a token --------------------------------------------------------------- */

/* pkcs11-tool's listing of the data objects of the token in slot n. */
static void Objects(int slot, int login, char* out, size_t room) {
  char cmd[1024];
  snprintf(cmd, sizeof cmd,
           "pkcs11-tool --module %s --token-label %s --list-objects --type data %s%s 2>&1",
           Env("CCT_MODULE"), Env(slot ? "CCT_LABEL1" : "CCT_LABEL0"),
           login ? "--login --pin " : "", login ? Env(slot ? "CCT_PIN1" : "CCT_PIN0") : "");
  out[0] = 0;
  FILE* p = popen(cmd, "r");
  if (!p) return;
  size_t n = fread(out, 1, room - 1, p);
  out[n] = 0;
  pclose(p);
}

/* True when the listing names an object with exactly that label (pkcs11-tool
 * writes it quoted: "label:          '0A1B/AAAA'"). */
static int Listed(const char* listing, const char* label) {
  char quoted[128];
  snprintf(quoted, sizeof quoted, "'%s'", label);
  for (const char* p = strstr(listing, "label:"); p; p = strstr(p + 1, "label:")) {
    const char* v = p + 6;
    while (*v == ' ') ++v;
    size_t n = strlen(quoted);
    if (strncmp(v, quoted, n) == 0 && (v[n] == '\n' || v[n] == '\r' || v[n] == 0)) return 1;
  }
  return 0;
}

/* Points the engine's user and key-generation parameters at the key
 * directory 0A1B on the token with that serial number, the own public key
 * on the token too. */
static void UseTokenKeySet(CxhubEngine* e, const char* serial) {
  char device[128];
  snprintf(device, sizeof device, "ETOKEN_%s", serial);
  mkdir(InDir("abonents"), 0700);
  Set(e, 1, "ETOKEN");
  Set(e, 2, "0A1B");
  Set(e, 3, device);
  Set(e, 4, InDir("abonents"));
  Set(e, 9, "TokenUser");
  Set(e, 18, "ETOKEN");
  Set(e, 19, "0A1B");
  Set(e, 20, device);
}

static int32_t Sign(CxhubEngine* e) {
  static const char data[] = "Payment order 7 of 13.12.2026";
  unsigned char sig[512];
  int32_t size = sizeof sig;
  return FN(SignData)(e, data, (int32_t)(sizeof data - 1), sig, &size, u"");
}

/* The host's extended callback gives the PIN: a wrong PIN fails with the
 * library's 85, a logout makes the next signature ask again; the token
 * identifier, listings, diagnostics and deletions of a key set on a token. */
static void ModeTokenHost(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  CHECK(FN(Import)(e, CX_IMPORT_CALLBACK_FUNCTION, 0, (void*)GivePinEx, 0) == 0);
  UseTokenKeySet(e, Env("CCT_SERIAL0"));
  gAnswerPin = Env("CCT_PIN0");
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(gExCalls >= 1 && strcmp(gLastKeyName, "0A1B") == 0);

  char listing[16384];
  Objects(0, 0, listing, sizeof listing);
  CHECK(Listed(listing, "0A1B/") && Listed(listing, "0A1B/AAAA"));
  CHECK(!Listed(listing, "0A1B/A001") && !Listed(listing, "0A1B/DDDD/0002"));
  Objects(0, 1, listing, sizeof listing);
  CHECK(Listed(listing, "0A1B/A001") && Listed(listing, "0A1B/D001") &&
        Listed(listing, "0A1B/DDDD/0002"));

  /* Every signature after a logout asks for the PIN again. */
  int calls = gExCalls;
  CHECK(Sign(e) == 0);
  CHECK(gExCalls == calls + 1);
  CHECK(FN(Import)(e, CX_IMPORT_TOKEN_LOGOUT_FLAG, 0, NULL, 0) == 0);
  gAnswerPin = "0000";
  CHECK(Sign(e) == 85);
  CHECK(gExCalls == calls + 2);
  CHECK(FN(Import)(e, CX_IMPORT_TOKEN_LOGOUT_FLAG, 0, NULL, 0) == 0);
  gAnswerPin = Env("CCT_PIN0");
  CHECK(Sign(e) == 0);
  CHECK(gExCalls == calls + 3);

  /* The token identifier and the key device's record: that token only. */
  char id[64] = {0};
  int32_t size = sizeof id;
  CHECK(FN(ExportObject)(e, CX_EXPORT_TOKEN_ID, NULL, 0, 0, id, &size) == 0);
  CHECK(strcmp(id, Env("CCT_SERIAL0")) == 0);
  char want[512], buf[2048];
  Record(want, sizeof want, Env("CCT_SERIAL0"), "ETOKEN", Env("CCT_LABEL0"), 0);
  size = sizeof buf;
  CHECK(ExportText(e, CX_EXPORT_KEY_DEVICE_INFO, buf, &size) == 0 && strcmp(buf, want) == 0);
  /* The other token by its serial number, the key directory named. */
  char device[128];
  snprintf(device, sizeof device, "ETOKEN_%s", Env("CCT_SERIAL1"));
  Set(e, 3, device);
  Record(want, sizeof want, Env("CCT_SERIAL1"), "ETOKEN", Env("CCT_LABEL1"), 1);
  size = sizeof buf;
  CHECK(ExportText(e, CX_EXPORT_KEY_DEVICE_INFO, buf, &size) == 0 && strcmp(buf, want) == 0);
  if (strcmp(buf, want) != 0) fprintf(stderr, "got  %s\nwant %s\n", buf, want);
  UseTokenKeySet(e, Env("CCT_SERIAL0"));

  /* 101: the slot holding the key directory, found without a serial
   * number; a directory on no token. */
  Set(e, 3, "ETOKEN");
  size = 77;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_1, "0A1B", 5, 0, NULL, &size) == 0);
  CHECK(size == 0);
  size = 77;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_1, "0C0D", 5, 0, NULL, &size) == -46);
  CHECK(size == -1);
  UseTokenKeySet(e, Env("CCT_SERIAL0"));

  /* 102: the own key and its secret key; the report's length first. */
  size = 0;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/AAAA", 10, 0, NULL, &size) == 0);
  const int32_t length = size;
  CHECK(length > 20);
  char16_t report[4096];
  size = 4096;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/AAAA", 10, 0, report, &size) == 0);
  CHECK(report[length] == 0 && report[0] == u'U');
  char16_t uidLine[] = u"UID=TokenUser\r\n";
  CHECK(memcmp(report, uidLine, sizeof uidLine - 2) == 0);
  /* One character short: the text cut, terminated, nothing beyond. */
  char16_t shortBuf[4096];
  for (int i = 0; i < 4096; ++i) shortBuf[i] = u'#';
  size = length;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/AAAA", 10, 0, shortBuf, &size) == 0);
  CHECK(shortBuf[length - 1] == 0 && shortBuf[length] == u'#');
  CHECK(memcmp(shortBuf, report, (size_t)(length - 1) * 2) == 0);
  /* Abonent keys: none in the directory yet. */
  size = 0;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/EEEE/", 11, 1, NULL, &size) == 0);
  CHECK(size == 0);
  /* An abonent's key from a disk key set, stored among the token's abonents. */
  CxhubEngine* d = Open();
  char abKeys[1024];
  MakeDiskKeySet(d, "Abonent1", "abkeys", "ab1.pub", abKeys, sizeof abKeys);
  FN(DoneCryptoEngine)(d);
  unsigned char pkey[2048];
  FILE* f = fopen(InDir("ab1.pub"), "rb");
  int32_t pkeySize = f ? (int32_t)fread(pkey, 1, sizeof pkey, f) : 0;
  if (f) fclose(f);
  CHECK(pkeySize > 100);
  Set(e, 4, "ETOKEN");
  CHECK(FN(Import)(e, CX_IMPORT_PK_BUFFER, 0, pkey, pkeySize) == 0);
  Objects(0, 0, listing, sizeof listing);
  CHECK(Listed(listing, "0A1B/EEEE/0001"));
  size = 0;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/EEEE/", 11, 1, NULL, &size) == 0);
  CHECK(size > 20);
  size = 4096;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/EEEE/", 11, 1, report, &size) == 0);
  char16_t abLine[] = u"UID=Abonent1\r\n";
  CHECK(memcmp(report, abLine, sizeof abLine - 2) == 0);
  /* Compared with the key file: the same key, 1 in aDataSize. */
  const char16_t* abFile = W(InDir("ab1.pub"));
  size_t n = 0;
  for (; abFile[n]; ++n) report[n] = abFile[n];
  report[n] = 0;
  size = 4096;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_2, "0A1B/EEEE/", 11, 2, report, &size) == 0);
  CHECK(size == 1);
  CHECK(memcmp(report, abLine, sizeof abLine - 2) == 0);
  Set(e, 4, InDir("abonents"));

  /* The own secret key on the token, kept and then deleted. */
  char path[256] = {0};
  size = sizeof path;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SEC_KEY_PATH, NULL, 0, 0, path, &size) == 0);
  CHECK(strstr(path, "0A1B/DDDD/0002") != NULL);
  CHECK(FN(Import)(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, (void*)ConfirmDelete, 0) == 0);
  gDelAnswer = 0;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == 0);
  CHECK(gDelAsked == 1 && strcmp(gDelKeyName, path) == 0);
  Objects(0, 1, listing, sizeof listing);
  CHECK(Listed(listing, "0A1B/DDDD/0002"));
  gDelAnswer = 1;
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, (void*)gDir, 7) == 0);
  Objects(0, 1, listing, sizeof listing);
  CHECK(!Listed(listing, "0A1B/DDDD/0002") && Listed(listing, "0A1B/A001"));

  /* 103: the key set erased. */
  size = 0;
  CHECK(FN(ExportObject)(e, CX_EXPORT_ETOKEN_REPORT_3, "0A1B", 5, 0, NULL, &size) == 0);
  Objects(0, 1, listing, sizeof listing);
  CHECK(strstr(listing, "'0A1B/") == NULL && strstr(listing, "label:") == NULL);
  FN(DoneCryptoEngine)(e);
}

/* No host callback and no keyboard library: -30 before the token is used. */
static void ModeTokenNoPin(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  UseTokenKeySet(e, Env("CCT_SERIAL0"));
  CHECK(FN(GenerateNewSEK)(e) == -30);
  char listing[16384];
  Objects(0, 1, listing, sizeof listing);
  CHECK(strstr(listing, "'0A1B/") == NULL && strstr(listing, "label:") == NULL);
  FN(DoneCryptoEngine)(e);
}

/* The on-screen keyboard alone gives the PIN. */
static void ModeTokenKeyboard(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  UseTokenKeySet(e, Env("CCT_SERIAL1"));
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(Sign(e) == 0);
  char listing[16384];
  Objects(1, 1, listing, sizeof listing);
  CHECK(Listed(listing, "0A1B/A001") && Listed(listing, "0A1B/DDDD/0002"));
  FN(DoneCryptoEngine)(e);
}

/* An envelope made on disk key sets and a signature made on a token; the
 * host then ends without unloading the dispatcher, so the engine's caches
 * are left for the process exit to release. */
static void ModeExitLoaded(void) {
  CxhubEngine* e = Open();
  if (!e) return;
  char aliceKeys[1024], bobKeys[1024];
  mkdir(InDir("abonents"), 0700);
  MakeDiskKeySet(e, "Alice", "alice", "alice.pub", aliceKeys, sizeof aliceKeys);
  CxhubEngine* b = Open();
  MakeDiskKeySet(b, "Bob", "bob", "abonents/Bob.pub", bobKeys, sizeof bobKeys);
  Set(e, 1, InDir("alice.pub"));
  Set(e, 2, aliceKeys);
  Set(e, 4, InDir("abonents"));
  static const char data[] = "Payment order 8 of 14.12.2026";
  const int32_t room = (int32_t)sizeof data + FN(GetMaxEncodeAddition)(e);
  unsigned char* env = malloc((size_t)room);
  CHECK(env != NULL);
  if (env) {
    memcpy(env, data, sizeof data);
    int32_t size = (int32_t)sizeof data;
    CHECK(FN(EncodeData)(e, env, &size, u"Bob") == 0);
    CHECK(size > (int32_t)sizeof data);
    free(env);
  }
  FN(DoneCryptoEngine)(b);

  CxhubEngine* t = Open();
  if (!t) return;
  CHECK(FN(Import)(t, CX_IMPORT_CALLBACK_FUNCTION, 0, (void*)GivePinEx, 0) == 0);
  UseTokenKeySet(t, Env("CCT_SERIAL0"));
  gAnswerPin = Env("CCT_PIN0");
  CHECK(FN(GenerateNewSEK)(t) == 0);
  CHECK(Sign(t) == 0);
  /* Neither engine is closed and the dispatcher stays loaded. */
}

/* Generates keys in the disk key set of the work folder (keys/, self.pub)
 * until killed; writes "r" to standard output after the first one. */
static void ModeKeygenLoop(void) {
  CxhubEngine* e = Open();
  if (!e) exit(2);
  char keys[1024];
  snprintf(keys, sizeof keys, "%s/", InDir("keys"));
  Set(e, 9, "Killed");
  Set(e, 18, InDir("self.pub"));
  Set(e, 19, keys);
  /* One byte after each generation: "r" after the first, "g" after each
   * later one. */
  for (int n = 0;; ++n) {
    if (FN(GenerateNewSEK)(e) != 0) exit(3);
    fputs(n == 0 ? "r" : "g", stdout);
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gDir = argv[2];
  if (!LoadBuildDispatcher()) return 2;
  FN(SetCryptDebugCallBackProc)(CountLog);
  const char* mode = argv[1];
  if (strcmp(mode, "list") == 0) ModeList();
  else if (strcmp(mode, "disk-delete") == 0) ModeDiskDelete();
  else if (strcmp(mode, "token-host") == 0) ModeTokenHost();
  else if (strcmp(mode, "token-no-pin") == 0) ModeTokenNoPin();
  else if (strcmp(mode, "token-keyboard") == 0) ModeTokenKeyboard();
  else if (strcmp(mode, "keygen-loop") == 0) ModeKeygenLoop();
  else if (strcmp(mode, "exit-loaded") == 0) {
    ModeExitLoaded();
    return CheckSummary();
  }
  else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  /* Unloaded before exit, so that the engine closes the token sessions
   * while the PKCS#11 module is still in place. */
  dlclose(gLib);
  return CheckSummary();
}
