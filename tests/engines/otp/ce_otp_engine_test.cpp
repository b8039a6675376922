// The one-time-password engine class through its virtual interface, as the
// export layer calls it: parameters, password request through the host's
// callbacks, signature format and verification, certificate cache and
// validity with a clock the test sets, reports, hashes and error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../support/caller_buffer_check.h"
#include "DbugIntf.h"
#include "MIMECODE.h"
#include "ce_epass.h"
#include "ce_otp_host.h"
#include "ce_pass.h"
#include "ce_sms.h"
#include "cx_datatypes.h"
#include "otp_test_util.h"
#include "platform/platform.h"

using namespace otp;
namespace fs = std::filesystem;

namespace {

// ---- Clock ------------------------------------------------------------------

TDateTime gNow = 0;
TDateTime FakeNow() { return gNow; }

TDateTime At(int y, int m, int d, int hh = 12, int nn = 0, int ss = 0, int ms = 0) {
  return double(EncodeSysDate(y, m, d) - kSysDateOfDateTimeZero) +
         (hh * 3600000.0 + nn * 60000.0 + ss * 1000.0 + ms) / 86400000.0;
}

// ---- Debug log ----------------------------------------------------------------

std::vector<std::u16string>& Log() {
  static std::vector<std::u16string> lines;
  return lines;
}
void CX_STDCALL Collect(const char16_t* text) { Log().emplace_back(text ? text : u""); }

class OtpEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    otphost::Reset();
    Log().clear();
    SetCryptDebugCallBackProcImpl(&Collect);
    gNow = At(2030, 6, 15, 12, 34, 56, 789);
    FOldClock = SetUtcNowFunc(&FakeNow);
    Engine = Make<TPassEngine>();
  }
  void TearDown() override {
    SetUtcNowFunc(FOldClock);
    SetCryptDebugCallBackProcImpl(nullptr);
  }

  template <class T>
  std::unique_ptr<TOTPEngine> Make(const char16_t* userID = u"42", bool callbacks = true) {
    auto e = std::make_unique<T>();
    e->SetCryptoParamValue(1, userID);
    e->SetCryptoParamValue(5, u"01.01.2030");
    e->SetCryptoParamValue(6, u"31.12.2030");
    if (callbacks) Attach(*e);
    return e;
  }
  static void Attach(TOTPEngine& e) {
    EXPECT_EQ(
        e.Import(CX_IMPORT_CALLBACK_FUNCTION, 1, reinterpret_cast<void*>(&otphost::GetPassword), 0),
        0);
    EXPECT_EQ(e.Import(CX_IMPORT_CALLBACK_FUNCTION, 2,
                       reinterpret_cast<void*>(&otphost::FreePassword), 0),
              0);
    EXPECT_EQ(e.Import(CX_IMPORT_CALLBACK_FUNCTION, 3,
                       reinterpret_cast<void*>(&otphost::InputPassword), 0),
              0);
  }

  int32_t Sign(TOTPEngine& e, const std::string& data, std::string& sig) {
    std::vector<char> buf(size_t(e.GetMaxSignatureLength()));
    int32_t size = int32_t(buf.size());
    int32_t res = e.SignData(const_cast<char*>(data.data()), int32_t(data.size()), buf.data(), size,
                             nullptr);
    sig = res == 0 ? std::string(buf.data(), size_t(size)) : std::string();
    return res;
  }
  int32_t Verify(TOTPEngine& e, const std::string& data, const std::string& sig, bool validity,
                 std::u16string* uid = nullptr) {
    char16_t buf[104] = {};
    auto* d = const_cast<char*>(data.data());
    auto* s = const_cast<char*>(sig.data());
    int32_t res = validity ? e.VerifyData(d, int32_t(data.size()), s, int32_t(sig.size()), buf)
                           : e.VerifySignWOCheckValidity(d, int32_t(data.size()), s,
                                                         int32_t(sig.size()), buf);
    if (uid) *uid = buf;
    return res;
  }
  std::string CertOfSign(TOTPEngine& e, const std::string& sig) {
    int32_t size = 0;
    EXPECT_EQ(e.ExportObject(CX_EXPORT_CERTIFICATE_FROM_SIGN, const_cast<char*>(sig.data()),
                             int32_t(sig.size()), 0, nullptr, size),
              0);
    std::string text(size_t(size), '\0');
    EXPECT_EQ(e.ExportObject(CX_EXPORT_CERTIFICATE_FROM_SIGN, const_cast<char*>(sig.data()),
                             int32_t(sig.size()), 0, text.data(), size),
              0);
    text.resize(size_t(size));
    return text;
  }
  std::string CertOfPassword(TOTPEngine& e, const std::string& psw) {
    int32_t size = 0;
    auto* p = const_cast<char*>(psw.data());
    EXPECT_EQ(e.ExportObject(CX_EXPORT_OTP_CERTIFICATE, p, int32_t(psw.size()), 0, nullptr, size),
              0);
    std::string text(size_t(size), '\0');
    EXPECT_EQ(
        e.ExportObject(CX_EXPORT_OTP_CERTIFICATE, p, int32_t(psw.size()), 0, text.data(), size), 0);
    return text;
  }
  int32_t AddCert(TOTPEngine& e, const std::string& text) {
    return e.Import(CX_IMPORT_PK_BUFFER_CACHE_ONLY, 0, const_cast<char*>(text.data()),
                    int32_t(text.size()));
  }
  std::u16string ErrorText(TOTPEngine& e, int32_t code) {
    char16_t buf[255] = {};
    e.GetCryptoErrorString(code, buf);
    return buf;
  }
  std::u16string Report(TOTPEngine& e, const std::string& sig, int32_t flags) {
    int32_t chars = 0;
    auto* s = const_cast<char*>(sig.data());
    EXPECT_EQ(
        e.ExportObject(CX_EXPORT_OTP_SIGN_REPORT, s, int32_t(sig.size()), flags, nullptr, chars),
        0);
    std::u16string text(size_t(chars), u'\0');
    int32_t small = chars - 1;
    EXPECT_EQ(e.ExportObject(CX_EXPORT_OTP_SIGN_REPORT, s, int32_t(sig.size()), flags, text.data(),
                             small),
              -13);
    EXPECT_EQ(small, chars);
    EXPECT_EQ(e.ExportObject(CX_EXPORT_OTP_SIGN_REPORT, s, int32_t(sig.size()), flags, text.data(),
                             chars),
              0);
    EXPECT_EQ(chars, int32_t(text.size()));
    return text;
  }

  std::unique_ptr<TOTPEngine> Engine;
  TUtcNowFunc FOldClock = nullptr;
};

