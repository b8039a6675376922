// Token signatures of the token context on our GOST PKCS#11 module: the
// capacity rules of both formats, the verification library fallback and
// the session key objects of raw verification.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "altok_h.h"
#include "crtinfo.h"
#include "cx_results_token.h"
#include "../../support/gost_token.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/test_paths.h"
#include "../../support/temp_folder.h"

namespace {

using namespace token;

const char* kUserPin = "123456";

CxBool32 CX_STDCALL GivePin(const char16_t*, char16_t* aBuf, int32_t aSize) {
  const std::u16string pin(kUserPin, kUserPin + 6);
  if (int32_t(pin.size()) >= aSize) return 0;
  std::copy(pin.begin(), pin.end(), aBuf);
  aBuf[pin.size()] = 0;
  return 1;
}

std::string Sh(const std::string& cmd) { return softhsm::Run(cmd + " 2>&1"); }

// pkcs11-tool on the module.
std::string P11(const std::string& args) {
  return Sh(softhsm::ModuleHostPrefix() + "pkcs11-tool --module " + cxtest::GostModule() + " " + args);
}

std::vector<uint8_t> ReadBytes(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class TokenSign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Temp = std::make_unique<cxtest::TTempFolder>("cx-token-sign-");
    Dir = Temp->Path();
    cxtest::MakeGostSlot(Dir, "00C0FFEE01");
    std::filesystem::create_directories(Dir + "/slots/ca");
    P11("--init-token --label cxsign --so-pin 87654321");
    P11(std::string("--init-pin --login --so-pin 87654321 --pin ") + kUserPin);
    Aliases(";jcPKCS11y.dll=" + cxtest::GostModule());

    // A key pair and request by the context, a certificate by an openssl CA.
    int32_t loadError = -1;
    TUserParam up;
    up.DeviceName = u"RuToken ECP";
    up.SerialNo = "00C0FFEE01";
    TARDToken_DLL ctx(loadError, up);
    ASSERT_EQ(loadError, 0);
    ctx.SetInternalPasswordCallback(nullptr, GivePin);
    TKeyGenParam kg;
    kg.SerialNo = up.SerialNo;
    kg.DeviceName = up.DeviceName;
    kg.KeyAlg = 1;
    kg.SetSubject("CN", "Signer");
    std::vector<char> req(10240, 0);
    int32_t size = int32_t(req.size());
    ASSERT_EQ(ctx.GenerateNewKeyBuffer(kg, req.data(), size), 0);
    std::ofstream(Dir + "/user.req", std::ios::binary).write(req.data(), size);
    const std::string ca = Dir + "/slots/ca/ca";
    cxtest::CertifyByNewGostCa(Dir + "/user.req", ca, "SignCA", "0x0C0DE5", Dir + "/user.cer");
    std::filesystem::remove(ca + ".key");
    Cert = ReadBytes(Dir + "/user.cer");
    ASSERT_FALSE(Cert.empty());
  }
  static void TearDownTestSuite() {
    UnloadDLL();
    Temp.reset();
  }
  static void Aliases(const std::string& aMore) {
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + cxtest::GostModule() + aMore + ";KxVK.dll=no_such_kxvk.so").c_str(), 1);
  }

  std::unique_ptr<TARDToken_DLL> Context(int32_t aSignMode) {
    int32_t loadError = -1;
    TUserParam up;
    up.DeviceName = u"RuToken ECP";
    up.SerialNo = "00C0FFEE01";
    up.SignMode = aSignMode;
    up.HashAlg = u"GOST2012(256)";
    up.SignAlg = u"GOST2001";
    auto ctx = std::make_unique<TARDToken_DLL>(loadError, up);
    EXPECT_EQ(loadError, 0);
    ctx->SetupUserParams(up);
    ctx->SetInternalPasswordCallback(nullptr, GivePin);
    EXPECT_EQ(ctx->LoadSelfPubKeyBuffer(Cert.data(), int32_t(Cert.size())), 0);
    return ctx;
  }
  // Session objects the context's verify session can see.
  static CK_ULONG SessionObjects(TARDToken_DLL& aCtx) {
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    EXPECT_EQ(aCtx.dll->P.FC_FindObjectsInit(aCtx.FVerifySession, t, 1), CKR_OK);
    EXPECT_EQ(aCtx.dll->P.FC_FindObjects(aCtx.FVerifySession, h, 16, &n), CKR_OK);
    EXPECT_EQ(aCtx.dll->P.FC_FindObjectsFinal(aCtx.FVerifySession), CKR_OK);
    return n;
  }

  static inline std::unique_ptr<cxtest::TTempFolder> Temp;
  static std::string Dir;
  static std::vector<uint8_t> Cert;
};
std::string TokenSign::Dir;
std::vector<uint8_t> TokenSign::Cert;

