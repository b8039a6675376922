// The GOST PKCS#11 module against outside oracles: pkcs11-tool sets the
// token up, makes keys, lists objects, hashes and signs; openssl with the
// GOST engine checks the digests, the requests of the request function, and
// the signatures against a certificate an openssl CA issued for the key.
#include <algorithm>
#include <cstring>
#include <regex>

#include "gostp11_test_util.h"
#include "../support/softhsm_tokens.h"

using namespace gostp11test;

namespace {

class Gostp11Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.AddSlot(0,
                   "description=Aktiv Rutoken ECP 00 00\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n");
    work = folder.Dir() + "/work";
    std::filesystem::create_directories(work);
    tool = softhsm::ModuleHostPrefix() + "pkcs11-tool --module " + ModulePath() + " ";
  }

  // Runs pkcs11-tool (its standard error dropped); the output.
  std::string Tool(const std::string& args) { return cxtest::Shell(tool + args); }
  void SetUpWithTool() {
    Tool("--init-token --label test --so-pin " + soPin);
    Tool("--init-pin --so-pin " + soPin + " --pin " + userPin);
  }
  std::string Login() { return "--login --pin " + userPin + " "; }

  // The SubjectPublicKeyInfo of the public key with the given ID, built
  // from its CKA_VALUE as the module gives it.
  std::string PublicKeyFile(const std::string& idHex, bool is512) {
    CK_FUNCTION_LIST_PTR f = TheModule().List();
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    Bytes id;
    for (size_t i = 0; i + 1 < idHex.size(); i += 2)
      id.push_back(std::stoi(idHex.substr(i, 2), nullptr, 16));
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, t, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
    f->C_FindObjectsFinal(s);
    EXPECT_EQ(n, 1u);
    Bytes value(128), curve(16), hash(16);
    CK_ATTRIBUTE a[] = {{CKA_VALUE, value.data(), value.size()},
                        {CKA_GOSTR3410_PARAMS, curve.data(), curve.size()},
                        {CKA_GOSTR3411_PARAMS, hash.data(), hash.size()}};
    EXPECT_EQ(f->C_GetAttributeValue(s, h, a, 3), CKR_OK);
    value.resize(a[0].ulValueLen);
    curve.resize(a[1].ulValueLen);
    hash.resize(a[2].ulValueLen);
    f->C_Finalize(nullptr);
    const Bytes alg = is512 ? Bytes{0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02}
                            : Bytes{0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
    Bytes spki = Der(0x30, Cat({Der(0x30, Cat({alg, Der(0x30, Cat({curve, hash}))})),
                                Der(0x03, Cat({Bytes{0}, Der(0x04, value)}))}));
    std::string path = work + "/pub_" + idHex + ".der";
    WriteBytes(path, spki);
    return path;
  }

  SlotFolder folder;
  std::string work, tool;
  const std::string soPin = kSoPin, userPin = kUserPin;
};

TEST_F(Gostp11Tool, TokenSetUpKeysAndListingThroughPkcs11Tool) {
  SetUpWithTool();
  std::string list = Tool("-L");
  EXPECT_NE(list.find("token label        : test"), std::string::npos) << list;
  EXPECT_NE(list.find("serial num         : 00A1B2C3D4"), std::string::npos) << list;
  EXPECT_NE(list.find("PIN initialized"), std::string::npos) << list;

  Tool(Login() + "--keypairgen --key-type GOSTR3410-2012-256:B --id 01 --label k256");
  Tool(Login() + "--keypairgen --key-type GOSTR3410-2012-512:A --id 02 --label k512");
  Tool(Login() + "--keypairgen --key-type GOSTR3410-2001:A --id 03 --label k2001");

  // Without login only the public keys show; with it the private ones too.
  std::string outside = Tool("-O");
  std::string inside = Tool(Login() + "-O");
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(outside, "Public Key Object"), 3u) << outside;
  EXPECT_EQ(count(outside, "Private Key Object"), 0u) << outside;
  EXPECT_EQ(count(inside, "Public Key Object"), 3u) << inside;
  EXPECT_EQ(count(inside, "Private Key Object"), 3u) << inside;
  EXPECT_NE(inside.find("Private Key Object; GOSTR3410-2012-512"), std::string::npos) << inside;
  EXPECT_NE(inside.find("label:      k2001"), std::string::npos) << inside;
}

