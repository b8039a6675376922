// A small GOST PKI made with the openssl command line for the Message-PRO
// tests: a CA, users issued by it (one revoked by the CA's CRL), a
// self-signed user, key set folders in the library's key file format.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixture_cache.h"
#include "test_files_util.h"

namespace mptest {

using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;

inline void RunOk(const std::string& command) {
  int status = 0;
  Shell(command, &status);
  if (status != 0) throw std::runtime_error("failed: " + command);
}

inline std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

constexpr const char* kOpenssl = "openssl";
constexpr const char* kEngine = " -engine gost";

// The PKI, made once per test run (tests/support/fixture_cache.h; the
// benchmarks make it themselves) and copied into each program's own folder:
//   ca.pem/ca.key            the CA
//   <name>.pem, <name>.key   users issued by the CA (Ivanov, Petrov, Sidorov;
//                            Kuznetsov and Smirnov with GOST R 34.10-2012
//                            keys of 256 and 512 bits, the others 2001)
//   self.pem, self.key       a self-signed user (Selfish)
//   crl/ca.crl               the CA's CRL, revoking Sidorov
//   pse/<name>.key           key files: PUBLIC KEY + PRIVATE KEY
//   pse_enc/ivanov.key       Ivanov's key file with PBES2 "secret"
class Pki {
 public:
  static const Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::string& Dir() const { return dir_.Path(); }

  // A key file in the library's format for the key in keyPem.
  static void MakeKeyFile(const std::string& keyPem, const std::string& out, const char* password = nullptr) {
    std::string pub = Shell(std::string(kOpenssl) + " pkey" + kEngine + " -in " + keyPem + " -pubout");
    std::string priv = password ? Shell(std::string(kOpenssl) + " pkcs8" + kEngine + " -topk8 -v2 aes-256-cbc -in " +
                                        keyPem + " -passout pass:" + password)
                                : ReadText(keyPem);
    if (pub.find("PUBLIC KEY") == std::string::npos || priv.find("PRIVATE KEY") == std::string::npos)
      throw std::runtime_error("key file " + out);
    WriteFile(out, pub + priv);
  }

 private:
  Pki() {
#ifdef CX_BUILD_DIR
    // The key: this header, which holds the maker.
    if (!cxtest::CachedFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "mespro3-pki",
                               cxtest::FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/support/mespro3_pki.h"),
                               dir_.Path(), [](const std::string& d) {
                                 Make(d);
                                 return true;
                               }))
      throw std::runtime_error("the test PKI could not be made");
#else
    Make(dir_.Path());
#endif
  }
  static void Make(const std::string& d) {
    const std::string o = std::string(kOpenssl);
    auto genkey = [&](const std::string& name, const char* algorithm = "gost2001") {
      RunOk(o + " genpkey" + kEngine + " -algorithm " + algorithm + " -pkeyopt paramset:A -out " + d + "/" + name +
            ".key");
    };
    genkey("ca");
    RunOk(o + " req" + kEngine + " -new -x509 -days 365 -key " + d + "/ca.key -subj /CN=Test\\ CA -out " + d +
        "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    WriteFile(d + "/ext.cnf", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment,keyAgreement\n");
    int serial = 0x1A2B;
    const std::pair<const char*, const char*> users[] = {{"Ivanov", "gost2001"},
                                                         {"Petrov", "gost2001"},
                                                         {"Sidorov", "gost2001"},
                                                         {"Kuznetsov", "gost2012_256"},
                                                         {"Smirnov", "gost2012_512"}};
    for (const auto& [name, algorithm] : users) {
      std::string n = d + "/" + name;
      genkey(name, algorithm);
      RunOk(o + " req" + kEngine + " -new -key " + n + ".key -subj /CN=" + name + "/O=Bank -out " + n + ".csr");
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", serial++);
      RunOk(o + " x509" + kEngine + " -req -in " + n + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -set_serial " + hex + " -days 30 -extfile " + d + "/ext.cnf -out " + n + ".pem");
    }
    genkey("self");
    RunOk(o + " req" + kEngine + " -new -x509 -days 30 -key " + d + "/self.key -subj /CN=Selfish -out " + d + "/self.pem");
    // The CA's CRL revoking Sidorov.
    std::filesystem::create_directories(d + "/ca_db");
    std::filesystem::create_directories(d + "/crl");
    WriteFile(d + "/ca_db/index.txt", "");
    WriteFile(d + "/ca_db/crlnumber", "01\n");
    WriteFile(d + "/ca.cnf", "[ca]\ndefault_ca=CA\n[CA]\ndatabase=" + d + "/ca_db/index.txt\ncrlnumber=" + d +
                                 "/ca_db/crlnumber\ndefault_md=md_gost94\ndefault_crl_days=30\n");
    RunOk(o + " ca" + kEngine + " -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " + d + "/ca.key -revoke " +
        d + "/Sidorov.pem");
    RunOk(o + " ca" + kEngine + " -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " + d +
        "/ca.key -gencrl -out " + d + "/crl/ca.crl");
    std::filesystem::create_directories(d + "/pse");
    std::filesystem::create_directories(d + "/pse_enc");
    for (const char* name : {"Ivanov", "Petrov", "Sidorov", "Kuznetsov", "Smirnov", "self"})
      MakeKeyFile(d + "/" + name + ".key", d + "/pse/" + name + ".key");
    MakeKeyFile(d + "/Ivanov.key", d + "/pse_enc/ivanov.key", "secret");
  }
  cxtest::TTempFolder dir_;
};

}  // namespace mptest
