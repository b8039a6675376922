// Host threads sharing one token context: the token list is rebuilt by
// every listing and mechanism query, so they must not run at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "altok_h.h"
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

}  // namespace
