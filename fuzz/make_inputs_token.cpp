// Seed inputs made by the GOST PKCS#11 module and the token engine, and the
// token they share (fuzz/fixtures/gostp11, made when it is missing): the
// module (linked here) sets up a token in slot0 with the user PIN, the
// token engine (loading the module beside the program) makes a key pair
// and its request on it, and the GOST key set's CA issues the certificate
// of that key with the openssl command line.
#include <cstdlib>
#include <cstring>

#include "Gostp11Files.h"
#include "MakeInputs.h"
#include "TokenFixture.h"
#include "gostp11_module.h"
#include "platform/platform.h"
#include "tok_certinfo.h"

namespace inputs {

namespace {

const std::string kUserPin = "123456";
const std::string kSoPin = "87654321";

CxBool32 CX_STDCALL GivePin(const char16_t*, char16_t* aBuf, int32_t aSize) {
  if (int32_t(kUserPin.size()) >= aSize) return 0;
  for (size_t i = 0; i < kUserPin.size(); ++i) aBuf[i] = char16_t(kUserPin[i]);
  aBuf[kUserPin.size()] = 0;
  return 1;
}

void P11(const char* aWhat, CK_RV aResult) { Check(aResult == CKR_OK, aWhat, int32_t(aResult)); }

CK_UTF8CHAR_PTR Utf8(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// A token with the user PIN in the slot folder, through the module's
// operations.
void InitToken() {
  namespace g = gostp11;
  P11("C_Initialize", g::Guard([] { return g::Initialize(nullptr); }));
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "fuzz", 4);
  P11("C_InitToken", g::Guard([&] { return g::InitToken(0, Utf8(kSoPin), kSoPin.size(), label); }));
  CK_SESSION_HANDLE s = 0;
  P11("C_OpenSession",
      g::Guard([&] { return g::OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); }));
  P11("C_Login", g::Guard([&] { return g::Login(s, CKU_SO, Utf8(kSoPin), kSoPin.size()); }));
  P11("C_InitPIN", g::Guard([&] { return g::InitPIN(s, Utf8(kUserPin), kUserPin.size()); }));
  P11("C_Logout", g::Guard([&] { return g::Logout(s); }));
  P11("C_CloseSession", g::Guard([&] { return g::CloseSession(s); }));
  P11("C_Finalize", g::Guard([] { return g::Finalize(nullptr); }));
}

std::string ReadText(const std::string& aPath) {
  const Bytes b = ReadBytes(aPath);
  return std::string(b.begin(), b.end());
}

}  // namespace

void TokenKeySet() {
  const std::string dir = kSource + "/fixtures/gostp11";
  if (fs::exists(dir + "/user.cer")) return;
  fs::create_directories(dir + "/slot0");
  std::ofstream(dir + "/slot0/slot.conf")
      << "description=Fuzz Reader 00\nserial=" << plat::Utf16ToAnsi(fuzz::kTokenSerial) << "\nmodel=Rutoken ECP\n";
  ::setenv("CX_GOSTP11_DIR", dir.c_str(), 1);
  InitToken();

  fuzz::UseStandIns();
  token::TARDTokenEngine e;
  e.SetCryptoParamValue(token::kParamDeviceName, u"RuToken ECP");
  e.SetCryptoParamValue(token::kParamKeyGenDeviceID, fuzz::kTokenSerial);
  e.SetCryptoParamValue(token::kParamKeyGenAlgorithm, u"1");
  e.SetCryptoParamValue(token::kParamKeyGenCommonName, u"Fuzz Token User");
  e.SetCryptoParamValue(token::kParamKeyGenCompany, u"Bank");
  e.SetCryptoParamValue(token::kParamCacheID, u"keygen");
  e.SetCallBackFunction(0, reinterpret_cast<void*>(&GivePin));
  std::vector<char> req(10240);
  int32_t size = int32_t(req.size());
  const int32_t r = e.ExportRequestForNewKey(0, req.data(), size);
  Check(r == 0, "token ExportRequestForNewKey", r);
  std::ofstream(dir + "/user.req", std::ios::binary).write(req.data(), size);
  const std::string gost = kSource + "/fixtures/gost";
  const std::string issue = "openssl x509 -engine gost -req -in '" + dir + "/user.req' -CA '" + gost +
                            "/ca.cer' -CAform DER -CAkey '" + gost + "/ca.key' -set_serial 0x70CE -days 36500" +
                            " -outform DER -out '" + dir + "/user.cer' 2>/dev/null";
  Check(std::system(issue.c_str()) == 0, "openssl x509 -req (the token user's certificate)");
  ::unsetenv("CX_GOSTP11_DIR");
}

void TokenSeeds() {
  const std::string fixture = kSource + "/fixtures/gostp11";
  // The module's files: the token as the engine left it, read without and
  // with a login, and by the direct key reader; a slot without a token.
  const std::string files = fuzz::JoinSlotFiles(fixture + "/slot0", &ReadText);
  for (uint8_t flags : {0, 1, 2})
    Seed("gostp11_files", "token_" + std::to_string(flags), WithSelector(flags, Bytes(files.begin(), files.end())));
  const std::string conf = ReadText(fixture + "/slot0/slot.conf");
  Seed("gostp11_files", "no_token", WithSelector(0, Bytes(conf.begin(), conf.end())));

  // Signatures of the token's key in both forms, by the engine.
  const std::string cert = fuzz::GostSet().Dir + "/token_user.cer";
  fs::copy_file(fixture + "/user.cer", cert, fs::copy_options::overwrite_existing);
  for (const char16_t* mode : {u"1", u"0"}) {
    token::TARDTokenEngine e;
    fuzz::PointTokenEngine(e, mode[0] == u'1' ? u"signer_raw" : u"signer_cms");
    e.SetCryptoParamValue(token::kParamCurrentCertificate, fuzz::U16(cert).c_str());
    e.SetCryptoParamValue(token::kParamSignMode, mode);
    e.SetCryptoParamValue(token::kParamHashAlgorithm, u"GOST2012(256)");
    e.SetCryptoParamValue(token::kParamSignAlgorithm, u"GOST2001");
    e.SetCallBackFunction(0, reinterpret_cast<void*>(&GivePin));
    Bytes sig(size_t(e.GetMaxSignatureLength()));
    int32_t n = int32_t(sig.size());
    const int32_t r = e.SignData(const_cast<char*>(kData.data()), int32_t(kData.size()), sig.data(), n, nullptr);
    Check(r == 0, "token SignData", r);
    sig.resize(size_t(n));
    Seed("token_sign", mode[0] == u'1' ? "kxsign" : "cms", WithSelector(0, sig));
  }

  // Certificates and the request, DER and PEM.
  const Bytes der = ReadBytes(fixture + "/user.cer");
  Seed("token_sign", "token_user.cer", WithSelector(1, der));
  const std::string pem = token::CertificateToPEM(der);
  Seed("token_sign", "token_user.pem", WithSelector(1, Bytes(pem.begin(), pem.end())));
  Seed("token_sign", "ca.cer", WithSelector(1, ReadBytes(kSource + "/fixtures/gost/ca.cer")));
  Seed("token_sign", "user.req", WithSelector(1, ReadBytes(fixture + "/user.req")));
}

}  // namespace inputs
