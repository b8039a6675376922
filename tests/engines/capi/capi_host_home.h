/* What the C hosts of the CryptoAPI engine share after c_host.h: a home
 * folder for the run (the stand-in's CX_CAPI_HOME and the fixtures), shell
 * commands run in it with their output appended to its sh.log, UTF-16 text
 * tests and the parameter setters. The home is a temporary folder of the
 * run's own (tests/support/temp_folder.h), removed at the end. */
#ifndef CX_TESTS_CAPI_HOST_HOME_H
#define CX_TESTS_CAPI_HOST_HOME_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cxhub2x.h"
#include "../../support/c_host.h"
#include "../../support/temp_folder.h"

static char gHome[256];

static inline int U16Contains(const char16_t* s, const char16_t* part) {
  for (; *s; ++s) {
    size_t i = 0;
    while (part[i] && s[i] == part[i]) ++i;
    if (!part[i]) return 1;
  }
  return 0;
}

static inline int U16StartsWith(const char16_t* s, const char16_t* head) {
  for (; *head; ++s, ++head)
    if (*s != *head) return 0;
  return 1;
}

/* A file of the home. */
static inline const char* H(const char* name) { return Join(gHome, name); }

/* Runs a shell command in the home: 1 when it exits 0. */
static inline int Sh(const char* fmt, ...) {
  char command[4096], full[4096 + 2 * sizeof gHome + 64];
  va_list args;
  va_start(args, fmt);
  vsnprintf(command, sizeof command, fmt, args);
  va_end(args);
  snprintf(full, sizeof full, "cd '%s' && (%s) >>'%s/sh.log' 2>&1", gHome, command, gHome);
  return system(full) == 0;
}

/* Runs a shell command in the home as Sh does, made once per test pass
 * through the fixture cache (by `capi_fixture.sh <out> run <command>`, the
 * command's text the entry's key) and copied into the home: for material
 * several runs make alike. 0 also when the command is too long for Sh.
 * Needs CX_BIN_DIR and CX_TEST_SOURCE_DIR. */
static inline int CachedSh(const char* fmt, ...) {
  char command[2048], quoted[4096];
  va_list args;
  va_start(args, fmt);
  const int length = vsnprintf(command, sizeof command, fmt, args);
  va_end(args);
  if (length < 0 || (size_t)length >= sizeof command) return 0;
  size_t n = 0;
  for (const char* c = command; *c; ++c) {
    if (n + 5 > sizeof quoted) return 0;
    if (*c == '\'') {
      memcpy(quoted + n, "'\\''", 4);
      n += 4;
    } else {
      quoted[n++] = *c;
    }
  }
  quoted[n] = 0;
  static const char kRun[] = "'%s/cx_fixture_cache' '%s' '%s/capi_fixture.sh' run '%s'";
  if (sizeof kRun + strlen(CX_BIN_DIR) + strlen(gHome) + strlen(CX_TEST_SOURCE_DIR) + n >= 4096) return 0;
  return Sh(kRun, CX_BIN_DIR, gHome, CX_TEST_SOURCE_DIR, quoted);
}

/* The command making a CA, "User One" issued by it, and its PFX one.pfx
 * (password "pfxpass") with the CA as the chain; %s: more options of the
 * CA's certificate ("" for none). */
#define CX_PFX_FIXTURE \
    "mkdir -p ca && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key" \
    " -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign %s -out ca/ca.cer" \
    " && openssl req -new -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key" \
    " -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer" \
    " -CAkey ca.key -set_serial 7 -days 10 -out one.pem && openssl pkcs12 -engine gost -export" \
    " -inkey one.key -in one.pem -certfile ca/ca.cer -keypbe gost89 -certpbe gost89 -macalg md_gost94" \
    " -passout pass:pfxpass -out one.pfx"

static inline void RemoveHome(void) { CxRemoveTempFolder(gHome); }

static inline void SetParam(CxhubEngine* e, int32_t n, const char16_t* v) {
  CHECK(FN(SetCryptoParamValue)(e, n, v) == 0);
}

static inline void SetParamAscii(CxhubEngine* e, int32_t n, const char* v) {
  static char16_t out[1024];
  size_t i = 0;
  for (; v[i] && i < 1023; ++i) out[i] = (unsigned char)v[i];
  out[i] = 0;
  SetParam(e, n, out);
}

/* An engine of the CryptoAPI type for the provider whose keys are key files
 * in keys/ of the home ("DISK:"), its certificate out/self.cer and the CA
 * folder chain/, where a PFX import puts them; the password callback when
 * given. NULL, counted as a failed check, when none is made. */
static inline CxhubEngine* DiskKeyEngine(const char* provider, TPassRequestFunc callback) {
  CxhubEngine* e = FN(InitCryptoEngine)(u"Ms Crypto API 2.0");
  CHECK(e != NULL);
  if (!e) return NULL;
  SetParamAscii(e, 1, provider);
  SetParamAscii(e, 3, H("/out/self.cer"));
  SetParamAscii(e, 4, H("/chain"));
  static char location[sizeof gHome + 64];
  snprintf(location, sizeof location, "DISK:%s", H("/keys"));
  SetParamAscii(e, 23, location);
  if (callback) FN(SetPasswordRequestFunc)(e, callback);
  return e;
}

#endif
