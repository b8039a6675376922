// The registry stand-in and the ini files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "PmCommon.h"
#include "PmIniFile.h"
#include "PmRegistry.h"
#include "PmTestUtil.h"

using namespace pm;
using pmtest::TempDir;

namespace {
// Runs body(0) .. body(count - 1) at once, each in a process of its own, and
// expects each to answer 0 without an exception.
template <class Body>
void RunWriters(int count, Body body) {
  std::vector<pid_t> children;
  for (int w = 0; w < count; ++w) {
    // Each child runs body once. An exception leaves rc at 3, so a throwing body fails the check
    // just as a non-zero answer does.
    pid_t pid = fork();
    if (pid == 0) {
      int rc = 3;
      try {
        rc = body(w);
      } catch (...) {
      }
      // _exit skips atexit handlers and static destructors, so the child neither runs the test
      // framework's teardown nor flushes its copies of stdio buffers.
      _exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Waits for every child before returning. A child ended by a signal fails WIFEXITED and so
    // fails the expectation.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}
}  // namespace

TEST(Registry, KeysAndValuesIgnoreLetterCase) {
  TempDir tmp;
  TRegistry reg(TRegRoot::CurrentUser);
  // Neither a read-only open nor a non-creating open succeeds before the key exists.
  EXPECT_FALSE(reg.OpenKeyReadOnly(u"Software\\Valtor"));
  EXPECT_FALSE(reg.OpenKey(u"Software\\Valtor", false));
  // With true, OpenKey creates the missing key together with its missing parents, as the later key
  // listing of Software shows.
  ASSERT_TRUE(reg.OpenKey(u"Software\\Valtor\\PlugInManager", true));
  // The value holds a tab, a newline, a backslash and non-ASCII letters, to check that all of them
  // survive storage unchanged.
  reg.WriteString(u"SMTPHost", u"smtp.пример.ru\ttab\nline\\x");
  reg.WriteInteger(u"Port", -465);
  // An empty value name addresses the key's default value, which is read back separately below.
  reg.WriteString(u"", u"default");

  TRegistry r2(TRegRoot::CurrentUser);
  // Leading and trailing separators and a different letter case still reach the same key.
  ASSERT_TRUE(r2.OpenKeyReadOnly(u"\\SOFTWARE\\valtor\\pluginmanager\\"));
  EXPECT_EQ(r2.ReadString(u"smtphost"), u"smtp.пример.ru\ttab\nline\\x");
  EXPECT_EQ(r2.ReadInteger(u"PORT"), -465);
  EXPECT_EQ(r2.ReadString(u""), u"default");
  // A missing value reads as an empty string, whereas ReadInteger on a missing value throws.
  EXPECT_EQ(r2.ReadString(u"missing"), u"");
  EXPECT_EQ(r2.GetDataType(u"Port"), TRegDataType::rdInteger);
  EXPECT_THROW(r2.ReadInteger(u"missing"), ERegistryException);
  // Reading a value as the wrong type throws in both directions.
  EXPECT_THROW(r2.ReadInteger(u"SMTPHost"), ERegistryException);
  EXPECT_THROW(r2.ReadString(u"Port"), ERegistryException);
  EXPECT_THROW(r2.WriteString(u"x", u"y"), ERegistryException);   // opened read-only

  // Reopening the same object moves it to another key. Software holds no values, only its single
  // sub-key.
  ASSERT_TRUE(r2.OpenKeyReadOnly(u"Software"));   // a key above holds only keys
  EXPECT_EQ(r2.GetKeyNames(), std::vector<std::u16string>{u"Valtor"});
  TRegistry hkcr(TRegRoot::ClassesRoot);
  // The classes root has its own storage, so a key created under the current user's root is absent
  // there.
  EXPECT_FALSE(hkcr.OpenKeyReadOnly(u"Software"));   // the roots are separate

  // Sub-keys in the order they were created; a deleted value is gone.
  ASSERT_TRUE(reg.OpenKey(u"Z\\3", true));
  ASSERT_TRUE(reg.OpenKey(u"Z\\1", true));
  // This path differs from the first only in letter case, so it lands under the existing Z\3 and
  // adds no new sibling.
  ASSERT_TRUE(reg.OpenKey(u"z\\3\\deeper", true));
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Z"));
  // Creation order, 3 then 1, is kept rather than sorted.
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::u16string>{u"3", u"1"}));
  ASSERT_TRUE(reg.OpenKey(u"Software\\Valtor\\PlugInManager", false));
  EXPECT_TRUE(reg.DeleteValue(u"smtphost"));
  EXPECT_FALSE(reg.ValueExists(u"SMTPHost"));
  // After SMTPHost is deleted, the remaining names keep their write order: Port, then the default
  // value.
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::u16string>{u"Port", u""}));
}

