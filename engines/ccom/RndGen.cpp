/*
 * Keeps one lazily created TIntelProvider for the process and uses it in the seeding callback to
 * sleep a random 0 to 99 ms per step. LoadProvider creates it at most once by checking again under
 * gProviderLock; FreeProvider deletes it, whether called directly or by the static owner at
 * unload, and a later call to the callback creates it anew.
 */
#include "RndGen.h"
#include "RWSyncs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "DbugIntf.h"
#include "RndDrv.h"

namespace ccom {

namespace {

TEngineMutex gProviderLock;
std::atomic<TIntelProvider*> gProvider{nullptr};

// Frees the provider when the library unloads.
struct TProviderOwner {
  ~TProviderOwner() { FreeProvider(); }
} gProviderOwner;

uint32_t FallbackRandom100() {
  // Per-thread generator, seeded once from random_device, used only when the provider is missing
  // or fails.
  thread_local std::minstd_rand gen(std::random_device{}());
  return uint32_t(gen() % 100);
}

}  // namespace

void LoadProvider() {
  SendDebugMessage(std::string_view("RndGen - LoadProvider"));
  if (gProvider.load()) return;
  TEngineGuard<TEngineMutex> lock(gProviderLock);
  if (!gProvider.load()) gProvider.store(new TIntelProvider);
}

void FreeProvider() {
  SendDebugMessage(std::string_view("RndGen - FreeProvider"));
  TEngineGuard<TEngineMutex> lock(gProviderLock);
  delete gProvider.exchange(nullptr);
}

int CX_STDCALL TestBiologicRandomizer(int c, int step, int from, void* /*user*/) {
  if (step == 1) SendDebugMessage(std::string_view("TestBiologicRandomizer - start"));
  LoadProvider();
  uint32_t v = 0;
  TIntelProvider* p = gProvider.load();
  // Four random bytes reduced mod 100 give the delay: 1234 gives 34 ms.
  if (p && p->GetRandomFromIntelDRV(&v, sizeof v)) v %= 100;
  else v = FallbackRandom100();
  char line[128];
  snprintf(line, sizeof line, "TestBiologicRandomizer - sleep %u (step=%d from=%d)", v, step,
           from);
  SendDebugMessage(std::string_view(line));
  std::this_thread::sleep_for(std::chrono::milliseconds(v));
  if (step == from) SendDebugMessage(std::string_view("TestBiologicRandomizer - finsh"));
  // c goes back unchanged; the callback only adds a random delay to each step.
  return c;
}

}  // namespace ccom
