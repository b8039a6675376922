// PKCS#7 signatures of the GOST PKCS#11 module: pkcs7Sign / C_EX_PKCS7Sign
// make a detached CMS that openssl's cms -verify accepts against the CA that
// certified the key; pkcs7Verify checks the signature and the signer's chain
// against the certificates of the "ca" folder, also in a process that never
// called C_Initialize; the reader with a display alone takes flag 3 and
// hashing on the reader; the JaCarta flavour without useHardwareHash still
// signs and verifies.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "../support/softhsm_tokens.h"
#include "gostp11_test_util.h"

using namespace gostp11test;

namespace {

constexpr const char* kDisplayConf =
    "description=SAFETECH SAFETOUCH 0\nserial=00D1D2D3D4\nmodel=Rutoken ECP\n";

class Gostp11Pkcs7 : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.AddSlot(0,
                   "description=Aktiv Rutoken ECP 00 00\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n");
    folder.AddSlot(1, kDisplayConf);
    work = folder.Dir() + "/work";
    std::filesystem::create_directories(work);
    ca = folder.Dir() + "/ca";
    std::filesystem::create_directories(ca);
    f = TheModule().List();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    sign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(TheModule().Symbol("pkcs7Sign"));
    verify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(TheModule().Symbol("pkcs7Verify"));
    release = reinterpret_cast<GOSTP11_FREE_BUFFER>(TheModule().Symbol("freeBuffer"));
    ASSERT_TRUE(sign && verify && release);
  }
  void TearDown() override { f->C_Finalize(nullptr); }

  // An openssl CA (key and PEM certificate under work/<name>).
  std::string MakeCa(const std::string& name) {
    std::string base = work + "/" + name;
    gostp11test::MakeCa(base, name);
    return base;
  }

  struct Signer {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE cert = 0, priv = 0;
  };

  // A token in the slot with a key pair of the kind made and requested by
  // the module, certified by the CA, the certificate stored on the token.
  Signer MakeSigner(CK_SLOT_ID slot, bool is512, bool is2001, const std::string& caBase) {
    Signer r;
    SetUpToken(f, slot);
    r.session = UserSession(f, slot);
    const Bytes curve =
        is512 ? Bytes GOSTP11_OID_TC26_512_A_DER : Bytes GOSTP11_OID_CRYPTOPRO_A_DER;
    const Bytes hash = is512    ? Bytes GOSTP11_OID_GOSTR3411_12_512_DER
                       : is2001 ? Bytes GOSTP11_OID_GOSTR3411_94_DER
                                : Bytes GOSTP11_OID_GOSTR3411_12_256_DER;
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    CK_BBOOL yes = CK_TRUE;
    char id[] = "1A2B3C";
    CK_ATTRIBUTE pub[] = {
        {CKA_CLASS, &pubClass, sizeof pubClass},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, 1},
        {CKA_ID, id, 6},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve.data()), curve.size()}};
    CK_ATTRIBUTE priv[] = {
        {CKA_CLASS, &privClass, sizeof privClass},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ID, id, 6},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve.data()), curve.size()},
        {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
    CK_MECHANISM gen{is512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, nullptr,
                     0};
    CK_OBJECT_HANDLE hPub = 0;
    EXPECT_EQ(f->C_GenerateKeyPair(r.session, &gen, pub, 5, priv, 7, &hPub, &r.priv), CKR_OK);
    r.cert = CertifyKeyPair(TheModule(), r.session, hPub, r.priv, caBase, work,
                            Bytes(id, id + 6));
    return r;
  }

  // pkcs7Sign of the data; the signature's bytes (empty on failure).
  CK_RV Sign(GOSTP11_PKCS7_SIGN fn, const Signer& s, const Bytes& data, CK_ULONG flags,
             Bytes& out) {
    CK_BYTE_PTR buf = nullptr;
    CK_ULONG len = 0;
    CK_RV rv = fn(s.session, const_cast<unsigned char*>(data.data()), data.size(), s.cert, &buf,
                  &len, s.priv, nullptr, 0, flags);
    out.assign(buf, buf + (buf ? len : 0));
    release(buf);
    return rv;
  }
  CK_RV Verify(GOSTP11_PKCS7_VERIFY fn, const Bytes& sig, const Bytes& data) {
    return fn(const_cast<unsigned char*>(sig.data()), sig.size(),
              const_cast<unsigned char*>(data.data()), data.size());
  }
  // openssl cms -verify of a detached signature against the CA file.
  bool OpensslVerifies(const Bytes& sig, const Bytes& data, const std::string& caPem) {
    WriteBytes(work + "/sig.der", sig);
    WriteBytes(work + "/data", data);
    std::string out = cxtest::Shell("{ openssl cms -verify -engine gost -binary -inform DER -in " +
                                    work + "/sig.der -content " + work + "/data -CAfile " + caPem +
                                    " -out /dev/null 2>&1; } || true");
    return out.find("Verification successful") != std::string::npos;
  }

  SlotFolder folder;
  std::string work, ca;
  CK_FUNCTION_LIST_PTR f = nullptr;
  GOSTP11_PKCS7_SIGN sign = nullptr;
  GOSTP11_PKCS7_VERIFY verify = nullptr;
  GOSTP11_FREE_BUFFER release = nullptr;
};

