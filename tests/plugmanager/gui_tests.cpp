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

#include <functional>
#include <memory>

#include "LogFileName.h"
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

void Shot(QWidget* w, const std::string& name) {
  QDir().mkpath(CX_SCREENSHOT_DIR);
  QCoreApplication::processEvents();
  const QString file = QString(CX_SCREENSHOT_DIR) + "/plugmanager_" + QString::fromStdString(name) + ".png";
  if (w)
    w->grab().save(file);
  else
    QGuiApplication::primaryScreen()->grabWindow(0).save(file);
}

// Acts on the next modal window (file dialog, log-name dialog, message box)
// once it is up.
void OnModal(std::function<void(QWidget*)> act) {
  auto* t = new QTimer;
  t->setInterval(20);
  QObject::connect(t, &QTimer::timeout, [t, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      t->stop();
      t->deleteLater();
      act(w);
    }
  });
  t->start();
}

template <class W>
W* Find(QObject* parent, const char* frame, const char* name) {
  QObject* f = frame ? parent->findChild<QObject*>(frame) : parent;
  if (!f) return nullptr;
  return f->findChild<W*>(name);
}

// A click on the box of a check box.
void ClickCheckBox(QCheckBox* c) { QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(8, c->height() / 2)); }

std::string Text(QLabel* l) { return l ? l->text().toStdString() : "<missing>"; }

// Reads the two ini files with Python's configparser (values hold "%...%"
// and key case matters) and prints "<FileName>|<_FileName present>" per file.
std::string ReadLogKeys(const std::string& a, const std::string& b) {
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

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qApp) GTEST_SKIP() << "no display";
    inst = std::make_unique<Installation>();
    ini = inst->tmp / "ValtorPlugInManager.ini";
    SetOpenInExplorerHook([this](const std::u16string& f) { opened.push_back(f); });
  }
  void TearDown() override {
    SetOpenInExplorerHook(nullptr);
    QCoreApplication::processEvents();
  }
  TempDir& Dir() { return inst->tmp; }
  std::unique_ptr<TMainForm> Start(const std::vector<std::u16string>& args = {}) {
    auto f = std::make_unique<TMainForm>(args, plat::Utf8ToUtf16(ini));
    f->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(f.get()));
    QTest::qWait(20);
    return f;
  }

  std::unique_ptr<Installation> inst;
  std::string ini;
  MessageRecorder rec{TMsgResult::No};
  std::vector<std::u16string> opened;
};

// ---- The typed word ----------------------------------------------------------

TEST_F(GuiTest, TypedWordSwitchesToTheExtendedMode) {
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
    std::filesystem::remove(ini);
    auto f = Start();
    ASSERT_FALSE(f->ExtendedMode());
    QTest::keyClicks(f->frMain, c.typed);
    EXPECT_EQ(f->ExtendedMode(), c.extended);
    EXPECT_EQ(f->miExtMode->isChecked(), c.extended);
    EXPECT_EQ(f->btnLoad->isVisible(), c.extended);
    if (c.extended) EXPECT_EQ(ReadFile(ini), "[AppSettings]\r\nExtendedMode=True\r\n");
  }
}

TEST_F(GuiTest, TypedWordInAnEditReachesTheEditAndTypedAgainChangesNothing) {
  auto f = Start();
  auto* edit = Find<QLineEdit>(f.get(), "frLogging", "edLogFilePath");
  ASSERT_NE(edit, nullptr);
  edit->setEnabled(true);
  edit->clear();
  QTest::keyClicks(edit, "vexorhump");
  EXPECT_EQ(edit->text(), "vexorhump");
  ASSERT_TRUE(f->ExtendedMode());
  const std::string stored = ReadFile(ini);
  const QRect before = f->geometry();
  QTest::keyClicks(f->btnExit, "VEXORHUMP");
  EXPECT_TRUE(f->ExtendedMode());
  EXPECT_EQ(f->geometry(), before);
  EXPECT_EQ(ReadFile(ini), stored);
}

// ---- Modes and size limits ---------------------------------------------------

