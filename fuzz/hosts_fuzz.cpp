// Hosts file reader: never crashes; after the entry is written it is found,
// and the lines that were there stay as they were.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzUtil.h"
#include "PmCommon.h"
#include "PmHosts.h"

namespace {
const std::string& Hosts() {
  static const std::string f = fuzz::ScratchFile("hosts");
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VALTOR_PM_HOSTS_FILE", Hosts().c_str(), 1);
  pm::SetMessageHandler([](pm::TMsgKind, std::u16string_view) { return pm::TMsgResult::OK; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string old(reinterpret_cast<const char*>(data), size);
  fuzz::WriteScratch(Hosts(), old);
  const bool present = pm::IsDomainInHosts();
  pm::WriteDomainToHosts();
  const std::string now = fuzz::ReadScratch(Hosts());
  FUZZ_CHECK(now.compare(0, old.size(), old) == 0);
  FUZZ_CHECK(present == (now.size() == old.size()));
  FUZZ_CHECK(pm::IsDomainInHosts());
  return 0;
}