// Offsets of the fields of a signature made with UID "TANKEY:42" and the
// password identifier "ID-0001".
constexpr size_t kTypeOff = 4;                  // "TANKEY\0"
constexpr size_t kUidOff = kTypeOff + 7;        // 9 characters + 2-byte zero
constexpr size_t kPswIdOff = kUidOff + 20;      // "ID-0001\0"
constexpr size_t kTimeOff = kPswIdOff + 8;      // 8-byte double
constexpr size_t kHashOff = kTimeOff + 8;       // "GOST R 34.11-94\0"
[[maybe_unused]] constexpr size_t kCertOff = kHashOff + 16;  // the certificate

// ---- Parameters and identifiers ------------------------------------------------------

TEST_F(OtpEngine, ParametersAndTheirDescriptions) {
  struct Row {
    int n;
    const char16_t* name;
    const char16_t* def;
    int type;
    const char16_t* info;
  } rows[] = {{1, u"User ID", u"", 4, u"104"},
              {2, u"Sign version", u"1", 7, u"1"},
              {3, u"Hash algorithm", u"GOST R 34.11-94", 7, u"GOST R 34.11-94"},
              {4, u"Public key algorithm", u"GOST R 34.10-94", 7, u"GOST R 34.10-94"},
              {5, u"Key gen - Not before", u"", 4, u"10"},
              {6, u"Key gen - Not after", u"", 4, u"10"}};
  TPassEngine fresh;
  ASSERT_EQ(fresh.GetCryptoParamNumber(), 6);
  for (const Row& r : rows) {
    char16_t name[255], value[1024], info[64];
    fresh.GetCryptoParamName(r.n, name);
    fresh.GetCryptoParamValue(r.n, value);
    EXPECT_EQ(std::u16string(name), r.name);
    EXPECT_EQ(std::u16string(value), r.def);
    int32_t type = 0, len = 64;
    EXPECT_EQ(fresh.GetParamInfo(r.n, type, info, len), 0);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(std::u16string(info), r.info);
    EXPECT_EQ(len, int32_t(std::u16string(r.info).size()) + 1);
  }
  int32_t type = 0, len = 2;
  char16_t small[2] = {u'x', u'y'};
  EXPECT_EQ(fresh.GetParamInfo(1, type, small, len), -13);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(small[0], u'x');
  len = 0;
  EXPECT_EQ(fresh.GetParamInfo(1, type, nullptr, len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(fresh.GetParamInfo(7, type, nullptr, len), -19);
  EXPECT_EQ(fresh.GetParamInfo(0, type, nullptr, len), -19);
}

TEST_F(OtpEngine, LimitsAndUnsupportedOperations) {
  TOTPEngine& e = *Engine;
  EXPECT_EQ(e.GetMaxSignatureLength(), 3072);
  EXPECT_EQ(e.GetMaxUIDLength(), 104);
  EXPECT_EQ(e.GetMaxSignAddition(), 3076);
  EXPECT_EQ(e.GetMaxReportSize(), 2048);
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 2048);
  EXPECT_EQ(e.GetMaxAdditionEx(u"x"), -1);
  EXPECT_EQ(e.GetMaxErrorStringLength(), 255);

  char buf[16] = {};
  char16_t wbuf[16] = {};
  int32_t size = 16;
  CxBool32 match = 0;
  EXPECT_EQ(e.EncodeData(buf, size, u"x"), -3);
  EXPECT_EQ(e.DecodeData(buf, size, u"x"), -3);
  EXPECT_EQ(e.GetEncodeUIDBySignUID(u"x", wbuf), -3);
  EXPECT_EQ(e.IncludePublicKey(u"x"), -3);
  EXPECT_EQ(e.IncludePublicEncodeKey(u"x"), -3);
  EXPECT_EQ(e.GenerateNewSSK(), -3);
  EXPECT_EQ(e.GenerateNewSEK(), -3);
  EXPECT_EQ(e.RemoteGenerateStart(buf), -3);
  EXPECT_EQ(e.RemoteGenerateFinish(buf), -3);
  EXPECT_EQ(e.IncludePublicKeyTransfer(buf), -3);
  EXPECT_EQ(e.GetPublicKeyTransfer(u"x", buf), -3);
  EXPECT_EQ(e.AddSign(buf, size, u"x"), -3);
  char16_t signer[4] = u"x";
  EXPECT_EQ(e.RemoveSignature(buf, size, signer), -3);
  EXPECT_EQ(e.GetReport(u"x", wbuf), -3);
  EXPECT_EQ(e.CertAndRequestTransferMatch(buf, buf, match), -3);
  EXPECT_EQ(e.Import(CX_IMPORT_CA_KEY_BUFFER_CACHE_ONLY, 0, buf, 4), -3);
  EXPECT_EQ(e.Import(CX_IMPORT_SELF_PK_BUFFER_CACHE_ONLY, 0, buf, 4), -3);
  // The key-presence flags: a 4-byte 1.
  for (int type : {12, 13}) {
    int32_t flag = 0, n = 0;
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, nullptr, n), 0);
    EXPECT_EQ(n, 4);
    n = 3;
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, &flag, n), -13);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, &flag, n), 0);
    EXPECT_EQ(flag, 1);
  }
}

