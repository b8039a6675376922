// The Message-PRO context's operation locks when an allocation fails inside
// them: the context's cache lock and the process-wide library lock are
// released with the exception, so that a call that clears the cache (it
// waits for every operation in flight) gets through afterwards. And a
// context whose library session cannot be opened is not made.
//
// An allocation of one chosen size is made to fail on one thread by this
// program's own operator new; under AddressSanitizer, whose allocator
// cannot be replaced, the cases are skipped.
#include <cstdlib>
#include <future>
#include <new>

#include "DbugIntf.h"
#include "mespro3_state.h"
#include "mpro_class.h"

#if defined(__SANITIZE_ADDRESS__)
#define CX_TEST_NO_OWN_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CX_TEST_NO_OWN_NEW 1
#endif
#endif

namespace {
// The size whose next allocation on the armed thread fails; 0: none.
thread_local std::size_t tFailSize = 0;
}  // namespace

#ifndef CX_TEST_NO_OWN_NEW
void* operator new(std::size_t aSize) {
  if (aSize != 0 && aSize == tFailSize) {
    tFailSize = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(aSize ? aSize : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* aPtr) noexcept { std::free(aPtr); }
void operator delete(void* aPtr, std::size_t) noexcept { std::free(aPtr); }
#endif

namespace mptest {
namespace {

CxBool32 CX_STDCALL NoPassword(const char16_t*, char16_t*, int32_t) { return 0; }

// The key location the context settles on, from its log line.
std::u16string gKeyLocation;
void CX_STDCALL KeepKeyLocation(const char16_t* aText) {
  const std::u16string line(aText);
  const std::u16string mark = u"Set RealSecDir=";
  const size_t at = line.find(mark);
  if (at == std::u16string::npos) return;
  const size_t end = line.find(u" from ", at);
  gKeyLocation = line.substr(at + mark.size(), end == std::u16string::npos ? end : end - at - mark.size());
}

// The engine class, where this program's allocations can be made to fail.
class MproContextSession : public MproEngineClass {
 protected:
  void SetUp() override {
#ifdef CX_TEST_NO_OWN_NEW
    GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
#endif
    MproEngineClass::SetUp();
  }
};

class MproLockRelease : public MproContextSession {
 protected:
  void SetUp() override {
    MproContextSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::copy_file(Pki::Get() / "Ivanov.pem", dir / "certs/Ivanov.pem");
    engine.SetCallBackFunction(0, reinterpret_cast<void*>(&NoPassword));
    ASSERT_EQ(engine.GetCryptoAPI(ctx), 0);
    ASSERT_NE(ctx, nullptr);
  }

  // Clears the context's cache on another thread, as a call that drops the
  // keys does: true when it got both locks within the time. A clear that
  // waits for ever leaves its thread, and the context, behind.
  bool ClearGetsThrough() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> cleared = done->get_future();
    mpro::TMProDLL* shared = ctx;
    std::thread([done, shared] {
      TWriteLock library(mpro::LibraryCacheLock());
      shared->DropPublicCache();
      done->set_value();
    }).detach();
    if (cleared.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    owner.release();
    return false;
  }

  mpro::TMProDLL* ctx = nullptr;
};

TEST_F(MproLockRelease, CertificateCopyThatFailsToAllocateReleasesTheOperationLocks) {
  std::u16string uid;
  ASSERT_EQ(ctx->GetCurrentUID(uid), 0);
  std::vector<uint8_t> cert;
  ASSERT_EQ(ctx->GetCertificateByUID(engine.GetKeyTimeOutMoment(), uid, cert), 0);
  ASSERT_GT(cert.size(), 100u);

  std::vector<uint8_t> again;
  tFailSize = cert.size();
  EXPECT_THROW(ctx->GetCertificateByUID(engine.GetKeyTimeOutMoment(), uid, again), std::bad_alloc);
  tFailSize = 0;
  ASSERT_TRUE(ClearGetsThrough()) << "the operation's locks stayed held after the exception";
  ASSERT_EQ(ctx->GetCertificateByUID(engine.GetKeyTimeOutMoment(), uid, again), 0);
  EXPECT_EQ(again, cert);
}

// The cache check that starts every operation with keys copies the key
// location: that copy fails while the cache lock is held for reading.
TEST_F(MproLockRelease, CacheCheckThatFailsToAllocateReleasesTheOperationLocks) {
  std::string path;
  gKeyLocation.clear();
  SetCryptDebugCallBackProcImpl(&KeepKeyLocation);
  const int32_t loaded = ctx->GetSecKeyPath(engine.GetKeyTimeOutMoment(), path);
  SetCryptDebugCallBackProcImpl(nullptr);
  ASSERT_EQ(loaded, 0);
  ASSERT_FALSE(path.empty());
  ASSERT_GT(gKeyLocation.size(), 8u);  // longer than a short string keeps in place
  tFailSize = (gKeyLocation.size() + 1) * sizeof(char16_t);
  EXPECT_THROW(ctx->GetSecKeyPath(engine.GetKeyTimeOutMoment(), path), std::bad_alloc);
  tFailSize = 0;
  ASSERT_TRUE(ClearGetsThrough()) << "the operation's locks stayed held after the exception";
  EXPECT_EQ(ctx->GetSecKeyPath(engine.GetKeyTimeOutMoment(), path), 0);
}

// A context for which the library cannot open a session (it answers nil
// when out of memory) is not made: it would work in the library-wide
// session, which signs and decrypts with the keys of every other context.
// The next request, with memory, makes it.
TEST_F(MproContextSession, ContextWithoutASessionOfItsOwnIsNotMade) {
  mpro::TMProDLL* ctx = nullptr;
  tFailSize = sizeof(mespro::Session);
  const int32_t made = engine.GetCryptoAPI(ctx);
  const bool failed = tFailSize == 0;  // the session's allocation was the one that failed
  tFailSize = 0;
  ASSERT_TRUE(failed);
  EXPECT_NE(made, 0);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(engine.GetCryptoAPI(ctx), 0);
  EXPECT_NE(ctx, nullptr);
}

}  // namespace
}  // namespace mptest
