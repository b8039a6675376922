// One-time-password signature reader: never crashes; a signature it accepts
// is written back as text that it reads into the same fields.
#include <cstdint>
#include <string>

#include "FuzzUtil.h"
#include "ce_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  static otp::TPassEngine engine;
  otp::TOTPSignature sign;
  if (engine.ParseSignature(data, int64_t(size), sign) != 0) return 0;
  const std::string once = otp::TOTPEngine::WriteSignature(sign);
  otp::TOTPSignature again;
  FUZZ_CHECK(engine.ParseSignature(once.data(), int64_t(once.size()), again) == 0);
  FUZZ_CHECK(otp::TOTPEngine::WriteSignature(again) == once);
  return 0;
}
