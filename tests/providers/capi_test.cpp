// advapi32.so (crypt32.so a link to it) loaded by path as the CryptoAPI
// engine loads it; hashes and signatures checked with the openssl command
// line and its GOST engine, the thread's error read through kernel32.so.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "../support/child_answer.h"
#include "../support/pem_headers.h"
#include "capi_api.h"
#include "capi_test_util.h"
#include "platform/platform.h"

// Tests a CryptoAPI-style library loaded from the build folder: its exported names and reduced
// builds, hashing, providers and key containers, key generation and signing, OID information,
// behaviour at process exit, and the capitool command line. The Capi fixture gives each test a
// fresh temporary folder, points CX_CAPI_HOME at a home inside it and loads the library, so
// containers and registrations written by one test never reach another. Its helpers wrap the
// library's two-call pattern: ask for the length with a null buffer, then read. Results are
// checked against openssl runs on the same data and keys, and each failing call's error is read
// through Kernel32LastError.
extern "C" size_t capi_header_check_oid_info_size(void);
extern "C" size_t capi_header_check_hash_para_size(void);

namespace capitest {
namespace {

using cxtest::Hex;
using cxtest::Library;
using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;

using capitest::Kernel32LastError;

// Reads the export list one name per line, skipping empty lines and lines starting with '#', and
// keeps the file's order and any duplicates.
std::vector<std::string> ExportNames(const std::string& file) {
  std::vector<std::string> names;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

// Collects the defined dynamic symbols reported by nm and returns them as a set, so order and
// duplicates do not affect the comparison with the export list.
std::set<std::string> DynamicNames(const std::string& library) {
  std::istringstream out(Shell("nm -D --defined-only " + library));
  std::set<std::string> names;
  for (std::string line; std::getline(out, line);) {
    // The name is the last space-separated field; when a line has no space, rfind gives npos and
    // npos + 1 wraps to 0, so the whole line is taken.
    std::string name = line.substr(line.rfind(' ') + 1);
    // A versioned symbol such as "name@VER" is cut at the '@' so that it compares equal to its
    // plain export name.
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

// Each test gets a home of its own.
class Capi : public ::testing::Test {
 protected:
  // Declared before home so it is constructed first; home is built from its path.
  cxtest::TTempFolder tmp;
  // Only a path: nothing creates this folder, and a test that writes providers.conf makes it with
  // mkdir first.
  std::string home = tmp / "home";
  Library lib{cxtest::LibraryPath("advapi32.so")};

  // Points the loaded library at this test's home; TearDown removes the variable so a later test
  // or process does not see it.
  void SetUp() override { setenv("CX_CAPI_HOME", home.c_str(), 1); }
  void TearDown() override { unsetenv("CX_CAPI_HOME"); }

  HCRYPTPROV Acquire(const char16_t* container, const char16_t* provider, DWORD type, DWORD flags) {
    CAPI_BIND(lib, CryptAcquireContextW);
    HCRYPTPROV h = 0;
    // Returns 0 on failure, so callers read the reason through Kernel32LastError right after the
    // call.
    return CryptAcquireContextW(&h, container, provider, type, flags) ? h : 0;
  }
  void Release(HCRYPTPROV h) {
    CAPI_BIND(lib, CryptReleaseContext);
    EXPECT_TRUE(CryptReleaseContext(h, 0));
  }
  // Reads a text parameter with a length query and then a read into a buffer of that size, trimmed
  // at the first zero; it returns "error" when either call fails, which never equals an expected
  // name.
  std::string ProvText(HCRYPTPROV h, DWORD param) {
    CAPI_BIND(lib, CryptGetProvParam);
    DWORD len = 0;
    if (!CryptGetProvParam(h, param, nullptr, &len, 0)) return "error";
    std::string s(len, '\0');
    if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(s.data()), &len, 0)) return "error";
    return s.substr(0, s.find('\0'));
  }
  // Reads a hash value with a length query and then a read; afterwards the hash object takes no
  // more data (see NTE_BAD_HASH_STATE below).
  Bytes HashValue(HCRYPTHASH hash) {
    CAPI_BIND(lib, CryptGetHashParam);
    DWORD len = 0;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &len, 0));
    Bytes v(len);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, v.data(), &len, 0));
    return v;
  }
};

// The helper functions are compiled as C; equal sizes show that the header yields the same struct
// layouts in C and in C++.
TEST(CapiHeader, CompilesAsCWithTheSameRecords) {
  EXPECT_EQ(capi_header_check_oid_info_size(), sizeof(CRYPT_OID_INFO));
  EXPECT_EQ(capi_header_check_hash_para_size(), sizeof(CRYPT_HASH_MESSAGE_PARA));
}

