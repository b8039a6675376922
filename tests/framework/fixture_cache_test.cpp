// The tests' fixture cache (tests/support/fixture_cache.h): material made
// once and copied, made once by parallel processes, nothing kept of a
// failed or thrown maker, stale entries made again, the making folder's
// name rewritten in the copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/fixture_cache.h"
#include "../support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct TTemp {
  cxtest::TTempFolder Temp{"cx_fixture_cache_"};
  const std::string Dir = Temp.Path();
  std::string Folder(const std::string& name) const {
    fs::create_directories(Dir + "/" + name);
    return Dir + "/" + name;
  }
};

// A maker that counts its runs in aCount and writes a configuration naming
// its own folder, a private key file (mode 600) and a sub-folder.
bool Make(const std::string& aOut, const std::string& aCount) {
  std::ofstream(aCount, std::ios::app) << "x";
  fs::create_directories(aOut + "/db");
  std::ofstream(aOut + "/db/ca.cnf") << "dir = " << aOut << "/db\ndatabase = " << aOut << "/db/index.txt\n";
  std::ofstream(aOut + "/key.pem") << "key";
  chmod((aOut + "/key.pem").c_str(), 0600);
  return true;
}

TEST(FixtureCache, MadeOnceCopiedWithItsFolderRewritten) {
  TTemp t;
  const std::string root = t.Dir + "/cache", count = t.Dir + "/count";
  auto make = [&](const std::string& out) { return Make(out, count); };
  const std::string a = t.Folder("a"), b = t.Folder("b");
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "key 1", a, make));
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "key 1", b, make));
  EXPECT_EQ(cxtest::FixtureFileText(count), "x");
  EXPECT_EQ(cxtest::FixtureFileText(b + "/db/ca.cnf"), "dir = " + b + "/db\ndatabase = " + b + "/db/index.txt\n");
  EXPECT_EQ(cxtest::FixtureFileText(a + "/key.pem"), "key");
  EXPECT_EQ(fs::status(a + "/key.pem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(a + "/.fixture-made"));
  // A copy changed by its test leaves the entry as it was.
  std::ofstream(a + "/key.pem") << "changed";
  const std::string c = t.Folder("c");
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "key 1", c, make));
  EXPECT_EQ(cxtest::FixtureFileText(c + "/key.pem"), "key");
  // Another key (another script text, other arguments) is another entry.
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "key 2", t.Folder("d"), make));
  EXPECT_EQ(cxtest::FixtureFileText(count), "xx");
}

TEST(FixtureCache, FailedOrThrownMakerLeavesNothing) {
  TTemp t;
  const std::string root = t.Dir + "/cache", count = t.Dir + "/count";
  const std::string a = t.Folder("a");
  EXPECT_FALSE(cxtest::CachedFixture(root, "pki", "k", a, [&](const std::string& out) {
    Make(out, count);
    return false;
  }));
  EXPECT_TRUE(fs::is_empty(a));
  EXPECT_THROW(cxtest::CachedFixture(root, "pki", "k", a,
                                     [&](const std::string& out) -> bool {
                                       Make(out, count);
                                       throw std::runtime_error("maker failed");
                                     }),
               std::runtime_error);
  EXPECT_TRUE(fs::is_empty(a));
  // Only lock files are left, and the lock was given back: the next
  // process makes the entry.
  for (const auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().extension(), ".lock") << e.path();
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "k", a, [&](const std::string& out) { return Make(out, count); }));
  EXPECT_EQ(cxtest::FixtureFileText(count), "xxx");
  EXPECT_EQ(cxtest::FixtureFileText(a + "/key.pem"), "key");
}

TEST(FixtureCache, StaleEntryIsMadeAgain) {
  TTemp t;
  const std::string root = t.Dir + "/cache", count = t.Dir + "/count";
  auto make = [&](const std::string& out) { return Make(out, count); };
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "k", t.Folder("a"), make, 3600));
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "k", t.Folder("b"), make, 3600));
  EXPECT_EQ(cxtest::FixtureFileText(count), "x");
  // The entry's stamp set two hours back: older than the hour allowed. A
  // stamp of the current second is not used for this, since a file's time
  // can run a tick ahead of the clock that time() reads.
  for (const auto& e : fs::directory_iterator(root)) {
    if (!e.is_directory()) continue;
    const std::string stamp = (e.path() / ".fixture-made").string();
    const struct timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stamp.c_str(), times, 0), 0) << stamp;
  }
  ASSERT_TRUE(cxtest::CachedFixture(root, "pki", "k", t.Folder("c"), make, 3600));
  EXPECT_EQ(cxtest::FixtureFileText(count), "xx");
}

TEST(FixtureCache, ParallelProcessesMakeItOnce) {
  TTemp t;
  const std::string root = t.Dir + "/cache", count = t.Dir + "/count";
  constexpr int kProcesses = 6;
  pid_t pids[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      const std::string dest = t.Dir + "/p" + std::to_string(i);
      fs::create_directories(dest);
      const bool ok = cxtest::CachedFixture(root, "pki", "k", dest, [&](const std::string& out) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Make(out, count);
      });
      _exit(ok && cxtest::FixtureFileText(dest + "/key.pem") == "key" ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(cxtest::FixtureFileText(count), "x");
}

TEST(FixtureCache, ScriptMakerKeyedByTextAndArguments) {
  TTemp t;
  const std::string root = t.Dir + "/cache", script = t.Dir + "/make.sh";
  std::ofstream(script) << "echo \"$2\" > \"$1/arg\"; echo run >> " << t.Dir << "/runs\n";
  ASSERT_TRUE(cxtest::CachedScriptFixture(root, t.Folder("a"), script, "one"));
  ASSERT_TRUE(cxtest::CachedScriptFixture(root, t.Folder("b"), script, "one"));
  ASSERT_TRUE(cxtest::CachedScriptFixture(root, t.Folder("c"), script, "two"));
  EXPECT_EQ(cxtest::FixtureFileText(t.Dir + "/b/arg"), "one\n");
  EXPECT_EQ(cxtest::FixtureFileText(t.Dir + "/c/arg"), "two\n");
  EXPECT_EQ(cxtest::FixtureFileText(t.Dir + "/runs"), "run\nrun\n");
  std::ofstream(script, std::ios::app) << "exit 3\n";
  EXPECT_FALSE(cxtest::CachedScriptFixture(root, t.Folder("d"), script, "one"));
  EXPECT_TRUE(fs::is_empty(t.Dir + "/d"));
}

}  // namespace
