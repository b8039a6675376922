// The OpenSSL engine's operations on its certificate stores: certificates,
// CA certificates and CRLs with their folders, reports, the folder set-up
// and the Import and ExportObject data types they serve. Each test works on
// its own copy of the folders of store_certs.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ce_ossl.h"
#include "cx_datatypes.h"
#include "cx_results.h"
#include "ssl_test_util.h"
#include "store_fixture.h"
#include "../../support/temp_folder.h"

namespace {

using namespace ossl;
namespace fs = std::filesystem;
using ssltest::ReadFile;
using ssltest::WriteFile;
using ssltest::StoreDir;
using ssltest::U16;
using ssltest::U8;

// Each test gets a fresh copy of the store folders in its own temporary folder, with the engine's
// folder parameters pointed at that copy. FTemp is declared before W and the engine, so the
// language destroys it last, after the engine that was given its paths.
class OsslEngineStore : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx_ssl_es_"};
 protected:
  // ASSERT_FALSE ends SetUp early when the store folder is unknown. The copy then loses
  // ab/83.cer.pem, so the own certificate is present in the abonents' folder only as 83.cer.
  void SetUp() override {
    ASSERT_FALSE(StoreDir().empty());
    W = FTemp.Path();
    fs::copy(StoreDir(), W, fs::copy_options::recursive);
    fs::remove(W + "/ab/83.cer.pem");
    fs::create_directories(W + "/keys");
    WriteFile(W + "/keys/user.key", ssltest::UserKeyText());
    // The secret key parameter names the keys folder, with its trailing slash, rather than the key
    // file.
    Set(kParamUserSecretKey, W + "/keys/");
    Set(kParamUserCertificate, W + "/ab/83.cer");
    Set(kParamAbonentsDir, W + "/ab");
    Set(kParamCADir, W + "/ca");
    Set(kParamCRLDir, W + "/crl");
  }
  // An ASSERT inside a void helper only returns from the helper, so a refused parameter is
  // reported but the calling test goes on.
  void Set(int32_t n, const std::string& v) {
    ASSERT_EQ(E.SetCryptoParamValue(n, U16(v).c_str()), 0);
  }
  std::string Bytes(const std::string& name) { return ReadFile(W + "/" + name); }
  // The buffer has GetMaxReportSize characters, pre-filled with '#'. The returned text runs up to
  // the first zero GetReport wrote, and code receives GetReport's result.
  std::u16string Report(const char16_t* uid, int32_t& code) {
    std::vector<char16_t> buf(size_t(E.GetMaxReportSize()), u'#');
    code = E.GetReport(uid, buf.data());
    return buf.data();
  }
  // Buffer import with flag 0. The const_cast is there only because Import takes a non-const
  // pointer.
  int32_t Import(int32_t type, const std::string& bytes) {
    return E.Import(type, 0, const_cast<char*>(bytes.data()), int32_t(bytes.size()));
  }
  // ExportObject of a 4-byte flag into a buffer of aRoom bytes; the flag,
  // or -99 when nothing was written.
  int32_t Flag(int32_t type, int32_t room, int32_t& code) {
    // The -99 sentinel shows whether ExportObject wrote the flag at all. On success the size must
    // stay at the room given, not shrink to 4, which is why FlagExports passes 8 and expects 8
    // back.
    int32_t value = -99;
    int32_t size = room;
    code = E.ExportObject(type, nullptr, 0, 0, &value, size);
    if (code == 0) {
      EXPECT_EQ(size, room);
    }
    return value;
  }
  std::string W;
  std::unique_ptr<TOSSLEngine> Owned = std::make_unique<TOSSLEngine>();
  TOSSLEngine& E = *Owned;
};