TEST(Registry, RootKeyTakesValues) {
  TempDir tmp;
  {
    TRegistry reg(TRegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey(u"Software\\Valtor", true));
    // An empty path opens the root key itself, where values can be written.
    ASSERT_TRUE(reg.OpenKey(u"", false));
    reg.WriteString(u"Top", u"level");
    reg.WriteInteger(u"Count", 7);
  }
  TRegistry reg(TRegRoot::CurrentUser);
  // A lone separator also names the root.
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"\\"));
  EXPECT_EQ(reg.ReadString(u"top"), u"level");
  EXPECT_EQ(reg.ReadInteger(u"count"), 7);
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::u16string>{u"Software"});
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Software\\Valtor"));
  // The key was created on the way to the root but received no values.
  EXPECT_TRUE(reg.GetValueNames().empty());
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  TempDir tmp;
  {
    TRegistry reg(TRegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey(u"K", true));
  }
  // Four processes write 15 names each, and w*100+i never collide, so any lost update shows as
  // fewer than 60 names.
  const int kWriters = 4, kValues = 15;
  RunWriters(kWriters, [&](int w) {
    TRegistry reg(TRegRoot::CurrentUser);
    if (!reg.OpenKey(u"K", false)) return 2;
    // Each WriteInteger is a separate update of the shared file, made while the other processes
    // write theirs.
    for (int i = 0; i < kValues; ++i) reg.WriteInteger(IntToStr(w * 100 + i), i);
    return 0;
  });
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
  EXPECT_EQ(reg.GetValueNames().size(), static_cast<size_t>(kWriters * kValues));
}

TEST(Registry, UnreadableFileIsNeverReplaced) {
  TempDir tmp;
  {
    TRegistry reg(TRegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey(u"Keep", true));
    reg.WriteString(u"Value", u"kept");
  }
  const std::string dir = tmp / "registry", file = HiveFileName(TRegRoot::CurrentUser);
  // Mode 0 removes read access while the folder stays writable by its owner. The test checks that
  // the writer throws instead of replacing the file.
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  // The writer owns the folder and may replace the file, but cannot read it.
  int rc = pmtest::RunUnprivileged(
      [] {
        try {
          TRegistry reg(TRegRoot::CurrentUser);
          // Creating a key forces a read and then a write of the file. Reaching return 1 would
          // mean the unreadable file had been overwritten.
          reg.OpenKey(u"Other", true);
          return 1;
        } catch (const EInOutError&) {
          return 0;
        }
      },
      {tmp.Path(), dir, file, file + ".lock"});
  EXPECT_EQ(rc, 0);
  // Restoring read access lets the parent confirm that the original value is still there.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Keep"));
  EXPECT_EQ(reg.ReadString(u"Value"), u"kept");
}

TEST(IniFile, ProfileSemantics) {
  TempDir tmp;
  // The Log section has spaces around a key and its value, a line without =, and a blank line
  // after it. The Second section holds bytes that are not UTF-8.
  pmtest::WriteFile(tmp / "a.ini",
                    "; comment\r\n[Log]\r\n  FileName =  C:\\logs\\%LibName%\\x.log  \r\nother line\r\n"
                    "\r\n[Second]\r\nKey=\xcf\xf0\xe8\xe2\xe5\xf2\r\n");
  chmod((tmp / "a.ini").c_str(), 0640);
  TIniFile ini(tmp.U("a.ini"));
  EXPECT_TRUE(ini.SectionExists(u"LOG"));
  // Section and key names ignore letter case, and the spaces around the value are trimmed.
  EXPECT_EQ(ini.ReadString(u"log", u"filename", u"-"), u"C:\\logs\\%LibName%\\x.log");
  // The raw bytes in the file are converted from its single-byte encoding into UTF-16.
  EXPECT_EQ(ini.ReadString(u"Second", u"KEY", u"-"), u"Привет");
  EXPECT_EQ(ini.ReadString(u"Second", u"none", u"-"), u"-");
  // A value that is not a number makes ReadInteger return the default.
  EXPECT_EQ(ini.ReadInteger(u"Second", u"Key", 7), 7);

  // A new key is appended after the section's last line, before the blank line, and the CR LF in
  // the value becomes two spaces so that it stays on one line.
  ini.WriteString(u"log", u"_FileName", u"new\r\nvalue");   // joins the section, stays one line
  ini.DeleteKey(u"Log", u"FILENAME");
  // A section that does not exist yet is appended at the end after a blank line, its names written
  // in the same single-byte encoding.
  ini.WriteString(u"Третий", u"Ключ", u"Значение");
  EXPECT_EQ(pmtest::ReadFile(tmp / "a.ini"),
            "; comment\r\n[Log]\r\nother line\r\n_FileName=new  value\r\n\r\n[Second]\r\nKey=\xcf\xf0\xe8\xe2\xe5\xf2\r\n"
            "\r\n[\xd2\xf0\xe5\xf2\xe8\xe9]\r\n\xca\xeb\xfe\xf7=\xc7\xed\xe0\xf7\xe5\xed\xe8\xe5\r\n");
  struct stat st;
  ASSERT_EQ(stat((tmp / "a.ini").c_str(), &st), 0);
  // The rewrite keeps the file's 0640 mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  TIniFile again(tmp.U("a.ini"));
  EXPECT_EQ(again.ReadSection(u"log"), std::vector<std::u16string>{u"_FileName"});
  // Writing into a folder that does not exist throws EInOutError.
  EXPECT_THROW(TIniFile(tmp.U("no/such/dir/x.ini")).WriteString(u"a", u"b", u"c"), EInOutError);
}