// The library exports exactly its list; crypt32.so is the same file; the
// flavours lack their names and are chosen through the alias table.
TEST(CapiExports, ExactlyTheListAndFlavoursLackTheirNames) {
  const std::vector<std::string> list = ExportNames(std::string(CX_SOURCE_DIR) + "/providers/capi/capi_exports.txt");
  ASSERT_EQ(list.size(), 79u);
  const std::set<std::string> all(list.begin(), list.end());
  EXPECT_EQ(DynamicNames(std::string(CX_BIN_DIR) + "/advapi32.so"), all);
  // readlink does not add a terminator; the buffer starts zeroed and at most sizeof - 1 bytes are
  // written, so target always ends in a zero.
  char target[64] = {};
  ASSERT_GT(readlink((std::string(CX_BIN_DIR) + "/crypt32.so").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "advapi32.so");
  // crypt32.so resolves to the same file, so dlopen returns the same handle and both names share
  // one copy of the library's state.
  void* a = dlopen((std::string(CX_BIN_DIR) + "/advapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  void* c = dlopen((std::string(CX_BIN_DIR) + "/crypt32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(a, c);  // one library, one state
  dlclose(c);
  dlclose(a);

  const std::set<std::string> optional = {
      "CryptEnumProvidersW", "CryptContextAddRef",     "CertNameToStrW",   "CertGetCertificateChain",
      "CryptEnumOIDInfo",    "CertEnumCRLsInStore",    "CryptHashPublicKeyInfo",
      "CryptImportPublicKeyInfo", "PFXIsPFXBlob",      "PFXImportCertStore"};
  std::set<std::string> withoutOptional;
  // set_difference needs sorted input, which std::set already provides; the result is every listed
  // name except the optional ones.
  std::set_difference(all.begin(), all.end(), optional.begin(), optional.end(),
                      std::inserter(withoutOptional, withoutOptional.end()));
  EXPECT_EQ(DynamicNames(std::string(CX_BIN_DIR) + "/capi_flavours/no_optional/advapi32.so"), withoutOptional);
  std::set<std::string> withoutOne = all;
  withoutOne.erase("CertVerifyCRLRevocation");
  EXPECT_EQ(DynamicNames(std::string(CX_BIN_DIR) + "/capi_flavours/no_mandatory/advapi32.so"), withoutOne);

  // Through the loader, as the engine binds them.
  setenv("CX_LIBRARY_ALIASES",
         ("advapi32.dll=" + std::string(CX_BIN_DIR) + "/capi_flavours/no_optional/advapi32.so;" +
          "crypt32.dll=" + CX_BIN_DIR + "/capi_flavours/no_mandatory/crypt32.so").c_str(), 1);
  // The aliases are removed right after both loads, so only these two LoadLibrary calls see the
  // mapping of each DLL name to its flavour build.
  plat::HMODULE adv = plat::LoadLibrary(u"advapi32.dll");
  plat::HMODULE cry = plat::LoadLibrary(u"crypt32.dll");
  unsetenv("CX_LIBRARY_ALIASES");
  ASSERT_TRUE(adv && cry);
  // The no_optional build lacks CryptEnumProvidersW but still has mandatory entries such as
  // CryptAcquireContextW.
  EXPECT_EQ(plat::GetProcAddress(adv, "CryptEnumProvidersW"), nullptr);
  EXPECT_NE(plat::GetProcAddress(adv, "CryptAcquireContextW"), nullptr);
  // The no_mandatory build lacks only CertVerifyCRLRevocation, so an optional entry such as
  // CryptEnumProvidersW is still found.
  EXPECT_EQ(plat::GetProcAddress(cry, "CertVerifyCRLRevocation"), nullptr);
  EXPECT_NE(plat::GetProcAddress(cry, "CryptEnumProvidersW"), nullptr);
  plat::FreeLibrary(cry);
  plat::FreeLibrary(adv);
}

// ---- Hashes ----

struct THashCase {
  ALG_ID Alg;
  const char* Oid;
  const char* OpensslArgs;
};
// Each row pairs a hash ALG_ID with its OID for CryptHashMessage and the openssl dgst option
// giving the expected hex value.
const THashCase kHashes[] = {
    {CALG_MD5, "1.2.840.113549.2.5", "-md5"},
    {CALG_SHA1, "1.3.14.3.2.26", "-sha1"},
    {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "-sha256"},
    {CALG_GR3411, "1.2.643.2.2.9", "-md_gost94"},
    {CALG_GR3411_2012_256, "1.2.643.7.1.1.2.2", "-md_gost12_256"},
    {CALG_GR3411_2012_512, "1.2.643.7.1.1.2.3", "-md_gost12_512"},
};

TEST_F(Capi, HashesAndHashMessageEqualOpensslDgst) {
  CAPI_BIND(lib, CryptCreateHash);
  CAPI_BIND(lib, CryptHashData);
  CAPI_BIND(lib, CryptGetHashParam);
  CAPI_BIND(lib, CryptDestroyHash);
  CAPI_BIND(lib, CryptHashMessage);
  const Bytes data = cxtest::Pattern(1000, 7);
  WriteFile(tmp / "data", data);
  // One verify-only context of a GOST 2012 provider is used for every algorithm in the table,
  // including the non-GOST ones.
  HCRYPTPROV prov = Acquire(nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(prov, 0u);
  for (const THashCase& c : kHashes) {
    SCOPED_TRACE(c.OpensslArgs);
    const std::string expected = cxtest::OpensslDigest(c.OpensslArgs, tmp / "data");
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, c.Alg, 0, 0, &h));
    // The data goes in as 300 and 700 bytes, so the incremental result must equal openssl's single
    // pass over the whole file.
    ASSERT_TRUE(CryptHashData(h, data.data(), 300, 0));
    ASSERT_TRUE(CryptHashData(h, data.data() + 300, DWORD(data.size() - 300), 0));
    // Too small a buffer: ERROR_MORE_DATA with the size, the hash still open.
    DWORD len = 4;
    BYTE small[4];
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, &len, 0));
    EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
    const Bytes value = HashValue(h);
    // len now holds the size reported by the failed call, which must match the length of the value
    // actually read.
    EXPECT_EQ(len, value.size());
    EXPECT_EQ(Hex(value), expected);
    // Finished: no more data.
    EXPECT_FALSE(CryptHashData(h, data.data(), 1, 0));
    EXPECT_EQ(Kernel32LastError(), NTE_BAD_HASH_STATE);
    EXPECT_TRUE(CryptDestroyHash(h));

    // The hashed message's value, provider 0, the data in two parts.
    CRYPT_HASH_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // CryptHashMessage finds the algorithm by OID, not by ALG_ID, and uses no provider handle.
    para.HashAlgorithm.pszObjId = const_cast<char*>(c.Oid);
    const BYTE* parts[] = {data.data(), data.data() + 10};
    // Parts of 10 and 990 bytes: the message is split differently from the 300/700 split above,
    // and the value must still match.
    DWORD sizes[] = {10, DWORD(data.size() - 10)};
    DWORD size = 0;
    // A null output buffer is a size query that fills in size; the second call then writes the
    // value.
    ASSERT_TRUE(CryptHashMessage(&para, TRUE, 2, parts, sizes, nullptr, nullptr, nullptr, &size));
    Bytes computed(size);
    ASSERT_TRUE(CryptHashMessage(&para, TRUE, 2, parts, sizes, nullptr, nullptr, computed.data(), &size));
    EXPECT_EQ(Hex(computed), expected);
  }
  Release(prov);
}

