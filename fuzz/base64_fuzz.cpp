// Base64 decoder: never crashes; what it decodes encodes to text that
// decodes to the same bytes, and the encoding of that is stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzUtil.h"
#include "MIMECODE.h"

namespace {
std::string Decode(const std::string& text) {
  uint8_t* out = nullptr;
  int32_t len = 0;
  TryDecodeBuffer(text.data(), int32_t(text.size()), out, len);
  std::string r(reinterpret_cast<const char*>(out), out ? size_t(len) : 0);
  std::free(out);
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string bytes = Decode(text);
  const std::string encoded = EncodeBufferToString(bytes.data(), int32_t(bytes.size()));
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
  FUZZ_CHECK(Decode(encoded) == bytes);
  FUZZ_CHECK(DecodeBase64ToBytes(encoded) == std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return 0;
}
