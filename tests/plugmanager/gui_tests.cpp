// The plug-in manager's window driven through its real widgets under a
// display: the typed word, the modes and their size limits, start-up, ending
// processes, the service commands, copying, the logging pages and the
// log-name dialog. Screenshots go to the build folder for a person to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>

#include "../support/fixture_cache.h"
#include "LogFileName.h"
#include "PmMail.h"
#include "PmRegistry.h"
#include "dlgSendEMail.h"
#include "PmFixtures.h"
#include "PmGui.h"
#include "PmHosts.h"
#include "PmTestUtil.h"
#include "ServiceClasses.h"
#include "fmMain.h"
#include "frMain.h"

using namespace pm;
using namespace pmtest;

namespace {

// Saves a PNG of w, or of the whole primary screen when w is null, as plugmanager_<name>.png in
// the screenshots folder under the build folder. A later shot with the same name overwrites the
// earlier file.
void Shot(QWidget* w, const std::string& name) {
  const QString dir = QString(CX_BUILD_DIR) + "/screenshots";  // under the build folder
  // mkpath creates any missing parents and also succeeds when the folder already exists, so every
  // call can run it.
  QDir().mkpath(dir);
  // Handling pending events first lets queued repaints and layout changes reach the picture before
  // it is grabbed.
  QCoreApplication::processEvents();
  const QString file = dir + "/plugmanager_" + QString::fromStdString(name) + ".png";
  // A null widget grabs the root window instead. That captures pop-up menus and message boxes,
  // which are top-level windows of their own.
  if (w)
    w->grab().save(file);
  else
    QGuiApplication::primaryScreen()->grabWindow(0).save(file);
}

// Acts on the next modal window (file dialog, log-name dialog, message box)
// once it is up.
void OnModal(std::function<void(QWidget*)> act) {
  // The timer has no parent and outlives this call. It polls every 20 ms, but only while an event
  // loop spins, such as the modal dialog's own loop or a qWait. So OnModal must be called before
  // the click that opens the modal window, because that click does not return until the window
  // closes.
  auto* t = new QTimer;
  t->setInterval(20);
  // The timer pointer and act are captured by value, so the callback still works after OnModal has
  // returned.
  QObject::connect(t, &QTimer::timeout, [t, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      // The timer is stopped before act runs. If act starts a nested modal loop, the timer would
      // otherwise fire again on the same, still active, window.
      t->stop();
      // deleteLater frees the timer once control is back in the event loop. A direct delete would
      // destroy the object that is still emitting this timeout.
      t->deleteLater();
      act(w);
    }
  });
  t->start();
}

// Types a full file name into a file dialog's name field and presses its
// accept button.
void TypeFileName(QFileDialog* dlg, const QString& name) {
  // "fileNameEdit" is the object name of the name field in Qt's own file dialog. When the field is
  // not found, the assertion ends this helper early without accepting.
  auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(edit, nullptr);
  edit->setText(name);
  // accept is virtual, so the call through the QDialog pointer still runs the file dialog's own
  // accept, which takes the typed name as the chosen file.
  static_cast<QDialog*>(dlg)->accept();
}

// Looks up a child named name below the child named frame, or below parent itself when frame is
// null, and returns null when either one is missing. findChild searches recursively, and several
// frames reuse names such as chbEnabled or lblDomainInHosts, so the frame is what tells them
// apart.
template <class W>
W* Find(QObject* parent, const char* frame, const char* name) {
  QObject* f = frame ? parent->findChild<QObject*>(frame) : parent;
  if (!f) return nullptr;
  return f->findChild<W*>(name);
}

// A click on the box of a check box.
void ClickCheckBox(QCheckBox* c) { QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(8, c->height() / 2)); }

// A lookup that failed shows up as "<missing>" in the compared text, not as a null dereference.
std::string Text(QLabel* l) { return l ? l->text().toStdString() : "<missing>"; }

// Reads the two ini files with Python's configparser (values hold "%...%"
// and key case matters) and prints "<FileName>|<_FileName present>" per file.
std::string ReadLogKeys(const std::string& a, const std::string& b) {
  // Prints one line per file, a first and then b, for example
  // "<folder>/logs/%LibName%/x.log|False". The exit code of RunProgram is not checked. A file
  // without a [Log] section stops the script with an error, so the output comes out short and the
  // caller's comparison fails.
  std::string out;
  RunProgram({"python3", "-c",
              "import configparser,sys\n"
              "for f in sys.argv[1:]:\n"
              "  c=configparser.ConfigParser(interpolation=None); c.optionxform=str\n"
              "  c.read(f, encoding='cp1251')\n"
              "  s=c['Log']\n"
              "  print(s.get('FileName','<none>')+'|'+str('_FileName' in s))\n",
              a, b},
             &out);
  return out;
}

// Each test gets a fresh Installation (its TempDir points the registry and the hosts file into a
// private folder), a path for the manager's ini file in that folder, a recorder for message boxes
// and a hook that collects the folders the window would open.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // qApp is null when main found no display or only lists the tests, and then every GUI test is
    // skipped.
    if (!qApp) GTEST_SKIP() << "no display";
    // The Installation has to exist before any form is built, because its TempDir sets the
    // environment variables that lead to the registry and the hosts file.
    inst = std::make_unique<Installation>();
    ini = inst->tmp / "ValtorPlugInManager.ini";
    // The "open folder" buttons hand their path to this hook, so tests can check the path and
    // nothing is launched.
    SetOpenInExplorerHook([this](const std::u16string& f) { opened.push_back(f); });
  }
  void TearDown() override {
    // The hook is reset before the fixture is destroyed, because the lambda holds this.
    SetOpenInExplorerHook(nullptr);
    // Handles leftover deleteLater calls and window closes before the next test starts.
    QCoreApplication::processEvents();
  }
  TempDir& Dir() { return inst->tmp; }
  // Builds the main form with the given command-line arguments and the test's ini path, shows it
  // and waits until it is mapped. The extra 20 ms lets queued start-up work run, such as an error
  // box that is deferred until the window is up.
  std::unique_ptr<TMainForm> Start(const std::vector<std::u16string>& args = {}) {
    auto f = std::make_unique<TMainForm>(args, plat::Utf8ToUtf16(ini));
    f->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(f.get()));
    QTest::qWait(20);
    return f;
  }

  std::unique_ptr<Installation> inst;
  std::string ini;
  // The recorder is built with the fixture, before SetUp, so boxes raised while a form is being
  // constructed are recorded too. Answering No declines every confirmation, for example an offer
  // to end the processes that use the plug-in.
  MessageRecorder rec{TMsgResult::No};
  // Paths passed to the open-folder hook, in the order of the clicks.
  std::vector<std::u16string> opened;
};

// ---- The typed word ----------------------------------------------------------

TEST_F(GuiTest, TypedWordSwitchesToTheExtendedMode) {
  // Each case is a typed text and whether it should switch to the extended mode. The cases show
  // the rules: letter case is ignored, other text may come first, a digit or a blank between
  // letters is skipped, an extra letter ("VEXXORHUMP") breaks the word, and a cut-short word does
  // nothing.
  struct Case {
    const char* typed;
    bool extended;
  } cases[] = {
      {"vExOrHuMp", true},       {"abcVEXORHUMP", true},   {"VEXVEXORHUMP", true},
      {"VEX1OR2HUMP", true},     {"VEXORHUM", false},      {"VEXXORHUMP", false},
      {"VEXOR HUMP", true},   // a blank is no letter either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each case starts with no ini file, so only the typed word decides the mode and the written
    // file can be compared whole.
    std::filesystem::remove(ini);
    auto f = Start();
    ASSERT_FALSE(f->ExtendedMode());
    // The keys go to the main frame, not to an edit field.
    QTest::keyClicks(f->frMain, c.typed);
    EXPECT_EQ(f->ExtendedMode(), c.extended);
    EXPECT_EQ(f->miExtMode->isChecked(), c.extended);
    EXPECT_EQ(f->btnLoad->isVisible(), c.extended);
    if (c.extended) {
      // The switch writes exactly this one section and key, with CRLF line ends.
      EXPECT_EQ(ReadFile(ini), "[AppSettings]\r\nExtendedMode=True\r\n");
    }
  }
}

// Typed into a line edit, the word still reaches the edit character by character and switches the
// mode. Typed again while the mode is already extended, it moves nothing and rewrites nothing.
TEST_F(GuiTest, TypedWordInAnEditReachesTheEditAndTypedAgainChangesNothing) {
  auto f = Start();
  auto* edit = Find<QLineEdit>(f.get(), "frLogging", "edLogFilePath");
  ASSERT_NE(edit, nullptr);
  // The path field is disabled while logging is off, so it is enabled here to take the keys.
  edit->setEnabled(true);
  edit->clear();
  QTest::keyClicks(edit, "vexorhump");
  EXPECT_EQ(edit->text(), "vexorhump");
  ASSERT_TRUE(f->ExtendedMode());
  const std::string stored = ReadFile(ini);
  const QRect before = f->geometry();
  // Keys sent to a button are still watched for the word.
  QTest::keyClicks(f->btnExit, "VEXORHUMP");
  EXPECT_TRUE(f->ExtendedMode());
  EXPECT_EQ(f->geometry(), before);
  EXPECT_EQ(ReadFile(ini), stored);
}

