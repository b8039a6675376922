/* A library whose start-up code changes the floating-point rounding mode. */
#include <fenv.h>

__attribute__((constructor)) static void ChangeRounding(void) { fesetround(FE_TOWARDZERO); }

__attribute__((visibility("default"))) int FpuValue(void) { return 1; }
