// Program start of ValtorPlugInManager: the single actions "/WH" and "/WP"
// (the elevated instance writes the hosts entry or the proxy exception and
// exits); otherwise the window.
#include <vector>

#include "PmCommon.h"
#include "PmHosts.h"
#include "platform/platform.h"

#ifdef PM_WITH_GUI
#include <QApplication>
#include <QStringList>

#include "PmGui.h"
#include "fmMain.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(plat::Utf8ToUtf16(argv[i]));

  if (pm::HasSingleActionSwitch(args)) {
    try {
      pm::PerformSingleActions(args);
    } catch (const pm::EPmError& e) {
      pm::ShowMessageBox(pm::TMsgKind::Error, e.Message());
      return 1;
    } catch (const std::exception& e) {
      pm::ShowMessageBox(pm::TMsgKind::Error, plat::Utf8ToUtf16(e.what()));
      return 1;
    }
    return 0;
  }
#ifdef PM_WITH_GUI
  QApplication app(argc, argv);
  pm::InstallQtMessageBoxes();
  // Qt has taken its own options out of the command line.
  args.clear();
  const QStringList qargs = QApplication::arguments();
  for (qsizetype i = 1; i < qargs.size(); ++i) args.push_back(pm::U(qargs[i]));
  pm::TMainForm form(args);
  form.show();
  return QApplication::exec();
#else
  return 0;
#endif
}