// ---- Modes and size limits ---------------------------------------------------

TEST_F(GuiTest, ModesHaveTheirSizeLimitsAndKeepTheCentre) {
  auto f = Start();
  // Both maximum widths below are 1200 minus this border width.
  const int bw = f->BorderSize().width();
  EXPECT_EQ(f->height(), 238);
  EXPECT_EQ(f->minimumSize(), QSize(700, 238));
  EXPECT_EQ(f->maximumSize(), QSize(1200 - bw, 238));
  // Sizes outside the limits are clamped: in the ordinary mode the height stays fixed at 238 and
  // the width stays between 700 and the maximum.
  f->resize(2000, 900);
  EXPECT_EQ(f->size(), QSize(1200 - bw, 238));
  f->resize(100, 100);
  EXPECT_EQ(f->size(), QSize(700, 238));
  // In the ordinary mode the tab control and the button panel are visible but the tab bar is
  // hidden, so only the summary page shows.
  for (QWidget* w : {static_cast<QWidget*>(f->frMain->tcMain), f->pnlButtons}) EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(f->frMain->tcMain->tabBar()->isVisible());
  EXPECT_EQ(f->frMain->tcMain->currentWidget(), f->frMain->tiSummary);

  // The wait lets the window manager settle the position before org is read.
  QTest::qWait(20);
  const QRect org = f->geometry();
  f->miExtMode->trigger();
  QTest::qWait(20);
  ASSERT_TRUE(f->ExtendedMode());
  EXPECT_TRUE(f->miExtMode->isChecked());
  EXPECT_EQ(f->minimumSize(), QSize(730, 404));
  EXPECT_EQ(f->maximumSize(), QSize(1200 - bw, 600));
  EXPECT_EQ(f->height(), 404);
  // The top moves by half the height difference so the centre stays put: 238/2 - 404/2 = 119 - 202
  // = -83, so the window moves up 83 pixels.
  EXPECT_EQ(f->geometry().top(), org.top() + 238 / 2 - 404 / 2);
  f->resize(2000, 2000);
  EXPECT_EQ(f->size(), QSize(1200 - bw, 600));
  f->resize(10, 10);
  EXPECT_EQ(f->size(), QSize(730, 404));
  EXPECT_EQ(ReadFile(ini), "[AppSettings]\r\nExtendedMode=True\r\n");
  EXPECT_TRUE(f->frMain->tcMain->tabBar()->isVisible());
  // The extended mode shows the tab bar but hides the summary page.
  EXPECT_FALSE(f->frMain->tcMain->isTabVisible(f->frMain->tcMain->indexOf(f->frMain->tiSummary)));

  f->resize(760, 500);   // larger than the minimum: kept when switching on
  QTest::qWait(20);
  const QRect ext = f->geometry();
  f->miExtMode->trigger();
  QTest::qWait(20);
  EXPECT_FALSE(f->ExtendedMode());
  EXPECT_FALSE(f->miExtMode->isChecked());
  EXPECT_EQ(f->height(), 238);
  // Switching back centres again: 500/2 - 238/2 = 250 - 119, so the top moves down 131 pixels.
  EXPECT_EQ(f->geometry().top(), ext.top() + 500 / 2 - 238 / 2);
  EXPECT_EQ(ReadFile(ini), "[AppSettings]\r\nExtendedMode=False\r\n");
  // The frame is resized directly and the two switch methods are then called without the menu.
  f->frMain->resize(760, 238);
  f->SwitchToExtMode();
  f->resize(760, 500);
  f->SwitchToOrgMode();
  f->SwitchToExtMode();
  EXPECT_EQ(f->height(), 404);   // the larger of the current height and the minimum
}

// A folder at the ini path makes the mode write fail. The switch still completes, and exactly one
// error box follows it.
TEST_F(GuiTest, AFailedModeWriteIsReportedAfterTheSwitch) {
  std::filesystem::create_directory(ini);   // the ini file cannot be written
  auto f = Start();
  // Clearing drops any boxes from start-up, so only the box of the switch is counted.
  rec.Clear();
  f->miExtMode->trigger();
  EXPECT_TRUE(f->ExtendedMode());
  EXPECT_TRUE(f->btnLoad->isVisible());
  ASSERT_EQ(rec.Boxes().size(), 1u);
  EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Error);
}

// ---- Start-up ----------------------------------------------------------------

TEST_F(GuiTest, StartUpChoosesTheModeAndNeverWritesTheIniFile) {
  // Snapshots of this installation with a version the live library has not.
  {
    TCompositeInfo info(cPlugInAppName, cPlugInClassName);
    info.Load();
    info.PlugInInfo()->FVersion = u"9.8.7.6";
    // An INI snapshot needs the zone list, which this machine has not.
    info.ActiveXSettings()->FZones.emplace();
    // One zone, captioned by GetZoneCaption(3), with a single parameter "1200".
    info.ActiveXSettings()->FZones->push_back({GetZoneCaption(3), {TZoneParam(u"1200", u"", 3)}});
    // The cases below show that the upper-case .XINF and the lower-case .iinf are both opened as
    // snapshots.
    info.SaveToFile(Dir().U("snap.XINF"));
    info.SaveToFile(Dir().U("snap.iinf"));
    // Text that parses as neither snapshot format.
    WriteFile(Dir() / "bad.xinf", "this is no snapshot");
  }
  // A start-up case: the ini text, the command-line arguments, the expected mode and the version
  // the plug-in page should show.
  struct Case {
    const char* name;
    const char* iniText;   // nullptr: no ini file
    std::vector<std::u16string> args;
    bool extended;
    const char* version;
  } cases[] = {
      {"no ini file", nullptr, {}, false, "3.1.4.15"},
      {"ExtendedMode=true", "[AppSettings]\r\nExtendedMode=true\r\nEMailSubject=x\r\n", {}, true, "3.1.4.15"},
      {"ExtendedMode=1", "[AppSettings]\r\nExtendedMode=1\r\n", {}, false, "3.1.4.15"},
      {"/e first", "[AppSettings]\r\nExtendedMode=False\r\n", {u"/e"}, true, "3.1.4.15"},
      {"/E second", nullptr, {u"x", u"/E"}, false, "3.1.4.15"},
      {"readable .XINF", nullptr, {Dir().U("snap.XINF")}, true, "9.8.7.6"},
      {"readable .iinf", "[AppSettings]\r\nExtendedMode=False\r\n", {Dir().U("snap.iinf")}, true, "9.8.7.6"},
      {"unreadable snapshot", nullptr, {Dir().U("bad.xinf")}, false, "3.1.4.15"},
      {"missing snapshot", nullptr, {Dir().U("none.iinf")}, false, "3.1.4.15"},
  };
  // The cases show the rules: only a "true" value (in any letter case) of ExtendedMode counts, so
  // "1" does not. "/e" as the first argument overrides the ini file, but "/E" as the second
  // argument is ignored. A readable snapshot argument opens in the extended mode and shows its
  // version, while an unreadable or missing one leaves the ordinary mode and the live data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ini);
    if (c.iniText) WriteFile(ini, c.iniText);
    // The ini text is kept, so the check below proves that start-up did not rewrite it.
    const std::string before = c.iniText ? ReadFile(ini) : "";
    auto f = Start(c.args);
    EXPECT_EQ(f->ExtendedMode(), c.extended);
    EXPECT_EQ(f->miExtMode->isChecked(), c.extended);
    EXPECT_EQ(f->btnLoad->isHidden(), !c.extended);
    // A form that starts in the extended mode is 447 pixels high, while the ordinary mode keeps
    // 238.
    EXPECT_EQ(f->height(), c.extended ? 447 : 238);
    EXPECT_EQ(Text(Find<QLabel>(f.get(), "frPlugInInfo", "lblVersion")), std::string("Версия: ") + c.version);
    // Start-up never creates the ini file.
    EXPECT_EQ(std::filesystem::exists(ini), c.iniText != nullptr);
    if (c.iniText) {
      EXPECT_EQ(ReadFile(ini), before);
    }
    f->close();
  }
  // The ini file is written in the ANSI code page through Utf16ToAnsi, so the Cyrillic subject
  // only comes back intact if the form decodes it the same way.
  WriteFile(ini, "[AppSettings]\r\nEMailRecipient=a@example.org;b@example.org\r\nEMailSubject=" +
                     plat::Utf16ToAnsi(u"Тема") + "\r\n");
  auto f = Start();
  EXPECT_EQ(f->EMailRecipient(), u"a@example.org;b@example.org");
  EXPECT_EQ(f->EMailSubject(), u"Тема");
  // Nothing in this test, the start-up cases included, raised a box.
  EXPECT_TRUE(rec.Boxes().empty());
}

// A folder in place of the hosts file makes the inspection fail while the form is built.
TEST_F(GuiTest, AnInspectionErrorAtStartIsShownOnceTheWindowIsUp) {
  std::filesystem::remove(Dir() / "hosts");
  std::filesystem::create_directory(Dir() / "hosts");   // the hosts file cannot be read
  // The form is built without Start, so the recorder can be checked before the window is shown.
  auto f = std::make_unique<TMainForm>(std::vector<std::u16string>{}, plat::Utf8ToUtf16(ini));
  // The error is not reported while the constructor runs.
  EXPECT_TRUE(rec.Boxes().empty());
  f->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get()));
  // This gives the deferred report time to run after the window is exposed.
  QTest::qWait(50);
  ASSERT_EQ(rec.Boxes().size(), 1u);
  EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Error);
  // The window stays usable.
  f->miExtMode->trigger();
  EXPECT_TRUE(f->ExtendedMode());
}

