/*
 * Implements a one-time-password signing engine on top of host-supplied password callbacks.
 * SignData reads the engine parameters, checks the key period and asks the host for a password
 * through RequestPassword. It derives a key pair from that password, signs a hash of the data,
 * user ID, password identifier and time, and writes a binary signature block that embeds an
 * encoded certificate. Verify and the export operations read such blocks back with TFieldReader
 * and ParseSignature, and validity checks compare the embedded key against CertificatesList, which
 * AddCertificateFromBuffer fills. The last password error codes and texts are kept on the engine
 * so that GetErrorString can complete its messages, and UtcNow can be redirected through
 * SetUtcNowFunc.
 */
#include "ce_otp.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "CodeText.h"
#include "DbugIntf.h"
#include "KxStrings.h"
#include "MIMECODE.h"
#include "OtpExcept.h"
#include "ParamTable.h"
#include "RGenUtil.h"
#include "SecureWipe.h"
#include "otp_h.h"
#include "platform/platform.h"

namespace otp {

namespace {

// ---- Clock ------------------------------------------------------------------

constexpr double kUnixEpochDateTime = 25569.0;  // 01.01.1970 as TDateTime
// 24 * 60 * 60 * 1000 milliseconds; a TDateTime counts whole days, so one millisecond is 1 /
// 86400000 of a unit.
constexpr double kMSecsPerDay = 86400000.0;

// Whole seconds and nanoseconds since the Unix epoch become days after the epoch's TDateTime. For
// example, tv_sec = 86400 and tv_nsec = 0 give ms = 86400000 and a result of 25570.0.
TDateTime SystemUtcNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The nanoseconds are cut, not rounded, to milliseconds: 999999 ns adds 0 ms.
  const int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return kUnixEpochDateTime + double(ms) / kMSecsPerDay;
}

// Null means the system clock. The pointer is atomic so that SetUtcNowFunc and UtcNow may run on
// different threads.
std::atomic<TUtcNowFunc> gUtcNow{nullptr};

// ---- Parameters ---------------------------------------------------------------

enum : size_t {
  // Indexes into FParamValues. The constructor appends kParams in array order, so this order must
  // match the rows of kParams one to one.
  kParamUserID = 0,
  kParamSignVersion,
  kParamHashAlg,
  kParamPKeyAlg,
  kParamNotBefore,
  kParamNotAfter,
  kParamCount
};

// One row per parameter, in the enumeration's order. GetParamInfo serves these rows by number, and
// the second column is each parameter's starting value.
constexpr cx::TParamDef kParams[kParamCount] = {
    {u"User ID", u"", 4, u"104"},
    {u"Sign version", u"1", 7, u"1"},
    {u"Hash algorithm", u"GOST R 34.11-94", 7, u"GOST R 34.11-94"},
    {u"Public key algorithm", u"GOST R 34.10-94", 7, u"GOST R 34.10-94"},
    {u"Key gen - Not before", u"", 4, u"10"},
    {u"Key gen - Not after", u"", 4, u"10"},
};

// RequestPassword hides everything from this marker onward before the input callback shows the
// text to the user.
constexpr char16_t kSmsMarker[] = u"///SMS///";
// GetVisualInfo reads the marked text after this tag as UTF-8 when it is valid UTF-8.
constexpr char kUtf8Tag[] = "<?encoding=\"UTF-8\"?>";  // 20 characters

// ---- Texts --------------------------------------------------------------------

std::u16string Num(int64_t v) {
  // to_string yields only ASCII digits and '-', so widening each char to char16_t is exact.
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// Widens byte by byte, so it is exact only for ASCII input such as the hex digits used here.
std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// An 8-bit field of a fixed size, read up to its first zero and never beyond.
std::string ReadField(const char* field, size_t size) {
  // Callback record fields may fill their whole size without a terminator, so the scan stops at
  // the size in that case.
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return std::string(field, n);
}

std::u16string ReadField(const char16_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above
// U+10FFFF), so that text that is not UTF-8 falls back to the code page.
bool IsValidUtf8(std::string_view s) {
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF fail at once: continuation bytes cannot start a
  // character, 0xC0/0xC1 could only start overlong forms, and 0xF5+ would exceed U+10FFFF.
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // n counts the continuation bytes that follow the lead byte, and cp starts with the lead
      // byte's payload bits.
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and n continuation bytes must all remain. For example, "\xE2\x82" at the end
    // leaves 2 bytes for n = 2, so the check fails.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points above U+10FFFF and surrogates. For
    // example, E2 82 AC gives cp = 0x20AC and passes, while E0 80 80 gives cp = 0 and fails.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A signed decimal integer as the parameter "Sign version" holds it.
int32_t ParseInteger(const std::u16string& text) {
  // Accepts only an optional sign followed by digits. Spaces, a lone sign and empty text all throw
  // EConvertError, which the caller's GuardedOp receives.
  size_t i = 0;
  bool negative = false;
  // negative is set only for '-'; '+' is consumed and ignored.
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int64_t v = 0;
  // Rejects empty text and a lone sign.
  if (i == text.size()) throw EConvertError(u"'" + text + u"' is not a valid integer value");
  for (; i < text.size(); ++i) {
    // Stopping once v passes 2147483648 keeps v * 10 + 9 inside int64 while still letting
    // "-2147483648" through.
    if (text[i] < u'0' || text[i] > u'9' || v > int64_t(std::numeric_limits<int32_t>::max()) + 1)
      throw EConvertError(u"'" + text + u"' is not a valid integer value");
    v = v * 10 + (text[i] - u'0');
  }
  // The final range check comes after applying the sign, because the negative range is one larger.
  // "2147483648" fails and "-2147483648" gives INT32_MIN.
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError(u"'" + text + u"' is not a valid integer value");
  return int32_t(v);
}

// "dd.mm.yyyy hh:nn:ss" of a TDateTime (milliseconds rounded as the run-time
// library does, then cut off).
std::u16string FormatDateTime(TDateTime t) {
  // Non-finite values and values outside this range throw EConvertError rather than producing a
  // date string.
  if (!std::isfinite(t) || t < -693593.0 || t > 2958466.0)
    throw EConvertError(u"Invalid date and time value");
  // The time of day is the absolute value of the fraction, so a negative TDateTime keeps a
  // positive time.
  double days = std::trunc(t);
  // ms holds the time of day in milliseconds, rounded to the nearest millisecond.
  int64_t ms = std::llround(std::fabs(t - days) * kMSecsPerDay);
  // A time that rounds up to a full day carries into the date, away from zero. For example, t =
  // 1.9999999999 gives ms = 86400000, which becomes ms = 0 and days = 2, printed as 00:00:00 of
  // the next day.
  if (ms >= int64_t(kMSecsPerDay)) {
    ms -= int64_t(kMSecsPerDay);
    days += t < 0 ? -1 : 1;
  }
  // Whole days are shifted by kSysDateOfDateTimeZero from the TDateTime count to the TSysDate
  // count.
  const TSysDate date = TSysDate(days) + kSysDateOfDateTimeZero;
  // Milliseconds are cut to whole seconds. For example, ms = 45296789 gives sec = 45296, shown as
  // 12:34:56.
  const int64_t sec = ms / 1000;
  return SysDateToStr(date) + u" " + IntToZeroPaddedStr(int32_t(sec / 3600), 2) + u":" +
         IntToZeroPaddedStr(int32_t(sec / 60 % 60), 2) + u":" +
         IntToZeroPaddedStr(int32_t(sec % 60), 2);
}

// ---- Binary fields ----------------------------------------------------------

void PutInt32(std::string& out, int32_t v) {
  // The integer is copied in host byte order; TFieldReader::Int32 reads it back the same way with
  // memcpy.
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// The field ends at its first zero byte, so a zero inside s would end the field early when
// TFieldReader::Text reads it.
void PutText(std::string& out, const std::string& s) {
  out += s;
  out += '\0';
}

// Writes UTF-16 little-endian whatever the host byte order, low byte first, which matches
// TFieldReader::WideText.
void PutWideText(std::string& out, const std::u16string& s, bool terminate) {
  for (char16_t c : s) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  // The two-byte terminator is omitted for the hashed data in BuildSignedData and kept in
  // signature and certificate blocks.
  if (terminate) out.append(2, '\0');
}

// Sequential reader over a byte block that never reads past its end.
class TFieldReader {
 public:
  // FPos never exceeds FSize: every read advances only by bytes it has checked. This is why FSize
  // - FPos cannot wrap below zero.
  TFieldReader(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  bool Int32(int32_t& v) {
    // On failure FPos is left unchanged.
    if (FSize - FPos < 4) return false;
    std::memcpy(&v, FData + FPos, 4);
    FPos += 4;
    return true;
  }
  bool Double(double& v) {
    if (FSize - FPos < 8) return false;
    std::memcpy(&v, FData + FPos, 8);
    FPos += 8;
    return true;
  }
  bool Text(std::string& s) {
    // Searches only the remaining bytes. A field without a terminator, or a read at the very end,
    // returns false.
    const void* z = std::memchr(FData + FPos, 0, FSize - FPos);
    if (!z) return false;
    const size_t n = size_t(static_cast<const uint8_t*>(z) - (FData + FPos));
    s.assign(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n + 1;
    return true;
  }
  bool WideText(std::u16string& s) {
    s.clear();
    // Reads little-endian byte pairs. If no zero pair is found, the result is false and FPos is
    // unchanged, though s may hold a partial text, and a trailing odd byte is never read.
    for (size_t p = FPos; FSize - p >= 2; p += 2) {
      const char16_t c = char16_t(FData[p] | (FData[p + 1] << 8));
      if (c == 0) {
        FPos = p + 2;
        return true;
      }
      s += c;
    }
    return false;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// The caller-buffer rules of the export operations, all with
// CX_OTP_BAD_ARGUMENT for a
// short buffer: bytes; a text whose terminator is copied but left out of
// the size after the copy (sizes in bytes); a report in characters without
// terminator.
int32_t ReturnBytes(const void* aSrc, size_t aSize, void* aData, int32_t& aDataSize) {
  // Fixes the short-buffer error code for cx::ReturnBytes; the size rules are the library's own.
  return cx::ReturnBytes(CX_OTP_BAD_ARGUMENT, aSrc, aSize, aData, aDataSize);
}
constexpr cx::TTextRule kTerminatedText{CX_OTP_BAD_ARGUMENT, cx::TSizeUnit::Bytes,
                                        cx::TTerminator::NotCountedAfter};
constexpr cx::TTextRule kReportText{CX_OTP_BAD_ARGUMENT, cx::TSizeUnit::Chars,
                                    cx::TTerminator::None};


}  // namespace

// Returns the previous function so that a caller can restore it. Passing null goes back to the
// system clock.
TUtcNowFunc SetUtcNowFunc(TUtcNowFunc aFunc) noexcept { return gUtcNow.exchange(aFunc); }

// Loading once means the function tested and the function called are always the same, even during
// a concurrent SetUtcNowFunc.
TDateTime UtcNow() {
  const TUtcNowFunc f = gUtcNow.load();
  return f ? f() : SystemUtcNow();
}

// ---- Construction -------------------------------------------------------------

TOTPEngine::TOTPEngine() {
  // The parameter values start as the second column of kParams, in array order, so
  // ParamValue(kParamX) indexes line up with the enumeration.
  cx::AppendParams(kParams, FParamNames, FParamValues);
}

TOTPEngine::~TOTPEngine() { ClearCertificates(); }

// An index past the list gives empty text, which callers treat as "not set".
std::u16string TOTPEngine::ParamValue(size_t aIndex) const {
  return aIndex < FParamValues.size() ? FParamValues[aIndex] : std::u16string();
}

// The base UID is just the user identifier converted from the code page; TEPassEngine adds its own
// prefix.
std::u16string TOTPEngine::MakeUID(const std::string& UserID) { return plat::AnsiToUtf16(UserID); }

// ---- Certificate cache ------------------------------------------------------------

void TOTPEngine::ClearCertificates() { CertificatesList.clear(); }

// The certificate is appended to CertificatesList only when decoding returns 0. Nothing checks for
// duplicates, and CheckCertificate uses the first entry whose key matches.
int32_t TOTPEngine::AddCertificateFromBuffer(void* aData, int32_t aDataSize) {
  return GuardedOp(u"AddCertificateFromBuffer", [&]() -> int32_t {
    // The copy of the buffer is made only when a debug callback exists, and it covers exactly
    // aDataSize bytes with no terminator needed.
    if (IsDebugCallbackSet()) {
      std::string text;
      if (aData && aDataSize > 0) text.assign(static_cast<const char*>(aData), size_t(aDataSize));
      SendDebugMessage(u"AddCertificateFromBuffer - " + plat::AnsiToUtf16(text));
    }
    auto node = std::make_unique<TCertificateNode>();
    const int32_t res = DecodeBase64Certificate(aData, aDataSize, *node);
    if (res == 0) CertificatesList.push_back(std::move(node));
    return res;
  });
}

// The number argument is ignored; the buffer goes into the same cache as AddCertificateFromBuffer.
int32_t TOTPEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return AddCertificateFromBuffer(aData, aDataSize);
}
int32_t TOTPEngine::IncludeSelfPKBufferCashOnly(int32_t, void*, int32_t) {
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::IncludeCAKeyBufferCashOnly(int32_t, void*, int32_t) {
  return CX_OTP_NOT_SUPPORTED;
}

void TOTPEngine::ResetAllKeys() { ClearCertificates(); }

// Each flag stores one host callback, and null clears it. Unknown flags are ignored and still
// return 0. RequestPassword needs the get, free and input callbacks, while only
// otpCheckPasswordCallBack uses the check callback.
int32_t TOTPEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  switch (aFlags) {
    case CX_OTP_CALLBACK_GET: FGetPassword = reinterpret_cast<TOTPGetPassword>(aData); break;
    case CX_OTP_CALLBACK_FREE: FFreePassword = reinterpret_cast<TOTPFreePassword>(aData); break;
    case CX_OTP_CALLBACK_INPUT: FInputPassword = reinterpret_cast<TOTPInputPassword>(aData); break;
    case CX_OTP_CALLBACK_CHECK: FCheckPassword = reinterpret_cast<TOTPCheckPassword>(aData); break;
    default: break;
  }
  return 0;
}

// ---- Errors ---------------------------------------------------------------------

namespace {

// The engine's texts, keyed by its result codes. The texts of
// CX_OTP_EXCEPTION, CX_OTP_GET_PASSWORD_FAILED and CX_OTP_INPUT_PASSWORD_FAILED
// are completed with what the failure left (GetErrorString).
constexpr cx::TCodeText kOtpMessages[] = {
    {CX_OTP_EXCEPTION, u"Исключительная ситуация при выполнении библиотечной функции. "},
    {CX_OTP_NOT_SUPPORTED, u"Библиотечная функция не поддерживается."},
    {CX_OTP_UNKNOWN_SIGN_VERSION, u"Неизвестная версия подписи."},
    {CX_OTP_SIGNATURE_TOO_LONG, u"Недостаточный размер буфера для подписи."},
    {CX_OTP_NO_CALLBACKS, u"Не задан(ы) callback(-и) для получения/ввода пароля."},
    {CX_OTP_GET_PASSWORD_FAILED, u"Ошибка #%1 запроса пароля. "},
    {CX_OTP_BAD_PASSWORD_ID_LENGTH, u"Неверная длина идентификатора пароля."},
    {CX_OTP_INPUT_PASSWORD_FAILED, u"Ошибка ввода пароля. "},
    {CX_OTP_PASSWORD_CANCELLED, u"Ввод пароля отменен пользователем."},
    {CX_OTP_BAD_PASSWORD_LENGTH, u"Неверная длина пароля."},
    {CX_OTP_BAD_SIGNATURE_FORMAT, u"Неверный формат подписи."},
    {CX_OTP_BAD_ARGUMENT,
     u"В функцию передан нулевой указатель или данные заведомо неверной длины."},
    {CX_OTP_SIGNATURE_INVALID,
     u"Подпись не верна: искажены либо подписываемые данные, либо подпись."},
    {CX_OTP_UNKNOWN_HASH_ALG, u"Неизвестный алгоритм хеширования."},
    {CX_OTP_UNKNOWN_PKEY_ALG, u"Неизвестный алгоритм открытого ключа."},
    {CX_OTP_SIGNER_KEY_NOT_FOUND,
     u"Подпись не подтверждена: открытый ключ подписанта не найден в хранилище."},
    {CX_OTP_SIGNER_KEY_EXPIRED,
     u"Подпись не подтверждена: истек срок действия открытого ключа подписанта."},
    {CX_OTP_NO_SUCH_PARAM, u"Отсутствует настроечный параметр с заданным номером."},
    {CX_OTP_BAD_KEY_BUFFER_FORMAT, u"Неверный формат буфера открытого ключа."},
    {CX_OTP_UNKNOWN_KEY_BUFFER_VERSION, u"Неизвестная версия буфера открытого ключа."},
    {CX_OTP_NO_USER_ID, u"Не задан идентификатор."},
    {CX_OTP_NO_KEY_PERIOD, u"Не задан срок действия пароля."},
    {CX_OTP_BAD_KEY_PERIOD, u"Срок действия пароля задан некорректно."},
    {CX_OTP_PASSWORD_NOT_CONFIRMED, u"Пароль не подтвержден."},
};

}  // namespace

// Codes missing from kOtpMessages give empty text. Three codes have the details of the last
// failure appended.
std::u16string TOTPEngine::GetErrorString(int32_t ErrorCode) {
  const char16_t* text = cx::CodeText(kOtpMessages, ErrorCode);
  if (!text) return std::u16string();
  std::u16string out = text;
  switch (ErrorCode) {
    case CX_OTP_EXCEPTION: return out + FFiledCause.GetLastExceptionInfo();
    case CX_OTP_GET_PASSWORD_FAILED:
      // The "%1" placeholder is replaced by the get-password callback's result. For example, code
      // 5 gives "#5" followed by the callback's error text.
      return out.replace(out.find(u"%1"), 2, Num(FLastGetPasswordCode)) + FLastGetPasswordError;
    case CX_OTP_INPUT_PASSWORD_FAILED: return out + FLastInputPasswordError;
    default: return out;
  }
}

// The text is built only when WriteErrorString calls the lambda, which then calls GetErrorString.
void TOTPEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  WriteErrorString(ErrorStr, {TErrorClear::None, false}, [&] { return GetErrorString(ErrorCode); });
}

// ---- Parameters ---------------------------------------------------------------------

int32_t TOTPEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                 int32_t& aInfoLength) {
  // Looks the number up in kParams. An unknown number returns CX_OTP_NO_SUCH_PARAM before the
  // caller's buffers are touched.
  return GuardedOp(u"GetParamInfo", [&]() -> int32_t {
    const cx::TParamDef* def = cx::FindParam(kParams, aParamNum);
    if (!def) return CX_OTP_NO_SUCH_PARAM;
    return cx::ReturnParamInfo(CX_OTP_BAD_ARGUMENT, *def, aParamType, aParamInfo, aInfoLength);
  });
}

// Reads the current parameter values into one record. UID stays empty when GetCurrentUID fails,
// and empty algorithm parameters fall back to the engine's built-in names.
TOTPParam TOTPEngine::GetOTPParam() {
  TOTPParam p;
  char16_t uid[256] = {};
  // GetCurrentUID writes at most GetMaxUIDLength characters; this buffer has room for 256.
  if (GetCurrentUID(uid) == 0) p.UID = uid;
  const std::u16string version = ParamValue(kParamSignVersion);
  // An empty "Sign version" means 1. Non-numeric text throws EConvertError through the caller's
  // GuardedOp.
  p.SignVersion = version.empty() ? 1 : ParseInteger(version);
  p.HashAlg = plat::Utf16ToAnsi(ParamValue(kParamHashAlg));
  if (p.HashAlg.empty()) p.HashAlg = kOTPHashAlg;
  p.PKeyAlg = plat::Utf16ToAnsi(ParamValue(kParamPKeyAlg));
  if (p.PKeyAlg.empty()) p.PKeyAlg = kOTPPKeyAlg;
  return p;
}

// Only sign version 1 and the two fixed algorithms pass. Checks run in this order, so the first
// mismatch decides the code.
int32_t TOTPEngine::CheckOTPParam(int32_t SignVersion, const std::string& HashAlg,
                                  const std::string& PKeyAlg) {
  if (SignVersion != 1) return CX_OTP_UNKNOWN_SIGN_VERSION;
  if (HashAlg != kOTPHashAlg) return CX_OTP_UNKNOWN_HASH_ALG;
  if (PKeyAlg != kOTPPKeyAlg) return CX_OTP_UNKNOWN_PKEY_ALG;
  return 0;
}

// Builds the UID from "User ID" through the virtual MakeUID, so derived engines add their prefix
// here.
int32_t TOTPEngine::GetCurrentUID(char16_t* CurrentUID) {
  return GuardedOp(u"GetCurrentUID", [&]() -> int32_t {
    const std::u16string userID = ParamValue(kParamUserID);
    // A missing user ID is reported before a null buffer.
    if (userID.empty()) return CX_OTP_NO_USER_ID;
    if (!CurrentUID) return CX_OTP_BAD_ARGUMENT;
    const std::u16string uid = MakeUID(plat::Utf16ToAnsi(userID));
    // The caller's buffer holds GetMaxUIDLength characters with the
    // terminator; a longer UID is refused rather than cut or overrun.
    if (uid.size() >= size_t(GetMaxUIDLength())) return CX_OTP_BAD_ARGUMENT;
    CopyText(uid, CurrentUID, GetMaxUIDLength());
    return 0;
  });
}

// Room for GetMaxUIDLength UTF-16 characters is checked before GetCurrentUID writes into aData.
int32_t TOTPEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  int32_t answer = 0;
  // On a failed check, answer already holds the result for the caller.
  if (!cx::CheckCallerRoom(CX_OTP_BAD_ARGUMENT, 2 * int64_t(GetMaxUIDLength()), aData, aDataSize,
                           answer))
    return answer;
  auto* uid = static_cast<char16_t*>(aData);
  const int32_t res = GetCurrentUID(uid);
  // The size is in bytes and leaves out the terminator. A 10-character UID gives aDataSize = 20.
  if (res == 0) aDataSize = int32_t(std::char_traits<char16_t>::length(uid) * 2);
  return res;
}

// ---- Unsupported operations -------------------------------------------------------------

int32_t TOTPEngine::GetEncodeUIDBySignUID(const char16_t*, char16_t*) {
  // Each operation from here to CertAndRequestTransferMatch returns CX_OTP_NOT_SUPPORTED and
  // leaves its arguments untouched.
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::EncodeData(void*, int32_t&, const char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::DecodeData(void*, int32_t&, const char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::IncludePublicKey(const char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::IncludePublicEncodeKey(const char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::GenerateNewSSK() { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::GenerateNewSEK() { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::RemoteGenerateStart(char*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::RemoteGenerateFinish(char*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::ExcludeSelfPublicKeyTransfer(char*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::IncludePublicKeyTransfer(char*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::GetPublicKeyTransfer(const char16_t*, char*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::SavePublicKeyFromTransfer(const char16_t*, char*) {
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::GetPublicKeyTransferByFile(char*, const char16_t*) {
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::IncludeCACertificateFromTransfer(char*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::AddSign(void*, int32_t&, const char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::RemoveSignature(void*, int32_t&, char16_t*) {
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::SaveSignedDataToFile(void*, int32_t, void*, int32_t, const char16_t*) {
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::GetReport(const char16_t*, char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::GetReportByFile(const char16_t*, char16_t*) { return CX_OTP_NOT_SUPPORTED; }
int32_t TOTPEngine::CreateDirStructure(const char16_t*, const char16_t*) {
  return CX_OTP_NOT_SUPPORTED;
}
int32_t TOTPEngine::CertAndRequestTransferMatch(char*, char*, CxBool32&) {
  return CX_OTP_NOT_SUPPORTED;
}

// ---- Public-key transfer ------------------------------------------------------------------

int32_t TOTPEngine::MakePublicKeyTransfer(const std::string& UserID, char* aPublicKeyTransfer) {
  // The transfer is just the user identifier as zero-terminated 8-bit text. An empty UserID falls
  // back to the "User ID" parameter.
  const std::string id = UserID.empty() ? plat::Utf16ToAnsi(ParamValue(kParamUserID)) : UserID;
  // The length must stay below GetMaxPublicKeyTransferSize so that the terminator also fits.
  if (!aPublicKeyTransfer || id.empty() || id.size() >= size_t(GetMaxPublicKeyTransferSize()))
    return CX_OTP_BAD_ARGUMENT;
  // The + 1 copies the terminator from c_str().
  std::memcpy(aPublicKeyTransfer, id.c_str(), id.size() + 1);
  return 0;
}

// A null aNewUID acts like an empty one and so falls back to "User ID".
int32_t TOTPEngine::RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                          int32_t& aStep) {
  return GuardedOp(u"RemoteGenerateStartEx", [&]() -> int32_t {
    // aNewUID is converted from UTF-16 to 8-bit text.
    const std::string id = aNewUID ? plat::Utf16ToAnsi(aNewUID) : std::string();
    const int32_t res = MakePublicKeyTransfer(id, aPublicKeyTransfer);
    // The exchange finishes in one step; aStep is written only on success.
    if (res == 0) aStep = 1;
    return res;
  });
}

// Reports the single step as done without reading the transfer.
int32_t TOTPEngine::RemoteGenerateFinishEx(char*, int32_t& aStep) {
  aStep = 1;
  return 0;
}

// The transfer is read as an 8-bit user identifier and given the engine's UID prefix through
// MakeUID.
int32_t TOTPEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  return GuardedOp(u"GetUIDByPublicKeyTransfer", [&]() -> int32_t {
    if (!UID || !aPublicKeyTransfer || !*aPublicKeyTransfer) return CX_OTP_BAD_ARGUMENT;
    const std::u16string uid = MakeUID(aPublicKeyTransfer);
    // The UID is accepted only while twice its character count, its size in bytes, stays below
    // GetMaxUIDLength.
    if (int64_t(uid.size()) * 2 >= GetMaxUIDLength()) return CX_OTP_BAD_ARGUMENT;
    CopyText(uid, UID, GetMaxUIDLength());
    return 0;
  });
}

// The report is "UID=" followed by the UID, cut to GetMaxReportSize by CopyText.
int32_t TOTPEngine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  return GuardedOp(u"GetReportByTransfer", [&]() -> int32_t {
    if (!aPublicKeyTransfer || !Report) return CX_OTP_BAD_ARGUMENT;
    CopyText(u"UID=" + MakeUID(aPublicKeyTransfer), Report, GetMaxReportSize());
    return 0;
  });
}

// aParamData must be zero-terminated. The bytes returned leave out the terminator.
int32_t TOTPEngine::ExportTransferContent(int32_t, void* aParamData, void* aData,
                                          int32_t& aDataSize) {
  if (!aParamData) return CX_OTP_BAD_ARGUMENT;
  const char* text = static_cast<const char*>(aParamData);
  return ReturnBytes(text, std::strlen(text), aData, aDataSize);
}

// Returns the constant 1 as a 4-byte integer under the byte rules.
int32_t TOTPEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportSelfOpenKeyPresenFlag", [&]() -> int32_t {
    const int32_t one = 1;
    return ReturnBytes(&one, 4, aData, aDataSize);
  });
}

int32_t TOTPEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportCashOpenKeySupport", [&]() -> int32_t {
    const int32_t one = 1;
    return ReturnBytes(&one, 4, aData, aDataSize);
  });
}

// ---- Password request -------------------------------------------------------------------------

int32_t TOTPEngine::RequestPassword(const std::string& SignType, const std::u16string& VisualText,
                                    std::string& Password, std::string& PasswordID,
                                    const TOTPParam& Param) {
  // The check callback is optional; otpCheckPasswordCallBack copes with its absence.
  if (!FGetPassword || !FFreePassword || !FInputPassword) return CX_OTP_NO_CALLBACKS;
  // Resetting these means GetErrorString after this call describes only this request.
  FLastGetPasswordCode = 0;
  FLastGetPasswordError.clear();
  FLastInputPasswordCode = 0;
  FLastInputPasswordError.clear();

  // The record carries the password the user typed: wiped on every way out.
  struct TWipedInput {
    // Zero-filling the record first means the Error, pswID and psw fields read as empty unless a
    // callback fills them.
    TOTPPasswordInput Rec;
    TWipedInput() { std::memset(&Rec, 0, sizeof Rec); }
    ~TWipedInput() { SecureZero(&Rec, sizeof Rec); }
  } input;
  // The record points into SignType, Param.UID, VisualText and later shown, so it is valid only
  // while they live, that is, during this call.
  TOTPPasswordInput& rec = input.Rec;
  rec.version = 1;
  rec.otpType = SignType.c_str();
  rec.UID = Param.UID.c_str();
  rec.VisualInfo = VisualText.c_str();
  rec.CryptoEngine = this;

  // The first callback supplies the password identifier.
  int32_t r = FGetPassword(&rec);
  FLastGetPasswordCode = r;
  if (r != 0) {
    // The error text goes into FLastGetPasswordError, which GetErrorString appends for
    // CX_OTP_GET_PASSWORD_FAILED.
    FLastGetPasswordError = ReadField(rec.Error, CX_OTP_ERROR_CHARS);
    SendDebugMessage(u"RequestPassword - error " + Num(r) + u" to get password. " +
                     FLastGetPasswordError);
    return CX_OTP_GET_PASSWORD_FAILED;
  }
  // An identifier that is empty, whether unwritten or starting with zero, is refused.
  PasswordID = ReadField(rec.pswID, CX_OTP_PSWID_SIZE);
  if (PasswordID.empty()) return CX_OTP_BAD_PASSWORD_ID_LENGTH;

  // For example, "Pay 100///SMS///code" is shown as "Pay 100". Text without the marker is shown
  // whole.
  const size_t marker = VisualText.find(kSmsMarker);
  const std::u16string shown = marker == std::u16string::npos ? VisualText : VisualText.substr(0, marker);
  // shown must outlive the FInputPassword call, since the record only points at it.
  rec.VisualInfo = shown.c_str();

  // The input callback receives otpCheckPasswordCallBack, which it can call to have a typed
  // password checked through the engine.
  r = FInputPassword(&rec, &TOTPEngine::otpCheckPasswordCallBack);
  FLastInputPasswordCode = r;
  if (r != 0) {
    FLastInputPasswordError = ReadField(rec.Error, CX_OTP_ERROR_CHARS);
    // A cancelled input gives its own code, after FFreePassword is handed the record.
    if (r == CX_OTP_INPUT_CANCELLED) {
      FFreePassword(&rec);
      return CX_OTP_PASSWORD_CANCELLED;
    }
    return CX_OTP_INPUT_PASSWORD_FAILED;
  }
  // The previous contents are cleared before the string is reused.
  SecureClear(Password);
  Password = ReadField(rec.psw, CX_OTP_PSW_SIZE);
  if (Password.empty()) return CX_OTP_BAD_PASSWORD_LENGTH;
  return 0;
}

// A static callback: the engine comes from the record's CryptoEngine, which RequestPassword sets.
// Every failure path returns 0.
int32_t CX_STDCALL TOTPEngine::otpCheckPasswordCallBack(TOTPPasswordInput* Input) {
  try {
    if (!Input) return 0;
    // CryptoEngine is stored as an untyped pointer, so the cast relies on RequestPassword having
    // set it to this engine.
    auto* engine = static_cast<TOTPEngine*>(Input->CryptoEngine);
    if (!engine) {
      SendDebugMessage(u"otpCheckPasswordCallBack - no CryptoEngine assigned");
      return 0;
    }
    if (!engine->FCheckPassword) {
      SendDebugMessage(u"otpCheckPasswordCallBack - no CheckPassword assigned");
      return 0;
    }
    TCertificateNode cert;
    int32_t e;
    {
      // The scope limits how long the password copy lives to the certificate generation alone.
      TSecretString psw;
      psw.Value = ReadField(Input->psw, CX_OTP_PSW_SIZE);
      // Builds the certificate that the typed password would give, with the engine's current
      // parameters.
      e = engine->GenerateCertificate(psw.Value, cert);
    }
    if (e != 0) {
      SendDebugMessage(u"otpCheckPasswordCallBack - GenerateCertificate error " + Num(e) + u": " +
                       engine->GetErrorString(e));
      return 0;
    }
    // PasswordCert points into text, so it is set to null before text goes out of scope, here and
    // in the catch block.
    const std::string text = EncodeCertificate(cert);
    Input->PasswordCert = text.c_str();
    const int32_t r = engine->FCheckPassword(Input);
    // The pointer is reset right after the call so that the record never keeps a pointer to freed
    // text.
    Input->PasswordCert = nullptr;
    SendDebugMessage(u"otpCheckPasswordCallBack - CheckPassword result=" + Num(r));
    return r;
  } CX_CATCH_ALL {
    if (Input) Input->PasswordCert = nullptr;
    return 0;
  }
}

// ---- Certificates ----------------------------------------------------------------------------

int32_t TOTPEngine::GetKeyValidity(TSysDate& NotBefore, TSysDate& NotAfter) {
  // Both dates come from parameters, and both must be set.
  const std::u16string from = ParamValue(kParamNotBefore), to = ParamValue(kParamNotAfter);
  if (from.empty() || to.empty()) return CX_OTP_NO_KEY_PERIOD;
  NotBefore = StrToSysDate(from);
  NotAfter = StrToSysDate(to);
  // Dates below 1 or a reversed period are refused. Equal dates form a one-day period.
  if (NotBefore < 1 || NotAfter < 1 || NotBefore > NotAfter) return CX_OTP_BAD_KEY_PERIOD;
  return 0;
}

// The validity period comes from the parameters, not from the password. The certificate stores its
// own copy of the public key.
int32_t TOTPEngine::MakeCertificate(const TOTPParam& Param, const THInt& PublicKey,
                                    TCertificateNode& Cert) {
  TSysDate notBefore = 0, notAfter = 0;
  const int32_t res = GetKeyValidity(notBefore, notAfter);
  if (res != 0) return res;
  Cert.UID = Param.UID;
  Cert.PKeyAlg = Param.PKeyAlg;
  Cert.DateStart = notBefore;
  Cert.DateFinish = notAfter;
  HIntCopy(PublicKey, Cert.PublicKey);
  return 0;
}

int32_t TOTPEngine::CheckCertParam(const TOTPParam& Param) {
  if (Param.UID.empty()) return CX_OTP_NO_USER_ID;
  if (Param.PKeyAlg != kOTPPKeyAlg) return CX_OTP_UNKNOWN_PKEY_ALG;
  return 0;
}

// Checks the UID and key algorithm first, then derives the public key from the password alone
// through GetPasswordData.
int32_t TOTPEngine::GenerateCertificate(const std::string& Psw, TCertificateNode& Cert) {
  const TOTPParam param = GetOTPParam();
  int32_t res = CheckCertParam(param);
  if (res != 0) return res;
  THInt y;
  OTPCrypto().GetPasswordData(Psw, y);
  return MakeCertificate(param, y, Cert);
}

// Block layout: the version 1 as a 4-byte integer, the UTF-16LE UID with its terminator, the
// algorithm text, the start and finish as 4-byte integers, and the six-bit text of the key.
// DecodeBase64Certificate reads the fields back in this order.
std::string TOTPEngine::EncodeCertificate(const TCertificateNode& Cert) {
  std::string block;
  PutInt32(block, 1);
  PutWideText(block, Cert.UID, true);
  PutText(block, Cert.PKeyAlg);
  // DateStart and DateFinish are written as int32, which is how the reader fills them.
  PutInt32(block, Cert.DateStart);
  PutInt32(block, Cert.DateFinish);
  PutText(block, HIntToSixBitText(Cert.PublicKey));
  return EncodeBufferToString(block.data(), int32_t(block.size()));
}

// Cert is assigned only when every field has been read, so a failure leaves the caller's
// certificate as it was.
int32_t TOTPEngine::DecodeBase64Certificate(const void* aData, int32_t aLen, TCertificateNode& Cert) {
  return GuardedOp(u"DecodeBase64Certificate", [&]() -> int32_t {
    if (!aData || aLen <= 0) return CX_OTP_BAD_ARGUMENT;
    // A text handed over with its terminator counts up to the terminator.
    const char* text = static_cast<const char*>(aData);
    // Text handed over with its terminator is cut there. For example, aLen = 10 with a zero at
    // offset 6 decodes 6 characters.
    const void* z = std::memchr(text, 0, size_t(aLen));
    const int32_t len = z ? int32_t(static_cast<const char*>(z) - text) : aLen;
    uint8_t* raw = nullptr;
    int32_t rawSize = 0;
    TryDecodeBuffer(text, len, raw, rawSize);
    // raw is released with std::free on every path: here when decoding gave nothing, and later
    // through owner.
    if (!raw || rawSize <= 0) {
      std::free(raw);
      return CX_OTP_BAD_ARGUMENT;
    }
    // From here owner frees raw on every return, including the format errors.
    std::unique_ptr<uint8_t, decltype(&std::free)> owner(raw, &std::free);
    TFieldReader rd(raw, size_t(rawSize));
    int32_t version = 0;
    if (!rd.Int32(version)) return CX_OTP_BAD_KEY_BUFFER_FORMAT;
    // Only version 1 blocks are read; any other value gives its own code.
    if (version != 1) return CX_OTP_UNKNOWN_KEY_BUFFER_VERSION;
    TCertificateNode node;
    std::string key;
    if (!rd.WideText(node.UID) || !rd.Text(node.PKeyAlg) || !rd.Int32(node.DateStart) ||
        !rd.Int32(node.DateFinish) || !rd.Text(key))
      return CX_OTP_BAD_KEY_BUFFER_FORMAT;
    SixBitTextToHInt(key, node.PublicKey);
    // Bytes after the key text are ignored.
    Cert = std::move(node);
    return 0;
  });
}

// Looks for cached certificates whose public key has the same absolute value. The first match
// decides; no match gives CX_OTP_SIGNER_KEY_NOT_FOUND.
int32_t TOTPEngine::CheckCertificate(const TCertificateNode& Cert) {
  const TSysDate today = DateTimeToSysDate(UtcNow());
  // Today is taken from UtcNow, so a replaced clock also moves these checks.
  for (const auto& cached : CertificatesList) {
    // Keys are compared with HIntCompareAbs and only equality counts, so the UIDs and algorithms
    // of the two certificates are not compared.
    if (HIntCompareAbs(cached->PublicKey, Cert.PublicKey) != THIntCompare::Equal) continue;
    // The period carried in the signature is the signer's own statement;
    // the cached certificate, which the host loaded, must cover today too.
    if (Cert.DateFinish < today || today < Cert.DateStart) return CX_OTP_SIGNER_KEY_EXPIRED;
    // Both periods include their ends: DateStart == DateFinish == today passes.
    if (cached->DateFinish < today || today < cached->DateStart) return CX_OTP_SIGNER_KEY_EXPIRED;
    return 0;
  }
  return CX_OTP_SIGNER_KEY_NOT_FOUND;
}

// The UID is not part of this report; ExportKeyReportByBuffer prepends it.
std::u16string TOTPEngine::GetKeyReport(const TCertificateNode& Cert) {
  const TByteArray y = HIntToBytes(Cert.PublicKey);
  std::u16string hex;
  BufferToHexStr(y.data(), int32_t(y.size()), 2, hex, 32);
  return u"PKeyAlg=" + plat::AnsiToUtf16(Cert.PKeyAlg) + u"\r\nNotBefore=" +
         SysDateToStr(Cert.DateStart) + u"\r\nNotAfter=" + SysDateToStr(Cert.DateFinish) +
         u"\r\nPKey=\r\n" + hex + u"\r\n\r\n";
}

// ---- Signature format ---------------------------------------------------------------------------

std::u16string TOTPEngine::GetVisualInfo(const void* mData, int32_t mSize) {
  // Data of the form "[]text[]..." shows only the text between the first two markers. Anything
  // else is shown whole as code-page text.
  if (!mData || mSize <= 0) return std::u16string();
  const std::string_view data(static_cast<const char*>(mData), size_t(mSize));
  // Without a leading "[]", the whole data is shown as code-page text.
  if (data.size() >= 2 && data.substr(0, 2) == "[]") {
    // The search starts at 1, and data[1] is ']', so next is at least 2.
    const size_t next = data.find("[]", 1);  // 0-based; its 1-based position is next + 1
    // This needs next >= 3, so at least one character lies between the markers. "[]Pay[]x" gives
    // next = 5 and "Pay", while "[][]x" gives next = 2 and the whole data is shown.
    if (next != std::string_view::npos && next + 1 >= 4) {
      std::string_view marked = data.substr(2, next - 2);
      if (!marked.empty()) {
        const size_t tagLen = sizeof(kUtf8Tag) - 1;
        // The tag is compared with KxCompareAnsiStrings over exactly its 20 characters.
        if (marked.size() >= tagLen && KxCompareAnsiStrings(marked.substr(0, tagLen), kUtf8Tag, true) == 0) {
          const std::string_view rest = marked.substr(tagLen);
          // Text after the tag that is not valid UTF-8 falls back to the code page.
          if (IsValidUtf8(rest)) return plat::Utf8ToUtf16(rest);
          return plat::AnsiToUtf16(rest);
        }
        return plat::AnsiToUtf16(marked);
      }
    }
  }
  return plat::AnsiToUtf16(data);
}

// The hashed message: the data, the UID in UTF-16LE, the password identifier and the 8 raw bytes
// of SignTime, with no terminators or lengths between them. SignData and Verify must build it
// identically, or existing signatures stop verifying.
std::string TOTPEngine::BuildSignedData(const void* mData, int32_t mSize, const std::u16string& UID,
                                        const std::string& PasswordID, TDateTime SignTime) {
  std::string out;
  if (mData && mSize > 0) out.assign(static_cast<const char*>(mData), size_t(mSize));
  // No terminator here, unlike the signature block.
  PutWideText(out, UID, false);
  out += PasswordID;
  // SignTime's double is copied in host byte order.
  char t[8];
  std::memcpy(t, &SignTime, 8);
  out.append(t, 8);
  return out;
}

// Signature block layout: the version, the sign type, the UTF-16LE UID, the password identifier,
// the 8-byte time, the hash algorithm, the certificate text and the r and s texts. ParseSignature
// reads them in exactly this order.
std::string TOTPEngine::WriteSignature(const TOTPSignature& Sign) {
  std::string out;
  PutInt32(out, Sign.SignVersion);
  PutText(out, Sign.SignType);
  PutWideText(out, Sign.UID, true);
  PutText(out, Sign.PasswordID);
  char t[8];
  std::memcpy(t, &Sign.SignTime, 8);
  out.append(t, 8);
  PutText(out, Sign.HashAlg);
  PutText(out, Sign.CertText);
  PutText(out, Sign.R);
  PutText(out, Sign.S);
  return out;
}

// Any field missing its terminator, or cut short, gives CX_OTP_BAD_SIGNATURE_FORMAT. Bytes after S
// are ignored.
int32_t TOTPEngine::ParseSignature(const void* aSign, int64_t aSize, TOTPSignature& Sign) {
  if (!aSign || aSize <= 0) return CX_OTP_BAD_ARGUMENT;
  TFieldReader rd(static_cast<const uint8_t*>(aSign), size_t(aSize));
  TOTPSignature s;
  // The reads short-circuit, so the first missing field stops parsing.
  if (!rd.Int32(s.SignVersion) || !rd.Text(s.SignType) || !rd.WideText(s.UID) ||
      !rd.Text(s.PasswordID) || !rd.Double(s.SignTime) || !rd.Text(s.HashAlg) ||
      !rd.Text(s.CertText) || !rd.Text(s.R) || !rd.Text(s.S))
    return CX_OTP_BAD_SIGNATURE_FORMAT;
  // The embedded certificate's own error codes pass through unchanged.
  const int32_t res =
      DecodeBase64Certificate(s.CertText.data(), int32_t(s.CertText.size()), s.Cert);
  if (res != 0) return res;
  // Sign is written only on full success.
  Sign = std::move(s);
  return 0;
}

// ---- Signing and verification -----------------------------------------------------------------

int32_t TOTPEngine::SignData(const std::string& SignType, void* mData, int32_t mSize,
                             void* mSignData, int32_t& mSignSize) {
  // The order is parameters, key period, password, key pair, certificate, hash and signature, then
  // the copy out. The password is asked for only after every check that needs no password has
  // passed.
  return GuardedOp(u"SignData", [&]() -> int32_t {
    // Null data is allowed only with size 0, which signs empty data.
    if ((!mData && mSize > 0) || mSize < 0 || !mSignData) return CX_OTP_BAD_ARGUMENT;
    const TOTPParam param = GetOTPParam();
    int32_t res = CheckOTPParam(param.SignVersion, param.HashAlg, param.PKeyAlg);
    if (res != 0) return res;
    // A "User ID" whose UID does not fit the interface's UID buffers would
    // give a signature nobody can verify.
    if (param.UID.empty() && !ParamValue(kParamUserID).empty()) return CX_OTP_BAD_ARGUMENT;
    // The key period is checked before the password is asked for: a request
    // bound to fail never spends the user's one-time password.
    TSysDate notBefore = 0, notAfter = 0;
    // The period read here is not kept: MakeCertificate reads it again below.
    res = GetKeyValidity(notBefore, notAfter);
    if (res != 0) return res;

    // The text the user sees is taken from the data being signed.
    const std::u16string visual = GetVisualInfo(mData, mSize);
    TSecretString password;
    std::string passwordID;
    // A failed request returns its own code, which GetErrorString can complete with the callback's
    // text.
    res = RequestPassword(SignType, visual, password.Value, passwordID, param);
    if (res != 0) return res;

    TOTPSignature sign;
    sign.SignVersion = param.SignVersion;
    sign.SignType = SignType;
    sign.UID = param.UID;
    sign.PasswordID = passwordID;
    // The time is taken after the password is entered, so it falls after the user's input.
    sign.SignTime = UtcNow();
    sign.HashAlg = param.HashAlg;

    const TOTPCrypto& crypto = OTPCrypto();
    // The private key's limbs are zeroed when released on any way out.
    THInt x, y;
    // x is the private key and y the public key derived from the password.
    crypto.PasswordToKey(password.Value, x, y);
    // The password is cleared as soon as the keys exist.
    SecureClear(password.Value);

    // The certificate carries the public key y and the parameter period.
    res = MakeCertificate(param, y, sign.Cert);
    if (res != 0) return res;

    TByteArray hash;
    // The hash covers the same fields Verify rebuilds from the parsed signature.
    crypto.CalcHash(BuildSignedData(mData, mSize, sign.UID, sign.PasswordID, sign.SignTime), hash);
    THInt r, s;
    crypto.CalcSign(hash, x, r, s);
    // x is wiped right after its only use.
    HIntWipe(x);

    // The block embeds the encoded certificate, so a verifier needs nothing beyond the signature
    // itself.
    sign.CertText = EncodeCertificate(sign.Cert);
    sign.R = HIntToSixBitText(r);
    sign.S = HIntToSixBitText(s);
    const std::string block = WriteSignature(sign);
    const int32_t size = int32_t(block.size());
    // The caller's buffer holds GetMaxSignatureLength bytes; mSignSize is
    // only written, never read as the buffer's room.
    if (size > GetMaxSignatureLength()) {
      // The needed size is reported even on failure, so the caller learns how much room the
      // signature takes.
      mSignSize = size;
      return CX_OTP_SIGNATURE_TOO_LONG;
    }
    std::memcpy(mSignData, block.data(), block.size());
    mSignSize = size;
    return 0;
  });
}

// Writes the signer's UID to aUID once the signature parses and its UID fits, even when the checks
// after that fail.
int32_t TOTPEngine::Verify(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                           char16_t* aUID, bool aCheckValidity) {
  if (!aUID) return CX_OTP_BAD_ARGUMENT;
  if ((!mData && mSize > 0) || mSize < 0) return CX_OTP_BAD_ARGUMENT;
  TOTPSignature sign;
  // ParseSignature refuses a null block or a size <= 0.
  int32_t res = ParseSignature(mSignData, mSignSize, sign);
  if (res != 0) return res;
  // The UID buffer holds GetMaxUIDLength characters with the terminator.
  if (sign.UID.size() >= size_t(GetMaxUIDLength())) return CX_OTP_BAD_ARGUMENT;
  // The UID is copied before the parameter and signature checks, so a failing verification still
  // reports whose signature it was.
  CopyText(sign.UID, aUID, GetMaxUIDLength());
  // The key algorithm is taken from the embedded certificate rather than the engine's parameters.
  res = CheckOTPParam(sign.SignVersion, sign.HashAlg, sign.Cert.PKeyAlg);
  if (res != 0) return res;

  const TOTPCrypto& crypto = OTPCrypto();
  TByteArray hash;
  crypto.CalcHash(BuildSignedData(mData, mSize, sign.UID, sign.PasswordID, sign.SignTime), hash);
  THInt r, s;
  SixBitTextToHInt(sign.R, r);
  SixBitTextToHInt(sign.S, s);
  // The key comes from the signature's own certificate. Without the cache check, a valid result
  // means only that the signature matches that key.
  if (!crypto.VerifySign(hash, sign.Cert.PublicKey, r, s)) return CX_OTP_SIGNATURE_INVALID;
  // aCheckValidity adds the lookup in CertificatesList and the date checks.
  return aCheckValidity ? CheckCertificate(sign.Cert) : 0;
}

int32_t TOTPEngine::VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                               char16_t* UID) {
  // VerifyData checks the key against the cache; VerifySignWOCheckValidity skips that check.
  return GuardedOp(u"VerifyData", [&] { return Verify(mData, mSize, mSignData, mSignSize, UID, true); });
}

int32_t TOTPEngine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                              int32_t mSignSize, char16_t* UID) {
  return GuardedOp(u"VerifyData", [&] { return Verify(mData, mSize, mSignData, mSignSize, UID, false); });
}

// ---- Hash and signature values ------------------------------------------------------------------

int32_t TOTPEngine::HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                             int32_t& aHashSize) {
  // Only the algorithm name is checked against the parameter; the hash itself is always computed
  // with cx::TGOSTHash.
  return GuardedOp(u"HashData", [&]() -> int32_t {
    const TOTPParam param = GetOTPParam();
    // The parameters are read before the buffer arguments are checked.
    if (param.HashAlg != kOTPHashAlg) return CX_OTP_UNKNOWN_HASH_ALG;
    if (!aBuffer && aBufSize > 0) return CX_OTP_BAD_ARGUMENT;
    cx::TGOSTHash hasher;
    const TByteArray hash = hasher.GetHash(aBuffer, aBufSize);
    std::string out;
    // aOutType 1 returns encoded text, and an empty encoding counts as a bad argument.
    if (aOutType == 1) {
      out = EncodeBufferToString(hash.data(), int32_t(hash.size()));
      if (out.empty()) return CX_OTP_BAD_ARGUMENT;
    } else if (aOutType == 2) {
      // aOutType 2 returns hex text.
      BufferToHexAnsi(hash.data(), int32_t(hash.size()), 255, out, 255);
    } else {
      // Any other aOutType returns the raw hash bytes.
      out.assign(hash.begin(), hash.end());
    }
    // Sizes are in bytes, with no terminator.
    return ReturnBytes(out.data(), out.size(), aHashBuffer, aHashSize);
  });
}

namespace {
// r and s, each at most 32 big-endian bytes, at the start of their halves.
void PureSignBlock(const TOTPSignature& sign, uint8_t block[64]) {
  // Zero-filling means shorter values leave zeros after their bytes. For example, a 31-byte r
  // fills block[0..30] and block[31] stays 0.
  std::memset(block, 0, 64);
  THInt r, s;
  SixBitTextToHInt(sign.R, r);
  SixBitTextToHInt(sign.S, s);
  const TByteArray rb = HIntToBytes(r), sb = HIntToBytes(s);
  // Values longer than 32 bytes keep only their first 32 bytes.
  std::memcpy(block, rb.data(), std::min<size_t>(rb.size(), 32));
  std::memcpy(block + 32, sb.data(), std::min<size_t>(sb.size(), 32));
}
}  // namespace

// The signature is parsed in full, certificate included, before the 64 bytes of r and s are
// returned.
int32_t TOTPEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                                int32_t& aPureSignLen) {
  return GuardedOp(u"GetPureSign", [&]() -> int32_t {
    TOTPSignature sign;
    const int32_t res = ParseSignature(aSign, aSignSize, sign);
    if (res != 0) return res;
    uint8_t block[64];
    PureSignBlock(sign, block);
    // aOutType selects raw bytes or hex in ReturnBufferOrHex.
    return ReturnBufferOrHex(CX_OTP_BAD_ARGUMENT, block, 64, aPureSignLen, aPureSign, aOutType);
  });
}

// ---- Export operations on signatures and certificates ------------------------------------------

int32_t TOTPEngine::ExportOTPSignReport(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                        void* aData, int32_t& aDataSize) {
  // Builds a report of the signature's fields and its r and s in hex. A positive aFlags appends
  // the key report of the embedded certificate.
  return GuardedOp(u"ExportOTPSignReport", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_OTP_BAD_ARGUMENT;
    TOTPSignature sign;
    const int32_t res = ParseSignature(aParamData, aParamDataSize, sign);
    if (res != 0) return res;
    uint8_t block[64];
    PureSignBlock(sign, block);
    std::string hex;
    BufferToHexAnsi(block, 64, 32, hex, 255);
    // SignTime was taken from UtcNow, hence the "(GMT)" label.
    std::u16string report = u"SignType=" + plat::AnsiToUtf16(sign.SignType) + u"\r\nUID=" +
                            sign.UID + u"\r\nSignTime=" + FormatDateTime(sign.SignTime) +
                            u" (GMT)\r\nHashAlg=" + plat::AnsiToUtf16(sign.HashAlg) +
                            u"\r\nPswID=" + plat::AnsiToUtf16(sign.PasswordID) + u"\r\nSignData=" +
                            Ascii(hex);
    // Zero or negative flags leave the key report out.
    if (aFlags > 0) report += u"\r\n" + GetKeyReport(sign.Cert);
    // The size is in characters and excludes any terminator, under kReportText.
    return cx::ReturnText(kReportText, report, aData, aDataSize);
  });
}

// The buffer is a certificate in encoded text, with or without its terminator.
int32_t TOTPEngine::ExportKeyReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                            void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportKeyReportByBuffer", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_OTP_BAD_ARGUMENT;
    TCertificateNode cert;
    const int32_t res = DecodeBase64Certificate(aParamData, aParamDataSize, cert);
    if (res != 0) return res;
    const std::u16string report = u"UID=" + cert.UID + u"\r\n" + GetKeyReport(cert);
    // Returns UTF-16 bytes with no terminator; aDataSize is in bytes.
    return ReturnBytes(report.data(), report.size() * sizeof(char16_t), aData, aDataSize);
  });
}

// Re-encodes the certificate parsed from the signature rather than copying its original text.
int32_t TOTPEngine::ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t,
                                              void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportCertificateFromSign", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_OTP_BAD_ARGUMENT;
    TOTPSignature sign;
    const int32_t res = ParseSignature(aParamData, aParamDataSize, sign);
    if (res != 0) return res;
    const std::string text = EncodeCertificate(sign.Cert);
    return cx::ReturnText(kTerminatedText, text, aData, aDataSize);
  });
}

// The UID is returned under kTerminatedText: its terminator is copied but not counted in the size
// afterwards.
int32_t TOTPEngine::ExportCertUIDBySign(int32_t, void* aParamData, int32_t aParamDataSize,
                                        void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportCertUIDBySign", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_OTP_BAD_ARGUMENT;
    TOTPSignature sign;
    const int32_t res = ParseSignature(aParamData, aParamDataSize, sign);
    if (res != 0) return res;
    return cx::ReturnText(kTerminatedText, sign.UID, aData, aDataSize);
  });
}

// The parameter data is the password itself, all aParamDataSize bytes, zero bytes included.
int32_t TOTPEngine::ExportOTPCertificate(void* aParamData, int32_t aParamDataSize, int32_t,
                                         void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportOTPCertificate", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_OTP_BAD_ARGUMENT;
    TSecretString psw;
    // TSecretString holds the password copy for the life of this call.
    psw.Value.assign(static_cast<const char*>(aParamData), size_t(aParamDataSize));
    TCertificateNode cert;
    const int32_t res = GenerateCertificate(psw.Value, cert);
    if (res != 0) return res;
    const std::string text = EncodeCertificate(cert);
    return ReturnBytes(text.data(), text.size(), aData, aDataSize);
  });
}

