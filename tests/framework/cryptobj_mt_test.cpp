// The last exception text of an engine object is read and written from
// several host threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cryptobj.h"

namespace {

TEST(SyncExceptStrMT, ReadersAlwaysSeeAWholeText) {
  TSyncExceptStr info;
  const std::vector<std::u16string> texts = {
      u"TEngine.SignData: Exception: first",
      std::u16string(500, u'x'),
      u"TEngine.VerifyData: EAbstractError: Abstract Error"};
  const std::set<std::u16string> allowed(texts.begin(), texts.end());
  // Seeding first means a reader's first read already finds one of the allowed texts; an empty
  // string would count as torn.
  info.SetLastExceptionInfo(texts[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      // Writer w starts at offset w, so the two writers store different texts at once, among them
      // the 500-character one.
      for (int i = 0; i < 2000; ++i) info.SetLastExceptionInfo(texts[size_t(i + w) % texts.size()]);
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (!allowed.count(info.GetLastExceptionInfo())) ++torn;
      }
    });
  // Writers are joined before stop is set, so the readers run through the whole write phase and
  // only then end.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
