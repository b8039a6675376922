/*
 * Builds the main window: the information frame, a row of buttons and the service menu, and it
 * switches between ordinary and extended mode. The constructor reads the ini settings and
 * command-line arguments, then shows either a snapshot file or freshly loaded information. A
 * start-up error is held until the first show. SetMode applies a mode to the frame, buttons, menu,
 * icon and size limits, and the two Switch methods add the resize and the ini write. An
 * application-wide key filter passes typed letters to TypedKey, which switches to extended mode
 * when the letters of kWord are typed in sequence. Button handlers run inside Guarded.
 */
#include "fmMain.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "PmGui.h"
#include "dlgSendEMail.h"
#include "PmHosts.h"
#include "PmIniFile.h"
#include "ServiceClasses.h"
#include "frMain.h"
#include "platform/platform.h"

namespace pm {

namespace {

const char16_t* const kSection = u"AppSettings";
const char16_t* const kWord = u"VEXORHUMP";
constexpr int kDesignedWidth = 753, kDesignedHeight = 447;
constexpr int kOrdinaryHeight = 238, kExtMinHeight = 404, kExtMaxHeight = 600;
constexpr int kOrdinaryMinWidth = 700, kExtMinWidth = 730, kMaxOuterWidth = 1200;

QStringList SnapshotFilters() {
  // The patterns name both letter cases: file names are case-sensitive here.
  return {QString::fromUtf8("Файлы информации в INI-формате (*.IINF *.iinf)"),
          QString::fromUtf8("Файлы информации в XML-формате (*.XINF *.xinf)")};
}

// Sees every key press of the window's widgets, whichever has the focus, and
// passes it on unchanged.
class TTypedWordFilter : public QObject {
 public:
  explicit TTypedWordFilter(TMainForm* form) : FForm(form) {}
  // Installed on the whole application, so it also sees events of objects outside this window;
  // those are let through untouched. It always returns false, so no key is consumed.
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() != QEvent::KeyPress || !obj->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(obj);
    if (w != FForm && !FForm->isAncestorOf(w)) return false;
    // A key the receiver ignored travels on to its parents: count it once.
    if (ev == FLastEvent && FLastReceiver && w != FLastReceiver && w->isAncestorOf(FLastReceiver)) {
      FLastReceiver = w;
      return false;
    }
    FLastEvent = ev;
    FLastReceiver = w;
    FForm->TypedKey(static_cast<QKeyEvent*>(ev)->text());
    return false;
  }

 private:
  TMainForm* FForm;
  QEvent* FLastEvent = nullptr;
  // QPointer becomes null if that widget is destroyed, so the ancestor test never touches a
  // deleted widget.
  QPointer<QWidget> FLastReceiver;
};

QPushButton* NewMainButton(QWidget* parent, const char* name, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  return b;
}

}  // namespace

std::u16string ProgramIniFileName() {
  std::error_code ec;
  // The executable's path comes from Linux's /proc. On failure the bare name is used, which
  // resolves against the current directory.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return u"ValtorPlugInManager.ini";
  return plat::Utf8ToUtf16((exe.parent_path() / "ValtorPlugInManager.ini").string());
}

