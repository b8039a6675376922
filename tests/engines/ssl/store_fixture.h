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
  const std::string der = StoreDir() + "/key_pkcs1.der";
  Run("openssl rsa -in " + StoreDir() + "/key.pem -traditional -outform DER -out " + der +
      " 2>/dev/null");
  const std::string bytes = ReadFile(der);
  return ossl::EncodeBase64Lines(bytes.data(), int32_t(bytes.size()));
}

}  // namespace ssltest
