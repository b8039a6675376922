// ccom.so loaded as the Crypto-COM engine loads it, checked against the
// openssl command line with the GOST engine and against published values.
#include <fstream>
#include <set>
#include <sstream>

#include "ccom_test_util.h"
#include "platform/platform.h"

extern "C" size_t ccom_header_check_key_size(void);

namespace ccomtest {
namespace {

// The size the C side reports must equal the C++ sizeof, and both must be 36 bytes, so a layout
// change on either side fails here.
TEST(CcomHeader, CompilesAsCWithTheSameRecord) {
  EXPECT_EQ(ccom_header_check_key_size(), sizeof(opaque_priv_key_t));
  EXPECT_EQ(sizeof(opaque_priv_key_t), 36u);
}

// Each test gets its own Library, which runs CADB_init when it loads and CADB_close before it
// unloads, plus its own temporary folder. Members are destroyed in reverse order, so tmp goes
// before lib is closed.
class Ccom : public ::testing::Test {
 protected:
  Library lib;
  cxtest::TTempFolder tmp;

  // Looks up ERR_get_last_error by name on every call and returns the code the library holds after
  // the most recent call into it.
  unsigned long Code() { return lib.Get<decltype(::ERR_get_last_error)>("ERR_get_last_error")(); }
};

// Keeps lines that start with prefix. An empty prefix matches every line, because rfind("", 0) is
// 0. With a prefix, the text after it is cut at the first ')', so "CCOM_UNSUPPORTED(X_foo)" gives
// "X_foo". Empty lines and lines starting with '#' or '/' are dropped. A file that cannot be
// opened gives an empty vector.
std::vector<std::string> ReadNames(const std::string& file, const std::string& prefix = "") {
  std::ifstream f(file);
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    line = line.substr(prefix.size());
    if (!prefix.empty()) line = line.substr(0, line.find(')'));
    if (!line.empty() && line[0] != '#' && line[0] != '/') names.push_back(line);
  }
  return names;
}

// The exported names; each must carry the library's own symbol version.
std::set<std::string> DynamicNames(const std::string& library) {
  // nm prints "address type name" per line. The name is taken after the last space. With no space,
  // rfind gives npos and npos + 1 wraps to 0, so the whole line is used.
  std::istringstream out(Shell("nm -D --defined-only " + library));
  std::set<std::string> names;
  for (std::string line; std::getline(out, line);) {
    std::string name = line.substr(line.rfind(' ') + 1);
    std::size_t at = name.find("@@");
    // Only the version definition may appear without "@@"; any other unversioned export fails the
    // expectation and is left out of the set.
    if (at == std::string::npos) {
      EXPECT_EQ(name, "CCOM_3") << library;  // the version definition itself
      continue;
    }
    // The set keeps the bare name, so callers compare plain entry-point names.
    EXPECT_EQ(name.substr(at), "@@CCOM_3") << library << ": " << name;
    names.insert(name.substr(0, at));
  }
  return names;
}

// True when some line of this process's memory map ends with the path, that is, when the file is
// mapped right now.
bool Mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0)
      return true;
  return false;
}

const std::string kSource = std::string(CX_SOURCE_DIR) + "/providers/ccom/";

TEST(CcomExports, EveryBoundNameAndBothSetterNames) {
  std::vector<std::string> expected = ReadNames(kSource + "ccom_exports.txt");
  // The assert stops the test early if the list changes length, so the exact size check below is
  // always made against this count.
  ASSERT_EQ(expected.size(), 172u);  // 169 bound names, the second setter name, CADB_init/close
  std::set<std::string> names = DynamicNames(LibraryPath());
  for (const auto& n : expected) EXPECT_TRUE(names.count(n)) << n;
  for (const char* n : {"CADB_init", "CADB_close", "CCOM_TokenSetPasswordCallback",
                        "ETOKEN_set_passwd_callback", "RAND_bytes"})
    EXPECT_TRUE(names.count(n)) << n;
  // Together with the loop above, this makes the exported set equal the list, as long as the list
  // holds no duplicates.
  EXPECT_EQ(names.size(), expected.size());  // nothing else leaves the library
  plat::FileVersion v{};
  ASSERT_TRUE(plat::ReadFileVersion(plat::Utf8ToUtf16(LibraryPath()), v));
  EXPECT_EQ(v.major * 1000 + v.minor * 100 + v.release * 10 + v.build, 3300);
}

