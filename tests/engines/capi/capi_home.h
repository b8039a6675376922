// The CryptoAPI stand-in's home for one test: a temporary folder whose
// subfolder "home" CX_CAPI_HOME names from the fixture's construction on, so
// that the containers, stores and provider list the test makes go with the
// folder.
#ifndef CX_TESTS_CAPI_HOME_H
#define CX_TESTS_CAPI_HOME_H

#include <stdlib.h>

#include <string>

#include "../../support/temp_folder.h"

namespace capitest {

class TCapiHome {
 public:
  // aHome: the home's path below the folder ("" for the folder itself).
  explicit TCapiHome(const std::string& aPrefix, const std::string& aHome = "/home") : FTemp(aPrefix) {
    setenv("CX_CAPI_HOME", (FTemp.Path() + aHome).c_str(), 1);
  }
  // The temporary folder (the home's parent unless aHome was "").
  const std::string& Dir() const { return FTemp.Path(); }

 private:
  cxtest::TTempFolder FTemp;
};

}  // namespace capitest

#endif