TEST_F(OtpEngine, UidsCarryTheVariantsPrefix) {
  std::unique_ptr<TOTPEngine> engines[] = {Make<TEPassEngine>(u"79001234567"),
                                           Make<TPassEngine>(u"79001234567"),
                                           Make<TSMSEngine>(u"79001234567")};
  const char16_t* expected[] = {u"ETOKEN:79001234567", u"TANKEY:79001234567",
                                u"PHONE:79001234567"};
  for (int i = 0; i < 3; ++i) {
    TOTPEngine& e = *engines[i];
    char16_t uid[104] = {};
    EXPECT_EQ(e.GetCurrentUID(uid), 0);
    EXPECT_EQ(std::u16string(uid), expected[i]);
    char16_t checked[104] = {};
    int32_t n = 0;
    EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, nullptr, n), 0);
    EXPECT_EQ(n, 208);
    n = 100;
    EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, checked, n), -13);
    EXPECT_EQ(n, 208);
    EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, checked, n), 0);
    EXPECT_EQ(std::u16string(checked), expected[i]);
    EXPECT_EQ(n, int32_t(std::u16string(expected[i]).size() * 2));

    char transfer[] = "555";
    char16_t fromTransfer[104] = {};
    EXPECT_EQ(e.GetUIDByPublicKeyTransfer(transfer, fromTransfer), 0);
    EXPECT_EQ(std::u16string(fromTransfer), std::u16string(expected[i]).substr(0, i == 2 ? 6 : 7) + u"555");
    char16_t report[2048] = {};
    EXPECT_EQ(e.GetReportByTransfer(transfer, report), 0);
    EXPECT_EQ(std::u16string(report), u"UID=" + std::u16string(fromTransfer));
  }
  // An empty "User ID".
  auto anonymous = Make<TPassEngine>(u"");
  char16_t uid[104] = {u'x'};
  EXPECT_EQ(anonymous->GetCurrentUID(uid), -22);
  EXPECT_EQ(ErrorText(*anonymous, -22), u"Не задан идентификатор.");
  // A transfer whose UID would not fit: nothing written.
  std::string longTransfer(60, '7');
  char16_t out[104] = {u'x', 0};
  EXPECT_EQ(Engine->GetUIDByPublicKeyTransfer(longTransfer.data(), out), -13);
  EXPECT_EQ(out[0], u'x');
  char empty[] = "";
  EXPECT_EQ(Engine->GetUIDByPublicKeyTransfer(empty, out), -13);
  EXPECT_EQ(Engine->GetUIDByPublicKeyTransfer(nullptr, out), -13);
  // A "User ID" whose UID does not fit the interface's UID buffer.
  auto tooLong = Make<TPassEngine>(std::u16string(100, u'9').c_str());
  EXPECT_EQ(tooLong->GetCurrentUID(uid), -13);
  std::string sig;
  EXPECT_EQ(Sign(*tooLong, "data", sig), -13);
  EXPECT_EQ(otphost::Script().GetCalls, 0);
}

TEST_F(OtpEngine, PublicKeyTransferIsTheUserIdentifier) {
  std::unique_ptr<TOTPEngine> engines[] = {Make<TEPassEngine>(u"100"), Make<TPassEngine>(u"100"),
                                           Make<TSMSEngine>(u"100")};
  const char* expected[] = {"100", "200", "200"};  // the eToken variant ignores the new UID
  for (int i = 0; i < 3; ++i) {
    char transfer[2048] = {};
    int32_t step = 0;
    EXPECT_EQ(engines[i]->RemoteGenerateStartEx(u"200", transfer, step), 0);
    EXPECT_STREQ(transfer, expected[i]);
    EXPECT_EQ(step, 1);
    step = 0;
    EXPECT_EQ(engines[i]->RemoteGenerateStartEx(u"", transfer, step), 0);
    EXPECT_STREQ(transfer, "100");
    step = 0;
    EXPECT_EQ(engines[i]->RemoteGenerateFinishEx(transfer, step), 0);
    EXPECT_EQ(step, 1);
    // The transfer's content, without terminator.
    char content[8] = {};
    int32_t n = 0;
    EXPECT_EQ(engines[i]->ExportObject(6, transfer, 0, 0, nullptr, n), 0);
    EXPECT_EQ(n, 3);
    n = 2;
    EXPECT_EQ(engines[i]->ExportObject(6, transfer, 0, 0, content, n), -13);
    n = 8;
    EXPECT_EQ(engines[i]->ExportObject(6, transfer, 0, 0, content, n), 0);
    EXPECT_EQ(std::string(content, 3), "100");
  }
  char transfer[2048];
  int32_t step = 0;
  EXPECT_EQ(Engine->RemoteGenerateStartEx(std::u16string(2048, u'1').c_str(), transfer, step), -13);
  EXPECT_EQ(step, 0);
}

// ---- Signing, verification and the certificate cache ------------------------------------

TEST_F(OtpEngine, SignsVerifiesAndNeedsTheCachedKeyForValidity) {
  TOTPEngine& e = *Engine;
  const std::string data = "payment order 1";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  const otphost::TScript& host = otphost::Script();
  EXPECT_EQ(host.Version, 1);
  EXPECT_EQ(host.OtpType, "TANKEY");
  EXPECT_EQ(host.UID, u"TANKEY:42");
  EXPECT_TRUE(host.EngineSet);
  EXPECT_EQ(host.GetCalls, 1);
  EXPECT_EQ(host.InputCalls, 1);
  EXPECT_EQ(host.FreeCalls, 0);
  EXPECT_LE(sig.size(), 3072u);

  std::u16string uid;
  EXPECT_EQ(Verify(e, data, sig, false, &uid), 0);
  EXPECT_EQ(uid, u"TANKEY:42");
  EXPECT_EQ(Verify(e, data, sig, true), -17);  // empty cache
  // The certificate of the signature and that of the password are the same.
  const std::string cert = CertOfSign(e, sig);
  EXPECT_EQ(cert, CertOfPassword(e, host.Psw));
  EXPECT_EQ(AddCert(e, cert), 0);
  EXPECT_EQ(Verify(e, data, sig, true), 0);
  // Duplicates are kept; ClearCash empties the cache.
  EXPECT_EQ(AddCert(e, cert + std::string(1, '\0')), 0);
  EXPECT_EQ(static_cast<TOTPEngine&>(e).CertificateCount(), 2u);
  e.ResetAllKeys();
  EXPECT_EQ(e.CertificateCount(), 0u);
  EXPECT_EQ(Verify(e, data, sig, true), -17);

  // A key of another password is no match.
  EXPECT_EQ(AddCert(e, CertOfPassword(e, "271828")), 0);
  EXPECT_EQ(Verify(e, data, sig, true), -17);

  // Each signature has a fresh nonce.
  std::string again;
  ASSERT_EQ(Sign(e, data, again), 0);
  EXPECT_NE(again, sig);
  EXPECT_EQ(Verify(e, data, again, false), 0);
}

TEST_F(OtpEngine, CertificateValidityFollowsTheClock) {
  TOTPEngine& e = *Engine;
  const std::string data = "statement";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  ASSERT_EQ(AddCert(e, CertOfSign(e, sig)), 0);
  struct Row {
    TDateTime now;
    int32_t code;
  } rows[] = {{At(2029, 12, 31, 23, 59, 59), -18}, {At(2030, 1, 1, 0, 0, 0), 0},
              {At(2030, 6, 15), 0},                {At(2030, 12, 31, 23, 59, 59), 0},
              {At(2031, 1, 1, 0, 0, 0), -18},      {At(2045, 3, 1), -18}};
  for (const Row& r : rows) {
    gNow = r.now;
    EXPECT_EQ(Verify(e, data, sig, true), r.code) << r.now;
    EXPECT_EQ(Verify(e, data, sig, false), 0) << r.now;
  }
  EXPECT_EQ(ErrorText(e, -18),
            u"Подпись не подтверждена: истек срок действия открытого ключа подписанта.");
}

