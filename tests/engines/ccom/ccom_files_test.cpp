// The Crypto-COM engine's key files when two processes make keys in one key
// folder at once, and the modes of the folders it makes for keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../support/child_processes.h"
#include "ce_ccm3x.h"
#include "ccm3x_h.h"
#include "ccom_engine_util.h"
#include "../../support/temp_folder.h"

using namespace ccom;
using ccomtest::U16;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class CcomFiles : public ::testing::Test {
  // A memory file system where there is one: many small writes.
  cxtest::TTempFolder FTemp{"ccomfiles", CX_TEMP_IN_MEMORY};

 protected:
  void SetUp() override {
    if (!fs::exists(std::string(CX_BIN_DIR) + "/ccom.so")) GTEST_SKIP() << "ccom.so is not built";
    Dir = FTemp.Path();
  }
  std::string Dir;
};

// The secret key files of a key folder: their contents, and how many.
std::set<std::string> SecretKeys(const std::string& aKeyDir, int& aFiles) {
  std::set<std::string> keys;
  aFiles = 0;
  for (const auto& e : fs::directory_iterator(aKeyDir + "/KEYS")) {
    const std::string name = e.path().filename().string();
    if (name.size() != 12 || name.rfind("sk", 0) != 0 || name.substr(8) != ".sec") continue;
    ++aFiles;
    const std::string bytes = ReadAll(e.path());
    EXPECT_EQ(bytes.size(), 36u) << name;
    keys.insert(bytes);
  }
  return keys;
}

// Two processes store 100 secret keys each in one key folder, and make a
// whole key pair there: each secret key keeps a file of its own.
TEST_F(CcomFiles, TwoProcessesWritingSecretKeysKeepEveryKey) {
  constexpr int kKeys = 100, kPairs = 1;
  ASSERT_TRUE(cxtest::InProcesses(2, [&](int who) {
    auto e = std::make_unique<TCryptoCom3xEngine>();
    e->SetCryptoParamValue(9, who ? u"Second" : u"First");
    e->SetCryptoParamValue(18, U16(Dir + (who ? "/second.pub" : "/first.pub")).c_str());
    e->SetCryptoParamValue(19, U16(Dir + "/keys").c_str());
    TCCom3x_UserParam up;
    TCCom3x_DLL* ctx = nullptr;
    if (e->ReadUserParam(up) != 0 || e->GetCryptoAPI(up, ctx, false) != 0) return false;
    // The secret key files alone (key generation waits for its random
    // source), then a whole key pair.
    for (int i = 0; i < kKeys; ++i) {
      opaque_priv_key_t key{};
      std::memset(&key, 0, sizeof key);
      const int mark = who * 1000 + i;
      std::memcpy(&key, &mark, sizeof mark);
      if (ctx->WriteSecretKeyFile("DISK", Dir + "/keys/", key, -1, u"", 16) != 0) return false;
    }
    for (int i = 0; i < kPairs; ++i)
      if (e->GenerateNewSEK() != 0) return false;
    return true;
  }));
  int files = 0;
  const std::set<std::string> keys = SecretKeys(Dir + "/keys", files);
  EXPECT_EQ(files, 2 * (kKeys + kPairs));
  EXPECT_EQ(keys.size(), size_t(2 * (kKeys + kPairs)));
}

// The key folders the engine makes are its owner's only, missing parents
// included; the abonents' folder is an ordinary one.
TEST_F(CcomFiles, FoldersMadeForKeysAreTheOwnersOnly) {
  const mode_t oldMask = umask(022);
  TCryptoCom3xEngine e;
  e.SetCryptoParamValue(9, u"Owner");
  e.SetCryptoParamValue(18, U16(Dir + "/self.pub").c_str());
  e.SetCryptoParamValue(19, U16(Dir + "/made/keys").c_str());
  ASSERT_EQ(e.GenerateNewSEK(), 0);
  e.SetCryptoParamValue(1, U16(Dir + "/self.pub").c_str());
  e.SetCryptoParamValue(2, U16(Dir + "/set/keys").c_str());
  e.SetCryptoParamValue(4, U16(Dir + "/set/abonents").c_str());
  ASSERT_EQ(e.CreateDirStructure(nullptr, nullptr), 0);
  umask(oldMask);
  auto mode = [&](const char* folder) {
    struct stat st {};
    EXPECT_EQ(stat((Dir + folder).c_str(), &st), 0) << folder;
    return unsigned(st.st_mode & 0777);
  };
  for (const char* folder : {"/made/keys/KEYS", "/set", "/set/keys"})
    EXPECT_EQ(mode(folder), 0700u) << folder;
  EXPECT_EQ(mode("/set/abonents"), 0755u);
}

}  // namespace