// IncludePublicKey copies the certificate file into the abonents' folder as UID.cer. A missing
// file and one of 4097 bytes both fail with the same read error.
TEST_F(OsslEngineStore, CertificatesAndTheirFiles) {
  // IncludePublicKey stores the abonent under its UID.
  EXPECT_EQ(E.IncludePublicKey(U16(W + "/0A1B.cer").c_str()), 0);
  EXPECT_EQ(Bytes("ab/0A1B.cer"), Bytes("0A1B.cer"));
  EXPECT_EQ(E.IncludePublicEncodeKey(U16(W + "/missing.cer").c_str()), CX_SSL_CERT_FILE_READ_ERROR);
  WriteFile(W + "/big.cer", std::string(4097, 'x'));
  EXPECT_EQ(E.IncludePublicKey(U16(W + "/big.cer").c_str()), CX_SSL_CERT_FILE_READ_ERROR);
  int32_t code = 0;
  EXPECT_NE(Report(u"0A1B", code).find(u"UID=0A1B\r\n"), std::u16string::npos);
  EXPECT_EQ(code, 0);
  // The own certificate stays; the abonent goes with its file.
  EXPECT_EQ(E.RemoveCertificate(u"83"), CX_SSL_CANNOT_REMOVE_SELF);
  EXPECT_EQ(E.RemoveCertificate(u"0A1B"), 0);
  EXPECT_FALSE(fs::exists(W + "/ab/0A1B.cer"));
  EXPECT_TRUE(fs::exists(W + "/ab/83.cer"));
  // Once the abonent's file is gone, refreshing its cache entry finds no certificate.
  EXPECT_EQ(E.UpdateCertificateCash(u"0A1B"), CX_SSL_ABONENT_CERT_NOT_FOUND);
  EXPECT_EQ(E.UpdateCertificateCash(u"83"), 0);
  // A null UID and an empty UID are refused alike.
  for (const char16_t* empty : {static_cast<const char16_t*>(nullptr), u""}) {
    EXPECT_EQ(E.RemoveCertificate(empty), CX_SSL_BAD_UID);
    EXPECT_EQ(E.UpdateCertificateCash(empty), CX_SSL_BAD_UID);
  }
  // Without an abonents' folder nothing is included.
  Set(kParamAbonentsDir, W + "/nowhere");
  EXPECT_EQ(E.IncludePublicKey(U16(W + "/0A1B.cer").c_str()), CX_SSL_BAD_ABONENTS_DIR);
}

TEST_F(OsslEngineStore, CrlsAndCaCertificates) {
  // Renaming c1.crl frees the name the included CRL takes, and shows the retired list as
  // first.old.
  fs::rename(W + "/crl/c1.crl", W + "/crl/first.crl");
  // A CRL of another CA: refused, and the file stays.
  EXPECT_EQ(E.IncludeCRL(U16(W + "/foreign.crl").c_str()), CX_SSL_CRL_SIGNATURE_INVALID);
  EXPECT_TRUE(fs::exists(W + "/foreign.crl"));
  // The CA's CRL becomes c1.crl and retires the older one.
  fs::copy_file(W + "/crl/first.crl", W + "/delivered.crl");
  EXPECT_EQ(E.IncludeCRL(U16(W + "/delivered.crl").c_str()), 0);
  EXPECT_TRUE(fs::exists(W + "/crl/c1.crl"));
  EXPECT_TRUE(fs::exists(W + "/crl/first.old"));
  EXPECT_FALSE(fs::exists(W + "/crl/first.crl"));
  // The same foreign CRL that failed its signature check now gets NO_CRL_DIR, so the folder is
  // checked before the signature.
  Set(kParamCRLDir, W + "/nowhere");
  EXPECT_EQ(E.IncludeCRL(U16(W + "/foreign.crl").c_str()), CX_SSL_NO_CRL_DIR);
  Set(kParamCRLDir, W + "/crl");

  // The other CA from a file, and then its CRL is accepted.
  EXPECT_EQ(E.Import(CX_IMPORT_CA_FILE, 0, const_cast<char16_t*>(U16(W + "/other/ca.pem").c_str()), 0),
            0);
  EXPECT_EQ(Bytes("ca/c1.cer"), Bytes("other/ca.pem"));
  // With the other CA stored, its CRL verifies and takes the next number, c2.crl.
  EXPECT_EQ(E.IncludeCRL(U16(W + "/foreign.crl").c_str()), 0);
  EXPECT_TRUE(fs::exists(W + "/crl/c2.crl"));
  // An oversized CA file gives CERT_FILE_ERROR, not the read error IncludePublicKey returns.
  WriteFile(W + "/big.cer", std::string(4097, 'x'));
  EXPECT_EQ(E.Import(CX_IMPORT_CA_FILE, 0, const_cast<char16_t*>(U16(W + "/big.cer").c_str()), 0),
            CX_SSL_CERT_FILE_ERROR);
  // The buffer import of the same CA takes the next free name, c2.cer.
  EXPECT_EQ(Import(CX_IMPORT_CA_BUFFER, Bytes("other/ca.pem")), 0);
  EXPECT_TRUE(fs::exists(W + "/ca/c2.cer"));
  Set(kParamCADir, W + "/nowhere");
  EXPECT_EQ(Import(CX_IMPORT_CA_BUFFER, Bytes("other/ca.pem")), CX_SSL_NO_CA_DIR);
  // Cache only: no folder needed.
  EXPECT_EQ(Import(CX_IMPORT_CA_KEY_BUFFER_CACHE_ONLY, Bytes("other/ca.pem")), 0);
}

