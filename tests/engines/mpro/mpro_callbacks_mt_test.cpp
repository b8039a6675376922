// A host that takes a callback back while another thread of it is inside
// that callback, through the dispatcher: the change returns only once the
// call has left the callback (a host frees what a callback uses once it has
// taken it back). The password request goes through the library's
// process-wide copy of the engine's callback, the key deletion request
// through the engine's own.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "../../support/thread_sleeps.h"
#include "mpro_hub.h"

namespace mptest {
namespace {

// The callback held: it stays until let go. The clock orders its leaving
// and the change's return.
struct THeld {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Inside = false;
  bool LetGo = false;
  int Clock = 0;
  int LeftAt = 0;
  int ReturnedAt = 0;
};
THeld& Held() {
  static THeld held;
  return held;
}
void LetGo() {
  std::lock_guard<std::mutex> lock(Held().Lock);
  Held().LetGo = true;
  Held().Changed.notify_all();
}
void StayUntilLetGo() {
  THeld& h = Held();
  std::unique_lock<std::mutex> lock(h.Lock);
  h.Inside = true;
  h.Changed.notify_all();
  h.Changed.wait(lock, [&] { return h.LetGo; });
  h.LeftAt = ++h.Clock;
}

// The debug callback: the lines of the calls (the change sends none while
// it waits).
void CX_STDCALL Watch(const char16_t*) {}

// Takes the callback back on another thread (aTakeBack) and lets the held
// callback go once the change waits for it, its thread asleep in the wait,
// or has returned (a change that does not wait returns first and lets it go
// then).
void TakeBackWhileHeld(const std::function<void()>& aTakeBack) {
  THeld& h = Held();
  std::atomic<pid_t> taker{0};
  std::atomic<bool> returned{false};
  std::thread takeBack([&] {
    taker = cxtest::ThreadId();
    aTakeBack();
    {
      std::lock_guard<std::mutex> lock(h.Lock);
      h.ReturnedAt = ++h.Clock;
    }
    returned = true;
  });
  while (taker == 0) std::this_thread::yield();
  while (!returned && !cxtest::ThreadSleeps(taker)) std::this_thread::yield();
  LetGo();
  takeBack.join();
}

CxBool32 CX_STDCALL HeldPassword(const char16_t*, char16_t* aBuff, int32_t aBuffSize) {
  StayUntilLetGo();
  const std::u16string password = u"secret";
  if (aBuffSize <= int32_t(password.size())) return 0;
  std::memcpy(aBuff, password.c_str(), (password.size() + 1) * sizeof(char16_t));
  return 1;
}

int32_t CX_STDCALL HeldDeletion(const char16_t*, void*, int32_t) {
  StayUntilLetGo();
  return 0;  // not confirmed: the key stays
}

class MproCallbacks : public MproHubTest {
 protected:
  void SetUp() override {
    Debug = reinterpret_cast<void(CX_STDCALL*)(TCryptDebugCallBackProc)>(
        dlsym(Hub().Lib, "SetCryptDebugCallBackProc"));
    ASSERT_NE(Debug, nullptr);
    Debug(Watch);
  }
  void TearDown() override {
    Debug(nullptr);
    MproHubTest::TearDown();
  }
  void(CX_STDCALL* Debug)(TCryptDebugCallBackProc) = nullptr;
};

TEST_F(MproCallbacks, ACallbackTakenBackIsLeftBeforeTheChangeReturns) {
  const uint8_t data[] = {'o', 'r', 'd', 'e', 'r'};
  const struct {
    const char* Name;
    const char* Keys;
    int32_t Type;  // the Import that sets the callback
    void* Callback;
    int32_t Answer;  // of the call that asks the callback
    std::function<int32_t(CxhubEngine*)> Call;
  } cases[] = {
      {"the password request of a signature with a key under a password", "pse_enc", 15,
       reinterpret_cast<void*>(&HeldPassword), 0,
       [&](CxhubEngine* e) {
         std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(e)) + 1);
         int32_t size = int32_t(sig.size());
         return Hub().SignData(e, const_cast<uint8_t*>(data), int32_t(sizeof data), sig.data(), &size, u"");
       }},
      {"the request to delete the own key", "pse", 18, reinterpret_cast<void*>(&HeldDeletion), 0,
       [](CxhubEngine* e) { return Hub().Import(e, 17, 0, nullptr, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TUserDirs u(c.Keys);
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    ASSERT_EQ(Hub().Import(e, c.Type, 0, c.Callback, 0), 0);
    THeld& h = Held();
    {
      std::lock_guard<std::mutex> lock(h.Lock);
      h.Inside = h.LetGo = false;
      h.Clock = h.LeftAt = h.ReturnedAt = 0;
    }
    int32_t answer = -1;
    std::thread call([&] { answer = c.Call(e); });
    {
      std::unique_lock<std::mutex> lock(h.Lock);
      h.Changed.wait(lock, [&] { return h.Inside; });
    }
    TakeBackWhileHeld([&] { Hub().Import(e, c.Type, 0, nullptr, 0); });
    call.join();
    EXPECT_EQ(answer, c.Answer);
    EXPECT_LT(h.LeftAt, h.ReturnedAt) << "the change returned while the callback still ran";
  }
}

// Two engine objects of the library, each with a password callback of its
// own, take their callbacks back in turn while a signature of the second is
// inside its callback: the library asks through its process-wide copy of
// the callbacks of the engine that called last. The first object's change
// (its callback is not in the copy) waits for the call in any case, the
// copy cannot tell which callback it read, and gives up after the bound;
// the second's must still return only once the call has left its callback.
// (The first change carried the second's callback into a new generation of
// the copy, and the second waited for that generation only: it returned at
// once.)
CxBool32 CX_STDCALL OtherPassword(const char16_t*, char16_t*, int32_t) { return 0; }

TEST_F(MproCallbacks, TwoEnginesTakingTheirPasswordCallbacksBackInTurnWaitForTheCallInside) {
  const uint8_t data[] = {'o', 'r', 'd', 'e', 'r'};
  TUserDirs u("pse_enc");
  CxhubEngine* first = UserEngine(u.dir / "self.pem", u.dir / "keys", u, &OtherPassword);
  CxhubEngine* second = UserEngine(u.dir / "self.pem", u.dir / "keys", u, &HeldPassword);
  THeld& h = Held();
  {
    std::lock_guard<std::mutex> lock(h.Lock);
    h.Inside = h.LetGo = false;
    h.Clock = h.LeftAt = h.ReturnedAt = 0;
  }
  int32_t answer = -1;
  std::thread call([&] {
    std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(second)) + 1);
    int32_t size = int32_t(sig.size());
    answer = Hub().SignData(second, const_cast<uint8_t*>(data), int32_t(sizeof data), sig.data(), &size, u"");
  });
  {
    std::unique_lock<std::mutex> lock(h.Lock);
    h.Changed.wait(lock, [&] { return h.Inside; });
  }
  Hub().Import(first, 15, 0, nullptr, 0);
  TakeBackWhileHeld([&] { Hub().Import(second, 15, 0, nullptr, 0); });
  call.join();
  EXPECT_EQ(answer, 0);
  EXPECT_LT(h.LeftAt, h.ReturnedAt) << "the change returned while the callback still ran";
}

}  // namespace
}  // namespace mptest
