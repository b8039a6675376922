// The token store of ccom.so used from several threads at once over
// SoftHSM2: public and private objects written and read back while another
// thread ends the login again and again.
#include <atomic>
#include <thread>

#include "ccom_token_fixture.h"

namespace ccomtest {
namespace {

TEST_F(CcomToken, ThreadsShareTheStoreAndItsLogin) {
  API(CADB_write_file);
  API(CADB_read_file);
  API(CADB_token_logout);
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  auto worker = [&](int id) {
    for (int i = 0; i < 15; ++i) {
      std::string dir = "ETOKEN0:\\0D0" + std::to_string(id) + "\\";
      std::string value = "value " + std::to_string(id) + "/" + std::to_string(i);
      for (std::string name : {dir + "EEEE\\0001", dir + "DDDD\\0002"}) {
        char buf[64];
        if (CADB_write_file(name.c_str(), value.data(), int(value.size())) != int(value.size()))
          ++wrong;
        int n = CADB_read_file(name.c_str(), buf, sizeof buf);
        if (n != int(value.size()) || std::string(buf, std::size_t(n)) != value) ++wrong;
      }
    }
  };
  std::thread logout([&] {
    while (!stop) {
      CADB_token_logout("ETOKEN0");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int id = 0; id < 4; ++id) workers.emplace_back(worker, id);
  for (auto& t : workers) t.join();
  stop = true;
  logout.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(gPrompts.size(), 1u);
  for (const std::string& p : gPrompts) EXPECT_EQ(p.rfind("ETOKEN0:\\0D0", 0), 0u) << p;
}

}  // namespace
}  // namespace ccomtest