TEST_F(OsslEngineStore, CacheOnlyImports) {
  // Each cache-only type refuses a null pointer with a size and an empty buffer as bad pointer or
  // length, and two stray bytes as a bad format.
  const int32_t kTypes[] = {CX_IMPORT_PK_BUFFER_CACHE_ONLY, CX_IMPORT_CA_KEY_BUFFER_CACHE_ONLY,
                            CX_IMPORT_SELF_PK_BUFFER_CACHE_ONLY};
  for (int32_t type : kTypes) {
    EXPECT_EQ(E.Import(type, 0, nullptr, 10), CX_SSL_BAD_POINTER_OR_LENGTH) << type;
    EXPECT_EQ(Import(type, ""), CX_SSL_BAD_POINTER_OR_LENGTH) << type;
    EXPECT_EQ(Import(type, "xx"), CX_SSL_BAD_CERT_FORMAT) << type;
  }
  // Cache only: no file appears in the abonents' folder, yet a report for the UID still succeeds.
  EXPECT_EQ(Import(CX_IMPORT_PK_BUFFER_CACHE_ONLY, Bytes("0A1B.cer")), 0);
  EXPECT_FALSE(fs::exists(W + "/ab/0A1B.cer"));
  int32_t code = 0;
  Report(u"0A1B", code);
  EXPECT_EQ(code, 0);
  // A new own certificate without an own certificate file.
  Set(kParamUserCertificate, "");
  EXPECT_EQ(Import(CX_IMPORT_SELF_PK_BUFFER_CACHE_ONLY, Bytes("revoked.cer")), 0);
  char16_t uid[51] = {};
  EXPECT_EQ(E.GetCurrentUID(uid), 0);
  EXPECT_EQ(std::u16string(uid), u"0C0D");
}