Bytes SomeData(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 7 + 3);
  return d;
}

TEST_F(Gostp11Pkcs7, SignaturesVerifyWithOpensslAndWithTheTrustedFolder) {
  const std::string caBase = MakeCa("CA");
  struct Case {
    const char* name;
    bool is512, is2001;
  } cases[] = {{"2012-256", false, false}, {"2012-512", true, false}, {"2001", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signer s = MakeSigner(0, c.is512, c.is2001, caBase);
    const Bytes data = SomeData(3000);
    Bytes sig;
    ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
    // Detached, and carrying the certificate object.
    EXPECT_TRUE(OpensslVerifies(sig, data, caBase + ".pem"));
    // The one certificate carried is the certificate object's value.
    std::string certs = cxtest::Shell("openssl pkcs7 -inform DER -in " + work +
                                      "/sig.der -print_certs | grep -c BEGIN || true");
    EXPECT_EQ(certs, "1\n");
    cxtest::Shell("openssl pkcs7 -inform DER -in " + work + "/sig.der -print_certs | " +
                  "openssl x509 -outform DER -out " + work + "/carried.der");
    EXPECT_EQ(cxtest::ReadBytes(work + "/carried.der"), cxtest::ReadBytes(work + "/cert.der"));
    std::string eContent = cxtest::Shell("openssl cms -cmsout -print -inform DER -in " + work +
                                         "/sig.der | grep 'eContent: <ABSENT>' || true");
    EXPECT_FALSE(eContent.empty());

    // No trusted certificate yet: the chain cannot be built.
    std::filesystem::remove_all(ca);
    EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
    std::filesystem::create_directories(ca);
    EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
    // A foreign CA only, then it beside the right one as DER.
    const std::string other = MakeCa("Other");
    std::filesystem::copy_file(other + ".pem", ca + "/other.pem");
    EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
    cxtest::Shell("openssl x509 -in " + caBase + ".pem -outform DER -out " + ca + "/root.cer");
    EXPECT_EQ(Verify(verify, sig, data), CKR_OK);

    // Altered data or signature: a bad signature, whatever the chain.
    Bytes altered = data;
    altered[100] ^= 1;
    EXPECT_EQ(Verify(verify, sig, altered), CKR_SIGNATURE_INVALID);
    Bytes broken = sig;
    broken[broken.size() - 10] ^= 0x40;
    EXPECT_EQ(Verify(verify, broken, data), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(Verify(verify, Bytes(sig.begin(), sig.begin() + 40), data), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(verify(nullptr, 0, const_cast<unsigned char*>(data.data()), data.size()),
              CKR_ARGUMENTS_BAD);

    // A PEM file of several certificates serves as well.
    std::filesystem::remove_all(ca);
    std::filesystem::create_directories(ca);
    cxtest::Shell("cat " + other + ".pem " + caBase + ".pem > " + ca + "/bundle.pem");
    EXPECT_EQ(Verify(verify, sig, data), CKR_OK);

    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    std::filesystem::remove_all(folder.SlotDir(0));
    folder.AddSlot(0,
                   "description=Aktiv Rutoken ECP 00 00\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n");
    std::filesystem::remove_all(ca);
    std::filesystem::create_directories(ca);
    std::filesystem::copy_file(caBase + ".pem", ca + "/ca.pem");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
}

// The trusted folder is decoded once and kept while it stays as it is; any
// change to it (a file added, rewritten in place, removed, the folder gone)
// counts at the next verification. Each change follows a pause, so the
// folder's state before it is one the module keeps.
TEST_F(Gostp11Pkcs7, ChangesOfTheTrustedFolderCountAtOnce) {
  const std::string caBase = MakeCa("CA");
  const std::string other = MakeCa("Other");
  Signer s = MakeSigner(0, false, false, caBase);
  const Bytes data = SomeData(200);
  Bytes sig;
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  const Bytes right = cxtest::ReadBytes(caBase + ".pem");
  const Bytes foreign = cxtest::ReadBytes(other + ".pem");
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };
  // Rewrites the file in place (the same inode).
  auto rewrite = [](const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  WriteBytes(ca + "/trusted.pem", foreign);
  EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
  settle();
  EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
  WriteBytes(ca + "/added.pem", right);
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
  settle();
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
  std::filesystem::remove(ca + "/added.pem");
  EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
  settle();
  EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
  rewrite(ca + "/trusted.pem", right);
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
  settle();
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
  rewrite(ca + "/trusted.pem", foreign);
  EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
  rewrite(ca + "/trusted.pem", right);
  settle();
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
  std::filesystem::remove_all(ca);
  EXPECT_EQ(Verify(verify, sig, data), CKR_GENERAL_ERROR);
  // A bad signature stays a bad signature with the right CA trusted.
  std::filesystem::create_directories(ca);
  WriteBytes(ca + "/ca.pem", right);
  Bytes altered = data;
  altered[7] ^= 1;
  EXPECT_EQ(Verify(verify, sig, altered), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
}

// What a session keeps for a login goes with the login: after a logout
// neither a PKCS#7 signature nor a signature begun before it is made until
// the user logs in again; a closed session signs no more.
TEST_F(Gostp11Pkcs7, LogoutEndsWhatTheSessionKeptForTheLogin) {
  const std::string caBase = MakeCa("CA");
  Signer s = MakeSigner(0, false, false, caBase);
  const Bytes data = SomeData(64);
  // Objects older than the time stamps' resolution, so the session keeps
  // them between calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Bytes sig;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(sig, data, caBase + ".pem"));
  CK_MECHANISM raw{CKM_GOSTR3410, nullptr, 0};
  unsigned char digest[32] = {1, 2, 3}, out[64];
  CK_ULONG n = sizeof out;
  ASSERT_EQ(f->C_SignInit(s.session, &raw, s.priv), CKR_OK);

  ASSERT_EQ(f->C_Logout(s.session), CKR_OK);
  EXPECT_EQ(Sign(sign, s, data, 1, sig), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_Sign(s.session, digest, sizeof digest, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignInit(s.session, &raw, s.priv), CKR_USER_NOT_LOGGED_IN);
  // The private key is not to be found without the login.
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(f->C_FindObjectsInit(s.session, &t, 1), CKR_OK);
  ASSERT_EQ(f->C_FindObjects(s.session, &h, 1, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  f->C_FindObjectsFinal(s.session);
  // A wrong PIN does not bring it back; the right one does.
  EXPECT_EQ(f->C_Login(s.session, CKU_USER, Utf8("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(Sign(sign, s, data, 1, sig), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(f->C_Login(s.session, CKU_USER, Utf8(kUserPin), strlen(kUserPin)), CKR_OK);
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(sig, data, caBase + ".pem"));

  // Another session of the same login signs on after this one closes.
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  Signer second = s;
  second.session = other;
  ASSERT_EQ(Sign(sign, second, data, 1, sig), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(s.session), CKR_OK);
  EXPECT_EQ(Sign(sign, s, data, 1, sig), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(Sign(sign, second, data, 1, sig), CKR_OK);
  // The last session's close ends the login.
  ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  second.session = other;
  EXPECT_EQ(Sign(sign, second, data, 1, sig), CKR_USER_NOT_LOGGED_IN);
}

// The slot folders as other processes and the tool change them: every
// change counts at the next call, also once the session keeps the objects
// and the module the slots (each change comes after a pause that lets it
// keep them).
TEST_F(Gostp11Pkcs7, ChangesOfTheSlotFoldersCountAtOnce) {
  const std::string caBase = MakeCa("CA");
  const std::string otherCa = MakeCa("Other");
  Signer s = MakeSigner(0, false, false, caBase);
  const Bytes firstCert = cxtest::ReadBytes(work + "/cert.der");
  const Bytes data = SomeData(64);
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };
  auto carried = [&](const Bytes& sig) {
    WriteBytes(work + "/sig.der", sig);
    cxtest::Shell("openssl pkcs7 -inform DER -in " + work + "/sig.der -print_certs | " +
                  "openssl x509 -outform DER -out " + work + "/carried.der");
    return cxtest::ReadBytes(work + "/carried.der");
  };
  auto count = [&](CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s.session, &t, 1), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s.session, h, 8, &n), CKR_OK);
    f->C_FindObjectsFinal(s.session);
    return n;
  };
  settle();
  Bytes sig;
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  EXPECT_EQ(carried(sig), firstCert);
  EXPECT_EQ(count(CKO_CERTIFICATE), 1u);

  // Another process replaces the certificate object: the new one takes
  // the freed number, and the next signature carries it.
  const std::string certFile = folder.SlotDir(0) + "/" + [&] {
    char name[32];
    std::snprintf(name, sizeof name, "obj%06lu.p11", static_cast<unsigned long>(s.cert));
    return std::string(name);
  }();
  const Bytes firstFile = cxtest::ReadBytes(certFile);
  {
    Module copy(BinPath("gostp11_flavours/v1511/gostp11.so"));
    CK_FUNCTION_LIST_PTR c = copy.List();
    ASSERT_EQ(c->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE cs = UserSession(c, 0);
    ASSERT_EQ(c->C_DestroyObject(cs, s.cert), CKR_OK);
    CK_OBJECT_HANDLE pubHandle = 0, privHandle = s.priv;
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &pubClass, sizeof pubClass};
    CK_ULONG n = 0;
    ASSERT_EQ(c->C_FindObjectsInit(cs, &t, 1), CKR_OK);
    ASSERT_EQ(c->C_FindObjects(cs, &pubHandle, 1, &n), CKR_OK);
    c->C_FindObjectsFinal(cs);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(CertifyKeyPair(copy, cs, pubHandle, privHandle, otherCa, work, {7}), s.cert);
    c->C_Finalize(nullptr);
  }
  const Bytes secondCert = cxtest::ReadBytes(work + "/cert.der");
  ASSERT_NE(secondCert, firstCert);
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  EXPECT_EQ(carried(sig), secondCert);
  EXPECT_TRUE(OpensslVerifies(sig, data, otherCa + ".pem"));

  // The old file written back in place by hand: the old certificate again.
  settle();
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  {
    std::ofstream out(certFile, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(firstFile.data()), std::streamsize(firstFile.size()));
  }
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  EXPECT_EQ(carried(sig), firstCert);

  // Removed by another process: gone at once, for signatures and searches.
  settle();
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  EXPECT_EQ(count(CKO_CERTIFICATE), 1u);
  std::filesystem::remove(certFile);
  EXPECT_EQ(Sign(sign, s, data, 1, sig), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(count(CKO_CERTIFICATE), 0u);

  // Added by the tool: found at once.
  settle();
  EXPECT_EQ(count(CKO_DATA), 0u);
  WriteBytes(work + "/note.bin", Bytes{1, 2, 3});
  cxtest::Shell(softhsm::ModuleHostPrefix() + "pkcs11-tool --module " + ModulePath() +
                " --login --pin " + kUserPin + " --write-object " + work +
                "/note.bin --type data --label note >/dev/null");
  EXPECT_EQ(count(CKO_DATA), 1u);

  // The reader's state: taken out and put back by rewriting slot.conf.
  settle();
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  const std::string conf = folder.SlotDir(0) + "/slot.conf";
  const Bytes confText = cxtest::ReadBytes(conf);
  std::ofstream(conf, std::ios::trunc)
      << "description=Aktiv Rutoken ECP 00 00\nserial=00A1B2C3D4\npresent=0\n";
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // The token's sessions ended with its removal, its login with them.
  EXPECT_EQ(Sign(sign, s, data, 1, sig), CKR_SESSION_HANDLE_INVALID);
  settle();
  EXPECT_EQ(Sign(sign, s, data, 1, sig), CKR_SESSION_HANDLE_INVALID);
  WriteBytes(conf, confText);
  // Put back: a new session logged in finds its private key at once.
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &keyClass, sizeof keyClass};
  const CK_SESSION_HANDLE again = UserSession(f, 0);
  EXPECT_EQ(f->C_FindObjectsInit(again, &t, 1), CKR_OK);
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(f->C_FindObjects(again, &key, 1, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  f->C_FindObjectsFinal(again);
  // A new reader's folder.
  settle();
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  folder.AddSlot(7, "description=Reader 7\nserial=77\n");
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
}

// A signature whose digest algorithms name one libcrypto does not know is a
// bad signature, and leaves nothing behind (the leak check of the sanitizer
// builds).
TEST_F(Gostp11Pkcs7, UnknownDigestAlgorithmIsABadSignature) {
  const std::string caBase = MakeCa("CA");
  Signer s = MakeSigner(0, false, false, caBase);
  const Bytes data = SomeData(100);
  Bytes sig;
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  std::filesystem::copy_file(caBase + ".pem", ca + "/ca.pem");
  ASSERT_EQ(Verify(verify, sig, data), CKR_OK);
  // The first of the digest OIDs is the signed data's list of algorithms.
  const Bytes oid GOSTP11_OID_GOSTR3411_12_256_DER;
  const auto at = std::search(sig.begin(), sig.end(), oid.begin(), oid.end());
  ASSERT_NE(at, sig.end());
  *(at + long(oid.size()) - 1) = 0x7F;
  EXPECT_EQ(Verify(verify, sig, data), CKR_SIGNATURE_INVALID);
}

// The engine may verify with a library object it never initialised.
TEST_F(Gostp11Pkcs7, VerificationWorksWithoutInitialize) {
  const std::string caBase = MakeCa("CA");
  std::filesystem::copy_file(caBase + ".pem", ca + "/ca.pem");
  Signer s = MakeSigner(0, false, false, caBase);
  const Bytes data = SomeData(100);
  Bytes sig;
  ASSERT_EQ(Sign(sign, s, data, 1, sig), CKR_OK);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  Bytes altered = data;
  altered[0] ^= 0xff;
  {
    // A second copy of the module, loaded and never initialised.
    Module fresh(BinPath("gostp11_flavours/v1511/gostp11.so"));
    auto freshVerify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(fresh.Symbol("pkcs7Verify"));
    ASSERT_NE(freshVerify, nullptr);
    EXPECT_EQ(Verify(freshVerify, sig, data), CKR_OK);
    EXPECT_EQ(Verify(freshVerify, sig, altered), CKR_SIGNATURE_INVALID);
  }
  // This copy, finalised, also after the other one unloaded (they share
  // OpenSSL's GOST engine).
  EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
  EXPECT_EQ(Verify(verify, sig, altered), CKR_SIGNATURE_INVALID);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

// Flag 3 and hashing on the reader belong to the reader with a display.
TEST_F(Gostp11Pkcs7, DisplayReaderAloneTakesFlag3AndHardwareHash) {
  const std::string caBase = MakeCa("CA");
  std::filesystem::copy_file(caBase + ".pem", ca + "/ca.pem");
  auto hwhash = reinterpret_cast<GOSTP11_USE_HARDWARE_HASH>(TheModule().Symbol("useHardwareHash"));
  auto rutokenSign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(TheModule().Symbol("C_EX_PKCS7Sign"));
  ASSERT_TRUE(hwhash && rutokenSign);
  // No session on the reader with a display yet.
  EXPECT_EQ(hwhash(1), CKR_FUNCTION_NOT_SUPPORTED);
  Signer ordinary = MakeSigner(0, false, false, caBase);
  EXPECT_EQ(hwhash(1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(hwhash(0), CKR_OK);
  EXPECT_EQ(hwhash(2), CKR_ARGUMENTS_BAD);
  Signer display = MakeSigner(1, false, false, caBase);
  EXPECT_EQ(hwhash(1), CKR_OK);

  const Bytes data = SomeData(500);
  struct Case {
    const Signer* signer;
    CK_ULONG flags;
    CK_RV rv;
  } cases[] = {{&ordinary, 1, CKR_OK},
               {&ordinary, 3, CKR_FUNCTION_NOT_SUPPORTED},
               {&display, 1, CKR_OK},
               {&display, 3, CKR_OK},
               {&display, 0, CKR_ARGUMENTS_BAD},
               {&display, 2, CKR_ARGUMENTS_BAD}};
  for (GOSTP11_PKCS7_SIGN fn : {sign, rutokenSign}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "slot " << (c.signer == &display) << " flags " << c.flags);
      Bytes sig;
      ASSERT_EQ(Sign(fn, *c.signer, data, c.flags, sig), c.rv);
      if (c.rv != CKR_OK) {
        EXPECT_TRUE(sig.empty());
        continue;
      }
      EXPECT_EQ(Verify(verify, sig, data), CKR_OK);
      EXPECT_TRUE(OpensslVerifies(sig, data, caBase + ".pem"));
    }
  }
  // Once the last session on the reader closes, hashing there is gone.
  ASSERT_EQ(f->C_CloseSession(display.session), CKR_OK);
  EXPECT_EQ(hwhash(1), CKR_FUNCTION_NOT_SUPPORTED);
  f->C_Finalize(nullptr);
  EXPECT_EQ(hwhash(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Gostp11Pkcs7, SignChecksItsArguments) {
  const std::string caBase = MakeCa("CA");
  Signer s = MakeSigner(0, false, false, caBase);
  const Bytes data = SomeData(10);
  unsigned char* d = const_cast<unsigned char*>(data.data());
  CK_BYTE_PTR buf = nullptr;
  CK_ULONG len = 0;
  CK_OBJECT_HANDLE chain[1] = {s.cert};
  EXPECT_EQ(sign(s.session, d, 10, s.cert, nullptr, &len, s.priv, nullptr, 0, 1),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sign(s.session, d, 10, s.cert, &buf, nullptr, s.priv, nullptr, 0, 1),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sign(s.session, nullptr, 10, s.cert, &buf, &len, s.priv, nullptr, 0, 1),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sign(s.session, d, 10, s.cert, &buf, &len, s.priv, chain, 1, 1), CKR_ARGUMENTS_BAD);
  // The handles swapped: the certificate is no key, the key no certificate.
  EXPECT_EQ(sign(s.session, d, 10, s.priv, &buf, &len, s.cert, nullptr, 0, 1),
            CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(sign(999999, d, 10, s.cert, &buf, &len, s.priv, nullptr, 0, 1),
            CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(buf, nullptr);

  // Another key pair's private key does not sign for this certificate.
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_GOSTR3410;
  const Bytes curve = GOSTP11_OID_CRYPTOPRO_A_DER;
  const Bytes hash = GOSTP11_OID_GOSTR3411_12_256_DER;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE pub[] = {
      {CKA_CLASS, &pubClass, sizeof pubClass},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve.data()), curve.size()}};
  CK_ATTRIBUTE priv[] = {
      {CKA_CLASS, &privClass, sizeof privClass},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve.data()), curve.size()},
      {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
  CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s.session, &gen, pub, 3, priv, 4, &hPub, &hPriv), CKR_OK);
  EXPECT_EQ(sign(s.session, d, 10, s.cert, &buf, &len, hPriv, nullptr, 0, 1),
            CKR_KEY_HANDLE_INVALID);
  // The signature needs the user's login.
  ASSERT_EQ(f->C_Logout(s.session), CKR_OK);
  EXPECT_EQ(sign(s.session, d, 10, s.cert, &buf, &len, s.priv, nullptr, 0, 1),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(buf, nullptr);
}

// A JaCarta library without useHardwareHash still signs and verifies.
TEST_F(Gostp11Pkcs7, FlavourWithoutHardwareHashSignsAndVerifies) {
  const std::string caBase = MakeCa("CA");
  std::filesystem::copy_file(caBase + ".pem", ca + "/ca.pem");
  MakeSigner(0, false, false, caBase);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  Module jacarta(BinPath("gostp11_flavours/no_hwhash/gostp11.so"));
  EXPECT_EQ(jacarta.Symbol("useHardwareHash"), nullptr);
  auto jSign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(jacarta.Symbol("pkcs7Sign"));
  auto jVerify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(jacarta.Symbol("pkcs7Verify"));
  auto jFree = reinterpret_cast<GOSTP11_FREE_BUFFER>(jacarta.Symbol("freeBuffer"));
  ASSERT_TRUE(jSign && jVerify && jFree);
  CK_FUNCTION_LIST_PTR j = jacarta.List();
  ASSERT_EQ(j->C_Initialize(nullptr), CKR_OK);
  Signer s;
  s.session = UserSession(j, 0);
  // The objects the other copy stored, found by class.
  for (auto [cls, out] : {std::pair<CK_OBJECT_CLASS, CK_OBJECT_HANDLE*>{CKO_CERTIFICATE, &s.cert},
                          {CKO_PRIVATE_KEY, &s.priv}}) {
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_ULONG n = 0;
    ASSERT_EQ(j->C_FindObjectsInit(s.session, &t, 1), CKR_OK);
    ASSERT_EQ(j->C_FindObjects(s.session, out, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    j->C_FindObjectsFinal(s.session);
  }
  const Bytes data = SomeData(700);
  CK_BYTE_PTR buf = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(jSign(s.session, const_cast<unsigned char*>(data.data()), data.size(), s.cert, &buf,
                  &len, s.priv, nullptr, 0, 1),
            CKR_OK);
  Bytes sig(buf, buf + len);
  jFree(buf);
  EXPECT_EQ(Verify(jVerify, sig, data), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(sig, data, caBase + ".pem"));
  j->C_Finalize(nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
