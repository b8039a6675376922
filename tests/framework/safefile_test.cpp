// Whole-file writes through a temporary file and a rename: modes of new and
// replaced files, and a write that fails midway keeping the old file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "KxStrings.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/safefile.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::u16string U(const std::string& name) const { return plat::Utf8ToUtf16((path / name).string()); }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteRaw(const fs::path& p, const std::string& data, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(SafeFile, ModesOfNewAndReplacedFiles) {
  struct Case {
    const char* Name;
    int OldMode;   // -1: no old file
    bool Secret;
    mode_t Expected;
  };
  // The umask is 022 while the cases run.
  const Case cases[] = {
      {"new plain", -1, false, 0644},
      {"new key material", -1, true, 0600},
      {"replaced plain keeps its mode", 0640, false, 0640},
      {"replaced with secret narrowed", 0664, true, 0600},
      {"replaced narrower stays", 0400, true, 0400},
  };
  const mode_t oldMask = umask(022);
  TempDir dir;
  const std::string data("\x00\x01key\xff\r\n", 8);
  for (const Case& c : cases) {
    const fs::path file = dir.path / "key.bin";
    fs::remove(file);
    if (c.OldMode >= 0) WriteRaw(file, "old content", mode_t(c.OldMode));
    EXPECT_TRUE(WriteBufferToFile(dir.U("key.bin"), data.data(), int32_t(data.size()), c.Secret)) << c.Name;
    EXPECT_EQ(ReadAll(file), data) << c.Name;
    EXPECT_EQ(ModeOf(file), c.Expected) << c.Name;
    EXPECT_EQ(Names(dir.path), std::set<std::string>{"key.bin"}) << c.Name;
  }
  umask(oldMask);

  // An empty buffer gives an empty file; a nil buffer with a size fails.
  EXPECT_TRUE(WriteBufferToFile(dir.U("empty"), nullptr, 0));
  EXPECT_EQ(fs::file_size(dir.path / "empty"), 0u);
  EXPECT_FALSE(WriteBufferToFile(dir.U("bad"), nullptr, 1));
  EXPECT_FALSE(WriteBufferToFile(dir.U("no/such/folder/x"), "x", 1));
  EXPECT_FALSE(fs::exists(dir.path / "bad"));

  // The string list writes the same bytes as before, through the same path.
  TKxANSIStringList list;
  list.Add("a");
  list.Add("b");
  list.SaveToFile(dir.U("list.txt"));
  EXPECT_EQ(ReadAll(dir.path / "list.txt"), "a\r\nb\r\n");
}

// A write that fails midway: the file size limit of the process makes the
// system refuse every byte past 4096 (EFBIG), as a full disk would.
TEST(SafeFile, FailedWriteKeepsTheOldFileByteForByte) {
  TempDir dir;
  const fs::path file = dir.path / "keys.dat";
  const std::string old = "the old key file\r\n";
  WriteRaw(file, old, 0600);
  WriteRaw(dir.path / "other.tmp.abcdef", "not ours", 0600);   // looks like a temporary file

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    const std::string big(100000, 'k');
    if (WriteBufferToFile(plat::Utf8ToUtf16(file.string()), big.data(), int32_t(big.size()), true)) _exit(11);
    TKxANSIStringList list;
    list.Add(big);
    try {
      list.SaveToFile(plat::Utf8ToUtf16(file.string()));
      _exit(12);
    } catch (const EKxFileError&) {
    }
    const cx::TSafeWriteResult r = cx::SafeWriteFile(file.string(), big);
    if (r.Ok() || r.Error != EFBIG || r.Step != cx::TSafeWriteStep::Write) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file), old);
  EXPECT_EQ(ModeOf(file), 0600u);
  // No temporary file is left, and the look-alike that is not ours stays.
  EXPECT_EQ(Names(dir.path), (std::set<std::string>{"keys.dat", "other.tmp.abcdef"}));
}
