/* A library with the RAND functions only, whose RAND_poll answers what the
 * environment setting FAKE_RAND_POLL says ("1" success, anything else
 * failure) and counts its calls. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int poll_calls;
static int seed_calls;

EXPORT int RAND_bytes(unsigned char* buf, int num) {
  if (num > 0) memset(buf, 0x5A, (size_t)num);
  return 1;
}
EXPORT void RAND_seed(const void* buf, int num) {
  (void)buf;
  (void)num;
  ++seed_calls;
}
EXPORT int RAND_poll(void) {
  ++poll_calls;
  const char* v = getenv("FAKE_RAND_POLL");
  return v && strcmp(v, "1") == 0;
}
EXPORT void RAND_cleanup(void) {}
EXPORT const char* RAND_file_name(char* buf, size_t num) {
  (void)buf;
  (void)num;
  return NULL;
}
EXPORT int RAND_load_file(const char* file, long max) {
  (void)file;
  (void)max;
  return -1;
}
EXPORT int RAND_write_file(const char* file) {
  (void)file;
  return -1;
}
EXPORT int FakeRandPollCalls(void) { return poll_calls; }
EXPORT int FakeRandSeedCalls(void) { return seed_calls; }
