// The debug channel of one library and the handing on of its callback.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DbugIntf.h"
#include "ExitRelease.h"
#include "RWSyncs.h"
#include "loader_testutil.h"

using namespace testutil;

namespace {

int gThrowingCalls = 0;
void CX_STDCALL Throwing(const char16_t*) {
  ++gThrowingCalls;
  throw std::runtime_error("callback failed");
}

class DebugChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptDebugCallBackProcImpl(nullptr);
    First().Take();
    Second().Take();
  }
  void TearDown() override { SetCryptDebugCallBackProcImpl(nullptr); }
  const std::string own = U8(plat::GetExecutablePath());
};

TEST_F(DebugChannel, DeliversLinesUnchangedOnlyWithACallback) {
  EXPECT_FALSE(IsDebugCallbackSet());
  SendDebugMessage(u"lost");
  SetCryptDebugCallBackProcImpl(CollectFirst);
  EXPECT_TRUE(IsDebugCallbackSet());
  EXPECT_EQ(GetCryptDebugCallBackProc(), &CollectFirst);
  SendDebugMessage(u"Строка 1");
  SendDebugMessage(std::string_view("utf-8 \xD0\x96"));
  SendDebugMessage(u"");
  EXPECT_EQ(First().Take(), (std::vector<std::string>{"SetCryptDebugCallBackProc to : " + own,
                                                       "Строка 1", "utf-8 Ж", ""}));
  SetCryptDebugCallBackProcImpl(nullptr);
  EXPECT_FALSE(IsDebugCallbackSet());
  SendDebugMessage(u"lost too");
  EXPECT_TRUE(First().Take().empty());
}

TEST_F(DebugChannel, ACallbackThatThrowsDoesNotDisturbTheCaller) {
  gThrowingCalls = 0;
  EXPECT_NO_THROW(SetCryptDebugCallBackProcImpl(Throwing));
  EXPECT_NO_THROW(SendDebugMessage(u"x"));
  EXPECT_NO_THROW(SendDebugMessage(std::string_view("y")));
  EXPECT_EQ(gThrowingCalls, 3);
}

// Each line the callback got, and how many engine locks its thread held
// when the line arrived.
std::vector<std::pair<std::string, int>>& Arrived() {
  static std::vector<std::pair<std::string, int>> lines;
  return lines;
}
void CX_STDCALL Recording(const char16_t* aLine) {
  Arrived().emplace_back(U8(std::u16string(aLine)), CxEngineLocksHeld());
}
using TArrived = std::vector<std::pair<std::string, int>>;

// A line logged under engine locks waits until the thread holds none and
// then reaches the callback in the order logged, before any later line:
// the host's callback never runs under an engine lock, whichever kind the
// engine took and however deep.
TEST_F(DebugChannel, LinesLoggedUnderEngineLocksArriveInOrderOnceTheLastLockIsReleased) {
  SetCryptDebugCallBackProcImpl(Recording);
  Arrived().clear();
  TRWCriticalSection rw;
  TEngineMutex mutex;
  TEngineSharedMutex shared;
  SendDebugMessage(u"before");
  {
    TReadLock read(rw);
    SendDebugMessage(u"one");
    {
      TEngineGuard<TEngineMutex> guard(mutex);
      TEngineSharedGuard<TEngineSharedMutex> sharedGuard(shared);
      SendDebugMessage(u"two");
    }
    // The inner locks went; the outer one still holds the lines back.
    EXPECT_EQ(Arrived(), (TArrived{{"before", 0}}));
    {
      TWriteLock write(rw);  // an upgrade of the thread's own read lock
      SendDebugMessage(std::string_view("three"));
    }
    EXPECT_EQ(Arrived().size(), 1u);
  }
  EXPECT_EQ(Arrived(), (TArrived{{"before", 0}, {"one", 0}, {"two", 0}, {"three", 0}}));

  // Under a standard guard, whose release tells nobody, the lines go with
  // the next line logged, or with any other call into the host, first.
  {
    std::lock_guard<TEngineMutex> guard(mutex);
    SendDebugMessage(u"four");
  }
  EXPECT_EQ(Arrived().size(), 4u);
  SendDebugMessage(u"five");
  {
    std::lock_guard<TEngineMutex> guard(mutex);
    SendDebugMessage(u"six");
  }
  EXPECT_EQ(CallHostCallback([] { return Arrived().size(); }), 7u);
  EXPECT_EQ(Arrived(), (TArrived{{"before", 0}, {"one", 0}, {"two", 0}, {"three", 0}, {"four", 0}, {"five", 0},
                                 {"six", 0}}));
  SetCryptDebugCallBackProcImpl(nullptr);
}

