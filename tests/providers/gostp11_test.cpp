// The GOST PKCS#11 module through its function table: the table and the
// exported names of the module and its flavours, slots from the slot
// folders, token set-up and login, objects on disk, key pair kinds, the
// length rules of the signature mechanisms, digests, public keys without
// parameters, the JaCarta-2 certificate template and the request
// function's argument checks.
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>

#include "KxSysTools.h"
#include "gostp11_test_util.h"

using namespace gostp11test;

namespace {

const Bytes kCurveA = GOSTP11_OID_CRYPTOPRO_A_DER;
const Bytes kCurve512A = GOSTP11_OID_TC26_512_A_DER;
const Bytes kHash94 = GOSTP11_OID_GOSTR3411_94_DER;
const Bytes kHash256 = GOSTP11_OID_GOSTR3411_12_256_DER;
const Bytes kHash512 = GOSTP11_OID_GOSTR3411_12_512_DER;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string U8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class Gostp11Module : public ::testing::Test {
 protected:
  void SetUp() override {
    f = TheModule().List();
    slot0 = folder.AddSlot(
        0, "description=Aktiv Rutoken ECP 00 00\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override { f->C_Finalize(nullptr); }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 0, bool rw = true) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                               nullptr, &s),
              CKR_OK);
    return s;
  }
  CK_SESSION_HANDLE UserSession(CK_SLOT_ID slot = 0) {
    SetUpToken(f, slot);
    return gostp11test::UserSession(f, slot);
  }

  struct Template {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::unique_ptr<Bytes>> values;
    Template& Add(CK_ATTRIBUTE_TYPE t, const Bytes& v) {
      values.push_back(std::make_unique<Bytes>(v));
      attrs.push_back({t, values.back()->data(), values.back()->size()});
      return *this;
    }
    Template& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
      const auto* p = reinterpret_cast<const unsigned char*>(&v);
      return Add(t, Bytes(p, p + sizeof v));
    }
    Template& Bool(CK_ATTRIBUTE_TYPE t, bool v) { return Add(t, Bytes{CK_BBOOL(v ? 1 : 0)}); }
    Template& Text(CK_ATTRIBUTE_TYPE t, const std::string& v) {
      return Add(t, Bytes(v.begin(), v.end()));
    }
    CK_ATTRIBUTE_PTR data() { return attrs.empty() ? nullptr : attrs.data(); }
    CK_ULONG size() const { return attrs.size(); }
  };

