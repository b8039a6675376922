/*
 * Connects the model to Qt. InstallQtMessageBoxes puts a QMessageBox-based handler behind
 * ShowMessageBox, and ShowErrorBox routes exceptions through that same service. OpenInExplorer
 * calls a replaceable hook held in a function-local static, or else the desktop's handler for
 * local file URLs. The remaining helpers pick the mode icon, test folders and let labels shrink.
 */
#include "PmGui.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QSizePolicy>
#include <QUrl>
#include <QWidget>

#include <filesystem>

#include "platform/platform.h"

namespace pm {

namespace {
TOpenFolderHook& OpenHook() {
  static TOpenFolderHook hook;
  return hook;
}
}  // namespace

void ShowErrorBox(const std::exception& e) {
  // EPmError supplies its UTF-16 message directly; any other exception's what() is converted from
  // UTF-8.
  if (auto* pe = dynamic_cast<const EPmError*>(&e))
    ShowMessageBox(TMsgKind::Error, pe->Message());
  else
    ShowMessageBox(TMsgKind::Error, plat::Utf8ToUtf16(e.what()));
}

void InstallQtMessageBoxes() {
  SetMessageHandler([](TMsgKind kind, std::u16string_view text) {
    // With no active window the parent is null and the box is top-level.
    QWidget* parent = QApplication::activeWindow();
    QMessageBox box(parent);
    box.setObjectName("MessageBox");
    box.setWindowTitle("Valtor PlugIn Manager");
    box.setText(Q(text));
    switch (kind) {
      case TMsgKind::Information: box.setIcon(QMessageBox::Information); break;
      case TMsgKind::Warning: box.setIcon(QMessageBox::Warning); break;
      case TMsgKind::Error: box.setIcon(QMessageBox::Critical); break;
      case TMsgKind::Confirmation: box.setIcon(QMessageBox::Question); break;
    }
    if (kind == TMsgKind::Confirmation) {
      QPushButton* yes = box.addButton("Да", QMessageBox::YesRole);
      QPushButton* no = box.addButton("Нет", QMessageBox::NoRole);
      // With No as the escape button, Esc or closing the box reports No as clicked, so only an
      // explicit Yes returns Yes.
      box.setDefaultButton(yes);
      box.setEscapeButton(no);
      box.exec();
      return box.clickedButton() == yes ? TMsgResult::Yes : TMsgResult::No;
    }
    box.addButton("OK", QMessageBox::AcceptRole);
    box.exec();
    return TMsgResult::OK;
  });
}

QIcon ModeIcon(bool extended) {
  return QIcon(extended ? ":/icons/ExtendedModeIcon.png" : ":/icons/CommonModeIcon.png");
}

bool FolderExists(const std::u16string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code overload does not throw; errors and non-folders give false.
  return std::filesystem::is_directory(plat::Utf16ToUtf8(path), ec);
}

void SetOpenInExplorerHook(TOpenFolderHook hook) { OpenHook() = std::move(hook); }

void OpenInExplorer(const std::u16string& folder) {
  if (OpenHook()) {
    OpenHook()(folder);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
}

void MakeClippingLabel(QWidget* label) {
  // An Ignored horizontal policy lets layouts shrink the label below its text width, clipping it;
  // the vertical policy is kept.
  label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
  label->setMinimumWidth(1);
}

}  // namespace pm
