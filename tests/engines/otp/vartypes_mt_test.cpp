// Copies of one value holding an automation interface, made, assigned, read
// and dropped in several threads at once: the interface ends with exactly
// the reference it started with.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "VarTypes.h"
#include "counting_dispatch.h"

using namespace otp;

namespace {

void CopyRounds(const TKxVariant& shared, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    TKxVariant copy = shared;
    TKxVariant other;
    other = copy;
    copy.Clear();
    other.AsCOMObject()->Release();
    TPlatformVariant platform = shared.ToPlatformVariant();
    const TKxVariant back = TKxVariant::FromPlatformVariant(platform);
    platform.pdispVal->Release();
    EXPECT_EQ(back.vCOMObj, shared.vCOMObj);
  }
}

}  // namespace

TEST(VarTypesThreads, CopiesInThreadsCountTheInterface) {
  auto* com = otptest::CountingDispatch::Make();
  {
    const TKxVariant shared(static_cast<IDispatch*>(com));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(CopyRounds, std::cref(shared), 2000);
    for (auto& t : threads) t.join();
    EXPECT_EQ(com->Refs(), 2u);
  }
  EXPECT_EQ(com->Release(), 0u) << "no reference left behind";
}