TEST_F(OtpEngine, ExpiredPeriodOnEitherSideFailsValidity) {
  // The cached certificate of the same key with a period that has ended:
  // the signature's own period does not make it valid.
  auto bank = Make<TPassEngine>(u"42");
  bank->SetCryptoParamValue(5, u"01.01.2020");
  bank->SetCryptoParamValue(6, u"31.12.2020");
  const std::string oldCert = CertOfPassword(*bank, otphost::Script().Psw);
  TOTPEngine& e = *Engine;
  std::string sig;
  ASSERT_EQ(Sign(e, "data", sig), 0);
  ASSERT_EQ(AddCert(e, oldCert), 0);
  EXPECT_EQ(Verify(e, "data", sig, true), -18);

  // The signature's period has ended while the cached one still runs.
  auto signer = Make<TPassEngine>(u"42");
  signer->SetCryptoParamValue(5, u"01.01.2020");
  signer->SetCryptoParamValue(6, u"31.12.2020");
  std::string oldSig;
  ASSERT_EQ(Sign(*signer, "data", oldSig), 0);
  e.ResetAllKeys();
  ASSERT_EQ(AddCert(e, CertOfSign(e, sig)), 0);
  EXPECT_EQ(Verify(e, "data", oldSig, true), -18);
  EXPECT_EQ(Verify(e, "data", oldSig, false), 0);
}

TEST_F(OtpEngine, ChangedFieldsAreRejected) {
  TOTPEngine& e = *Engine;
  const std::string data = "transfer 500 RUB";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  ASSERT_EQ(sig.substr(kTypeOff, 7), std::string("TANKEY\0", 7));
  ASSERT_EQ(sig.substr(kPswIdOff, 8), std::string("ID-0001\0", 8));
  ASSERT_EQ(sig.substr(kHashOff, 16), std::string("GOST R 34.11-94\0", 16));

  auto flip = [&](size_t pos) {
    std::string s = sig;
    s[pos] = char(s[pos] ^ 0x01);
    return s;
  };
  auto replaced = [&](size_t pos, const std::string& with) {
    std::string s = sig;
    s.replace(pos, with.size(), with);
    return s;
  };
  std::string data2 = data;
  data2[3] ^= 0x20;
  EXPECT_EQ(Verify(e, data2, sig, false), -14);
  EXPECT_EQ(Verify(e, data + "x", sig, false), -14);
  struct Row {
    const char* what;
    std::string sig;
    int32_t code;
  } rows[] = {
      {"UID", flip(kUidOff + 2), -14},
      {"password id", flip(kPswIdOff + 3), -14},
      {"sign time", flip(kTimeOff), -14},
      {"hash algorithm", replaced(kHashOff + 14, "5"), -15},
      {"sign type", replaced(kTypeOff, "SMSKEY"), 0},
      {"version", replaced(0, std::string("\2\0\0\0", 4)), -4},
      {"truncated in S", sig.substr(0, sig.size() - 3), -12},
      {"truncated after R", sig.substr(0, sig.rfind('\0', sig.size() - 2) + 1), -12},
      {"R of one character", [&] {
         std::string s = sig;
         const size_t sEnd = s.size() - 1;
         const size_t rEnd = s.rfind('\0', sEnd - 1);
         const size_t rBegin = s.rfind('\0', rEnd - 1) + 1;
         s.replace(rBegin, rEnd - rBegin, "A");
         return s;
       }(), -2},
  };
  for (const Row& r : rows) EXPECT_EQ(Verify(e, data, r.sig, false), r.code) << r.what;
  // Bytes after the last field are ignored.
  EXPECT_EQ(Verify(e, data, sig + "trailing", false), 0);
  EXPECT_EQ(ErrorText(e, -14), u"Подпись не верна: искажены либо подписываемые данные, либо подпись.");
  // Nil arguments.
  EXPECT_EQ(e.VerifyData(const_cast<char*>(data.data()), int32_t(data.size()), sig.data(),
                         int32_t(sig.size()), nullptr),
            -13);
  char16_t uid[104];
  EXPECT_EQ(e.VerifyData(const_cast<char*>(data.data()), int32_t(data.size()), nullptr, 0, uid), -13);
}

TEST_F(OtpEngine, SignatureBufferAndKeyPeriodErrors) {
  TOTPEngine& e = *Engine;
  char buf[3072];
  // The size is only written: a small value on entry does not limit the
  // buffer of GetMaxSignatureLength bytes.
  int32_t size = 10;
  char data[] = "abc";
  EXPECT_EQ(e.SignData(data, 3, buf, size, nullptr), 0);
  EXPECT_GT(size, 10);
  EXPECT_LE(size, 3072);
  size = 3072;
  EXPECT_EQ(e.SignData(data, 3, buf, size, nullptr), 0);
  EXPECT_LE(size, 3072);
  size = 3072;
  EXPECT_EQ(e.SignData(data, 3, nullptr, size, nullptr), -13);

  struct Row {
    const char16_t* from;
    const char16_t* to;
    int32_t code;
  } rows[] = {{u"", u"31.12.2030", -23},         {u"01.01.2030", u"", -23},
              {u"02.01.2030", u"01.01.2030", -24}, {u"31.02.2030", u"31.12.2030", -24},
              {u"01.01.2030", u"01.01.2030", 0}};
  for (const Row& r : rows) {
    otphost::Reset();
    e.SetCryptoParamValue(5, r.from);
    e.SetCryptoParamValue(6, r.to);
    std::string sig;
    EXPECT_EQ(Sign(e, "x", sig), r.code) << plat::Utf16ToUtf8(r.from) << ".." << plat::Utf16ToUtf8(r.to);
    // The period is tested before the password is asked for: a bad period
    // never spends the user's one-time password.
    EXPECT_EQ(otphost::Script().GetCalls, r.code == 0 ? 1 : 0);
    EXPECT_EQ(otphost::Script().InputCalls, r.code == 0 ? 1 : 0);
  }
  EXPECT_EQ(ErrorText(e, -23), u"Не задан срок действия пароля.");
  EXPECT_EQ(ErrorText(e, -24), u"Срок действия пароля задан некорректно.");

  // Parameters that the signature cannot carry.
  struct ParamRow {
    int n;
    const char16_t* value;
    int32_t code;
  } params[] = {{2, u"2", -4}, {3, u"GOST R 34.11-2012", -15}, {4, u"RSA", -16}};
  for (const ParamRow& p : params) {
    auto fresh = Make<TPassEngine>();
    fresh->SetCryptoParamValue(p.n, p.value);
    otphost::Reset();
    std::string sig;
    EXPECT_EQ(Sign(*fresh, "x", sig), p.code);
    EXPECT_EQ(otphost::Script().GetCalls, 0);
  }
}

