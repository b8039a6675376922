/* What every test host written in C shares: the loaded dispatcher, its
 * exports bound by name with the types the public header declares, and the
 * check counters behind the closing "N passed, M failed" line. Each host is
 * one translation unit, so the definitions here are static. */
#ifndef CX_TESTS_C_HOST_H
#define CX_TESTS_C_HOST_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <uchar.h>

static void* gLib;
static int gPassed, gFailed;

static void* Sym(const char* name) {
  void* p = dlsym(gLib, name);
  if (p == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    exit(2);
  }
  return p;
}
/* The export of that name, typed as the header declares it. */
#define FN(name) ((__typeof__(&name))Sym(#name))

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (cond) {                                                                 \
      ++gPassed;                                                                \
    } else {                                                                    \
      ++gFailed;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                           \
  } while (0)

/* A UTF-16 text equal to an ASCII one. */
static inline int U16Equals(const char16_t* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (*a != (unsigned char)*b) return 0;
  return *a == 0 && *b == 0;
}

/* Prints the closing line; the exit code of the host. */
static inline int CheckSummary(void) {
  printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}

#endif
