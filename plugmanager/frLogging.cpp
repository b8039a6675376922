/*
 * Edits the model's logging settings. Load fills the widgets from a TLogInfo and keeps a pointer
 * to it. The check box writes the enabled state back at once, while the two pattern edits reach
 * the model only through Apply. FLoading is set while the code itself fills widgets, so the change
 * handlers do not take that for the user's edit. Each handler runs inside Guarded.
 */
#include "frLogging.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "LogFileName.h"
#include "PmGui.h"
#include "ServiceClasses.h"

namespace pm {

TLoggingFrame::TLoggingFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("frLogging");
  chbEnabled = new QCheckBox(QString::fromUtf8("Включено"), this);
  chbEnabled->setObjectName("chbEnabled");
  // Pairs an edit with a caption label as its buddy, so the label's mnemonic focuses the edit;
  // both are returned for the grid.
  auto edit = [this](const char* name, const char* labelName, const char* caption) {
    auto* e = new QLineEdit(this);
    e->setObjectName(name);
    auto* l = new QLabel(QString::fromUtf8(caption), this);
    l->setObjectName(labelName);
    l->setBuddy(e);
    return std::make_pair(l, e);
  };
  auto [lblPath, path] = edit("edLogFilePath", "lblLogFilePath", "Путь к файлам:");
  auto [lblName, name] = edit("edLogFileName", "lblLogFileName", "Имя файла:");
  auto [lblActual, actual] = edit("edActualLogPath", "lblActualLogPath", "Фактический путь:");
  edLogFilePath = path;
  edLogFileName = name;
  edActualLogPath = actual;
  // The pattern edits stay disabled until a loaded model or the check box enables them; the actual
  // path can only be read, not typed.
  edLogFilePath->setEnabled(false);
  edLogFileName->setEnabled(false);
  edActualLogPath->setReadOnly(true);
  btnApply = new QPushButton(QString::fromUtf8("Применить"), this);
  btnApply->setObjectName("btnApply");
  // Only edLogFileChangeTracking enables Apply, once an edit differs from the model.
  btnApply->setEnabled(false);
  btnOpenFolder = new QPushButton(QString::fromUtf8("Открыть папку"), this);
  btnOpenFolder->setObjectName("btnOpenFolder");
  btnOpenFolder->setEnabled(false);
  memFileNameHint = new QPlainTextEdit(this);
  memFileNameHint->setObjectName("memFileNameHint");
  memFileNameHint->setPlainText(LogFileNameHint());
  memFileNameHint->setEnabled(false);
  lblChangeHistory = new QLabel(QString::fromUtf8("История изменений имени файла:"), this);
  lblChangeHistory->setObjectName("lblChangeHistory");
  lbxChangeHistory = new QListWidget(this);
  lbxChangeHistory->setObjectName("lbxChangeHistory");
  lblChangeHistory->setBuddy(lbxChangeHistory);
  // The change-history caption and list are created hidden, and nothing here shows them.
  lblChangeHistory->hide();
  lbxChangeHistory->hide();

  auto* grid = new QGridLayout;
  grid->addWidget(chbEnabled, 0, 0, 1, 3);
  grid->addWidget(lblPath, 1, 0);
  grid->addWidget(edLogFilePath, 1, 1);
  grid->addWidget(btnApply, 1, 2);
  grid->addWidget(lblName, 2, 0);
  grid->addWidget(edLogFileName, 2, 1);
  grid->addWidget(lblActual, 3, 0);
  grid->addWidget(edActualLogPath, 3, 1);
  grid->addWidget(btnOpenFolder, 3, 2);
  auto* v = new QVBoxLayout(this);
  v->addLayout(grid);
  v->addWidget(memFileNameHint, 1);
  v->addWidget(lblChangeHistory);
  v->addWidget(lbxChangeHistory);

  connect(chbEnabled, &QCheckBox::toggled, this, [this](bool on) { Guarded([&] { chbEnabledChange(on); }); });
  for (QLineEdit* e : {edLogFilePath, edLogFileName})
    connect(e, &QLineEdit::textChanged, this, [this] { Guarded([&] { edLogFileChangeTracking(); }); });
  connect(btnApply, &QPushButton::clicked, this, [this] { Guarded([&] { btnApplyClick(); }); });
  connect(btnOpenFolder, &QPushButton::clicked, this, [this] {
    Guarded([&] {
      if (FLogInfo) OpenInExplorer(FLogInfo->FActualLogPath);
    });
  });
}

// A null info leaves the widgets showing their old contents, but the stored pointer is cleared, so
// the handlers do nothing.
void TLoggingFrame::Load(TLogInfo* info) {
  FLogInfo = info;
  if (!info) return;
  // The context menu is attached once per edit, and only where no other context-menu policy was
  // set.
  for (QLineEdit* e : {edLogFilePath, edLogFileName})
    if (!TLogFileNameMenu::HasMenu(e) && e->contextMenuPolicy() == Qt::DefaultContextMenu)
      TLogFileNameMenu::CreateFor(e);
  // setChecked and setText raise toggled and textChanged; with FLoading set, the handlers neither
  // write to the model nor enable Apply.
  FLoading = true;
  chbEnabled->setChecked(info->FEnabled);
  edLogFilePath->setEnabled(info->FEnabled);
  edLogFileName->setEnabled(info->FEnabled);
  edLogFilePath->setText(Q(info->FLogFilePath));
  edLogFileName->setText(Q(info->FLogFileName));
  edActualLogPath->setText(Q(info->FActualLogPath));
  btnOpenFolder->setEnabled(FolderExists(info->FActualLogPath));
  btnApply->setEnabled(false);
  FLoading = false;
}

// The edits follow the box even while loading; only a change made by the user reaches the model.
void TLoggingFrame::chbEnabledChange(bool checked) {
  edLogFilePath->setEnabled(checked);
  edLogFileName->setEnabled(checked);
  if (FLoading || !FLogInfo) return;
  FLogInfo->SetEnabled(checked);
  FLoading = true;   // filling the edits is no edit of the user's
  // Only empty edits are filled from the model, so text the user typed but has not applied stays.
  if (edLogFilePath->text().isEmpty()) edLogFilePath->setText(Q(FLogInfo->FLogFilePath));
  if (edLogFileName->text().isEmpty()) edLogFileName->setText(Q(FLogInfo->FLogFileName));
  if (edActualLogPath->text().isEmpty()) edActualLogPath->setText(Q(FLogInfo->FActualLogPath));
  FLoading = false;
  FLogInfo->Save(false);
}

// Apply becomes available when either pattern differs from the model under SameText; typing the
// stored value back disables it again.
void TLoggingFrame::edLogFileChangeTracking() {
  if (FLoading || !FLogInfo) return;
  btnApply->setEnabled(!SameText(U(edLogFileName->text()), FLogInfo->FLogFileName) ||
                       !SameText(U(edLogFilePath->text()), FLogInfo->FLogFilePath));
}

void TLoggingFrame::btnApplyClick() {
  if (!FLogInfo) return;
  // The actual path is read after both setters, so it shows the new folder and name together.
  FLogInfo->SetLogFilePath(U(edLogFilePath->text()));
  FLogInfo->SetLogFileName(U(edLogFileName->text()));
  edActualLogPath->setText(Q(FLogInfo->FActualLogPath));
  btnOpenFolder->setEnabled(FolderExists(FLogInfo->FActualLogPath));
  btnApply->setEnabled(false);
  FLogInfo->Save(true);
}

}  // namespace pm
