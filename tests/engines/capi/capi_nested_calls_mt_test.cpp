// Calls into the CryptoAPI engine that the host makes from inside its own
// callbacks, on a second handle of the thread the engine called it on: from
// the debug callback while one or eight threads verify. Each call returns with
// an answer the host header documents, and the outer calls answer as they
// would alone. Every scenario runs in a child process the test waits for a
// bounded time (a call that waits for good fails it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../../support/nested_calls.h"
#include "../../support/openssl_shell.h"
#include "capi_hub_mt.h"

namespace {

using capimt::Hub;
using capimt::U16;
using cxtest::Shell;

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung

class CapiNestedCalls : public capimt::THubFixture {
 protected:
  CapiNestedCalls() : THubFixture("cx_capi_nested_mt_") {}

  void SetUp() override {
    THubFixture::SetUp();
    // A CRL of the CA that revokes nobody, for the nested IncludeCRL.
    const std::string d = "cd '" + FDir + "' && ";
    Shell(d + "touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\n"
              "crlnumber=crlnumber\\ndefault_md=md_gost94\\ndefault_crl_days=30\\n' > c.cnf"
              " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -gencrl -out none.crl"
              " 2>/dev/null");
  }

  // The nested calls of the table, on the thread's second handle.
  struct TNested {
    const char* Name;
    std::function<int32_t(CapiNestedCalls&, CxhubEngine*)> Call;
  };
  static std::vector<TNested> NestedKinds() {
    return {
        {"ClearCash", [](CapiNestedCalls&, CxhubEngine* e) {
           Hub().ClearCash(e);
           return 0;
         }},
        {"IncludeCRL", [](CapiNestedCalls& f, CxhubEngine* e) {
           // A copy each time, in case the engine takes the file in.
           static std::atomic<int> copies{0};
           const std::string copy = f.FDir + "/in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl";
           std::filesystem::copy_file(f.FDir + "/none.crl", copy, std::filesystem::copy_options::overwrite_existing);
           return Hub().IncludeCRL(e, U16(copy).c_str());
         }},
        {"VerifyData", [](CapiNestedCalls& f, CxhubEngine* e) { return Verify(e, f.FData, f.FSig); }},
        {"SetCryptDebugCallBackProc", [](CapiNestedCalls&, CxhubEngine*) {
           static thread_local bool flip = false;
           flip = !flip;
           Hub().SetCryptDebugCallBackProc(flip ? cxtest::NestingDebugLineToo : cxtest::NestingDebugLine);
           return 0;
         }},
    };
  }

  std::vector<uint8_t> FData = std::vector<uint8_t>(512, 0x5A);
  std::vector<uint8_t> FSig;
};

// From the debug callback: each line a verification logs (the lines it
// logs while it holds the engine's key lock among them) has the thread
// clear the caches, take in a CRL, verify or set the debug callback on its
// second handle.
TEST_F(CapiNestedCalls, FromTheDebugCallbackWhileThreadsVerify) {
  FSig = Sign(Open("one.pem", false), FData, true);
  ASSERT_FALSE(FSig.empty());
  for (const TNested& nested : NestedKinds())
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested.Name) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 3;
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        std::vector<CxhubEngine*> outer, second;
        for (int t = 0; t < threads; ++t) {
          outer.push_back(Open("one.pem", true));
          second.push_back(Open("one.pem", true));
        }
        Hub().SetCryptDebugCallBackProc(cxtest::NestingDebugLine);
        return cxtest::RunNested(
            threads, kRounds, [&](int t, int) { return Verify(outer[size_t(t)], FData, FSig); },
            [&](int t) { return nested.Call(*this, second[size_t(t)]); });
      });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

}  // namespace
