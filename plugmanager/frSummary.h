// The summary page: where the plug-in is, its version, the hosts entry and
// the proxy exception, and its logging switch and patterns.
#pragma once

#include <QWidget>

#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace pm {

class TCompositeInfo;

class TSummaryInfoFrame : public QWidget {
 public:
  explicit TSummaryInfoFrame(QWidget* parent);
  void Load(TCompositeInfo* info);
  void UpdateHostsLabel();
  void UpdateProxyLabel();

  QGroupBox *gbxPlugInInfo, *gbxLogging;
  QLabel *lblPlugInPath, *lblVersion, *lblDomainInHosts, *lblDomainInProxyOverride;
  QPushButton* btnOpenPlugInDir;
  QCheckBox* chbEnabled;
  QLabel *lblLogFilePath, *lblLogFileName, *lblActualLogPath;
  QPushButton *btnChangeLogFile, *btnOpenLogDir;

 private:
  void UpdateLogLabels(bool path, bool name);
  void chbEnabledChange(bool checked);
  void btnChangeLogFileClick();

  TCompositeInfo* FInfo = nullptr;
  std::u16string FPlugInDir;
  bool FLoading = false;
};

}  // namespace pm