// The project's GOST R 34.11-94 gives the published value of the empty
// message (the GOST engine's md_gost94 does not).
TEST_F(Capi, Gost94OfTheEmptyMessageIsThePublishedValue) {
  CAPI_BIND(lib, CryptHashMessage);
  CRYPT_HASH_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.HashAlgorithm.pszObjId = const_cast<char*>("1.2.643.2.2.9");
  BYTE value[32];
  DWORD size = sizeof value;
  // Zero parts with null arrays hashes the empty message.
  ASSERT_TRUE(CryptHashMessage(&para, TRUE, 0, nullptr, nullptr, nullptr, nullptr, value, &size));
  EXPECT_EQ(Hex(value, size), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  para.HashAlgorithm.pszObjId = const_cast<char*>("1.2.3.4");
  // An OID the library has no hash for fails with CRYPT_E_UNKNOWN_ALGO.
  EXPECT_FALSE(CryptHashMessage(&para, TRUE, 0, nullptr, nullptr, nullptr, nullptr, value, &size));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_UNKNOWN_ALGO);
}

// ---- Providers and containers ----

TEST_F(Capi, ProvidersByTypeAndName) {
  struct TCase {
    const char16_t* Name;
    DWORD Type;
    uint32_t Error;  // 0: opens
    const char* Expected;
  };
  // The rows check the default provider of each type, name lookup that ignores case, and three
  // failures: no provider defined for the type, a name whose type differs, and an unknown name.
  const TCase cases[] = {
      {nullptr, PROV_RSA_FULL, 0, "Microsoft Base Cryptographic Provider v1.0"},
      {nullptr, PROV_GOST_2001_DH, 0, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"},
      {nullptr, PROV_GOST_2012_256, 0, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
      {nullptr, PROV_GOST_2012_512, 0,
       "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"},
      {u"Crypto-Pro Cryptographic Service Provider", PROV_GOST_2001_DH, 0,
       "Crypto-Pro Cryptographic Service Provider"},
      {u"microsoft strong cryptographic provider", PROV_RSA_FULL, 0,
       "Microsoft Strong Cryptographic Provider"},
      {nullptr, PROV_GOST_94_DH, NTE_PROV_TYPE_NOT_DEF, ""},
      {MS_DEF_PROV_W, PROV_GOST_2001_DH, NTE_PROV_TYPE_NO_MATCH, ""},
      {u"No Such Provider", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    // CRYPT_SILENT together with a verify-only context, so no row depends on a stored container.
    HCRYPTPROV h = Acquire(nullptr, c.Name, c.Type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    if (c.Error) {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(Kernel32LastError(), c.Error);
      continue;
    }
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ProvText(h, PP_NAME), c.Expected);
    Release(h);
  }

  // providers.conf adds a GOST R 34.10-94 type provider and removes the
  // default of type 1.
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // The file has a comment line, an added provider with its type, a line with type 0 that removes
  // the named provider, and a line without fields; the next acquire succeeds with the malformed
  // line present.
  WriteFile(home + "/providers.conf",
            "# local providers\n"
            "Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider;71;gost2001\n"
            "Microsoft Base Cryptographic Provider v1.0;0\n"
            "broken line\n");
  HCRYPTPROV h = Acquire(nullptr, u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider",
                         PROV_GOST_94_DH, CRYPT_VERIFYCONTEXT);
  EXPECT_NE(h, 0u);
  if (h) Release(h);
  // With its default entry removed, a request for type 1 without a name fails with
  // NTE_PROV_TYPE_NOT_DEF, even though other providers of that type are still listed
  // (MS_ENHANCED_PROV_W comes first).
  EXPECT_EQ(Acquire(nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT), 0u);
  EXPECT_EQ(Kernel32LastError(), NTE_PROV_TYPE_NOT_DEF);

  // The enumeration follows the table.
  CAPI_BIND(lib, CryptEnumProvidersW);
  std::vector<std::pair<std::u16string, DWORD>> listed;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    // A null name buffer asks only for the size in bytes; the end of the list is reported as
    // ERROR_NO_MORE_ITEMS.
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_NO_MORE_ITEMS);
      break;
    }
    // The size counts bytes of UTF-16 text, two per unit, so size / 2 units hold the name with its
    // zero.
    std::u16string name(size / 2, u'\0');
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
    listed.emplace_back(name.c_str(), type);
  }
  // The listing reflects providers.conf: the added provider comes last with the type 71 written in
  // its line.
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed.front().first, MS_ENHANCED_PROV_W);
  EXPECT_EQ(listed.back().first, u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider");
  EXPECT_EQ(listed.back().second, 71u);
}

