// The token engine over the GOST PKCS#11 module beside the program (as the
// Rutoken library), with the token the seeds were made on (fixtures/
// gostp11: slot0 with a key pair made on it and the certificate the GOST
// key set's CA issued for it, written by fuzz_make_inputs).
#pragma once

#include <memory>

#include "GostFixture.h"
#include "ce_altok.h"

namespace fuzz {

// The serial in the fixture token's slot.conf.
inline constexpr char16_t kTokenSerial[] = u"00F022CAFE";

// The slots' folder (CX_GOSTP11_DIR): a copy of fixtures/gostp11, with the
// GOST key set's CA in ca/, the certificates the module's PKCS#7
// verification trusts.
inline void UseFixtureToken() {
  static bool done = false;
  if (done) return;
  done = true;
  UseStandIns();
  const std::string slots = GostSet().Dir + "/slots";
  std::filesystem::copy(FixtureFile("gostp11"), slots,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  CopyFixture("gost/ca.cer", slots + "/ca/ca.cer");
  ::setenv("CX_GOSTP11_DIR", slots.c_str(), 1);
}

// An engine on the fixture token; aCacheID keeps its token context apart
// from other engines'.
inline void PointTokenEngine(token::TARDTokenEngine& e, const char16_t* aCacheID) {
  UseFixtureToken();
  FUZZ_CHECK(e.SetCryptoParamValue(token::kParamDeviceName, u"RuToken ECP") == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(token::kParamDeviceID, kTokenSerial) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(token::kParamCacheID, aCacheID) == 0);
}

// The verifying engine, which knows the certificate of the token's key
// (fixtures/gostp11/user.cer, serial 70CE) as a signer's.
// Kept for the whole process: the engine's contexts are released by its
// own exit handler.
inline token::TARDTokenEngine& TokenVerifier() {
  static token::TARDTokenEngine* e = [] {
    auto* made = new token::TARDTokenEngine;
    PointTokenEngine(*made, u"verifier");
    const std::string cert = ReadScratch(FixtureFile("gostp11/user.cer"));
    FUZZ_CHECK(made->IncludePKBufferCashOnly(0, const_cast<char*>(cert.data()), int32_t(cert.size())) == 0);
    return made;
  }();
  return *e;
}

}  // namespace fuzz
