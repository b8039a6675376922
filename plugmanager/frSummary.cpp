/*
 * The summary page of the ordinary mode. One group shows the plug-in's path, version, hosts entry
 * and proxy-exception state; the other shows the logging state with its folder and file name. Load
 * takes the whole TCompositeInfo and reads its plug-in, settings and log parts. The check box and
 * the change dialog write to the log part and save it. FLoading is set while Load fills the
 * widgets, so the check box handler does not write to the model.
 */
#include "frSummary.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "LogFileName.h"
#include "PmGui.h"
#include "ServiceClasses.h"

namespace pm {

namespace {
QLabel* NewLabel(QWidget* parent, const char* name, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(name);
  MakeClippingLabel(l);
  return l;
}
QPushButton* NewButton(QWidget* parent, const char* name, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  return b;
}
}  // namespace

TSummaryInfoFrame::TSummaryInfoFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("frSummaryInfo");
  gbxPlugInInfo = new QGroupBox(QString::fromUtf8("Информация"), this);
  gbxPlugInInfo->setObjectName("gbxPlugInInfo");
  lblPlugInPath = NewLabel(gbxPlugInInfo, "lblPlugInPath", "Путь к плагину: ");
  lblVersion = NewLabel(gbxPlugInInfo, "lblVersion", "Версия: ");
  lblDomainInHosts = NewLabel(gbxPlugInInfo, "lblDomainInHosts", "Запись в Hosts: ");
  lblDomainInProxyOverride =
      NewLabel(gbxPlugInInfo, "lblDomainInProxyOverride", "Домен плагина в исключениях прокси-сервера: ");
  btnOpenPlugInDir = NewButton(gbxPlugInInfo, "btnOpenPlugInDir", "Открыть папку");
  // Both open-folder buttons and the change button stay disabled until Load finds a folder or a
  // registered plug-in.
  btnOpenPlugInDir->setEnabled(false);
  auto* v1 = new QVBoxLayout(gbxPlugInInfo);
  v1->setSpacing(2);
  for (QWidget* w : {static_cast<QWidget*>(lblPlugInPath), static_cast<QWidget*>(lblVersion),
                     static_cast<QWidget*>(lblDomainInHosts), static_cast<QWidget*>(lblDomainInProxyOverride)})
    v1->addWidget(w);
  v1->addStretch();
  auto* h1 = new QHBoxLayout;
  h1->addStretch();
  h1->addWidget(btnOpenPlugInDir);
  v1->addLayout(h1);

  gbxLogging = new QGroupBox(QString::fromUtf8("Журналирование"), this);
  gbxLogging->setObjectName("gbxLogging");
  chbEnabled = new QCheckBox(QString::fromUtf8("Включено"), gbxLogging);
  chbEnabled->setObjectName("chbEnabled");
  lblLogFilePath = NewLabel(gbxLogging, "lblLogFilePath", "Путь к файлам:");
  lblLogFileName = NewLabel(gbxLogging, "lblLogFileName", "Имя файла:");
  lblActualLogPath = NewLabel(gbxLogging, "lblActualLogPath", "Фактический путь:");
  btnChangeLogFile = NewButton(gbxLogging, "btnChangeLogFile", "Изменить");
  btnOpenLogDir = NewButton(gbxLogging, "btnOpenLogDir", "Открыть папку");
  btnOpenLogDir->setEnabled(false);
  btnChangeLogFile->setEnabled(false);
  auto* v2 = new QVBoxLayout(gbxLogging);
  v2->setSpacing(2);
  for (QWidget* w : {static_cast<QWidget*>(chbEnabled), static_cast<QWidget*>(lblLogFilePath),
                     static_cast<QWidget*>(lblLogFileName), static_cast<QWidget*>(lblActualLogPath)})
    v2->addWidget(w);
  v2->addStretch();
  auto* h2 = new QHBoxLayout;
  h2->addStretch();
  h2->addWidget(btnChangeLogFile);
  h2->addWidget(btnOpenLogDir);
  v2->addLayout(h2);

  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(4, 4, 4, 4);
  h->addWidget(gbxPlugInInfo, 1);
  h->addWidget(gbxLogging, 1);

  connect(chbEnabled, &QCheckBox::toggled, this, [this](bool on) { Guarded([&] { chbEnabledChange(on); }); });
  connect(btnChangeLogFile, &QPushButton::clicked, this, [this] { Guarded([&] { btnChangeLogFileClick(); }); });
  // FPlugInDir stays empty until a registered plug-in is loaded, and the button is disabled while
  // it is empty.
  connect(btnOpenPlugInDir, &QPushButton::clicked, this, [this] { Guarded([&] { OpenInExplorer(FPlugInDir); }); });
  connect(btnOpenLogDir, &QPushButton::clicked, this, [this] {
    Guarded([&] {
      if (FInfo) OpenInExplorer(FInfo->LogInfo()->FActualLogPath);
    });
  });
}

