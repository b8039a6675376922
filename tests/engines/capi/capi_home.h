// The CryptoAPI stand-in's home for one test: a temporary folder whose
// subfolder "home" CX_CAPI_HOME names from the fixture's construction on, so
// that the containers, stores and provider list the test makes go with the
// folder. Material every case of a suite makes alike (a CA, keys,
// certificates, seeded containers) comes from the build's fixture cache.
#ifndef CX_TESTS_CAPI_HOME_H
#define CX_TESTS_CAPI_HOME_H

#include <stdlib.h>

#include <string>

#include "../../support/fixture_cache.h"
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

}  // namespace capitest

#endif
