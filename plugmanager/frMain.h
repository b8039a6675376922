// The frame of the main window: the four pages over one inspection model,
// filled from the live system or from a snapshot file.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

class QTabWidget;

namespace pm {

class TCompositeInfo;
class TSummaryInfoFrame;
class TPlugInInfoFrame;
class TIEActiveXSettingsFrame;
class TLoggingFrame;

class TMainFrame : public QWidget {
 public:
  explicit TMainFrame(QWidget* parent);
  ~TMainFrame() override;

  bool ExtendedMode() const { return FExtendedMode; }
  // Extended: the three detail tabs shown; ordinary: the summary page only.
  void SetExtendedMode(bool value);

  // Inspects the live system and shows it. Errors are raised; the pages and
  // the model shown stay as they were.
  void LoadInfo();
  // Shows a snapshot file (".iinf" or ".xinf", any letter case). False, with
  // the pages and the model unchanged, when it cannot be read.
  bool LoadFromFile(const std::u16string& fileName);
  void LoadFrames();
  void ReloadHostsInfo();
  void ReloadProxyInfo();

  TCompositeInfo* Info() const { return FInfo.get(); }
  // The pages show this machine (not a snapshot).
  bool Live() const { return FLive; }

  QTabWidget* tcMain;
  QWidget *tiPlugInInfo, *tiActiveXSettings, *tiLogging, *tiSummary;
  TPlugInInfoFrame* frPlugInInfo;
  TIEActiveXSettingsFrame* frIEActiveXSettings;
  TLoggingFrame* frLogging;
  TSummaryInfoFrame* frSummaryInfo;

 private:
  static std::unique_ptr<TCompositeInfo> CreateInfo();
  void Show(std::unique_ptr<TCompositeInfo> info, bool live);

  std::unique_ptr<TCompositeInfo> FInfo;
  bool FExtendedMode = false;
  bool FLive = false;
};

}  // namespace pm
