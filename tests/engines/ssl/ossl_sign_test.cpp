// Signatures of the OpenSSL engine's context, checked with the openssl
// command line: bare signatures of sign mode "5", the DigestInfo of the
// old digest types, the own format and detached PKCS#7.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"

namespace {

using namespace ossl;
using ssltest::CertPath;
using ssltest::ReadFile;
using ssltest::WriteFile;
using ssltest::U16;

// The output of a command line (the name Run is taken by the test class).
using ssltest::Sh;

std::string Bytes(const uint8_t* p, int32_t n) {
  return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

// The user's key (certificate serial 0x83) as an engine key file, a
// certificate of the CA, and the data to sign, in the certificate folder.
class OsslSign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(ssltest::CertDir().empty());
    const std::string der = CertPath("user_pkcs1.der");
    Sh("openssl rsa -in " + CertPath("user.key") + " -traditional -outform DER -out " + der +
       " 2>/dev/null");
    const std::string bytes = ReadFile(der);
    ASSERT_FALSE(bytes.empty());
    WriteFile(CertPath("83.key"), EncodeBase64Lines(bytes.data(), int32_t(bytes.size())));
    Sh("openssl rsa -in " + CertPath("user.key") + " -pubout -out " + CertPath("user_pub.pem") +
       " 2>/dev/null");
  }
  void SetUp() override {
    ASSERT_TRUE(Lib.IsAllFunctionInited());
    int32_t code = 0;
    Key = Lib.LoadPrivateKeyFile(U16(CertPath("83.key")), code);
    ASSERT_NE(Key, nullptr) << code;
    const std::string cer = ReadFile(CertPath("user.cer"));
    Cert = Lib.ReadCertificate(cer.data(), int32_t(cer.size()), code);
    ASSERT_NE(Cert, nullptr);
  }
  void TearDown() override {
    if (Key) Lib.FEVP_PKEY_free(Key);
    if (Cert) Lib.FX509_free(Cert);
  }
  // What `openssl pkeyutl -verifyrecover` gives back of a bare signature.
  std::string Recover(const uint8_t* sig, int32_t n) {
    WriteFile(CertPath("sig.bin"), Bytes(sig, n));
    return Sh("openssl pkeyutl -verifyrecover -pubin -inkey " + CertPath("user_pub.pem") +
              " -in " + CertPath("sig.bin") + " 2>/dev/null");
  }
  // The certificate of UID "83" only.
  static X509* FindSigner(void* ctx, const std::string& uid, int32_t& code) {
    if (uid == "83") return static_cast<OsslSign*>(ctx)->Cert;
    code = CX_SSL_UID_NOT_IN_ABONENTS;
    return nullptr;
  }
  TOpenSSL_DLL Lib;
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
};

const std::string kAbc = "abc";
// SHA-0 of "abc" (FIPS 180 test vector).
const uint8_t kSha0Abc[20] = {0x01, 0x64, 0xb8, 0xa9, 0x14, 0xcd, 0x2a, 0x5e, 0x74, 0xc4,
                              0xf7, 0xff, 0x08, 0x2c, 0x4d, 0x97, 0xf1, 0xed, 0xf8, 0x80};

// The published SHA-0 test vectors: one block, two blocks, and a million
// "a" (every block boundary and padding path of the word-wise rounds).
TEST(OsslSha0, PublishedVectors) {
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  const std::pair<const std::string*, const char*> cases[] = {
      {&kAbc, "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
      {&two, "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8"},
      {&million, "3232AFFA48628A26653B5AAA44541FD90D690603"}};
  for (const auto& [data, hex] : cases) {
    unsigned char digest[20];
    Sha0(reinterpret_cast<const unsigned char*>(data->data()), data->size(), digest);
    EXPECT_EQ(ssltest::Hex(digest, 20), hex) << data->size() << " bytes";
  }
}

// The portable rounds and the processor's SHA extensions (where this
// machine has them) give the same state for every block count and start.
TEST(OsslSha0, PortableRoundsMatchTheDefault) {
  std::vector<unsigned char> data((1 << 20) + 64 * 3);
  uint32_t x = 12345;
  for (auto& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  // Read from an offset that is no multiple of 16.
  const unsigned char* from = data.data() + 67;
  for (size_t blocks : {size_t(1), size_t(2), size_t(3), size_t(17), size_t(40), size_t(1) << 14}) {
    uint32_t fast[5] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0xF0E1D2C3};
    uint32_t slow[5] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0xF0E1D2C3};
    Sha0Blocks(fast, from, blocks);
    Sha0Blocks(slow, from, blocks, true);
    EXPECT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(slow))) << blocks;
  }
}

