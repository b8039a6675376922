// The plug-in's logging settings: reading the ini file beside the plug-in,
// expanding the folder pattern, the write-access check and saving into both
// ini files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "PmIniFile.h"
#include "PmTestUtil.h"
#include "ServiceClasses.h"

using namespace pm;
using pmtest::MessageRecorder;
using pmtest::TempDir;

namespace {

const std::u16string kEmptyWarning =
    u"Путь к файлам журналирования и формат имени не заданы!\r\nОни будут проинициализированы значениями по умолчанию.";

// A plug-in library path in a folder of the temporary folder; the library
// itself is not needed.
struct PlugInSetup {
  TempDir tmp;
  std::string dir = tmp / "plug in";
  TPlugInInfo plugIn{cPlugInAppName, cPlugInClassName};
  TLogInfo log{&plugIn};
  PlugInSetup() {
    mkdir(dir.c_str(), 0755);
    plugIn.FPlugInPath = plat::Utf8ToUtf16(dir + "/ValtorPlugIn.so");
    plugIn.FPlugInName = u"ValtorPlugIn.so";
  }
  std::string PlugInIni() const { return dir + "/ValtorPlugIn.ini"; }
  std::string HostIni() const { return dir + "/valtorPluginHost.ini"; }
};

using pmtest::U8;

}  // namespace

TEST(LogSettings, LoadFromThePlugInsIniFile) {
  struct Case {
    const char* ini;   // nullptr: no ini file
    bool loaded, enabled, warned;
    std::u16string folder, fileName;
  };
  const std::u16string defFolder = cDefaultLogFilePath, defName = cDefaultLogFileName;
  const std::vector<Case> cases = {
      {nullptr, false, false, false, u"unchanged\\", u"unchanged.log"},
      {"[Main]\r\nA=1\r\n[Log]\r\nFileName=D:\\Logs\\%LibName%\\app %PID%.log\r\n", true, true, false, u"D:\\Logs\\",
       u"app %PID%.log"},
      {"[log]\r\nfilename=\r\n", true, true, true, defFolder, defName},
      {"[Log]\r\n_FileName=x.log\r\n", true, false, false, defFolder, u"x.log"},
      {"[Log]\r\n_FileName=/old/\r\nFileName=/var/log/valtor/%libname%/\r\n", true, true, false, u"/var/log/valtor/",
       defName},
      {"[Log]\r\n_FileName=\r\n", true, false, true, defFolder, defName},
      {"[Log]\r\nLevel=3\r\n", true, false, false, defFolder, defName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "no ini file");
    PlugInSetup s;
    if (c.ini) pmtest::WriteFile(s.PlugInIni(), c.ini);
    s.log.FLogFilePath = u"unchanged\\";
    s.log.FLogFileName = u"unchanged.log";
    s.log.FEnabled = true;
    s.log.FChanged = true;
    MessageRecorder boxes;
    EXPECT_EQ(s.log.Load(), c.loaded);
    EXPECT_EQ(s.log.FEnabled, c.enabled);
    EXPECT_EQ(s.log.FLogFilePath, c.folder);
    EXPECT_EQ(s.log.FLogFileName, c.fileName);
    EXPECT_EQ(s.log.FIniFileName, plat::Utf8ToUtf16(s.PlugInIni()));
    EXPECT_EQ(s.log.FLoaded, c.loaded);
    if (c.loaded) {
      EXPECT_FALSE(s.log.FChanged);
    }
    ASSERT_EQ(boxes.Boxes().size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(boxes.Boxes()[0].Kind, TMsgKind::Warning);
      EXPECT_EQ(boxes.Boxes()[0].Text, kEmptyWarning);
    }
  }

  // Without a plug-in path there is no ini file to read.
  TempDir tmp;
  TPlugInInfo none(cPlugInAppName, cPlugInClassName);
  TLogInfo log(&none);
  EXPECT_FALSE(log.Load());
  TLogInfo orphan(nullptr);
  EXPECT_FALSE(orphan.Load());
}

