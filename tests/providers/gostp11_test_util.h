// The GOST PKCS#11 module gostp11.so as its callers load it (by path,
// RTLD_LOCAL, through C_GetFunctionList), a slot folder of its own for each
// test, and the command-line oracles (pkcs11-tool, openssl with the GOST
// engine).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DerHeader.h"
#include "fixture_cache.h"
#include "gostp11_api.h"
#include "openssl_shell.h"
#include "temp_folder.h"

namespace gostp11test {

using Bytes = std::vector<unsigned char>;

inline std::string BinPath(const std::string& relative) {
  return std::string(CX_BIN_DIR) + "/" + relative;
}
inline std::string ModulePath() { return BinPath("gostp11.so"); }

constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "12345678";

// One loaded copy of a module file and its function table.
class Module {
 public:
  explicit Module(const std::string& path = ModulePath()) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!get || get(&f_) != CKR_OK) throw std::runtime_error("C_GetFunctionList");
  }
  ~Module() { dlclose(handle_); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST_PTR operator->() const { return f_; }
  CK_FUNCTION_LIST_PTR List() const { return f_; }
  void* Symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// The module of the test program, loaded once.
inline Module& TheModule() {
  static Module m;
  return m;
}

// A folder of slots named by CX_GOSTP11_DIR while the object lives.
class SlotFolder {
 public:
  SlotFolder() { setenv(GOSTP11_DIR_VARIABLE, dir_.c_str(), 1); }
  ~SlotFolder() { unsetenv(GOSTP11_DIR_VARIABLE); }
  SlotFolder(const SlotFolder&) = delete;
  SlotFolder& operator=(const SlotFolder&) = delete;

  // slot<n>/slot.conf with the given text.
  std::string AddSlot(int n, const std::string& conf) {
    std::string d = SlotDir(n);
    std::filesystem::create_directories(d);
    std::ofstream(d + "/slot.conf") << conf;
    return d;
  }
  std::string SlotDir(int n) const { return dir_ + "/slot" + std::to_string(n); }
  const std::string& Dir() const { return dir_; }

 private:
  cxtest::TTempFolder folder_{"gostp11_test_"};
  std::string dir_ = folder_.Path();
};

inline CK_UTF8CHAR_PTR Utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

// A 32-character blank-padded label.
inline std::string Label(const std::string& text) {
  std::string l = text;
  l.resize(32, ' ');
  return l;
}

// Initialises the token of a slot with the SO PIN and sets the user PIN.
inline void SetUpToken(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const char* label = "test") {
  std::string l = Label(label);
  ASSERT_EQ(f->C_InitToken(slot, Utf8(kSoPin), strlen(kSoPin), Utf8(l.c_str())), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_SO, Utf8(kSoPin), strlen(kSoPin)), CKR_OK);
  ASSERT_EQ(f->C_InitPIN(s, Utf8(kUserPin), strlen(kUserPin)), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
}

// A read/write session of the slot with the user logged in.
inline CK_SESSION_HANDLE UserSession(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
  EXPECT_EQ(f->C_Login(s, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_OK);
  return s;
}

inline std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// DER pieces for building a SubjectPublicKeyInfo from a key value.
inline Bytes Der(unsigned char tag, const Bytes& content) { return cx::DerTlv<Bytes>(tag, content); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An openssl CA: its key and PEM certificate at base + ".key" and ".pem".
// Each name's CA is made once per test run (tests/support/fixture_cache.h)
// and copied: the tests need a CA of that name, not a key of their own.
inline void MakeCa(const std::string& base, const std::string& name) {
  const std::string command = "openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -subj /CN=" +
                              name + " -days 30 -keyout ca.key -out ca.pem";
  cxtest::TTempFolder copy;
  ASSERT_TRUE(cxtest::CachedCommandFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "gostp11-ca", command, copy.Path()))
      << command;
  for (const char* ext : {".key", ".pem"})
    std::filesystem::copy_file(copy / (std::string("ca") + ext), base + ext,
                               std::filesystem::copy_options::overwrite_existing);
}

// The key pair certified by the CA: its request through createCSR, an
// openssl certificate with serial 0x1A2B3C (DER in work/cert.der), stored
// on the token as a certificate object with the ID; its handle.
inline CK_OBJECT_HANDLE CertifyKeyPair(Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE hPub,
                                       CK_OBJECT_HANDLE hPriv, const std::string& caBase,
                                       const std::string& work, Bytes id) {
  auto create = reinterpret_cast<GOSTP11_CREATE_CSR>(m.Symbol("createCSR"));
  auto release = reinterpret_cast<GOSTP11_FREE_BUFFER>(m.Symbol("freeBuffer"));
  const char* subject[] = {"2.5.4.3", "Signer"};
  CK_BYTE_PTR der = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(create(s, hPub, reinterpret_cast<CK_CHAR_PTR*>(const_cast<char**>(subject)), 2, &der,
                   &len, hPriv, nullptr, 0, nullptr, 0),
            CKR_OK);
  const std::string req = work + "/req.der", cert = work + "/cert.der";
  WriteBytes(req, Bytes(der, der + len));
  release(der);
  cxtest::Shell("openssl x509 -engine gost -req -inform DER -in " + req + " -CA " + caBase +
                ".pem -CAkey " + caBase + ".key -set_serial 0x1A2B3C -days 30 -outform DER -out " +
                cert);
  std::vector<uint8_t> certDer = cxtest::ReadBytes(cert);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE c[] = {{CKA_CLASS, &certClass, sizeof certClass},
                      {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_ID, id.data(), id.size()},
                      {CKA_VALUE, certDer.data(), certDer.size()}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(m->C_CreateObject(s, c, 5, &h), CKR_OK);
  return h;
}

}  // namespace gostp11test