TEST_F(OtpEngine, ExceptionsGiveMinusTwoWithTheirText) {
  TOTPEngine& e = *Engine;
  e.SetCryptoParamValue(2, u"abc");
  std::string sig;
  EXPECT_EQ(Sign(e, "x", sig), -2);
  EXPECT_EQ(ErrorText(e, -2),
            u"Исключительная ситуация при выполнении библиотечной функции. "
            u"TOTPEngine.SignData: EConvertError: 'abc' is not a valid integer value");
  EXPECT_EQ(ErrorText(e, -3), u"Библиотечная функция не поддерживается.");
  EXPECT_EQ(ErrorText(e, 1), u"");
  EXPECT_EQ(ErrorText(e, -26), u"");
  e.GetCryptoErrorString(-2, nullptr);  // nothing happens
  // The error text is cut to the engine's limit.
  char16_t buf[300];
  std::fill(std::begin(buf), std::end(buf), u'#');
  e.GetCryptoErrorString(-2, buf);
  EXPECT_LE(std::u16string(buf).size(), 254u);
}

// ---- Password request ------------------------------------------------------------------

TEST_F(OtpEngine, PasswordRequestOutcomes) {
  struct Row {
    const char* what;
    int32_t getResult;
    std::string pswID;
    int32_t inputResult;
    std::string psw;
    int32_t code;
    int inputCalls;
    int freeCalls;
  } rows[] = {
      {"success", 0, "ID-7", 0, "123456", 0, 1, 0},
      {"get fails", 5, "ID-7", 0, "123456", -7, 0, 0},
      {"no identifier", 0, "", 0, "123456", -8, 0, 0},
      {"cancelled", 0, "ID-7", 1, "123456", -10, 1, 1},
      {"input fails", 0, "ID-7", 2, "123456", -9, 1, 0},
      {"no password", 0, "ID-7", 0, "", -11, 1, 0},
  };
  for (const Row& r : rows) {
    otphost::Reset();
    otphost::TScript& s = otphost::Script();
    s.GetResult = r.getResult;
    s.PswID = r.pswID;
    s.InputResult = r.inputResult;
    s.Psw = r.psw;
    s.ErrorText = u"Сервер недоступен";
    std::string sig;
    EXPECT_EQ(Sign(*Engine, "data", sig), r.code) << r.what;
    EXPECT_EQ(s.GetCalls, 1) << r.what;
    EXPECT_EQ(s.InputCalls, r.inputCalls) << r.what;
    EXPECT_EQ(s.FreeCalls, r.freeCalls) << r.what;
    // The texts of the last request's errors carry the host's error text.
    if (r.code == -7) {
      EXPECT_EQ(ErrorText(*Engine, -7), u"Ошибка #5 запроса пароля. Сервер недоступен");
    }
    if (r.code == -9) {
      EXPECT_EQ(ErrorText(*Engine, -9), u"Ошибка ввода пароля. Сервер недоступен");
    }
  }
  EXPECT_EQ(ErrorText(*Engine, -10), u"Ввод пароля отменен пользователем.");
  EXPECT_EQ(Engine->LastInputPasswordCode(), 0);  // the last request succeeded up to the password

  // Without the three callbacks the host is not asked at all.
  auto bare = Make<TPassEngine>(u"42", false);
  otphost::Reset();
  std::string sig;
  EXPECT_EQ(Sign(*bare, "data", sig), -6);
  EXPECT_EQ(bare->Import(CX_IMPORT_CALLBACK_FUNCTION, 1,
                         reinterpret_cast<void*>(&otphost::GetPassword), 0),
            0);
  EXPECT_EQ(bare->Import(CX_IMPORT_CALLBACK_FUNCTION, 3,
                         reinterpret_cast<void*>(&otphost::InputPassword), 0),
            0);
  EXPECT_EQ(bare->Import(CX_IMPORT_CALLBACK_FUNCTION, 9, nullptr, 0), 0);  // ignored
  EXPECT_EQ(Sign(*bare, "data", sig), -6);
  EXPECT_EQ(otphost::Script().GetCalls, 0);
  EXPECT_EQ(ErrorText(*bare, -6), u"Не задан(ы) callback(-и) для получения/ввода пароля.");

  // An identifier and a password that fill their fields without a zero are
  // read up to the field's end.
  otphost::Reset();
  otphost::Script().PswID = std::string(200, 'I');
  otphost::Script().Psw = std::string(50, '7');
  ASSERT_EQ(Sign(*Engine, "data", sig), 0);
  EXPECT_NE(sig.find(std::string(128, 'I') + '\0'), std::string::npos);
  EXPECT_EQ(sig.find(std::string(129, 'I')), std::string::npos);
  EXPECT_EQ(AddCert(*Engine, CertOfPassword(*Engine, std::string(34, '7'))), 0);
  EXPECT_EQ(Verify(*Engine, "data", sig, true), 0);
}

TEST_F(OtpEngine, CheckCallbackHandsTheCertificateToTheHost) {
  otphost::TScript& s = otphost::Script();
  s.CallCheck = true;
  std::string sig;
  // No CheckPassword callback: the check answers 0.
  ASSERT_EQ(Sign(*Engine, "data", sig), 0);
  EXPECT_EQ(s.CheckCallbackAnswer, 0);
  EXPECT_EQ(s.CheckCalls, 0);

  ASSERT_EQ(Engine->Import(CX_IMPORT_CALLBACK_FUNCTION, 4,
                           reinterpret_cast<void*>(&otphost::CheckPassword), 0),
            0);
  otphost::Reset();
  otphost::Script().CallCheck = true;
  otphost::Script().CheckResult = 7;
  ASSERT_EQ(Sign(*Engine, "data", sig), 0);
  EXPECT_EQ(otphost::Script().CheckCalls, 1);
  EXPECT_EQ(otphost::Script().CheckCallbackAnswer, 7);
  EXPECT_EQ(otphost::Script().CertAtCheck, CertOfPassword(*Engine, otphost::Script().Psw));

  bool sawResult = false;
  for (const std::u16string& line : Log()) {
    if (line == u"otpCheckPasswordCallBack - CheckPassword result=7") sawResult = true;
    // The password never reaches the log.
    EXPECT_EQ(line.find(u"314159"), std::u16string::npos) << plat::Utf16ToUtf8(line);
  }
  EXPECT_TRUE(sawResult);

  // A check without a usable "User ID" answers 0 and logs the error.
  auto anonymous = Make<TPassEngine>(u"");
  ASSERT_EQ(anonymous->Import(CX_IMPORT_CALLBACK_FUNCTION, 4,
                              reinterpret_cast<void*>(&otphost::CheckPassword), 0),
            0);
  otphost::Reset();
  otphost::Script().CallCheck = true;
  otphost::Script().CheckResult = 7;
  Log().clear();
  ASSERT_EQ(Sign(*anonymous, "data", sig), 0);
  EXPECT_EQ(otphost::Script().CheckCallbackAnswer, 0);
  EXPECT_EQ(otphost::Script().CheckCalls, 0);
  bool sawError = false;
  for (const std::u16string& line : Log())
    if (line == u"otpCheckPasswordCallBack - GenerateCertificate error -22: Не задан идентификатор.")
      sawError = true;
  EXPECT_TRUE(sawError);
}

