/*
 * Shows a Qt dialog that collects SMTP settings, a subject and a note, and lists the log files
 * found under the plug-in's log folder, and then sends the mail. SendInfoByEMail fills the dialog
 * from the registry and the ini values and runs it. On acceptance it saves an ".xinf" snapshot
 * beside the plug-in, builds a TMailRequest from the fields, the HTML report and the ticked logs,
 * and stores the settings again only after a successful send. LogFileList and the list widget hold
 * the same files in reverse order, which CheckedLogFiles relies on. FChanging keeps the list's
 * check events from reacting to the form's own changes.
 */
#include "dlgSendEMail.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "PmGui.h"
#include "PmMail.h"
#include "PmRegistry.h"
#include "ServiceClasses.h"
#include "platform/platform.h"

namespace pm {

const char16_t* const cDefaultEMailSubject = u"ValtorPlugin Logs";
const char16_t* const cDefaultEMailRecipient = u"support@valtor.ru";
const char16_t* const cPlugInManagerKey = u"Software\\Valtor\\PlugInManager";

namespace {

constexpr size_t kStampLength = 24;   // "YYYY.MM.DD HH:NN:SS.ZZZ "

// Builds the fixed-width prefix from the file's modification time, with the nanoseconds cut down
// to milliseconds. Because every field is zero-padded, comparing the first kStampLength characters
// as text orders files by time.
std::u16string Stamp(const struct stat& st) {
  std::tm tm{};
  localtime_r(&st.st_mtim.tv_sec, &tm);
  char buf[64];  // room for any int the format could print
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d.%03ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, st.st_mtim.tv_nsec / 1000000);
  return plat::Utf8ToUtf16(buf);
}

std::u16string WithSeparator(std::u16string s) {
  // An empty string is left empty, so it never turns into the root "/".
  if (!s.empty() && s.back() != u'/' && s.back() != u'\\') s += u'/';
  return s;
}

// toInt alone would accept a sign, so the loop rejects any non-digit character; "080" gives 80,
// while "+25", "0" and "65536" are refused.
bool ValidPort(const QString& text, int* port) {
  bool ok = false;
  const int v = text.toInt(&ok);
  for (QChar c : text)
    if (!c.isDigit()) ok = false;
  if (!ok || v < 1 || v > 65535) return false;
  if (port) *port = v;
  return true;
}

QLineEdit* AddEdit(QWidget* parent, QGridLayout* grid, int row, const char* name, const char* caption) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  auto* l = new QLabel(QString::fromUtf8(caption), parent);
  l->setBuddy(e);
  grid->addWidget(l, row, 0);
  grid->addWidget(e, row, 1);
  return e;
}

}  // namespace