TEST_F(OsslSign, BareSignaturesPassOpensslDgst) {
  const std::string data = "Payment order 1, 100.00 RUB";
  WriteFile(CertPath("data.txt"), data);
  for (auto [hash, alg] : {std::pair{4, "sha1"}, std::pair{5, "md5"}}) {
    uint8_t sig[3072];
    int32_t size = sizeof sig;
    ASSERT_EQ(Lib.SignDataRSA(U16(CertPath("83.key")), hash, data.data(), uint32_t(data.size()),
                              sig, size),
              0);
    EXPECT_EQ(size, 128);
    WriteFile(CertPath("sig.bin"), Bytes(sig, size));
    const std::string out = Sh(std::string("openssl dgst -") + alg + " -verify " +
                               CertPath("user_pub.pem") + " -signature " + CertPath("sig.bin") +
                               " " + CertPath("data.txt") + " 2>&1");
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << alg << ": " << out;
  }
  uint8_t sig[256];
  int32_t size = sizeof sig;
  EXPECT_EQ(Lib.SignDataRSA(u"", 4, "x", 1, sig, size), CX_SSL_NO_KEY_FILE);
  EXPECT_EQ(Lib.SignDataRSA(U16(CertPath("missing.key")), 4, "x", 1, sig, size),
            CX_SSL_FILE_IO_ERROR);
  EXPECT_EQ(Lib.SignDataRSA(U16(CertPath("83.key")), 6, "x", 1, sig, size), CX_SSL_BAD_HASH_ALG);
}

TEST_F(OsslSign, OldDigestTypesAsDigestInfo) {
  // Hash 3: SHA-0 under 1.3.14.3.2.18 with NULL parameters.
  uint8_t sig[256];
  int32_t size = sizeof sig;
  ASSERT_EQ(Lib.SignDataRSA(U16(CertPath("83.key")), 3, kAbc.data(), 3, sig, size), 0);
  const std::string sha = Recover(sig, size);
  const std::string shaExpected =
      std::string("\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x12\x05\x00\x04\x14", 15) +
      Bytes(kSha0Abc, 20);
  EXPECT_EQ(ssltest::Hex(sha.data(), sha.size()),
            ssltest::Hex(shaExpected.data(), shaExpected.size()));

  // Hash 1: digest type 0 written as the identifier 0, over the first
  // (size mod 256) bytes: 259 bytes of "abc..." digest as "abc".
  std::string data = kAbc + std::string(256, 'z');
  size = sizeof sig;
  ASSERT_EQ(Lib.SignDataRSA(U16(CertPath("83.key")), 1, data.data(), uint32_t(data.size()), sig,
                            size),
            0);
  const std::string zero = Recover(sig, size);
  const std::string zeroExpected =
      std::string("\x30\x1D\x30\x05\x06\x01\x00\x05\x00\x04\x14", 11) + Bytes(kSha0Abc, 20);
  EXPECT_EQ(ssltest::Hex(zero.data(), zero.size()),
            ssltest::Hex(zeroExpected.data(), zeroExpected.size()));

  // Types 4 and 64 give what the library's RSA_sign gives.
  RSA* rsa = Lib.FEVP_PKEY_get1_RSA(Key);
  ASSERT_NE(rsa, nullptr);
  for (int type : {NID_md5, NID_sha1}) {
    uint8_t digest[20] = {};
    const int len = Lib.CalcDigest(kAbc.data(), 3, type == NID_md5 ? 5 : 4, digest);
    uint8_t ours[256], theirs[256];
    int32_t ourLen = sizeof ours;
    unsigned theirLen = 0;
    ASSERT_EQ(Lib.RsaSignDigest(type, digest, len, ours, ourLen, rsa), 0);
    ASSERT_EQ(Lib.FRSA_sign(type, digest, len, theirs, &theirLen, rsa), 1);
    EXPECT_EQ(Bytes(ours, ourLen), Bytes(theirs, int32_t(theirLen))) << type;
    EXPECT_EQ(Lib.RSA_verifyType(ours, ourLen, rsa), type);
    EXPECT_EQ(Lib.RsaVerifyDigest(type, digest, len, ours, ourLen, rsa), 0);
    digest[0] ^= 1;
    EXPECT_GT(Lib.RsaVerifyDigest(type, digest, len, ours, ourLen, rsa), 0);
  }
  EXPECT_EQ(Lib.RSA_verifyTypeByVersion(), 0);
  EXPECT_EQ(Lib.RSA_verifyType(sig, size, rsa), 0);
  Lib.FRSA_free(rsa);
}

