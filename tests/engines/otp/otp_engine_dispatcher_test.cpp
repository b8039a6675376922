// The three one-time-password engine libraries as a host uses them: through
// the dispatcher cxhub2x.so, loaded at run time from the folder where the
// engine libraries were built next to it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ce_otp_host.h"
#include "cx_datatypes.h"
#include "cx_results.h"
#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "otp_test_util.h"

namespace {

// One list of hub entries serves two uses: CX_TEST_HUB expands it into Hub()'s members, and SetUp
// expands it into a non-null check for each one. An entry added here is therefore checked as well.
#define CX_HUB_ENTRIES(X)                                                                      \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(GetCurrentUserUID)           \
  X(SignData) X(VerifyData) X(VerifySignWOCheckValidity) X(GetMaxSignatureLength)              \
  X(GetCryptoErrorString) X(HashData) X(Import) X(ExportObject) X(GetMaxUIDLength)

CX_TEST_HUB(CX_HUB_ENTRIES)

struct TVariant {
  const char16_t* Type;
  const char* Library;
  const char16_t* Prefix;
};
// Each row holds the type name passed to InitCryptoEngine, the library's file name without ".so",
// and the prefix that GetCurrentUserUID puts in front of the "User ID".
constexpr TVariant kVariants[] = {{u"eToken Pass", "cx_epw2x", u"ETOKEN:"},
                                  {u"Password", "cx_pw2x", u"TANKEY:"},
                                  {u"SMS", "cx_sms2x", u"PHONE:"}};

class OtpThroughDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host script is global, so every test starts from a fresh one.
    otphost::Reset();
    // A null library means loading the dispatcher failed, and dlerror tells why.
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
#define CX_HUB_CHECK(name) ASSERT_NE(Hub().name, nullptr) << #name;
    CX_HUB_ENTRIES(CX_HUB_CHECK)
#undef CX_HUB_CHECK
  }

  // An engine of the type with "User ID" 79001234567, a key period that
  // covers today and the host's password callbacks.
  CxhubEngine* Open(const char16_t* type) {
    THub& h = Hub();
    CxhubEngine* e = h.InitCryptoEngine(type);
    // EXPECT is used because ASSERT cannot return from a function that returns a pointer. Callers
    // assert on the null result instead.
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    EXPECT_EQ(h.SetCryptoParamValue(e, 1, u"79001234567"), 0);
    EXPECT_EQ(h.SetCryptoParamValue(e, 5, u"01.01.2000"), 0);
    EXPECT_EQ(h.SetCryptoParamValue(e, 6, u"31.12.9999"), 0);
    EXPECT_EQ(h.Import(e, CX_IMPORT_CALLBACK_FUNCTION, 1,
                       reinterpret_cast<void*>(&otphost::GetPassword), 0),
              0);
    EXPECT_EQ(h.Import(e, CX_IMPORT_CALLBACK_FUNCTION, 2,
                       reinterpret_cast<void*>(&otphost::FreePassword), 0),
              0);
    EXPECT_EQ(h.Import(e, CX_IMPORT_CALLBACK_FUNCTION, 3,
                       reinterpret_cast<void*>(&otphost::InputPassword), 0),
              0);
    // Every opened engine is kept for TearDown, so it is released even when a test stops early.
    Opened.push_back(e);
    return e;
  }
  void TearDown() override {
    for (CxhubEngine* e : Opened) Hub().DoneCryptoEngine(e);
  }

  int32_t Sign(CxhubEngine* e, const std::string& data, std::string& sig) {
    // The buffer has GetMaxSignatureLength bytes. The signature is cut to the size that comes
    // back, or left empty on failure.
    std::string buf(size_t(Hub().GetMaxSignatureLength(e)), '\0');
    int32_t size = int32_t(buf.size());
    const int32_t res = Hub().SignData(e, data.data(), int32_t(data.size()), buf.data(), &size, nullptr);
    sig = res == 0 ? buf.substr(0, size_t(size)) : std::string();
    return res;
  }
  int32_t Verify(CxhubEngine* e, const std::string& data, const std::string& sig, bool validity,
                 std::u16string* uid = nullptr) {
    // Zero-filled, so a call that writes no UID leaves an empty string.
    char16_t buf[104] = {};
    const int32_t res =
        validity ? Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(),
                                    int32_t(sig.size()), buf)
                 : Hub().VerifySignWOCheckValidity(e, data.data(), int32_t(data.size()), sig.data(),
                                                   int32_t(sig.size()), buf);
    if (uid) *uid = buf;
    return res;
  }
  std::u16string ErrorText(CxhubEngine* e, int32_t code) {
    char16_t buf[255] = {};
    Hub().GetCryptoErrorString(e, code, buf);
    return buf;
  }

  std::vector<CxhubEngine*> Opened;
};