// A second new key set of the same name fails with NTE_EXISTS, which every
// library of the process reads as the thread's error; names match without
// regard to case.
TEST_F(Capi, ContainerNamesIgnoreCaseAndNewKeysetTwiceGivesNteExists) {
  // Cyrillic mixed-case name: case folding must also work outside ASCII.
  HCRYPTPROV h = Acquire(u"Мой Ключ", MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  ASSERT_NE(h, 0u);
  Release(h);
  // The lowercase spelling names the same container, so a second CRYPT_NEWKEYSET fails.
  EXPECT_EQ(Acquire(u"мой ключ", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_SILENT), 0u);
  EXPECT_EQ(Kernel32LastError(), NTE_EXISTS);
  EXPECT_EQ(plat::GetLastError(), NTE_EXISTS);  // this program's own copy of the platform
  // Shared by the providers of one type, in the case it was made with.
  h = Acquire(u"МОЙ КЛЮЧ", MS_STRONG_PROV_W, PROV_RSA_FULL, 0);
  ASSERT_NE(h, 0u);
  // The container name comes back in the case it was created with, encoded as ANSI text.
  EXPECT_EQ(ProvText(h, PP_CONTAINER), plat::Utf16ToAnsi(u"Мой Ключ"));
  Release(h);
  // Another type has containers of its own.
  EXPECT_EQ(Acquire(u"мой ключ", nullptr, PROV_GOST_2001_DH, 0), 0u);
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_KEYSET);

  // Set nonzero so the test can see that CRYPT_DELETEKEYSET writes 0 into the handle.
  HCRYPTPROV gone = 1;
  CAPI_BIND(lib, CryptAcquireContextW);
  EXPECT_TRUE(CryptAcquireContextW(&gone, u"мой КЛЮЧ", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(gone, 0u);
  EXPECT_EQ(Acquire(u"Мой Ключ", nullptr, PROV_RSA_FULL, 0), 0u);
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_KEYSET);
  // Deleting a container that is already gone fails with NTE_BAD_KEYSET.
  EXPECT_FALSE(CryptAcquireContextW(&gone, u"Мой Ключ", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_KEYSET);
  // Flags the library does not know.
  EXPECT_EQ(Acquire(nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_FLAGS);
}

// Without a name and without CRYPT_VERIFYCONTEXT only an existing default
// container opens.
TEST_F(Capi, TheDefaultContainerOpensOnlyWhenItExists) {
  // A fresh home has no default container, so a plain open without a name fails.
  EXPECT_EQ(Acquire(nullptr, nullptr, PROV_RSA_FULL, 0), 0u);
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_KEYSET);
  HCRYPTPROV h = Acquire(nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  ASSERT_NE(h, 0u);
  Release(h);
  // An empty name opens the same default container that the nameless CRYPT_NEWKEYSET just created.
  h = Acquire(u"", nullptr, PROV_RSA_FULL, 0);
  ASSERT_NE(h, 0u);
  // Random bytes from any context.
  CAPI_BIND(lib, CryptGenRandom);
  BYTE a[32] = {}, b[32] = {};
  EXPECT_TRUE(CryptGenRandom(h, sizeof a, a));
  EXPECT_TRUE(CryptGenRandom(h, sizeof b, b));
  // Two draws of 32 bytes must differ; equal output would mean the generator repeats.
  EXPECT_NE(Hex(a, 32), Hex(b, 32));
  // A context with a second reference lives until both are released.
  CAPI_BIND(lib, CryptContextAddRef);
  CAPI_BIND(lib, CryptReleaseContext);
  // The added reference means the first Release leaves the handle usable, as the next
  // CryptGenRandom checks.
  ASSERT_TRUE(CryptContextAddRef(h, nullptr, 0));
  Release(h);
  EXPECT_TRUE(CryptGenRandom(h, sizeof a, a));
  Release(h);
  // After the last reference is released the handle is unknown: any use, including another
  // release, fails with NTE_BAD_UID.
  EXPECT_FALSE(CryptGenRandom(h, sizeof a, a));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_UID);
  EXPECT_FALSE(CryptReleaseContext(h, 0));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_UID);
}

// Names are never paths: every file the library writes stays inside the
// home, folders 0700, files 0600.
TEST_F(Capi, NamesWithPathCharactersStayInsideTheHome) {
  // An absolute name that points beside the home, into the test's own
  // folder, where nothing else makes files.
  const std::string absolute = tmp / "abs";
  // Parent references in both slash styles, a drive path, a real absolute path, a colon and "."
  // must each become a container name and not a file system path.
  const std::u16string names[] = {u"..", u"../../escape", u"..\\..\\escape", u"C:\\keys\\a",
                                  plat::Utf8ToUtf16(absolute), u"a:b", u"."};
  for (const std::u16string& n : names) {
    HCRYPTPROV h = Acquire(n.c_str(), nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET);
    ASSERT_NE(h, 0u) << plat::Utf16ToUtf8(n);
    CAPI_BIND(lib, CryptGenKey);
    HCRYPTKEY k = 0;
    // Generating a key makes the library write the container's files, so the checks below see real
    // writes for every name.
    EXPECT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &k));
    Release(h);
  }
  // Nothing beside the home in the temporary folder, nothing but regular
  // files and folders inside it.
  std::set<std::string> top;
  // Only the home may appear at the top of the temporary folder; a name that escaped would leave a
  // file or folder beside it.
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) top.insert(e.path().filename());
  EXPECT_EQ(top, std::set<std::string>{"home"});
  EXPECT_FALSE(std::filesystem::exists(absolute));
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link inside the home is reported as itself and
    // fails the final check.
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
    } else if (e.path().extension() == ".key") {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << e.path();
  }
  // And each comes back as it was written.
  CAPI_BIND(lib, CryptGetProvParam);
  HCRYPTPROV v = Acquire(nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT);
  std::set<std::string> listed;
  BYTE buf[256];
  // The loop ends at the first failing call, whatever its error; each name returned is taken as
  // zero-terminated text.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD len = sizeof buf;
    if (!CryptGetProvParam(v, PP_ENUMCONTAINERS, buf, &len, flags)) break;
    listed.insert(reinterpret_cast<char*>(buf));
  }
  std::set<std::string> expected;
  for (const std::u16string& n : names) expected.insert(plat::Utf16ToUtf8(n));
  // Every created name must come back unchanged, compared as UTF-8 text.
  EXPECT_EQ(listed, expected);
  Release(v);
}