TEST_F(Gostp11Tool, SignaturesOfPkcs11ToolVerifyWithOpenssl) {
  SetUpWithTool();
  Tool(Login() + "--keypairgen --key-type GOSTR3410-2012-256:A --id 01");
  Tool(Login() + "--keypairgen --key-type GOSTR3410-2012-512:B --id 02");
  const std::string data = work + "/data.bin";
  cxtest::Shell("head -c 5000 /dev/urandom > " + data);
  struct Case {
    const char* id;
    const char* digest;
    const char* mechanism;
    bool is512;
  } cases[] = {{"01", "md_gost12_256", "GOSTR3410", false},
               {"02", "md_gost12_512", "GOSTR3410_512", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string h = work + "/h" + c.id, sig = work + "/sig" + c.id;
    cxtest::Shell("openssl dgst -engine gost -" + std::string(c.digest) + " -binary " + data +
                  " > " + h);
    Tool(Login() + "--sign -m " + c.mechanism + " --id " + c.id + " -i " + h + " -o " + sig);
    EXPECT_EQ(cxtest::ReadBytes(sig).size(), c.is512 ? 128u : 64u);
    const std::string pub = PublicKeyFile(c.id, c.is512);
    std::string out =
        cxtest::Shell("openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " + pub +
                      " -in " + h + " -sigfile " + sig);
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    // Another digest does not verify.
    cxtest::Shell("head -c " + std::string(c.is512 ? "64" : "32") + " /dev/zero > " + h + "z");
    out = cxtest::Shell("openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " + pub +
                        " -in " + h + "z -sigfile " + sig + " || true");
    EXPECT_EQ(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }
}

TEST_F(Gostp11Tool, DigestsMatchOpenssl) {
  SetUpWithTool();
  const std::string data = work + "/data.bin";
  cxtest::Shell("head -c 3000 /dev/urandom > " + data);
  const std::pair<const char*, const char*> cases[] = {{"GOSTR3411", "md_gost94"},
                                                       {"GOSTR3411-12-256", "md_gost12_256"},
                                                       {"GOSTR3411-12-512", "md_gost12_512"},
                                                       {"SHA-1", "sha1"}};
  for (const auto& [mechanism, digest] : cases) {
    SCOPED_TRACE(mechanism);
    std::string ours = Tool(std::string("--hash -m ") + mechanism + " -i " + data);
    std::string theirs =
        cxtest::Shell("openssl dgst -engine gost -" + std::string(digest) + " -binary " + data);
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
  }
}

// A key pair made as the token engine makes it, its request through the
// request function, a certificate from an openssl CA, and a pkcs11-tool
// signature checked against that certificate.
TEST_F(Gostp11Tool, RequestsVerifyAndCertificatesCheckTokenSignatures) {
  CK_FUNCTION_LIST_PTR f = TheModule().List();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  SetUpToken(f, 0);
  CK_SESSION_HANDLE s = UserSession(f, 0);
  auto create = reinterpret_cast<GOSTP11_CREATE_CSR>(TheModule().Symbol("createCSR"));
  auto release = reinterpret_cast<GOSTP11_FREE_BUFFER>(TheModule().Symbol("freeBuffer"));

  // The engine's templates of key algorithms 0, 1 and 2.
  enum Kind { k2001, k2012_256, k2012_512 };
  struct Case {
    const char* id;
    Kind kind;
    const char* keyText;
    const char* sigText;
    const char* digest;
  } cases[] = {
      {"{0A1B2C3D-0000-4000-8000-000000000001}", k2012_256,
       "GOST R 34.10-2012 with 256 bit modulus",
       "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)", "md_gost12_256"},
      {"{0A1B2C3D-0000-4000-8000-000000000002}", k2001, "GOST R 34.10-2001",
       "GOST R 34.11-94 with GOST R 34.10-2001", "md_gost94"},
      {"{0A1B2C3D-0000-4000-8000-000000000003}", k2012_512,
       "GOST R 34.10-2012 with 512 bit modulus",
       "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)", "md_gost12_512"}};
  const Bytes curve256 = GOSTP11_OID_CRYPTOPRO_A_DER, curve512 = GOSTP11_OID_TC26_512_A_DER;
  const Bytes hash256 = GOSTP11_OID_GOSTR3411_12_256_DER, hash512 = GOSTP11_OID_GOSTR3411_12_512_DER;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const bool is512 = c.kind == k2012_512;
    Bytes curve = is512 ? curve512 : curve256, hash = is512 ? hash512 : hash256;
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string pubLabel = std::string("Public key ") + c.id,
                privLabel = std::string("Private key ") + c.id;
    CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                          {CKA_LABEL, pubLabel.data(), pubLabel.size()},
                          {CKA_ID, const_cast<char*>(c.id), strlen(c.id)},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &no, 1},
                          {CKA_GOSTR3410_PARAMS, curve.data(), curve.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_CLASS, &privClass, sizeof privClass},
                           {CKA_LABEL, privLabel.data(), privLabel.size()},
                           {CKA_ID, const_cast<char*>(c.id), strlen(c.id)},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_DERIVE, &yes, 1},
                           {CKA_GOSTR3410_PARAMS, curve.data(), curve.size()},
                           {CKA_GOSTR3411_PARAMS, hash.data(), hash.size()}};
    CK_MECHANISM gen{is512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 7, priv, c.kind == k2001 ? 8 : 9, &hPub, &hPriv), CKR_OK);

    const char* subject[] = {"2.5.4.3",  "Иванов Иван", "2.5.4.6",           "RU",
                             "2.5.4.10", "ZAZ",         "1.2.643.3.131.1.1", "007701234567"};
    const char* ext[] = {"keyUsage", "digitalSignature,keyEncipherment"};
    CK_BYTE_PTR der = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(
        create(s, hPub, reinterpret_cast<CK_CHAR_PTR*>(const_cast<char**>(subject)), 8, &der, &len,
               hPriv, nullptr, 0, reinterpret_cast<CK_CHAR_PTR*>(const_cast<char**>(ext)), 2),
        CKR_OK);
    const std::string req = work + "/req.der";
    WriteBytes(req, Bytes(der, der + len));
    release(der);

    std::string verify = cxtest::Shell("{ openssl req -engine gost -inform DER -in " + req +
                                       " -verify -noout 2>&1; }");
    EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
    std::string text = cxtest::Shell("openssl req -engine gost -inform DER -in " + req +
                                     " -noout -text -nameopt utf8,sep_comma_plus");
    EXPECT_NE(text.find("CN=Иванов Иван"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
    EXPECT_NE(text.find(c.keyText), std::string::npos) << text;
    EXPECT_NE(text.find(c.sigText), std::string::npos) << text;

    // An openssl CA certifies the key; a pkcs11-tool signature verifies
    // against the certificate.
    const std::string ca = work + "/ca";
    MakeCa(ca, "CA");
    const std::string cert = work + "/cert.pem";
    cxtest::Shell("openssl x509 -engine gost -req -inform DER -in " + req + " -CA " + ca +
                  ".pem -CAkey " + ca + ".key -set_serial 0x1A2B3C -days 30 -out " + cert);
    const std::string data = work + "/data.bin", h = work + "/h", sig = work + "/sig";
    cxtest::Shell("head -c 2000 /dev/urandom > " + data);
    cxtest::Shell("openssl dgst -engine gost -" + std::string(c.digest) + " -binary " + data +
                  " > " + h);
    std::string idHex = Hex(Bytes(c.id, c.id + strlen(c.id)));
    Tool(Login() + "--sign -m " + (is512 ? "GOSTR3410_512" : "GOSTR3410") + " --id " + idHex +
         " -i " + h + " -o " + sig);
    std::string out = cxtest::Shell("openssl pkeyutl -engine gost -verify -certin -inkey " + cert +
                                    " -in " + h + " -sigfile " + sig);
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

    // The key value inside the certificate is the public key object's
    // CKA_VALUE, as the engine finds the key pair by it.
    Bytes value(is512 ? 128 : 64);
    CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
    ASSERT_EQ(f->C_GetAttributeValue(s, hPub, &a, 1), CKR_OK);
    cxtest::Shell("openssl x509 -in " + cert + " -outform DER -out " + cert + ".der");
    std::vector<uint8_t> certDer = cxtest::ReadBytes(cert + ".der");
    Bytes octets = Der(0x04, value);
    EXPECT_NE(std::search(certDer.begin(), certDer.end(), octets.begin(), octets.end()),
              certDer.end());
  }
  f->C_Finalize(nullptr);
}

}  // namespace
