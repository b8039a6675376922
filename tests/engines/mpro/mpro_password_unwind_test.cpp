// The Message-PRO engine's password request, asked by the Message-PRO
// library, when the host ends the thread from inside it.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "mpro_hub.h"

namespace mptest {
namespace {

class MproPasswordRequest : public MproHubTest {};

// A host that ends the thread from inside its password callback (as Python
// ends a daemon thread at exit) while the Message-PRO library asks for the
// password of a key: the thread unwinds through the library's call that
// asked, leaves no lock held, and the engine signs afterwards. (The
// library's entry was a frame no unwind may leave: the process ended with
// "terminate called without an active exception".) In a child process,
// which must end with 0 within a bounded time.
CxBool32 CX_STDCALL EndingPassword(const char16_t*, char16_t*, int32_t) { pthread_exit(nullptr); }

CxBool32 CX_STDCALL GivenPassword(const char16_t*, char16_t* aBuff, int32_t aBuffSize) {
  const std::u16string password = u"secret";
  if (aBuffSize <= int32_t(password.size())) return 0;
  std::memcpy(aBuff, password.c_str(), (password.size() + 1) * sizeof(char16_t));
  return 1;
}

int32_t SignOrder(CxhubEngine* e) {
  static const uint8_t data[] = {'o', 'r', 'd', 'e', 'r'};
  std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(e)) + 1);
  int32_t size = int32_t(sig.size());
  return Hub().SignData(e, const_cast<uint8_t*>(data), int32_t(sizeof data), sig.data(), &size, u"");
}

TEST_F(MproPasswordRequest, AThreadEndedInsideItUnwinds) {
  TUserDirs u("pse_enc");
  CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u, &EndingPassword);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t t;
    if (pthread_create(
            &t, nullptr,
            [](void* aEngine) -> void* {
              SignOrder(static_cast<CxhubEngine*>(aEngine));
              _exit(3);  // the thread was not ended
            },
            e) != 0 ||
        pthread_join(t, nullptr) != 0)
      _exit(2);
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&GivenPassword), 0);
    _exit(SignOrder(e) == 0 ? 0 : 4);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace
}  // namespace mptest