TEST(LogSettings, ExpansionOfTheFolderPattern) {
  PlugInSetup s;
  const std::string root = s.tmp.Path();
  setenv("PMTEST_LOGROOT", root.c_str(), 1);
  setenv("PMTEST_EMPTY", "", 1);
  unsetenv("PMTEST_UNSET");
  struct Case {
    std::u16string pattern;
    std::string actual, existing;
    bool access;
  };
  const std::vector<Case> cases = {
      // A folder that does not exist yet: its deepest existing ancestor.
      {u"%PMTEST_LOGROOT%\\Valtor\\%LibName%\\", root + "/Valtor/ValtorPlugIn/", root + "/", true},
      {u"%pmtest_logroot%/x/", "/x/", "/", false},   // environment names are exact
      {u"%PMTEST_LOGROOT%/%LIBNAME%/", root + "/ValtorPlugIn/", root + "/", true},
      {u"%FullLibName|Dir%logs\\", s.dir + "/logs/", s.dir + "/", true},
      {u"%FULLLIBNAME|dir%", s.dir + "/", s.dir + "/", true},
      {u"%FullLibName%", s.dir + "/", s.dir + "/", true},
      // Unknown and empty variables expand to nothing.
      {u"%PMTEST_UNSET%%PMTEST_EMPTY%\\nowhere-pmtest\\", "/nowhere-pmtest/", "/", false},
      // A sub-folder without a final separator: the folder above it.
      {u"%PMTEST_LOGROOT%\\Logs", root + "/", root + "/", true},
      // An unclosed variable ends the text.
      {u"%PMTEST_LOGROOT%\\a\\%broken\\b\\", root + "/a/", root + "/", true},
      {u"relative", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.pattern));
    s.log.FLogFilePath = u"";
    s.log.SetLogFilePath(c.pattern);
    EXPECT_EQ(U8(s.log.FActualLogPath), c.actual);
    EXPECT_EQ(U8(s.log.FExistingPath), c.existing);
    // The superuser may write anywhere; the denial is checked below as an
    // ordinary user.
    if (geteuid() != 0 || c.access) {
      EXPECT_EQ(s.log.FPathAccess, c.access);
    }
  }
  unsetenv("PMTEST_LOGROOT");
  unsetenv("PMTEST_EMPTY");
}

TEST(LogSettings, SplitAndJoinOfTheStoredValue) {
  struct Split {
    std::u16string stored, folder, fileName;
  };
  for (const auto& c : std::vector<Split>{
           {u"C:\\Logs\\%LibName%\\a b.log", u"C:\\Logs\\", u"a b.log"},
           {u"/var/log/%libname%/x.log", u"/var/log/", u"x.log"},
           {u"C:\\Logs\\x.log", u"C:\\Logs\\", u"x.log"},
           {u"%LibName%\\x.log", u"", u"x.log"},
           {u"x.log", u"", u"x.log"},
           {u"", u"", u""},
       }) {
    SCOPED_TRACE(U8(c.stored));
    auto [folder, fileName] = TLogInfo::SplitLogFileName(c.stored);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(fileName, c.fileName);
  }
  struct Join {
    std::u16string folder, fileName, stored;
  };
  for (const auto& c : std::vector<Join>{
           {u"C:\\Logs\\", u"a.log", u"C:\\Logs\\%LibName%\\a.log"},
           {u"C:\\Logs", u"a.log", u"C:\\Logs\\%LibName%\\a.log"},
           {u"  /var/log  ", u"a.log", u"/var/log/%LibName%/a.log"},
           {u"logs", u"a.log", u"logs/%LibName%/a.log"},
           {u"x/%libname%/", u"a.log", u"x/%libname%/a.log"},
           {u"   ", u"a.log", u"a.log"},
       }) {
    SCOPED_TRACE(U8(c.folder));
    EXPECT_EQ(TLogInfo::JoinLogFileName(c.folder, c.fileName), c.stored);
  }
}