TMainForm::TMainForm(const std::vector<std::u16string>& args, std::u16string iniFileName)
    : QWidget(nullptr), FIniFileName(std::move(iniFileName)) {
  setObjectName("TMainForm");
  setWindowTitle("Valtor PlugIn Manager");

  frMain = new TMainFrame(this);
  pnlButtons = new QWidget(this);
  pnlButtons->setObjectName("pnlButtons");
  btnServiceFuncs = NewMainButton(pnlButtons, "btnServiceFuncs", "Сервисные функции");
  btnServiceFuncs->setStyleSheet("text-align: left; padding: 4px 8px;");
  btnDropDown = new QToolButton(pnlButtons);
  btnDropDown->setObjectName("btnDropDown");
  btnDropDown->setArrowType(Qt::DownArrow);
  btnDropDown->setAccessibleName(QString::fromUtf8("Сервисные функции"));
  btnSave = NewMainButton(pnlButtons, "btnSave", "Сохранить...");
  btnLoad = NewMainButton(pnlButtons, "btnLoad", "Загрузить...");
  btnCopy = NewMainButton(pnlButtons, "btnCopy", "Скопировать");
  btnSend = NewMainButton(pnlButtons, "btnSend", "Отправить...");
  btnExit = NewMainButton(pnlButtons, "btnExit", "Закрыть");
  auto* h = new QHBoxLayout(pnlButtons);
  h->setContentsMargins(6, 4, 6, 6);
  h->setSpacing(0);
  h->addWidget(btnServiceFuncs);
  h->addWidget(btnDropDown);
  h->addStretch();
  h->setSpacing(4);
  for (QPushButton* b : {btnSave, btnLoad, btnCopy, btnSend, btnExit}) h->addWidget(b);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(frMain, 1);
  v->addWidget(pnlButtons);

  pmServiceFuncs = new QMenu(this);
  pmServiceFuncs->setObjectName("pmServiceFuncs");
  miWriteToHosts = pmServiceFuncs->addAction(QString::fromUtf8("Записать в Hosts"));
  miWriteToHosts->setObjectName("miWriteToHosts");
  miWriteToProxyOverride = pmServiceFuncs->addAction(QString::fromUtf8("Записать в исключения прокси"));
  miWriteToProxyOverride->setObjectName("miWriteToProxyOverride");
  miExtMode = pmServiceFuncs->addAction(QString::fromUtf8("Расширенный режим"));
  miExtMode->setObjectName("miExtMode");
  miExtMode->setCheckable(true);
  btnServiceFuncs->setContextMenuPolicy(Qt::CustomContextMenu);

  connect(btnServiceFuncs, &QPushButton::clicked, this, [this] { ShowServiceMenu(); });
  connect(btnServiceFuncs, &QWidget::customContextMenuRequested, this, [this] { ShowServiceMenu(); });
  connect(btnDropDown, &QToolButton::clicked, this, [this] { ShowServiceMenu(); });
  connect(btnSave, &QPushButton::clicked, this, [this] { Guarded([&] { btnSaveClick(); }); });
  connect(btnLoad, &QPushButton::clicked, this, [this] { Guarded([&] { btnLoadClick(); }); });
  connect(btnCopy, &QPushButton::clicked, this, [this] { Guarded([&] { btnCopyClick(); }); });
  connect(btnSend, &QPushButton::clicked, this, [this] {
    Guarded([&] { SendInfoByEMail(frMain->Info(), ExtendedMode(), FEMailRecipient, FEMailSubject, this); });
  });
  connect(btnExit, &QPushButton::clicked, this, &QWidget::close);
  connect(miWriteToHosts, &QAction::triggered, this, [this] { Guarded([&] { miWriteToHostsClick(); }); });
  connect(miWriteToProxyOverride, &QAction::triggered, this,
          [this] { Guarded([&] { miWriteToProxyOverrideClick(); }); });
  connect(miExtMode, &QAction::triggered, this, [this](bool checked) {
    if (checked)
      SwitchToExtMode();
    else
      SwitchToOrgMode();
  });

  // The filter is owned here and removed in the destructor, so the application never keeps a
  // pointer to a deleted filter.
  FKeyFilter = std::make_unique<TTypedWordFilter>(this);
  qApp->installEventFilter(FKeyFilter.get());

  // The program's settings; start-up only reads them.
  bool extended = false;
  std::error_code ec;
  // A missing ini file leaves the defaults; the file is not created at start-up.
  if (std::filesystem::exists(plat::Utf16ToUtf8(FIniFileName), ec)) {
    TIniFile ini(FIniFileName);
    if (ini.ValueExists(kSection, u"ExtendedMode"))
      extended = SameText(ini.ReadString(kSection, u"ExtendedMode", u""), u"True");
    FEMailRecipient = ini.ReadString(kSection, u"EMailRecipient", u"");
    FEMailSubject = ini.ReadString(kSection, u"EMailSubject", u"");
  }
  bool snapshotShown = false;
  if (!args.empty()) {
    const std::u16string& first = args[0];
    // Only the first argument counts: "/E" forces extended mode, and a snapshot file that loads
    // also opens in extended mode.
    if (SameText(first, u"/E")) {
      extended = true;
    } else if (SameText(ExtractFileExt(first), u".iinf") || SameText(ExtractFileExt(first), u".xinf")) {
      try {
        snapshotShown = frMain->LoadFromFile(first);
      } catch (const std::exception&) {
        snapshotShown = false;   // an unreadable snapshot: the normal start
      }
      if (snapshotShown) extended = true;
    }
  }
  resize(kDesignedWidth, extended ? kDesignedHeight : kOrdinaryHeight);
  SetMode(extended);
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  // LoadInfo runs only when no snapshot is shown. Its error is kept in FStartError so it can be
  // shown over the visible window rather than before it.
  if (!snapshotShown) {
    try {
      frMain->LoadInfo();
    } catch (const EPmError& e) {
      FStartError = e.Message();
    } catch (const std::exception& e) {
      FStartError = plat::Utf8ToUtf16(e.what());
    }
  }
}

TMainForm::~TMainForm() {
  if (qApp && FKeyFilter) qApp->removeEventFilter(FKeyFilter.get());
}

bool TMainForm::ExtendedMode() const { return frMain->ExtendedMode(); }

void TMainForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (FShown) return;
  FShown = true;
  // The frame is known once the window manager has decorated the window.
  QTimer::singleShot(0, this, [this] {
    const QSize border = frameGeometry().size() - geometry().size();
    FBorderSize = QSize(std::max(0, border.width()), std::max(0, border.height()));
    ApplySizeLimits();
    if (!FStartError.empty()) {
      std::u16string text;
      // Swapping empties FStartError before the box opens, so the error is shown once.
      std::swap(text, FStartError);
      ShowMessageBox(TMsgKind::Error, text);
    }
  });
}