TEST_F(OtpThroughDispatcher, EachVariantSignsWithItsUidAndAllVerify) {
  struct Signed {
    std::u16string uid;
    std::string data;
    std::string sig;
    std::string cert;
  };
  std::vector<CxhubEngine*> engines;
  std::vector<Signed> signatures;
  for (const TVariant& v : kVariants) {
    CxhubEngine* e = Open(v.Type);
    ASSERT_NE(e, nullptr);
    engines.push_back(e);
    char16_t uid[104] = {};
    ASSERT_EQ(Hub().GetCurrentUserUID(e, uid), 0);
    EXPECT_EQ(std::u16string(uid), std::u16string(v.Prefix) + u"79001234567");

    // Reset after Open, so the counters cover only the signing. A different password per library
    // gives each signature its own key.
    otphost::Reset();
    otphost::Script().Psw = std::string("pw-") + v.Library;  // a key of its own
    Signed s;
    s.uid = uid;
    // The text has non-ASCII UTF-8 bytes between the "[]" marks, and the library name keeps the
    // three texts apart.
    s.data = "[]Платёж 100 руб.[]" + std::string(v.Library);
    ASSERT_EQ(Sign(e, s.data, s.sig), 0);
    EXPECT_EQ(otphost::Script().UID, s.uid);
    // A successful sign here never calls the free callback; the cancel test below shows a call
    // after a failed input.
    EXPECT_EQ(otphost::Script().FreeCalls, 0);
    int32_t size = 0;
    // The first export with a null buffer asks only for the length. The string is then resized
    // again to the size the second call reports.
    ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_CERTIFICATE_FROM_SIGN, s.sig.data(),
                                 int32_t(s.sig.size()), 0, nullptr, &size),
              0);
    s.cert.resize(size_t(size));
    ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_CERTIFICATE_FROM_SIGN, s.sig.data(),
                                 int32_t(s.sig.size()), 0, s.cert.data(), &size),
              0);
    s.cert.resize(size_t(size));
    signatures.push_back(s);
  }
  // A signature of any variant verifies in every variant: verification looks
  // at neither the sign type nor the UID's prefix.
  for (CxhubEngine* e : engines) {
    for (const Signed& s : signatures) {
      std::u16string uid;
      EXPECT_EQ(Verify(e, s.data, s.sig, false, &uid), 0);
      EXPECT_EQ(uid, s.uid);
      // With the validity check, verification fails with -17 until the certificate is in the
      // cache, and succeeds after the cache-only import.
      EXPECT_EQ(Verify(e, s.data, s.sig, true), -17);
      EXPECT_EQ(Hub().Import(e, CX_IMPORT_PK_BUFFER_CACHE_ONLY, 0, const_cast<char*>(s.cert.data()),
                             int32_t(s.cert.size())),
                0);
      EXPECT_EQ(Verify(e, s.data, s.sig, true), 0);

      std::string data = s.data;
      // Flips the low bit of the last byte of the data.
      data.back() ^= 1;
      EXPECT_EQ(Verify(e, data, s.sig, false), -14);
      std::string sig = s.sig;
      // The character 5 places from the end changes to "B" if it was "A" and to "A" otherwise, so
      // it always changes.
      sig[sig.size() - 5] = sig[sig.size() - 5] == 'A' ? 'B' : 'A';  // inside S
      EXPECT_EQ(Verify(e, s.data, sig, false), -14);
      sig = s.sig;
      // Skips the first 4 bytes, then the zero-terminated text that starts there and its
      // terminator, and flips a byte 2 further on.
      sig[4 + std::strlen(sig.c_str() + 4) + 1 + 2] ^= 1;  // inside the UID
      EXPECT_EQ(Verify(e, s.data, sig, false), -14);
    }
    // The text reads "Signature invalid: either the signed data or the signature is altered."
    EXPECT_EQ(ErrorText(e, -14),
              u"Подпись не верна: искажены либо подписываемые данные, либо подпись.");
  }
}