const std::string kData = "pay 100 to Petrov";
const uint8_t* D() { return reinterpret_cast<const uint8_t*>(kData.data()); }

TEST_F(TokenSign, RawSignatureCapacityAndSessionKeyObjects) {
  auto ctx = Context(1);
  std::vector<uint8_t> sig(6144);
  int32_t size = int32_t(sig.size());
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  const int32_t full = size;
  // One byte short: -13, and the session signs again afterwards.
  size = full - 1;
  EXPECT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), CX_TOKEN_BUFFER_TOO_SMALL);
  size = full;
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  EXPECT_EQ(size, full);

  // Verification: good, altered, a broken signature value; the session key
  // object is gone after each.
  std::string uid;
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), size, uid), 0);
  EXPECT_EQ(uid, "0C0DE5");
  EXPECT_EQ(SessionObjects(*ctx), 0u);
  const std::string altered = "pay 900 to Petrov";
  EXPECT_EQ(ctx->VerifyData(reinterpret_cast<const uint8_t*>(altered.data()), int32_t(altered.size()),
                            sig.data(), size, uid),
            int32_t(CKR_SIGNATURE_INVALID));
  EXPECT_EQ(SessionObjects(*ctx), 0u);
  EXPECT_NE(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), size - 5, uid), 0);
  EXPECT_EQ(SessionObjects(*ctx), 0u);
}

TEST_F(TokenSign, CmsSignatureWithoutRoomForTheAttributeIsThePlainOne) {
  auto ctx = Context(0);
  std::vector<uint8_t> sig(6144);
  int32_t size = int32_t(sig.size());
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  const int32_t withAttr = size;
  std::string value;
  ASSERT_EQ(IntelGetSignerUnauthAttr("2.5.4.5", sig.data(), size, value), 0);
  EXPECT_EQ(value, std::string("[Virtual Reader 00]:\0", 21));

  // The attribute does not fit: the plain signature, which verifies.
  size = withAttr - 1;
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  EXPECT_LT(size, withAttr - 20);
  EXPECT_NE(IntelGetSignerUnauthAttr("2.5.4.5", sig.data(), size, value), 0);  // no unsigned attributes
  std::string uid;
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), size, uid), 0);
  EXPECT_EQ(uid, "0C0DE5");
  // Even the plain one does not fit.
  const int32_t plain = size;
  size = plain - 1;
  EXPECT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), CX_TOKEN_BUFFER_TOO_SMALL);
}

