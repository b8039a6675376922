// ccom.so used from several threads at once: each thread reads its own
// error code, and threads sign and hash with contexts of their own.
#include <atomic>
#include <cstring>
#include <thread>

#include "ccom_test_util.h"

namespace ccomtest {
namespace {

TEST(CcomThreads, ErrorCodesOfTwoThreadsDoNotMix) {
  Library lib;
  CCOM_BIND(lib, GOSTE_new);
  CCOM_BIND(lib, GOSTE_free);
  CCOM_BIND(lib, GOSTE_init);
  CCOM_BIND(lib, GOSTH_new);
  CCOM_BIND(lib, GOSTH_free);
  CCOM_BIND(lib, GOSTH_hash_init);
  CCOM_BIND(lib, ERR_get_last_error);
  CCOM_BIND(lib, ERR_get_errors);
  CCOM_BIND(lib, CCLIB_mem_free);
  std::atomic<int> wrong{0};
  std::thread a([&] {
    GOSTE_CTX* e = GOSTE_new();
    unsigned char key[32] = {};
    for (int i = 0; i < 2000; ++i) {
      if (GOSTE_init(e, 4, 1, key, nullptr, 31) != 0 || ERR_get_last_error() != 10) ++wrong;
    }
    char* text = ERR_get_errors();
    if (!text || std::strcmp(text, "GOSTE_init: error 10") != 0) ++wrong;
    CCLIB_mem_free(text);
    GOSTE_free(e);
  });
  std::thread b([&] {
    GOSTH_CTX* h = GOSTH_new();
    for (int i = 0; i < 2000; ++i) {
      if (GOSTH_hash_init(h, nullptr, 22) != 0 || ERR_get_last_error() != 13) ++wrong;
    }
    char* text = ERR_get_errors();
    if (!text || std::strcmp(text, "GOSTH_hash_init: error 13") != 0) ++wrong;
    CCLIB_mem_free(text);
    GOSTH_free(h);
  });
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  // A thread that had no failure has no code and no text.
  std::thread c([&] {
    if (ERR_get_last_error() != 0 || ERR_get_errors() != nullptr) ++wrong;
  });
  c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CcomThreads, ThreadsSignWithClonesOfOneContainer) {
  Library lib;
  cxtest::TTempFolder tmp;
  CCOM_BIND(lib, PSE_CTX_new);
  CCOM_BIND(lib, PSE_CTX_free);
  CCOM_BIND(lib, PSE_CTX_set_path);
  CCOM_BIND(lib, PSE_CTX_generate);
  CCOM_BIND(lib, PSE_CTX_write);
  CCOM_BIND(lib, PSE_CTX_read);
  CCOM_BIND(lib, PSE_CTX_get_pse);
  CCOM_BIND(lib, ECGOST_generate_key);
  CCOM_BIND(lib, ECGOST_SIGN_new);
  CCOM_BIND(lib, ECGOST_SIGN_free);
  CCOM_BIND(lib, ECGOST_sign_init);
  CCOM_BIND(lib, ECGOST_update);
  CCOM_BIND(lib, ECGOST_sign_final);
  CCOM_BIND(lib, ECGOST_verify_init);
  CCOM_BIND(lib, ECGOST_verify_final);
  PSE_CTX* ctx = PSE_CTX_new();
  ASSERT_EQ(PSE_CTX_set_path(ctx, (tmp / "keys").c_str(), -1), 1);
  ASSERT_EQ(PSE_CTX_generate(ctx), 1);
  ASSERT_EQ(PSE_CTX_write(ctx), 1);
  opaque_priv_key_t key;
  unsigned char pub[65];
  int len = 65;
  ASSERT_EQ(ECGOST_generate_key(PSE_CTX_get_pse(ctx), 11, &key, pub, &len, 0), 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      PSE_CTX* mine = PSE_CTX_new();
      if (PSE_CTX_set_path(mine, (tmp / "keys").c_str(), -1) != 1 || PSE_CTX_read(mine) != 1) {
        ++failures;
        PSE_CTX_free(mine);
        return;
      }
      for (int i = 0; i < 5; ++i) {
        Bytes data = Pattern(100 + i, unsigned(t * 10 + i));
        unsigned char sig[64];
        int sigLen = 64;
        ECGOST_SIGN* s = ECGOST_SIGN_new();
        bool ok = ECGOST_sign_init(s, PSE_CTX_get_pse(mine), 11, &key, 21, nullptr, 0) == 1 &&
                  ECGOST_update(s, data.data(), int(data.size())) == 1 &&
                  ECGOST_sign_final(s, sig, &sigLen) == 1 &&
                  ECGOST_verify_init(s, 11, pub, 21, nullptr) == 1 &&
                  ECGOST_update(s, data.data(), int(data.size())) == 1 &&
                  ECGOST_verify_final(s, sig, 64) == 1;
        ECGOST_SIGN_free(s);
        if (!ok) ++failures;
      }
      PSE_CTX_free(mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  PSE_CTX_free(ctx);
}

}  // namespace
}  // namespace ccomtest
