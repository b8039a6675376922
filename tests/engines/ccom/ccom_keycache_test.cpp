// The secret-key cache of a key context with an injected monotonic clock:
// when a loaded key is served again and when the container is read anew;
// and the random callback of the library.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "RndGen.h"
#include "ce_ccm3x.h"
#include "ccm3x_h.h"
#include "ccom_engine_util.h"
#include "../../support/temp_folder.h"

using namespace ccom;
using ccomtest::Collect;
using ccomtest::CountLog;
using ccomtest::gLog;
using ccomtest::gLogLock;
using ccomtest::U16;

namespace {

std::atomic<int64_t> gNowMs{1'000'000};
int64_t FakeClock() { return gNowMs.load(); }
void Advance(int64_t seconds) { gNowMs += seconds * 1000; }

class CcomKeyCache : public ::testing::Test {
  cxtest::TTempFolder FTemp{"ccomcache"};

 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(CX_BIN_DIR) + "/ccom.so")) GTEST_SKIP() << "ccom.so is not built";
    SetCryptDebugCallBackProcImpl(&Collect);
    SetMonotonicClock(&FakeClock);
    Dir = FTemp.Path();
    std::filesystem::create_directories(Dir + "/keys");
    std::filesystem::create_directories(Dir + "/abonents");
    E.SetCryptoParamValue(9, u"Cached");
    E.SetCryptoParamValue(18, U16(Dir + "/self.pub").c_str());
    E.SetCryptoParamValue(19, U16(Dir + "/keys").c_str());
    ASSERT_EQ(E.GenerateNewSEK(), 0);
    E.SetCryptoParamValue(1, U16(Dir + "/self.pub").c_str());
    E.SetCryptoParamValue(2, U16(Dir + "/keys").c_str());
    E.SetCryptoParamValue(4, U16(Dir + "/abonents").c_str());
  }
  void TearDown() override {
    SetMonotonicClock(nullptr);
  }
  // Signs once; answers how many times the container was read for it.
  int SignCountingReads() {
    const int before = CountLog(u"ReadKeyContainer - FPSE_CTX_read start");
    uint8_t data[5] = {1, 2, 3, 4, 5};
    std::vector<uint8_t> sig(337);
    int32_t size = 337;
    EXPECT_EQ(E.SignData(data, 5, sig.data(), size, nullptr), 0);
    return CountLog(u"ReadKeyContainer - FPSE_CTX_read start") - before;
  }

  std::unique_ptr<TCryptoCom3xEngine> Engine = std::make_unique<TCryptoCom3xEngine>();
  TCryptoCom3xEngine& E = *Engine;
  std::string Dir;
};

TEST_F(CcomKeyCache, LoadedKeyIsServedWithinBothTimeOuts) {
  E.SetCryptoParamValue(7, u"60");
  E.SetCryptoParamValue(8, u"5");
  EXPECT_EQ(SignCountingReads(), 1);
  Advance(3);
  EXPECT_EQ(SignCountingReads(), 0);
  Advance(5);  // 5 s of last-use time-out still hold
  EXPECT_EQ(SignCountingReads(), 0);
  Advance(6);  // unused for 6 s
  EXPECT_EQ(SignCountingReads(), 1);
  for (int i = 0; i < 15; ++i) {  // used every 4 s, for 60 s since the load
    Advance(4);
    EXPECT_EQ(SignCountingReads(), 0) << i;
  }
  Advance(4);  // loaded 64 s ago
  EXPECT_EQ(SignCountingReads(), 1);
}

TEST_F(CcomKeyCache, SameTimeOfDayNextDayReadsAgain) {
  E.SetCryptoParamValue(7, u"60");
  E.SetCryptoParamValue(8, u"5");
  EXPECT_EQ(SignCountingReads(), 1);
  Advance(86400 + 3);  // yesterday 10:00:00, today 10:00:03
  EXPECT_EQ(SignCountingReads(), 1);
}

TEST_F(CcomKeyCache, ZeroTimeOutsReadEveryTime) {
  for (const char16_t* which : {u"7", u"8"}) {
    E.SetCryptoParamValue(7, u"60");
    E.SetCryptoParamValue(8, u"5");
    E.SetCryptoParamValue(which[0] == u'7' ? 7 : 8, u"0");
    EXPECT_EQ(SignCountingReads(), 1);
    EXPECT_EQ(SignCountingReads(), 1);
  }
}

TEST_F(CcomKeyCache, ResetAllKeysDropsTheLoadedKey) {
  EXPECT_EQ(SignCountingReads(), 1);
  EXPECT_EQ(SignCountingReads(), 0);
  E.ResetAllKeys();
  EXPECT_EQ(SignCountingReads(), 1);
}