// ---- Processes ------------------------------------------------------------------

TEST_F(GuiTest, EndsExactlyTheSelectedProcesses) {
  // Three host processes load the copy of the plug-in with the other letter case, and the form
  // finds them by that library's file name.
  HostProcess a(inst->loadedCopy), b(inst->loadedCopy), c(inst->loadedCopy);
  ASSERT_TRUE(a.Ready() && b.Ready() && c.Ready());
  auto f = Start({u"/E"});
  auto* list = Find<QListWidget>(f.get(), "frPlugInInfo", "lbxProcessList");
  auto* kill = Find<QPushButton>(f.get(), "frPlugInInfo", "btnKillProcs");
  ASSERT_EQ(list->count(), 3);
  EXPECT_TRUE(kill->isEnabled());
  Shot(f.get(), "extended_plugin_page");
  for (int i = 0; i < list->count(); ++i) {
    const QString t = list->item(i)->text();
    // Each line starts with the PID and a blank and ends with " - pm_plugin_host". Lines are
    // matched by PID because the list order is not fixed.
    EXPECT_TRUE(t.endsWith(" - pm_plugin_host")) << t.toStdString();
    if (t.startsWith(QString::number(a.Pid()) + " ") || t.startsWith(QString::number(b.Pid()) + " "))
      list->item(i)->setSelected(true);
  }
  // The click ends only the two selected processes. The PID prefix of each line ties it to a, b or
  // c.
  QTest::mouseClick(kill, Qt::LeftButton);
  // Reap waits for the exit, and Killed accepts only an end by SIGKILL.
  EXPECT_TRUE(Killed(a.Reap()));
  EXPECT_TRUE(Killed(b.Reap()));
  EXPECT_TRUE(c.Alive());
  ASSERT_EQ(list->count(), 1);
  EXPECT_TRUE(list->item(0)->text().startsWith(QString::number(c.Pid()) + " "));
  // The button stays enabled while a live process is still listed.
  EXPECT_TRUE(kill->isEnabled());

  // The same processes shown from a snapshot are never ended.
  HostProcess d(inst->loadedCopy);
  ASSERT_TRUE(d.Ready());
  // Refresh picks up d, which started after the form did.
  QTest::mouseClick(Find<QPushButton>(f.get(), "frPlugInInfo", "btnRefresh"), Qt::LeftButton);
  ASSERT_EQ(list->count(), 2);
  // The current data go through a snapshot file and are loaded back, so the list now comes from a
  // snapshot.
  f->frMain->Info()->SaveToFile(Dir().U("procs.xinf"));
  ASSERT_TRUE(f->frMain->LoadFromFile(Dir().U("procs.xinf")));
  ASSERT_EQ(list->count(), 2);
  list->selectAll();
  // With data from a snapshot the end button is disabled even with every line selected, and
  // clicking it ends nothing.
  EXPECT_FALSE(kill->isEnabled());
  QTest::mouseClick(kill, Qt::LeftButton);
  EXPECT_EQ(list->count(), 2);
  EXPECT_TRUE(c.Alive());
  EXPECT_TRUE(d.Alive());
  // An unreadable snapshot leaves the pages and what they refer to as they were.
  WriteFile(Dir() / "bad.xinf", "this is no snapshot");
  // A failed load returns false and keeps the previous data. The refresh after it then reads the
  // live processes again and enables the button.
  EXPECT_FALSE(f->frMain->LoadFromFile(Dir().U("bad.xinf")));
  EXPECT_EQ(list->count(), 2);
  QTest::mouseClick(Find<QPushButton>(f.get(), "frPlugInInfo", "btnRefresh"), Qt::LeftButton);
  EXPECT_EQ(list->count(), 2);
  EXPECT_TRUE(kill->isEnabled());
}

// ---- Service commands --------------------------------------------------------

TEST_F(GuiTest, ProxyCommandWaitsForInternetExplorerToEnd) {
  {
    // The proxy exceptions start out as "<local>" only, without the plug-in's domain.
    TRegistry reg(TRegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey(cInternetSettingsKey, true));
    reg.WriteString(cProxyOverrideValue, u"<local>");
  }
  // The process is recognised by its program name, so a copy of the host program named
  // iexplore.exe stands in for the browser.
  const std::string ieCopy = Dir() / "iexplore.exe";
  std::filesystem::copy_file(kHostProgram, ieCopy);
  // Any library will do here; only the running program's name matters.
  auto ie = std::make_unique<HostProcess>("libm.so.6", ieCopy);
  ASSERT_TRUE(ie->Ready());
  auto f = Start();
  auto* label = Find<QLabel>(f.get(), "frSummaryInfo", "lblDomainInProxyOverride");
  EXPECT_EQ(Text(label), "Домен плагина в исключениях прокси-сервера: Нет");
  // The raw hive file is kept so the check below can prove that nothing was written while the
  // program was running.
  const std::string hive = ReadFile(HiveFileName(TRegRoot::CurrentUser));
  rec.Clear();
  f->miWriteToProxyOverride->trigger();
  ASSERT_EQ(rec.Boxes().size(), 1u);
  EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Information);
  EXPECT_EQ(rec.Boxes()[0].Text, u"Запущен Internet Explorer. Приложение нужно закрыть и повторить попытку.");
  EXPECT_EQ(ReadFile(HiveFileName(TRegRoot::CurrentUser)), hive);
  EXPECT_EQ(Text(label), "Домен плагина в исключениях прокси-сервера: Нет");

  // Destroying the process object kills it with SIGKILL and reaps it, so the second try finds no
  // such program.
  ie.reset();
  rec.Clear();
  f->miWriteToProxyOverride->trigger();
  EXPECT_TRUE(rec.Boxes().empty());
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKeyReadOnly(cInternetSettingsKey));
  // The plug-in's host name now appears in the exceptions value next to the earlier content.
  EXPECT_NE(reg.ReadString(cProxyOverrideValue).find(cPlugInHostName), std::u16string::npos);
  EXPECT_EQ(Text(label), "Домен плагина в исключениях прокси-сервера: Да");
  // The extended mode's settings page shows the same state as the summary page.
  f->SwitchToExtMode();
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frIEActiveXSettings", "lblDomainInProxyOverride")),
            "Домен плагина в исключениях прокси-сервера: Да");
}

// The Installation's hosts file holds a single localhost line, and the plug-in entry must follow
// it, tab-separated.
TEST_F(GuiTest, HostsCommandAppendsTheEntry) {
  auto f = Start();
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblDomainInHosts")), "Запись в Hosts: Нет");
  f->miWriteToHosts->trigger();
  const std::string hosts = ReadFile(Dir() / "hosts");
  // rfind with a start of 0 tests only for a prefix, so this checks that the old line stays first
  // and the new entry comes directly after it.
  EXPECT_EQ(hosts.rfind("127.0.0.1 localhost\n127.0.0.1\t" + plat::Utf16ToUtf8(cPlugInHostName), 0), 0u) << hosts;
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblDomainInHosts")), "Запись в Hosts: Есть");
  // Both pages that show the hosts state are updated after the command.
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frPlugInInfo", "lblDomainInHosts")), "Запись в Hosts: Есть");
}

