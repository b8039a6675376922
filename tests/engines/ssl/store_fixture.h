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
  static const std::string dir = [] {
    char tmpl[] = "/tmp/cx_ssl_store_XXXXXX";
    std::string d = mkdtemp(tmpl);
    const std::string cmd = "sh " CX_TEST_SOURCE_DIR "/store_certs.sh " + d;
    if (std::system(cmd.c_str()) != 0) d.clear();
    static struct TCleanup {
      std::string Dir;
      ~TCleanup() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
      }
    } cleanup{d};
    return d;
  }();
  return dir;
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