// The length query answers the longest name plus its zero, so that every
// read fits one buffer; the end is ERROR_NO_MORE_ITEMS.
TEST_F(Capi, EnumContainersListsBothNamesWithOneBuffer) {
  for (const char16_t* n : {u"a", u"a much longer name"}) {
    HCRYPTPROV h = Acquire(n, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET);
    ASSERT_NE(h, 0u);
    Release(h);
  }
  CAPI_BIND(lib, CryptGetProvParam);
  HCRYPTPROV v = Acquire(nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(v, 0u);
  // Both flags 0 and CRYPT_FIRST with a null buffer answer the longest name plus its zero: 18
  // characters + 1 = 19 bytes.
  for (DWORD flags : {DWORD(0), DWORD(CRYPT_FIRST)}) {
    DWORD len = 0;
    ASSERT_TRUE(CryptGetProvParam(v, PP_ENUMCONTAINERS, nullptr, &len, flags));
    EXPECT_EQ(len, sizeof "a much longer name");
  }
  DWORD longest = 0;
  ASSERT_TRUE(CryptGetProvParam(v, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST));
  std::vector<std::string> names;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    // Each read uses a buffer of the length queried above, which must fit every name, and ends
    // with ERROR_NO_MORE_ITEMS after the last one.
    std::string buf(longest, '\0');
    DWORD len = longest;
    if (!CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &len, flags)) {
      EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_NO_MORE_ITEMS);
      break;
    }
    names.push_back(buf.c_str());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a much longer name"}));
  // A buffer too small for the name: ERROR_MORE_DATA with its length.
  BYTE tiny[2];
  DWORD len = sizeof tiny;
  // Two bytes fit "a" and its zero, so the first read succeeds.
  ASSERT_TRUE(CryptGetProvParam(v, PP_ENUMCONTAINERS, tiny, &len, CRYPT_FIRST));  // "a"
  len = sizeof tiny;
  EXPECT_FALSE(CryptGetProvParam(v, PP_ENUMCONTAINERS, tiny, &len, CRYPT_NEXT));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
  // The failing read reports the length the longer name needs, 19 bytes.
  EXPECT_EQ(len, sizeof "a much longer name");
  Release(v);
}

// ---- Keys and signatures ----

struct TSignCase {
  DWORD Type;
  ALG_ID Hash;
  const char* VerifyOptions;  // openssl pkeyutl options
  DWORD SigSize;
};

// The key file of a container's key, for openssl to read the public key.
std::string KeyFile(const std::string& home, DWORD type, DWORD spec) {
  // Container files live under home/type<N>/<container folder>/<spec>.key; the first folder
  // holding that file is taken, which is the test's container because each test has its own home.
  // "missing" makes the following openssl command fail.
  for (const auto& e : std::filesystem::directory_iterator(home + "/type" + std::to_string(type)))
    if (std::filesystem::exists(e.path() / (std::to_string(spec) + ".key")))
      return (e.path() / (std::to_string(spec) + ".key")).string();
  return "missing";
}

TEST_F(Capi, GeneratedKeysSignHashesOpensslVerifiesReversed) {
  CAPI_BIND(lib, CryptGenKey);
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptGetKeyParam);
  CAPI_BIND(lib, CryptDestroyKey);
  CAPI_BIND(lib, CryptCreateHash);
  CAPI_BIND(lib, CryptHashData);
  CAPI_BIND(lib, CryptSignHashW);
  CAPI_BIND(lib, CryptDestroyHash);
  // The two PROV_RSA_FULL rows share the "signer" container: the SHA-256 row creates its key and
  // the SHA-1 row reuses it. The sizes are bytes of signature for the key each type generates.
  const TSignCase cases[] = {
      {PROV_GOST_2001_DH, CALG_GR3411, "-engine gost", 64},
      {PROV_GOST_2012_256, CALG_GR3411_2012_256, "-engine gost", 64},
      {PROV_GOST_2012_512, CALG_GR3411_2012_512, "-engine gost", 128},
      {PROV_RSA_FULL, CALG_SHA_256, "-pkeyopt digest:sha256", 128},
      {PROV_RSA_FULL, CALG_SHA1, "-pkeyopt digest:sha1", 128},
  };
  const Bytes data = cxtest::Pattern(333, 3);
  for (const TSignCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + " " + std::to_string(c.Hash));
    HCRYPTPROV h = Acquire(u"signer", nullptr, c.Type, 0);
    // The first row of a type creates the container; a later row of the same type opens the
    // existing one.
    if (!h) h = Acquire(u"signer", nullptr, c.Type, CRYPT_NEWKEYSET);
    ASSERT_NE(h, 0u);
    HCRYPTKEY key = 0;
    // For new containers CryptGetUserKey must fail; for the SHA-1 row the key already exists, and
    // the conjunction is false whatever the call returns.
    EXPECT_FALSE(CryptGetUserKey(h, AT_SIGNATURE, &key) && c.Hash != CALG_SHA1);
    if (c.Hash != CALG_SHA1) {
      EXPECT_EQ(Kernel32LastError(), NTE_NO_KEY);
      // The upper 16 bits of the flags give the key length in bits: 1024-bit RSA, whose signatures
      // are 128 bytes.
      ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, c.Type == PROV_RSA_FULL ? 1024u << 16 : 0u, &key));
      ASSERT_TRUE(CryptDestroyKey(key));
    }
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
    DWORD alg = 0, len = sizeof alg;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
    EXPECT_EQ(alg, c.Type == PROV_RSA_FULL ? CALG_RSA_SIGN
                   : c.Type == PROV_GOST_2001_DH ? CALG_GR3410EL
                   : c.Type == PROV_GOST_2012_256 ? CALG_GR3410_12_256 : CALG_GR3410_12_512);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, c.Hash, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, data.data(), DWORD(data.size()), 0));
    DWORD sigLen = 0;
    // A null output buffer asks only for the signature size.
    ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &sigLen));
    EXPECT_EQ(sigLen, c.SigSize);
    Bytes sig(sigLen);
    ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen));
    // The hash value is read after signing; openssl pkeyutl verifies the signature against this
    // raw digest, not against the data.
    const Bytes digest = HashValue(hash);
    // The library's signature bytes are in reverse order of what openssl pkeyutl reads, so they
    // are reversed before writing; the next check shows the unreversed bytes fail.
    std::reverse(sig.begin(), sig.end());
    WriteFile(tmp / "sig", sig);
    WriteFile(tmp / "digest", digest);
    const std::string keyFile = KeyFile(home, c.Type, AT_SIGNATURE);
    Shell("openssl pkey -engine gost -in " + keyFile + " -pubout -out " + (tmp / "pub.pem"));
    const std::string verify = Shell("openssl pkeyutl -verify " + std::string(c.VerifyOptions) +
                                     " -pubin -inkey " + (tmp / "pub.pem") + " -in " + (tmp / "digest") +
                                     " -sigfile " + (tmp / "sig"));
    EXPECT_NE(verify.find("Signature Verified Successfully"), std::string::npos) << verify;
    // Not reversed, it fails.
    std::reverse(sig.begin(), sig.end());
    WriteFile(tmp / "sig", sig);
    EXPECT_EQ(Shell("openssl pkeyutl -verify " + std::string(c.VerifyOptions) + " -pubin -inkey " +
                    (tmp / "pub.pem") + " -in " + (tmp / "digest") + " -sigfile " + (tmp / "sig"))
                  .find("Signature Verified Successfully"),
              std::string::npos);
    // No key exchange key in this container.
    EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &sigLen));
    EXPECT_EQ(Kernel32LastError(), NTE_NO_KEY);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(key));
    Release(h);
  }
  // A GOST key refuses another family's hash.
  HCRYPTPROV h = Acquire(u"signer", nullptr, PROV_GOST_2001_DH, 0);
  ASSERT_NE(h, 0u);
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
  DWORD sigLen = 64;
  Bytes sig(64);
  // A SHA-1 hash signed with the GOST key fails with NTE_BAD_ALGID even though a large enough
  // buffer is given.
  EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_ALGID);
  CryptDestroyHash(hash);
  // Vendor algorithms OpenSSL lacks.
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CryptGenKey(h, CALG_GR3410, 0, &key));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_ALGID);
  Release(h);
}