TEST_F(GuiTest, ServiceMenuOpensBelowItsButton) {
  auto f = Start();
  Shot(f.get(), "ordinary_summary");
  QTest::mouseClick(f->btnServiceFuncs, Qt::LeftButton);
  QTest::qWait(100);
  ASSERT_TRUE(f->pmServiceFuncs->isVisible());
  // The global position of the button's bottom-left corner, where the menu is expected to open.
  const QPoint below = f->btnServiceFuncs->mapToGlobal(QPoint(0, f->btnServiceFuncs->height()));
  const QRect menu = f->pmServiceFuncs->geometry();
  // Kept on the screen by Qt, the menu may open above when there is no room.
  EXPECT_EQ(menu.left(), below.x());
  QStringList items;
  for (QAction* a : f->pmServiceFuncs->actions()) items << a->text();
  // Exactly three items, in this order.
  EXPECT_EQ(items, QStringList({"Записать в Hosts", "Записать в исключения прокси", "Расширенный режим"}));
  // The menu is a window of its own, so it is grabbed from the screen.
  Shot(nullptr, "service_menu");
  f->pmServiceFuncs->close();
  // The drop-down arrow opens the same menu.
  QTest::mouseClick(f->btnDropDown, Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_TRUE(f->pmServiceFuncs->isVisible());
  f->pmServiceFuncs->close();
}

// ---- Snapshots and the clipboard -----------------------------------------------

TEST_F(GuiTest, CopyPutsAnXmlSnapshotOnTheClipboard) {
  auto f = Start();
  // The clipboard is cleared first, so an empty text afterwards means that Copy put nothing there.
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(f->btnCopy, Qt::LeftButton);
  const QString text = QGuiApplication::clipboard()->text();
  ASSERT_FALSE(text.isEmpty());
  // The text is written out as UTF-8 so that Python can parse it as XML.
  WriteFile(Dir() / "clip.xml", text.toStdString());
  std::string out;
  EXPECT_EQ(RunProgram({"python3", "-c",
                        "import sys,xml.etree.ElementTree as ET\n"
                        "root=ET.fromstring(open(sys.argv[1],encoding='utf-8').read())\n"
                        "p=root.find('.//PlugIn')\n"
                        "print(root.tag, p.get('Version'))\n",
                        Dir() / "clip.xml"},
                       &out),
            0);
  EXPECT_NE(out.find(" 3.1.4.15"), std::string::npos) << out;
}

TEST_F(GuiTest, SaveAndLoadThroughTheFileDialogs) {
  auto f = Start({u"/E"});
  QString proposed;
  const QString target = QString::fromStdString(Dir() / "saved.xinf");
  // The watcher is armed before the click, because the click blocks in the dialog's modal loop.
  OnModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->objectName(), "dlgSaveInfo");
    // The suggested suffix is iinf. The typed name brings its own .xinf extension, which the saved
    // file keeps.
    EXPECT_EQ(dlg->defaultSuffix(), "iinf");
    // The first line edit of the dialog holds the proposed name, and it is read before it is
    // overwritten.
    proposed = dlg->findChild<QLineEdit*>()->text();
    TypeFileName(dlg, target);
  });
  QTest::mouseClick(f->btnSave, Qt::LeftButton);
  // The proposed name has the form "npValtorPlugIn YYYY-MM-DD HH-MM", with hyphens between the
  // hour and the minute.
  EXPECT_TRUE(QRegularExpression("^npValtorPlugIn \\d{4}-\\d{2}-\\d{2} \\d{2}-\\d{2}$").match(proposed).hasMatch())
      << proposed.toStdString();
  ASSERT_TRUE(std::filesystem::exists(target.toStdString()));

  // Loaded back, a snapshot with another version shows that version.
  std::string xml = ReadFile(target.toStdString());
  const size_t at = xml.find("3.1.4.15");
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, 8, "7.7.7.7");
  WriteFile(Dir() / "other.XINF", xml);
  OnModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->objectName(), "dlgOpenInfo");
    TypeFileName(dlg, QString::fromStdString(Dir() / "other.XINF"));
  });
  QTest::mouseClick(f->btnLoad, Qt::LeftButton);
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frPlugInInfo", "lblVersion")), "Версия: 7.7.7.7");
  EXPECT_TRUE(rec.Boxes().empty());
}

// ---- Logging -------------------------------------------------------------------

TEST_F(GuiTest, SummaryLoggingSwitchWritesBothIniFiles) {
  TLogInfo probe(nullptr);
  // The live plug-in is loaded only to learn the paths of its two ini files.
  TPlugInInfo plugIn(cPlugInAppName, cPlugInClassName);
  ASSERT_TRUE(plugIn.Load());
  TLogInfo log(&plugIn);
  const std::string pluginIni = plat::Utf16ToUtf8(log.PlugInIniFileName());
  const std::string hostIni = plat::Utf16ToUtf8(log.HostIniFileName());
  // The pattern is stored under _FileName. Checking the box moves it to FileName, and the key with
  // the underscore disappears ("False" below).
  WriteFile(pluginIni, "[Log]\r\n_FileName=" + Dir().Path() + "/logs\\%LibName%\\%PID% %Date%.log\r\n");
  // A running user of the plug-in makes the switch ask about ending it. The recorder answers No,
  // so the process must survive.
  HostProcess user(inst->loadedCopy);
  ASSERT_TRUE(user.Ready());
  auto f = Start();
  auto* chb = Find<QCheckBox>(f.get(), "frSummaryInfo", "chbEnabled");
  auto* change = Find<QPushButton>(f.get(), "frSummaryInfo", "btnChangeLogFile");
  ASSERT_FALSE(chb->isChecked());
  EXPECT_FALSE(change->isEnabled());
  // The label shows only the file-name part of the pattern, after its last separator.
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblLogFileName")), "Имя файла: %PID% %Date%.log");
  rec.Clear();
  ClickCheckBox(chb);
  ASSERT_TRUE(chb->isChecked());
  EXPECT_TRUE(change->isEnabled());
  const std::string value = Dir().Path() + "/logs\\%LibName%\\%PID% %Date%.log";
  // Both ini files get the same FileName value, with the original mix of '/' and '\' kept as it
  // was.
  EXPECT_EQ(ReadLogKeys(pluginIni, hostIni), value + "|False\n" + value + "|False\n");
  // The first box is the "done" notice and the second the confirmation about the running process.
  ASSERT_EQ(rec.Boxes().size(), 2u);
  EXPECT_EQ(rec.Boxes()[0].Text, u"Выполнено.");
  EXPECT_EQ(rec.Boxes()[1].Kind, TMsgKind::Confirmation);
  EXPECT_TRUE(user.Alive());   // answered No
  Shot(f.get(), "ordinary_summary_logging_on");

  // The log-name dialog stores the edited patterns.
  rec.Clear();
  OnModal([&](QWidget* w) {
    auto* dlg = dynamic_cast<TLogFileNameForm*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), "Введите путь и имя файла");
    // The dialog opens at 703 by 339 pixels.
    EXPECT_EQ(dlg->size(), QSize(703, 339));
    // The name field gets only the file-name part of the stored pattern.
    EXPECT_EQ(dlg->edLogFileName->text(), "%PID% %Date%.log");
    // The hint text has 12 lines.
    EXPECT_EQ(dlg->memFileNameHint->toPlainText().split('\n').size(), 12);
    EXPECT_TRUE(dlg->btnOK->isDefault());
    EXPECT_EQ(dlg->btnOK->text(), "ОК");
    Shot(dlg, "log_name_dialog");
    dlg->edLogFilePath->setText(QString::fromStdString(Dir().Path() + "/other/"));
    dlg->edLogFileName->setText("%ExeName%.log");
    QTest::mouseClick(dlg->btnOK, Qt::LeftButton);
  });
  QTest::mouseClick(change, Qt::LeftButton);
  // Traced: the path "<folder>/other/" and the name "%ExeName%.log" are stored as
  // "<folder>/other/%LibName%/%ExeName%.log".
  const std::string edited = Dir().Path() + "/other/%LibName%/%ExeName%.log";
  EXPECT_EQ(ReadLogKeys(pluginIni, hostIni), edited + "|False\n" + edited + "|False\n");
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblLogFileName")), "Имя файла: %ExeName%.log");
  // The "done" notice comes first; other boxes may follow it.
  ASSERT_GE(rec.Boxes().size(), 1u);
  EXPECT_NE(rec.Boxes()[0].Text.find(u"Выполнено."), std::u16string::npos);

  // Cancel changes nothing.
  OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
  // The watcher rejects the dialog, and the stored values stay as they were.
  QTest::mouseClick(change, Qt::LeftButton);
  EXPECT_EQ(ReadLogKeys(pluginIni, hostIni), edited + "|False\n" + edited + "|False\n");
}