TEST_F(GuiTest, ModesHaveTheirSizeLimitsAndKeepTheCentre) {
  auto f = Start();
  const int bw = f->BorderSize().width();
  EXPECT_EQ(f->height(), 238);
  EXPECT_EQ(f->minimumSize(), QSize(700, 238));
  EXPECT_EQ(f->maximumSize(), QSize(1200 - bw, 238));
  f->resize(2000, 900);
  EXPECT_EQ(f->size(), QSize(1200 - bw, 238));
  f->resize(100, 100);
  EXPECT_EQ(f->size(), QSize(700, 238));
  for (QWidget* w : {static_cast<QWidget*>(f->frMain->tcMain), f->pnlButtons}) EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(f->frMain->tcMain->tabBar()->isVisible());
  EXPECT_EQ(f->frMain->tcMain->currentWidget(), f->frMain->tiSummary);

  QTest::qWait(20);
  const QRect org = f->geometry();
  f->miExtMode->trigger();
  QTest::qWait(20);
  ASSERT_TRUE(f->ExtendedMode());
  EXPECT_TRUE(f->miExtMode->isChecked());
  EXPECT_EQ(f->minimumSize(), QSize(730, 404));
  EXPECT_EQ(f->maximumSize(), QSize(1200 - bw, 600));
  EXPECT_EQ(f->height(), 404);
  EXPECT_EQ(f->geometry().top(), org.top() + 238 / 2 - 404 / 2);
  f->resize(2000, 2000);
  EXPECT_EQ(f->size(), QSize(1200 - bw, 600));
  f->resize(10, 10);
  EXPECT_EQ(f->size(), QSize(730, 404));
  EXPECT_EQ(ReadFile(ini), "[AppSettings]\r\nExtendedMode=True\r\n");
  EXPECT_TRUE(f->frMain->tcMain->tabBar()->isVisible());
  EXPECT_FALSE(f->frMain->tcMain->isTabVisible(f->frMain->tcMain->indexOf(f->frMain->tiSummary)));

  f->resize(760, 500);   // larger than the minimum: kept when switching on
  QTest::qWait(20);
  const QRect ext = f->geometry();
  f->miExtMode->trigger();
  QTest::qWait(20);
  EXPECT_FALSE(f->ExtendedMode());
  EXPECT_FALSE(f->miExtMode->isChecked());
  EXPECT_EQ(f->height(), 238);
  EXPECT_EQ(f->geometry().top(), ext.top() + 500 / 2 - 238 / 2);
  EXPECT_EQ(ReadFile(ini), "[AppSettings]\r\nExtendedMode=False\r\n");
  f->frMain->resize(760, 238);
  f->SwitchToExtMode();
  f->resize(760, 500);
  f->SwitchToOrgMode();
  f->SwitchToExtMode();
  EXPECT_EQ(f->height(), 404);   // the larger of the current height and the minimum
}

TEST_F(GuiTest, AFailedModeWriteIsReportedAfterTheSwitch) {
  std::filesystem::create_directory(ini);   // the ini file cannot be written
  auto f = Start();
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
    info.ActiveXSettings()->FZones->push_back({GetZoneCaption(3), {TZoneParam(u"1200", u"", 3)}});
    info.SaveToFile(Dir().U("snap.XINF"));
    info.SaveToFile(Dir().U("snap.iinf"));
    WriteFile(Dir() / "bad.xinf", "this is no snapshot");
  }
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ini);
    if (c.iniText) WriteFile(ini, c.iniText);
    const std::string before = c.iniText ? ReadFile(ini) : "";
    auto f = Start(c.args);
    EXPECT_EQ(f->ExtendedMode(), c.extended);
    EXPECT_EQ(f->miExtMode->isChecked(), c.extended);
    EXPECT_EQ(f->btnLoad->isHidden(), !c.extended);
    EXPECT_EQ(f->height(), c.extended ? 447 : 238);
    EXPECT_EQ(Text(Find<QLabel>(f.get(), "frPlugInInfo", "lblVersion")), std::string("Версия: ") + c.version);
    EXPECT_EQ(std::filesystem::exists(ini), c.iniText != nullptr);
    if (c.iniText) EXPECT_EQ(ReadFile(ini), before);
    f->close();
  }
  WriteFile(ini, "[AppSettings]\r\nEMailRecipient=a@example.org;b@example.org\r\nEMailSubject=" +
                     plat::Utf16ToAnsi(u"Тема") + "\r\n");
  auto f = Start();
  EXPECT_EQ(f->EMailRecipient(), u"a@example.org;b@example.org");
  EXPECT_EQ(f->EMailSubject(), u"Тема");
  EXPECT_TRUE(rec.Boxes().empty());
}

