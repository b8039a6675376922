/* The certificates the CryptoAPI engine's signing and transfer hosts share:
 * a CA with the users "User One" and "Corr Two" made by openssl in the home
 * (capi_host_home.h), their keys seeded into the stand-in's containers with
 * capitool, and the engine of the own user. Needs CX_BIN_DIR and
 * CX_TEST_SOURCE_DIR. */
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
 * keys in containers named after their CN, in a new home: made once per
 * test pass by capi_fixture.sh through the fixture cache, and copied. */
static const char* gProvidersConf;
static const char* gImportOptions = "";
static inline int MakeFixture(const char* family, const char* provider) {
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_capi_sign_", CX_TEMP_ON_DISK)) return 0;
  setenv("CX_CAPI_HOME", gHome, 1);
  return Sh("'%s/cx_fixture_cache' '%s' '%s/capi_fixture.sh' '%s' '%s' '%s' '%s' '%s'", CX_BIN_DIR, gHome,
            CX_TEST_SOURCE_DIR, family, provider, gImportOptions, gProvidersConf ? gProvidersConf : "",
            CX_BIN_DIR);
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
