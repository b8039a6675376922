// The Crypto-COM engine as a host drives it: cxhub2x.so loaded at run time,
// the engine type "CryptoCom 32x", key sets in temporary folders, and the
// openssl command line (with the GOST engine) as the outside oracle.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "../../support/openssl_shell.h"
#include "../../support/temp_folder.h"
#include "ccom_text.h"

namespace ccomtest {

#define CCOM_HUB_ENTRIES(X)                                                                     \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(GetCryptoParamValue)          \
  X(GetCryptoParamNumber) X(GetCurrentUserUID) X(SignData) X(VerifyData) X(GetMaxSignatureLength) \
  X(GetCryptoErrorString) X(Import) X(ExportObject) X(GenerateNewSEK) X(IncludePublicKey)        \
  X(AddSign) X(RemoveSign) X(GetParamInfo) X(GetCryptoEngineStatus) X(CheckEngineCompatibles)   \
  X(SetCryptDebugCallBackProc) X(GetReport) X(ClearCash) X(GetLastErrorMessage)                 \
  X(RemoveCertificate) X(GetPublicKeyProperties) X(CreateDirStructure) X(UpdateCertificateCash) X(GetPublicKeyPropertiesByFile) \
  X(GetMaxUIDLength)

CX_TEST_HUB(CCOM_HUB_ENTRIES)

// The host unloads the dispatcher when it is done, so that the engine
// library frees its key contexts and the Crypto-COM library while the
// libraries they use are still in place.
class UnloadHubAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (Hub().Lib) dlclose(Hub().Lib);
    Hub() = THub{};
  }
};
inline const auto* const kUnloadHubAtEnd =
    ::testing::AddGlobalTestEnvironment(new UnloadHubAtEnd);

// ---- Debug log ----------------------------------------------------------------
inline std::mutex& LogLock() {
  static std::mutex m;
  return m;
}
inline std::vector<std::u16string>& LogLines() {
  static std::vector<std::u16string> lines;
  return lines;
}
inline void CX_STDCALL CollectLog(const char16_t* text) {
  std::lock_guard<std::mutex> lock(LogLock());
  LogLines().emplace_back(text ? text : u"");
}
inline int CountLog(const std::u16string& line) {
  std::lock_guard<std::mutex> lock(LogLock());
  int n = 0;
  for (const auto& l : LogLines())
    if (l == line) ++n;
  return n;
}

// ---- Files ------------------------------------------------------------------------
inline std::vector<uint8_t> ReadAll(const std::string& path) { return cxtest::ReadBytes(path); }
inline void WriteAll(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), std::streamsize(size));
}
inline void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  WriteAll(path, b.data(), b.size());
}
inline int32_t Int32At(const std::vector<uint8_t>& b, size_t off) {
  int32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

// Runs a shell command; its standard output and error together.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  std::string all;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  const int rc = pclose(p);
  if (out) *out = all;
  return rc;
}

// The SubjectPublicKeyInfo of a GOST R 34.10-2001 key (parameter set A) in
// front of the 64 key bytes.
inline const uint8_t kSpkiPrefix[37] = {0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02,
                                        0x02, 0x13, 0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02,
                                        0x02, 0x23, 0x01, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02,
                                        0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};

// Writes the 65-byte public key (0x04 and 64 bytes) as a DER public key file.
inline void WritePublicKeyDer(const std::string& path, const uint8_t* key65) {
  std::vector<uint8_t> der(kSpkiPrefix, kSpkiPrefix + 37);
  der.insert(der.end(), key65 + 1, key65 + 65);
  WriteAll(path, der);
}

// openssl verifies a GOST R 34.10-2001 signature over md_gost94 of the data.
inline bool OpensslVerifies(const std::string& dir, const uint8_t* key65,
                            const std::vector<uint8_t>& data, const uint8_t* sig64) {
  WriteAll(dir + "/o_pub.der", [&] {
    std::vector<uint8_t> der(kSpkiPrefix, kSpkiPrefix + 37);
    der.insert(der.end(), key65 + 1, key65 + 65);
    return der;
  }());
  WriteAll(dir + "/o_data.bin", data);
  WriteAll(dir + "/o_sig.bin", sig64, 64);
  std::string out;
  Shell("openssl pkey -engine gost -pubin -inform DER -in " + dir + "/o_pub.der -pubout -out " + dir +
          "/o_pub.pem",
      &out);
  Shell("openssl dgst -engine gost -md_gost94 -verify " + dir + "/o_pub.pem -signature " + dir +
          "/o_sig.bin " + dir + "/o_data.bin",
      &out);
  return out.find("Verified OK") != std::string::npos;
}

// Signs the data through the dispatcher and verifies the signature, which
// must name the signer; sig and size keep the signature. False on any
// failure.
inline bool SignAndVerify(CxhubEngine* e, const std::vector<uint8_t>& data,
                          std::vector<uint8_t>& sig, int32_t& size, const std::u16string& signer) {
  sig.assign(size_t(Hub().GetMaxSignatureLength(e)), 0);
  size = int32_t(sig.size());
  if (Hub().SignData(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), &size,
                     nullptr) != 0)
    return false;
  char16_t uid[255] = {};
  return Hub().VerifyData(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(),
                          size, uid) == 0 &&
         std::u16string(uid) == signer;
}