TEST_F(OsslSign, OwnFormatSignsAndVerifies) {
  const std::string data = "Some document";
  for (int hash : {1, 2, 3, 4, 5}) {
    uint8_t sig[3072];
    int32_t size = sizeof sig;
    ASSERT_EQ(Lib.SignOwnFormat("83", hash, Key, data.data(), uint32_t(data.size()), sig, size),
              0);
    ASSERT_EQ(size, 132);
    EXPECT_EQ(Bytes(sig, 4), std::string("83\0", 3) + char(hash));
    std::string uid;
    EXPECT_EQ(Lib.VerifyOwnFormat(2, data.data(), uint32_t(data.size()), sig, size, &FindSigner,
                                  this, uid),
              0)
        << hash;
    EXPECT_EQ(uid, "83");
    // Sign mode 3 refuses the short-data hash numbers.
    EXPECT_EQ(Lib.VerifyOwnFormat(3, data.data(), uint32_t(data.size()), sig, size, &FindSigner,
                                  this, uid),
              hash <= 2 ? CX_SSL_BAD_HASH_ALG : 0)
        << hash;
    const std::string changed = data + ".";
    EXPECT_GT(Lib.VerifyOwnFormat(2, changed.data(), uint32_t(changed.size()), sig, size,
                                  &FindSigner, this, uid),
              0)
        << hash;
    EXPECT_EQ(uid, "");
  }
  // An uncached signer and malformed signatures.
  uint8_t sig[3072];
  int32_t size = sizeof sig;
  ASSERT_EQ(Lib.SignOwnFormat("0A1B", 4, Key, "x", 1, sig, size), 0);
  EXPECT_EQ(size, 134);
  EXPECT_EQ(sig[5], 4);
  std::string uid;
  EXPECT_EQ(Lib.VerifyOwnFormat(2, "x", 1, sig, size, &FindSigner, this, uid),
            CX_SSL_UID_NOT_IN_ABONENTS);
  const std::string bad[] = {std::string("A\0\4", 3), std::string("\0\4abc", 5), "no zero",
                             std::string("83\0", 3)};
  for (const std::string& b : bad)
    EXPECT_EQ(Lib.VerifyOwnFormat(2, "x", 1, reinterpret_cast<const uint8_t*>(b.data()),
                                  int32_t(b.size()), &FindSigner, this, uid),
              CX_SSL_BAD_SIGNED_DATA);
  // Room: the UID, two bytes and the RSA value must fit.
  size = 131;
  EXPECT_EQ(Lib.SignOwnFormat("83", 4, Key, "x", 1, sig, size), CX_SSL_CERT_TOO_LARGE);
}