TEST_F(OtpEngine, DisplayTextShownToTheUser) {
  struct Row {
    std::string data;
    std::u16string atGet;
    std::u16string atInput;
  } rows[] = {
      {"[]Pay 100[]rest", u"Pay 100", u"Pay 100"},
      {"[][]abc", u"[][]abc", u"[][]abc"},
      {"[]abc", u"[]abc", u"[]abc"},
      {"[]a[]", u"a", u"a"},
      {"[]<?encoding=\"UTF-8\"?>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82[]x", u"Привет",
       u"Привет"},
      {"[]<?ENCODING=\"utf-8\"?>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82[]x", u"Привет",
       u"Привет"},
      {"[]\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82[]x", u"РџСЂРёРІРµС‚", u"РџСЂРёРІРµС‚"},
      {"[]<?encoding=\"UTF-8\"?>\xCF\xF0\xE8[]", u"При", u"При"},  // not UTF-8
      {"\xCF\xF0\xE8", u"При", u"При"},
      {"Code 1234///SMS///secret", u"Code 1234///SMS///secret", u"Code 1234"},
      {"///SMS///abc", u"///SMS///abc", u""},
  };
  for (const Row& r : rows) {
    otphost::Reset();
    std::string sig;
    ASSERT_EQ(Sign(*Engine, r.data, sig), 0);
    EXPECT_EQ(otphost::Script().VisualAtGet, r.atGet) << r.data;
    EXPECT_EQ(otphost::Script().VisualAtInput, r.atInput) << r.data;
    // The markers stay part of the signed data.
    EXPECT_EQ(Verify(*Engine, r.data, sig, false), 0);
  }
}

// ---- Reports, values and rewriting -----------------------------------------------------

TEST_F(OtpEngine, SignatureReportAndValues) {
  TOTPEngine& e = *Engine;
  std::string sig;
  ASSERT_EQ(Sign(e, "report me", sig), 0);

  uint8_t pure[64];
  int32_t n = 0;
  EXPECT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 1, nullptr, n), 0);
  EXPECT_EQ(n, 64);
  n = 63;
  EXPECT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 1, pure, n), -13);
  n = 64;
  ASSERT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 1, pure, n), 0);
  char hex[128];
  n = 128;
  ASSERT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 2, hex, n), 0);
  EXPECT_EQ(n, 128);
  std::string upper = otptest::ToHex(std::string(reinterpret_cast<char*>(pure), 64));
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(hex, 128), upper);

  const std::u16string expected = u"SignType=TANKEY\r\nUID=TANKEY:42\r\n"
                                  u"SignTime=15.06.2030 12:34:56 (GMT)\r\n"
                                  u"HashAlg=GOST R 34.11-94\r\nPswID=ID-0001\r\nSignData=" +
                                  plat::Utf8ToUtf16(upper.substr(0, 64) + " " + upper.substr(64));
  EXPECT_EQ(Report(e, sig, 0), expected);
  const std::u16string withKey = Report(e, sig, 1);
  ASSERT_EQ(withKey.substr(0, expected.size()), expected);
  const std::u16string keyPart = withKey.substr(expected.size());
  const std::u16string keyHead = u"\r\nPKeyAlg=GOST R 34.10-94\r\nNotBefore=01.01.2030\r\n"
                                 u"NotAfter=31.12.2030\r\nPKey=\r\n";
  EXPECT_EQ(keyPart.substr(0, keyHead.size()), keyHead);
  EXPECT_EQ(keyPart.substr(keyPart.size() - 4), u"\r\n\r\n");

  // The key report of the certificate text carries the same key part.
  const std::string cert = CertOfSign(e, sig);
  int32_t bytes = 0;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER, const_cast<char*>(cert.data()),
                           int32_t(cert.size()), 0, nullptr, bytes),
            0);
  std::u16string keyReport(size_t(bytes / 2), u'\0');
  ASSERT_EQ(e.ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER, const_cast<char*>(cert.data()),
                           int32_t(cert.size()), 0, keyReport.data(), bytes),
            0);
  EXPECT_EQ(u"\r\n" + keyReport, u"\r\nUID=TANKEY:42" + keyPart);

  // The signer's UID from a signature, in bytes with terminator.
  int32_t uidSize = 0;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CERT_UID_BY_SIGN, sig.data(), int32_t(sig.size()), 0, nullptr,
                           uidSize),
            0);
  EXPECT_EQ(uidSize, 20);
  char16_t uid[10];
  uidSize = 19;
  EXPECT_EQ(
      e.ExportObject(CX_EXPORT_CERT_UID_BY_SIGN, sig.data(), int32_t(sig.size()), 0, uid, uidSize),
      -13);
  uidSize = 20;
  EXPECT_EQ(
      e.ExportObject(CX_EXPORT_CERT_UID_BY_SIGN, sig.data(), int32_t(sig.size()), 0, uid, uidSize),
      0);
  EXPECT_EQ(uidSize, 18);
  EXPECT_EQ(std::u16string(uid), u"TANKEY:42");

  // Damaged inputs.
  int32_t any = 100;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_OTP_SIGN_REPORT, nullptr, 10, 0, nullptr, any), -13);
  EXPECT_EQ(e.ExportObject(CX_EXPORT_OTP_SIGN_REPORT, sig.data(), 10, 0, nullptr, any), -12);
  std::string badCert = "!!!!";
  EXPECT_EQ(e.ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER, badCert.data(), 4, 0, nullptr, any),
            -13);
}