TSendEMailForm::TSendEMailForm(QWidget* owner, bool extendedMode) : QDialog(owner), FExtendedMode(extendedMode) {
  setObjectName("TSendEMailForm");
  setWindowTitle(QString::fromUtf8("Отправить по почте"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  resize(630, 403);
  auto* smtp = new QGroupBox(QString::fromUtf8("Настройки SMTP"), this);
  auto* g = new QGridLayout(smtp);
  edServerHost = AddEdit(smtp, g, 0, "edServerHost", "Адрес сервера:");
  edPort = AddEdit(smtp, g, 1, "edPort", "Порт:");
  edUserName = AddEdit(smtp, g, 2, "edUserName", "Почтовый ящик:");
  edPassword = AddEdit(smtp, g, 3, "edPassword", "Пароль:");
  edPassword->setEchoMode(QLineEdit::Password);
  auto* subj = new QGroupBox(QString::fromUtf8("Тема письма"), this);
  edEMailSubject = new QLineEdit(subj);
  edEMailSubject->setObjectName("edEMailSubject");
  edEMailSubject->setAccessibleName(subj->title());
  (new QVBoxLayout(subj))->addWidget(edEMailSubject);
  auto* notes = new QGroupBox(QString::fromUtf8("Примечания"), this);
  memEMailBody = new QPlainTextEdit(notes);
  memEMailBody->setObjectName("memEMailBody");
  memEMailBody->setAccessibleName(notes->title());
  (new QVBoxLayout(notes))->addWidget(memEMailBody);
  auto* logs = new QGroupBox(QString::fromUtf8("Файлы журнала"), this);
  lbxLogFiles = new QListWidget(logs);
  lbxLogFiles->setObjectName("lbxLogFiles");
  lbxLogFiles->setAccessibleName(logs->title());
  lbxLogFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  (new QVBoxLayout(logs))->addWidget(lbxLogFiles);
  btnSend = new QPushButton(QString::fromUtf8("Отправить"), this);
  btnSend->setObjectName("btnSend");
  btnSend->setDefault(true);
  btnCancel = new QPushButton(QString::fromUtf8("Отмена"), this);
  btnCancel->setObjectName("btnCancel");
  connect(btnSend, &QPushButton::clicked, this, &TSendEMailForm::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(lbxLogFiles, &QListWidget::itemChanged, this, [this](QListWidgetItem* i) { lbxLogFilesChangeCheck(i); });

  auto* left = new QVBoxLayout;
  left->addWidget(smtp);
  left->addWidget(subj);
  left->addWidget(notes, 1);
  auto* top = new QHBoxLayout;
  top->addLayout(left, 1);
  top->addWidget(logs, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSend);
  buttons->addWidget(btnCancel);
  auto* v = new QVBoxLayout(this);
  v->addLayout(top, 1);
  v->addLayout(buttons);
}

// Clearing here means the typed password is wiped when the dialog is destroyed as well as after a
// send.
TSendEMailForm::~TSendEMailForm() {
  // The password leaves no copy in the edit.
  edPassword->clear();
}

void TSendEMailForm::showEvent(QShowEvent* e) {
  setWindowIcon(ModeIcon(FExtendedMode));
  QDialog::showEvent(e);
  // The outer size is at least 640 x 345, with no maximum.
  const QSize frame = frameGeometry().size() - geometry().size();
  // Qt sets the minimum for the client area, so the frame is taken off; with a 10 x 30 frame the
  // minimum becomes 630 x 315.
  setMinimumSize(std::max(0, 640 - frame.width()), std::max(0, 345 - frame.height()));
}

// Recurses into sub-folders and appends "stamp + path" for each ".log" file. An iteration error
// ends the scan of that folder quietly.
void TSendEMailForm::AddFolder(const std::u16string& folder, std::vector<std::u16string>& list) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string native = plat::Utf16ToUtf8(folder);
  if (!fs::is_directory(native, ec)) return;
  for (fs::directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec)) {
    // A link to a folder is not followed: a loop would never end.
    const fs::file_status ls = it->symlink_status(ec);
    if (ec) continue;
    const std::u16string path = plat::Utf8ToUtf16(it->path().string());
    if (fs::is_directory(ls)) {
      AddFolder(WithSeparator(path), list);
    } else if (SameText(ExtractFileExt(path), u".log")) {
      struct stat st {};
      // stat follows links, so a link named like a log is listed only when it leads to a regular
      // file.
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      list.push_back(Stamp(st) + path);
    }
  }
}

// An empty fromPath starts a new list from the log folder and ends by sorting and filling the
// widget. A non-empty fromPath only appends that folder's files to LogFileList.
void TSendEMailForm::LoadLogFileList(TLogInfo* logInfo, const std::u16string& fromPath) {
  std::u16string folder;
  if (fromPath.empty()) {
    if (logInfo) folder = logInfo->FActualLogPath;
    LogFileList.clear();
    lbxLogFiles->clear();
  } else {
    folder = WithSeparator(fromPath);
  }
  if (!logInfo || !FolderExists(folder)) return;
  AddFolder(folder, LogFileList);
  if (!fromPath.empty()) return;
  // The mirror that file virtualisation keeps for folders under these.
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramData", "WinDir"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    const std::u16string base = WithSeparator(plat::Utf8ToUtf16(value));
    if (!StartsText(base, folder)) continue;
    const char* local = std::getenv("LocalAppData");
    if (local && *local) {
      std::u16string trimmed = base.substr(0, base.size() - 1);
      const std::u16string last = ExtractFileName(trimmed);
      AddFolder(WithSeparator(plat::Utf8ToUtf16(local)) + u"VirtualStore/" + last + u"/" + folder.substr(base.size()),
                LogFileList);
    }
    break;
  }
  // Sorted by stamp, then by path ignoring letter case, so that the unique step below removes
  // exact duplicates, such as a folder scanned twice.
  std::sort(LogFileList.begin(), LogFileList.end(), [](const std::u16string& a, const std::u16string& b) {
    const int c = a.compare(0, kStampLength, b, 0, kStampLength);
    if (c != 0) return c < 0;
    return UpperCase(std::u16string_view(a).substr(kStampLength)) < UpperCase(std::u16string_view(b).substr(kStampLength));
  });
  LogFileList.erase(std::unique(LogFileList.begin(), LogFileList.end()), LogFileList.end());
  // Adding items and setting their check state emits itemChanged; the flag stops
  // lbxLogFilesChangeCheck from acting on it.
  FChanging = true;
  // Filled from the end, so the newest file is row 0 and is the only one ticked, since count() is
  // 1 right after it is added.
  for (auto it = LogFileList.rbegin(); it != LogFileList.rend(); ++it) {
    auto* item = new QListWidgetItem(Q(ExtractFileName(it->substr(kStampLength))), lbxLogFiles);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(lbxLogFiles->count() == 1 ? Qt::Checked : Qt::Unchecked);
    item->setToolTip(Q(it->substr(kStampLength)));
  }
  FChanging = false;
}

void TSendEMailForm::lbxLogFilesChangeCheck(QListWidgetItem* item) {
  // Ticking a selected line applies the same state to every selected line. The flag keeps the
  // changes made here from starting the handler again.
  if (FChanging || !item->isSelected()) return;
  FChanging = true;
  for (QListWidgetItem* other : lbxLogFiles->selectedItems())
    if (other != item) other->setCheckState(item->checkState());
  FChanging = false;
}

