// Message-PRO engine CRL files (IncludeCRL: the issuer read by the
// stand-in, the file moved into the CRL folder), then a verification that
// loads and looks the CRL up (CrlFuzz.h). Never crash.
#include <cstdint>

#include "CrlFuzz.h"
#include "MproFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  mpro::TMPro2xCryptoEngine& e = fuzz::MproEngine();
  const fuzz::TCrlSetup& setup = fuzz::CrlSetup(e, [&](const std::string& aDir) {
    FUZZ_CHECK(e.SetCryptoParamValue(mpro::kParamCRLDir, fuzz::U16(aDir).c_str()) == 0);
  });
  fuzz::IncludeCrlOf(e, setup, data, size);
  return 0;
}
