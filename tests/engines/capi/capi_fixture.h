/* The certificates the CryptoAPI engine's signing and transfer hosts share:
 * a CA with the users "User One" and "Corr Two" made by openssl in the home
 * (capi_host_home.h), their keys seeded into the stand-in's containers with
 * capitool, and the engine of the own user. Needs CX_BIN_DIR. */
#ifndef CX_TESTS_CAPI_FIXTURE_H
#define CX_TESTS_CAPI_FIXTURE_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi_host_home.h"

static const char16_t kCapi[] = u"Ms Crypto API 2.0";
static const char kGostProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
static const char kRsaProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

/* A CA, "User One" and "Corr Two" of the family ("gost2001" or "rsa"), the
 * keys in containers named after their CN. */
static const char* gProvidersConf;
static const char* gImportOptions = "";
static inline int MakeFixture(const char* family, const char* provider) {
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_capi_sign_", CX_TEMP_ON_DISK)) return 0;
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

/* The engine of the fixture's own user, once the fixture is made (made: what
 * MakeFixture or MakeTokenFixture answered); NULL, counted as a failure,
 * when either fails. */
static inline CxhubEngine* StartFixture(int made, const char* provider) {
  if (!made) {
    CHECK(!"fixture");
    return NULL;
  }
  CxhubEngine* e = OpenEngine(provider);
  CHECK(e != NULL);
  return e;
}

#endif
