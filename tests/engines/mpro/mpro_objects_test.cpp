// The Message-PRO engine's import and export objects as a host reads them
// through cxhub2x.so: flags, the key device list, decrypted openssl
// envelopes, UIDs of certificate files, certificates and transfers, requests
// for new keys that openssl verifies, the key file and its deletion.
#include <cctype>
#include <cstring>

#include "mpro_hub.h"
#include "../../support/nested_calls.h"
#include "../../support/process_pair.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

// The host's password callback: the test keys have no password, and without
// a callback the engine would fall back to the on-screen keyboard.
CxBool32 CX_STDCALL NoPassword(const char16_t*, char16_t*, int32_t) { return 0; }

int32_t gDeleteAnswer = 0;
std::u16string gDeleteAsked;
int32_t CX_STDCALL DeleteRequest(const char16_t* aKeyName, void*, int32_t) {
  gDeleteAsked = aKeyName;
  return gDeleteAnswer;
}

std::string Base64Decode(const std::string& text, const std::string& dir) {
  WriteFile(dir + "/b64", text + "\n");
  return Shell(std::string(kOpenssl) + " base64 -d -A -in " + dir + "/b64");
}

class MproObjects : public MproHubTest {
 protected:
  CxhubEngine* Engine(const TUserDirs& u, bool withSelf = true) {
    return UserEngine(withSelf ? u.dir / "self.pem" : std::string(), u.dir / "keys", u, &NoPassword);
  }
  int32_t Flag(CxhubEngine* e, int32_t type, int32_t& value) {
    int32_t size = 4;
    value = -7;
    return Hub().ExportObject(e, type, nullptr, 0, 0, &value, &size);
  }
  // A UTF-16 answer of ExportObject 21 and its size.
  std::u16string DeviceList(CxhubEngine* e, int32_t flags, int32_t& size) {
    std::vector<char16_t> buf(16, u'#');
    size = int32_t(buf.size() * 2);
    EXPECT_EQ(Hub().ExportObject(e, 21, nullptr, 0, flags, buf.data(), &size), 0);
    return buf.data();
  }
};