// The reader device attribute is appended to the token's signature in
// place: the bytes are those the certificate information reader writes when
// it decodes and encodes the whole message, and openssl accepts them.
TEST_F(TokenSign, CmsAttributeAppendedInPlaceIsTheReadersEncoding) {
  auto ctx = Context(0);
  std::vector<uint8_t> sig(6144);
  int32_t size = int32_t(sig.size());
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  const int32_t withAttr = size;
  // The module's plain signature: no room for the attribute.
  size = withAttr - 1;
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  const std::vector<uint8_t> plain(sig.begin(), sig.begin() + size);
  cx::x509::TIntelProvider* reader = cx::x509::IntelProvider();
  ASSERT_NE(reader, nullptr);
  const std::string value("[Virtual Reader 00]:\0", 21);

  struct TCase {
    const char* Name;
    std::vector<uint8_t> In;
  };
  std::vector<TCase> cases{{"plain", plain}};
  {
    std::vector<uint8_t> once(plain.size() + 256);
    int32_t n = int32_t(once.size());
    ASSERT_EQ(reader->AddSignerUnauthAttr("2.5.4.5", plain.data(), int32_t(plain.size()), value, once.data(), n), 0);
    once.resize(size_t(n));
    cases.push_back({"with unsigned attributes already", once});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> want(c.In.size() + 256), got(c.In.size() + 256);
    int32_t wantSize = int32_t(want.size()), gotSize = int32_t(got.size());
    ASSERT_EQ(reader->AddSignerUnauthAttr("2.5.4.5", c.In.data(), int32_t(c.In.size()), value, want.data(), wantSize),
              0);
    ASSERT_EQ(IntelAddSignerUnauthAttr("2.5.4.5", c.In.data(), int32_t(c.In.size()), gotSize, got.data(), value), 0);
    want.resize(size_t(wantSize));
    got.resize(size_t(gotSize));
    EXPECT_EQ(got, want);
    // The size alone, and a buffer one byte short.
    int32_t query = 0;
    EXPECT_EQ(IntelAddSignerUnauthAttr("2.5.4.5", c.In.data(), int32_t(c.In.size()), query, nullptr, value), 0);
    EXPECT_EQ(query, wantSize);
    int32_t shortSize = wantSize - 1;
    EXPECT_EQ(IntelAddSignerUnauthAttr("2.5.4.5", c.In.data(), int32_t(c.In.size()), shortSize, got.data(), value),
              cx::x509::kCrtSignBufferTooSmall);
    EXPECT_EQ(shortSize, wantSize);
  }

  // A signature the context makes, checked by openssl against the CA.
  size = int32_t(sig.size());
  ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  ASSERT_EQ(size, withAttr);
  std::ofstream(Dir + "/attr.p7s", std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), size);
  std::ofstream(Dir + "/attr.txt", std::ios::binary) << kData;
  // openssl reports on its standard error.
  const std::string out = Sh("{ openssl cms -verify -engine gost -binary -inform DER -in " + Dir + "/attr.p7s -content " +
                             Dir + "/attr.txt -CAfile " + Dir + "/slots/ca/ca.pem -out /dev/null 2>&1; }");
  EXPECT_NE(out.find("Verification successful"), std::string::npos) << "[" << out << "]";
  // The signer read twice (the second time from what the first kept).
  TCertInfo first, second;
  ASSERT_EQ(IntelGetSignInfo(sig.data(), size, first), 0);
  ASSERT_EQ(IntelGetSignInfo(plain.data(), int32_t(plain.size()), second), 0);
  EXPECT_EQ(first.UID, "0C0DE5");
  EXPECT_EQ(second.UID, first.UID);
  EXPECT_EQ(second.PubData, first.PubData);
  EXPECT_EQ(second.SerialDer, first.SerialDer);
  EXPECT_EQ(second.SubjectDer, first.SubjectDer);
}

TEST_F(TokenSign, CmsOfASelfMadeCertificateIsNotTrusted) {
  // A valid signature whose certificate chains to no trusted CA: the
  // module's chain check refuses it (5), the UID is still the signer's.
  const std::string d = Dir + "/self";
  Sh("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + d + ".key");
  Sh("openssl req -engine gost -x509 -new -key " + d + ".key -subj /CN=Mallory -set_serial 0x0C0DE5 -days 30 -out " +
     d + ".pem");
  std::ofstream(d + ".txt", std::ios::binary) << kData;
  Sh("openssl cms -engine gost -sign -binary -outform DER -signer " + d + ".pem -inkey " + d + ".key -in " + d +
     ".txt -out " + d + ".p7s");
  const std::vector<uint8_t> sig = ReadBytes(d + ".p7s");
  ASSERT_FALSE(sig.empty());
  auto ctx = Context(0);
  std::string uid;
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), int32_t(sig.size()), uid), 5);
  EXPECT_EQ(uid, "0C0DE5");
  // Nil and empty signatures.
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), nullptr, 10, uid), CX_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), 0, uid), CX_TOKEN_BAD_ARGUMENT);
}

TEST_F(TokenSign, RutokenLibraryVerifiesThroughTheJaCarta2Library) {
  std::vector<uint8_t> sig(6144);
  int32_t size = int32_t(sig.size());
  {
    auto ctx = Context(0);
    ASSERT_EQ(ctx->SignData(D(), int32_t(kData.size()), sig.data(), size), 0);
  }
  // Only the JaCarta-2 name serves the module now; the eToken one is gone.
  UnloadDLL();
  Aliases(";jcPKCS11-2.dll=" + cxtest::GostModule() + ";jcPKCS11y.dll=no_such_jacarta.so");
  auto ctx = Context(0);
  EXPECT_EQ(ctx->dll->C_pkcs7Verify, nullptr);  // the Rutoken names have none
  std::string uid;
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), size, uid), 0);
  // Neither other library: -4.
  ctx.reset();
  UnloadDLL();
  Aliases(";jcPKCS11-2.dll=no_such_jacarta2.so;jcPKCS11y.dll=no_such_jacarta.so");
  ctx = Context(0);
  EXPECT_EQ(ctx->VerifyData(D(), int32_t(kData.size()), sig.data(), size, uid), CX_TOKEN_NOT_SUPPORTED);
  ctx.reset();
  UnloadDLL();
  Aliases(";jcPKCS11y.dll=" + cxtest::GostModule());
}

}  // namespace
