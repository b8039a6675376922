// The CryptoAPI engine over the GOST key set (GostFixture.h), with the
// CryptoAPI stand-in beside the program.
#pragma once

#include "GostFixture.h"
#include "ce_capi2.h"

namespace fuzz {

// The own user "Fuzz Signer" (its UID and key container named by the
// certificate's common name), the CA in ca/ and the user again among the
// abonents.
inline void PointCapiEngine(capi::TCryptoAPI20Engine& e) {
  UseStandIns();
  const std::string d = GostSet().Dir;
  CopyFixture("gost/ca.cer", d + "/ca/ca.cer");
  CopyFixture("gost/user.cer", d + "/ab/user.cer");
  // Parameters by their public numbers: provider, own certificate, CA and
  // abonents folders, where the UID and the container name are read.
  FUZZ_CHECK(e.SetCryptoParamValue(1, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider") == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(3, U16(d + "/user.cer").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(4, U16(d + "/ca").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(5, U16(d + "/ab").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(22, u"CN") == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(23, u"CN") == 0);
}

inline capi::TCryptoAPI20Engine& CapiEngine() {
  static capi::TCryptoAPI20Engine e;
  static bool pointed = false;
  if (!pointed) PointCapiEngine(e);
  pointed = true;
  return e;
}

}  // namespace fuzz
