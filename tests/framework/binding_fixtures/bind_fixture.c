/* A vendor library for the binding tests. The complete build exports every
 * function; the lacking one (BIND_FIXTURE_LACKING) lacks BindAdd and
 * BindBase. BindNewName is the later name of an entry first called
 * BindOldName; BindTwice is never exported (the tests bind a shim). */
#define EXPORT __attribute__((visibility("default")))

#ifndef BIND_FIXTURE_LACKING
EXPORT int BindAdd(int a, int b) { return a + b; }
EXPORT int BindBase(int x) { return 2 * x; }
#endif
EXPORT int BindNewName(void) { return 42; }