TEST_F(GuiTest, LoggingPageAppliesEditedPatterns) {
  auto f = Start({u"/E"});
  f->frMain->tcMain->setCurrentWidget(f->frMain->tiLogging);
  auto* chb = Find<QCheckBox>(f.get(), "frLogging", "chbEnabled");
  auto* path = Find<QLineEdit>(f.get(), "frLogging", "edLogFilePath");
  auto* name = Find<QLineEdit>(f.get(), "frLogging", "edLogFileName");
  auto* apply = Find<QPushButton>(f.get(), "frLogging", "btnApply");
  EXPECT_FALSE(path->isEnabled());
  ClickCheckBox(chb);   // no ini file yet: it is created
  EXPECT_TRUE(path->isEnabled());
  // With no ini file, the name field starts with the default file name.
  EXPECT_EQ(name->text(), Q(cDefaultLogFileName));
  EXPECT_FALSE(apply->isEnabled());
  // A different name enables Apply.
  name->setText("%DATE% %pid%.LOG");
  EXPECT_TRUE(apply->isEnabled());
  name->setText(Q(cDefaultLogFileName).toUpper());   // letter case only: no change
  EXPECT_FALSE(apply->isEnabled());
  path->setText(QString::fromStdString(Dir().Path() + "/applied"));
  name->setText("x.log");
  ASSERT_TRUE(apply->isEnabled());
  rec.Clear();
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_FALSE(apply->isEnabled());
  // After Apply, the field for the actual log path shows the temp folder with a trailing slash.
  EXPECT_EQ(Find<QLineEdit>(f.get(), "frLogging", "edActualLogPath")->text().toStdString(), Dir().Path() + "/");
  TLogInfo log(f->frMain->Info()->PlugInInfo());
  // Traced: the path "<folder>/applied" and the name "x.log" are stored as
  // "<folder>/applied/%LibName%/x.log".
  const std::string stored = Dir().Path() + "/applied/%LibName%/x.log";
  EXPECT_EQ(ReadLogKeys(plat::Utf16ToUtf8(log.PlugInIniFileName()), plat::Utf16ToUtf8(log.HostIniFileName())),
            stored + "|False\n" + stored + "|False\n");
  Shot(f.get(), "extended_logging_page");
  f->frMain->tcMain->setCurrentWidget(f->frMain->tiActiveXSettings);
  auto* tree = Find<QTreeWidget>(f.get(), "frIEActiveXSettings", "tvSettings");
  ASSERT_GE(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Настройки прокси-сервера");
  // The first item of the settings tree is expanded when the page opens.
  EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
  Shot(f.get(), "extended_settings_page");
  // The logging page's open button hands the actual log path to the hook.
  QTest::mouseClick(Find<QPushButton>(f.get(), "frLogging", "btnOpenFolder"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], plat::Utf8ToUtf16(Dir().Path() + "/"));
}

TEST_F(GuiTest, LogNameMenuInsertsVariablesAtTheCaret) {
  // The dialog is built on its own, without a main form.
  TLogFileNameForm dlg(nullptr);
  QLineEdit* e = dlg.edLogFileName;
  // The context menu is a child of the name field.
  auto* menu = e->findChild<TLogFileNameMenu*>();
  ASSERT_NE(menu, nullptr);
  e->setText("abcdef");
  e->setCursorPosition(3);
  menu->findChild<QAction*>("mniVarPID")->trigger();
  // The variable is inserted at the caret, and the caret moves past it: 3 + len("%PID%") = 3 + 5 =
  // 8.
  EXPECT_EQ(e->text(), "abc%PID%def");
  EXPECT_EQ(e->cursorPosition(), 8);
  // The selection starting at 1 with length 2 is "bc". The variable replaces it, and the caret
  // ends at 1 + len("%MachineName%") = 1 + 13 = 14.
  e->setSelection(1, 2);   // "bc" replaced
  menu->findChild<QAction*>("mniVarMachineName")->trigger();
  EXPECT_EQ(e->text(), "a%MachineName%%PID%def");
  EXPECT_EQ(e->cursorPosition(), 14);

  QStringList vars;
  for (QAction* a : menu->mniInsertVar->menu()->actions()) vars << a->text();
  // Nine variables, in this order.
  EXPECT_EQ(vars, QStringList({"PID", "Date", "Time", "DateTime", "ExeName", "LibName", "FullExeName",
                               "FullLibName", "MachineName"}));
  EXPECT_FALSE(menu->mniUndo->isVisible());
  QGuiApplication::clipboard()->clear();
  e->deselect();
  // UpdateItems recomputes the enabled states from the selection and the clipboard, so it must run
  // after either one changes.
  menu->UpdateItems();
  // With no selection and an empty clipboard, the four editing items are all disabled.
  EXPECT_FALSE(menu->mniPaste->isEnabled());
  EXPECT_FALSE(menu->mniCut->isEnabled());
  EXPECT_FALSE(menu->mniCopy->isEnabled());
  EXPECT_FALSE(menu->mniDelete->isEnabled());
  e->setSelection(0, 1);
  QGuiApplication::clipboard()->setText("x");
  menu->UpdateItems();
  // With a selection and text on the clipboard, paste, cut and delete are enabled.
  EXPECT_TRUE(menu->mniPaste->isEnabled());
  EXPECT_TRUE(menu->mniCut->isEnabled());
  EXPECT_TRUE(menu->mniDelete->isEnabled());
}

TEST_F(GuiTest, OpenFolderButtonsAndTheErrorBoxOfAHandler) {
  auto f = Start();
  // The plug-in is registered inside the temp folder, so its folder is that folder with a trailing
  // slash.
  auto* open = Find<QPushButton>(f.get(), "frSummaryInfo", "btnOpenPlugInDir");
  ASSERT_TRUE(open->isEnabled());
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], plat::Utf8ToUtf16(Dir().Path() + "/"));

  // A handler's error goes to a real error box; the window stays usable.
  InstallQtMessageBoxes();
  QString shown;
  // The second watcher is armed inside the first, before the name is accepted. It is then already
  // polling when the save fails and the error box starts its own modal loop.
  OnModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    // The folder "missing" does not exist, so saving there fails.
    const QString missing = QString::fromStdString(Dir() / "missing/x.xinf");
    OnModal([&](QWidget* w2) {
      auto* box = qobject_cast<QMessageBox*>(w2);
      ASSERT_NE(box, nullptr);
      shown = box->text();
      EXPECT_EQ(box->icon(), QMessageBox::Critical);
      Shot(nullptr, "error_box");
      // Pressing the box's first button ends its modal loop, and control returns to the save
      // handler.
      box->buttons().first()->click();
    });
    TypeFileName(dlg, missing);
  });
  QTest::mouseClick(f->btnSave, Qt::LeftButton);
  EXPECT_FALSE(shown.isEmpty());
  // After the error, the window still takes the typed word.
  QTest::keyClicks(f->btnExit, "vexorhump");
  EXPECT_TRUE(f->ExtendedMode());
}


// The program as a user installs it: the executable with kernel32.so, the
// one library of ours it needs beside itself, in a folder of its own.
static std::string CopyProgramInto(const std::filesystem::path& folder) {
  // create_directories also creates any missing parents. copy_file fails with an exception when
  // the target already exists, so each folder must be new.
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(std::string(CX_BIN_DIR) + "/kernel32.so", folder / "kernel32.so");
  const std::filesystem::path program = folder / "ValtorPlugInManager";
  std::filesystem::copy_file(std::string(CX_BIN_DIR) + "/ValtorPlugInManager", program);
  return program.string();
}

// ---- Tried as a new user would ---------------------------------------------------

TEST_F(GuiTest, TriedAsANewUserWould) {
  // The script drives the program through the accessibility bus, so the test is skipped without
  // pyatspi or dbus-run-session.
  if (RunProgram({"/usr/bin/python3", "-c", "import pyatspi"}) != 0 || !std::filesystem::exists("/usr/bin/dbus-run-session"))
    GTEST_SKIP() << "no accessibility bus tools";
  const std::string program = CopyProgramInto(Dir() / "app");
  // A running user of the plug-in, whose PID is passed to the script.
  HostProcess user(inst->loadedCopy);
  ASSERT_TRUE(user.Ready());
  const std::string script = std::string(CX_TEST_SOURCE_DIR) + "/new_user.py";
  std::string out;
  // dbus-run-session gives the script and the program a private session bus. The script's "main"
  // mode gets the program, the registered plug-in path and the user's PID.
  EXPECT_EQ(RunProgram({"dbus-run-session", "--", "/usr/bin/python3", script, "main", program,
                        plat::Utf16ToUtf8(inst->path), std::to_string(user.Pid())},
                       &out),
            0)
      << out;
  // The app folder's ini file is either absent or holds only the extended-mode line.
  EXPECT_FALSE(std::filesystem::exists(Dir() / "app/ValtorPlugInManager.ini") &&
               ReadFile(Dir() / "app/ValtorPlugInManager.ini") != "[AppSettings]\r\nExtendedMode=True\r\n");
  // An unreadable hosts file: the error box is read and closed the same way.
  std::filesystem::remove(Dir() / "app/ValtorPlugInManager.ini");
  // A folder replaces the hosts file, so the copied program reports an error at start-up, and the
  // "errorbox" mode handles that box.
  std::filesystem::remove(Dir() / "hosts");
  std::filesystem::create_directory(Dir() / "hosts");
  EXPECT_EQ(RunProgram({"dbus-run-session", "--", "/usr/bin/python3", script, "errorbox", program}, &out), 0) << out;
}

// ---- E-mail ------------------------------------------------------------------