TEST_F(OsslSign, Pkcs7PassesOpensslCms) {
  // The data read in place through a read-only memory BIO, and copied into
  // a memory BIO where the library lacks that one.
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "read in place" : "copied");
    ASSERT_NE(Lib.FBIO_new_mem_buf, nullptr);
    const auto memBuf = Lib.FBIO_new_mem_buf;
    if (!inPlace) Lib.FBIO_new_mem_buf = nullptr;
    const std::string data = "Detached content\r\nwith two lines";
    WriteFile(CertPath("p7data.txt"), data);
    std::vector<uint8_t> sig(3072, 0xEE);
    int32_t size = 3072;
    ASSERT_EQ(Lib.SignPkcs7(Cert, Key, data.data(), uint32_t(data.size()), sig.data(), size), 0);
    WriteFile(CertPath("p7.der"), Bytes(sig.data(), size));
    const std::string out =
        Sh("openssl cms -verify -inform DER -binary -in " + CertPath("p7.der") + " -content " +
           CertPath("p7data.txt") + " -CAfile " + CertPath("ca.pem") + " -out /dev/null 2>&1");
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    // The library's default digest on OpenSSL 3.
    const std::string parsed = Sh("openssl asn1parse -inform DER -in " + CertPath("p7.der"));
    EXPECT_NE(parsed.find(":sha256"), std::string::npos);

    std::vector<X509*> signers;
    ASSERT_EQ(Lib.VerifyPkcs7(data.data(), uint32_t(data.size()), sig.data(), size, signers), 0);
    ASSERT_EQ(signers.size(), 1u);
    std::string uid;
    EXPECT_EQ(Lib.GetCertUID(signers[0], uid), 0);
    EXPECT_EQ(uid, "83");
    for (X509* c : signers) Lib.FX509_free(c);
    const std::string changed = data + "!";
    EXPECT_GT(Lib.VerifyPkcs7(changed.data(), uint32_t(changed.size()), sig.data(), size, signers),
              0);
    EXPECT_TRUE(signers.empty());

    // A signature longer than the room is refused and nothing is written.
    std::vector<uint8_t> small(100, 0xEE);
    int32_t room = 100;
    EXPECT_EQ(Lib.SignPkcs7(Cert, Key, data.data(), uint32_t(data.size()), small.data(), room),
              CX_SSL_CERT_TOO_LARGE);
    EXPECT_EQ(small, std::vector<uint8_t>(100, 0xEE));
    EXPECT_EQ(data, "Detached content\r\nwith two lines");
    Lib.FBIO_new_mem_buf = memBuf;
  }
}

// A PKCS#7 openssl made of no data (an empty file) holds for no data, read
// in place and copied alike, and for nothing else.
TEST_F(OsslSign, Pkcs7OfNoDataHoldsForNoData) {
  WriteFile(CertPath("empty.bin"), "");
  Sh("openssl cms -sign -binary -outform DER -in " + CertPath("empty.bin") + " -signer " + CertPath("user.pem") +
     " -inkey " + CertPath("user.key") + " -out " + CertPath("empty.der") + " 2>/dev/null");
  const std::string sig = ReadFile(CertPath("empty.der"));
  ASSERT_FALSE(sig.empty());
  const auto* bytes = reinterpret_cast<const uint8_t*>(sig.data());
  const auto memBuf = Lib.FBIO_new_mem_buf;
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "read in place" : "copied");
    if (!inPlace) Lib.FBIO_new_mem_buf = nullptr;
    std::vector<X509*> signers;
    for (const void* none : {static_cast<const void*>(nullptr), static_cast<const void*>(sig.data())}) {
      EXPECT_EQ(Lib.VerifyPkcs7(none, 0, bytes, int32_t(sig.size()), signers), 0);
      EXPECT_EQ(signers.size(), 1u);
      for (X509* c : signers) Lib.FX509_free(c);
    }
    EXPECT_GT(Lib.VerifyPkcs7("x", 1, bytes, int32_t(sig.size()), signers), 0);
    EXPECT_TRUE(signers.empty());
  }
  Lib.FBIO_new_mem_buf = memBuf;
}

// A detached PKCS#7 naming a digest the library does not know (the SHA-256
// identifier of its digest list changed in one byte, as a fuzz input did)
// is refused. OpenSSL 3.0's PKCS7_verify leaked the digest BIO it began for
// each such signature: the sanitizer build's leak check shows it.
TEST_F(OsslSign, Pkcs7NamingAnUnknownDigestIsRefusedWithoutLeak) {
  const std::string data = "Payment order No 1, 100.00 RUB";
  std::vector<uint8_t> sig(3072);
  int32_t size = 3072;
  ASSERT_EQ(Lib.SignPkcs7(Cert, Key, data.data(), uint32_t(data.size()), sig.data(), size), 0);
  sig.resize(size_t(size));
  const uint8_t kSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const auto at = std::search(sig.begin(), sig.end(), std::begin(kSha256), std::end(kSha256));
  ASSERT_NE(at, sig.end());
  at[3] = 0xA6;  // 2.16.4936.1.101.3.4.2.1
  std::vector<X509*> signers;
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(Lib.VerifyPkcs7(data.data(), uint32_t(data.size()), sig.data(), size, signers), 0);
    EXPECT_TRUE(signers.empty());
  }
}

}  // namespace
