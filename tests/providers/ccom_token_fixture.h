// Fixture of the token store tests: ccom.so over a real PKCS#11 module: SoftHSM2 with two
// initialised tokens (and its free, uninitialised slot), reached as
// "eTPKCS11.dll" and "rtPKCS11ECP.dll" through the loader's alias table.
// pkcs11-tool is the independent check of what the library wrote and of the
// tokens' serial numbers and labels.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include "ccom_test_util.h"
#include "../support/softhsm_tokens.h"

namespace ccomtest {
namespace {

const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// SoftHSM picks the slot order: PIN(0) and PIN(1) belong to the tokens the
// library reaches as slots 0 and 1.
const char* kPinOfLabelA = "1234";
const char* kPinOfLabelB = "5678";

// The token password callback: answers the PIN in gPin (none when empty)
// and records every key path it was shown. The store asks it outside its
// own lock, so threads may be inside it at once.
std::string gPin;
std::vector<std::string> gPrompts;
std::mutex gPromptsLock;
int CCOM_CDECL GivePin(char* buf, int size, int, const char* keyPath) {
  {
    std::lock_guard<std::mutex> lock(gPromptsLock);
    gPrompts.push_back(keyPath ? keyPath : "");
  }
  if (gPin.empty() || int(gPin.size()) >= size) return 0;
  std::memcpy(buf, gPin.c_str(), gPin.size() + 1);
  return int(gPin.size());
}

struct TokenInfo {
  std::string label, serial;
};

class CcomToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!softhsm::Available()) return;
    store_ = new softhsm::TTokenStore({{"tokenA", kPinOfLabelA}, {"tokenB", kPinOfLabelB}});
    tokens_ = new std::vector<TokenInfo>(ListTokens());
  }
  static void TearDownTestSuite() {
    delete tokens_;
    tokens_ = nullptr;
    delete store_;
    store_ = nullptr;
  }

  // The initialised tokens in slot order, as pkcs11-tool lists them.
  static std::vector<TokenInfo> ListTokens() {
    std::vector<TokenInfo> r;
    for (const softhsm::TToken& t : softhsm::ListTokens()) r.push_back({t.Label, t.Serial});
    return r;
  }

  // pkcs11-tool's object listing of the token with that serial number.
  static std::string Objects(const std::string& serial, const char* pin = nullptr) {
    std::string cmd = std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label " +
                      (serial == (*tokens_)[0].serial ? (*tokens_)[0].label : (*tokens_)[1].label) +
                      " --list-objects --type data";
    if (pin) cmd += std::string(" --login --pin ") + pin;
    return Shell(cmd);
  }
  static std::string ReadObject(const std::string& label, const char* pin = nullptr) {
    std::string file = store_->Dir + "/object.bin";
    std::filesystem::remove(file);
    std::string cmd = std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label " +
                      (*tokens_)[0].label + " --read-object --type data --label '" + label +
                      "' --output-file " + file;
    if (pin) cmd += std::string(" --login --pin ") + pin;
    Shell(cmd);
    return file;
  }

  static const char* Pin(int slot) {
    return (*tokens_)[std::size_t(slot)].label == "tokenA" ? kPinOfLabelA : kPinOfLabelB;
  }

  void SetUp() override {
    if (!store_) GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_EQ(tokens_->size(), 2u) << "two initialised tokens expected";
    setenv("CX_LIBRARY_ALIASES",
           (std::string("eTPKCS11.dll=") + kSoftHsm + ";rtPKCS11ECP.dll=" + kSoftHsm).c_str(), 1);
    kPinA = Pin(0);
    kPinB = Pin(1);
    gPin = kPinA;
    gPrompts.clear();
    lib_ = std::make_unique<Library>();
    CCOM_BIND(*lib_, CCOM_TokenSetPasswordCallback);
    CCOM_TokenSetPasswordCallback(GivePin);
  }
  void TearDown() override {
    lib_.reset();
    unsetenv("CX_LIBRARY_ALIASES");
  }

  template <class F>
  F* Get(const char* name) {
    return lib_->Get<F>(name);
  }
#define API(name) auto* name = Get<decltype(::name)>(#name)

  unsigned long Code() {
    API(ERR_get_last_error);
    return ERR_get_last_error();
  }
  int Write(const std::string& name, const std::string& value) {
    API(CADB_write_file);
    return CADB_write_file(name.c_str(), value.data(), int(value.size()));
  }
  std::string Read(const std::string& name) {
    API(CADB_read_file);
    char buf[512];
    int n = CADB_read_file(name.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, std::size_t(n)) : "<" + std::to_string(Code()) + ">";
  }
  std::string Text(const std::string& path, bool label) {
    auto* get = label ? Get<decltype(::CADB_token_get_label)>("CADB_token_get_label")
                      : Get<decltype(::CADB_token_get_id)>("CADB_token_get_id");
    int len = 0;
    if (get(path.c_str(), nullptr, &len) != 1) return "<" + std::to_string(Code()) + ">";
    std::string buf(std::size_t(len) + 1, 'x');
    int cap = len + 1;
    if (get(path.c_str(), buf.data(), &cap) != 1) return "<" + std::to_string(Code()) + ">";
    return buf.c_str();
  }
  PSE_CTX* Container(const std::string& path) {
    API(PSE_CTX_new);
    API(PSE_CTX_set_path);
    PSE_CTX* ctx = PSE_CTX_new();
    EXPECT_EQ(PSE_CTX_set_path(ctx, path.c_str(), -1), 1);
    return ctx;
  }
  void Free(PSE_CTX* ctx) {
    API(PSE_CTX_free);
    PSE_CTX_free(ctx);
  }

  static inline softhsm::TTokenStore* store_ = nullptr;
  static inline std::vector<TokenInfo>* tokens_ = nullptr;
  std::unique_ptr<Library> lib_;
  const char* kPinA = nullptr;  // of slot 0
  const char* kPinB = nullptr;  // of slot 1
};

}  // namespace
}  // namespace ccomtest
