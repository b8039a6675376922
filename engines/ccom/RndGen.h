// The process-wide random source of the engine and the random callback the
// Crypto-COM library calls once per seeding step.
#pragma once

#include "cx_callconv.h"

namespace ccom {

void LoadProvider();
void FreeProvider();

// Draws 4 random bytes (the operating system's provider, else a pseudo-random
// number), sleeps that value mod 100 milliseconds, and returns c unchanged.
int CX_STDCALL TestBiologicRandomizer(int c, int step, int from, void* user);

}  // namespace ccom
