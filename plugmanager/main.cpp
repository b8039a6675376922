// Program start of ValtorPlugInManager: the single actions "/WH" and "/WP"
// (the elevated instance writes the hosts entry or the proxy exception and
// exits). The window starts from here when no single action is asked for.
#include <vector>

#include "PmCommon.h"
#include "PmHosts.h"
#include "platform/platform.h"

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
  // The window is not part of this program yet.
  return 0;
}
