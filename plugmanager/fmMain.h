// The plug-in manager's window: the pages, the buttons for snapshots, the
// service menu, the ordinary and the extended mode with their size limits,
// and the typed word that switches to the extended mode.
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QPushButton;
class QToolButton;

namespace pm {

class TMainFrame;

// The program's ini file: "ValtorPlugInManager.ini" in the executable's folder.
std::u16string ProgramIniFileName();

class TMainForm : public QWidget {
 public:
  // Window creation: reads the ini file (never writes it) and the arguments,
  // then shows a snapshot given as the first argument or inspects the live
  // system. An inspection error is shown once the window is up.
  TMainForm(const std::vector<std::u16string>& args, std::u16string iniFileName = ProgramIniFileName());
  ~TMainForm() override;

  void SwitchToExtMode();
  void SwitchToOrgMode();
  bool ExtendedMode() const;
  // Handles one typed key of the window (only letters count).
  void TypedKey(const QString& text);
  // Applies the size limits of the current mode.
  void ApplySizeLimits();
  QSize BorderSize() const { return FBorderSize; }

  const std::u16string& EMailRecipient() const { return FEMailRecipient; }
  const std::u16string& EMailSubject() const { return FEMailSubject; }
  const std::u16string& IniFileName() const { return FIniFileName; }

  TMainFrame* frMain;
  QWidget* pnlButtons;
  QPushButton *btnSave, *btnLoad, *btnCopy, *btnSend, *btnExit, *btnServiceFuncs;
  QToolButton* btnDropDown;
  QMenu* pmServiceFuncs;
  QAction *miWriteToHosts, *miWriteToProxyOverride, *miExtMode;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void SetMode(bool extended);
  void WriteModeSetting(bool extended);
  void ShowServiceMenu();
  void btnSaveClick();
  void btnLoadClick();
  void btnCopyClick();
  void miWriteToHostsClick();
  void miWriteToProxyOverrideClick();

  std::u16string FIniFileName;
  std::u16string FEMailRecipient, FEMailSubject;
  std::u16string FCurrShortcut;
  QSize FBorderSize;
  std::u16string FStartError;   // inspection error to show once the window is up
  bool FShown = false;
  std::unique_ptr<QObject> FKeyFilter;
};

}  // namespace pm
