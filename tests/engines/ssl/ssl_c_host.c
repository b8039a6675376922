/* A host written in C driving the OpenSSL engine through the dispatcher's
 * exports only: status, parameters, parameter information, limits and the
 * default hash. Prints one line per failed check and "N passed, M failed";
 * exits non-zero on any failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cxhub2x.h"
#include "../../support/c_host.h"

int main(void) {
  if (!LoadBuildDispatcher()) return 2;
  CHECK(FN(GetCryptoEngineStatus)(u"OpenSSL") == 1);
  CxhubEngine* e = FN(InitCryptoEngine)(u"OpenSSL");
  CHECK(e != NULL);
  if (e == NULL) return 1;

  CHECK(FN(GetCryptoParamNumber)(e) == 22);
  char16_t name[256];
  FN(GetCryptoParamName)(e, 22, name);
  CHECK(U16Equals(name, "Sign mode"));

  int32_t type = 0, len = 0;
  CHECK(FN(GetParamInfo)(e, 22, &type, NULL, &len) == 0 && len == 5 && type == 1);
  char16_t info[8];
  len = 4;
  CHECK(FN(GetParamInfo)(e, 22, &type, info, &len) == -25 && len == 5);
  len = 5;
  CHECK(FN(GetParamInfo)(e, 22, &type, info, &len) == 0 && U16Equals(info, "1..4"));
  CHECK(FN(GetParamInfo)(e, 23, &type, NULL, &len) == -62);

  CHECK(FN(GetMaxSignatureLength)(e) == 3072);
  CHECK(FN(GetMaxEncodeAddition)(e) == 1103);
  CHECK(FN(GetMaxAdditionEx)(e, u"a;b;c") == 3261);

  char hex[41];
  int32_t size = 40;
  CHECK(FN(HashData)(e, "abc", 3, 2, hex, &size) == 0 && size == 40);
  hex[40] = 0;
  CHECK(strcmp(hex, "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880") == 0);

  FN(DoneCryptoEngine)(e);
  return CheckSummary();
}