// A lock object with Release() in place of unlock(), held from its
// construction (as cx::TFolderLock is), and how often it was released.
struct TOwnLock {
  bool Held = true;
  int Releases = 0;
  void Release() {
    Held = false;
    ++Releases;
  }
};

// Whatever TCountedHold holds counts as one engine lock of the thread, for
// the process and for this library, until its release: the lines logged
// meanwhile arrive at the outermost release, once the thread holds no lock.
// A mutex that counts itself is counted once; a lock object that could not
// be taken counts nothing.
TEST_F(DebugChannel, ACountedHoldOfAnyLockableHoldsTheLinesBackUntilItsRelease) {
  SetCryptDebugCallBackProcImpl(Recording);
  Arrived().clear();
  std::mutex plain;
  TEngineMutex counted;
  TOwnLock own;
  {
    TCountedHold<> none;
    EXPECT_EQ(CxEngineLocksHeld(), 1);
    EXPECT_EQ(LibraryLocksHeld(), 1);
    SendDebugMessage(u"one");
    {
      TCountedHold<std::mutex> p(plain);
      TCountedHold<TEngineMutex> c(counted);
      TCountedHold<TOwnLock> o(own, std::adopt_lock);
      TCountedHold<TOwnLock> notTaken(own, std::adopt_lock, false);
      EXPECT_FALSE(notTaken.Held());
      EXPECT_EQ(CxEngineLocksHeld(), 4);
      EXPECT_EQ(LibraryLocksHeld(), 4);
      EXPECT_FALSE(plain.try_lock());
      SendDebugMessage(u"two");
      o.Release();
      EXPECT_EQ(own.Releases, 1);
      EXPECT_FALSE(o.Held());
      EXPECT_EQ(CxEngineLocksHeld(), 3);
    }
    EXPECT_EQ(own.Releases, 1);  // released once, by Release
    EXPECT_TRUE(plain.try_lock());
    plain.unlock();
    EXPECT_EQ(Arrived(), TArrived{});
  }
  EXPECT_EQ(CxEngineLocksHeld(), 0);
  EXPECT_EQ(LibraryLocksHeld(), 0);
  EXPECT_EQ(Arrived(), (TArrived{{"one", 0}, {"two", 0}}));
  SetCryptDebugCallBackProcImpl(nullptr);
}

// A host callback that has to come under the locks (a password request of
// an operation that reads a key into a cache): a write lock that its
// thread asks from inside it, on a lock it reads, refuses at once instead
// of waiting for its own operation; outside the callback it is an upgrade.
TEST(NestedWriteLock, IsRefusedInsideAHostCallbackUnderTheThreadsOwnReadLock) {
  TRWCriticalSection rw;
  TRWCriticalSection other;
  {
    TReadLock read(rw);
    CxBeginHostCallUnderLocks();
    EXPECT_THROW(TWriteLock write(rw), ENestedWriteRefused);
    { TWriteLock write(other); }  // a lock the thread does not read is taken
    CxEndHostCallUnderLocks();
    { TWriteLock write(rw); }
  }
  EXPECT_EQ(CxEngineLocksHeld(), 0);
}

TEST_F(DebugChannel, ModulesWithoutTheSetterAreNotListed) {
  plat::HMODULE plain = plat::LoadLibrary(U16(BinDir() + "/loader_fixture_plain.so"));
  ASSERT_NE(plain, nullptr);
  const std::string full = BinDir() + "/loader_fixture_plain.so";
  SetCryptDebugCallBackProcImpl(CollectFirst);
  First().Take();
  SetCryptDebugCallBackProcToLib(plain);
  SetCryptDebugCallBackProcToLib(plain);  // not listed, so tried again
  EXPECT_EQ(First().Take(), (std::vector<std::string>{"SetCryptDebugCallBackProcToLib to: " + full,
                                                       "SetCryptDebugCallBackProcToLib to: " + full}));
  SetCryptDebugCallBackProcImpl(CollectSecond);
  EXPECT_EQ(Second().Take(), (std::vector<std::string>{"SetCryptDebugCallBackProc to : " + own}));
  plat::FreeLibrary(plain);
}

