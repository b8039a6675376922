// The module's store read directly, as the token benchmark reads the key a
// token made: a key pair generated through the module is read back from the
// token's files with the user PIN, and openssl takes the private key in
// the PKCS#8 form the store code gives and verifies the token's signature
// with it. The module itself still keeps the value unreadable.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "DerHeader.h"
#include "gostp11_core.h"
#include "gostp11_test_util.h"
#include "test_files_util.h"

using namespace gostp11test;

namespace {

CK_RV ReadKeys(const std::string& dir, const std::string& pin, std::vector<gostp11::TStoredKey>& keys) {
  return gostp11::Guard([&] {
    keys = gostp11::ReadStoredPrivateKeys(dir, pin);
    return CK_RV(CKR_OK);
  });
}

TEST(Gostp11Store, TheTokensKeyReadBackIsTheOneItSignsWith) {
  CK_FUNCTION_LIST_PTR f = TheModule().List();
  SlotFolder folder;
  const std::string slot0 = folder.AddSlot(0, "description=Reader 0\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n");
  const std::string empty = folder.AddSlot(1, "description=Reader 1\nserial=00A1B2C3D5\nmodel=Rutoken ECP\n");
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  SetUpToken(f, 0);
  CK_SESSION_HANDLE s = UserSession(f, 0);

  // A token key pair (2012-256) and a session one, which has no file.
  const Bytes curve = GOSTP11_OID_CRYPTOPRO_A_DER, hash = GOSTP11_OID_GOSTR3411_12_256_DER;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0, sPub = 0, sPriv = 0;
  for (CK_BBOOL* token : {&yes, &no}) {
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, token, 1},
                          {CKA_ID, const_cast<char*>("K1"), 2},
                          {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve.data()), curve.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, token, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_ID, const_cast<char*>("K1"), 2},
                           {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
    CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 3, priv, 4, token == &yes ? &hPub : &sPub,
                                   token == &yes ? &hPriv : &sPriv),
              CKR_OK);
  }
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, hPriv, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
  Bytes publicValue(64);
  value.pValue = publicValue.data();
  value.ulValueLen = publicValue.size();
  ASSERT_EQ(f->C_GetAttributeValue(s, hPub, &value, 1), CKR_OK);

  std::vector<gostp11::TStoredKey> keys;
  ASSERT_EQ(ReadKeys(slot0, kUserPin, keys), CKR_OK);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::string(keys[0].Id.begin(), keys[0].Id.end()), "K1");
  EXPECT_EQ(keys[0].Params.Kind, gostp11::TKeyKind::Gost2012_256);
  EXPECT_EQ(keys[0].Params.Curve, curve);
  ASSERT_EQ(keys[0].Value.size(), 32u);

  // openssl: the public key of the PKCS#8 form is the token's, and the
  // token's signature of a digest verifies with it.
  const std::string key = folder.Dir() + "/key.der", digest = folder.Dir() + "/digest",
                    sig = folder.Dir() + "/sig";
  const gostp11::TSecret info = gostp11::PrivateKeyInfo(keys[0].Params, keys[0].Value);
  WriteBytes(key, Bytes(info.begin(), info.end()));
  const std::string spki = cxtest::Shell("openssl pkey -engine gost -inform DER -in " + key + " -pubout -outform DER");
  ASSERT_GE(spki.size(), 64u);
  EXPECT_EQ(Bytes(spki.end() - 64, spki.end()), publicValue);
  Bytes d(32);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 7 + 1);
  CK_MECHANISM raw{CKM_GOSTR3410, nullptr, 0};
  Bytes signature(64);
  CK_ULONG n = signature.size();
  ASSERT_EQ(f->C_SignInit(s, &raw, hPriv), CKR_OK);
  ASSERT_EQ(f->C_Sign(s, d.data(), d.size(), signature.data(), &n), CKR_OK);
  WriteBytes(digest, d);
  WriteBytes(sig, signature);
  EXPECT_NE(cxtest::Shell("openssl pkeyutl -engine gost -verify -inkey " + key + " -keyform DER -in " + digest +
                          " -sigfile " + sig)
                .find("Signature Verified Successfully"),
            std::string::npos);

  // Without the user PIN or without a token nothing is read.
  EXPECT_EQ(ReadKeys(slot0, "00000000", keys), CKR_PIN_INCORRECT);
  EXPECT_EQ(ReadKeys(empty, kUserPin, keys), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// The PKCS#8 form of a private value as openssl reads it, for key
// parameters of every length form: a 2001 key keeps the hash parameters a
// template gives, whatever their size, so the parameter SEQUENCE and the
// whole key run past 64 KiB with long ones. openssl parses the file as one
// element whose nested lengths agree, with the parameters and the private
// value where they belong.
TEST(Gostp11Store, PrivateKeyInfoOfLongParametersIsTheDerOpensslReads) {
  cxtest::TTempFolder folder("cx_gostp11_pkcs8_");
  gostp11::TSecret value(32);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(0xA0 + i);
  std::string valueHex = Hex(Bytes(value.begin(), value.end()));
  for (char& c : valueHex) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The key's length in one, two and three bytes; the parameters' in two
  // and three.
  for (const size_t paramsSize : {size_t(20), size_t(300), size_t(0xFFE0), size_t(0x10000)}) {
    SCOPED_TRACE(paramsSize);
    gostp11::TKeyParams params;
    params.Kind = gostp11::TKeyKind::Gost2001;
    params.Curve = GOSTP11_OID_CRYPTOPRO_A_DER;
    cx::AppendDerHeader(params.Hash, 0x04, paramsSize);  // an OCTET STRING of paramsSize bytes
    params.Hash.resize(params.Hash.size() + paramsSize, 0x5A);
    const gostp11::TSecret info = gostp11::PrivateKeyInfo(params, value);
    const std::string path = folder / "key.der";
    WriteBytes(path, Bytes(info.begin(), info.end()));
    int status = -1;
    const std::string parsed =
        cxtest::files::Shell("openssl asn1parse -inform DER -in " + path, &status);
    EXPECT_EQ(status, 0) << parsed.substr(0, 2000);
    // offset:d=depth hl=header l=length, one line per element
    std::vector<std::array<size_t, 4>> elements;
    std::istringstream lines(parsed);
    for (std::string line; std::getline(lines, line);) {
      std::array<size_t, 4> e{};
      if (std::sscanf(line.c_str(), " %zu:d=%zu hl=%zu l=%zu", &e[0], &e[1], &e[2], &e[3]) == 4) elements.push_back(e);
    }
    // SEQUENCE { INTEGER, SEQUENCE { OID, SEQUENCE { OID, OCTET STRING } },
    // OCTET STRING }
    EXPECT_EQ(elements.size(), 8u) << parsed.substr(0, 2000);
    if (elements.size() != 8) continue;
    EXPECT_EQ(elements[0][2] + elements[0][3], info.size());
    EXPECT_EQ((std::array<size_t, 8>{elements[0][1], elements[1][1], elements[2][1], elements[3][1],
                                      elements[4][1], elements[5][1], elements[6][1], elements[7][1]}),
              (std::array<size_t, 8>{0, 1, 1, 2, 2, 3, 3, 1}));
    EXPECT_EQ(elements[6][3], paramsSize);
    EXPECT_EQ(elements[7][3], 32u);
    EXPECT_NE(parsed.find("OCTET STRING      [HEX DUMP]:" + valueHex), std::string::npos);
  }
}
}  // namespace
