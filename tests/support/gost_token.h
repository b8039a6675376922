// A token of this build's GOST PKCS#11 module (gostp11.so) for the token
// engine's tests: the slot folder the module reads, the token initialised
// by the module itself, and certificates for the token's keys by an openssl
// CA made on the spot.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "softhsm_tokens.h"

namespace cxtest {

inline std::string GostModule() { return std::string(CX_BIN_DIR) + "/gostp11.so"; }

// Below aDir: slot 0 of a reader with the serial aSerial in "slots", which
// CX_GOSTP11_DIR names, and the CryptoAPI stand-in's home "capi", which
// CX_CAPI_HOME names.
inline void MakeGostSlot(const std::string& aDir, const std::string& aSerial) {
  std::filesystem::create_directories(aDir + "/slots/slot0");
  std::filesystem::create_directories(aDir + "/capi");
  std::ofstream(aDir + "/slots/slot0/slot.conf")
      << "description=Virtual Reader 00\nserial=" << aSerial << "\nmodel=Rutoken ECP\n";
  setenv("CX_GOSTP11_DIR", (aDir + "/slots").c_str(), 1);
  setenv("CX_CAPI_HOME", (aDir + "/capi").c_str(), 1);
}

// The token of slot 0 initialised with the label, the SO PIN and the
// user's PIN by the module itself, in this process (a program built
// without ThreadSanitizer, such as pkcs11-tool, cannot load the module of
// that build). False when any step failed.
inline bool InitGostToken(const std::string& aLabel, const std::string& aSoPin, const std::string& aUserPin) {
  void* lib = dlopen(GostModule().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  bool ok = getList && getList(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK;
  if (ok) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), CK_UTF8CHAR(' '));
    std::copy_n(aLabel.begin(), std::min(aLabel.size(), sizeof label), label);
    std::string so = aSoPin, user = aUserPin;
    const auto utf8 = [](std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); };
    CK_SESSION_HANDLE session = 0;
    ok = f->C_GetSlotList(CK_FALSE, slots, &count) == CKR_OK && count > 0 &&
         f->C_InitToken(slots[0], utf8(so), CK_ULONG(so.size()), label) == CKR_OK &&
         f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK &&
         f->C_Login(session, CKU_SO, utf8(so), CK_ULONG(so.size())) == CKR_OK &&
         f->C_InitPIN(session, utf8(user), CK_ULONG(user.size())) == CKR_OK;
    if (session) {
      f->C_Logout(session);
      f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
  }
  dlclose(lib);
  return ok;
}

// A new openssl CA (a GOST 2012 256-bit key at aCaBase + ".key", its
// certificate, subject CN=aCaName, at aCaBase + ".pem") certifies the
// request file aRequest: the certificate, serial aSerial ("0x1A2B3C"), in
// DER at aCert. The caller checks that aCert is there.
inline void CertifyByNewGostCa(const std::string& aRequest, const std::string& aCaBase, const std::string& aCaName,
                               const std::string& aSerial, const std::string& aCert) {
  softhsm::Run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + aCaBase + ".key");
  softhsm::Run("openssl req -engine gost -x509 -new -key " + aCaBase + ".key -subj /CN=" + aCaName +
               " -days 30 -out " + aCaBase + ".pem");
  softhsm::Run("openssl x509 -engine gost -req -in " + aRequest + " -CA " + aCaBase + ".pem -CAkey " + aCaBase +
               ".key -set_serial " + aSerial + " -days 30 -outform DER -out " + aCert);
}

}  // namespace cxtest
