// The provider context and the conversions of the OpenSSL engine, with the
// system's libcrypto behind "libeay32.dll".
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "CxExcept.h"
#include "OSSLRand.h"
#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"

namespace {

using namespace ossl;
using ssltest::CertPath;
using ssltest::U16;

TEST(OsslConversions, AsnTimeText) {
  struct {
    const char16_t* In;
    const char16_t* Out;
  } const kCases[] = {
      {u"Mar  5 07:08:09 2021 GMT", u"05-03-21 07:08:09"},
      {u"Dec 31 23:59:59 2080 GMT", u"31-12-2080 23:59:59"},
      {u"Oct 10 10:00:00 2049 GMT", u"10-10-49 10:00:00"},
      {u"Xyz  1 00:00:00 2001 GMT", u"01-01-01 00:00:00"},
      {u"Jan 15 12:00:00 2079 GMT", u"15-01-79 12:00:00"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ConvertASN1TimeText(c.In), c.Out) << ssltest::U8(c.In);
  EXPECT_THROW(ConvertASN1TimeText(u"Mar xx 07:08:09 2021 GMT"), Exception);
  EXPECT_THROW(ConvertASN1TimeText(u""), Exception);
}

TEST(OsslConversions, InverseUnicode) {
  std::vector<uint8_t> buf(2048, 0xEE);
  int32_t size = 2048;
  ASSERT_TRUE(StringToInverseUnicode(u"AB", buf.data(), size));
  EXPECT_EQ(size, 2);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5),
            (std::vector<uint8_t>{0x00, 0x41, 0x00, 0x42, 0xEE}));
  size = 2048;
  EXPECT_FALSE(StringToInverseUnicode(std::u16string(1025, u'x'), buf.data(), size));
  size = 2048;
  EXPECT_TRUE(StringToInverseUnicode(std::u16string(1024, u'x'), buf.data(), size));
  size = 16;
  EXPECT_TRUE(StringToInverseUnicode(u"", nullptr, size));
  EXPECT_EQ(size, 0);
  size = 4;
  ASSERT_TRUE(StringToInverseUnicode(u"Я", buf.data(), size));
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[1], 0x2F);
}

TEST(OsslConversions, Base64LinesAndBodies) {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  const std::string text = EncodeBase64Lines(data.data(), int32_t(data.size()));
  // 268 characters: three lines of 76 and one of 40, CR LF between them.
  ASSERT_EQ(text.size(), 268u + 3 * 2);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_NE(text.substr(text.size() - 2), "\r\n");
  const std::string python = ssltest::Run(
      "python3 -c 'import base64; print(base64.encodebytes(bytes((i*13)%256 for i in "
      "range(200))).decode().replace(\"\\n\",\"|\"), end=\"\")'");
  std::string ours = text;
  for (size_t at; (at = ours.find("\r\n")) != std::string::npos;) ours.replace(at, 2, "|");
  EXPECT_EQ(ours + "|", python);

  std::vector<uint8_t> back;
  EXPECT_EQ(DecodeBase64Body(text.data(), int32_t(text.size()), back), 200);
  EXPECT_EQ(back, data);
  const std::string lf = "QU\nJD\rRE\r\n";
  EXPECT_EQ(DecodeBase64Body(lf.data(), int32_t(lf.size()), back), 4);
  EXPECT_EQ(std::string(back.begin(), back.end()), "ABCD");
  const std::string bad = "not base64 at all!";
  EXPECT_EQ(DecodeBase64Body(bad.data(), int32_t(bad.size()), back), 0);
}

TEST(OsslConversions, EnvelopeRoom) {
  EXPECT_EQ(GetMaxEncodeAdditionFor(0), 1103);
  EXPECT_EQ(GetMaxEncodeAdditionFor(1), 1103);
  EXPECT_EQ(GetMaxEncodeAdditionFor(3), 3261);
}

class OsslContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(ssltest::CertDir().empty()); }
  TOpenSSL_DLL Lib;
};

