// The GOST key set the CryptoAPI, Message-PRO and token targets share
// (fixtures/gost, made by fixtures/make_gost_fixtures.sh), and the vendor
// libraries those engines load by name: the stand-ins built beside the
// target.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "EngineFixture.h"

namespace fuzz {

// The folder of the running program, where the stand-ins are built.
inline std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  FUZZ_CHECK(n > 0);
  std::string p(path, size_t(n));
  return p.substr(0, p.rfind('/'));
}

// Library names mapped to the stand-ins beside the program (the loader's
// aliases), the GOST PKCS#11 module as the Rutoken library and as the
// JaCarta-2 one (whose PKCS#7 verification the token engine uses); the
// display dialog library is never found.
inline void UseStandIns() {
  static bool set = false;
  if (set) return;
  set = true;
  const std::string bin = ProgramFolder();
  const std::string aliases = "advapi32.dll=" + bin + "/advapi32.so;crypt32.dll=" + bin +
                              "/crypt32.so;mespro3.dll=" + bin + "/mespro3.so;rtPKCS11ECP.dll=" + bin +
                              "/gostp11.so;jcPKCS11-2.dll=" + bin + "/gostp11.so;KxVK.dll=no_such_kxvk.so";
  ::setenv("CX_LIBRARY_ALIASES", aliases.c_str(), 1);
}

// fixtures/gost copied into a folder of the process, and a home of the
// CryptoAPI library with the user's key (fixtures/capi) named by
// CX_CAPI_HOME.
struct TGostSet {
  std::string Dir;
};

inline const TGostSet& GostSet() {
  static const TGostSet set = [] {
    TGostSet s{ScratchFolder("gost")};
    for (const char* f : {"ca.cer", "user.cer", "user.pse"}) CopyFixture(std::string("gost/") + f, s.Dir + "/" + f);
    const std::string home = s.Dir + "/capi";
    std::filesystem::copy(FixtureFile("capi"), home,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    ::setenv("CX_CAPI_HOME", home.c_str(), 1);
    return s;
  }();
  return set;
}

}  // namespace fuzz