// KP_CERTIFICATE stays with the key in its container; a certificate of
// another key is refused.
TEST_F(Capi, CertificateIsKeptWithTheKey) {
  CAPI_BIND(lib, CryptGenKey);
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptSetKeyParam);
  CAPI_BIND(lib, CryptGetKeyParam);
  CAPI_BIND(lib, CryptDestroyKey);
  HCRYPTPROV h = Acquire(u"with cert", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET);
  ASSERT_NE(h, 0u);
  HCRYPTKEY key = 0;
  // The key is made exportable here so that KP_PERMISSIONS can be checked after the container is
  // reopened.
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
  const std::string keyFile = KeyFile(home, PROV_GOST_2012_256, AT_KEYEXCHANGE);
  // openssl signs a self-signed certificate with the container's own key file, so its public key
  // matches this key.
  Shell("openssl req -engine gost -new -x509 -key " + keyFile + " -subj /CN=capi -days 1 -outform DER -out " +
        (tmp / "cert.der"));
  const Bytes cert = ReadFile(tmp / "cert.der");
  ASSERT_GT(cert.size(), 100u);
  DWORD len = 0;
  // Before a certificate is set, even the length query fails with NTE_NOT_FOUND.
  EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
  EXPECT_EQ(Kernel32LastError(), NTE_NOT_FOUND);
  // No length is passed with KP_CERTIFICATE; the library takes the certificate's size from its DER
  // encoding.
  ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0));
  CryptDestroyKey(key);
  Release(h);

  // A different case names the same container; the certificate and the permissions must have been
  // stored, not only held in the closed handle.
  h = Acquire(u"WITH CERT", nullptr, PROV_GOST_2012_256, 0);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
  ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
  Bytes back(len);
  ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, back.data(), &len, 0));
  EXPECT_EQ(back, cert);
  // CRYPT_EXPORTABLE is kept with the key.
  DWORD perms = 0;
  len = sizeof perms;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), &len, 0));
  EXPECT_EQ(perms & CRYPT_EXPORT, CRYPT_EXPORT);
  // A new key pair: its certificate does not match.
  HCRYPTKEY other = 0;
  // Generated without CRYPT_EXPORTABLE, so its permissions lack CRYPT_EXPORT, and its new public
  // key does not match the certificate.
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &other));
  len = sizeof perms;
  ASSERT_TRUE(CryptGetKeyParam(other, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), &len, 0));
  EXPECT_EQ(perms & CRYPT_EXPORT, 0u);
  EXPECT_FALSE(CryptSetKeyParam(other, KP_CERTIFICATE, cert.data(), 0));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_PUBLIC_KEY);
  CryptDestroyKey(other);
  CryptDestroyKey(key);
  Release(h);
}

// ---- OID information ----

struct TOidCollector {
  std::vector<std::string> Oids;
  // Enumeration callback that records each OID; returning TRUE asks the enumeration to continue.
  static BOOL CAPI_CALL Add(PCCRYPT_OID_INFO info, void* arg) {
    static_cast<TOidCollector*>(arg)->Oids.push_back(info->pszOID);
    return TRUE;
  }
};

