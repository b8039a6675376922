// The certificates of store_certs.sh for the store, signature and thread
// tests, and the users' key as an engine key file.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ossl_h.h"
#include "ssl_test_util.h"

namespace ssltest {

// The folder of store_certs.sh, made once and removed at exit.
inline const std::string& StoreDir() {
  static const TRemovedAtExit dir{MadeCertDir("cx_ssl_store", "store_certs.sh")};
  return dir.Dir;
}

// The users' key as an engine key file text.
inline std::string UserKeyText() {
  const std::string bytes = ReadFile(StoreDir() + "/key_pkcs1.der");
  return ossl::EncodeBase64Lines(bytes.data(), int32_t(bytes.size()));
}

// Parameters over the folder's stores: the own certificate 83, the
// abonents, the CA and its CRL, with the sign mode aMode.
inline ossl::TOSSLParam StoreParam(const char16_t* aMode) {
  ossl::TOSSLParam p;
  p.SelfCertFilename = U16(StoreDir() + "/ab/83.cer");
  p.AbonentsDirName = U16(StoreDir() + "/ab/");
  p.CADirName = U16(StoreDir() + "/ca/");
  p.CRLDirName = U16(StoreDir() + "/crl/");
  p.SVMode = aMode;
  return p;
}

}  // namespace ssltest
