// Text helpers of the token engine's PKCS#11 sources: 8-bit (Windows-1251)
// and UTF-16 text, printf-style formatting for the debug log, and the
// certificate store's key of a UID.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "DbugIntf.h"
#include "platform/platform.h"

namespace token {

inline std::string Ansi(const std::u16string& s) { return plat::Utf16ToAnsi(s); }
inline std::u16string Wide(const std::string& s) { return plat::AnsiToUtf16(s); }

inline void LogAnsi(const std::string& aText) {
  if (IsDebugCallbackSet()) SendDebugMessage(std::u16string_view(Wide(aText)));
}

inline std::string Fmt(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char* aFormat, ...) {
  char buf[1024];
  va_list args;
  va_start(args, aFormat);
  vsnprintf(buf, sizeof buf, aFormat, args);
  va_end(args);
  return buf;
}

// The certificate store's key of a UID (a serial number in hexadecimal).
inline std::u16string StoreKey(const std::string& aUID) { return plat::Utf8ToUtf16(aUID); }

}  // namespace token