std::vector<std::u16string> TSendEMailForm::CheckedLogFiles() const {
  std::vector<std::u16string> out;
  const int n = static_cast<int>(LogFileList.size());
  for (int k = 0; k < lbxLogFiles->count() && k < n; ++k)
    if (lbxLogFiles->item(k)->checkState() == Qt::Checked) out.push_back(LogFileList[n - 1 - k].substr(kStampLength));
  return out;
}

// The first missing or invalid field decides the warning; line breaks are checked only once all
// required fields are filled in.
bool TSendEMailForm::FormCloseQuery() {
  const char* problem = nullptr;
  if (edServerHost->text().isEmpty())
    problem = "Не задан адрес SMTP-сервера";
  else if (edPort->text().isEmpty())
    problem = "Не задан порт SMTP-сервера";
  else if (!ValidPort(edPort->text(), nullptr))
    problem = "Некорректное значение порта SMTP-сервера";
  else if (edUserName->text().isEmpty())
    problem = "Не определён почтовый ящик";
  else if (edPassword->text().isEmpty())
    problem = "Не введён пароль";
  else
    for (QLineEdit* e : {edServerHost, edUserName, edEMailSubject})
      if (HasLineBreak(U(e->text()))) problem = "Поле не может содержать перевод строки.";
  if (!problem) return true;
  ShowMessageBox(TMsgKind::Warning, plat::Utf8ToUtf16(problem));
  return false;
}

void TSendEMailForm::accept() {
  // Keeps the dialog open while any check fails.
  if (FormCloseQuery()) QDialog::accept();
}

void SendInfoByEMail(TCompositeInfo* info, bool extendedMode, const std::u16string& iniRecipients,
                     const std::u16string& iniSubject, QWidget* owner) {
  if (!info) return;
  TSendEMailForm dlg(owner, extendedMode);
  {
    TRegistry reg(TRegRoot::CurrentUser);
    if (reg.OpenKeyReadOnly(cPlugInManagerKey)) {
      dlg.edServerHost->setText(Q(reg.ReadString(u"SMTPHost")));
      dlg.edPort->setText(Q(reg.ReadString(u"SMTPPort")));
      dlg.edUserName->setText(Q(reg.ReadString(u"SMTPUserName")));
      dlg.edEMailSubject->setText(Q(reg.ReadString(u"EMailSubject")));
    }
  }
  if (dlg.edEMailSubject->text().isEmpty())
    dlg.edEMailSubject->setText(Q(iniSubject.empty() ? std::u16string(cDefaultEMailSubject) : iniSubject));
  dlg.LoadLogFileList(info->LogInfo(), u"");
  if (dlg.exec() != QDialog::Accepted) return;

  std::vector<std::u16string> recipients = SplitRecipients(iniRecipients);
  // The recipients are checked only after the dialog closes, so the error is raised as an
  // exception rather than shown as a warning.
  if (HasLineBreak(iniRecipients)) throw EPmError(u"Поле не может содержать перевод строки.");
  if (recipients.empty()) recipients.push_back(cDefaultEMailRecipient);

  const std::u16string& plugInPath = info->PlugInInfo()->FPlugInPath;
  if (plugInPath.empty()) throw EPmError(u"Плагин не зарегистрирован");
  const std::u16string snapshot = ChangeFileExt(plugInPath, u".xinf");
  // The snapshot is written before the send and is always the first attachment.
  info->SaveToFile(snapshot);

  TMailRequest request;
  request.Host = U(dlg.edServerHost->text());
  int port = 25;
  // The dialog already validated the port, so 25 is used only if the text changed afterwards.
  ValidPort(dlg.edPort->text(), &port);
  request.Port = port;
  request.Mailbox = U(dlg.edUserName->text());
  request.Password = dlg.edPassword->text().toStdString();
  // The password remains only in the request.
  dlg.edPassword->clear();
  request.Recipients = recipients;
  request.Subject = U(dlg.edEMailSubject->text());
  request.HtmlBody = plat::Utf16ToAnsi(info->SaveAsHTML(U(dlg.memEMailBody->toPlainText())));
  request.Attachments.push_back(snapshot);
  for (const auto& f : dlg.CheckedLogFiles()) request.Attachments.push_back(f);

  std::u16string error = SendMail(request);
  if (error.empty()) {
    // Settings are stored only after a successful send, and a failure to store them is reported
    // like a send error. The subject is kept only when it differs from the default.
    try {
      TRegistry reg(TRegRoot::CurrentUser);
      if (!reg.OpenKey(cPlugInManagerKey, true)) throw ERegistryException(u"Software\\Valtor\\PlugInManager");
      reg.WriteString(u"SMTPHost", request.Host);
      reg.WriteString(u"SMTPPort", U(dlg.edPort->text()));
      reg.WriteString(u"SMTPUserName", request.Mailbox);
      if (request.Subject != cDefaultEMailSubject) reg.WriteString(u"EMailSubject", request.Subject);
    } catch (const EPmError& e) {
      error = e.Message();
    }
  }
  if (!error.empty()) ShowMessageBox(TMsgKind::Error, u"Ошибка отправки почты: " + error);
}

}  // namespace pm