TEST_F(GuiTest, AnInspectionErrorAtStartIsShownOnceTheWindowIsUp) {
  std::filesystem::remove(Dir() / "hosts");
  std::filesystem::create_directory(Dir() / "hosts");   // the hosts file cannot be read
  auto f = std::make_unique<TMainForm>(std::vector<std::u16string>{}, plat::Utf8ToUtf16(ini));
  EXPECT_TRUE(rec.Boxes().empty());
  f->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get()));
  QTest::qWait(50);
  ASSERT_EQ(rec.Boxes().size(), 1u);
  EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Error);
  // The window stays usable.
  f->miExtMode->trigger();
  EXPECT_TRUE(f->ExtendedMode());
}

// ---- Processes ------------------------------------------------------------------

TEST_F(GuiTest, EndsExactlyTheSelectedProcesses) {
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
    EXPECT_TRUE(t.endsWith(" - pm_plugin_host")) << t.toStdString();
    if (t.startsWith(QString::number(a.Pid()) + " ") || t.startsWith(QString::number(b.Pid()) + " "))
      list->item(i)->setSelected(true);
  }
  QTest::mouseClick(kill, Qt::LeftButton);
  EXPECT_TRUE(Killed(a.Reap()));
  EXPECT_TRUE(Killed(b.Reap()));
  EXPECT_TRUE(c.Alive());
  ASSERT_EQ(list->count(), 1);
  EXPECT_TRUE(list->item(0)->text().startsWith(QString::number(c.Pid()) + " "));
  EXPECT_TRUE(kill->isEnabled());

  // The same processes shown from a snapshot are never ended.
  HostProcess d(inst->loadedCopy);
  ASSERT_TRUE(d.Ready());
  QTest::mouseClick(Find<QPushButton>(f.get(), "frPlugInInfo", "btnRefresh"), Qt::LeftButton);
  ASSERT_EQ(list->count(), 2);
  f->frMain->Info()->SaveToFile(Dir().U("procs.xinf"));
  ASSERT_TRUE(f->frMain->LoadFromFile(Dir().U("procs.xinf")));
  ASSERT_EQ(list->count(), 2);
  list->selectAll();
  EXPECT_FALSE(kill->isEnabled());
  QTest::mouseClick(kill, Qt::LeftButton);
  EXPECT_EQ(list->count(), 2);
  EXPECT_TRUE(c.Alive());
  EXPECT_TRUE(d.Alive());
  // An unreadable snapshot leaves the pages and what they refer to as they were.
  WriteFile(Dir() / "bad.xinf", "this is no snapshot");
  EXPECT_FALSE(f->frMain->LoadFromFile(Dir().U("bad.xinf")));
  EXPECT_EQ(list->count(), 2);
  QTest::mouseClick(Find<QPushButton>(f.get(), "frPlugInInfo", "btnRefresh"), Qt::LeftButton);
  EXPECT_EQ(list->count(), 2);
  EXPECT_TRUE(kill->isEnabled());
}

// ---- Service commands --------------------------------------------------------