TEST_F(OtpThroughDispatcher, CancellingThePasswordFreesItOnce) {
  for (const TVariant& v : kVariants) {
    CxhubEngine* e = Open(v.Type);
    ASSERT_NE(e, nullptr);
    otphost::Reset();
    // With InputResult 1 the input callback fails before any password is written.
    otphost::Script().InputResult = 1;
    std::string sig;
    EXPECT_EQ(Sign(e, "data", sig), -10);
    // The password identifier taken by GetPassword is freed exactly once after the input is
    // cancelled. -10's text reads "Password entry cancelled by the user."
    EXPECT_EQ(otphost::Script().FreeCalls, 1);
    EXPECT_EQ(otphost::Script().InputCalls, 1);
    EXPECT_EQ(ErrorText(e, -10), u"Ввод пароля отменен пользователем.");
  }
}

// The signature size is only written: 0, or the smaller size of an earlier
// signature reused, still signs into a buffer of GetMaxSignatureLength bytes,
// and nothing is written behind that buffer.
TEST_F(OtpThroughDispatcher, SignatureSizeOnEntryIsNotTheBuffersRoom) {
  for (const TVariant& v : kVariants) {
    SCOPED_TRACE(v.Library);
    CxhubEngine* e = Open(v.Type);
    ASSERT_NE(e, nullptr);
    const int32_t max = Hub().GetMaxSignatureLength(e);
    ASSERT_EQ(max, 3072);
    // The 16 extra '#' bytes behind the room show any write past max bytes.
    std::vector<char> buf(size_t(max) + 16, '#');
    // A short text first, then a longer one reusing the first size.
    std::string shortData = "a", longData = "[]" + std::string(200, 'x') + "[]long";
    // A size of 0 on entry must still sign.
    int32_t size = 0;
    otphost::Reset();
    ASSERT_EQ(Hub().SignData(e, shortData.data(), 1, buf.data(), &size, nullptr), 0);
    ASSERT_GT(size, 0);
    ASSERT_LE(size, max);
    std::string first(buf.data(), size_t(size));
    EXPECT_EQ(Verify(e, shortData, first, false), 0);

    // Reuse the size with a longer UID: a new "User ID" makes the next
    // signature longer than the first.
    ASSERT_EQ(Hub().SetCryptoParamValue(e, 1, u"790012345670000000000"), 0);
    std::fill(buf.begin(), buf.end(), '#');
    const int32_t reused = size;
    otphost::Reset();
    ASSERT_EQ(Hub().SignData(e, longData.data(), int32_t(longData.size()), buf.data(), &size,
                             nullptr),
              0);
    EXPECT_GT(size, reused);
    EXPECT_LE(size, max);
    EXPECT_EQ(otphost::Script().InputCalls, 1);
    const std::string second(buf.data(), size_t(size));
    EXPECT_EQ(Verify(e, longData, second, false), 0);
    // Only the guard bytes, from max on, must still be '#'.
    for (size_t i = size_t(max); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << i;
  }
}

// A request bound to fail its argument or validity checks never reaches the
// host's password callbacks.
TEST_F(OtpThroughDispatcher, FailingRequestsNeverAskForThePassword) {
  struct TRow {
    const char* Name;
    int ParamNo;  // 0: no parameter change
    const char16_t* Value;
    bool NilSignature;
    TCxOtpResult Code;
  } rows[] = {
      {"no key period start", 5, u"", false, CX_OTP_NO_KEY_PERIOD},
      {"no key period end", 6, u"", false, CX_OTP_NO_KEY_PERIOD},
      {"period the wrong way round", 6, u"31.12.1999", false, CX_OTP_BAD_KEY_PERIOD},
      {"impossible date", 6, u"31.02.2030", false, CX_OTP_BAD_KEY_PERIOD},
      {"unknown sign version", 2, u"2", false, CX_OTP_UNKNOWN_SIGN_VERSION},
      {"unknown hash", 3, u"GOST R 34.11-2012", false, CX_OTP_UNKNOWN_HASH_ALG},
      {"unknown key algorithm", 4, u"RSA", false, CX_OTP_UNKNOWN_PKEY_ALG},
      {"nil signature buffer", 0, nullptr, true, CX_OTP_BAD_ARGUMENT},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    CxhubEngine* e = Open(u"Password");
    ASSERT_NE(e, nullptr);
    // With ParamNo 0 the parameters stay as Open set them, and only the nil buffer makes the
    // request fail.
    if (r.ParamNo) {
      ASSERT_EQ(Hub().SetCryptoParamValue(e, r.ParamNo, r.Value), 0);
    }
    otphost::Reset();
    std::string buf(3072, '\0');
    int32_t size = 3072;
    char data[] = "data";
    EXPECT_EQ(Hub().SignData(e, data, 4, r.NilSignature ? nullptr : buf.data(), &size, nullptr),
              r.Code);
    // All three counters must be zero: the request fails before the first callback.
    EXPECT_EQ(otphost::Script().GetCalls, 0);
    EXPECT_EQ(otphost::Script().InputCalls, 0);
    EXPECT_EQ(otphost::Script().FreeCalls, 0);
  }
}

TEST_F(OtpThroughDispatcher, ExceptionsInsideTheEngineGiveMinusTwo) {
  CxhubEngine* e = Open(u"SMS");
  ASSERT_NE(e, nullptr);
  // Parameter 2 is the sign version. "One" is not a number, so SignData fails through an exception
  // rather than with CX_OTP_UNKNOWN_SIGN_VERSION, the code that "2" gives.
  ASSERT_EQ(Hub().SetCryptoParamValue(e, 2, u"one"), 0);
  std::string sig;
  EXPECT_EQ(Sign(e, "data", sig), -2);
  const std::u16string prefix =
      u"Исключительная ситуация при выполнении библиотечной функции. TOTPEngine.SignData: ";
  // Only the prefix is compared, because the exception's own message follows it. The prefix reads
  // "Exception while executing a library function."
  EXPECT_EQ(ErrorText(e, -2).substr(0, prefix.size()), prefix);

  // What escapes the engine is caught by the library's exports: -2 for an
  // operation (a nil size argument counts as such a failure).
  char data[] = "data";
  char sigBuf[3072];
  // A nil size argument gives -2 in all three calls.
  EXPECT_EQ(Hub().SignData(e, data, 4, sigBuf, nullptr, nullptr), -2);
  EXPECT_EQ(Hub().HashData(e, data, 4, 0, sigBuf, nullptr), -2);
  EXPECT_EQ(Hub().ExportObject(e, CX_EXPORT_CERTIFICATE_FROM_SIGN, data, 4, 0, nullptr, nullptr),
            -2);
}

TEST_F(OtpThroughDispatcher, HashDataEqualsOpenSslGost94) {
  CxhubEngine* e = Open(u"Password");
  ASSERT_NE(e, nullptr);
  std::string random(1000, '\0');
  // A linear congruential generator that keeps the top 8 bits of each 32-bit state, so the bytes
  // are the same on every run.
  uint32_t x = 12345;
  for (char& c : random) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  const std::string inputs[] = {"", "abc", std::string(32, 'a'), std::string(33, 'b'), random,
                                "Suppose the original message has length = 50 bytes"};
  cxtest::TTempFolder dir{"cx_otp_test_"};
  std::vector<std::string> digests;
  std::vector<std::string> base64s;
  for (const std::string& in : inputs) {
    const std::filesystem::path file = dir / "m";
    otptest::WriteFile(file, in);
    std::vector<std::string> words = otptest::Split(otptest::RunCommand(
        "openssl dgst -engine gost -md_gost94 -r " + file.string() + " 2>/dev/null"));
    ASSERT_FALSE(words.empty());
    if (in.empty()) {
      // The GOST engine of OpenSSL finishes the empty message differently
      // from the standard; the published result for the CryptoPro
      // parameters stands in for it.
      words[0] = "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0";
    }
    digests.push_back(words[0]);
    std::string expected = words[0];
    // Format 2 writes 64 uppercase hex characters.
    for (char& c : expected) c = char(std::toupper(static_cast<unsigned char>(c)));

    std::string hex(64, '\0');
    int32_t size = 64;
    ASSERT_EQ(Hub().HashData(e, in.data(), uint32_t(in.size()), 2, hex.data(), &size), 0);
    EXPECT_EQ(size, 64);
    EXPECT_EQ(hex, expected) << in.size();

    std::string raw(32, '\0');
    size = 32;
    // Format 0 writes the 32 raw digest bytes, and format 1 writes 44 characters of base64.
    ASSERT_EQ(Hub().HashData(e, in.data(), uint32_t(in.size()), 0, raw.data(), &size), 0);
    EXPECT_EQ(otptest::ToHex(raw), words[0]);

    std::string b64(44, '\0');
    size = 44;
    ASSERT_EQ(Hub().HashData(e, in.data(), uint32_t(in.size()), 1, b64.data(), &size), 0);
    base64s.push_back(b64);
  }
  // The base64 form against Python's codec, all digests in one run.
  std::string cmd =
      "python3 -c 'import base64,sys\n"
      "for h in sys.argv[1:]: print(base64.b64encode(bytes.fromhex(h)).decode())'";
  for (const std::string& d : digests) cmd += " " + d;
  EXPECT_EQ(otptest::Split(otptest::RunCommand(cmd), '\n'), base64s);
}

// A nil buffer of size 0 is the empty message: its published hash, and no
// null pointer reaches a copy (the sanitizer build would abort on it).
TEST_F(OtpThroughDispatcher, HashDataOfNoData) {
  CxhubEngine* e = Open(u"Password");
  ASSERT_NE(e, nullptr);
  std::string hex(64, '\0');
  int32_t size = 64;
  // A null pointer with a length of 0 stands for the empty message.
  ASSERT_EQ(Hub().HashData(e, nullptr, 0, 2, hex.data(), &size), 0);
  EXPECT_EQ(size, 64);
  std::string lower = hex;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower, "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
}

TEST(OtpLibraries, ExportExactlyTheEngineInterface) {
  std::set<std::string> expected;
  // CX_SOURCE_DIR is the source root. Empty lines and lines starting with "#" are skipped.
  std::ifstream list(std::string(CX_SOURCE_DIR) + "/framework/engine_exports.txt");
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && line[0] != '#') expected.insert(line);
  // The list must hold 79 names, so an unreadable file fails here.
  ASSERT_EQ(expected.size(), 79u);
  for (const TVariant& v : kVariants) {
    const std::string path = std::string(CX_BIN_DIR) + "/" + v.Library + ".so";
    std::set<std::string> names;
    for (const std::string& line : otptest::Split(
             otptest::RunCommand("nm -D --defined-only " + path + " | awk '{print $3}'"), '\n'))
      names.insert(line);
    // The sets must be equal: the library exports no name missing from the list and lacks none on
    // it.
    EXPECT_EQ(names, expected) << v.Library;
  }
}