// RAND_bytes is a libcrypto name too: libcrypto, loaded beside the library,
// must keep calling its own, and the library must unload completely.
TEST(CcomExports, LibcryptoKeepsItsOwnNamesAndTheLibraryUnloads) {
  {
    // The inner scope makes the destructor run CADB_close and unload before the mapping check at
    // the end.
    Library lib;
    ASSERT_TRUE(Mapped(LibraryPath()));
    auto* PSE_CTX_new = lib.Get<decltype(::PSE_CTX_new)>("PSE_CTX_new");
    auto* PSE_CTX_free = lib.Get<decltype(::PSE_CTX_free)>("PSE_CTX_free");
    PSE_CTX_free(PSE_CTX_new());  // loads and uses OpenSSL's GOST engine
  }
  // Once the scope ends, the library must be gone from the map, so nothing it loaded may keep it
  // pinned in memory.
  EXPECT_FALSE(Mapped(LibraryPath()));
}

// A host that ends without unloading its libraries: OpenSSL's exit handler
// has cleaned up before the library is told to close. Closing then must not
// touch OpenSSL any more.
TEST(CcomExports, CloseAfterOpenSslCleanedUpAtExit) {
  // OPENSSL_cleanup cannot be undone within a process, so the cleanup and the close run in a
  // child, and the parent only reads its exit status.
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // A raw dlopen is used instead of Library, so no destructor calls CADB_close at a moment the
    // child does not control.
    void* h = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    // Exit codes 2, 3 and 4 tell the setup failures apart. _exit skips atexit handlers, so the
    // only OpenSSL cleanup that happens is the explicit call below.
    if (!h) _exit(2);
    auto init = reinterpret_cast<int (*)()>(dlsym(h, "CADB_init"));
    auto close = reinterpret_cast<int (*)()>(dlsym(h, "CADB_close"));
    auto ctxNew = reinterpret_cast<decltype(::PSE_CTX_new)*>(dlsym(h, "PSE_CTX_new"));
    auto ctxFree = reinterpret_cast<decltype(::PSE_CTX_free)*>(dlsym(h, "PSE_CTX_free"));
    if (!init || !close || !ctxNew || !ctxFree || init() != 1) _exit(3);
    ctxFree(ctxNew());  // the GOST engine is loaded and in use
    // RTLD_NOLOAD returns a handle only if libcrypto.so.3 is already loaded. If it is not, there
    // is nothing to clean up, and the child exits with 4.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    auto cleanup = crypto ? reinterpret_cast<void (*)()>(dlsym(crypto, "OPENSSL_cleanup")) : nullptr;
    if (!cleanup) _exit(4);
    cleanup();  // what libcrypto's own exit handler does
    // Any crash here reaches the parent as a signal, which the next assertion reports.
    close();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Checks the built flavours: a 3.2 split into two libraries, two 3.3 builds that each lack some
// names, and one build with no version resource.
TEST(CcomExports, FlavoursForTheEngineTests) {
  std::vector<std::string> all = ReadNames(kSource + "ccom_exports.txt");
  // The two setter names are also counted as I/O below but are not in this list. So the core must
  // lack them, and because ioNames must equal this list exactly, ccomio must lack them too.
  const std::vector<std::string> io = {
      "PSE_CTX_new", "PSE_CTX_write", "PSE_CTX_read", "ERR_set_last_error",
      "ERR_get_last_error", "ERR_print_errors_file", "ERR_get_errors", "ERR_remove_state",
      "CCLIB_mem_free", "CCLIB_mem_clear_free", "CADB_write_file", "CADB_read_file",
      "CADB_file_exists", "CADB_is_dir", "CADB_access", "CADB_erase_file", "CADB_mkdir",
      "CADB_rmdir", "CADB_token_logout", "CADB_token_get_id", "CADB_token_get_label",
      "CADB_set_token_passwd_callback"};
  // 3.2: the I/O group in ccomio.so, the other names in ccom.so.
  std::set<std::string> core = DynamicNames(LibraryPath("ccom_flavours/v32/ccom.so"));
  std::set<std::string> ioNames = DynamicNames(LibraryPath("ccom_flavours/v32/ccomio.so"));
  EXPECT_EQ(ioNames, std::set<std::string>(io.begin(), io.end()));
  int inCore = 0;
  for (const auto& n : all) {
    bool isIo = std::find(io.begin(), io.end(), n) != io.end() ||
                n == "CCOM_TokenSetPasswordCallback" || n == "ETOKEN_set_passwd_callback";
    // Each listed name must be in the core exactly when it is not in the I/O group.
    EXPECT_EQ(core.count(n), isIo ? 0u : 1u) << n;
    inCore += isIo ? 0 : 1;
  }
  EXPECT_EQ(inCore, 147 + 2);
  plat::FileVersion v{};
  ASSERT_TRUE(plat::ReadFileVersion(plat::Utf8ToUtf16(LibraryPath("ccom_flavours/v32/ccom.so")), v));
  // Only major and minor are compared: 3.2 gives 3*10 + 2 = 32.
  EXPECT_EQ(v.major * 10 + v.minor, 32);

  std::set<std::string> noMandatory = DynamicNames(LibraryPath("ccom_flavours/no_mandatory/ccom.so"));
  // One name fewer than the full list, and that name must not be present.
  EXPECT_EQ(noMandatory.size(), all.size() - 1);
  EXPECT_FALSE(noMandatory.count("ECGOST_verify_final"));
  std::set<std::string> noOptional = DynamicNames(LibraryPath("ccom_flavours/no_optional/ccom.so"));
  // Five names fewer, and each of the five is checked as absent below.
  EXPECT_EQ(noOptional.size(), all.size() - 5);
  for (const char* n : {"GOSTH_file_digest", "CADB_rmdir", "CADB_token_logout",
                        "CADB_token_get_id", "CADB_token_get_label"})
    EXPECT_FALSE(noOptional.count(n)) << n;
  // Both incomplete flavours are 3.3: the engine looks for no ccomio beside them.
  for (const char* flavour : {"ccom_flavours/no_mandatory/ccom.so", "ccom_flavours/no_optional/ccom.so"}) {
    // Reset so a failed read cannot pass by leaving the previous flavour's fields in place.
    v = {};
    ASSERT_TRUE(plat::ReadFileVersion(plat::Utf8ToUtf16(LibraryPath(flavour)), v)) << flavour;
    EXPECT_EQ(v.major * 1000 + v.minor * 100 + v.release * 10 + v.build, 3300) << flavour;
  }
  // With no readable version, this flavour must still export the full name count.
  EXPECT_FALSE(plat::ReadFileVersion(
      plat::Utf8ToUtf16(LibraryPath("ccom_flavours/no_version/ccom.so")), v));
  EXPECT_EQ(DynamicNames(LibraryPath("ccom_flavours/no_version/ccom.so")).size(), all.size());
}

// Each name from the two .inc files is called with no arguments. It must return 0, set code 30 and
// leave the text "<name>: error 30" for ERR_get_errors.
TEST_F(Ccom, NamesNoCallerUsesFailWithCode30) {
  std::vector<std::string> names = ReadNames(kSource + "ccom_unsupported.inc", "CCOM_UNSUPPORTED(");
  std::vector<std::string> io = ReadNames(kSource + "ccom_unsupported_io.inc", "CCOM_UNSUPPORTED(");
  names.insert(names.end(), io.begin(), io.end());
  EXPECT_EQ(names.size(), 113u);
  CCOM_BIND(lib, ERR_get_errors);
  CCOM_BIND(lib, CCLIB_mem_free);
  for (const auto& n : names) {
    auto* f = lib.Get<int()>(n.c_str());
    EXPECT_EQ(f(), 0) << n;
    EXPECT_EQ(Code(), 30u) << n;
    // The error text comes from the library and is released with its own CCLIB_mem_free.
    char* text = ERR_get_errors();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), n + ": error 30");
    CCLIB_mem_free(text);
  }
}

