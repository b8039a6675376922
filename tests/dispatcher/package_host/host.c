/* Links the dispatcher directly and signs and verifies through the test
 * emulation engine. */
#include <stdio.h>

#include "cxhub2x.h"

int main(void) {
  CxhubEngine* h = InitCryptoEngine(u"Emulation/2.0");
  if (h == NULL) return 1;
  unsigned char sign[255];
  int32_t signSize = sizeof sign;
  char16_t signer[256];
  int rc = SignData(h, "data", 4, sign, &signSize, NULL);
  if (rc == 0) rc = SetCryptoParamValue(h, 4, u"client_1");
  if (rc == 0) rc = VerifyData(h, "data", 4, sign, signSize, signer);
  DoneCryptoEngine(h);
  printf("host result %d\n", rc);
  return rc == 0 ? 0 : 1;
}