TEST(LogSettings, SaveWritesBothIniFilesAndKeepsTheRest) {
  PlugInSetup s;
  const std::string original =
      "; kept comment\r\n[Main]\r\nA=1\r\n[Log]\r\nLevel=3\r\n_FileName=C:\\Logs\\%LibName%\\x.log\r\n[Tail]\r\nB=2\r\n";
  pmtest::WriteFile(s.PlugInIni(), original);
  pmtest::WriteFile(s.HostIni(), "[Host]\r\nC=3\r\n");
  ASSERT_TRUE(s.log.Load());
  ASSERT_FALSE(s.log.FEnabled);

  // Nothing changed: nothing written, nothing shown.
  MessageRecorder boxes;
  s.log.SetLogFilePath(u"c:\\LOGS\\");   // letter case only
  s.log.SetLogFileName(u"X.LOG");
  s.log.SetEnabled(false);
  EXPECT_FALSE(s.log.FChanged);
  s.log.Save(true);
  EXPECT_TRUE(boxes.Boxes().empty());
  EXPECT_EQ(pmtest::ReadFile(s.PlugInIni()), original);
  EXPECT_EQ(s.log.FLogFilePath, u"C:\\Logs\\");

  // Switched on: FileName in both files, _FileName removed, the rest kept.
  s.log.SetEnabled(true);
  EXPECT_TRUE(s.log.FChanged);
  s.log.Save(false);
  EXPECT_FALSE(s.log.FChanged);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].Kind, TMsgKind::Information);
  EXPECT_EQ(boxes.Boxes()[0].Text, u"Выполнено.");
  for (const auto& name : {s.PlugInIni(), s.HostIni()}) {
    SCOPED_TRACE(name);
    TIniFile ini(plat::Utf8ToUtf16(name));
    EXPECT_EQ(ini.ReadString(u"Log", u"FileName", u"?"), u"C:\\Logs\\%LibName%\\x.log");
    EXPECT_FALSE(ini.ValueExists(u"Log", u"_FileName"));
  }
  const std::string written = pmtest::ReadFile(s.PlugInIni());
  for (const char* kept : {"; kept comment", "[Main]\r\nA=1\r\n", "Level=3\r\n", "[Tail]\r\nB=2"})
    EXPECT_NE(written.find(kept), std::string::npos) << kept << "\n" << written;
  EXPECT_NE(pmtest::ReadFile(s.HostIni()).find("[Host]\r\nC=3\r\n"), std::string::npos);

  // Switched off with a new folder: _FileName with the same value in both.
  s.log.SetLogFilePath(u"/srv/logs");
  s.log.SetEnabled(false);
  s.log.Save(false);
  for (const auto& name : {s.PlugInIni(), s.HostIni()}) {
    TIniFile ini(plat::Utf8ToUtf16(name));
    EXPECT_EQ(ini.ReadString(u"Log", u"_FileName", u"?"), u"/srv/logs/%LibName%/x.log");
    EXPECT_FALSE(ini.ValueExists(u"Log", u"FileName"));
  }

  // Read back: the same patterns, the folder with its final separator.
  TLogInfo again(&s.plugIn);
  ASSERT_TRUE(again.Load());
  EXPECT_FALSE(again.FEnabled);
  EXPECT_EQ(again.FLogFilePath, u"/srv/logs/");
  EXPECT_EQ(again.FLogFileName, u"x.log");
}

