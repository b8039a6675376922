// The user's key on disk ("DISK:" key files under a password, written by a
// PFX import) through the dispatcher's C interface: the fixture of the test
// programs that sign with it, delete it and look at its files.
#ifndef CX_TESTS_CAPI_DISK_KEYS_H
#define CX_TESTS_CAPI_DISK_KEYS_H

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cx_datatypes.h"
#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "../../support/child_processes.h"
#include "../../support/hub_binding.h"
#include "../../support/nested_calls.h"
#include "../../support/openssl_shell.h"
#include "capi_home.h"

namespace capidiskkeys {

#define CAPI_DISK_CALL_ENTRIES(X)                                                                            \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(SignData) X(ClearCash) X(Import)         \
  X(ExportObject) X(SetPasswordRequestFunc) X(RemoteGenerateStartEx) X(RemoteGenerateFinishEx)            \
  X(GetMaxPublicKeyTransferSize)

CX_TEST_HUB(CAPI_DISK_CALL_ENTRIES)

constexpr char kProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
constexpr int32_t kSignRoom = 6144;
constexpr int kBound = 120;  // seconds a scenario may take before it counts as hung

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string Dec(int64_t n) { return std::to_string(n); }

// A home with the CA, "User One" and its PFX, the key files made from it
// into A/keys by Fresh(), and handles of those key files (DiskEngine).
class TDiskKeyTest : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_disk_calls_"};

 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    // The CA, "User One" under it, its PFX (password "pfxpass") and the
    // scalar of its private key (hexadecimal, most significant byte first).
    const std::string scalar =
        " && openssl pkey -engine gost -in one.key -text -noout | sed -n 's/^Private key: *//p' > one.priv";
    ASSERT_TRUE(FHome.Cached("capi-disk-key-calls", capitest::CaAndUserOnePfxCommand() + scalar));
    // The on-screen keyboard is never asked in place of the host.
    setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
    unsetenv("CX_REMOVABLE_DRIVES");
  }

  void TearDown() override {
    unsetenv("CX_LIBRARY_ALIASES");
    unsetenv("CX_REMOVABLE_DRIVES");
  }

  // The key files, the certificate and the chain as the import writes them,
  // made again from the PFX.
  bool Fresh() {
    return Run("rm -rf A B ab ab2 out chain new.* after.* signer.pem && mkdir ab ab2") &&
           cxtest::InProcesses(1, [&](int) { return Imported(); }) && KeyFiles(FDir + "/A/keys") == 2;
  }

  // A handle of User One's key files in A/keys, time-outs aTimeOut,
  // correspondents in aAbonents (another folder makes other settings, with
  // a provider wrapper and key cache of their own), whose password requests
  // are those of nested_calls.h.
  CxhubEngine* DiskEngine(const std::string& aTimeOut = "3600", const std::string& aAbonents = "ab") {
    CxhubEngine* e = Hub().InitCryptoEngine(u"Ms Crypto API 2.0");
    if (e == nullptr) return nullptr;
    const auto set = [&](int32_t n, const std::string& v) { Hub().SetCryptoParamValue(e, n, U16(v).c_str()); };
    set(1, kProvider);
    set(3, FDir + "/out/self.cer");
    set(4, FDir + "/chain");
    set(5, FDir + "/" + aAbonents);
    set(9, aTimeOut);
    set(10, aTimeOut);
    set(22, "CN");
    set(23, "DISK:" + FDir + "/A/keys");
    Hub().SetPasswordRequestFunc(e, &cxtest::NestingPasswordRequest);
    return e;
  }

  // Imports the PFX: User One's key files, under the password "secret".
  bool Imported() {
    CxhubEngine* e = DiskEngine();
    return e != nullptr && capitest::ImportPfx(Hub(), e, FDir + "/one.pfx");
  }

  // The key files (".key", ".mk") in a folder.
  static int KeyFiles(const std::string& aDir) {
    int n = 0;
    if (DIR* dir = opendir(aDir.c_str())) {
      for (const dirent* entry; (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        const auto endsWith = [&](const std::string& aEnd) {
          return name.size() > aEnd.size() && name.compare(name.size() - aEnd.size(), aEnd.size(), aEnd) == 0;
        };
        if (endsWith(".key") || endsWith(".mk")) ++n;
      }
      closedir(dir);
    }
    return n;
  }

  // A signature of 256 bytes; the data and the signature into aData and
  // aSig when given.
  static int32_t Sign(CxhubEngine* e, std::vector<uint8_t>* aData = nullptr, std::vector<uint8_t>* aSig = nullptr) {
    std::vector<uint8_t> data(256, 0x44), sig(kSignRoom);
    int32_t size = 0;
    const int32_t r = Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, nullptr);
    sig.resize(r == 0 ? size_t(size) : 0);
    if (aData) *aData = data;
    if (aSig) *aSig = sig;
    return r;
  }

  bool Run(const std::string& aCommand) const {
    return std::system(("cd '" + FDir + "' && (" + aCommand + ") >/dev/null 2>&1").c_str()) == 0;
  }

  const std::string FDir = FHome.Dir();
};

}  // namespace capidiskkeys

#endif
