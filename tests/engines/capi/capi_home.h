// The CryptoAPI stand-in's home for one test: a temporary folder whose
// subfolder "home" CX_CAPI_HOME names from the fixture's construction on, so
// that the containers, stores and provider list the test makes go with the
// folder. Material every case of a suite makes alike (a CA, keys,
// certificates, seeded containers) comes from the build's fixture cache.
#ifndef CX_TESTS_CAPI_HOME_H
#define CX_TESTS_CAPI_HOME_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cx_datatypes.h"
#include "cxhub2x.h"
#include "../../support/fixture_cache.h"
#include "../../support/openssl_shell.h"
#include "../../support/temp_folder.h"

namespace capitest {

class TCapiHome {
 public:
  // aHome: the home's path below the folder ("" for the folder itself).
  explicit TCapiHome(const std::string& aPrefix, const std::string& aHome = "/home")
      : FTemp(aPrefix), FHome(aHome) {
    setenv("CX_CAPI_HOME", (FTemp.Path() + aHome).c_str(), 1);
  }
  // The temporary folder (the home's parent unless aHome was "").
  const std::string& Dir() const { return FTemp.Path(); }

  // Fills the folder with what the shell command aCommand makes when run in
  // an empty folder whose home (as in this object) CX_CAPI_HOME names, so
  // that capitool seeds containers there. Made once per test pass in the
  // fixture cache under aName, keyed by the command's text, and copied;
  // false, with the command's error output on standard error, when it failed.
  bool Cached(const std::string& aName, const std::string& aCommand) const {
    return cxtest::CachedCommandFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), aName,
                                        "CX_CAPI_HOME=\"$PWD" + FHome + "\" && export CX_CAPI_HOME && " + aCommand,
                                        Dir());
  }

 private:
  cxtest::TTempFolder FTemp;
  std::string FHome;
};

// A shell command that makes, in the current folder, a GOST CA (ca.key,
// ca/ca.cer) and the user "User One" it certified (one.key, one.pem,
// serial 7), and imports the user's key and certificate with capitool into
// the provider's container "User One" of the home CX_CAPI_HOME names.
inline std::string CaAndUserOneCommand(const std::string& aProvider) {
  return "mkdir -p ca && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key"
         " -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
         " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key"
         " -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer"
         " -CAkey ca.key -set_serial 7 -days 10 -out one.pem && '" +
         std::string(CX_BIN_DIR) + "/capitool' import --provider '" + aProvider +
         "' --container 'User One' --key one.key --cert one.pem";
}

// The CryptoAPI engine's parameters, by number, for User One of
// CaAndUserOneCommand made in aDir: the provider, the user's certificate,
// the CA folder, and CN for parameters 22 and 23.
inline std::vector<std::pair<int32_t, std::string>> UserOneParams(const std::string& aProvider,
                                                                  const std::string& aDir) {
  return {{1, aProvider}, {3, aDir + "/one.pem"}, {4, aDir + "/ca"}, {22, "CN"}, {23, "CN"}};
}

// A CryptoAPI engine of aHub set for User One of CaAndUserOneCommand made
// in aDir (every parameter must take); nullptr when none opened.
template <class THub>
CxhubEngine* OpenUserOne(THub& aHub, const std::string& aProvider, const std::string& aDir) {
  CxhubEngine* e = aHub.InitCryptoEngine(u"Ms Crypto API 2.0");
  EXPECT_NE(e, nullptr);
  if (!e) return nullptr;
  for (const auto& [n, v] : UserOneParams(aProvider, aDir))
    EXPECT_EQ(aHub.SetCryptoParamValue(e, n, std::u16string(v.begin(), v.end()).c_str()), 0) << n;
  return e;
}

// A shell command that makes, in the current folder, a GOST CA (ca.key,
// ca/ca.cer), the user "User One" it certified (one.key, one.pem, serial 7)
// and the user's PFX one.pfx (the key, its certificate and the CA's, under
// the password "pfxpass"), for an import through ExportObject (ImportPfx).
inline std::string CaAndUserOnePfxCommand() {
  return "mkdir -p ca && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key"
         " -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
         " && openssl req -new -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key"
         " -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer"
         " -CAkey ca.key -set_serial 7 -days 10 -out one.pem && openssl pkcs12 -engine gost -export"
         " -inkey one.key -in one.pem -certfile ca/ca.cer -keypbe gost89 -certpbe gost89 -macalg md_gost94"
         " -passout pass:pfxpass -out one.pfx";
}

// The password requests of the PFX import under way.
inline int& PfxImportRequests() {
  static int asked = 0;
  return asked;
}

// The host's answers to a PFX import (ImportPfx): the PFX's password
// "pfxpass", then "secret" as the key files' new password and its
// confirmation.
inline CxBool32 CX_STDCALL PfxImportAnswers(char16_t* aBuff, int32_t aBuffSize) {
  const std::string answer = PfxImportRequests()++ == 0 ? "pfxpass" : "secret";
  if (aBuffSize <= int32_t(answer.size())) return 0;
  for (size_t i = 0; i < answer.size(); ++i) aBuff[i] = char16_t(answer[i]);
  aBuff[answer.size()] = 0;
  return 1;
}

// The PFX file aPfx imported through aHub's ExportObject on e, which is
// done afterwards, the passwords given by PfxImportAnswers: whether the
// import answered 0.
template <class THub>
bool ImportPfx(THub& aHub, CxhubEngine* e, const std::string& aPfx) {
  PfxImportRequests() = 0;
  aHub.SetPasswordRequestFunc(e, &PfxImportAnswers);
  std::vector<uint8_t> pfx = cxtest::ReadBytes(aPfx);
  char out[1024];
  int32_t size = sizeof out;
  const int32_t r = aHub.ExportObject(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, &size);
  aHub.DoneCryptoEngine(e);
  return r == 0;
}

}  // namespace capitest

#endif