// A test certificate authority and a certificate for "localhost" made with
// the openssl tool, and aiosmtpd serving on loopback.
class SmtpServer {
 public:
  // Starts the mail server script, which writes its port to dir/port and its received mail and
  // logs to dir/mail. It waits up to 300 × 50 ms = 15 s for the port file. If the server did not
  // start or never wrote the file, ReadFile gives "" and the port stays 0, which the tests assert
  // against.
  SmtpServer(const std::string& dir, bool tls, const std::string& user, const std::string& password)
      : FOut(dir + "/mail") {
    std::filesystem::create_directories(FOut);
    std::vector<std::string> args = {"/usr/bin/python3", std::string(CX_TEST_SOURCE_DIR) + "/smtp_server.py",
                                     "--port-file", dir + "/port", "--out", FOut, "--user", user,
                                     "--password", password};
    if (tls) {
      // The certificate and key are the ones MakeCertificates leaves in dir.
      args.insert(args.end(), {"--cert", dir + "/server.pem", "--key", dir + "/server.key"});
    }
    std::vector<char*> argv;
    // The pointers point into args, which lives until the end of the constructor, after the spawn.
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    // A port file left over from an earlier server in the same folder would end the wait too
    // early.
    std::filesystem::remove(dir + "/port");
    // No file actions are given, so the server shares the test's standard output and error.
    if (posix_spawn(&FPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) FPid = -1;
    for (int i = 0; i < 300 && FPid > 0 && !std::filesystem::exists(dir + "/port"); ++i) usleep(50000);
    FPort = atoi(ReadFile(dir + "/port").c_str());
  }
  ~SmtpServer() {
    if (FPid > 0) {
      // SIGTERM, then a wait, so that no server outlives the test.
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  int Port() const { return FPort; }
  const std::string& Out() const { return FOut; }
  // Counts the .eml files. Each comparison adds 1 or 0.
  size_t Delivered() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(FOut)) n += e.path().extension() == ".eml";
    return n;
  }
  std::string AuthLog() const { return ReadFile(FOut + "/auth.log"); }

 private:
  std::string FOut;
  pid_t FPid = -1;
  int FPort = 0;
};

// Writes the ".xinf" attachment of a received message into a file; check is
// Python run on the parsed message m first.
bool SaveSnapshotAttachment(const std::string& eml, const std::string& file, const std::string& check) {
  // check is inserted as Python lines before the attachment is taken, so it must end with a
  // newline, and "" checks nothing. The first attachment whose name ends in .xinf is written out.
  // If there is none, Python stops with an error and the result is false.
  return RunProgram({"/usr/bin/python3", "-c",
                     "import sys,email\nfrom email import policy\n"
                     "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=policy.default)\n" + check +
                         "p=[x for x in m.iter_attachments() if (x.get_filename() or '').endswith('.xinf')][0]\n"
                         "open(sys.argv[2],'wb').write(p.get_payload(decode=True))\n",
                     eml, file}) == 0;
}

// The mail server's CA and certificate for localhost in d: the same in every
// case, made once per test pass (tests/support/fixture_cache.h).
void MakeCertificates(const std::string& d) {
  ASSERT_TRUE(cxtest::CachedCommandFixture(
      cxtest::FixtureCacheRoot(CX_BUILD_DIR), "mail-tls",
      "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test Mail CA' -keyout ca.key -out ca.pem"
      " && openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
      " -out server.pem",
      d))
      << "the mail server's certificates";
}

// Adds the mail server's certificates to the temp folder and trusts their CA through
// SSL_CERT_FILE, the variable OpenSSL reads for its default CA file.
class MailTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // When GuiTest::SetUp skipped the test, there is no Installation, so nothing more is set up.
    if (IsSkipped()) return;
    MakeCertificates(Dir().Path());
    setenv("SSL_CERT_FILE", (Dir() / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    // Unset here so that later tests do not inherit trust in the test CA.
    unsetenv("SSL_CERT_FILE");
    GuiTest::TearDown();
  }
  // Fills the dialog as a user would and presses "Отправить".
  void Send(TMainForm* f, const QString& host, int port, const QString& password, const QString& subject,
            std::function<void(TSendEMailForm*)> extra = nullptr) {
    OnModal([=](QWidget* w) {
      auto* dlg = dynamic_cast<TSendEMailForm*>(w);
      ASSERT_NE(dlg, nullptr);
      dlg->edServerHost->setText(host);
      dlg->edPort->setText(QString::number(port));
      dlg->edUserName->setText("user@example.org");
      dlg->edPassword->setText(password);
      // A null subject leaves the dialog's own subject in place; an empty one would clear it.
      if (!subject.isNull()) dlg->edEMailSubject->setText(subject);
      if (extra) extra(dlg);
      QTest::mouseClick(dlg->btnSend, Qt::LeftButton);
    });
    // The watcher is armed first, because this click blocks while the dialog is open.
    QTest::mouseClick(f->btnSend, Qt::LeftButton);
  }
  // Cyrillic letters in the password show whether it is sent correctly encoded, and they give
  // distinct byte patterns for the search through stored files.
  const QString kPassword = QString::fromUtf8("сЕкрет-Pw9");
};

TEST_F(MailTest, SendsTheReportSnapshotAndLogsToARealServer) {
  SmtpServer server(Dir().Path(), true, "user@example.org", kPassword.toStdString());
  ASSERT_GT(server.Port(), 0);
  // Logging into a folder of three log files, two of one name.
  TPlugInInfo plugIn(cPlugInAppName, cPlugInClassName);
  ASSERT_TRUE(plugIn.Load());
  TLogInfo log(&plugIn);
  // The log pattern points into logs, where the dialog is expected to find three log files. The
  // .txt file is left out, the .LOG extension counts in any letter case, and the two same.log
  // files in separate subfolders are both listed.
  WriteFile(plat::Utf16ToUtf8(log.PlugInIniFileName()), "[Log]\r\nFileName=" + Dir().Path() + "/logs/%LibName%/x.log\r\n");
  std::filesystem::create_directories(Dir() / "logs/a");
  std::filesystem::create_directories(Dir() / "logs/b");
  const std::string older = Dir() / "logs/a/same.log", newer = Dir() / "logs/b/same.log",
                    cyr = Dir() / "logs/журнал.LOG";
  WriteFile(older, "older\n");
  WriteFile(newer, "newer\n");
  WriteFile(cyr, "кириллица\n");
  WriteFile(Dir() / "logs/other.txt", "not a log");
  // Modification times one, two and three hours old make the list order newest first: журнал.LOG,
  // then b/same.log, then a/same.log.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(older, now - std::chrono::hours(3));
  std::filesystem::last_write_time(newer, now - std::chrono::hours(2));
  std::filesystem::last_write_time(cyr, now - std::chrono::hours(1));
  // A link back to logs inside logs makes a cycle, and the list must still hold three files.
  std::filesystem::create_directory_symlink(Dir() / "logs", Dir() / "logs/loop");
  // The recipients come with a blank after the semicolon; the received To header lists them
  // without it.
  WriteFile(ini, "[AppSettings]\r\nEMailRecipient=a@example.org; b@example.org\r\n");

  auto f = Start();
  const QString subject = QString::fromUtf8("Журнал № 5 — проверка");
  Send(f.get(), "localhost", server.Port(), kPassword, subject, [](TSendEMailForm* dlg) {
    EXPECT_EQ(dlg->windowTitle(), "Отправить по почте");
    EXPECT_EQ(dlg->edPassword->echoMode(), QLineEdit::Password);
    ASSERT_EQ(dlg->lbxLogFiles->count(), 3);
    EXPECT_EQ(dlg->lbxLogFiles->item(0)->text(), "журнал.LOG");
    EXPECT_EQ(dlg->lbxLogFiles->item(1)->text(), "same.log");
    EXPECT_EQ(dlg->lbxLogFiles->item(2)->text(), "same.log");
    EXPECT_EQ(dlg->lbxLogFiles->item(0)->checkState(), Qt::Checked);
    // At first only the newest file is ticked.
    EXPECT_EQ(dlg->lbxLogFiles->item(1)->checkState(), Qt::Unchecked);
    // Ticking one of two selected lines ticks both.
    dlg->lbxLogFiles->item(1)->setSelected(true);
    dlg->lbxLogFiles->item(2)->setSelected(true);
    dlg->lbxLogFiles->item(2)->setCheckState(Qt::Checked);
    EXPECT_EQ(dlg->lbxLogFiles->item(1)->checkState(), Qt::Checked);
    // Characters that are special in HTML must come back as this exact paragraph text, so the body
    // is escaped, not taken as markup.
    dlg->memEMailBody->setPlainText("<b>note</b> & more");
    Shot(dlg, "email_dialog");
  });
  // The streamed message is built only on failure, when the list is non-empty, so reading the
  // first box is always valid there.
  ASSERT_TRUE(rec.Boxes().empty()) << plat::Utf16ToUtf8(rec.Boxes()[0].Text);
  ASSERT_EQ(server.Delivered(), 1u);
  // The server writes the negotiated protocol version into msg0.tls.
  EXPECT_TRUE(ReadFile(server.Out() + "/msg0.tls") == "TLSv1.3" || ReadFile(server.Out() + "/msg0.tls") == "TLSv1.2");
  // Exactly one PLAIN login, and it succeeded.
  EXPECT_EQ(server.AuthLog(), "PLAIN ok\n");
  // The snapshot for the message is saved beside the plug-in, with the extension changed to .xinf.
  const std::string snapshot = plat::Utf16ToUtf8(ChangeFileExt(plugIn.FPlugInPath, u".xinf"));
  ASSERT_TRUE(std::filesystem::exists(snapshot));

  std::string out;
  // Checks that no raw line exceeds the SMTP limit of 998 characters. It then prints the headers,
  // the HTML part's charset, title and paragraphs, and for each attachment its name and the
  // SHA-256 of its decoded bytes.
  ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c",
                        R"PY(
import sys, email, hashlib
from email import policy
from html.parser import HTMLParser
raw = open(sys.argv[1], 'rb').read()
assert max(len(l) for l in raw.split(b'\r\n')) <= 998
m = email.message_from_bytes(raw, policy=policy.default)
print('subject=' + m['Subject'])
print('from=' + m['From'])
print('to=' + ','.join(a.addr_spec for a in m['To'].addresses))
print('date=' + str(m['Date'].datetime is not None))
print('msgid=' + str(bool(m['Message-ID'])))
for part in m.iter_parts():
    if part.get_content_type() == 'text/html':
        print('charset=' + part.get_content_charset())
        class P(HTMLParser):
            def __init__(s):
                super().__init__(); s.tag=None; s.title=''; s.paras=[]; s.caps=[]
            def handle_starttag(s, t, a):
                s.tag=t
                if t=='p': s.paras.append('')
            def handle_data(s, d):
                if s.tag=='title': s.title+=d
                if s.tag=='p': s.paras[-1]+=d
                if s.tag=='caption': s.caps.append(d)
            def handle_endtag(s, t): s.tag=None
        p = P(); p.feed(part.get_content())
        print('title=' + p.title)
        print('paras=' + '|'.join(p.paras))
        print('captions=' + str(len(p.caps)))
    elif part.get_filename():
        print('file=' + part.get_filename() + ' ' + hashlib.sha256(part.get_payload(decode=True)).hexdigest())
)PY",
                        server.Out() + "/msg0.eml"},
                       &out),
            0)
      << out;
  // The first 64 characters are the hex digest, without the trailing newline.
  auto sha = [](const std::string& file) {
    std::string o;
    RunProgram({"/usr/bin/python3", "-c",
                "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())", file},
               &o);
    return o.substr(0, 64);
  };
  // Only this prefix is compared, so the captions line that follows is printed but not checked.
  const std::string expected =
      "subject=" + subject.toStdString() + "\nfrom=\"user@example.org\" <user@example.org>\n" +
      "to=a@example.org,b@example.org\ndate=True\nmsgid=True\ncharset=windows-1251\n" +
      "title=Valtor PlugIn Info\nparas=<b>note</b> & more\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  // The two same.log files are told apart by their hashes, so both must be attached.
  EXPECT_NE(out.find("file=" + plat::Utf16ToUtf8(ExtractFileName(plat::Utf8ToUtf16(snapshot))) + " " + sha(snapshot)),
            std::string::npos) << out;
  EXPECT_NE(out.find("file=журнал.LOG " + sha(cyr)), std::string::npos) << out;
  EXPECT_NE(out.find("file=same.log " + sha(newer)), std::string::npos) << out;
  EXPECT_NE(out.find("file=same.log " + sha(older)), std::string::npos) << out;

  // The settings are kept, the password nowhere.
  TRegistry reg(TRegRoot::CurrentUser);
  // The mail settings go to the current user's registry under the manager's key.
  ASSERT_TRUE(reg.OpenKeyReadOnly(cPlugInManagerKey));
  EXPECT_EQ(reg.ReadString(u"SMTPHost"), u"localhost");
  EXPECT_EQ(reg.ReadString(u"SMTPPort"), plat::Utf8ToUtf16(std::to_string(server.Port())));
  EXPECT_EQ(reg.ReadString(u"SMTPUserName"), u"user@example.org");
  EXPECT_EQ(reg.ReadString(u"EMailSubject"), U(subject));
  // The password is searched both as UTF-8 and as raw UTF-16 bytes. The search covers every
  // regular file in the temp folder except the server's own mail folder. The recursive iterator
  // does not follow the loop link.
  const std::string pw8 = kPassword.toStdString();
  const std::u16string pw16 = U(kPassword);
  const std::string pw16bytes(reinterpret_cast<const char*>(pw16.data()), pw16.size() * 2);
  for (const auto& e : std::filesystem::recursive_directory_iterator(Dir().Path())) {
    if (!e.is_regular_file() || e.path().parent_path() == server.Out()) continue;
    const std::string data = ReadFile(e.path().string());
    EXPECT_EQ(data.find(pw8), std::string::npos) << e.path();
    EXPECT_EQ(data.find(pw16bytes), std::string::npos) << e.path();
  }

  // A later send with the default subject keeps the custom one; the dialog
  // starts filled in with an empty password.
  Send(f.get(), "localhost", server.Port(), kPassword, QString::fromUtf8("ValtorPlugin Logs"), [&](TSendEMailForm* dlg) {
    EXPECT_EQ(dlg->edServerHost->text(), "localhost");
    EXPECT_EQ(dlg->edUserName->text(), "user@example.org");
  });
  // The second message was delivered as well.
  EXPECT_EQ(server.Delivered(), 2u);
  TRegistry reg2(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg2.OpenKeyReadOnly(cPlugInManagerKey));
  // Sending with the default subject does not replace the stored custom subject.
  EXPECT_EQ(reg2.ReadString(u"EMailSubject"), U(subject));
  // The third dialog opens with the stored fields and the custom subject, but an empty password.
  // It is then rejected, so nothing is sent.
  OnModal([](QWidget* w) {
    auto* dlg = dynamic_cast<TSendEMailForm*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(dlg->edPassword->text().isEmpty());
    EXPECT_EQ(dlg->edEMailSubject->text(), QString::fromUtf8("Журнал № 5 — проверка"));
    dlg->reject();
  });
  QTest::mouseClick(f->btnSend, Qt::LeftButton);
  EXPECT_EQ(server.Delivered(), 2u);

  // The received snapshot opens in the program.
  const std::string received = Dir() / "received.xinf";
  // The received attachment is extracted with no extra check and opened by a new form.
  ASSERT_TRUE(SaveSnapshotAttachment(server.Out() + "/msg0.eml", received, ""));
  auto shown = Start({plat::Utf8ToUtf16(received)});
  // Opened from a snapshot argument, the window starts in the extended mode.
  EXPECT_TRUE(shown->ExtendedMode());
  EXPECT_EQ(Text(Find<QLabel>(shown.get(), "frPlugInInfo", "lblVersion")), "Версия: 3.1.4.15");
}

