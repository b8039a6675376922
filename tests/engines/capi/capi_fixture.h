/* The fixture the CryptoAPI engine's C hosts share: a temporary home for
 * the stand-in (CX_CAPI_HOME), shell commands run there, engine parameters,
 * and a CA with the users "User One" and "Corr Two" made by openssl, their
 * keys seeded into the stand-in's containers with capitool. Include after
 * cxhub2x.h and c_host.h; needs CX_BIN_DIR. */
#ifndef CX_TESTS_CAPI_FIXTURE_H
#define CX_TESTS_CAPI_FIXTURE_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char16_t kCapi[] = u"Ms Crypto API 2.0";
static const char kGostProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
static const char kRsaProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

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

/* A path in the home. */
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

/* A CA, "User One" and "Corr Two" of the family ("gost2001" or "rsa"), the
 * keys in containers named after their CN. */
static const char* gProvidersConf;
static const char* gImportOptions = "";
static inline int MakeFixture(const char* family, const char* provider) {
  snprintf(gHome, sizeof gHome, "/tmp/cx_capi_sign_XXXXXX");
  if (!mkdtemp(gHome)) return 0;
  setenv("CX_CAPI_HOME", gHome, 1);
  if (gProvidersConf) WriteFileBytes(H("/providers.conf"), gProvidersConf, strlen(gProvidersConf));
  const int gost = strcmp(family, "rsa") != 0;
  const char* newkey = gost ? "-engine gost -newkey gost2001 -pkeyopt paramset:A" : "-newkey rsa:2048";
  const char* engine = gost ? "-engine gost" : "";
  int ok = Sh("mkdir ca ab && openssl req -x509 %s -nodes -keyout ca.key -subj '/O=Bank/CN=Root CA' -days 30"
              " -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer",
              newkey);
  ok = ok && Sh("openssl req -new %s -nodes -keyout one.key -subj '/O=Bank/CN=User One' -out one.csr"
                " && openssl x509 %s -req -in one.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x1001 -days 10"
                " -out one.pem",
                newkey, engine);
  ok = ok && Sh("openssl req -new %s -nodes -keyout two.key -subj '/O=Bank/CN=Corr Two' -out two.csr"
                " && openssl x509 %s -req -in two.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x2002 -days 10"
                " -out ab/two.cer",
                newkey, engine);
  ok = ok && Sh("'%s/capitool' import --provider '%s' --container 'User One' --key one.key --cert one.pem %s",
                CX_BIN_DIR, provider, gImportOptions);
  ok = ok && Sh("'%s/capitool' import --provider '%s' --container 'Corr Two' --key two.key --cert ab/two.cer",
                CX_BIN_DIR, provider);
  return ok;
}

/* The GOST fixture with the provider registered as a token provider whose
 * keys sit in the reader, on a token of the kind with serial 00AB12. */
static inline int MakeTokenFixture(const char* provider, const char* reader, const char* token) {
  static char conf[512];
  snprintf(conf, sizeof conf, "%s;75;gost2001;reader=%s;token=%s;serial=00AB12\n", provider, reader, token);
  gProvidersConf = conf;
  const int made = MakeFixture("gost2001", provider);
  gProvidersConf = NULL;
  return made;
}

static inline void RemoveHome(void) {
  char cmd[400];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", gHome);
  if (system(cmd) != 0) fprintf(stderr, "cannot remove %s\n", gHome);
}

/* The engine for the fixture's own user. */
static inline CxhubEngine* OpenEngine(const char* provider) {
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  if (!e) return NULL;
  SetParamAscii(e, 1, provider);
  SetParamAscii(e, 3, H("/one.pem"));
  SetParamAscii(e, 4, H("/ca"));
  SetParamAscii(e, 5, H("/ab"));
  SetParam(e, 22, u"CN");
  SetParam(e, 23, u"CN");
  return e;
}

#endif
