// Key generation in a disk key set that already holds a key, killed at
// random moments: after every kill the key set still signs, with the key
// its public-key file names.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "ccom_hub.h"

extern char** environ;

namespace ccomtest {
namespace {

TEST_F(CcomHost, KilledKeyGenerationLeavesAUsableKeySet) {
  ASSERT_TRUE(LibraryPresent());
  const std::string host = CX_BIN_DIR "/engines_ccom_token_host";
  ASSERT_TRUE(std::filesystem::exists(host));
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Killed");
  const std::vector<uint8_t> data = {'o', 'r', 'd', 'e', 'r', ' ', '9'};
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(e, data, sig), 0);

  srand(unsigned(getpid()));
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, changed = 0;
  std::vector<uint8_t> pub = ReadAll(k.PubFile);
  for (; rounds < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8);
       ++rounds) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    const std::string mode = "keygen-loop";
    char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(k.Dir.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, host.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1) << "the host did not start";
    close(ready[0]);
    // A generation takes some tens of milliseconds: kills land before,
    // within and after them.
    usleep(useconds_t(rand() % 250000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "host ended with " << WEXITSTATUS(status);

    // The key set as the folder now holds it, read afresh.
    Hub().ClearCash(e);
    UseKeySet(e, k);
    ASSERT_EQ(Sign(e, data, sig), 0) << "round " << rounds;
    std::filesystem::copy_file(k.PubFile, k.AbonentDir + "Killed.pub",
                               std::filesystem::copy_options::overwrite_existing);
    Hub().ClearCash(e);
    std::u16string signer;
    ASSERT_EQ(Verify(e, data, sig, &signer), 0) << "round " << rounds;
    EXPECT_EQ(signer, u"Killed");
    const std::vector<uint8_t> now = ReadAll(k.PubFile);
    if (now != pub) ++changed;
    pub = now;
  }
  std::printf("%d rounds, %d with a new key\n", rounds, changed);
  EXPECT_GE(rounds, 20);
  // Kills landed after finished generations as well as within them.
  EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace ccomtest