TEST(IniFile, UnreadableFileIsNeverReplaced) {
  TempDir tmp;
  const std::string file = tmp / "w.ini";
  pmtest::WriteFile(file, "[Keep]\r\nA=1\r\n");
  // Mode 0200 makes the file writable but not readable, the case where a rewrite could drop
  // existing content.
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);   // writable, not readable
  int rc = pmtest::RunUnprivileged(
      [&] {
        TIniFile ini(tmp.U("w.ini"));
        // To reads, the unreadable file looks empty, so Keep must not be found.
        if (ini.SectionExists(u"Keep")) return 2;
        try {
          ini.WriteString(u"Other", u"B", u"2");
          return 1;
        } catch (const EInOutError&) {
          return 0;
        }
      },
      {tmp.Path(), file});
  EXPECT_EQ(rc, 0);
  // The parent checks that the file's bytes are untouched.
  EXPECT_EQ(pmtest::ReadFile(file), "[Keep]\r\nA=1\r\n");
}

// Each writer keeps its ini object for all its updates, as the log settings
// do between reading and saving: every update must still see the others.
TEST(IniFile, TwoProcessesLoseNoUpdate) {
  TempDir tmp(TempDir::InMemory);  // 600 flushed rewrites: the locking is what is tested
  const std::u16string name = tmp.U("shared.ini");
  pmtest::WriteFile(tmp / "shared.ini", "[Log]\r\nFileName=x\r\n");
  // Each process makes 300 updates. All 600 keys must appear afterwards, along with the Log entry
  // written first.
  const int kUpdates = 300;
  RunWriters(2, [&](int w) {
    // The object is created once, before the loop. A write built from an earlier view of the file
    // would drop the other process's keys, which the count below detects.
    TIniFile ini(name);
    for (int i = 0; i < kUpdates; ++i)
      ini.WriteInteger(w == 0 ? u"First" : u"Second", u"K" + IntToStr(w * 1000 + i), i);
    return 0;
  });
  TIniFile ini(name);
  EXPECT_EQ(ini.ReadString(u"Log", u"FileName", u""), u"x");
  // Counts keys per section. A total of 2 times 300 means no update from either process was lost.
  EXPECT_EQ(ini.ReadSection(u"First").size() + ini.ReadSection(u"Second").size(), size_t(2 * kUpdates));
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kUpdates; ++i)
      EXPECT_EQ(ini.ReadInteger(w == 0 ? u"First" : u"Second", u"K" + IntToStr(w * 1000 + i), -1), i);
}

// Lookups keep the profile rules: the first section and the first key of a
// name win, names ignore letter case, and a large file reads and writes in
// one pass.
TEST(IniFile, FirstSectionAndKeyWinInALargeFile) {
  TempDir tmp;
  // Two sections are named a and A, and the first holds keys k and K. Then 20000 further sections
  // make the file large.
  std::string text = "[a]\r\nk=1\r\nK=2\r\n[B]\r\nx=3\r\n[A]\r\nk=4\r\nz=5\r\n";
  for (int i = 0; i < 20000; ++i) text += "[s" + std::to_string(i) + "]\r\nv=" + std::to_string(i) + "\r\n";
  pmtest::WriteFile(tmp / "big.ini", text);
  TIniFile ini(tmp.U("big.ini"));
  // The first k in the first [a] wins over K and over the k in [A].
  EXPECT_EQ(ini.ReadString(u"A", u"k", u""), u"1");
  EXPECT_EQ(ini.ReadString(u"a", u"z", u"-"), u"-");   // only in the second [A]
  EXPECT_EQ(ini.ReadSection(u"a"), std::vector<std::u16string>{u"k"});
  EXPECT_EQ(ini.ReadInteger(u"S19999", u"V", -1), 19999);
  // BeginUpdate and EndUpdate bracket 20001 writes. The result is checked through a fresh object
  // after EndUpdate.
  ini.BeginUpdate();
  for (int i = 0; i < 20000; ++i) ini.WriteInteger(u"s" + IntToStr(i), u"w", i);
  // A new key in the first [a] is appended after its last key and before [B], as the head check
  // shows.
  ini.WriteString(u"A", u"z", u"6");
  ini.EndUpdate();
  TIniFile again(tmp.U("big.ini"));
  EXPECT_EQ(again.ReadInteger(u"s123", u"w", -1), 123);
  EXPECT_EQ(again.ReadString(u"a", u"z", u""), u"6");
  const std::string head = "[a]\r\nk=1\r\nK=2\r\nz=6\r\n[B]\r\n";
  // Only the first bytes are compared: the k and K duplicates are kept and z=6 sits in the first
  // section.
  EXPECT_EQ(pmtest::ReadFile(tmp / "big.ini").substr(0, head.size()), head);
}
