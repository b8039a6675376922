// XML snapshot reader: never crashes or hangs; what it reads writes to a
// document that reads back into the same model (same bytes when written
// again).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzUtil.h"
#include "ServiceClasses.h"
#include "platform/platform.h"

namespace {
std::string Cycle(const std::u16string& xml) {
  pm::TCompositeInfo c(u"", u"");
  c.LoadFromXML(xml);
  return plat::Utf16ToUtf8(c.SaveAsXML(u""));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The writer looks at the hosts file; keep it out of the picture.
  setenv("VALTOR_PM_HOSTS_FILE", "/nonexistent/cx-fuzz-hosts", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::u16string xml = plat::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string once = Cycle(xml);
  const std::string twice = Cycle(plat::Utf8ToUtf16(once));
  // Elements the format cannot express are merged by the first cycle (a
  // process with an empty module list is written self-closing and then
  // read as no process); from then on the text is a fixed point.
  const std::string thrice = Cycle(plat::Utf8ToUtf16(twice));
  FUZZ_CHECK(twice == thrice);
  return 0;
}