TEST_F(MproObjects, FlagAnswersAndTheOwnCertificateHeldInMemory) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u, false);
  int32_t v = 0;
  ASSERT_EQ(Flag(e, 8, v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(Flag(e, 13, v), 0);
  EXPECT_EQ(v, 1);
  // Too small a buffer: -101 and the size; nil: the size.
  char small[2] = {'x', 'y'};
  int32_t size = 2;
  EXPECT_EQ(Hub().ExportObject(e, 12, nullptr, 0, 0, small, &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(small[0], 'x');
  size = 0;
  EXPECT_EQ(Hub().ExportObject(e, 12, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(Flag(e, 12, v), 0);
  EXPECT_EQ(v, 0);
  // The own certificate handed in as a buffer is held in memory and names
  // the current user.
  Bytes self = ReadFile(u.dir / "self.pem");
  EXPECT_EQ(Hub().Import(e, 13, 0, nullptr, 10), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().Import(e, 13, 0, self.data(), 0), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().Import(e, 13, 0, self.data(), 8193), CX_MPRO_BAD_ARGUMENT);
  ASSERT_EQ(Hub().Import(e, 13, 0, self.data(), int32_t(self.size())), 0);
  ASSERT_EQ(Flag(e, 12, v), 0);
  EXPECT_EQ(v, 1);
  std::vector<char16_t> uid(779, 0);
  ASSERT_EQ(Hub().GetCurrentUserUID(e, uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Ivanov");
}

TEST_F(MproObjects, DeviceListByKeyLocation) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  int32_t size = 0;
  EXPECT_EQ(Hub().ExportObject(e, 21, nullptr, 0, 1, nullptr, &size), 0);
  EXPECT_EQ(size, 8);
  struct Case {
    int32_t Param, Flags;
    const char* Value;
    const char16_t* Answer;
  } cases[] = {
      {3, 1, "pkcs11:\\rtpkcs11ecp\\keys", u"0;1"}, {3, 1, "PKCS11:\\JCPKCS11\\", u"0;1"},
      {3, 1, "C:\\keys", u"0"},                     {3, 1, "ETOKEN0:\\", u"0"},
      {3, 3, "C:\\keys", u"0;1"},                   {23, 2, "/tmp/new", u"0"},
      {23, 2, "pkcs11:\\etpkcs11g\\", u"0;1"},      {23, 3, "/tmp/new", u"0;1"},
  };
  for (const Case& c : cases) {
    Set(e, c.Param, c.Value);
    const std::u16string answer = DeviceList(e, c.Flags, size);
    EXPECT_EQ(answer, c.Answer) << c.Value << " " << c.Flags;
    EXPECT_EQ(size, int32_t(2 * (answer.size() + 1))) << c.Value;
  }
  // "0;1" into 6 bytes: -101 and 8.
  char16_t buf[3] = {u'#', u'#', u'#'};
  size = 6;
  EXPECT_EQ(Hub().ExportObject(e, 21, nullptr, 0, 3, buf, &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(buf[0], u'#');
}

TEST_F(MproObjects, DecryptedDataOfAnOpensslEnvelopeOnlyWithFlag100) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const Pki& pki = Pki::Get();
  const std::string text = "payment order 42";
  WriteFile(tmp / "plain", text);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -encrypt -gost89 -binary -outform DER -in " + (tmp / "plain") +
        " -out " + (tmp / "env") + " " + (pki / "Ivanov.pem"));
  Bytes env = ReadFile(tmp / "env");
  const int32_t n = int32_t(env.size());
  std::vector<uint8_t> out(env.size(), 0xEE);
  int32_t size = 0;
  EXPECT_EQ(Hub().ExportObject(e, 22, env.data(), n, 100, nullptr, &size), 0);
  EXPECT_EQ(size, n);
  size = n;
  EXPECT_EQ(Hub().ExportObject(e, 22, env.data(), n, 99, out.data(), &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, n);
  EXPECT_EQ(out[0], 0xEE);  // nothing copied, nothing decrypted
  size = n - 1;
  EXPECT_EQ(Hub().ExportObject(e, 22, env.data(), n, 100, out.data(), &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, n);
  size = n;
  ASSERT_EQ(Hub().ExportObject(e, 22, env.data(), n, 100, out.data(), &size), 0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + size), text);
}

TEST_F(MproObjects, UidOfACertificateFileCountsCharacters) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const std::u16string file = U16(u.dir / "certs/Petrov.cer");
  int32_t size = 0;
  EXPECT_EQ(Hub().ExportObject(e, 25, const_cast<char16_t*>(file.data()), int32_t(file.size()), 0, nullptr, &size),
            0);
  EXPECT_EQ(size, 7);  // "Petrov" and its zero, in characters
  std::vector<char16_t> uid(7, u'#');
  size = 6;
  EXPECT_EQ(Hub().ExportObject(e, 25, const_cast<char16_t*>(file.data()), int32_t(file.size()), 0, uid.data(), &size),
            CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, 7);
  size = 7;
  ASSERT_EQ(Hub().ExportObject(e, 25, const_cast<char16_t*>(file.data()), int32_t(file.size()), 0, uid.data(), &size),
            0);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(std::u16string(uid.data()), u"Petrov");
  // The name is taken by its count: a longer buffer's rest is not read.
  const std::u16string longer = file + u"XYZ";
  size = 7;
  ASSERT_EQ(Hub().ExportObject(e, 25, const_cast<char16_t*>(longer.data()), int32_t(file.size()), 0, uid.data(), &size),
            0);
  EXPECT_EQ(Hub().ExportObject(e, 25, nullptr, 5, 0, uid.data(), &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().ExportObject(e, 25, const_cast<char16_t*>(file.data()), 0, 0, uid.data(), &size),
            CX_MPRO_BAD_ARGUMENT);
}

TEST_F(MproObjects, CheckedUidAndSignatureCompatibilityByEngineType) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  // ExportObject 20: the own UID once the key is there, in UTF-16 bytes.
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(e, 20, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 1556);
  std::vector<char16_t> uid(778, u'#');
  size = 1554;
  EXPECT_EQ(Hub().ExportObject(e, 20, nullptr, 0, 0, uid.data(), &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, 1556);
  size = 1556;
  ASSERT_EQ(Hub().ExportObject(e, 20, nullptr, 0, 0, uid.data(), &size), 0);
  EXPECT_EQ(std::u16string(uid.data()), u"Ivanov");
  EXPECT_EQ(size, 12);
  // Without the key the UID is refused.
  CxhubEngine* nokey = Engine(u);
  Set(nokey, 3, tmp / "empty");
  size = 1556;
  EXPECT_NE(Hub().ExportObject(nokey, 20, nullptr, 0, 0, uid.data(), &size), 0);

  // ExportObject 27: the engine type is aFlags + 1 in the host's table.
  struct Case {
    int32_t Flags;
    const char16_t* UID;
    int32_t Result, Compatible;
  } cases[] = {
      {9, u"Petrov", 0, 1},   // M-Pro v2.x: the own key is GOST R 34.10-2001
      {8, u"Petrov", 0, 1},   // Ms Crypto API 2.0: likewise
      {12, u"Petrov", 0, 0},  // OpenSSL: never
      {11, u"Petrov", 0, 0},  // Base Guard: no rule, not compatible
      {9, u"Nobody", CX_MPRO_LIB_RECIPIENT_NOT_FOUND, -7},
  };
  for (const Case& c : cases) {
    int32_t flag = -7;
    size = 4;
    EXPECT_EQ(Hub().ExportObject(e, 27, const_cast<char16_t*>(c.UID), 0, c.Flags, &flag, &size), c.Result)
        << c.Flags;
    EXPECT_EQ(flag, c.Compatible) << c.Flags;
  }
}

TEST_F(MproObjects, CertificatesTransfersAndTheCacheImports) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const Pki& pki = Pki::Get();
  // ExportObject 1: a correspondent's certificate by UID, as openssl reads it.
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(e, 1, const_cast<char16_t*>(u"Petrov"), 0, 0, nullptr, &size), 0);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> cert(size_t(size), 0);
  int32_t small = size - 1;
  EXPECT_EQ(Hub().ExportObject(e, 1, const_cast<char16_t*>(u"Petrov"), 0, 0, cert.data(), &small),
            CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(small, size);
  ASSERT_EQ(Hub().ExportObject(e, 1, const_cast<char16_t*>(u"Petrov"), 0, 0, cert.data(), &size), 0);
  WriteFile(tmp / "petrov.out", Bytes(cert.begin(), cert.begin() + size));
  const std::string fmt = cert[0] == 0x30 ? " -inform DER" : "";
  EXPECT_NE(Shell(std::string(kOpenssl) + " x509" + kEngine + fmt + " -noout -subject -in " + (tmp / "petrov.out"))
                .find("CN = Petrov"),
            std::string::npos);
  EXPECT_EQ(Hub().ExportObject(e, 1, nullptr, 0, 0, cert.data(), &size), CX_MPRO_BAD_ARGUMENT);

  // ExportObject 16: a certificate into a transfer naming its owner; a
  // buffer below the transfer size is refused first.
  Bytes sid = ReadFile(pki / "Sidorov.pem");
  std::vector<char> transfer(25097, 0);
  size = 100;
  EXPECT_EQ(Hub().ExportObject(e, 16, sid.data(), int32_t(sid.size()), 0, transfer.data(), &size),
            CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, 25096);
  size = 25096;
  ASSERT_EQ(Hub().ExportObject(e, 16, sid.data(), int32_t(sid.size()), 0, transfer.data(), &size), 0);
  EXPECT_EQ(size, int32_t(std::strlen(transfer.data())));
  std::vector<char16_t> uid(779, 0);
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(e, transfer.data(), uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Sidorov");
  // ExportObject 6: the transfer's content as PEM text, which openssl reads
  // as the same certificate.
  size = 0;
  ASSERT_EQ(Hub().ExportObject(e, 6, transfer.data(), 0, 0, nullptr, &size), 0);
  std::vector<char> pem(size_t(size), 0);
  ASSERT_EQ(Hub().ExportObject(e, 6, transfer.data(), 0, 0, pem.data(), &size), 0);
  WriteFile(tmp / "sid.pem", std::string(pem.begin(), pem.begin() + size));
  const std::string fp = " x509" + std::string(kEngine) + " -noout -fingerprint -in ";
  EXPECT_EQ(Shell(kOpenssl + fp + (tmp / "sid.pem")), Shell(kOpenssl + fp + (pki / "Sidorov.pem")));

  // Import 11 and 12 into an engine without folders: the certificate joins
  // the cache only and ExportObject 1 finds it.
  CxhubEngine* bare = Engine(u);
  Set(bare, 2, tmp / "none");
  EXPECT_EQ(Hub().Import(bare, 11, 0, sid.data(), 0), CX_MPRO_BAD_ARGUMENT);
  ASSERT_EQ(Hub().Import(bare, 11, 0, sid.data(), int32_t(sid.size())), 0);
  size = 0;
  ASSERT_EQ(Hub().ExportObject(bare, 1, const_cast<char16_t*>(u"Sidorov"), 0, 0, nullptr, &size), 0);
  Bytes ca = ReadFile(pki / "ca.pem");
  ASSERT_EQ(Hub().Import(bare, 12, 0, ca.data(), int32_t(ca.size())), 0);
  ASSERT_EQ(Hub().Import(bare, 12, 0, ca.data(), int32_t(ca.size())), 0);  // once only, no error
  Bytes junk(100, 'z');
  EXPECT_NE(Hub().Import(bare, 12, 0, junk.data(), int32_t(junk.size())), 0);
}

TEST_F(MproObjects, RequestForNewKeyAsTwoBase64LinesThatOpensslVerifies) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  Set(e, 23, tmp / "newkeys");
  Set(e, 28, "6");
  Set(e, 11, "RU");
  Set(e, 14, "Bank");
  Set(e, 16, "Ivanov Ivan");
  int32_t size = 0;
  EXPECT_EQ(Hub().ExportObject(e, 11, nullptr, 0, 2, nullptr, &size), 0);
  EXPECT_EQ(size, 12352);
  std::vector<char> buf(12352, 0);
  size = 100;
  EXPECT_EQ(Hub().ExportObject(e, 11, nullptr, 0, 2, buf.data(), &size), CX_MPRO_LOW_MEMORY);
  EXPECT_EQ(size, 12352);
  EXPECT_FALSE(fs::exists(tmp / "newkeys"));  // refused before any key is made

  size = 12352;
  ASSERT_EQ(Hub().ExportObject(e, 11, nullptr, 0, 2, buf.data(), &size), 0);
  const std::string text(buf.data());
  EXPECT_EQ(size, int32_t(text.size()));
  const size_t crlf = text.find("\r\n");
  ASSERT_NE(crlf, std::string::npos) << text;
  EXPECT_EQ(text.find("\r\n", crlf + 2), std::string::npos);
  EXPECT_EQ(crlf, 0u);  // a key on disk has no token serial
  const std::string request = Base64Decode(text.substr(crlf + 2), tmp.Path());
  ASSERT_NE(request.find("BEGIN CERTIFICATE REQUEST"), std::string::npos) << request;
  WriteFile(tmp / "req.pem", request);
  const std::string verify = Shell(std::string("(") + kOpenssl + " req" + kEngine + " -in " + (tmp / "req.pem") +
                                   " -noout -verify -subject 2>&1)");
  EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
  EXPECT_NE(verify.find("CN = Ivanov Ivan"), std::string::npos) << verify;

  // Without flag 2 the request's PEM text itself.
  size = 12352;
  ASSERT_EQ(Hub().ExportObject(e, 11, nullptr, 0, 0, buf.data(), &size), 0);
  EXPECT_EQ(std::string(buf.data()).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
}

TEST_F(MproObjects, KeyFileKeyGenParamsTokenIdAndKeyDeletion) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  // ExportObject 37: the key file of the own certificate.
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(e, 37, nullptr, 0, 0, nullptr, &size), 0);
  std::vector<char> path(size_t(size), 0);
  ASSERT_EQ(Hub().ExportObject(e, 37, nullptr, 0, 0, path.data(), &size), 0);
  const std::string keyFile(path.data());
  EXPECT_EQ(size, int32_t(keyFile.size() + 1));
  EXPECT_TRUE(fs::exists(keyFile)) << keyFile;
  EXPECT_EQ(fs::path(keyFile).parent_path(), fs::path(u.dir / "keys")) << keyFile;

  // ExportObject 39: subject lines of a certificate by parameter name.
  Bytes self = ReadFile(u.dir / "self.pem");
  size = 0;
  ASSERT_EQ(Hub().ExportObject(e, 39, self.data(), int32_t(self.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);
  std::vector<char> params(2048, 0);
  size = 2048;
  ASSERT_EQ(Hub().ExportObject(e, 39, self.data(), int32_t(self.size()), 0, params.data(), &size), 0);
  const std::string lines(params.data());
  EXPECT_EQ(size, int32_t(lines.size()));
  EXPECT_NE(lines.find("=Ivanov"), std::string::npos) << lines;
  EXPECT_NE(lines.find("=Bank"), std::string::npos) << lines;
  EXPECT_EQ(Hub().ExportObject(e, 39, nullptr, 0, 0, params.data(), &size), CX_MPRO_BAD_ARGUMENT);

  // ExportObject 38: a key on disk is one record naming its folder, with
  // the separator the engine adds, percent-encoded.
  size = 0;
  ASSERT_EQ(Hub().ExportObject(e, 38, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);
  std::string folder;
  for (char c : u.dir / "keys/") {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!$'()*-.@_", c)) folder += c;
    else folder += "%" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) + "0123456789abcdef"[c & 15];
  }
  const std::string record = "," "DISK," + folder + "," + folder + ",0,,DISK;";
  std::vector<char> info(record.size() + 1, '#');
  size = int32_t(record.size());
  EXPECT_EQ(Hub().ExportObject(e, 38, nullptr, 0, 0, info.data(), &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, int32_t(record.size() + 1));
  ASSERT_EQ(Hub().ExportObject(e, 38, nullptr, 0, 0, info.data(), &size), 0);
  EXPECT_EQ(std::string(info.data()), record);
  EXPECT_EQ(size, int32_t(record.size() + 1));

  // ExportObject 33: a key on disk has no token serial.
  char id[8] = {'#'};
  size = 8;
  ASSERT_EQ(Hub().ExportObject(e, 33, nullptr, 0, 0, id, &size), 0);
  EXPECT_EQ(size, 0);

  // Import 17: a refused confirmation keeps the key, a given one deletes it.
  ASSERT_EQ(Hub().Import(e, 18, 0, reinterpret_cast<void*>(&DeleteRequest), 0), 0);
  gDeleteAnswer = 0;
  ASSERT_EQ(Hub().Import(e, 17, 0, nullptr, 0), 0);
  EXPECT_EQ(U8(gDeleteAsked.c_str()), keyFile);
  EXPECT_TRUE(fs::exists(keyFile));
  gDeleteAnswer = 1;
  ASSERT_EQ(Hub().Import(e, 17, 0, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(keyFile));
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

int32_t SignOrder(CxhubEngine* e) {
  uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
  std::vector<uint8_t> sig(9216);
  int32_t n = int32_t(sig.size());
  return Hub().SignData(e, data, 5, sig.data(), &n, nullptr);
}

// A key deleted through Import 17 signs nothing more in the process: not
// through the handle that deleted it, nor another handle of the same
// settings, nor a handle of other settings that loaded the same key
// folder, nor a handle opened afterwards. Each answers that the own key is
// not there. Loaded keys stay an hour, so that only the deletion can have
// dropped them.
TEST_F(MproObjects, ADeletedKeySignsInNoHandleAnyMore) {
  const TUserDirs u("pse"), other("pse");
  const std::string keys = u.dir / "keys";
  const auto open = [&](const TUserDirs& aDirs) {
    CxhubEngine* e = UserEngine(aDirs.dir / "self.pem", keys, aDirs, &NoPassword);
    Set(e, 22, "3600");
    return e;
  };
  CxhubEngine* deleting = open(u);
  CxhubEngine* same = open(u);
  CxhubEngine* otherSettings = open(other);
  for (CxhubEngine* e : {deleting, same, otherSettings}) ASSERT_EQ(SignOrder(e), 0);
  ASSERT_EQ(Hub().Import(deleting, 18, 0, nullptr, 0), 0);
  ASSERT_EQ(Hub().Import(deleting, 17, 0, nullptr, 0), 0);
  ASSERT_TRUE(fs::is_empty(keys));
  CxhubEngine* later = open(u);
  std::string answers;
  for (CxhubEngine* e : {deleting, same, otherSettings, later}) answers += std::to_string(SignOrder(e)) + " ";
  const std::string none = std::to_string(CX_MPRO_LIB_OWN_KEY_NOT_FOUND) + " ";
  EXPECT_EQ(answers, none + none + none + none);
}


// Another process holds the key loaded (an hour's time-out); once this
// process deletes it, the other one signs no more: its cache looks at the
// own key file before each use, and loads again from what is there.
TEST_F(MproObjects, ADeletedKeySignsInNoOtherProcess) {
  const TUserDirs u("pse");
  const std::string keys = u.dir / "keys";
  const auto open = [&] {
    CxhubEngine* e = UserEngine(u.dir / "self.pem", keys, u, &NoPassword);
    Set(e, 22, "3600");
    return e;
  };
  const std::string text = cxtest::TextWithinSeconds(60, [&] {
    CxhubEngine* held = nullptr;
    return cxtest::InProcessPair(
        [&] {
          held = open();
          return "signed " + std::to_string(SignOrder(held));
        },
        [&] {
          CxhubEngine* deleting = open();
          Hub().Import(deleting, 18, 0, nullptr, 0);
          return "deleted " + std::to_string(Hub().Import(deleting, 17, 0, nullptr, 0));
        },
        [&] {
          std::string answers;
          for (int i = 0; i < 4; ++i) answers += (i ? " " : "") + std::to_string(SignOrder(held));
          return "then " + answers;
        });
  });
  const std::string none = std::to_string(CX_MPRO_LIB_OWN_KEY_NOT_FOUND);
  EXPECT_EQ(text, "signed 0; deleted 0; then " + none + " " + none + " " + none + " " + none);
}

}  // namespace
}  // namespace mptest
