// Host threads encrypt through one shared key context, whose sender pair
// and recipient keys they share, and open each other's envelopes.
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "ccom_hub.h"

using namespace ccomtest;

TEST_F(CcomHost, SixThreadsEncryptAndDecryptThroughSharedContexts) {
  if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
  auto encode = reinterpret_cast<decltype(&::EncodeData)>(dlsym(Hub().Lib, "EncodeData"));
  auto decode = reinterpret_cast<decltype(&::DecodeData)>(dlsym(Hub().Lib, "DecodeData"));
  ASSERT_NE(encode, nullptr);
  ASSERT_NE(decode, nullptr);
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Sender");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Receiver");
  std::filesystem::copy_file(kb.PubFile, ka.AbonentDir + "Receiver.pub");
  std::filesystem::copy_file(ka.PubFile, kb.AbonentDir + "Sender.pub");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      CxhubEngine* from = t % 2 ? a : b;
      CxhubEngine* to = t % 2 ? b : a;
      const char16_t* uid = t % 2 ? u"Receiver" : u"Sender";
      for (int i = 0; i < 6; ++i) {
        const std::vector<uint8_t> data(50 + size_t(t * 7 + i), uint8_t(t * 16 + i));
        std::vector<uint8_t> buf(data.size() + 400);
        std::copy(data.begin(), data.end(), buf.begin());
        int32_t size = int32_t(data.size());
        if (encode(from, buf.data(), &size, uid) != 0) {
          ++failures;
          continue;
        }
        if (decode(to, buf.data(), &size, nullptr) != 0 ||
            std::vector<uint8_t>(buf.begin(), buf.begin() + size) != data)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