TEST_F(MailTest, FailuresShowTheErrorBoxAndStoreNothing) {
  SmtpServer tls(Dir().Path(), true, "user@example.org", kPassword.toStdString());
  ASSERT_GT(tls.Port(), 0);
  const std::string plainDir = Dir() / "plain";
  std::filesystem::create_directories(plainDir);
  SmtpServer plain(plainDir, false, "user@example.org", kPassword.toStdString());
  ASSERT_GT(plain.Port(), 0);
  // Binding to port 0 on loopback makes the kernel pick a free port, which is read back. The
  // socket is then closed without listening, so connections to that port are refused.
  int closedPort = 0;
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closedPort = ntohs(a.sin_port);
    close(s);
  }
  // Each failing setup: the host, the port, the password and whether the test CA is trusted.
  struct Case {
    const char* name;
    const char* host;
    int port;
    QString password;
    bool trustCa;
  } cases[] = {
      {"untrusted certificate", "localhost", tls.Port(), kPassword, false},
      {"wrong host name", "127.0.0.1", tls.Port(), kPassword, true},
      {"server without TLS", "localhost", plain.Port(), kPassword, true},
      {"wrong password", "localhost", tls.Port(), "wrong", true},
      {"closed port", "localhost", closedPort, kPassword, true},
  };
  auto f = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trust setting is made per case, because a case without trust must not inherit the
    // variable from the previous case.
    if (c.trustCa)
      setenv("SSL_CERT_FILE", (Dir() / "ca.pem").c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
    rec.Clear();
    Send(f.get(), c.host, c.port, c.password, QString::fromUtf8("Тема"));
    ASSERT_EQ(rec.Boxes().size(), 1u);
    EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Error);
    // Every failure is reported with the same prefix, followed by the detail.
    EXPECT_EQ(rec.Boxes()[0].Text.rfind(u"Ошибка отправки почты: ", 0), 0u) << plat::Utf16ToUtf8(rec.Boxes()[0].Text);
    EXPECT_EQ(tls.Delivered() + plain.Delivered(), 0u);
    // A failed send stores no settings at all.
    EXPECT_FALSE(TRegistry(TRegRoot::CurrentUser).KeyExists(cPlugInManagerKey));
  }
  // The server without TLS never saw a login. The TLS server saw only the failed one from the
  // wrong-password case.
  EXPECT_EQ(plain.AuthLog(), "");
  EXPECT_EQ(tls.AuthLog(), "PLAIN fail\n");
}

TEST_F(MailTest, UnsavableSnapshotSendsNothingAndAMissingLogFolderSendsTheSnapshotOnly) {
  SmtpServer server(Dir().Path(), true, "user@example.org", kPassword.toStdString());
  ASSERT_GT(server.Port(), 0);
  // A folder at the snapshot path makes saving the snapshot fail.
  const std::string snapshot = plat::Utf16ToUtf8(ChangeFileExt(inst->path, u".xinf"));
  std::filesystem::create_directory(snapshot);   // the snapshot cannot be written there
  auto f = Start();
  // A null subject keeps the dialog's default subject.
  Send(f.get(), "localhost", server.Port(), kPassword, QString());
  ASSERT_EQ(rec.Boxes().size(), 1u);
  EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Error);
  EXPECT_EQ(server.Delivered(), 0u);
  // Nothing was sent and no login was tried, because the send stops before connecting.
  EXPECT_EQ(server.AuthLog(), "");
  EXPECT_FALSE(TRegistry(TRegRoot::CurrentUser).KeyExists(cPlugInManagerKey));

  // With the folder gone, the snapshot can be saved. No log folder is configured in this
  // installation, so the dialog lists no logs.
  std::filesystem::remove(snapshot);
  rec.Clear();
  Send(f.get(), "localhost", server.Port(), kPassword, QString(), [](TSendEMailForm* dlg) {
    EXPECT_EQ(dlg->lbxLogFiles->count(), 0);
    EXPECT_EQ(dlg->edEMailSubject->text(), "ValtorPlugin Logs");
  });
  EXPECT_TRUE(rec.Boxes().empty());
  ASSERT_EQ(server.Delivered(), 1u);
  std::string out;
  RunProgram({"/usr/bin/python3", "-c",
              "import sys,email\nfrom email import policy\n"
              "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=policy.default)\n"
              "print(m['Subject'], [p.get_filename() for p in m.iter_attachments()], m['To'])\n",
              server.Out() + "/msg0.eml"},
             &out);
  // The default subject, only the snapshot as an attachment, and the default recipient, since the
  // ini file names none.
  EXPECT_EQ(out, "ValtorPlugin Logs ['" + plat::Utf16ToUtf8(ExtractFileName(plat::Utf8ToUtf16(snapshot))) + "'] " +
                     plat::Utf16ToUtf8(cDefaultEMailRecipient) + "\n");
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKeyReadOnly(cPlugInManagerKey));
  // Even after a successful send, the default subject is not stored.
  EXPECT_FALSE(reg.ValueExists(u"EMailSubject"));   // the default subject is not stored
}

