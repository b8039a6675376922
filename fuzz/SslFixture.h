// The OpenSSL engine over the fixture key set (fixtures/ssl).
#pragma once

#include <cstdlib>

#include "EngineFixture.h"
#include "ce_ossl.h"

namespace fuzz {

// ---- OpenSSL engine ------------------------------------------------------------
// The user with serial 83: its key in keys/, its certificate in ab/ (as the
// own certificate and an abonent), the CA in ca/ and its CRL in crl/.
struct TSslSet {
  std::string Dir;
};

inline const TSslSet& SslSet() {
  static const TSslSet set = [] {
    TSslSet s{ScratchFolder("ssl")};
    CopyFixture("ssl/83.key", s.Dir + "/keys/83.key");
    CopyFixture("ssl/83.cer", s.Dir + "/ab/83.cer");
    CopyFixture("ssl/ca.cer", s.Dir + "/ca/ca.cer");
    CopyFixture("ssl/c1.crl", s.Dir + "/crl/c1.crl");
    return s;
  }();
  return set;
}

// An engine over SslSet() in the sign mode given ("2" own format, "4"
// PKCS#7).
inline void PointSslEngine(ossl::TOSSLEngine& e, const char16_t* aSignMode) {
  const std::string d = SslSet().Dir;
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamUserSecretKey, U16(d + "/keys/").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamUserCertificate, U16(d + "/ab/83.cer").c_str()) ==
             0);
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamAbonentsDir, U16(d + "/ab/").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamCADir, U16(d + "/ca/").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamCRLDir, U16(d + "/crl/").c_str()) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamSignMode, aSignMode) == 0);
  FUZZ_CHECK(e.SetCryptoParamValue(ossl::kParamEncryptForUID, u"83") == 0);
}

// The engine's contexts are freed before libcrypto ends, as a host that
// unloads the engine does: the library is started first, so that this
// exit handler runs before its own.
inline void FreeSslContextsAtExit(ossl::TOSSLEngine& e) {
  ossl::TOpenSSL_DLL* context = nullptr;
  FUZZ_CHECK(e.GetCryptoAPI(e.GetOSSLParam(), context, false) == 0);
  static bool registered = false;
  if (!registered) std::atexit([] { ossl::StopEngineUnit(); });
  registered = true;
}

inline ossl::TOSSLEngine& SslEngine(const char16_t* aSignMode = u"2") {
  static ossl::TOSSLEngine e;
  static bool pointed = false;
  if (!pointed) {
    PointSslEngine(e, aSignMode);
    FreeSslContextsAtExit(e);
  }
  pointed = true;
  return e;
}

}  // namespace fuzz
