// The plug-in page: path, version, hosts entry and the processes that have
// the plug-in loaded, which can be ended.
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace pm {

class TPlugInInfo;
class TProcessInfo;

class TPlugInInfoFrame : public QWidget {
 public:
  explicit TPlugInInfoFrame(QWidget* parent);
  // live: the processes are this machine's and may be ended; processes of a
  // loaded snapshot are only shown.
  void Load(TPlugInInfo* plugIn, bool live);
  void UpdateHostsLabel();

  QLabel *lblPlugInPath, *lblVersion, *lblDomainInHosts, *lblProcessList;
  QListWidget* lbxProcessList;
  QPushButton *btnKillProcs, *btnRefresh;

 private:
  void btnRefreshClick();
  void btnKillProcsClick();
  void DoProcessKilled(TPlugInInfo* sender, TProcessInfo* process);
  void UpdateKillButton();

  TPlugInInfo* FPlugInInfo = nullptr;
  bool FLive = false;
};

}  // namespace pm
