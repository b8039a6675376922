// Host threads through the dispatcher: eight sign and verify through one shared
// key context; two engine objects with abonent folders of their own keep to
// their own keys.
#include <atomic>
#include <thread>

#include "ccom_hub.h"

using namespace ccomtest;

TEST_F(CcomHost, EightThreadsSignAndVerifyThroughOneContext) {
  if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
  CxhubEngine* first = Open();
  const TKeySet k = MakeKeySet(first, "Threads");
  Set(first, 7, u"1");  // short time-outs: loads and reuses interleave
  Set(first, 8, u"1");
  std::vector<CxhubEngine*> engines;
  for (int i = 0; i < 8; ++i) {
    CxhubEngine* e = i % 2 ? first : Open();  // some threads share an engine object
    if (e != first) {
      UseKeySet(e, k);
      Set(e, 7, u"1");
      Set(e, 8, u"1");
    }
    engines.push_back(e);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> data(100 + size_t(t * 10 + i), uint8_t(t));
        std::vector<uint8_t> sig;
        int32_t size = 0;
        if (!SignAndVerify(engines[size_t(t)], data, sig, size, u"Threads")) {
          ++failures;
          continue;
        }
        char16_t uid[255] = {};
        data[0] ^= 1;
        if (Hub().VerifyData(engines[size_t(t)], data.data(), int32_t(data.size()), sig.data(),
                             size, uid) != 7)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Two engine objects whose abonent folders differ only in letter case
// ("ABON_B/" holds Bob's key, "ABON_b/" Carol's) verify the signatures of
// both from two threads at once: each accepts exactly the signer its own
// folder holds, in every call, and refuses the other.
TEST_F(CcomHost, AbonentFoldersDifferingOnlyInCaseKeepTheirOwnKeys) {
  if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
  CxhubEngine* owner = Open();
  const TKeySet own = MakeKeySet(owner, "Owner");
  CxhubEngine* bob = Open();
  const TKeySet kb = MakeKeySet(bob, "Bob");
  CxhubEngine* carol = Open();
  const TKeySet kc = MakeKeySet(carol, "Carol");
  const std::vector<uint8_t> data(200, uint8_t(0x5A));
  std::vector<uint8_t> sigs[2];
  ASSERT_EQ(Sign(bob, data, sigs[0]), 0);
  ASSERT_EQ(Sign(carol, data, sigs[1]), 0);
  const std::string folders[2] = {own.Dir + "/ABON_B/", own.Dir + "/ABON_b/"};
  for (const std::string& f : folders) std::filesystem::create_directories(f);
  std::filesystem::copy_file(kb.PubFile, folders[0] + "Bob.pub");
  std::filesystem::copy_file(kc.PubFile, folders[1] + "Carol.pub");
  const std::u16string signers[2] = {u"Bob", u"Carol"};
  CxhubEngine* users[2] = {Open(), Open()};
  for (int i = 0; i < 2; ++i) {
    UseKeySet(users[i], own);
    Set(users[i], 4, folders[i]);
  }
  constexpr int kRounds = 40;
  std::atomic<int> wrong[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r)
        for (int s = 0; s < 2; ++s) {
          std::u16string uid;
          const int32_t code = Verify(users[i], data, sigs[s], &uid);
          if (s == i ? (code != 0 || uid != signers[s]) : code == 0) ++wrong[i];
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong[0].load(), 0) << "the object of ABON_B/";
  EXPECT_EQ(wrong[1].load(), 0) << "the object of ABON_b/";
}
