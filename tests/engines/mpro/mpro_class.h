// The Message-PRO engine class driven directly with mespro3.so: Ivanov's
// key set on disk, his certificate as the own one and the test CA.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ce_mp2x.h"
#include "cx_results_mpro.h"
#include "mespro3_pki.h"

namespace mptest {

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class MproEngineClass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("CX_LIBRARY_ALIASES", (std::string("mespro3.dll=") + CX_BIN_DIR + "/mespro3.so").c_str(), 1);
  }
  void SetUp() override {
    namespace fs = std::filesystem;
    const Pki& pki = Pki::Get();
    fs::create_directories(dir / "certs");
    fs::create_directories(dir / "keys");
    fs::copy_file(pki / "Ivanov.pem", dir / "self.pem");
    fs::copy_file(pki / "pse/Ivanov.key", dir / "keys/Ivanov.key");
    Set(1, dir / "self.pem");
    Set(2, dir / "certs");
    Set(3, dir / "keys");
    Set(25, Pki::Get().Dir());
  }
  void Set(int i, const std::string& v) { ASSERT_EQ(engine.SetCryptoParamValue(i, U16(v).c_str()), 0) << i; }
  cxtest::TTempFolder dir;
  // Owned through a pointer: the engine class may throw from its destructor.
  std::unique_ptr<mpro::TMPro2xCryptoEngine> owner = std::make_unique<mpro::TMPro2xCryptoEngine>();
  mpro::TMPro2xCryptoEngine& engine = *owner;
};

}  // namespace mptest