// Every output of the engine into a caller buffer follows the same three
// steps: nil buffer, short by one, exact and larger.
TEST_F(OtpEngine, OutputsFollowTheCallerBufferSteps) {
  using cxtest::BytesOf;
  using cxtest::ExpectCallerBufferSteps;
  TOTPEngine& e = *Engine;
  std::string sig;
  ASSERT_EQ(Sign(e, "buffers", sig), 0);
  const std::string cert = CertOfSign(e, sig);
  auto* s = sig.data();
  const int32_t n = int32_t(sig.size());
  auto exportCall = [&](TCxExportDataType type, void* param, int32_t paramSize, int32_t flags) {
    return [&e, type, param, paramSize, flags](void* b, int32_t& size) {
      return e.ExportObject(type, param, paramSize, flags, b, size);
    };
  };
  {
    SCOPED_TRACE("signer UID (type 7): UTF-16 with terminator, sizes in bytes");
    ExpectCallerBufferSteps(exportCall(CX_EXPORT_CERT_UID_BY_SIGN, s, n, 0), {CX_OTP_BAD_ARGUMENT, 1, BytesOf(u"TANKEY:42", true), 18});
  }
  {
    SCOPED_TRACE("certificate text (type 19): 8-bit with terminator");
    ExpectCallerBufferSteps(exportCall(CX_EXPORT_CERTIFICATE_FROM_SIGN, s, n, 0),
                            {CX_OTP_BAD_ARGUMENT, 1, BytesOf(std::string_view(cert), true), int32_t(cert.size())});
  }
  {
    SCOPED_TRACE("signature report (type 30): characters, no terminator");
    const std::u16string report = Report(e, sig, 1);
    ExpectCallerBufferSteps(exportCall(CX_EXPORT_OTP_SIGN_REPORT, s, n, 1), {CX_OTP_BAD_ARGUMENT, 2, BytesOf(report, false), -1});
  }
  {
    SCOPED_TRACE("key report (type 14): UTF-16 bytes, no terminator");
    int32_t bytes = 0;
    auto* c = const_cast<char*>(cert.data());
    ASSERT_EQ(e.ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER, c, int32_t(cert.size()), 0, nullptr, bytes), 0);
    std::u16string text(size_t(bytes / 2), u'\0');
    ASSERT_EQ(e.ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER, c, int32_t(cert.size()), 0, text.data(), bytes), 0);
    ExpectCallerBufferSteps(exportCall(CX_EXPORT_KEY_REPORT_BY_BUFFER, c, int32_t(cert.size()), 0),
                            {CX_OTP_BAD_ARGUMENT, 1, BytesOf(text, false), -1});
  }
  {
    SCOPED_TRACE("parameter information: characters with terminator");
    int32_t type = 0;
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& size) { return e.GetParamInfo(3, type, b, size); },
        {CX_OTP_BAD_ARGUMENT, 2, BytesOf(u"GOST R 34.11-94", true), -1});
  }
  {
    SCOPED_TRACE("pure signature, hexadecimal");
    char hex[128];
    int32_t size = 128;
    ASSERT_EQ(e.GetPureSign(s, uint32_t(n), 2, hex, size), 0);
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& sz) { return e.GetPureSign(s, uint32_t(n), 2, b, sz); },
        {CX_OTP_BAD_ARGUMENT, 1, BytesOf(std::string_view(hex, 128), false), -1});
  }
  {
    SCOPED_TRACE("hash, base64");
    std::string text;
    int32_t size = 0;
    char data[] = "abc";
    ASSERT_EQ(e.HashData(data, 3, 1, nullptr, size), 0);
    text.resize(size_t(size));
    ASSERT_EQ(e.HashData(data, 3, 1, text.data(), size), 0);
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& sz) { return e.HashData(data, 3, 1, b, sz); },
        {CX_OTP_BAD_ARGUMENT, 1, BytesOf(std::string_view(text), false), -1});
  }
}

