// Host threads sharing one token context: the token list is rebuilt by
// every listing and mechanism query, so they must not run at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "altok_h.h"
#include "cx_results_token.h"
#include "../../support/softhsm_tokens.h"

namespace {

using namespace token;

TEST(TokenContextThreads, ListingsAndMechanismQueriesShareOneContext) {
  if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  softhsm::TTokenStore store(std::vector<std::pair<std::string, std::string>>{
      {"tokenA", "1111"}, {"tokenB", "2222"}});
  ASSERT_EQ(store.Tokens.size(), 2u);
  setenv("CX_LIBRARY_ALIASES", (std::string("rtPKCS11ECP.dll=") + softhsm::kModule).c_str(), 1);
  {
    TUserParam p;
    p.DeviceName = kDeviceRutoken;
    int32_t loadError = -1;
    TARDToken_DLL ctx(loadError, p);
    ASSERT_EQ(loadError, 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          if (t % 2 == 0) {
            std::string list;
            if (ctx.GetTokenSerialList(list) != 0 ||
                list.find(store.Tokens[0].Serial) == std::string::npos ||
                list.find(store.Tokens[1].Serial) == std::string::npos)
              ++wrong;
          } else {
            CK_MECHANISM_INFO info{};
            if (ctx.GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, store.Tokens[size_t(i % 2)].Serial,
                                     info) != 0 ||
                !(info.flags & CKF_GENERATE_KEY_PAIR))
              ++wrong;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  UnloadDLL();
  unsetenv("CX_LIBRARY_ALIASES");
}

// The own certificate's reader fails with an exception inside
// LoadSelfPubKeyBuffer's write lock: the exception leaves the lock free, so a
// writer of another thread gets it (a kept lock would make it wait forever).
TEST(TokenContextThreads, LoadSelfPubKeyBufferFreesTheLockWhenItThrows) {
  if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  setenv("CX_LIBRARY_ALIASES", (std::string("rtPKCS11ECP.dll=") + softhsm::kModule).c_str(), 1);
  TUserParam p;
  p.DeviceName = kDeviceRutoken;
  int32_t loadError = -1;
  auto ctx = std::make_unique<TARDToken_DLL>(loadError, p);
  ASSERT_EQ(loadError, 0);
  const uint8_t cert[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  ctx->SetCertInfoReader([](const std::vector<uint8_t>&, TCertInfo&) -> int32_t {
    throw std::bad_alloc();
  });
  EXPECT_THROW(ctx->LoadSelfPubKeyBuffer(cert, int32_t(sizeof cert)), std::bad_alloc);

  ctx->SetCertInfoReader(
      [](const std::vector<uint8_t>&, TCertInfo&) -> int32_t { return CX_TOKEN_BAD_ARGUMENT; });
  auto result = std::make_shared<std::promise<int32_t>>();
  std::future<int32_t> answer = result->get_future();
  TARDToken_DLL* shared = ctx.get();
  std::thread([result, shared, bytes = std::vector<uint8_t>(cert, cert + sizeof cert)] {
    result->set_value(shared->LoadSelfPubKeyBuffer(bytes.data(), int32_t(bytes.size())));
  }).detach();
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The other thread waits for the lock for ever: the context cannot be
    // destroyed (its lock waits for that thread too) and stays behind.
    ctx.release();
    FAIL() << "the write lock stayed held after the exception";
  }
  EXPECT_EQ(answer.get(), CX_TOKEN_BAD_ARGUMENT);
  ctx.reset();
  UnloadDLL();
  unsetenv("CX_LIBRARY_ALIASES");
}

}  // namespace