// info must not be null: unlike the update methods, Load dereferences it at once.
void TSummaryInfoFrame::Load(TCompositeInfo* info) {
  FInfo = info;
  TPlugInInfo* p = info->PlugInInfo();
  FLoading = true;
  // The guard clears FLoading on every exit from Load, including a throw, so the check box handler
  // is not left muted.
  struct Reset {
    bool& f;
    ~Reset() { f = false; }
  } reset{FLoading};
  if (!p->FPlugInPath.empty()) {
    lblPlugInPath->setStyleSheet(QString());
    lblPlugInPath->setText(Q(u"Путь к плагину: " + p->FPlugInPath));
    lblVersion->setText(Q(u"Версия: " + p->FVersion));
    FPlugInDir = ExtractFilePath(p->FPlugInPath);
    btnOpenPlugInDir->setEnabled(FolderExists(FPlugInDir));
    UpdateHostsLabel();
    UpdateProxyLabel();
    chbEnabled->setEnabled(true);
    // FLoading is set, so this toggle does not write to the model; the change button is set from
    // the box directly.
    chbEnabled->setChecked(info->LogInfo()->FEnabled);
    btnChangeLogFile->setEnabled(chbEnabled->isChecked());
    UpdateLogLabels(true, true);
  } else {
    lblPlugInPath->setText(QString::fromUtf8("Плагин не зарегистрирован"));
    lblPlugInPath->setStyleSheet("color: #c00000;");
    lblVersion->setText(QString());
    FPlugInDir.clear();
    btnOpenPlugInDir->setEnabled(false);
    btnChangeLogFile->setEnabled(false);
    chbEnabled->setEnabled(false);
    UpdateHostsLabel();
    UpdateProxyLabel();
  }
}

void TSummaryInfoFrame::UpdateHostsLabel() {
  if (!FInfo) return;
  lblDomainInHosts->setText(Q(std::u16string(u"Запись в Hosts: ") +
                              (FInfo->PlugInInfo()->FDomainInHosts ? u"Есть" : u"Нет")));
}

void TSummaryInfoFrame::UpdateProxyLabel() {
  if (!FInfo) return;
  lblDomainInProxyOverride->setText(
      Q(std::u16string(u"Домен плагина в исключениях прокси-сервера: ") +
        (FInfo->ActiveXSettings()->FPlugInHostInProxyOverride ? u"Да" : u"Нет")));
}

// path refreshes the folder label, the actual folder and its open button; name refreshes only the
// file-name label. FInfo must be set.
void TSummaryInfoFrame::UpdateLogLabels(bool path, bool name) {
  TLogInfo* log = FInfo->LogInfo();
  if (path) {
    lblLogFilePath->setText(Q(u"Путь к файлам: " + log->FLogFilePath));
    lblActualLogPath->setText(Q(u"Фактический путь: " + log->FActualLogPath));
    btnOpenLogDir->setEnabled(FolderExists(log->FActualLogPath));
  }
  if (name) lblLogFileName->setText(Q(u"Имя файла: " + log->FLogFileName));
}

void TSummaryInfoFrame::chbEnabledChange(bool checked) {
  btnChangeLogFile->setEnabled(checked);
  if (FLoading || !FInfo) return;
  TLogInfo* log = FInfo->LogInfo();
  // Emptiness is noted before SetEnabled, and only the labels whose field was empty are refreshed.
  // Example: with the folder set and the name empty, the call is UpdateLogLabels(false, true), so
  // only the name label changes.
  const bool pathWasEmpty = log->FLogFilePath.empty(), nameWasEmpty = log->FLogFileName.empty();
  log->SetEnabled(checked);
  UpdateLogLabels(pathWasEmpty, nameWasEmpty);
  log->Save(false);
}

void TSummaryInfoFrame::btnChangeLogFileClick() {
  if (!FInfo) return;
  TLogInfo* log = FInfo->LogInfo();
  // The dialog is modal over the main window; any result other than Accepted leaves the model and
  // labels untouched.
  TLogFileNameForm dlg(window());
  dlg.edLogFilePath->setText(Q(log->FLogFilePath));
  dlg.edLogFileName->setText(Q(log->FLogFileName));
  if (dlg.exec() != QDialog::Accepted) return;
  // The folder is set before the name, and the labels are read only after both.
  log->SetLogFilePath(U(dlg.edLogFilePath->text()));
  log->SetLogFileName(U(dlg.edLogFileName->text()));
  UpdateLogLabels(true, true);
  log->Save(true);
}

}  // namespace pm