TEST_F(OsslContext, CompleteOnOpenSSL3WithoutRc5) {
  ASSERT_TRUE(Lib.IsLibraryLoaded());
  ASSERT_TRUE(Lib.IsAllFunctionInited());
  EXPECT_EQ(Lib.CheckSSLeayVersion(), 0);
  EXPECT_EQ(Lib.CheckRC5Functions(), CX_SSL_INCOMPLETE_LIBRARY);
  EXPECT_EQ(Lib.FSSL_library_init, nullptr);
  // Renamed entries are bound under their later names; the project's own
  // stand-ins take the place of the removed ones.
  EXPECT_NE(Lib.Fsk_num, nullptr);
  EXPECT_NE(Lib.FEVP_PKEY_bits, nullptr);
  EXPECT_NE(Lib.FX509_STORE_CTX_set_chain, nullptr);
  EXPECT_NE(Lib.FOBJ_cleanup, nullptr);
  EXPECT_NE(Lib.FDSA_get_ex_new_index, nullptr);
  EXPECT_GE(Lib.FDSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_GE(Lib.FSSLeay(), 0x30000000UL);
}

// The table against libcrypto.so.3 itself: the 1.0 names it no longer
// exports are exactly the ones bound under a later name, through a shim of
// ours, or left optional.
TEST(OsslBindingTable, RowsAgainstLibcrypto3) {
  const std::vector<::TBindRow> rows = TOsslEntries::Rows();
  // The 191 names of the 1.0 interface come first, then the accessors and
  // the functions the shims call.
  ASSERT_GE(rows.size(), 191u);
  EXPECT_STREQ(rows[0].Name, "ERR_load_crypto_strings");
  EXPECT_STREQ(rows[190].Name, "d2i_X509_CRL");
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(crypto, nullptr);
  std::set<std::string> missing, renamed, shimmed, optional;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ::TBindRow& r = rows[i];
    if (dlsym(crypto, r.Name)) continue;
    EXPECT_LT(i, 191u) << r.Name << ": a row past the 1.0 names must exist in OpenSSL 3";
    missing.insert(r.Name);
    if (!r.Also.empty()) {
      renamed.insert(r.Name);
    } else if (r.Shim) {
      shimmed.insert(r.Name);
    } else {
      optional.insert(r.Name);
      EXPECT_FALSE(r.Required) << r.Name;
    }
  }
  EXPECT_EQ(missing.size(), 23u);
  EXPECT_EQ(renamed, (std::set<std::string>{"sk_num", "sk_value", "sk_push", "sk_new_null",
                                            "sk_free", "sk_pop_free", "EVP_PKEY_bits",
                                            "EVP_PKEY_size", "X509_STORE_CTX_trusted_stack",
                                            "X509_STORE_CTX_set_chain", "SSLeay"}));
  EXPECT_EQ(shimmed,
            (std::set<std::string>{"ERR_load_crypto_strings", "ERR_free_strings", "OBJ_cleanup",
                                   "OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests",
                                   "DSA_get_ex_new_index", "i2c_ASN1_INTEGER", "SHA"}));
  EXPECT_EQ(optional, (std::set<std::string>{"SSL_library_init", "RC5_32_set_key",
                                             "RC5_32_ecb_encrypt", "RC5_32_cbc_encrypt"}));
  // Every required row binds on libcrypto.so.3.
  TOsslEntries entries;
  const TBindResult bound = BindEntries(crypto, u"libcrypto.so.3", entries, false);
  EXPECT_TRUE(bound.Complete());
  EXPECT_EQ(std::set<std::string>(bound.MissingOptional.begin(), bound.MissingOptional.end()),
            optional);
  // On a library without what they call, the shims that call the library
  // stay unbound; those that call nothing are bound.
  void* few = dlopen((std::string(CX_BIN_DIR) + "/ssl_fake_few.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(few, nullptr);
  TOsslEntries fewEntries;
  BindEntries(few, u"ssl_fake_few.so", fewEntries, false);
  EXPECT_EQ(fewEntries.Fi2c_ASN1_INTEGER, nullptr);
  EXPECT_EQ(fewEntries.FERR_load_crypto_strings, nullptr);
  EXPECT_NE(fewEntries.FSHA, nullptr);
  EXPECT_NE(fewEntries.FOBJ_cleanup, nullptr);
  EXPECT_NE(fewEntries.FRSA_size, nullptr);
  dlclose(few);
  dlclose(crypto);
}

TEST_F(OsslContext, SystemErrorsArePositiveAndNamed) {
  Lib.LastOpenSSLError();
  BIO* bio = Lib.FBIO_new_file("/nonexistent/cx_missing_file", "rb");
  EXPECT_EQ(bio, nullptr);
  const uint32_t code = Lib.LastOpenSSLError();
  EXPECT_GT(int32_t(code), 0);
  std::u16string text;
  Lib.MakeCryptoMessage(text, code);
  EXPECT_EQ(text.rfind(u"OpenSSL internal error: error:", 0), 0u) << ssltest::U8(text);
  EXPECT_NE(text.find(u"no such file"), std::u16string::npos) << ssltest::U8(text);
  EXPECT_EQ(Lib.LastOpenSSLError(), 0u);

  // A system error (OpenSSL 3 marks it with the top bit) comes back as a
  // positive code of the system library, with the system's message.
  ERR_raise(ERR_LIB_SYS, ENOENT);
  const uint32_t sys = Lib.LastOpenSSLError();
  EXPECT_EQ(sys, 0x01000000u | ENOENT);
  Lib.MakeCryptoMessage(text, sys);
  EXPECT_NE(text.find(u"system library::No such file or directory"), std::u16string::npos)
      << ssltest::U8(text);
}

TEST_F(OsslContext, UidAndSerialText) {
  int32_t code = 0;
  X509* c = Lib.LoadCertificateFromFile(U16(CertPath("user.cer")), code);
  ASSERT_NE(c, nullptr);
  std::string uid, serial;
  EXPECT_EQ(Lib.GetCertUID(c, uid), 0);
  EXPECT_EQ(Lib.GetCertSerialText(c, serial), 0);
  EXPECT_EQ(uid, "83");
  EXPECT_EQ(serial, "0083");
  Lib.FX509_free(c);
  c = Lib.LoadCertificateFromFile(U16(CertPath("user2050.pem")), code);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Lib.GetCertUID(c, uid), 0);
  EXPECT_EQ(Lib.GetCertSerialText(c, serial), 0);
  EXPECT_EQ(uid, "0102");
  EXPECT_EQ(serial, "0102");
  Lib.FX509_free(c);
}

TEST_F(OsslContext, ReadersAndTheirCodes) {
  int32_t code = 0;
  EXPECT_EQ(Lib.LoadCertificateFromFile(U16(CertPath("big.cer")), code), nullptr);
  EXPECT_EQ(code, CX_SSL_CERT_FILE_ERROR);
  EXPECT_EQ(Lib.LoadRequestFromFile(U16(CertPath("user.cer")), code), nullptr);
  EXPECT_EQ(code, CX_SSL_BAD_CERT_FORMAT);
  X509_CRL* crl = Lib.LoadCRLFromFile(U16(CertPath("crl.pem")), code);
  EXPECT_NE(crl, nullptr);
  if (crl) Lib.FX509_CRL_free(crl);
  crl = Lib.LoadCRLFromFile(U16(CertPath("crl.der")), code);
  EXPECT_NE(crl, nullptr);
  if (crl) Lib.FX509_CRL_free(crl);
  // A PEM CRL must begin with its marker.
  EXPECT_EQ(Lib.LoadCRLFromFile(U16(CertPath("crl_text.txt")), code), nullptr);
  EXPECT_EQ(code, CX_SSL_BAD_CRL_FORMAT);
  EXPECT_EQ(Lib.LoadCRLFromFile(U16(CertPath("no_such.crl")), code), nullptr);
  EXPECT_EQ(code, CX_SSL_CRL_FILE_ERROR);
  const std::string empty = CertPath("empty.crl");
  std::ofstream(empty).close();
  EXPECT_EQ(Lib.LoadCRLFromFile(U16(empty), code), nullptr);
  EXPECT_EQ(code, CX_SSL_BAD_CRL_FORMAT);
}

TEST_F(OsslContext, HashDataNumbersAndOutputForms) {
  char out[64];
  int32_t size = sizeof out;
  // Hash 4: SHA-1 of "abc", upper-case hex, base64 of 28 characters, bytes.
  ASSERT_EQ(Lib.HashData("abc", 3, 4, 2, out, size), 0);
  EXPECT_EQ(std::string(out, size_t(size)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  size = sizeof out;
  ASSERT_EQ(Lib.HashData("abc", 3, 4, 1, out, size), 0);
  EXPECT_EQ(std::string(out, size_t(size)), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  size = sizeof out;
  ASSERT_EQ(Lib.HashData("abc", 3, 4, 0, out, size), 0);
  EXPECT_EQ(size, 20);
  size = 10;
  EXPECT_EQ(Lib.HashData("0123456789", 10, 5, 0, out, size), CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, 16);
  for (int32_t bad : {0, 6, -1}) {
    size = sizeof out;
    EXPECT_EQ(Lib.HashData("abc", 3, bad, 0, out, size), CX_SSL_BAD_HASH_ALG) << bad;
  }
}

TEST(OsslRandom, InitRandomGeneratorSeedsFromTheSystemSource) {
  TOpenSSL_DLL lib;
  EXPECT_EQ(lib.InitRandomGenerator(), 0);
  EXPECT_EQ(lib.InitRandomGenerator(), 0);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_TRUE(RandomGenerator().GetRandomInBuf(a, sizeof a));
  EXPECT_TRUE(RandomGenerator().GetRandomInBuf(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// Runs the body in a child process; its exit code is the result.
template <class F>
int InChild(F aBody) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(aBody());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(OsslRandom, CodesWithoutAUsableLibrary) {
  struct {
    std::string Alias;
    int32_t Code;
  } const kCases[] = {
      {"libeay32.dll=/nonexistent/libcrypto_none.so", CX_SSL_RANDOM_NO_LIBRARY},
      {std::string("libeay32.dll=") + CX_BIN_DIR + "/ssl_fake_few.so", CX_SSL_RANDOM_INCOMPLETE_LIBRARY}};
  for (const auto& c : kCases) {
    EXPECT_EQ(InChild([&] {
                setenv("CX_LIBRARY_ALIASES", c.Alias.c_str(), 1);
                TOpenSSLRandomGenerator gen;
                unsigned char b[4];
                if (gen.GetRandomInBuf(b, 4) || gen.ExternalSeed(b, 4)) return 2;
                return SeedForUse(gen) == c.Code ? 0 : 3;
              }),
              0)
        << c.Alias;
  }
}

// Runs the test named by aFilter in a fresh process of this program with the
// extra environment setting; its exit code is the result.
int InFreshProcess(const char* aFilter, const char* aAliases, const char* aPoll) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("CX_LIBRARY_ALIASES", aAliases, 1);
    setenv("FAKE_RAND_POLL", aPoll, 1);
    const std::string filter = std::string("--gtest_filter=") + aFilter;
    execl("/proc/self/exe", "ossl_context_test", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

const std::string kNoSystemSource =
    std::string("advapi32.dll=/nonexistent/advapi32_none.so;libeay32.dll=") + CX_BIN_DIR +
    "/ssl_fake_rand.so";

// Without the system source the generator falls back to the library's own
// polling; when that fails, -10, and the next use tries again.
TEST(OsslRandom, FallbackToPollingAndItsFailure) {
  EXPECT_EQ(InFreshProcess("OsslRandomFresh.DISABLED_PollFails", kNoSystemSource.c_str(), "0"), 0);
  EXPECT_EQ(InFreshProcess("OsslRandomFresh.DISABLED_PollSeeds", kNoSystemSource.c_str(), "1"), 0);
}

int PollCalls() {
  void* h = dlopen((std::string(CX_BIN_DIR) + "/ssl_fake_rand.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto f = h ? reinterpret_cast<int (*)()>(dlsym(h, "FakeRandPollCalls")) : nullptr;
  const int n = f ? f() : -1;
  if (h) dlclose(h);
  return n;
}

TEST(OsslRandomFresh, DISABLED_PollFails) {
  TOpenSSLRandomGenerator& gen = RandomGenerator();
  EXPECT_EQ(SeedForUse(gen), CX_SSL_RANDOM_INIT_FAILED);
  EXPECT_EQ(PollCalls(), 1);
  EXPECT_EQ(SeedForUse(gen), CX_SSL_RANDOM_INIT_FAILED);
  EXPECT_EQ(PollCalls(), 2);
}

TEST(OsslRandomFresh, DISABLED_PollSeeds) {
  TOpenSSLRandomGenerator& gen = RandomGenerator();
  EXPECT_EQ(SeedForUse(gen), 0);
  EXPECT_EQ(SeedForUse(gen), 0);
  // Polled once: later uses only add the clock.
  EXPECT_EQ(PollCalls(), 1);
}

TEST(OsslRandom, SeedFileOperations) {
  const std::string dir = ssltest::CertDir();
  const std::string small = dir + "/seed1023", large = dir + "/seed5000", other = dir + "/seedX";
  std::ofstream(small, std::ios::binary) << std::string(1023, 'a');
  std::ofstream(large, std::ios::binary) << std::string(5000, 'b');
  std::ofstream(other, std::ios::binary) << std::string(2000, 'c');
  {
    TOpenSSLRandomGenerator gen;
    EXPECT_FALSE(gen.InitRandByFile(U16(small)));
    EXPECT_TRUE(gen.SeedFile().empty());
    EXPECT_TRUE(gen.InitRandByFile(U16(large)));
    EXPECT_TRUE(gen.InitRandByFile(U16(other)));
    EXPECT_EQ(gen.SeedFile(), U16(large));
    EXPECT_TRUE(gen.ExternalSeed("xyz", 3));
  }
  // The generator's state was written back to its seed file.
  const std::string written = ssltest::ReadFile(large);
  EXPECT_GE(written.size(), 1024u);
  EXPECT_NE(written, std::string(5000, 'b'));
  {
    TOpenSSLRandomGenerator gen;
    EXPECT_TRUE(gen.InitRandBySeed(U16(other), "seed", 4));
    EXPECT_EQ(gen.SeedFile(), U16(other));
    EXPECT_TRUE(gen.InitRandBySeed(U16(small), "seed", 4));
    EXPECT_EQ(gen.SeedFile(), U16(other));
  }
}

}  // namespace
