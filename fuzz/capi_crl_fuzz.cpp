// CryptoAPI engine CRL files (IncludeCRL, read by the stand-in), then a
// verification that looks the CRL up (CrlFuzz.h). Never crash. The stores
// keep the CRLs included; they are let go (and read again) every 64 inputs,
// which bounds what earlier inputs leave behind at a tenth of the cost of
// letting them go each time.
#include <cstdint>

#include "CapiFixture.h"
#include "CrlFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  capi::TCryptoAPI20Engine& e = fuzz::CapiEngine();
  const fuzz::TCrlSetup& setup = fuzz::CrlSetup(e, [&](const std::string& aDir) {
    // The CRL folder parameter (its public number).
    FUZZ_CHECK(e.SetCryptoParamValue(24, fuzz::U16(aDir).c_str()) == 0);
  });
  fuzz::IncludeCrlOf(e, setup, data, size);
  static unsigned inputs = 0;
  if (++inputs % 64 == 0) e.ResetAllKeys();
  return 0;
}