  // The key-pair templates the token engine sends: the public key with its
  // curve, the private key with the extra ones given.
  CK_RV Generate(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, Template& pub, Template& priv,
                 CK_OBJECT_HANDLE& hPub, CK_OBJECT_HANDLE& hPriv) {
    CK_MECHANISM m{mech, nullptr, 0};
    return f->C_GenerateKeyPair(s, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hPub,
                                &hPriv);
  }
  void GenerateDefault(CK_SESSION_HANDLE s, bool is512, CK_OBJECT_HANDLE& hPub,
                       CK_OBJECT_HANDLE& hPriv, bool token = false) {
    Template pub, priv;
    pub.Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_ID, "K1")
        .Add(CKA_GOSTR3410_PARAMS, is512 ? kCurve512A : kCurveA);
    priv.Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_ID, "K1")
        .Text(CKA_LABEL, "Private key K1")
        .Add(CKA_GOSTR3411_PARAMS, is512 ? kHash512 : kHash256);
    ASSERT_EQ(Generate(s, is512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, pub,
                       priv, hPub, hPriv),
              CKR_OK);
  }

  Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr) {
    CK_ATTRIBUTE a{t, nullptr, 0};
    CK_RV r = f->C_GetAttributeValue(s, o, &a, 1);
    if (rv) *rv = r;
    if (r != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    return v;
  }
  CK_ULONG UlongAttr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    Bytes v = Attr(s, o, t);
    CK_ULONG r = 0;
    if (v.size() == sizeof r) std::memcpy(&r, v.data(), sizeof r);
    return r;
  }

  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, Template& t) {
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(f->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    while (f->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return out;
  }

  CK_FUNCTION_LIST_PTR f = nullptr;
  SlotFolder folder;
  std::string slot0;
};

// ---- The table and the exported names ----

TEST(Gostp11Table, EveryEntryIsSetAndTheVendorSetsAreExported) {
  CK_FUNCTION_LIST_PTR f = TheModule().List();
  EXPECT_EQ(f->version.major, 2);
  const auto* first = reinterpret_cast<const unsigned char*>(&f->C_Initialize);
  const auto* end = reinterpret_cast<const unsigned char*>(f) + sizeof *f;
  ASSERT_EQ((end - first) / sizeof(void*), 68u);
  for (const unsigned char* p = first; p < end; p += sizeof(void*)) {
    void* entry = nullptr;
    std::memcpy(&entry, p, sizeof entry);
    EXPECT_NE(entry, nullptr) << "entry " << (p - first) / sizeof(void*);
  }
  EXPECT_EQ(f->C_Encrypt(1, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);

  // The 25 names the engine binds, the four pkcs11-tool needs besides, and
  // both vendor sets.
  const char* names[] = {"C_Initialize",
                         "C_Finalize",
                         "C_GetInfo",
                         "C_GetSlotList",
                         "C_GetSlotInfo",
                         "C_GetTokenInfo",
                         "C_OpenSession",
                         "C_CloseSession",
                         "C_GetSessionInfo",
                         "C_Login",
                         "C_Logout",
                         "C_GenerateKeyPair",
                         "C_FindObjectsInit",
                         "C_FindObjects",
                         "C_FindObjectsFinal",
                         "C_CreateObject",
                         "C_DestroyObject",
                         "C_GetAttributeValue",
                         "C_GetMechanismInfo",
                         "C_DigestInit",
                         "C_Digest",
                         "C_SignInit",
                         "C_Sign",
                         "C_VerifyInit",
                         "C_Verify",
                         "C_GetMechanismList",
                         "C_InitToken",
                         "C_InitPIN",
                         "C_SetPIN",
                         "C_GetFunctionList",
                         "C_EX_CreateCSR",
                         "C_EX_FreeBuffer",
                         "C_EX_PKCS7Sign",
                         "createCSR",
                         "freeBuffer",
                         "pkcs7Sign",
                         "pkcs7Verify",
                         "useHardwareHash"};
  for (const char* n : names) EXPECT_NE(TheModule().Symbol(n), nullptr) << n;

  // The signature functions answer before C_Initialize: the signature and
  // hashing on the reader need it, the verification does not.
  auto sign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(TheModule().Symbol("pkcs7Sign"));
  auto verify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(TheModule().Symbol("pkcs7Verify"));
  auto hw = reinterpret_cast<GOSTP11_USE_HARDWARE_HASH>(TheModule().Symbol("useHardwareHash"));
  auto rtSign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(TheModule().Symbol("C_EX_PKCS7Sign"));
  EXPECT_EQ(sign(1, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0, 1),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(rtSign(1, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0, 1),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(verify(nullptr, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(hw(1), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(Gostp11Table, FlavoursDifferInNamesAndVersions) {
  Module noHw(BinPath("gostp11_flavours/no_hwhash/gostp11.so"));
  EXPECT_NE(noHw.Symbol("pkcs7Verify"), nullptr);
  EXPECT_NE(noHw.Symbol("createCSR"), nullptr);
  EXPECT_EQ(noHw.Symbol("useHardwareHash"), nullptr);
  EXPECT_EQ(U8(GetFileVersionStr(U16(ModulePath()))), "2.0.0.1");
  EXPECT_EQ(U8(GetFileVersionStr(U16(BinPath("gostp11_flavours/v1510/gostp11.so")))), "1.5.1.0");
  EXPECT_EQ(U8(GetFileVersionStr(U16(BinPath("gostp11_flavours/v1511/gostp11.so")))), "1.5.1.1");
}

// ---- Slots ----

TEST_F(Gostp11Module, SlotsComeFromTheFolderAndTheirConfiguration) {
  folder.AddSlot(2, "description=Second reader\nserial=77\npresent=0\n");
  std::filesystem::create_directories(folder.SlotDir(5));  // no slot.conf: no slot
  CK_SLOT_ID ids[4];
  CK_ULONG n = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + n), std::vector<CK_SLOT_ID>({0, 2}));
  n = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  n = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);

  CK_SLOT_INFO si;
  ASSERT_EQ(f->C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64),
            "Aktiv Rutoken ECP 00 00" + std::string(64 - 23, ' '));
  EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
  ASSERT_EQ(f->C_GetSlotInfo(2, &si), CKR_OK);
  EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_GetTokenInfo(5, &ti), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), "00A1B2C3D4      ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.model), 16), "Rutoken ECP     ");
  EXPECT_FALSE(ti.flags & CKF_TOKEN_INITIALIZED);

  // Without the folder variable the module has no slot.
  unsetenv(GOSTP11_DIR_VARIABLE);
  n = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  setenv(GOSTP11_DIR_VARIABLE, folder.Dir().c_str(), 1);
}

// A token taken out of its reader (slot.conf present=0) ends its sessions
// and its login, as a PKCS#11 token's do, once the module has seen it out
// (a call on one of its sessions, or a look at the slots): put back, its
// old sessions are gone and a new one is not logged in until the PIN is
// given again. Sessions of another slot stay. Before, the sessions and the
// login outlived the absence: put back, the old session was still logged
// in.
TEST_F(Gostp11Module, ATokenTakenOutEndsItsSessionsAndItsLogin) {
  folder.AddSlot(1, "description=Other reader\nserial=00A1B2C3D5\nmodel=Rutoken ECP\n");
  SetUpToken(f, 0);
  SetUpToken(f, 1);
  const auto present = [&](bool aPresent) {
    const std::string conf = slot0 + "/slot.conf";
    std::ofstream(conf + ".new") << "description=Aktiv Rutoken ECP 00 00\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n"
                                 << "present=" << (aPresent ? "1" : "0") << "\n";
    ASSERT_EQ(std::rename((conf + ".new").c_str(), conf.c_str()), 0);
  };
  CK_SESSION_HANDLE other = gostp11test::UserSession(f, 1);
  for (const char* seenBy : {"a call on a session", "the slot list"}) {
    SCOPED_TRACE(seenBy);
    CK_SESSION_HANDLE s = gostp11test::UserSession(f, 0), ro = Open(0, false);
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    present(false);
    if (std::string(seenBy) == "a call on a session") {
      EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_DEVICE_REMOVED);
    } else {
      CK_ULONG n = 0;
      ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
      EXPECT_EQ(n, 1u);
    }
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    present(true);
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(ro, &info), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE again = Open();
    ASSERT_EQ(f->C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_Login(again, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_OK);
    ASSERT_EQ(f->C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS) << "the other slot's token stays";
    EXPECT_EQ(f->C_CloseSession(again), CKR_OK);
  }
}

// ---- Token set-up, PINs and login ----

TEST_F(Gostp11Module, TokenSetUpLoginAndPinsNeverStored) {
  SetUpToken(f, 0, "bank");
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), Label("bank"));
  EXPECT_TRUE((ti.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED)) ==
              (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED));
  const std::string record = slot0 + "/token.dat";
  struct stat st;
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<uint8_t> bytes = cxtest::ReadBytes(record);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find(kUserPin), std::string::npos);
  EXPECT_EQ(text.find(kSoPin), std::string::npos);

  CK_SESSION_HANDLE a = Open(), b = Open(0, false);
  EXPECT_EQ(f->C_Login(a, CKU_USER, Utf8("11111111"), 8), CKR_PIN_INCORRECT);
  ASSERT_EQ(f->C_Login(a, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_OK);
  // The login belongs to the process: every session shares it.
  EXPECT_EQ(f->C_Login(b, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_USER_ALREADY_LOGGED_IN);
  CK_SESSION_INFO info;
  ASSERT_EQ(f->C_GetSessionInfo(b, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(f->C_InitPIN(a, Utf8("99999999"), 8), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_InitToken(0, Utf8(kSoPin), strlen(kSoPin), Utf8(Label("x").c_str())),
            CKR_SESSION_EXISTS);

  // A new user PIN replaces the old one.
  ASSERT_EQ(f->C_SetPIN(a, Utf8(kUserPin), strlen(kUserPin), Utf8("24682468"), 8), CKR_OK);
  ASSERT_EQ(f->C_Logout(a), CKR_OK);
  EXPECT_EQ(f->C_Logout(a), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_Login(a, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_Login(a, CKU_USER, Utf8("24682468"), 8), CKR_OK);
  EXPECT_EQ(f->C_Login(a, CKU_USER, Utf8("1"), 1), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);

  // Initialising again needs the SO PIN.
  EXPECT_EQ(f->C_InitToken(0, Utf8("00000000"), 8, Utf8(Label("x").c_str())), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_InitToken(0, Utf8(kSoPin), strlen(kSoPin), Utf8(Label("x").c_str())), CKR_OK);
  ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_FALSE(ti.flags & CKF_USER_PIN_INITIALIZED);
}

// ---- Objects ----

TEST_F(Gostp11Module, TokenObjectsPersistAndPrivateOnesAreSealed) {
  CK_SESSION_HANDLE s = UserSession();
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  GenerateDefault(s, false, hPub, hPriv, true);
  CK_RV rv = CKR_OK;
  Attr(s, hPriv, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);

  // One file per object, owner-only; the private key's label is not in
  // clear, the public key's is.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(slot0)) {
    std::string name = e.path().filename();
    if (name.rfind("obj", 0) != 0) continue;
    ++files;
    EXPECT_EQ(static_cast<int>(e.status().permissions()) & 0777, 0600) << name;
    std::vector<uint8_t> b = cxtest::ReadBytes(e.path());
    std::string text(b.begin(), b.end());
    EXPECT_EQ(text.find("Private key K1"), std::string::npos) << name;
  }
  EXPECT_EQ(files, 2);

  // A fresh start of the module sees both again; the private key only
  // after login.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  s = Open();
  Template priv, pub, all;
  priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "K1");
  EXPECT_EQ(Find(s, priv).size(), 0u);
  ASSERT_EQ(Find(s, pub).size(), 1u);
  EXPECT_EQ(Find(s, all).size(), 1u);
  ASSERT_EQ(f->C_Login(s, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> found = Find(s, priv);
  ASSERT_EQ(found.size(), 1u);
  Bytes label = Attr(s, found[0], CKA_LABEL);
  EXPECT_EQ(std::string(label.begin(), label.end()), "Private key K1");
  EXPECT_EQ(Find(s, all).size(), 2u);

  // Destroying removes the file.
  ASSERT_EQ(f->C_DestroyObject(s, found[0]), CKR_OK);
  EXPECT_EQ(Find(s, priv).size(), 0u);
  files = 0;
  for (const auto& e : std::filesystem::directory_iterator(slot0))
    files += std::string(e.path().filename()).rfind("obj", 0) == 0;
  EXPECT_EQ(files, 1);

  // A read-only session cannot add token objects.
  CK_SESSION_HANDLE ro = Open(0, false);
  Template data;
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true);
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(f->C_CreateObject(ro, data.data(), data.size(), &h), CKR_SESSION_READ_ONLY);
}

// ---- Key pairs ----

TEST_F(Gostp11Module, KeyPairKindFollowsTheTemplates) {
  CK_SESSION_HANDLE s = UserSession();
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    Bytes pubHash, privHash, curve;
    CK_RV rv;
    CK_KEY_TYPE type;
    Bytes hash;
    size_t size;
  } cases[] = {
      // clang-format off
      {"2001", CKM_GOSTR3410_KEY_PAIR_GEN, {}, {}, kCurveA, CKR_OK, CKK_GOSTR3410, kHash94, 64},
      {"2012-256 by the private template", CKM_GOSTR3410_KEY_PAIR_GEN, {}, kHash256, kCurveA,
       CKR_OK, CKK_GOSTR3410, kHash256, 64},
      {"2012-256 by the public template", CKM_GOSTR3410_KEY_PAIR_GEN, kHash256, {}, kCurveA,
       CKR_OK, CKK_GOSTR3410, kHash256, 64},
      {"2012-512", CKM_GOSTR3410_512_KEY_PAIR_GEN, {}, kHash512, kCurve512A, CKR_OK,
       CKK_GOSTR3410_512, kHash512, 128},
      {"no curve", CKM_GOSTR3410_KEY_PAIR_GEN, {}, {}, {}, CKR_TEMPLATE_INCOMPLETE, 0, {}, 0},
      {"512 curve on the 256 generator", CKM_GOSTR3410_KEY_PAIR_GEN, {}, {}, kCurve512A,
       CKR_ATTRIBUTE_VALUE_INVALID, 0, {}, 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Template pub, priv;
    pub.Text(CKA_ID, c.name);
    priv.Text(CKA_ID, c.name);
    if (!c.curve.empty()) pub.Add(CKA_GOSTR3410_PARAMS, c.curve);
    if (!c.pubHash.empty()) pub.Add(CKA_GOSTR3411_PARAMS, c.pubHash);
    if (!c.privHash.empty()) priv.Add(CKA_GOSTR3411_PARAMS, c.privHash);
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(Generate(s, c.mech, pub, priv, hPub, hPriv), c.rv);
    if (c.rv != CKR_OK) continue;
    for (CK_OBJECT_HANDLE h : {hPub, hPriv}) {
      EXPECT_EQ(UlongAttr(s, h, CKA_KEY_TYPE), c.type);
      EXPECT_EQ(Attr(s, h, CKA_GOSTR3411_PARAMS), c.hash);
      EXPECT_EQ(Attr(s, h, CKA_GOSTR3410_PARAMS), c.curve);
    }
    EXPECT_EQ(Attr(s, hPub, CKA_VALUE).size(), c.size);
  }

  // A key type other than the mechanism's, and no login.
  Template pub, priv;
  pub.Add(CKA_GOSTR3410_PARAMS, kCurveA).Ulong(CKA_KEY_TYPE, CKK_GOSTR3410_512);
  CK_OBJECT_HANDLE hPub, hPriv;
  EXPECT_EQ(Generate(s, CKM_GOSTR3410_KEY_PAIR_GEN, pub, priv, hPub, hPriv),
            CKR_TEMPLATE_INCONSISTENT);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  Template pub2, priv2;
  pub2.Add(CKA_GOSTR3410_PARAMS, kCurveA);
  EXPECT_EQ(Generate(s, CKM_GOSTR3410_KEY_PAIR_GEN, pub2, priv2, hPub, hPriv),
            CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Gostp11Module, MechanismsOfTheModule) {
  CK_MECHANISM_INFO info;
  EXPECT_EQ(f->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(CKR_MECHANISM_INVALID, 112u);
  for (CK_MECHANISM_TYPE m : {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410_512_KEY_PAIR_GEN}) {
    ASSERT_EQ(f->C_GetMechanismInfo(0, m, &info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_GENERATE_KEY_PAIR) << m;
  }
  for (CK_MECHANISM_TYPE m :
       {CKM_SHA_1, CKM_GOSTR3411, CKM_GOSTR3411_12_256, CKM_GOSTR3411_12_512}) {
    ASSERT_EQ(f->C_GetMechanismInfo(0, m, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_DIGEST) << m;
  }
  for (CK_MECHANISM_TYPE m : {CKM_GOSTR3410, CKM_GOSTR3410_512, CKM_GOSTR3410_WITH_GOSTR3411}) {
    ASSERT_EQ(f->C_GetMechanismInfo(0, m, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_SIGN | CKF_VERIFY) << m;
  }
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(f->C_GetMechanismInfo(7, CKM_GOSTR3410, &info), CKR_SLOT_ID_INVALID);
}

// ---- Signatures ----

TEST_F(Gostp11Module, SignLengthRulesAndVerification) {
  CK_SESSION_HANDLE s = UserSession();
  CK_OBJECT_HANDLE hPub, hPriv, hPub512, hPriv512;
  GenerateDefault(s, false, hPub, hPriv);
  GenerateDefault(s, true, hPub512, hPriv512);
  CK_MECHANISM raw{CKM_GOSTR3410, nullptr, 0}, raw512{CKM_GOSTR3410_512, nullptr, 0};
  Bytes digest(32, 0x5a), sig(200);

  // A null output gives the length whatever the input.
  ASSERT_EQ(f->C_SignInit(s, &raw, hPriv), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_Sign(s, digest.data(), 31, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 64u);
  // Into a buffer, a digest of the wrong length ends the operation.
  n = sig.size();
  EXPECT_EQ(f->C_Sign(s, digest.data(), 31, sig.data(), &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(f->C_Sign(s, digest.data(), 32, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  // Too small a buffer keeps it.
  ASSERT_EQ(f->C_SignInit(s, &raw, hPriv), CKR_OK);
  n = 63;
  EXPECT_EQ(f->C_Sign(s, digest.data(), 32, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 64u);
  n = sig.size();
  ASSERT_EQ(f->C_Sign(s, digest.data(), 32, sig.data(), &n), CKR_OK);
  ASSERT_EQ(n, 64u);

  ASSERT_EQ(f->C_VerifyInit(s, &raw, hPub), CKR_OK);
  EXPECT_EQ(f->C_Verify(s, digest.data(), 32, sig.data(), 64), CKR_OK);
  sig[3] ^= 1;
  ASSERT_EQ(f->C_VerifyInit(s, &raw, hPub), CKR_OK);
  EXPECT_EQ(f->C_Verify(s, digest.data(), 32, sig.data(), 64), CKR_SIGNATURE_INVALID);

  // The 512-bit mechanism takes 64-byte digests of 512-bit keys only.
  EXPECT_EQ(f->C_SignInit(s, &raw512, hPriv), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(f->C_SignInit(s, &raw, hPriv512), CKR_KEY_TYPE_INCONSISTENT);
  ASSERT_EQ(f->C_SignInit(s, &raw512, hPriv512), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f->C_Sign(s, digest.data(), 32, sig.data(), &n), CKR_DATA_LEN_RANGE);
  Bytes digest64(64, 0x33);
  ASSERT_EQ(f->C_SignInit(s, &raw512, hPriv512), CKR_OK);
  n = sig.size();
  ASSERT_EQ(f->C_Sign(s, digest64.data(), 64, sig.data(), &n), CKR_OK);
  EXPECT_EQ(n, 128u);
  ASSERT_EQ(f->C_VerifyInit(s, &raw512, hPub512), CKR_OK);
  EXPECT_EQ(f->C_Verify(s, digest64.data(), 64, sig.data(), 128), CKR_OK);

  // Mechanisms carry no parameter.
  unsigned char param = 0;
  CK_MECHANISM withParam{CKM_GOSTR3410, &param, 1};
  EXPECT_EQ(f->C_SignInit(s, &withParam, hPriv), CKR_MECHANISM_PARAM_INVALID);

  // Hash and sign: the same as signing the GOST R 34.11-94 digest.
  const std::string data = "data signed with the hash on the token";
  CK_MECHANISM hs{CKM_GOSTR3410_WITH_GOSTR3411, nullptr, 0}, d94{CKM_GOSTR3411, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &hs, hPriv), CKR_OK);
  n = sig.size();
  ASSERT_EQ(f->C_Sign(s, Utf8(data.c_str()), data.size(), sig.data(), &n), CKR_OK);
  ASSERT_EQ(f->C_DigestInit(s, &d94), CKR_OK);
  CK_ULONG dn = digest.size();
  ASSERT_EQ(f->C_Digest(s, Utf8(data.c_str()), data.size(), digest.data(), &dn), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(s, &raw, hPub), CKR_OK);
  EXPECT_EQ(f->C_Verify(s, digest.data(), 32, sig.data(), 64), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(s, &hs, hPub), CKR_OK);
  EXPECT_EQ(f->C_Verify(s, Utf8(data.c_str()), data.size(), sig.data(), 64), CKR_OK);

  // Signing needs the user's login; a logout ends a signature under way.
  ASSERT_EQ(f->C_SignInit(s, &raw, hPriv), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f->C_Sign(s, digest.data(), 32, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignInit(s, &raw, hPriv), CKR_USER_NOT_LOGGED_IN);
}

// ---- Digests ----

TEST_F(Gostp11Module, DigestsQueryLengthsAndFollowPublishedValues) {
  CK_SESSION_HANDLE s = Open();
  CK_MECHANISM m{CKM_GOSTR3411, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
  EXPECT_EQ(f->C_DigestInit(s, &m), CKR_OPERATION_ACTIVE);
  Bytes out(32);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_Digest(s, nullptr, 0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  n = 31;
  ASSERT_EQ(f->C_Digest(s, nullptr, 0, out.data(), &n), CKR_BUFFER_TOO_SMALL);
  n = 32;
  ASSERT_EQ(f->C_Digest(s, nullptr, 0, out.data(), &n), CKR_OK);
  // GOST R 34.11-94 (CryptoPro parameters) of the empty message.
  EXPECT_EQ(Hex(out), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");

  CK_MECHANISM none{CKM_MD5, nullptr, 0};
  EXPECT_EQ(f->C_DigestInit(s, &none), CKR_MECHANISM_INVALID);
}

// ---- Public keys ----

TEST_F(Gostp11Module, PublicKeyWithoutParametersTakesTheDefaultCurve) {
  CK_SESSION_HANDLE s = UserSession();
  for (bool is512 : {false, true}) {
    SCOPED_TRACE(is512 ? "512" : "256");
    CK_OBJECT_HANDLE hPub, hPriv;
    GenerateDefault(s, is512, hPub, hPriv);
    Bytes value = Attr(s, hPub, CKA_VALUE);
    Template t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Ulong(CKA_KEY_TYPE, is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
        .Add(CKA_VALUE, value);
    CK_OBJECT_HANDLE bare = 0;
    ASSERT_EQ(f->C_CreateObject(s, t.data(), t.size(), &bare), CKR_OK);
    EXPECT_EQ(Attr(s, bare, CKA_GOSTR3410_PARAMS), is512 ? kCurve512A : kCurveA);

    // It verifies what the generated key signs.
    CK_MECHANISM m{is512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410, nullptr, 0};
    Bytes digest(is512 ? 64 : 32, 0x11), sig(128);
    CK_ULONG n = sig.size();
    ASSERT_EQ(f->C_SignInit(s, &m, hPriv), CKR_OK);
    ASSERT_EQ(f->C_Sign(s, digest.data(), digest.size(), sig.data(), &n), CKR_OK);
    ASSERT_EQ(f->C_VerifyInit(s, &m, bare), CKR_OK);
    EXPECT_EQ(f->C_Verify(s, digest.data(), digest.size(), sig.data(), n), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(s, bare), CKR_OK);

    // A verification session of its own, read-only: the key as a session
    // object (CKA_TOKEN false) works there, writes no file, and goes with
    // the session; as a token object it is refused.
    CK_SESSION_HANDLE ro = Open(0, false);
    auto files = [&] {
      size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(slot0)) n += e.is_regular_file();
      return n;
    };
    const size_t before = files();
    ASSERT_EQ(f->C_CreateObject(ro, t.data(), t.size(), &bare), CKR_OK);
    EXPECT_EQ(files(), before);
    ASSERT_EQ(f->C_VerifyInit(ro, &m, bare), CKR_OK);
    EXPECT_EQ(f->C_Verify(ro, digest.data(), digest.size(), sig.data(), n), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
    CK_RV gone = CKR_OK;
    Attr(s, bare, CKA_VALUE, &gone);
    EXPECT_EQ(gone, CKR_OBJECT_HANDLE_INVALID);
    Template onToken;
    onToken.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Ulong(CKA_KEY_TYPE, is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
        .Add(CKA_VALUE, value);
    ro = Open(0, false);
    EXPECT_EQ(f->C_CreateObject(ro, onToken.data(), onToken.size(), &bare),
              CKR_SESSION_READ_ONLY);
    ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
  }
  Template wrong;
  wrong.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
      .Add(CKA_VALUE, Bytes(65, 1));
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(f->C_CreateObject(s, wrong.data(), wrong.size(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
}

// ---- Certificates on a JaCarta-2 ----

TEST_F(Gostp11Module, JaCarta2CertificatesNeedSerialAndSubject) {
  folder.AddSlot(1, "description=Aladdin JaCarta 2\nserial=4455\nmodel=JaCarta-2\n");
  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x01};  // the value is stored as given
  struct Case {
    CK_SLOT_ID slot;
    bool serial, subject;
    CK_RV rv;
  } cases[] = {
      {1, false, false, CKR_TEMPLATE_INCOMPLETE},
      {1, true, false, CKR_TEMPLATE_INCOMPLETE},
      {1, false, true, CKR_TEMPLATE_INCOMPLETE},
      {1, true, true, CKR_OK},
      {0, false, false, CKR_OK},
  };
  CK_SESSION_HANDLE s[2] = {UserSession(0), UserSession(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slot << c.serial << c.subject);
    Template t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_ID, "1A2B3C")
        .Add(CKA_VALUE, cert);
    if (c.serial) t.Add(CKA_SERIAL_NUMBER, {0x02, 0x03, 0x1a, 0x2b, 0x3c});
    if (c.subject) t.Add(CKA_SUBJECT, {0x30, 0x00});
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(s[c.slot], t.data(), t.size(), &h), c.rv);
  }
  Template missingValue;
  missingValue.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(f->C_CreateObject(s[0], missingValue.data(), missingValue.size(), &h),
            CKR_TEMPLATE_INCOMPLETE);
}

// ---- The request function ----

TEST_F(Gostp11Module, RequestFunctionChecksItsArguments) {
  CK_SESSION_HANDLE s = UserSession();
  CK_OBJECT_HANDLE hPub, hPriv, hPub2, hPriv2;
  GenerateDefault(s, false, hPub, hPriv);
  GenerateDefault(s, false, hPub2, hPriv2);
  auto create = reinterpret_cast<GOSTP11_CREATE_CSR>(TheModule().Symbol("C_EX_CreateCSR"));
  auto freeBuf = reinterpret_cast<GOSTP11_FREE_BUFFER>(TheModule().Symbol("C_EX_FreeBuffer"));
  ASSERT_NE(create, nullptr);
  const char* subject[] = {"2.5.4.3", "Ivanov", "2.5.4.6", "RU"};
  const char* odd[] = {"2.5.4.3", "Ivanov", "2.5.4.6"};
  const char* unknown[] = {"9.9.9.9.9.x", "v"};
  const char* ext[] = {"keyUsage", "digitalSignature,keyEncipherment"};
  auto chars = [](const char** p) { return reinterpret_cast<CK_CHAR_PTR*>(const_cast<char**>(p)); };
  CK_BYTE_PTR out = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(create(s, hPub, chars(odd), 3, &out, &len, hPriv, nullptr, 0, chars(ext), 2),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(create(s, hPub, chars(subject), 4, &out, &len, hPriv, chars(ext), 2, chars(ext), 2),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(create(s, hPub, chars(subject), 4, nullptr, &len, hPriv, nullptr, 0, chars(ext), 2),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(create(s, hPub2, chars(subject), 4, &out, &len, hPriv, nullptr, 0, chars(ext), 2),
            CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(create(s, hPriv, chars(subject), 4, &out, &len, hPub, nullptr, 0, chars(ext), 2),
            CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(create(s, hPub, chars(unknown), 2, &out, &len, hPriv, nullptr, 0, chars(ext), 2),
            CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(create(s, hPub, chars(subject), 4, &out, &len, hPriv, nullptr, 0, chars(ext), 2),
            CKR_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 0x30);
  EXPECT_GT(len, 100u);
  EXPECT_EQ(freeBuf(out), CKR_OK);
  EXPECT_EQ(freeBuf(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(create(s, hPub, chars(subject), 4, &out, &len, hPriv, nullptr, 0, chars(ext), 2),
            CKR_USER_NOT_LOGGED_IN);
}

}  // namespace
