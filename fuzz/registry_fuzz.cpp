// The registry stand-in's file reader: never crashes; write(read(x)) and
// write(read(write(read(x)))) are the same bytes.
#include <cstdint>
#include <string>

#include "FuzzUtil.h"
#include "PmRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string once, twice;
  pm::SerializeHive(pm::ParseHive(text), once);
  pm::SerializeHive(pm::ParseHive(once), twice);
  FUZZ_CHECK(once == twice);
  return 0;
}