TEST_F(Capi, OidInformationAndPersistentRegistrations) {
  CAPI_BIND(lib, CryptFindOIDInfo);
  CAPI_BIND(lib, CryptEnumOIDInfo);
  CAPI_BIND(lib, CryptRegisterOIDInfo);
  PCCRYPT_OID_INFO info =
      CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.643.2.2.9"), CRYPT_HASH_ALG_OID_GROUP_ID);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->u.Algid, CALG_GR3411);
  EXPECT_EQ(info->cbSize, sizeof(CRYPT_OID_INFO));
  // The name key takes UTF-16 text and group 1 here; the answer is found by name alone.
  info = CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, const_cast<char16_t*>(u"SHA1"), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->pszOID, "1.3.14.3.2.26");
  // The right OID with another group id is not found, so the group takes part in the lookup.
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.643.2.2.9"), 7), nullptr);
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_NOT_FOUND);
  // Each of these groups must list at least three entries.
  for (DWORD group : {1u, 2u, 4u, 7u}) {
    TOidCollector c;
    ASSERT_TRUE(CryptEnumOIDInfo(group, 0, &c, &TOidCollector::Add));
    EXPECT_GE(c.Oids.size(), 3u) << group;
  }
  TOidCollector eku;
  // Group 7 is also the group the registration below is found in at the end of the test.
  CryptEnumOIDInfo(7, 0, &eku, &TOidCollector::Add);
  EXPECT_NE(std::find(eku.Oids.begin(), eku.Oids.end(), "1.2.643.2.2.34.2"), eku.Oids.end());
  EXPECT_NE(std::find(eku.Oids.begin(), eku.Oids.end(), "1.3.6.1.5.5.7.3.2"), eku.Oids.end());

  CRYPT_OID_INFO reg{};
  reg.cbSize = sizeof reg;
  reg.pszOID = "1.2.643.999.1";
  reg.pwszName = u"Банк-клиент";
  reg.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  ASSERT_TRUE(CryptRegisterOIDInfo(&reg, 0));
  // An empty arc between dots is refused with CRYPT_E_OID_FORMAT.
  reg.pszOID = "1.2..3";
  EXPECT_FALSE(CryptRegisterOIDInfo(&reg, 0));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_OID_FORMAT);
  reg.cbSize = 28;  // another layout's size
  EXPECT_FALSE(CryptRegisterOIDInfo(&reg, 0));
  // Kept in the home: a fresh copy of the library finds it.
  Library second{cxtest::LibraryPath("capi_flavours/no_mandatory/advapi32.so")};
  auto find = second.Get<decltype(::CryptFindOIDInfo)>("CryptFindOIDInfo");
  // The Cyrillic name is looked up in another case, so name lookup ignores case beyond ASCII.
  info = find(CRYPT_OID_INFO_NAME_KEY, const_cast<char16_t*>(u"банк-КЛИЕНТ"), 7);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->pszOID, "1.2.643.999.1");
}

