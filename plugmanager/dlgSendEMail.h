// Sending the snapshot, the HTML report and the plug-in's log files by
// e-mail: the dialog that asks for the server, the mailbox, the subject and
// a note and lists the log files, and the send itself.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;

namespace pm {

class TCompositeInfo;
class TLogInfo;

extern const char16_t* const cDefaultEMailSubject;     // "ValtorPlugin Logs"
extern const char16_t* const cDefaultEMailRecipient;
extern const char16_t* const cPlugInManagerKey;        // "Software\Valtor\PlugInManager"

class TSendEMailForm : public QDialog {
 public:
  TSendEMailForm(QWidget* owner, bool extendedMode);
  ~TSendEMailForm() override;

  // Lists the log files (".log" in any letter case) of the log folder and
  // its sub-folders, and of its VirtualStore mirror, newest first.
  void LoadLogFileList(TLogInfo* logInfo, const std::u16string& fromPath);
  // The checks made before the dialog closes with OK; false after a warning.
  bool FormCloseQuery();
  // Full paths of the ticked lines, in list order.
  std::vector<std::u16string> CheckedLogFiles() const;

  QLineEdit *edServerHost, *edPort, *edUserName, *edPassword, *edEMailSubject;
  QPlainTextEdit* memEMailBody;
  QListWidget* lbxLogFiles;
  QPushButton *btnSend, *btnCancel;
  bool FExtendedMode;
  // "YYYY.MM.DD HH:NN:SS.ZZZ <full path>", sorted.
  std::vector<std::u16string> LogFileList;

  void accept() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void AddFolder(const std::u16string& folder, std::vector<std::u16string>& list);
  void lbxLogFilesChangeCheck(QListWidgetItem* item);
  bool FChanging = false;
};

// The whole send: dialog, snapshot beside the plug-in, message, settings.
// iniRecipients and iniSubject come from the program's ini file.
void SendInfoByEMail(TCompositeInfo* info, bool extendedMode, const std::u16string& iniRecipients,
                     const std::u16string& iniSubject, QWidget* owner);

}  // namespace pm