// A parsed public-key buffer, read field by field.
struct TPKeyFile {
  bool Ok = false;
  int32_t T = 0, H = 0, Alg = 0, K = 0, S = 0;
  std::string Header;
  std::vector<uint8_t> Key, Sign, Bytes;
};
inline TPKeyFile ParsePKeyFile(const std::vector<uint8_t>& b) {
  TPKeyFile f;
  f.Bytes = b;
  if (b.size() < 8) return f;
  f.T = Int32At(b, 0);
  f.H = Int32At(b, 4);
  if (f.H < 0 || size_t(f.H) + 16 > b.size()) return f;
  f.Header.assign(b.begin() + 8, b.begin() + 8 + f.H);
  size_t o = 8 + size_t(f.H);
  f.Alg = Int32At(b, o);
  f.K = Int32At(b, o + 4);
  o += 8;
  if (f.K < 0 || o + size_t(f.K) + 4 > b.size()) return f;
  f.Key.assign(b.begin() + long(o), b.begin() + long(o) + f.K);
  o += size_t(f.K);
  f.S = Int32At(b, o);
  o += 4;
  if (f.S < 0 || o + size_t(f.S) != b.size()) return f;
  f.Sign.assign(b.begin() + long(o), b.end());
  f.Ok = true;
  return f;
}

// A public-key buffer with the given fields (T, H, header, 1, K, key, S,
// signature).
inline std::vector<uint8_t> BuildPKeyBuffer(const std::string& uid, const std::string& subject,
                                            const std::vector<uint8_t>& key,
                                            const std::vector<uint8_t>& sign) {
  std::vector<uint8_t> b;
  auto put = [&b](int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  const std::string head = "\r\n" + uid + "\r\n" + subject + "\r\n";
  put(int32_t(head.size() + key.size() + sign.size()) + 20);
  put(int32_t(head.size()));
  b.insert(b.end(), head.begin(), head.end());
  put(1);
  put(int32_t(key.size()));
  b.insert(b.end(), key.begin(), key.end());
  put(int32_t(sign.size()));
  b.insert(b.end(), sign.begin(), sign.end());
  return b;
}

// A key set on disk: its folder, the public-key file and the abonents.
struct TKeySet {
  std::string Dir, PubFile, SKeyDir, AbonentDir;
  std::u16string UID;
};

class CcomHost : public ::testing::Test {
 protected:
  static bool LibraryPresent() { return std::filesystem::exists(std::string(CX_BIN_DIR) + "/ccom.so"); }

  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
#define CCOM_HUB_CHECK(name) ASSERT_NE(Hub().name, nullptr) << #name;
    CCOM_HUB_ENTRIES(CCOM_HUB_CHECK)
#undef CCOM_HUB_CHECK
    Hub().SetCryptDebugCallBackProc(&CollectLog);
  }
  void TearDown() override {
    for (CxhubEngine* e : Opened) Hub().DoneCryptoEngine(e);
    Opened.clear();
    Dirs.clear();
  }

  std::string TempDir() {
    Dirs.push_back(std::make_unique<cxtest::TTempFolder>("ccomtest"));
    return Dirs.back()->Path();
  }

  CxhubEngine* Open() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
    EXPECT_NE(e, nullptr);
    if (e) Opened.push_back(e);
    return e;
  }
  void Set(CxhubEngine* e, int32_t i, const std::u16string& v) {
    ASSERT_EQ(Hub().SetCryptoParamValue(e, i, v.c_str()), 0) << i;
  }
  void Set(CxhubEngine* e, int32_t i, const std::string& v) { Set(e, i, U16(v)); }

  // Generates a key set with the UID in a fresh folder and points the
  // engine's user parameters at it.
  TKeySet MakeKeySet(CxhubEngine* e, const std::string& uid) {
    TKeySet k;
    k.Dir = TempDir();
    k.PubFile = k.Dir + "/self.pub";
    k.SKeyDir = k.Dir + "/keys/";
    k.AbonentDir = k.Dir + "/abonents/";
    k.UID = U16(uid);
    std::filesystem::create_directories(k.SKeyDir);
    std::filesystem::create_directories(k.AbonentDir);
    Set(e, 9, uid);
    Set(e, 18, k.PubFile);
    Set(e, 19, k.SKeyDir);
    EXPECT_EQ(Hub().GenerateNewSEK(e), 0);
    UseKeySet(e, k);
    return k;
  }
  void UseKeySet(CxhubEngine* e, const TKeySet& k) {
    Set(e, 1, k.PubFile);
    Set(e, 2, k.SKeyDir);
    Set(e, 4, k.AbonentDir);
  }

  int32_t Sign(CxhubEngine* e, const std::vector<uint8_t>& data, std::vector<uint8_t>& sig) {
    sig.assign(size_t(Hub().GetMaxSignatureLength(e)), 0);
    int32_t size = int32_t(sig.size());
    const int32_t r = Hub().SignData(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()),
                                     sig.data(), &size, nullptr);
    sig.resize(r == 0 ? size_t(size) : 0);
    return r;
  }
  int32_t Verify(CxhubEngine* e, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig,
                 std::u16string* uid = nullptr) {
    char16_t buf[255] = {};
    const int32_t r = Hub().VerifyData(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()),
                                       const_cast<uint8_t*>(sig.data()), int32_t(sig.size()), buf);
    if (uid) *uid = buf;
    return r;
  }
  std::u16string ErrorText(CxhubEngine* e, int32_t code) {
    char16_t buf[255] = {};
    Hub().GetCryptoErrorString(e, code, buf);
    return buf;
  }

  std::vector<CxhubEngine*> Opened;
  std::vector<std::unique_ptr<cxtest::TTempFolder>> Dirs;
};

}  // namespace ccomtest