// ---- GOST R 34.11-94 ----

TEST_F(Ccom, HashEqualsOpensslAndThePublishedValues) {
  CCOM_BIND(lib, GOSTH_new);
  CCOM_BIND(lib, GOSTH_free);
  CCOM_BIND(lib, GOSTH_hash_init);
  CCOM_BIND(lib, GOSTH_update);
  CCOM_BIND(lib, GOSTH_final);
  GOSTH_CTX* h = GOSTH_new();
  ASSERT_NE(h, nullptr);
  // Starts the context, then feeds data in pieces of at most piece bytes and reads the 32-byte
  // digest as hex. For empty data the loop does not run and only init and final are called.
  auto hash = [&](const Bytes& data, std::size_t piece) {
    EXPECT_EQ(GOSTH_hash_init(h, nullptr, 21), 1);
    for (std::size_t i = 0; i < data.size(); i += piece) {
      // The last piece is the remainder, so 33 bytes in pieces of 7 gives 7, 7, 7, 7, 5.
      int n = int(std::min(piece, data.size() - i));
      EXPECT_EQ(GOSTH_update(h, data.data() + i, n), n);
    }
    unsigned char d[32];
    EXPECT_EQ(GOSTH_final(h, d), 32);
    return Hex(d, 32);
  };
  // 31, 32 and 33 sit on either side of a 32-byte block, and the larger sizes span many blocks.
  for (std::size_t size : {1u, 31u, 32u, 33u, 1000u, 65536u}) {
    Bytes data = Pattern(size, unsigned(size));
    WriteFile(tmp / "m", data);
    std::string theirs = OpensslDigest("-md_gost94", tmp / "m");
    EXPECT_EQ(hash(data, size), theirs) << size;
    EXPECT_EQ(hash(data, 7), theirs) << size << " in pieces of 7";
    EXPECT_EQ(hash(data, 32), theirs) << size << " in pieces of 32";
  }
  std::string msg = "This is message, length=32 bytes";
  Bytes m(msg.begin(), msg.end());
  EXPECT_EQ(hash(m, 32), "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb");
  // The published value of the empty message (the OpenSSL engine answers
  // otherwise there).
  EXPECT_EQ(hash(Bytes(), 1), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  // Unknown parameters and a context used before its start.
  EXPECT_EQ(GOSTH_hash_init(h, nullptr, 22), 0);
  // Parameter value 22 is rejected with code 13.
  EXPECT_EQ(Code(), 13u);
  EXPECT_EQ(GOSTH_update(h, "x", 1), 0);
  // After the failed start, an update consumes nothing and sets code 1.
  EXPECT_EQ(Code(), 1u);
  GOSTH_free(h);
}

// ---- GOST 28147-89 ----

TEST_F(Ccom, CipherModesEqualOpensslEncAndDecryptBack) {
  CCOM_BIND(lib, GOSTE_new);
  CCOM_BIND(lib, GOSTE_free);
  CCOM_BIND(lib, GOSTE_init);
  CCOM_BIND(lib, GOSTE_update);
  Bytes key = Pattern(32, 77), iv = Pattern(8, 78);
  std::string hexKey = Hex(key), hexIv = Hex(iv);
  GOSTE_CTX* e = GOSTE_new();
  ASSERT_NE(e, nullptr);
  // GOSTE_init's mode numbers are paired with the openssl cipher names whose output they must
  // match.
  for (auto [mode, name] : {std::pair{1, "-gost89-cnt"}, std::pair{2, "-gost89"}}) {
    for (std::size_t size : {1u, 7u, 1001u, 5000u}) {
      Bytes plain = Pattern(size, unsigned(size + mode));
      WriteFile(tmp / "p", plain);
      // The engine's own default S-box for CFB is not CryptoPro-A: it is
      // named to the engine through its environment setting.
      Shell(std::string("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet "
                                "openssl enc -engine gost ") + name + " -K " + hexKey + " -iv " + hexIv +
          " -in " + tmp / "p" + " -out " + tmp / "c");
      // Because the output buffer is sized to the input, the comparison also requires openssl's
      // output to be the same length as the input.
      Bytes theirs = ReadFile(tmp / "c");
      // In one step and in uneven pieces.
      for (std::size_t piece : {size, std::size_t(13)}) {
        Bytes ours(size);
        // Starting again for each piece size resets the IV, so every run must give the same
        // ciphertext. Pieces of 13 cut across 8-byte blocks (8 + 5).
        ASSERT_EQ(GOSTE_init(e, mode, 1, key.data(), iv.data(), 31), 1);
        for (std::size_t i = 0; i < size; i += piece) {
          int n = int(std::min(piece, size - i));
          ASSERT_EQ(GOSTE_update(e, plain.data() + i, ours.data() + i, n), n);
        }
        EXPECT_EQ(Hex(ours), Hex(theirs)) << name << " " << size << " piece " << piece;
      }
      Bytes back(size);
      // Direction 0 decrypts openssl's ciphertext, which must return the original plaintext.
      ASSERT_EQ(GOSTE_init(e, mode, 0, key.data(), iv.data(), 31), 1);
      ASSERT_EQ(GOSTE_update(e, theirs.data(), back.data(), int(size)), int(size));
      EXPECT_EQ(back, plain) << name << " " << size;
    }
  }
  GOSTE_free(e);
}

TEST_F(Ccom, MacEqualsOpensslGostMac) {
  CCOM_BIND(lib, GOSTE_new);
  CCOM_BIND(lib, GOSTE_free);
  CCOM_BIND(lib, GOSTE_init);
  CCOM_BIND(lib, GOSTE_mac_update);
  CCOM_BIND(lib, GOSTE_mac_final);
  Bytes key = Pattern(32, 5);
  GOSTE_CTX* e = GOSTE_new();
  // 7, 8, 9 and 16 sit around the 8-byte block boundary.
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 32u, 1001u}) {
    Bytes data = Pattern(size, unsigned(size));
    WriteFile(tmp / "m", data);
    std::string theirs = OpensslDigest("-mac gost-mac -macopt hexkey:" + Hex(key), tmp / "m");
    // Whole, in halves, and byte by byte: a one-block message in parts
    // must still get the MAC of the whole message.
    for (std::size_t piece : {size, (size + 1) / 2, std::size_t(1)}) {
      // The MAC mode is started with a null IV.
      ASSERT_EQ(GOSTE_init(e, 3, 1, key.data(), nullptr, 31), 1);
      for (std::size_t i = 0; i < size; i += piece) {
        int n = int(std::min(piece, size - i));
        EXPECT_EQ(GOSTE_mac_update(e, data.data() + i, n), n);
      }
      unsigned char mac[32];
      // The MAC is 4 bytes: final writes 4 and returns 4 even though 32 bytes of room are given.
      EXPECT_EQ(GOSTE_mac_final(e, mac, 32), 4);
      EXPECT_EQ(Hex(mac, 4), theirs) << size << " in pieces of " << piece;
    }
  }
  unsigned char small[3];
  ASSERT_EQ(GOSTE_init(e, 3, 1, key.data(), nullptr, 31), 1);
  EXPECT_EQ(GOSTE_mac_final(e, small, 3), 0);  // room for 4 bytes needed
  EXPECT_EQ(Code(), 1u);
  GOSTE_free(e);
}

