/* A stand-in for an older OpenSSL build: links the system's libcrypto and
 * reports the version FAKE_SSLEAY_VERSION through SSLeay. */
#include <openssl/crypto.h>

__attribute__((visibility("default"))) unsigned long SSLeay(void) { return FAKE_SSLEAY_VERSION; }

/* The library is still in use when this answers 1 (a test calls it after the
 * engine library unloaded). */
__attribute__((visibility("default"))) int FakeSSLeayAlive(void) {
  return OpenSSL_version_num() != 0;
}