TEST_F(OtpEngine, CertificateBuffersAreChecked) {
  TOTPEngine& e = *Engine;
  auto b64 = [](const std::string& raw) { return EncodeBufferToString(raw.data(), int32_t(raw.size())); };
  struct Row {
    const char* what;
    std::string text;
    int32_t code;
  } rows[] = {
      {"not base64", "@@@@", -13},
      {"empty", "", -13},
      {"no version", b64("\1\0"), -20},
      {"version 2", b64(std::string("\2\0\0\0", 4)), -21},
      {"UID without terminator", b64(std::string("\1\0\0\0A\0B\0", 8)), -20},
      {"no key", b64(std::string("\1\0\0\0A\0\0\0alg\0\1\0\0\0\2\0\0\0", 20)), -20},
      {"complete", b64(std::string("\1\0\0\0A\0\0\0alg\0\1\0\0\0\2\0\0\0AB\0", 23)), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(AddCert(e, r.text), r.code) << r.what;
  EXPECT_EQ(e.Import(CX_IMPORT_PK_BUFFER_CACHE_ONLY, 0, nullptr, 10), -13);
  EXPECT_EQ(e.CertificateCount(), 1u);
  EXPECT_EQ(ErrorText(e, -20), u"Неверный формат буфера открытого ключа.");
  EXPECT_EQ(ErrorText(e, -21), u"Неизвестная версия буфера открытого ключа.");
}

TEST_F(OtpEngine, ReplacingThePasswordIdentifier) {
  TOTPEngine& e = *Engine;
  const std::string data = "replace";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  std::vector<char> buf(3072);
  std::memcpy(buf.data(), sig.data(), sig.size());
  int32_t size = int32_t(sig.size());
  char newID[] = "ID-0002-LONGER";
  EXPECT_EQ(e.ExportObject(CX_EXPORT_REPLACE_OTP_SIGN_CERT_DATA, newID, 14, 1, buf.data(), size),
            -13);
  EXPECT_EQ(std::string(buf.data(), size_t(size)), sig);

  ASSERT_EQ(e.ExportObject(CX_EXPORT_REPLACE_OTP_SIGN_CERT_DATA, newID, 14, 0, buf.data(), size),
            0);
  EXPECT_EQ(size, int32_t(sig.size()) + 7);
  std::string rewritten(buf.data(), size_t(size));
  EXPECT_NE(rewritten.find("ID-0002-LONGER"), std::string::npos);
  EXPECT_EQ(Verify(e, data, rewritten, false), -14);

  char sameID[] = "ID-0001";
  ASSERT_EQ(e.ExportObject(CX_EXPORT_REPLACE_OTP_SIGN_CERT_DATA, sameID, 7, 0, buf.data(), size),
            0);
  EXPECT_EQ(std::string(buf.data(), size_t(size)), sig);
  EXPECT_EQ(Verify(e, data, std::string(buf.data(), size_t(size)), false), 0);
}

TEST_F(OtpEngine, HashOutputs) {
  TOTPEngine& e = *Engine;
  char data[] = "abc";
  struct Row {
    int32_t type;
    int32_t size;
  } rows[] = {{0, 32}, {1, 44}, {2, 64}, {7, 32}};
  std::string raw;
  for (const Row& r : rows) {
    int32_t n = 0;
    EXPECT_EQ(e.HashData(data, 3, r.type, nullptr, n), 0);
    EXPECT_EQ(n, r.size);
    std::string out(size_t(n), '\0');
    n = r.size - 1;
    EXPECT_EQ(e.HashData(data, 3, r.type, out.data(), n), -13);
    EXPECT_EQ(n, r.size);
    EXPECT_EQ(e.HashData(data, 3, r.type, out.data(), n), 0);
    if (r.type == 0) raw = out;
    if (r.type == 1) {
      EXPECT_EQ(out, EncodeBufferToString(raw.data(), 32));
    }
  }
  // The published result for "abc" (GOST R 34.11-94, CryptoPro parameters).
  EXPECT_EQ(otptest::ToHex(raw), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
  e.SetCryptoParamValue(3, u"SHA-1");
  int32_t n = 32;
  EXPECT_EQ(e.HashData(data, 3, 0, nullptr, n), -15);
}

// ---- Independent check of the format and the arithmetic ---------------------------------

TEST_F(OtpEngine, SignatureReadAndVerifiedByAnIndependentProgram) {
  cxtest::TTempFolder dir{"cx_otp_test_"};
  struct Case {
    std::unique_ptr<TOTPEngine> engine;
    std::string data;
    std::string psw;
  };
  std::vector<Case> cases;
  cases.push_back({Make<TEPassEngine>(u"1001"), "[]Pay 1[]", "111111"});
  cases.push_back({Make<TPassEngine>(u"1002"), std::string("\0binary\xff", 8), "a"});
  cases.push_back({Make<TSMSEngine>(u"79001234567"), std::string(5000, 'x'),
                   std::string(34, 'p')});
  std::string args;
  for (size_t i = 0; i < cases.size(); ++i) {
    otphost::Reset();
    otphost::Script().Psw = cases[i].psw;
    std::string sig;
    ASSERT_EQ(Sign(*cases[i].engine, cases[i].data, sig), 0);
    const fs::path sigFile = dir / ("s" + std::to_string(i));
    const fs::path dataFile = dir / ("d" + std::to_string(i));
    otptest::WriteFile(sigFile, sig);
    otptest::WriteFile(dataFile, cases[i].data);
    args += " " + sigFile.string() + " " + dataFile.string() + " " + otptest::ToHex(cases[i].psw);
  }
  const fs::path list = dir / "list";
  std::vector<std::string> fields;
  {
    const std::string out = otptest::RunCommand(std::string("python3 ") + CX_TEST_SOURCE_DIR +
                                                "/otp_engine_parse.py " + list.string() + args);
    size_t from = 0;
    for (size_t end; (end = out.find("--\n", from)) != std::string::npos; from = end + 3)
      fields.push_back(out.substr(from, end - from));
  }
  ASSERT_EQ(fields.size(), cases.size());
  const std::vector<std::string> verdicts = otptest::Split(
      otptest::RunCommand(std::string("python3 ") + CX_SOURCE_DIR + "/engines/otp/tools/otp_verify.py " +
                          CX_SOURCE_DIR + "/engines/otp/otp_h.cpp " + list.string()),
      '\n');
  ASSERT_EQ(verdicts.size(), cases.size());
  const char* types[] = {"ETOKEN", "TANKEY", "SMS"};
  const char* uids[] = {"ETOKEN:1001", "TANKEY:1002", "PHONE:79001234567"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::string> v = otptest::Split(verdicts[i]);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "ok") << i;
    const std::string& f = fields[i];
    EXPECT_NE(f.find(std::string("type=") + types[i] + "\n"), std::string::npos) << f;
    EXPECT_NE(f.find(std::string("uid=") + uids[i] + "\n"), std::string::npos) << f;
    EXPECT_NE(f.find(std::string("cert-uid=") + uids[i] + "\n"), std::string::npos) << f;
    EXPECT_NE(f.find("version=1\n"), std::string::npos) << f;
    EXPECT_NE(f.find("pswid=ID-0001\n"), std::string::npos) << f;
    EXPECT_NE(f.find("hash=GOST R 34.11-94\ncert-uid"), std::string::npos) << f;
    EXPECT_NE(f.find("cert-alg=GOST R 34.10-94\n"), std::string::npos) << f;
    EXPECT_NE(f.find("cert-start=" + std::to_string(EncodeSysDate(2030, 1, 1)) + "\n"),
              std::string::npos)
        << f;
    EXPECT_NE(f.find("cert-finish=" + std::to_string(EncodeSysDate(2030, 12, 31)) + "\n"),
              std::string::npos)
        << f;
    // The sign time is the clock's value.
    char t[64];
    std::snprintf(t, sizeof t, "%.17g", gNow);
    const size_t tp = f.find("time=");
    ASSERT_NE(tp, std::string::npos);
    EXPECT_DOUBLE_EQ(std::stod(f.substr(tp + 5)), gNow) << t;
    // The public key of the certificate is the one computed independently.
    const size_t kp = f.find("cert-key=");
    ASSERT_NE(kp, std::string::npos);
    THInt y;
    SixBitTextToHInt(f.substr(kp + 9, f.find('\n', kp) - kp - 9), y);
    EXPECT_EQ(otptest::HexOf(y), v[1]);

    // The key report writes that key in groups of 2 bytes, 32 bytes a line.
    std::string keyHex = v[1].size() % 2 ? "0" + v[1] : v[1];
    std::string grouped;
    for (size_t b = 0; b < keyHex.size() / 2; ++b) {
      if (b > 0 && b % 2 == 0) grouped += ' ';
      if (b > 0 && b % 32 == 0) grouped += "\r\n";
      grouped += char(std::toupper(static_cast<unsigned char>(keyHex[2 * b])));
      grouped += char(std::toupper(static_cast<unsigned char>(keyHex[2 * b + 1])));
    }
    const std::string cert = CertOfPassword(*cases[i].engine, cases[i].psw);
    int32_t bytes = 0;
    ASSERT_EQ(cases[i].engine->ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER,
                                            const_cast<char*>(cert.data()), int32_t(cert.size()), 0,
                                            nullptr, bytes),
              0);
    std::u16string report(size_t(bytes / 2), u'\0');
    ASSERT_EQ(cases[i].engine->ExportObject(CX_EXPORT_KEY_REPORT_BY_BUFFER,
                                            const_cast<char*>(cert.data()), int32_t(cert.size()), 0,
                                            report.data(), bytes),
              0);
    EXPECT_EQ(plat::Utf16ToUtf8(report),
              std::string("UID=") + uids[i] +
                  "\r\nPKeyAlg=GOST R 34.10-94\r\nNotBefore=01.01.2030\r\nNotAfter=31.12.2030"
                  "\r\nPKey=\r\n" +
                  grouped + "\r\n\r\n");
  }
}

}  // namespace