// aData holds the signature on entry and the rewritten signature on return, with aDataSize as its
// length both ways. Only PasswordID changes; all other fields are written back as parsed.
int32_t TOTPEngine::ReplaceOTPSignCertData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                           void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ReplaceOTPSignCertData", [&]() -> int32_t {
    // aFlags must be 0.
    if (!aParamData || aParamDataSize <= 0 || aFlags != 0 || !aData) return CX_OTP_BAD_ARGUMENT;
    TOTPSignature sign;
    // aDataSize is the length read; a non-positive value fails in ParseSignature.
    const int32_t res = ParseSignature(aData, aDataSize, sign);
    if (res != 0) return res;
    // The identifier is a zero-terminated field of the signature: it ends at
    // its first zero byte, so that it cannot shift the fields after it.
    sign.PasswordID = ReadField(static_cast<const char*>(aParamData), size_t(aParamDataSize));
    // An identifier that starts with a zero byte gives empty text and is refused.
    if (sign.PasswordID.empty()) return CX_OTP_BAD_ARGUMENT;
    const std::string block = WriteSignature(sign);
    // The size is checked before anything is written, so a too-long result leaves aData untouched.
    if (block.size() > size_t(GetMaxSignatureLength())) return CX_OTP_SIGNATURE_TOO_LONG;
    std::memcpy(aData, block.data(), block.size());
    // The new block can be longer or shorter than the old one; aDataSize reports its new length.
    aDataSize = int32_t(block.size());
    return 0;
  });
}

}  // namespace otp