// The copied program, driven through the accessibility bus, sends a message and then opens the
// received snapshot.
TEST_F(MailTest, SentAndOpenedAsANewUserWould) {
  if (RunProgram({"/usr/bin/python3", "-c", "import pyatspi"}) != 0 || !std::filesystem::exists("/usr/bin/dbus-run-session"))
    GTEST_SKIP() << "no accessibility bus tools";
  SmtpServer server(Dir().Path(), true, "user@example.org", kPassword.toStdString());
  ASSERT_GT(server.Port(), 0);
  const std::string program = CopyProgramInto(Dir() / "app");
  // The recipient comes from the copied program's own ini file beside it.
  WriteFile(Dir() / "app/ValtorPlugInManager.ini", "[AppSettings]\r\nEMailRecipient=a@example.org\r\n");
  const std::string script = std::string(CX_TEST_SOURCE_DIR) + "/new_user.py";
  std::string out;
  ASSERT_EQ(RunProgram({"dbus-run-session", "--", "/usr/bin/python3", script, "mail", program,
                        std::to_string(server.Port()), kPassword.toStdString()},
                       &out),
            0)
      << out;
  ASSERT_EQ(server.Delivered(), 1u);
  const std::string received = Dir() / "received.XINF";
  // The Python check fails unless the subject and the single recipient are the ones the script
  // used.
  ASSERT_TRUE(SaveSnapshotAttachment(server.Out() + "/msg0.eml", received,
                                     "assert m['Subject']=='Новый пользователь' and m['To']=='a@example.org'\n"));
  ASSERT_TRUE(std::filesystem::exists(received));
  // The received snapshot, with another version, opened by the program.
  std::string xml = ReadFile(received);
  const size_t at = xml.find("3.1.4.15");
  ASSERT_NE(at, std::string::npos);
  // The version is changed so that the "open" mode can tell the received file apart from the live
  // data.
  WriteFile(received, xml.replace(at, 8, "5.5.5.5"));
  EXPECT_EQ(RunProgram({"dbus-run-session", "--", "/usr/bin/python3", script, "open", program, received,
                        "Версия: 5.5.5.5"},
                       &out),
            0)
      << out;
}

// FormCloseQuery returns true only when every field passes. It checks in order: the host, the
// presence of the port, the port as a number from 1 to 65535, the user name, the password, and no
// line break in the subject or the user name. Each call reports only the first failure, with one
// warning box.
TEST_F(GuiTest, EMailDialogChecksItsFieldsInOrder) {
  TSendEMailForm dlg(nullptr, false);
  struct Case {
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* subject;
    const char* warning;   // nullptr: accepted
  } cases[] = {
      {"", "", "", "", "s", "Не задан адрес SMTP-сервера"},
      {"h", "", "", "", "s", "Не задан порт SMTP-сервера"},
      {"h", "0", "", "", "s", "Некорректное значение порта SMTP-сервера"},
      {"h", "65536", "u", "p", "s", "Некорректное значение порта SMTP-сервера"},
      {"h", "-25", "u", "p", "s", "Некорректное значение порта SMTP-сервера"},
      {"h", "abc", "u", "p", "s", "Некорректное значение порта SMTP-сервера"},
      {"h", "465", "", "", "s", "Не определён почтовый ящик"},
      {"h", "465", "u", "", "s", "Не введён пароль"},
      {"h", "465", "u", "p", "a\nb", "Поле не может содержать перевод строки."},
      {"h", "465", "u\r\nRCPT TO:<x@y>", "p", "s", "Поле не может содержать перевод строки."},
      {"h", "465", "u", "p", "s", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + "/" + c.user + "/" + c.subject);
    dlg.edServerHost->setText(c.host);
    dlg.edPort->setText(c.port);
    dlg.edUserName->setText(c.user);
    dlg.edPassword->setText(c.password);
    dlg.edEMailSubject->setText(c.subject);
    rec.Clear();
    // The recorder is cleared before each case, so each case's box count stands alone.
    EXPECT_EQ(dlg.FormCloseQuery(), c.warning == nullptr);
    if (c.warning) {
      ASSERT_EQ(rec.Boxes().size(), 1u);
      EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Warning);
      EXPECT_EQ(plat::Utf16ToUtf8(rec.Boxes()[0].Text), c.warning);
    } else {
      EXPECT_TRUE(rec.Boxes().empty());
    }
  }
}

TEST_F(GuiTest, LogListFindsTheVirtualStoreMirror) {
  // The mirror has the layout <LocalAppData>/VirtualStore/<path below ProgramFiles>.
  const std::string logs = Dir() / "Program Files/Valtor/Logs";
  const std::string mirror = Dir() / "Local/VirtualStore/Program Files/Valtor/Logs";
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(mirror);
  WriteFile(logs + "/main.log", "1");
  WriteFile(mirror + "/virtual.Log", "2");
  TLogInfo log(nullptr);
  log.FActualLogPath = plat::Utf8ToUtf16(logs + "/");
  TSendEMailForm dlg(nullptr, true);
  dlg.LoadLogFileList(&log, u"");
  EXPECT_EQ(dlg.lbxLogFiles->count(), 1);   // the variables are normally unset here
  // With both variables set, the mirror of the log folder is found too.
  setenv("ProgramFiles", (Dir() / "Program Files").c_str(), 1);
  setenv("LocalAppData", (Dir() / "Local").c_str(), 1);
  dlg.LoadLogFileList(&log, u"");
  // The variables are removed right after the load, so they do not reach other code.
  unsetenv("ProgramFiles");
  unsetenv("LocalAppData");
  ASSERT_EQ(dlg.lbxLogFiles->count(), 2);
  std::vector<std::u16string> files;
  // Both files are ticked, so CheckedLogFiles returns both full paths.
  for (int i = 0; i < 2; ++i) dlg.lbxLogFiles->item(i)->setCheckState(Qt::Checked);
  const auto checked = dlg.CheckedLogFiles();
  ASSERT_EQ(checked.size(), 2u);
  // The mirrored file appears exactly once, with its path in the mirror.
  EXPECT_TRUE(std::count(checked.begin(), checked.end(), plat::Utf8ToUtf16(mirror + "/virtual.Log")) == 1);
  // A missing folder gives an empty list.
  log.FActualLogPath = plat::Utf8ToUtf16(Dir() / "none/");
  dlg.LoadLogFileList(&log, u"");
  EXPECT_EQ(dlg.lbxLogFiles->count(), 0);
}

// A display of this test process's own: an Xvfb server that picks a free
// display number itself (-displayfd) and ends with its last client
// (-terminate), so that none outlives a test that crashes. With it the
// tests run side by side: each has its own clipboard, its own windows to
// find by title and its own accessibility bus address (a property of the
// display's root window). Without Xvfb the display given stays. The
// server runs without GLX: the window draws nothing with OpenGL, and the
// extension would load a software renderer into every server started.
class TPrivateDisplay {
 public:
  // The constructor leaves DISPLAY unchanged when Xvfb is missing, when the pipe cannot be made,
  // when the spawn fails, or when no display number arrives.
  TPrivateDisplay() {
    const char* xvfb = "/usr/bin/Xvfb";
    int fds[2];
    // access and pipe run in this order, so no pipe is left open when Xvfb is missing.
    if (access(xvfb, X_OK) != 0 || pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {xvfb,   "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-terminate", "-extension", "GLX", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child closes the read end but keeps the write end, whose number it gets through
    // -displayfd. Its own output goes to /dev/null.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const bool started =
        posix_spawn(&FPid, xvfb, &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its copy of the write end, so the read below sees the end of the pipe if
    // the server dies before writing a number.
    close(fds[1]);
    std::string number;
    char c;
    while (started && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!started) {
      FPid = -1;
    } else if (number.empty()) {
      // A server that started but gave no number is ended, and the inherited display stays in use.
      Stop();
    } else {
      // DISPLAY is set before main constructs QApplication, so the application connects to this
      // server.
      setenv("DISPLAY", (":" + number).c_str(), 1);
    }
  }
  ~TPrivateDisplay() { Stop(); }

 private:
  // Setting FPid to -1 makes a second Stop, such as the one in the destructor, do nothing.
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  pid_t FPid = -1;
};

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  // The flag is read before InitGoogleTest removes the gtest options from argv.
  for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]) == "--gtest_list_tests";
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<TPrivateDisplay> display;
  std::unique_ptr<QApplication> app;
  // Without a non-empty DISPLAY, or when only listing, there is no QApplication, and every GuiTest
  // skips itself.
  if (getenv("DISPLAY") && *getenv("DISPLAY") && !listing) {
    display = std::make_unique<TPrivateDisplay>();
    // The application is created after the private display, so it connects to that display.
    app = std::make_unique<QApplication>(argc, argv);
  }
  const int rc = RUN_ALL_TESTS();
  // The application goes first, so its connection closes before the display server is stopped.
  app.reset();
  display.reset();
  return rc;
}