TEST(LogSettings, SaveWithoutLoadCreatesTheFilesAndAsksToEndProcesses) {
  PlugInSetup s;
  s.plugIn.FProcesses.push_back(TProcessInfo::CreateAs(4242, u"browser"));
  for (TMsgResult answer : {TMsgResult::No, TMsgResult::Yes}) {
    MessageRecorder boxes(answer);
    s.log.SetEnabled(!s.log.FEnabled);
    s.log.Save(true);
    EXPECT_TRUE(s.log.FLoaded);
    EXPECT_TRUE(pmtest::ReadFile(s.PlugInIni()).find("%LibName%") != std::string::npos);
    EXPECT_TRUE(pmtest::ReadFile(s.HostIni()).find("%LibName%") != std::string::npos);
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[1].Kind, TMsgKind::Confirmation);
    EXPECT_EQ(boxes.Boxes()[1].Text,
              u"В данный момент плагин используется одним или несколькими приложениями. Для вступления изменений "
              u"в силу эти приложения необходимо завершить. Сделать это сейчас?");
    // Yes ends them all (a record from a snapshot is never really ended).
    EXPECT_EQ(s.plugIn.ProcessCount(), answer == TMsgResult::Yes ? 0u : 1u);
  }

  // Without a plug-in path nothing is written.
  TPlugInInfo none(cPlugInAppName, cPlugInClassName);
  TLogInfo log(&none);
  MessageRecorder boxes;
  log.SetEnabled(true);
  log.Save(true);
  EXPECT_TRUE(boxes.Boxes().empty());
  EXPECT_FALSE(log.FLoaded);
}

// As an ordinary user: a folder without write access is reported, and a
// plug-in folder without write access makes Save fail without losing the
// change.
TEST(LogSettings, WriteAccessAsAnOrdinaryUser) {
  PlugInSetup s;
  const std::string ro = s.tmp / "ro", rw = s.tmp / "rw";
  mkdir(ro.c_str(), 0555);
  mkdir(rw.c_str(), 0700);
  chmod(s.tmp.Path().c_str(), 0755);
  int rc = pmtest::RunUnprivileged(
      [&]() -> int {
        if (TLogInfo::CheckPathAccess(plat::Utf8ToUtf16(ro), W_OK)) return 1;
        if (!TLogInfo::CheckPathAccess(plat::Utf8ToUtf16(rw), W_OK)) return 2;
        if (!TLogInfo::CheckPathAccess(plat::Utf8ToUtf16(ro), R_OK)) return 3;
        if (TLogInfo::CheckPathAccess(plat::Utf8ToUtf16(s.tmp / "missing"), W_OK)) return 4;

        MessageRecorder boxes;
        s.log.SetLogFilePath(plat::Utf8ToUtf16(ro + "/new/deeper/"));
        if (U8(s.log.FExistingPath) != ro + "/" || s.log.FPathAccess) return 5;
        s.log.SetEnabled(true);
        s.log.Save(true);
        if (boxes.Boxes().size() != 1 || boxes.Boxes()[0].Kind != TMsgKind::Warning) return 6;
        if (boxes.Boxes()[0].Text != u"Выполнено.\r\nВ папку \"" + plat::Utf8ToUtf16(ro) +
                                         u"/\" может быть запрещена запись для текущего пользователя!")
          return 7;
        // Without the check the same save only reports success.
        boxes.Clear();
        s.log.SetLogFileName(u"other.log");
        s.log.Save(false);
        if (boxes.Boxes().size() != 1 || boxes.Boxes()[0].Text != u"Выполнено.") return 8;

        // The plug-in's ini file and folder cannot be written: the error
        // reaches the caller and the change stays pending.
        if (chmod(s.PlugInIni().c_str(), 0444) != 0 || chmod(s.dir.c_str(), 0555) != 0) return 9;
        s.log.SetLogFileName(u"third.log");
        try {
          s.log.Save(false);
          return 10;
        } catch (const EInOutError&) {
        }
        if (!s.log.FChanged) return 11;
        return 0;
      },
      {s.tmp.Path(), ro, rw, s.dir});
  EXPECT_EQ(rc, 0);
}