TEST(OtpLibraries, CheckCompatiblesAndEngineObjects) {
  for (const TVariant& v : kVariants) {
    // RTLD_LOCAL keeps each library's symbols out of the global lookup, so the three same-named
    // exports do not interfere.
    void* lib = dlopen((std::string(CX_BIN_DIR) + "/" + v.Library + ".so").c_str(),
                       RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto check = reinterpret_cast<int32_t (*)(const char16_t*)>(dlsym(lib, "CheckCompatibles"));
    auto create = reinterpret_cast<void* (*)(const char16_t*)>(dlsym(lib, "GetCryptObj"));
    auto done = reinterpret_cast<void (*)(void*)>(dlsym(lib, "DoneEngine"));
    ASSERT_TRUE(check && create && done);
    struct Row {
      const char16_t* type;
      int32_t answer;
    } rows[] = {{u"Ms Crypto API 2.0", 1}, {u"OpenSSL", 1},  {u"openssl", 0},
                {u"Password", 0},          {u"SMS", 0},      {u"eToken Pass", 0},
                {u"CryptoCom 32x", 0},     {u"", 0}};
    for (const Row& r : rows) EXPECT_EQ(check(r.type), r.answer) << v.Library;
    // Any name, also an empty one, gives a new engine object.
    for (const char16_t* name : {u"", u"anything", v.Type}) {
      void* engine = create(name);
      EXPECT_NE(engine, nullptr);
      done(engine);
    }
    // DoneEngine must also accept a null object.
    done(nullptr);
    dlclose(lib);
  }
}

}  // namespace