TEST_F(GuiTest, ProxyCommandWaitsForInternetExplorerToEnd) {
  {
    TRegistry reg(TRegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey(cInternetSettingsKey, true));
    reg.WriteString(cProxyOverrideValue, u"<local>");
  }
  const std::string ieCopy = Dir() / "iexplore.exe";
  std::filesystem::copy_file(kHostProgram, ieCopy);
  auto ie = std::make_unique<HostProcess>("libm.so.6", ieCopy);
  ASSERT_TRUE(ie->Ready());
  auto f = Start();
  auto* label = Find<QLabel>(f.get(), "frSummaryInfo", "lblDomainInProxyOverride");
  EXPECT_EQ(Text(label), "Домен плагина в исключениях прокси-сервера: Нет");
  const std::string hive = ReadFile(HiveFileName(TRegRoot::CurrentUser));
  rec.Clear();
  f->miWriteToProxyOverride->trigger();
  ASSERT_EQ(rec.Boxes().size(), 1u);
  EXPECT_EQ(rec.Boxes()[0].Kind, TMsgKind::Information);
  EXPECT_EQ(rec.Boxes()[0].Text, u"Запущен Internet Explorer. Приложение нужно закрыть и повторить попытку.");
  EXPECT_EQ(ReadFile(HiveFileName(TRegRoot::CurrentUser)), hive);
  EXPECT_EQ(Text(label), "Домен плагина в исключениях прокси-сервера: Нет");

  ie.reset();
  rec.Clear();
  f->miWriteToProxyOverride->trigger();
  EXPECT_TRUE(rec.Boxes().empty());
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKeyReadOnly(cInternetSettingsKey));
  EXPECT_NE(reg.ReadString(cProxyOverrideValue).find(cPlugInHostName), std::u16string::npos);
  EXPECT_EQ(Text(label), "Домен плагина в исключениях прокси-сервера: Да");
  f->SwitchToExtMode();
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frIEActiveXSettings", "lblDomainInProxyOverride")),
            "Домен плагина в исключениях прокси-сервера: Да");
}

TEST_F(GuiTest, HostsCommandAppendsTheEntry) {
  auto f = Start();
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblDomainInHosts")), "Запись в Hosts: Нет");
  f->miWriteToHosts->trigger();
  const std::string hosts = ReadFile(Dir() / "hosts");
  EXPECT_EQ(hosts.rfind("127.0.0.1 localhost\n127.0.0.1\t" + plat::Utf16ToUtf8(cPlugInHostName), 0), 0u) << hosts;
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblDomainInHosts")), "Запись в Hosts: Есть");
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frPlugInInfo", "lblDomainInHosts")), "Запись в Hosts: Есть");
}

TEST_F(GuiTest, ServiceMenuOpensBelowItsButton) {
  auto f = Start();
  Shot(f.get(), "ordinary_summary");
  QTest::mouseClick(f->btnServiceFuncs, Qt::LeftButton);
  QTest::qWait(100);
  ASSERT_TRUE(f->pmServiceFuncs->isVisible());
  const QPoint below = f->btnServiceFuncs->mapToGlobal(QPoint(0, f->btnServiceFuncs->height()));
  const QRect menu = f->pmServiceFuncs->geometry();
  // Kept on the screen by Qt, the menu may open above when there is no room.
  EXPECT_EQ(menu.left(), below.x());
  QStringList items;
  for (QAction* a : f->pmServiceFuncs->actions()) items << a->text();
  EXPECT_EQ(items, QStringList({"Записать в Hosts", "Записать в исключения прокси", "Расширенный режим"}));
  Shot(nullptr, "service_menu");
  f->pmServiceFuncs->close();
  QTest::mouseClick(f->btnDropDown, Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_TRUE(f->pmServiceFuncs->isVisible());
  f->pmServiceFuncs->close();
}

// ---- Snapshots and the clipboard -----------------------------------------------

TEST_F(GuiTest, CopyPutsAnXmlSnapshotOnTheClipboard) {
  auto f = Start();
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(f->btnCopy, Qt::LeftButton);
  const QString text = QGuiApplication::clipboard()->text();
  ASSERT_FALSE(text.isEmpty());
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
  OnModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->objectName(), "dlgSaveInfo");
    EXPECT_EQ(dlg->defaultSuffix(), "iinf");
    proposed = dlg->findChild<QLineEdit*>()->text();
    dlg->selectFile(target);
    static_cast<QDialog*>(dlg)->accept();
  });
  QTest::mouseClick(f->btnSave, Qt::LeftButton);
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
    dlg->selectFile(QString::fromStdString(Dir() / "other.XINF"));
    static_cast<QDialog*>(dlg)->accept();
  });
  QTest::mouseClick(f->btnLoad, Qt::LeftButton);
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frPlugInInfo", "lblVersion")), "Версия: 7.7.7.7");
  EXPECT_TRUE(rec.Boxes().empty());
}