TEST_F(DebugChannel, ListedModulesFollowEveryChangeUntilTheyUnload) {
  const std::string full = BinDir() + "/loader_fixture_cb.so";
  plat::HMODULE lib = plat::LoadLibrary(U16(full));
  ASSERT_NE(lib, nullptr);
  auto current = reinterpret_cast<TCryptDebugCallBackProc(CX_STDCALL*)()>(
      plat::GetProcAddress(lib, "FixtureGetCallback"));
  ASSERT_NE(current, nullptr);

  // Handed on before any callback is set: the library gets nil and is listed.
  SetCryptDebugCallBackProcToLib(lib);
  EXPECT_EQ(current(), nullptr);
  SetCryptDebugCallBackProcImpl(CollectFirst);
  EXPECT_EQ(current(), &CollectFirst);
  EXPECT_EQ(First().Take(), (std::vector<std::string>{"SetCryptDebugCallBackProc to : " + own,
                                                       "SetCryptDebugCallBackProcToLib to: " + full,
                                                       "SetCryptDebugCallBackProc to : " + full}));
  SetCryptDebugCallBackProcToLib(lib);  // already listed: left alone
  EXPECT_TRUE(First().Take().empty());

  // Unloaded behind the channel's back: dropped, never called again.
  EXPECT_TRUE(plat::FreeLibrary(lib));
  ASSERT_EQ(plat::GetLoadedModuleByPath(U16(full)), nullptr);
  SetCryptDebugCallBackProcImpl(CollectSecond);
  EXPECT_EQ(Second().Take(), (std::vector<std::string>{"SetCryptDebugCallBackProc to : " + own}));

  // Loaded anew (perhaps at the same address): handed the callback again.
  lib = plat::LoadLibrary(U16(full));
  ASSERT_NE(lib, nullptr);
  SetCryptDebugCallBackProcToLib(lib);
  EXPECT_EQ(Second().Take(), (std::vector<std::string>{"SetCryptDebugCallBackProcToLib to: " + full,
                                                        "SetCryptDebugCallBackProc to : " + full}));
  SetCryptDebugCallBackProcImpl(nullptr);
  plat::FreeLibrary(lib);
}

TEST_F(DebugChannel, ModuleFileNames) {
  EXPECT_EQ(U8(GetModuleFileNameStr(nullptr)), own);
  plat::HMODULE lib = plat::LoadLibrary(U16(BinDir() + "/loader_fixture_plain.so"));
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(U8(GetModuleFileNameStr(lib)), BinDir() + "/loader_fixture_plain.so");
  plat::FreeLibrary(lib);
}

// Once the process has begun to exit, the host's callbacks are no longer
// called (the host may have released them by then): neither the debug
// callback, by an object made before it was set or by a release registered
// after it, nor a password request, which gets the answer of a host that
// gave none. A child process sets the callback, writes the lines it gets
// (and what the password request saw) into a pipe and exits.
int gExitPipe = -1;
void CX_STDCALL ToExitPipe(const char16_t* text) {
  const std::string line = U8(text) + "\n";
  if (::write(gExitPipe, line.data(), line.size()) < 0) std::abort();
}
cx::TExitRelease gLoggingRelease([] { SendDebugMessage(u"release at exit"); });

TEST(DebugChannelAtExit, NoCallbackOnceTheProcessExits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    gExitPipe = fds[1];
    std::atexit([] { SendDebugMessage(u"made before the callback"); });
    std::atexit([] {
      const int answer = CallHostCallback([] {
        ToExitPipe(u"password asked at exit");
        return 1;
      });
      if (answer != 0) ToExitPipe(u"a password given at exit");
    });
    SetCryptDebugCallBackProcImpl(ToExitPipe);
    SendDebugMessage(u"running");
    gLoggingRelease.Arm(true);
    std::exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(got.find("running\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("at exit"), std::string::npos) << got;
  EXPECT_EQ(got.find("made before"), std::string::npos) << got;
}

}  // namespace