TEST_F(Ccom, UnknownModeAndParameters) {
  CCOM_BIND(lib, GOSTE_new);
  CCOM_BIND(lib, GOSTE_free);
  CCOM_BIND(lib, GOSTE_init);
  CCOM_BIND(lib, GOSTE_update);
  CCOM_BIND(lib, GOSTE_mac_final);
  CCOM_BIND(lib, ECGOST_DH_new);
  CCOM_BIND(lib, ECGOST_SIGN_new);
  CCOM_BIND(lib, ECGOST_SIGN_free);
  CCOM_BIND(lib, ECGOST_verify_init);
  Bytes key(32, 1);
  GOSTE_CTX* e = GOSTE_new();
  struct Case {
    int mode, sbox;
    unsigned long code;
  } cases[] = {{4, 31, 10}, {0, 31, 10}, {-1, 31, 10}, {1, 32, 13}, {3, 30, 13}};
  for (const auto& c : cases) {
    EXPECT_EQ(GOSTE_init(e, c.mode, 1, key.data(), nullptr, c.sbox), 0) << c.mode;
    EXPECT_EQ(Code(), c.code) << c.mode << " " << c.sbox;
  }
  // A context whose start failed does no work.
  unsigned char buf[8] = {};
  // The context was last started with a rejected value, so the update does nothing and sets code
  // 1.
  EXPECT_EQ(GOSTE_update(e, buf, buf, 8), 0);
  EXPECT_EQ(Code(), 1u);
  // MAC calls on a cipher context.
  ASSERT_EQ(GOSTE_init(e, 1, 1, key.data(), nullptr, 31), 1);
  // Asking a cipher context started in mode 1 for a MAC fails with code 10.
  EXPECT_EQ(GOSTE_mac_final(e, buf, 8), 0);
  EXPECT_EQ(Code(), 10u);
  GOSTE_free(e);

  // Value 12 is rejected on creation with code 13 and a null result.
  EXPECT_EQ(ECGOST_DH_new(12), nullptr);
  EXPECT_EQ(Code(), 13u);
  // Only the leading byte of the key is set. Both calls below must fail with code 13: one with 12
  // and 21, the other with 11 and 22.
  unsigned char pub[65] = {4};
  ECGOST_SIGN* s = ECGOST_SIGN_new();
  EXPECT_EQ(ECGOST_verify_init(s, 12, pub, 21, nullptr), 0);
  EXPECT_EQ(Code(), 13u);
  EXPECT_EQ(ECGOST_verify_init(s, 11, pub, 22, nullptr), 0);
  EXPECT_EQ(Code(), 13u);
  ECGOST_SIGN_free(s);
}

}  // namespace
}  // namespace ccomtest