// ---- Logging -------------------------------------------------------------------

TEST_F(GuiTest, SummaryLoggingSwitchWritesBothIniFiles) {
  TLogInfo probe(nullptr);
  TPlugInInfo plugIn(cPlugInAppName, cPlugInClassName);
  ASSERT_TRUE(plugIn.Load());
  TLogInfo log(&plugIn);
  const std::string pluginIni = plat::Utf16ToUtf8(log.PlugInIniFileName());
  const std::string hostIni = plat::Utf16ToUtf8(log.HostIniFileName());
  WriteFile(pluginIni, "[Log]\r\n_FileName=" + Dir().Path() + "/logs\\%LibName%\\%PID% %Date%.log\r\n");
  HostProcess user(inst->loadedCopy);
  ASSERT_TRUE(user.Ready());
  auto f = Start();
  auto* chb = Find<QCheckBox>(f.get(), "frSummaryInfo", "chbEnabled");
  auto* change = Find<QPushButton>(f.get(), "frSummaryInfo", "btnChangeLogFile");
  ASSERT_FALSE(chb->isChecked());
  EXPECT_FALSE(change->isEnabled());
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblLogFileName")), "Имя файла: %PID% %Date%.log");
  rec.Clear();
  ClickCheckBox(chb);
  ASSERT_TRUE(chb->isChecked());
  EXPECT_TRUE(change->isEnabled());
  const std::string value = Dir().Path() + "/logs\\%LibName%\\%PID% %Date%.log";
  EXPECT_EQ(ReadLogKeys(pluginIni, hostIni), value + "|False\n" + value + "|False\n");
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
    EXPECT_EQ(dlg->size(), QSize(703, 339));
    EXPECT_EQ(dlg->edLogFileName->text(), "%PID% %Date%.log");
    EXPECT_EQ(dlg->memFileNameHint->toPlainText().split('\n').size(), 12);
    EXPECT_TRUE(dlg->btnOK->isDefault());
    EXPECT_EQ(dlg->btnOK->text(), "ОК");
    Shot(dlg, "log_name_dialog");
    dlg->edLogFilePath->setText(QString::fromStdString(Dir().Path() + "/other/"));
    dlg->edLogFileName->setText("%ExeName%.log");
    QTest::mouseClick(dlg->btnOK, Qt::LeftButton);
  });
  QTest::mouseClick(change, Qt::LeftButton);
  const std::string edited = Dir().Path() + "/other/%LibName%/%ExeName%.log";
  EXPECT_EQ(ReadLogKeys(pluginIni, hostIni), edited + "|False\n" + edited + "|False\n");
  EXPECT_EQ(Text(Find<QLabel>(f.get(), "frSummaryInfo", "lblLogFileName")), "Имя файла: %ExeName%.log");
  ASSERT_GE(rec.Boxes().size(), 1u);
  EXPECT_NE(rec.Boxes()[0].Text.find(u"Выполнено."), std::u16string::npos);

  // Cancel changes nothing.
  OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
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
  EXPECT_EQ(name->text(), Q(cDefaultLogFileName));
  EXPECT_FALSE(apply->isEnabled());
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
  EXPECT_EQ(Find<QLineEdit>(f.get(), "frLogging", "edActualLogPath")->text().toStdString(), Dir().Path() + "/");
  TLogInfo log(f->frMain->Info()->PlugInInfo());
  const std::string stored = Dir().Path() + "/applied/%LibName%/x.log";
  EXPECT_EQ(ReadLogKeys(plat::Utf16ToUtf8(log.PlugInIniFileName()), plat::Utf16ToUtf8(log.HostIniFileName())),
            stored + "|False\n" + stored + "|False\n");
  Shot(f.get(), "extended_logging_page");
  f->frMain->tcMain->setCurrentWidget(f->frMain->tiActiveXSettings);
  auto* tree = Find<QTreeWidget>(f.get(), "frIEActiveXSettings", "tvSettings");
  ASSERT_GE(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Настройки прокси-сервера");
  EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
  Shot(f.get(), "extended_settings_page");
  QTest::mouseClick(Find<QPushButton>(f.get(), "frLogging", "btnOpenFolder"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], plat::Utf8ToUtf16(Dir().Path() + "/"));
}