TEST_F(OsslEngineStore, ReportsAndUids) {
  int32_t code = 1;
  const std::u16string report = Report(u"83", code);
  EXPECT_EQ(code, 0);
  // rfind(..., 0) == 0 checks that the report starts with these lines.
  EXPECT_EQ(report.rfind(u"UID=83\r\nSN=0083\r\nICN=CA\r\nIC=RU\r\nCN=User\r\n", 0), 0u)
      << U8(report);
  Report(u"7777", code);
  EXPECT_EQ(code, CX_SSL_UID_NOT_IN_ABONENTS);
  EXPECT_EQ(E.GetReport(u"83", nullptr), CX_SSL_BAD_POINTER_OR_LENGTH);
  // No UID: the request "new.req" of the remote-generation folder, which
  // is the key template path while the folder RG<UID> does not exist.
  fs::create_directories(W + "/tpl");
  fs::copy_file(W + "/user.req", W + "/tpl/new.req");
  E.SetKeyTemplatePath(U16(W + "/tpl/"));
  EXPECT_EQ(Report(u"", code).rfind(u"CN=User\r\nPKey=", 0), 0u);
  EXPECT_EQ(code, 0);
  // An empty RG83 folder under the keys folder, where 83 is the own UID, replaces the template
  // path, so the request is not found until new.req is copied in.
  fs::create_directories(W + "/keys/RG83");
  Report(nullptr, code);
  EXPECT_EQ(code, CX_SSL_CERT_FILE_ERROR);
  fs::copy_file(W + "/user.req", W + "/keys/RG83/new.req");
  Report(nullptr, code);
  EXPECT_EQ(code, 0);

  // The 52-character buffer is filled with '#' to show how far GetEncodeUIDBySignUID writes. A
  // 60-character UID is cut to 50 characters plus a zero at index 50, leaving index 51 untouched.
  char16_t encode[52];
  std::fill(std::begin(encode), std::end(encode), u'#');
  EXPECT_EQ(E.GetEncodeUIDBySignUID(u"0A1B", encode), 0);
  EXPECT_EQ(std::u16string(encode), u"0A1B");
  const std::u16string longUID(60, u'7');
  EXPECT_EQ(E.GetEncodeUIDBySignUID(longUID.c_str(), encode), 0);
  EXPECT_EQ(std::u16string(encode), longUID.substr(0, 50));
  EXPECT_EQ(encode[51], u'#');
  EXPECT_EQ(E.GetEncodeUIDBySignUID(nullptr, encode), CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(E.GetEncodeUIDBySignUID(u"83", nullptr), CX_SSL_BAD_POINTER_OR_LENGTH);

  // Another OpenSSL engine may check the signatures of this RSA key.
  bool compatible = false;
  EXPECT_EQ(E.CheckSignAlgCompatible(u"OpenSSL", u"83", compatible), 0);
  EXPECT_TRUE(compatible);
}

TEST_F(OsslEngineStore, FlagExports) {
  // Per type: the code for a 3-byte room, and the value written when the room is large enough.
  struct {
    int32_t Type;
    int32_t ShortCode;
    int32_t Value;
  } const kCases[] = {
      {CX_EXPORT_RG_WO_DIR_SUPPORT, CX_SSL_BAD_POINTER_OR_LENGTH, 1},
      {CX_EXPORT_SELF_OPEN_KEY_PRESENT_FLAG, CX_SSL_NO_MEMORY, 1},
      {CX_EXPORT_CACHE_OPEN_KEY_SUPPORT, CX_SSL_NO_MEMORY, 1},
      {CX_EXPORT_PARAM_CHECK_RESULT, CX_SSL_BAD_POINTER_OR_LENGTH, 0},
  };
  for (const auto& c : kCases) {
    // A null buffer with size 0 only asks for the size, always 4 here.
    int32_t size = 0;
    EXPECT_EQ(E.ExportObject(c.Type, nullptr, 0, 0, nullptr, size), 0) << c.Type;
    EXPECT_EQ(size, 4) << c.Type;
    int32_t code = 0;
    // A 3-byte room writes nothing. Two types answer BAD_POINTER_OR_LENGTH and two answer
    // NO_MEMORY.
    EXPECT_EQ(Flag(c.Type, 3, code), -99) << c.Type;
    EXPECT_EQ(code, c.ShortCode) << c.Type;
    EXPECT_EQ(Flag(c.Type, 8, code), c.Value) << c.Type;
    EXPECT_EQ(code, 0) << c.Type;
  }
  int32_t code = 0;
  // Without the own certificate file the own key is absent.
  Set(kParamUserCertificate, W + "/missing.cer");
  EXPECT_EQ(Flag(CX_EXPORT_SELF_OPEN_KEY_PRESENT_FLAG, 4, code), 0);
  // A missing abonents' folder is reported; a blank one is not.
  Set(kParamAbonentsDir, W + "/nowhere");
  EXPECT_EQ(Flag(CX_EXPORT_PARAM_CHECK_RESULT, 4, code), 1);
  Set(kParamAbonentsDir, "  ");
  EXPECT_EQ(Flag(CX_EXPORT_PARAM_CHECK_RESULT, 4, code), 0);
}

TEST_F(OsslEngineStore, CertificateExports) {
  // ExportObject 1: the PEM text with its zero.
  char16_t uid[] = u"83";
  int32_t size = 0;
  // A null buffer asks for the size, which counts the PEM text and its terminating zero.
  ASSERT_EQ(E.ExportObject(CX_EXPORT_OPEN_KEY, uid, 0, 0, nullptr, size), 0);
  std::vector<char> pem(size_t(size) + 8, '#');
  // One byte short: NO_MEMORY, size set to the needed count, and the buffer left untouched.
  int32_t shortSize = size - 1;
  EXPECT_EQ(E.ExportObject(CX_EXPORT_OPEN_KEY, uid, 0, 0, pem.data(), shortSize),
            CX_SSL_NO_MEMORY);
  EXPECT_EQ(shortSize, size);
  EXPECT_EQ(pem[0], '#');
  int32_t room = int32_t(pem.size());
  // A larger room is shrunk to the exact size on success.
  ASSERT_EQ(E.ExportObject(CX_EXPORT_OPEN_KEY, uid, 0, 0, pem.data(), room), 0);
  EXPECT_EQ(room, size);
  EXPECT_EQ(std::strlen(pem.data()) + 1, size_t(size));
  WriteFile(W + "/out.pem", pem.data());
  // Running openssl x509 on the exported text confirms it is a certificate with serial 83.
  EXPECT_EQ(ssltest::Run("openssl x509 -in " + W + "/out.pem -noout -serial"), "serial=83\n");
  EXPECT_EQ(E.ExportObject(CX_EXPORT_OPEN_KEY, const_cast<char16_t*>(u""), 0, 0, nullptr, size),
            CX_SSL_BAD_UID);

  // ExportObject 39: the subject as key-generation lines.
  std::string cert = Bytes("ab/83.cer");
  size = 0;
  // The size query answers a fixed 2048, not the length of the text.
  EXPECT_EQ(E.ExportObject(CX_EXPORT_KEY_GEN_PARAMS, cert.data(), int32_t(cert.size()), 0,
                           nullptr, size),
            0);
  EXPECT_EQ(size, 2048);
  const std::string lines = "Key gen - Common name=User\r\n";
  char out[64];
  std::memset(out, '#', sizeof out);
  // The text is 28 bytes. A room of exactly 28 leaves no space for the zero, so the call fails,
  // asks for 29 and writes nothing. On success, the size returned is 28, without the zero, unlike
  // the open key export.
  size = int32_t(lines.size());
  EXPECT_EQ(E.ExportObject(CX_EXPORT_KEY_GEN_PARAMS, cert.data(), int32_t(cert.size()), 0, out,
                           size),
            CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, int32_t(lines.size()) + 1);
  EXPECT_EQ(out[0], '#');
  size = sizeof out;
  EXPECT_EQ(E.ExportObject(CX_EXPORT_KEY_GEN_PARAMS, cert.data(), int32_t(cert.size()), 0, out,
                           size),
            0);
  EXPECT_EQ(size, int32_t(lines.size()));
  EXPECT_EQ(std::string(out), lines);
  // A null data pointer with a nonzero size is refused.
  EXPECT_EQ(E.ExportObject(CX_EXPORT_KEY_GEN_PARAMS, nullptr, 10, 0, out, size),
            CX_SSL_BAD_POINTER_OR_LENGTH);
}

TEST_F(OsslEngineStore, OwnFormatSignatureParts) {
  // Layout: UID "83", a zero, a hash byte (4 at index 3), then a 128-byte signature value. Flags
  // 0, 1 and 2 select the value, the UID and the hash name.
  std::string sig = std::string("83") + '\0' + '\4' + std::string(128, '\x5A');
  auto exportSig = [&](std::string& s, int32_t flags, void* out, int32_t& size) {
    return E.ExportObject(CX_EXPORT_OPENSSL_SIGN_DATA, s.data(), int32_t(s.size()), flags, out,
                          size);
  };
  char buf[256];
  // The signature value.
  int32_t size = 0;
  EXPECT_EQ(exportSig(sig, 0, nullptr, size), 0);
  EXPECT_EQ(size, 128);
  size = 100;
  EXPECT_EQ(exportSig(sig, 0, buf, size), CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, 128);
  size = sizeof buf;
  EXPECT_EQ(exportSig(sig, 0, buf, size), 0);
  EXPECT_EQ(std::string(buf, 128), std::string(128, '\x5A'));
  // The UID.
  size = 0;
  // The UID needs 3 bytes with its zero, but a successful export reports 2, without it.
  EXPECT_EQ(exportSig(sig, 1, nullptr, size), 0);
  EXPECT_EQ(size, 3);
  size = 2;
  EXPECT_EQ(exportSig(sig, 1, buf, size), CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, 3);
  size = sizeof buf;
  EXPECT_EQ(exportSig(sig, 1, buf, size), 0);
  EXPECT_EQ(size, 2);
  EXPECT_STREQ(buf, "83");
  // The hash name.
  struct {
    char Hash;
    int32_t Code;
    const char* Name;
  } const kHashes[] = {{3, 0, "SHA"},
                       {4, 0, "SHA1"},
                       {5, 0, "MD5"},
                       {6, CX_SSL_BAD_HASH_ALG, ""},
                       {1, CX_SSL_BAD_SIGNATURE_FORMAT, ""},
                       {2, CX_SSL_BAD_SIGNATURE_FORMAT, ""}};
  // The hash byte at index 3 maps 3, 4 and 5 to SHA, SHA1 and MD5. Byte 6 is an unknown hash, and
  // bytes 1 and 2 are taken as a bad signature format. A room of 5 fits each name with its zero.
  for (const auto& h : kHashes) {
    sig[3] = h.Hash;
    std::memset(buf, 0, sizeof buf);
    size = 5;
    EXPECT_EQ(exportSig(sig, 2, buf, size), h.Code) << int(h.Hash);
    if (h.Code == 0) {
      EXPECT_STREQ(buf, h.Name);
      EXPECT_EQ(size_t(size), std::strlen(h.Name));
    }
  }
  // "SHA1" with its zero needs 5 bytes, so a room of 4 fails and asks for 5. An unknown part
  // number, 7, then returns -1.
  sig[3] = 4;
  size = 4;
  EXPECT_EQ(exportSig(sig, 2, buf, size), CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(exportSig(sig, 7, buf, size), -1);
  // Malformed signatures.
  for (std::string bad : {std::string("83"), std::string("\0\4xx", 4), std::string("83\0\4", 4),
                          std::string()}) {
    size = sizeof buf;
    EXPECT_EQ(exportSig(bad, 0, buf, size), CX_SSL_BAD_SIGNED_DATA) << bad.size();
  }
}

TEST_F(OsslEngineStore, FolderSetUp) {
  const std::string root = W + "/new";
  // All three targets lie under W/new, which does not exist yet.
  Set(kParamUserCertificate, root + "/own/self.cer");
  Set(kParamCADir, root + "/ca");
  Set(kParamAbonentsDir, root + "/ab");
  // A missing own certificate: nothing is created.
  EXPECT_EQ(E.CreateDirStructure(U16(W + "/missing.cer").c_str(), u""), CX_SSL_FILE_IO_ERROR);
  EXPECT_FALSE(fs::exists(root));
  // CA files are separated by ';' and are stored as ca1.cer, ca2.cer and so on, in list order.
  const std::u16string cas = U16(W + "/ca/ca.cer;" + W + "/other/ca.pem");
  ASSERT_EQ(E.CreateDirStructure(U16(W + "/ab/83.cer").c_str(), cas.c_str()), 0);
  EXPECT_EQ(Bytes("new/own/self.cer"), Bytes("ab/83.cer"));
  EXPECT_TRUE(fs::is_directory(root + "/ab"));
  EXPECT_EQ(Bytes("new/ca/ca1.cer"), Bytes("ca/ca.cer"));
  EXPECT_EQ(Bytes("new/ca/ca2.cer"), Bytes("other/ca.pem"));
  // A CA file that cannot be read ends the set-up.
  const std::u16string bad = U16(W + "/ca/ca.cer;" + W + "/missing.cer");
  EXPECT_EQ(E.CreateDirStructure(U16(W + "/ab/83.cer").c_str(), bad.c_str()),
            CX_SSL_FILE_IO_ERROR);
  EXPECT_TRUE(fs::exists(root + "/ca/ca3.cer"));
  EXPECT_FALSE(fs::exists(root + "/ca/ca4.cer"));
}

}  // namespace
