// The Message-PRO engine over the GOST key set (GostFixture.h), with the
// Message-PRO stand-in beside the program.
#pragma once

#include <memory>

#include "GostFixture.h"
#include "ce_mp2x.h"

namespace fuzz {

// The own certificate and the user's key file in keys/, the user again in
// the certificates folder (the signer lookup's store) and the CA in ca/.
inline void PointMproEngine(mpro::TMPro2xCryptoEngine& e) {
  UseStandIns();
  const std::string d = GostSet().Dir + "/mpro";
  CopyFixture("gost/user.cer", d + "/self.cer");
  CopyFixture("gost/user.cer", d + "/certs/user.cer");
  CopyFixture("gost/user.pse", d + "/keys/user.key");
  CopyFixture("gost/ca.cer", d + "/ca/ca.cer");
  FUZZ_CHECK(e.SetCryptoParamValue(mpro::kParamCurrentCertificate, U16(d + "/self.cer").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(mpro::kParamCertificatesDir, U16(d + "/certs").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(mpro::kParamPrivateDir, U16(d + "/keys").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(mpro::kParamCADir, U16(d + "/ca").c_str()) == 0);
}

// Kept for the whole process (never destroyed: the engine's contexts are
// released by its own exit handler).
inline mpro::TMPro2xCryptoEngine& MproEngine() {
  static mpro::TMPro2xCryptoEngine* e = [] {
    auto* made = new mpro::TMPro2xCryptoEngine;
    PointMproEngine(*made);
    return made;
  }();
  return *e;
}

}  // namespace fuzz