TEST_F(GuiTest, LogNameMenuInsertsVariablesAtTheCaret) {
  TLogFileNameForm dlg(nullptr);
  QLineEdit* e = dlg.edLogFileName;
  auto* menu = e->findChild<TLogFileNameMenu*>();
  ASSERT_NE(menu, nullptr);
  e->setText("abcdef");
  e->setCursorPosition(3);
  menu->findChild<QAction*>("mniVarPID")->trigger();
  EXPECT_EQ(e->text(), "abc%PID%def");
  EXPECT_EQ(e->cursorPosition(), 8);
  e->setSelection(1, 2);   // "bc" replaced
  menu->findChild<QAction*>("mniVarMachineName")->trigger();
  EXPECT_EQ(e->text(), "a%MachineName%%PID%def");
  EXPECT_EQ(e->cursorPosition(), 14);

  QStringList vars;
  for (QAction* a : menu->mniInsertVar->menu()->actions()) vars << a->text();
  EXPECT_EQ(vars, QStringList({"PID", "Date", "Time", "DateTime", "ExeName", "LibName", "FullExeName",
                               "FullLibName", "MachineName"}));
  EXPECT_FALSE(menu->mniUndo->isVisible());
  QGuiApplication::clipboard()->clear();
  e->deselect();
  menu->UpdateItems();
  EXPECT_FALSE(menu->mniPaste->isEnabled());
  EXPECT_FALSE(menu->mniCut->isEnabled());
  EXPECT_FALSE(menu->mniCopy->isEnabled());
  EXPECT_FALSE(menu->mniDelete->isEnabled());
  e->setSelection(0, 1);
  QGuiApplication::clipboard()->setText("x");
  menu->UpdateItems();
  EXPECT_TRUE(menu->mniPaste->isEnabled());
  EXPECT_TRUE(menu->mniCut->isEnabled());
  EXPECT_TRUE(menu->mniDelete->isEnabled());
}

TEST_F(GuiTest, OpenFolderButtonsAndTheErrorBoxOfAHandler) {
  auto f = Start();
  auto* open = Find<QPushButton>(f.get(), "frSummaryInfo", "btnOpenPlugInDir");
  ASSERT_TRUE(open->isEnabled());
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], plat::Utf8ToUtf16(Dir().Path() + "/"));

  // A handler's error goes to a real error box; the window stays usable.
  InstallQtMessageBoxes();
  QString shown;
  OnModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    dlg->selectFile(QString::fromStdString(Dir() / "missing/x.xinf"));
    OnModal([&](QWidget* w2) {
      auto* box = qobject_cast<QMessageBox*>(w2);
      ASSERT_NE(box, nullptr);
      shown = box->text();
      EXPECT_EQ(box->icon(), QMessageBox::Critical);
      Shot(nullptr, "error_box");
      box->buttons().first()->click();
    });
    static_cast<QDialog*>(dlg)->accept();
  });
  QTest::mouseClick(f->btnSave, Qt::LeftButton);
  EXPECT_FALSE(shown.isEmpty());
  QTest::keyClicks(f->btnExit, "vexorhump");
  EXPECT_TRUE(f->ExtendedMode());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QApplication> app;
  if (getenv("DISPLAY") && *getenv("DISPLAY")) app = std::make_unique<QApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
