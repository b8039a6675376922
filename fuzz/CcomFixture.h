// The Crypto-COM engine over the fixture key set (fixtures/ccom).
#pragma once

#include <cstdlib>
#include <vector>

#include "EngineFixture.h"
#include "ce_ccm3x.h"

namespace fuzz {

// ---- Crypto-COM engine -------------------------------------------------------------
// The key set the engine generated for the UID "FuzzUser" (fixtures/ccom,
// written by fuzz_make_inputs): self.pub, the container and the secret key
// below keys/, and an empty abonents/.
inline constexpr char kCcomUID[] = "FuzzUser";

struct TCcomSet {
  std::string Dir;
};

inline const TCcomSet& CcomSet() {
  static const TCcomSet set = [] {
    TCcomSet s{ScratchFolder("ccom")};
    std::filesystem::copy(FixtureFile("ccom"), s.Dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(s.Dir + "/abonents");
    return s;
  }();
  return set;
}

inline void PointCcomEngine(ccom::TCryptoCom3xEngine& e, const std::string& aDir) {
  FUZZ_CHECK(e.SetCryptoParamValue(ccom::kParamUserPKey, U16(aDir + "/self.pub").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ccom::kParamUserSKey, U16(aDir + "/keys/").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ccom::kParamAbonentsDir, U16(aDir + "/abonents/").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ccom::kParamEncryptForUID, U16(kCcomUID).c_str()) == 0);
}

// The engine's contexts are freed before the libraries they use end, as a
// host that unloads the engine does: one signature first starts the
// Crypto-COM library and libcrypto, so that this exit handler runs before
// theirs.
inline void FreeCcomContextsAtExit(ccom::TCryptoCom3xEngine& e) {
  uint8_t data[1] = {0};
  std::vector<uint8_t> sig(size_t(e.GetMaxSignatureLength()));
  int32_t n = int32_t(sig.size());
  FUZZ_CHECK(e.SignData(data, 1, sig.data(), n, nullptr) == 0);
  std::atexit([] { ccom::FreeContextCache(); });
}

inline ccom::TCryptoCom3xEngine& CcomEngine() {
  static ccom::TCryptoCom3xEngine e;
  static bool pointed = false;
  if (!pointed) {
    PointCcomEngine(e, CcomSet().Dir);
    FreeCcomContextsAtExit(e);
  }
  pointed = true;
  return e;
}

}  // namespace fuzz