void TMainForm::ApplySizeLimits() {
  // The limits are those of the outer size; Qt takes them for the client
  // area, so the frame is taken off the maximum width.
  const int maxWidth = kMaxOuterWidth - FBorderSize.width();
  if (ExtendedMode()) {
    setMinimumSize(kExtMinWidth, kExtMinHeight);
    // std::max keeps the maximum width at least the minimum on systems with a very wide frame;
    // e.g. a 16-pixel border gives 1184.
    setMaximumSize(std::max(kExtMinWidth, maxWidth), kExtMaxHeight);
  } else {
    setMinimumSize(kOrdinaryMinWidth, kOrdinaryHeight);
    // Minimum and maximum heights are equal, so the ordinary window cannot be resized vertically.
    setMaximumSize(std::max(kOrdinaryMinWidth, maxWidth), kOrdinaryHeight);
  }
}

void TMainForm::SetMode(bool extended) {
  frMain->SetExtendedMode(extended);
  btnLoad->setVisible(extended);
  miExtMode->setChecked(extended);
  setWindowIcon(ModeIcon(extended));
  ApplySizeLimits();
}

void TMainForm::WriteModeSetting(bool extended) {
  TIniFile ini(FIniFileName);
  ini.WriteString(kSection, u"ExtendedMode", extended ? u"True" : u"False");
}

void TMainForm::SwitchToExtMode() {
  // The menu action has already toggled its check mark; it is reset to the actual mode before any
  // early return.
  miExtMode->setChecked(ExtendedMode());
  if (ExtendedMode()) return;
  const int oldHeight = height(), newHeight = std::max(oldHeight, kExtMinHeight);
  // Keeps the vertical centre: at y 100, growing from 238 to 404 moves the top to 100 + 119 - 202
  // = 17.
  const int top = y() + oldHeight / 2 - newHeight / 2;
  SetMode(true);
  resize(width(), newHeight);
  move(x(), top);
  // The switch is complete before a failed write is reported.
  Guarded([&] { WriteModeSetting(true); });
}

void TMainForm::SwitchToOrgMode() {
  miExtMode->setChecked(ExtendedMode());
  if (!ExtendedMode()) return;
  const int oldHeight = height(), newHeight = kOrdinaryHeight;
  const int top = y() + oldHeight / 2 - newHeight / 2;
  SetMode(false);
  resize(width(), newHeight);
  move(x(), top);
  Guarded([&] { WriteModeSetting(false); });
}

void TMainForm::TypedKey(const QString& text) {
  if (text.size() != 1) return;
  const QChar c = text[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
  const char16_t up = static_cast<char16_t>(c.toUpper().unicode());
  // A letter that extends a prefix of kWord is kept; any other letter restarts the match with
  // itself, so a repeated first letter does not lose the sequence.
  std::u16string s = FCurrShortcut + up;
  const std::u16string_view word(kWord);
  FCurrShortcut = word.substr(0, s.size()) == s ? s : std::u16string(1, up);
  // Reaching the whole word clears the buffer and switches; SwitchToExtMode does nothing in
  // extended mode.
  if (FCurrShortcut == word) {
    FCurrShortcut.clear();
    SwitchToExtMode();
  }
}

void TMainForm::ShowServiceMenu() {
  pmServiceFuncs->popup(btnServiceFuncs->mapToGlobal(QPoint(0, btnServiceFuncs->height())));
}

void TMainForm::btnSaveClick() {
  QFileDialog dlg(this);
  dlg.setObjectName("dlgSaveInfo");
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setNameFilters(SnapshotFilters());
  dlg.setDefaultSuffix("iinf");
  // The suggested name carries the current date and time, and the ".iinf" default suffix is
  // appended when no extension is typed.
  dlg.selectFile("npValtorPlugIn " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm"));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  frMain->Info()->SaveToFile(U(dlg.selectedFiles().first()));
}

void TMainForm::btnLoadClick() {
  QFileDialog dlg(this);
  dlg.setObjectName("dlgOpenInfo");
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setNameFilters(SnapshotFilters());
  dlg.setDefaultSuffix("iinf");
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  frMain->LoadFromFile(U(dlg.selectedFiles().first()));
}

void TMainForm::btnCopyClick() {
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(Q(frMain->Info()->SaveAsXML(u"")));
}

void TMainForm::miWriteToHostsClick() {
  try {
    // Any failure of the direct write leads to a second attempt through RunElevated with the hosts
    // switch. The displayed hosts information is reloaded in both cases.
    WriteDomainToHosts();
  } catch (...) {
    RunElevated(cSwitchWriteHosts);
  }
  frMain->ReloadHostsInfo();
}

void TMainForm::miWriteToProxyOverrideClick() {
  // The write is refused while a process named iexplore.exe appears in the plug-in information.
  if (frMain->Info()->PlugInInfo()->FindFirstProcess(u"iexplore.exe")) {
    ShowMessageBox(TMsgKind::Information,
                   u"Запущен Internet Explorer. Приложение нужно закрыть и повторить попытку.");
    return;
  }
  try {
    WriteDomainToProxyOverride();
  } catch (...) {
    RunElevated(cSwitchWriteProxy);
  }
  frMain->ReloadProxyInfo();
}

}  // namespace pm
