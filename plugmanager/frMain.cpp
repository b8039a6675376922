/*
 * Holds the four pages over one TCompositeInfo model and replaces that model as a whole. LoadInfo
 * builds a new model from the live system and LoadFromFile builds one from a snapshot; both end in
 * Show, which installs the model and refills every page through LoadFrames. A model is installed
 * only once it has fully loaded, so a failure leaves the previous one in place. The reload methods
 * refresh one part of the current model and then only the labels that show that part.
 */
#include "frMain.h"

#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "PmGui.h"
#include "ServiceClasses.h"
#include "frIEActiveXSettings.h"
#include "frLogging.h"
#include "frPlugInInfo.h"
#include "frSummary.h"
#include "platform/platform.h"

namespace pm {

namespace {
// Puts the frame into a page with no margins, so the frame fills the tab. The frame comes back
// through the out parameter and the page as the result.
template <class Frame>
QWidget* NewTab(QTabWidget* tabs, const char* name, const char* caption, Frame** frame) {
  auto* page = new QWidget(tabs);
  page->setObjectName(name);
  *frame = new Frame(page);
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(*frame);
  tabs->addTab(page, QString::fromUtf8(caption));
  return page;
}

// The text of an XML snapshot: UTF-8 or UTF-16 after a byte-order mark,
// otherwise the ANSI code page.
std::u16string DecodeSnapshotText(const std::string& bytes) {
  auto starts = [&](const char* bom, size_t n) { return bytes.size() >= n && bytes.compare(0, n, bom, n) == 0; };
  if (starts("\xEF\xBB\xBF", 3)) return plat::Utf8ToUtf16(std::string_view(bytes).substr(3));
  // The first byte tells the byte order. Bytes are paired from offset 2, and the loop bound drops
  // a final odd byte.
  if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
    const bool little = bytes[0] == '\xFF';
    std::u16string out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      // Example: little-endian bytes 0x41 0x00 give lo 0x41 and hi 0x00, which makes the code unit
      // 0x0041.
      const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
      out.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return out;
  }
  return plat::AnsiToUtf16(bytes);
}
}  // namespace

TMainFrame::TMainFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("frMain");
  tcMain = new QTabWidget(this);
  tcMain->setObjectName("tcMain");
  tiPlugInInfo = NewTab(tcMain, "tiPlugInInfo", "Информация о плагине", &frPlugInInfo);
  tiActiveXSettings = NewTab(tcMain, "tiActiveXSettings", "Настройки ActiveX", &frIEActiveXSettings);
  // The last letter of this caption is the Latin "e", as the program always showed it.
  tiLogging = NewTab(tcMain, "tiLogging", "Журналировани\x65", &frLogging);
  tiSummary = NewTab(tcMain, "tiSummary", "Сводная информация", &frSummaryInfo);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(tcMain);
  // Starts with an empty model, so Info() is never null; the pages are filled only by a later
  // load.
  FInfo = CreateInfo();
  SetExtendedMode(false);
}

TMainFrame::~TMainFrame() = default;

void TMainFrame::SetExtendedMode(bool value) {
  FExtendedMode = value;
  const int summary = tcMain->indexOf(tiSummary);
  if (value) {
    // The summary tab is hidden and another page is made current, so the hidden tab is not left
    // selected.
    tcMain->setTabVisible(summary, false);
    tcMain->tabBar()->show();
    tcMain->setCurrentWidget(tiPlugInInfo);
  } else {
    // The summary tab is shown and made current before the tab bar is hidden, which leaves only
    // that page reachable.
    tcMain->setTabVisible(summary, true);
    tcMain->setCurrentWidget(tiSummary);
    tcMain->tabBar()->hide();
  }
}

std::unique_ptr<TCompositeInfo> TMainFrame::CreateInfo() {
  return std::make_unique<TCompositeInfo>(cPlugInAppName, cPlugInClassName);
}

void TMainFrame::Show(std::unique_ptr<TCompositeInfo> info, bool live) {
  // The pages hold pointers into the model: they are refilled before the
  // model they showed is freed.
  std::swap(FInfo, info);
  FLive = live;
  LoadFrames();
}

void TMainFrame::LoadInfo() {
  auto info = CreateInfo();
  info->Load();
  Show(std::move(info), true);
}

bool TMainFrame::LoadFromFile(const std::u16string& fileName) {
  auto info = CreateInfo();
  std::error_code ec;
  const std::string native = plat::Utf16ToUtf8(fileName);
  // A missing path and a failed status check both return false through the error code instead of
  // throwing.
  if (!std::filesystem::is_regular_file(native, ec)) return false;
  bool result = false;
  const std::u16string ext = ExtractFileExt(fileName);
  if (SameText(ext, u".iinf")) {
    TIniFile ini(fileName);
    result = info->LoadFromIniFile(ini);
  } else if (SameText(ext, u".xinf")) {
    std::string bytes;
    // Any nonzero result from ReadFileBytes counts as a read failure.
    if (ReadFileBytes(native, bytes) != 0) return false;
    result = info->LoadFromXML(DecodeSnapshotText(bytes));
  }
  // For any extension other than the two, result stays false and nothing is shown.
  if (result) Show(std::move(info), false);
  return result;
}

void TMainFrame::LoadFrames() {
  // Every page is refilled from FInfo. The summary page gets the whole model and the others get
  // their own part; only the plug-in page is told whether the model is live.
  frSummaryInfo->Load(FInfo.get());
  frPlugInInfo->Load(FInfo->PlugInInfo(), FLive);
  frIEActiveXSettings->Load(FInfo->ActiveXSettings());
  frLogging->Load(FInfo->LogInfo());
}

// After the hosts data is re-read, only the two pages that show the hosts entry are updated.
void TMainFrame::ReloadHostsInfo() {
  FInfo->PlugInInfo()->ReloadHostsInfo();
  frSummaryInfo->UpdateHostsLabel();
  frPlugInInfo->UpdateHostsLabel();
}

void TMainFrame::ReloadProxyInfo() {
  FInfo->ActiveXSettings()->ReloadProxyInfo();
  frSummaryInfo->UpdateProxyLabel();
  frIEActiveXSettings->UpdateProxyLabel();
}

}  // namespace pm