TEST_F(Capi, OtherEntryPointsAreNotImplemented) {
  CAPI_BIND(lib, CryptEncrypt);
  CAPI_BIND(lib, CertSaveStore);
  DWORD len = 0;
  // Both calls fail with ERROR_CALL_NOT_IMPLEMENTED whatever their arguments.
  EXPECT_FALSE(CryptEncrypt(0, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(CertSaveStore(nullptr, 0, 0, 0, nullptr, 0));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_CALL_NOT_IMPLEMENTED);
}

// Weak declaration: the address is null unless a sanitizer runtime supplies the function, which
// the child checks before calling it.
extern "C" void __lsan_disable() __attribute__((weak));

// A host that ends without releasing its contexts, keys and hashes, and
// without unloading the library, exits normally.
TEST(CapiExit, AHostThatKeepsItsHandlesExitsCleanly) {
  cxtest::TTempFolder tmp;
  // The child does the work so that its exit with live handles and the library still loaded is
  // observed from outside; a crash there shows up as a signal in the status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What this host never releases is its own leak, not the library's: the
    // leak checker of a sanitizer build leaves it out.
    if (__lsan_disable) __lsan_disable();
    setenv("CX_CAPI_HOME", (tmp / "home").c_str(), 1);
    void* lib = dlopen((std::string(CX_BIN_DIR) + "/advapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // Each failing step exits with its own code from 2 to 6, so the status shows which call
    // failed.
    if (!lib) _exit(2);
    auto acquire = reinterpret_cast<PFN_CryptAcquireContextW>(dlsym(lib, "CryptAcquireContextW"));
    auto genKey = reinterpret_cast<PFN_CryptGenKey>(dlsym(lib, "CryptGenKey"));
    auto createHash = reinterpret_cast<PFN_CryptCreateHash>(dlsym(lib, "CryptCreateHash"));
    auto hashData = reinterpret_cast<PFN_CryptHashData>(dlsym(lib, "CryptHashData"));
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    HCRYPTHASH hash = 0;
    if (!acquire(&h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) _exit(3);
    if (!genKey(h, AT_SIGNATURE, 0, &k)) _exit(4);
    if (!createHash(h, CALG_GR3411_2012_256, 0, 0, &hash)) _exit(5);
    if (!hashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0)) _exit(6);
    // std::exit, unlike _exit above, runs atexit handlers and static destructors while the
    // context, key and hash are still open.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WTERMSIG is meaningful only when the child was ended by a signal, which is the case this
  // message reports.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- capitool ----

TEST_F(Capi, CapitoolImportsListsAndDeletes) {
  const std::string tool = std::string(CX_BIN_DIR) + "/capitool";
  Shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + (tmp / "gost.pem"));
  Shell("openssl req -new -x509 -newkey rsa:2048 -noenc -subj /CN=rsa -days 1 -keyout " + (tmp / "rsa.key") +
        " -out " + (tmp / "rsa.crt"));
  int status = -1;
  const std::string gostProv = "'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider'";
  const std::string rsaProv = "'Microsoft Enhanced Cryptographic Provider v1.0'";
  // The GOST key is imported alone; the RSA key comes with its certificate and a key spec.
  Shell(tool + " import --provider " + gostProv + " --container 'gost key' --key " + (tmp / "gost.pem"), &status);
  EXPECT_EQ(status, 0);
  Shell(tool + " import --provider " + rsaProv + " --container 'rsa key' --key " + (tmp / "rsa.key") +
            " --cert " + (tmp / "rsa.crt") + " --keyspec 2",
        &status);
  EXPECT_EQ(status, 0);
  // An RSA key for a GOST provider must fail.
  Shell(tool + " import --provider " + gostProv + " --container x --key " + (tmp / "rsa.key"), &status);
  EXPECT_NE(status, 0);  // the wrong family
  // An encrypted key is refused without asking for its password.
  Shell("openssl pkey -in " + (tmp / "rsa.key") + " -aes128 -passout pass:secret -out " + (tmp / "enc.key"));
  // Standard input is empty, so a prompt would read end of file instead of waiting; the status
  // must be exactly 1.
  Shell(tool + " import --provider " + rsaProv + " --container y --key " + (tmp / "enc.key") + " < /dev/null",
        &status);
  EXPECT_EQ(status, 1);
  // The list prints one container name per line, in the case it was given.
  EXPECT_EQ(Shell(tool + " list --provider " + gostProv, &status), "gost key\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Shell(tool + " list --provider " + rsaProv), "rsa key\n");

  // The imported RSA key signs, its certificate came along.
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptGetKeyParam);
  // The uppercase name opens the container imported as 'rsa key'.
  HCRYPTPROV h = Acquire(u"RSA KEY", nullptr, PROV_RSA_FULL, 0);
  ASSERT_NE(h, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
  DWORD len = 0;
  // Only the length query: its success shows a certificate is stored with the key.
  EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
  Release(h);

  Shell(tool + " delete --provider " + rsaProv + " --container 'RSA Key'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Shell(tool + " list --provider " + rsaProv), "");
  EXPECT_EQ(Shell(tool + " list --provider " + gostProv), "gost key\n");
  // Deleting the same container again must fail.
  Shell(tool + " delete --provider " + rsaProv + " --container 'RSA Key'", &status);
  EXPECT_NE(status, 0);
}

// A certificate in PEM whose block carries headers, an encrypted block's
// among them, is refused by capitool's import and store-add as a file that
// holds no certificate, and nothing asks for a pass phrase; the
// certificate as it came is taken. Before, the tool read the certificate
// with libcrypto's PEM reader without a pass-phrase callback, which asked
// on the terminal, or read standard input when the tool had none. Each run
// of the tool is made from a child process without a terminal whose
// standard input holds a line that must be left unread; a watchdog ends a
// child that waits.
TEST_F(Capi, CapitoolRefusesPemCertificatesWithHeadersWithoutAskingForAPassPhrase) {
  const std::string tool = std::string(CX_BIN_DIR) + "/capitool";
  Shell("openssl req -new -x509 -newkey rsa:2048 -noenc -subj /CN=rsa -days 1 -keyout " + (tmp / "rsa.key") +
        " -out " + (tmp / "rsa.crt"));
  const Bytes cert = ReadFile(tmp / "rsa.crt");
  ASSERT_FALSE(cert.empty());
  const std::string rsaProv = "'Microsoft Enhanced Cryptographic Provider v1.0'";
  // The exit status of the tool with aArguments, --cert naming aCert.
  const auto run = [&](const std::string& aArguments, const std::string& aCert) {
    const std::string command = tool + " " + aArguments + " --cert " + aCert + " 2>/dev/null";
    return [command] {
      const int status = std::system(command.c_str());
      // std::system returns a wait status; a run ended by a signal gives -1.
      return WIFEXITED(status) ? int32_t(WEXITSTATUS(status)) : int32_t(-1);
    };
  };
  const std::string import = "import --provider " + rsaProv + " --container rsa --key " + (tmp / "rsa.key");
  const std::string storeAdd = "store-add --store MY";
  // Both header kinds must fail in import and in store-add alike.
  for (const std::string& headers : {cxtest::kEncryptedPemHeaders, cxtest::kOtherPemHeaders}) {
    SCOPED_TRACE(headers);
    WriteFile(tmp / "headers.crt", cxtest::WithPemHeaders(cert, headers));
    EXPECT_EQ(cxtest::AnswerWithoutTerminal(run(import, tmp / "headers.crt")), "answer 1");
    EXPECT_EQ(cxtest::AnswerWithoutTerminal(run(storeAdd, tmp / "headers.crt")), "answer 1");
  }
  // The same certificate without headers is accepted by both commands.
  EXPECT_EQ(cxtest::AnswerWithoutTerminal(run(import, tmp / "rsa.crt")), "answer 0");
  EXPECT_EQ(cxtest::AnswerWithoutTerminal(run(storeAdd, tmp / "rsa.crt")), "answer 0");
  // The store holds the one certificate taken, by openssl's SHA-1 of it.
  std::string sha1 = Shell("openssl x509 -noout -fingerprint -sha1 -in " + (tmp / "rsa.crt"));
  // openssl prints "SHA1 Fingerprint=AA:BB:..."; the text after '=' is kept and the colons and
  // trailing newline removed below.
  sha1 = sha1.substr(sha1.find('=') + 1);
  sha1.erase(std::remove_if(sha1.begin(), sha1.end(), [](char c) { return c == ':' || c == '\n'; }), sha1.end());
  int status = -1;
  // A single line is expected: the runs with headers added nothing, and only the plain certificate
  // is in MY.
  EXPECT_EQ(Shell(tool + " store-list --store MY", &status), sha1 + "\t\t\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace capitest
