// Host threads sign through one key set on a token at once, with time-outs
// short enough that the container is read again (and the PIN asked again)
// while other threads sign.
#include <barrier>

#include "ccom_token_hub.h"

using namespace ccomtest;

TEST_F(CcomTokenHost, FourThreadsSignWithOneTokenKeySet) {
  const softhsm::TToken& a = Store->Tokens[0];
  CxhubEngine* first = OpenWithPin();
  ASSERT_EQ(GenerateOnToken(first, "Threads", "0D1D", a.Serial), 0);
  const std::string abonents = TempDir();
  std::vector<CxhubEngine*> engines;
  for (int i = 0; i < 4; ++i) {
    CxhubEngine* e = i % 2 ? first : OpenWithPin();  // some threads share an engine object
    UseToken(e, "ETOKEN", "0D1D", "ETOKEN_" + a.Serial, abonents);
    Set(e, 7, std::string("1"));
    Set(e, 8, std::string("1"));
    engines.push_back(e);
  }
  gPinRequests = 0;
  std::atomic<int> failures{0};
  // After their third signature the threads meet, and one of them lets the
  // key set's time-out (1 s) pass while the others wait: a gap in which
  // nobody signs, however the threads were scheduled until then.
  std::barrier meet(4, []() noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const std::vector<uint8_t> data(50 + size_t(t * 10 + i), uint8_t(t));
        std::vector<uint8_t> sig;
        int32_t size = 0;
        if (!SignAndVerify(engines[size_t(t)], data, sig, size, u"Threads")) ++failures;
        if (i == 2) meet.arrive_and_wait();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(gPinRequests.load(), 2);  // loaded, timed out, loaded again
}
