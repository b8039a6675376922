// Writers on a full disk: a small file system of the test's own (tmpfs) is
// filled up before each write; every writer then fails with its error and
// leaves the old file byte for byte, with no temporary file left behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "PmHosts.h"
#include "PmIniFile.h"
#include "PmTestUtil.h"
#include "RGenUtil.h"
#include "ServiceClasses.h"

using namespace pm;
namespace fs = std::filesystem;

namespace {

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    FMount = FTmp / "fs";
    fs::create_directory(FMount);
    if (mount("tmpfs", FMount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                   << "); the full-disk cases need one";
    FMounted = true;
  }
  void TearDown() override {
    if (FMounted) umount2(FMount.c_str(), MNT_DETACH);
  }

  // Takes every free block of the file system.
  void Fill() {
    const std::string chunk(4096, 'f');
    const std::string name = (FMount / ("filler" + std::to_string(FFillers++))).string();
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
  }
  // Frees the space again.
  void Empty() {
    for (int i = 0; i < FFillers; ++i) fs::remove(FMount / ("filler" + std::to_string(i)));
    FFillers = 0;
  }

  // Names in the folder other than the fillers and the lock files of ini
  // updates.
  std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.rfind("filler", 0) == 0 || (n.size() > 5 && n.substr(n.size() - 5) == ".lock")) continue;
      names.insert(n);
    }
    return names;
  }

  pmtest::TempDir FTmp;
  fs::path FMount;
  bool FMounted = false;
  int FFillers = 0;
};

TEST_F(FullDisk, EveryWriterKeepsTheOldFile) {
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  c.PlugInInfo()->FPlugInPath = u"/opt/valtor/ValtorPlugIn.so";
  for (int i = 0; i < 200; ++i) {
    auto p = TProcessInfo::CreateAs(1000 + i, u"host");
    for (int m = 0; m < 10; ++m) p->AddModule(4096 * m, u"/usr/lib/x86_64-linux-gnu/libmodule" + IntToStr(m) + u".so");
    c.PlugInInfo()->FProcesses.push_back(std::move(p));
  }

  // The older snapshots, a framework file and the hosts file, written while
  // there is room.
  const fs::path iinf = FMount / "old.iinf", xinf = FMount / "old.xinf", key = FMount / "key.bin";
  const fs::path ini = FMount / "settings.ini";
  pmtest::WriteFile(ini, "[Log]\r\nFileName=/old.log\r\n");
  pmtest::WriteFile(iinf, "[PlugIn]\r\nPath=/old.so\r\n");
  pmtest::WriteFile(xinf, "<Info></Info>");
  pmtest::WriteFile(key, "old key material");
  // The hosts file ends a few bytes before a page boundary, so that the
  // appended line starts in the page it has and is cut at the next one.
  std::string hosts = "127.0.0.1\tlocalhost\n";
  while (hosts.size() < 4096 - 10) hosts += "# padding line of the hosts file\n";
  hosts.resize(4096 - 11);
  hosts += "\n";
  const fs::path hostsFile = FMount / "hosts";
  pmtest::WriteFile(hostsFile, hosts);
  setenv("VALTOR_PM_HOSTS_FILE", hostsFile.c_str(), 1);
  const std::set<std::string> before = Names(FMount);

  struct Case {
    const char* Name;
    fs::path File;
    std::function<void()> Write;
  };
  const Case cases[] = {
      {"ini file", ini,
       [&] {
         TIniFile f(plat::Utf8ToUtf16(ini.string()));
         f.WriteString(u"Log", u"FileName", std::u16string(8192, u'x'));
       }},
      {"INI snapshot", iinf, [&] { c.SaveToFile(plat::Utf8ToUtf16(iinf.string())); }},
      {"XML snapshot", xinf, [&] { c.SaveToFile(plat::Utf8ToUtf16(xinf.string())); }},
      {"hosts entry", hostsFile, [&] { WriteDomainToHosts(); }},
  };
  for (const Case& k : cases) {
    const std::string old = pmtest::ReadFile(k.File);
    Fill();
    EXPECT_THROW(k.Write(), EInOutError) << k.Name;
    EXPECT_EQ(pmtest::ReadFile(k.File), old) << k.Name;
    EXPECT_EQ(Names(FMount), before) << k.Name;
    Empty();
  }

  // The framework's writer answers false.
  Fill();
  const std::string bigKey(64 * 1024, 'k');
  EXPECT_FALSE(WriteBufferToFile(plat::Utf8ToUtf16(key.string()), bigKey.data(), int32_t(bigKey.size()), true));
  EXPECT_EQ(pmtest::ReadFile(key), "old key material");
  EXPECT_EQ(Names(FMount), before);
  Empty();

  // With room again every writer succeeds.
  c.SaveToFile(plat::Utf8ToUtf16(iinf.string()));
  WriteDomainToHosts();
  EXPECT_TRUE(IsDomainInHosts());
  EXPECT_EQ(pmtest::ReadFile(hostsFile).substr(0, hosts.size()), hosts);
  unsetenv("VALTOR_PM_HOSTS_FILE");
}

// The ini writer as an ordinary user, in a folder closed to that user, on a
// file that user may write: no temporary file can be made there, and the
// write fails instead of truncating the file in place.
TEST_F(FullDisk, IniFileInAClosedFolder) {
  ASSERT_EQ(chmod(FTmp.Path().c_str(), 0711), 0);   // the user may pass through
  const fs::path dir = FMount / "closed";
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // 40 keys that end just before a page boundary: the changed file needs one
  // more page than the disk has, where a write in place would leave a
  // fragment.
  std::string old = "[Log]\r\n";
  for (int i = 0; i < 40; ++i) {
    std::string line = "Key" + std::to_string(i) + "=value of key " + std::to_string(i) + " ";
    line.resize(98, '.');
    old += line + "\r\n";
  }
  old.resize(4096 - 12, '.');
  old += "\r\nLast=1\r\n";
  const fs::path file = dir / "ValtorPlugIn.ini";
  pmtest::WriteFile(file, old);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  // First the update lock cannot be made either; then, with the lock file
  // already there (made by whoever could), the lock is taken and the
  // temporary file is the step that fails.
  const fs::path lockFile = dir / "ValtorPlugIn.ini.lock";
  for (bool lockExists : {false, true}) {
    SCOPED_TRACE(lockExists ? "lock file present" : "no lock file");
    if (lockExists) {
      pmtest::WriteFile(lockFile, "");
      ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    }
    Fill();
    const int rc = pmtest::RunUnprivileged(
        [&] {
          TIniFile ini(plat::Utf8ToUtf16(file.string()));
          if (ini.ReadString(u"Log", u"Last", u"") != u"1") return 2;
          try {
            ini.WriteString(u"Log", u"FileName", u"/var/log/valtor/%LibName%.log");
            return 1;
          } catch (const EInOutError&) {
            return 0;
          }
        },
        {file.string()});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pmtest::ReadFile(file), old);
    EXPECT_EQ(Names(dir), std::set<std::string>{"ValtorPlugIn.ini"});
    Empty();
  }
}

}  // namespace
