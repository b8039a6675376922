// The logging page: the plug-in's logging switch, the folder and file-name
// patterns with their actual folder, and the hint about the variables.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace pm {

class TLogInfo;

class TLoggingFrame : public QWidget {
 public:
  explicit TLoggingFrame(QWidget* parent);
  void Load(TLogInfo* info);

  QCheckBox* chbEnabled;
  QLineEdit *edLogFilePath, *edLogFileName, *edActualLogPath;
  QPushButton *btnApply, *btnOpenFolder;
  QPlainTextEdit* memFileNameHint;
  QLabel* lblChangeHistory;
  QListWidget* lbxChangeHistory;

 private:
  void chbEnabledChange(bool checked);
  void edLogFileChangeTracking();
  void btnApplyClick();

  TLogInfo* FLogInfo = nullptr;
  bool FLoading = false;
};

}  // namespace pm