TEST(CcomRandomCallback, AnswersItsArgumentAndSleepsBelowOneTenthSecond) {
  SetCryptDebugCallBackProcImpl(&Collect);
  const int starts = CountLog(u"TestBiologicRandomizer - start");
  const int ends = CountLog(u"TestBiologicRandomizer - finsh");
  EXPECT_EQ(TestBiologicRandomizer(42, 1, 2, nullptr), 42);
  EXPECT_EQ(TestBiologicRandomizer(-7, 2, 2, nullptr), -7);
  EXPECT_EQ(CountLog(u"TestBiologicRandomizer - start"), starts + 1);
  EXPECT_EQ(CountLog(u"TestBiologicRandomizer - finsh"), ends + 1);
  std::lock_guard<std::mutex> lock(gLogLock);
  int sleeps = 0;
  for (const auto& l : gLog) {
    const std::u16string prefix = u"TestBiologicRandomizer - sleep ";
    if (l.rfind(prefix, 0) != 0) continue;
    ++sleeps;
    const int v = std::stoi(std::string(l.begin() + long(prefix.size()), l.end()));
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 100);
  }
  EXPECT_GE(sleeps, 2);
}

TEST_F(CcomKeyCache, NewOwnKeyReplacesTheOldOneWhenItsSecretKeyIsPresent) {
  EXPECT_EQ(SignCountingReads(), 1);
  const std::vector<uint8_t> oldKey = [&] {
    std::vector<uint8_t> b(1177);
    int32_t size = 1177;
    TCCom3x_UserParam up;
    E.ReadUserParam(up);
    TCCom3x_DLL* ctx = nullptr;
    EXPECT_EQ(E.GetCryptoAPI(up, ctx, false), 0);
    TCCom3x_CashNode n;
    EXPECT_EQ(ctx->ReadPK(up, "Cached", n, false), 0);
    TCCom3x_DLL::GetPKeyBufferByNode(n, b.data(), size);
    b.resize(size_t(size));
    return b;
  }();
  // A second key pair, made in the container of the same folder.
  E.SetCryptoParamValue(9, u"Renewed");
  std::vector<uint8_t> fresh(1177);
  int32_t size = 1177;
  ASSERT_EQ(E.ExportObject(11, nullptr, 0, 0, fresh.data(), size), 0);
  fresh.resize(size_t(size));
  EXPECT_TRUE(std::filesystem::exists(Dir + "/keys/KEYS/sk000002.sec"));

  TCCom3x_UserParam up;
  ASSERT_EQ(E.ReadUserParam(up), 0);
  TCCom3x_DLL* ctx = nullptr;
  ASSERT_EQ(E.GetCryptoAPI(up, ctx, false), 0);
  // The old key without its secret key file is refused.
  ASSERT_TRUE(std::filesystem::remove(Dir + "/keys/KEYS/sk000001.sec"));
  EXPECT_EQ(ctx->CheckForSKeyAndReplacePKey(up, oldKey.data(), int32_t(oldKey.size())),
            CX_CCOM_NO_SECRET_KEY);
  ASSERT_EQ(ctx->CheckForSKeyAndReplacePKey(up, fresh.data(), int32_t(fresh.size())), 0);
  std::vector<uint8_t> onDisk(1177);
  int32_t n = 1177;
  ASSERT_TRUE(ReadFileToBuffer(U16(Dir + "/self.pub"), onDisk.data(), n));
  onDisk.resize(size_t(n));
  EXPECT_EQ(onDisk, fresh);
  char16_t uid[255];
  ASSERT_EQ(E.GetCurrentUID(uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Renewed");
  EXPECT_EQ(SignCountingReads(), 1);  // the secret-key cache was dropped
  // The old key stays known as an abonent key.
  TCCom3x_CashNode old;
  EXPECT_EQ(ctx->ReadPK(up, "Cached", old, false), 0);
}

TEST_F(CcomKeyCache, StaleOwnPublicKeyIsReloadedOnceWhenTheSecretKeyDoesNotMatch) {
  E.SetCryptoParamValue(7, u"60");
  E.SetCryptoParamValue(8, u"5");
  EXPECT_EQ(SignCountingReads(), 1);
  // The key set is renewed behind the engine's back: a new secret key file
  // and a new own public-key file, the old secret key file gone.
  E.SetCryptoParamValue(9, u"Behind");
  std::vector<uint8_t> fresh(1177);
  int32_t size = 1177;
  ASSERT_EQ(E.ExportObject(11, nullptr, 0, 0, fresh.data(), size), 0);
  ASSERT_TRUE(WriteBufferToFile(U16(Dir + "/self.pub"), fresh.data(), size));
  ASSERT_TRUE(std::filesystem::remove(Dir + "/keys/KEYS/sk000001.sec"));
  Advance(10);  // the secret key times out; the public-key cache stays
  const int reloads = CountLog(u"ClearPKCash");
  EXPECT_EQ(SignCountingReads(), 2);  // the first try finds no matching secret key
  EXPECT_EQ(CountLog(u"ClearPKCash"), reloads + 1);
  char16_t uid[255];
  ASSERT_EQ(E.GetCurrentUID(uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Behind");
  // A key file that fits no secret key at all: -10 after the one retry.
  std::filesystem::remove_all(Dir + "/keys/KEYS");
  Advance(10);
  uint8_t data[1] = {7};
  std::vector<uint8_t> sig(337);
  size = 337;
  EXPECT_EQ(E.SignData(data, 1, sig.data(), size, nullptr), CX_CCOM_NO_SECRET_KEY);
}

}  // namespace
