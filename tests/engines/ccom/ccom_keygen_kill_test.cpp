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
  const std::string host = std::string(CX_BIN_DIR) + "/engines_ccom_token_host";
  ASSERT_TRUE(std::filesystem::exists(host));
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Killed");
  const std::vector<uint8_t> data = {'o', 'r', 'd', 'e', 'r', ' ', '9'};
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  // How long one generation takes here (the machine may be busy): kills
  // are spread over a few of them.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Hub().GenerateNewSEK(e), 0);
  const auto oneGeneration = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - before)
                                 .count();
  const long span = long(3 * oneGeneration + 50000);

  srand(unsigned(getpid()));
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, changed = 0;
  // At least 20 rounds however slow the machine, then as many as a few
  // seconds allow.
  for (; rounds < 300 &&
         (rounds < 20 || std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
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
    // The child's first key is in place; what follows may be cut short.
    const std::vector<uint8_t> pub = ReadAll(k.PubFile);
    // Every fourth round waits for a further generation to finish first
    // (the span measured above may be too short for one on a machine that
    // has become busier since, and then no kill came after one).
    if (rounds % 4 == 3) {
      ASSERT_EQ(read(ready[0], &r, 1), 1) << "no further generation";
    }
    // Kills land before, within and after generations.
    usleep(useconds_t(rand() % span));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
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
    if (ReadAll(k.PubFile) != pub) ++changed;
  }
  std::printf("%d rounds, %d with a new key\n", rounds, changed);
  // Kills landed after further finished generations as well as within them.
  EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace ccomtest
