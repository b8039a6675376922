// INI snapshot reader (and the ini file reader under it): never crashes;
// write(read(x)) and write(read(write(read(x)))) are the same bytes.
#include <cstdint>
#include <string>

#include "FuzzUtil.h"
#include "PmIniFile.h"
#include "ServiceClasses.h"
#include "platform/platform.h"

namespace {
const std::string& In() {
  static const std::string f = fuzz::ScratchFile("in.iinf");
  return f;
}
const std::string& Out() {
  static const std::string f = fuzz::ScratchFile("out.iinf");
  return f;
}

// Reads the file into a fresh model and saves the model as the output.
std::string Cycle(const std::string& from) {
  pm::TCompositeInfo c(u"", u"");
  pm::TIniFile ini(plat::Utf8ToUtf16(from));
  c.LoadFromIniFile(ini);
  c.SaveToFile(plat::Utf8ToUtf16(Out()));
  return fuzz::ReadScratch(Out());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  fuzz::WriteScratch(In(), std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string once = Cycle(In());
  fuzz::WriteScratch(In(), once);
  const std::string twice = Cycle(In());
  FUZZ_CHECK(once == twice);
  return 0;
}
