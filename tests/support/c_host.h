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
#include <unistd.h>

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
/* Loads the dispatcher library into gLib: 1, or 0 with the loader's reason
 * printed. */
static inline int LoadDispatcher(const char* file) {
  gLib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (gLib == NULL) fprintf(stderr, "%s\n", dlerror());
  return gLib != NULL;
}

#ifdef CX_BIN_DIR
/* Loads the build's dispatcher (cxhub2x.so in the test folders' CX_BIN_DIR,
 * tests/support/test_paths.h): 1, or 0 with the reason printed. */
static inline int LoadBuildDispatcher(void) {
  char path[4096];
  snprintf(path, sizeof path, "%s/cxhub2x.so", CX_BIN_DIR);
  return LoadDispatcher(path);
}
#endif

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

/* dir + name, for stdio (ASCII paths). Each result stays valid for the next
 * three calls, so a few may be passed to one function. */
static inline const char* Join(const char* dir, const char* name) {
  static char out[4][1024];
  static int slot;
  char* o = out[slot++ % 4];
  snprintf(o, sizeof out[0], "%s%s", dir, name);
  return o;
}

/* dir + name as UTF-16, for the engines' path parameters (ASCII paths);
 * valid for the next three calls like Join. */
static inline const char16_t* JoinU16(const char* dir, const char* name) {
  static char16_t out[4][1024];
  static int slot;
  char16_t* o = out[slot++ % 4];
  const char* joined = Join(dir, name);
  size_t n = 0;
  for (; joined[n] && n < 1023; ++n) o[n] = (unsigned char)joined[n];
  o[n] = 0;
  return o;
}

static inline void WriteFileBytes(const char* path, const void* data, size_t n) {
  FILE* f = fopen(path, "wb");
  if (f) {
    fwrite(data, 1, n, f);
    fclose(f);
  }
}

/* The file into buf, at most cap bytes: the count read, -1 when unreadable. */
static inline long ReadFileBytes(const char* path, void* buf, size_t cap) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  const size_t n = fread(buf, 1, cap, f);
  fclose(f);
  return (long)n;
}

static inline int PathExists(const char* path) { return access(path, F_OK) == 0; }

/* Prints the closing line; the exit code of the host. */
static inline int CheckSummary(void) {
  printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}

#endif
