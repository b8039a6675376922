// Calls into the OpenSSL engine that the host makes from inside its debug
// callback, on a second handle of the thread the engine called it on,
// while one or eight threads sign and verify in the engine's own format
// (which logs under the engine's key lock): a cache clear, a CRL taken in,
// a verification and a change of the debug callback. Each returns with the
// answer it gives alone, and the outer calls answer as they would alone.
// (The engine asks the host for no password.) Every scenario runs in a
// child process the test waits for a bounded time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "../../support/nested_calls.h"
#include "ssl_test_util.h"

namespace sslnested {

using ssltest::U16;

#define CX_SSL_NESTED_HUB_ENTRIES(X)                                                                \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(VerifyData) X(ClearCash) \
  X(SignData) X(GetMaxSignatureLength)                                                              \
  X(IncludeCRL) X(SetCryptDebugCallBackProc)

CX_TEST_HUB(CX_SSL_NESTED_HUB_ENTRIES)

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung

class SslNestedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    ASSERT_FALSE(Dir().empty());
    FData = ssltest::ReadFile(Dir() + "/data.txt");
    FSig = ssltest::ReadFile(Dir() + "/sig.p7");
    ASSERT_FALSE(FSig.empty());
  }
  static const std::string& Dir() {
    static const ssltest::TRemovedAtExit dir{ssltest::MadeCertDir("cx_ssl_nested", "nested_certs.sh")};
    return dir.Dir;
  }

  // An engine of the user with the CA and CRL folders (aCrl: a CRL folder
  // of its own, for the handles that take CRLs in), signing and verifying in
  // the mode aMode: "2" the engine's own format, "4" PKCS#7.
  CxhubEngine* Open(const std::string& aCrl, const char* aMode) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"OpenSSL");
    if (e == nullptr) return nullptr;
    std::filesystem::create_directories(aCrl);
    const std::pair<int32_t, std::string> kParams[] = {{1, Dir() + "/keys/"}, {2, Dir() + "/ab/user.cer"},
                                                       {3, Dir() + "/ab"},    {4, Dir() + "/ca"},
                                                       {5, aCrl},             {22, aMode}};
    for (const auto& [n, v] : kParams) Hub().SetCryptoParamValue(e, n, U16(v).c_str());
    return e;
  }
  int32_t Verify(CxhubEngine* e) {
    char16_t uid[64] = {};
    return Hub().VerifyData(e, FData.data(), int32_t(FData.size()), FSig.data(), int32_t(FSig.size()), uid);
  }
  // Signs in the engine's own format and verifies that signature: 0 when
  // both answered 0, else the first other answer.
  int32_t SignAndVerify(CxhubEngine* e) {
    std::vector<char> sig(size_t(Hub().GetMaxSignatureLength(e)) + 1);
    int32_t size = 0;
    if (const int32_t r = Hub().SignData(e, FData.data(), int32_t(FData.size()), sig.data(), &size, nullptr))
      return r;
    char16_t uid[64] = {};
    return Hub().VerifyData(e, FData.data(), int32_t(FData.size()), sig.data(), size, uid);
  }
  // A copy of the empty CRL, for each IncludeCRL (the engine may take the
  // file in).
  int32_t IncludeCopy(CxhubEngine* e, const std::string& aWork) {
    static std::atomic<int> copies{0};
    const std::string copy = aWork + "/in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl";
    std::filesystem::copy_file(Dir() + "/none.crl", copy, std::filesystem::copy_options::overwrite_existing);
    return Hub().IncludeCRL(e, U16(copy).c_str());
  }

  std::string FData, FSig;
  cxtest::TTempFolder FWork{"cx_ssl_nested_work_"};
};

TEST_F(SslNestedCalls, FromTheDebugCallbackWhileThreadsSignAndVerify) {
  for (const char* nested : cxtest::kNestedKinds)
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 4;
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        const std::string work = FWork.Path();
        std::vector<CxhubEngine*> outer, second;
        for (int t = 0; t < threads; ++t) {
          outer.push_back(Open(work + "/crl", "2"));
          second.push_back(Open(work + "/crl" + std::to_string(t), "4"));
        }
        const cxtest::TNestedCall call = cxtest::NestedCallOfKind(
            nested, [&](int t) { Hub().ClearCash(second[size_t(t)]); },
            [&](int t) { return IncludeCopy(second[size_t(t)], work); },
            [&](int t) { return Verify(second[size_t(t)]); }, Hub().SetCryptDebugCallBackProc);
        Hub().SetCryptDebugCallBackProc(cxtest::NestingDebugLine);
        const std::string text =
            cxtest::RunNested(threads, kRounds, [&](int t, int) { return SignAndVerify(outer[size_t(t)]); }, call);
        Hub().SetCryptDebugCallBackProc(nullptr);
        return text;
      });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

}  // namespace sslnested
