/*
 * Implements the manager's shared helpers. Errors carry UTF-16 messages and are raised from errno
 * values or failed safe-write steps. Case-insensitive comparison folds only ASCII and Cyrillic
 * letters through UpCaseChar, which SameText, StartsText, EndsText and TNameValueList lookups all
 * rely on. The signed, unsigned and boolean parsers share one overflow-checked decimal routine,
 * and the path helpers split on either slash. Messages go through a handler held in a
 * function-local static that SetMessageHandler replaces and ShowMessageBox consults on every call.
 */
#include "PmCommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "SafeFile.h"
#include "platform/platform.h"

namespace pm {

EPmError::EPmError(std::u16string message)
    : std::runtime_error(plat::Utf16ToUtf8(message)), FMessage(std::move(message)) {}

void RaiseFileError(int err, std::u16string_view action, std::u16string_view fileName) {
  // Example: ENOENT, "Cannot create" and "a.ini" give: Cannot create "a.ini": followed by the
  // system's text for ENOENT.
  std::u16string msg(action);
  msg += u" \"";
  msg += fileName;
  msg += u"\": ";
  msg += plat::Utf8ToUtf16(std::strerror(err));
  throw EInOutError(err, std::move(msg));
}

void RaiseOnWriteFailure(const cx::TSafeWriteResult& result, std::u16string_view fileName) {
  // Each failure case calls the noreturn RaiseFileError, so no case falls into the next.
  switch (result.Step) {
    case cx::TSafeWriteStep::None: return;
    case cx::TSafeWriteStep::Create: RaiseFileError(result.Error, u"Cannot create", fileName);
    case cx::TSafeWriteStep::Write: RaiseFileError(result.Error, u"Cannot write", fileName);
    case cx::TSafeWriteStep::Replace: RaiseFileError(result.Error, u"Cannot replace", fileName);
  }
}

int ReadFileBytes(const std::string& nativeName, std::string& out) {
  out.clear();
  // O_CLOEXEC keeps the descriptor from being inherited by child processes.
  int fd = open(nativeName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[16384];
  for (;;) {
    // Reads in 16 KiB chunks until end of file and retries a read interrupted by EINTR. On any
    // other error, errno is saved before close, which may change it.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      close(fd);
      return e;
    }
  }
  close(fd);
  return 0;
}

char16_t UpCaseChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // Both Cyrillic ranges map into U+0400..U+042F. Other letters are unchanged, so Latin letters
  // with accents compare case-sensitively.
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);   // а..я
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);   // ѐ..џ
  return c;
}

std::u16string UpperCase(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = UpCaseChar(c);
  return r;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
  // Folding never changes the length, so strings of different length can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpCaseChar(a[i]) != UpCaseChar(b[i])) return false;
  return true;
}

bool StartsText(std::u16string_view prefix, std::u16string_view s) {
  return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

bool EndsText(std::u16string_view suffix, std::u16string_view s) {
  return s.size() >= suffix.size() && SameText(suffix, s.substr(s.size() - suffix.size()));
}

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] < 33) ++b;
  while (e > b && s[e - 1] < 33) --e;
  return std::u16string(s.substr(b, e - b));
}

std::u16string U16(std::string_view ascii) { return plat::Utf8ToUtf16(ascii); }

std::u16string IntToStr(int64_t v) { return U16(std::to_string(v)); }
std::u16string UIntToStr(uint64_t v) { return U16(std::to_string(v)); }

namespace {
// Parses an optional sign and decimal digits; false for anything else or on
// overflow of the magnitude limit.
bool ParseDecimal(std::u16string_view s, bool allowMinus, uint64_t maxMagnitude, bool& negative,
                  uint64_t& magnitude) {
  size_t i = 0;
  negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) {
    negative = s[i] == u'-';
    if (negative && !allowMinus) return false;
    ++i;
  }
  // An empty string or a lone sign is rejected.
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < u'0' || c > u'9') return false;
    unsigned d = c - u'0';
    // v*10+d <= max holds exactly when v <= (max-d)/10 in integer division. Example with max
    // 2147483648: "2147483649" fails at its last digit because 214748364 > (2147483648-9)/10 =
    // 214748363.
    if (v > (maxMagnitude - d) / 10) return false;
    v = v * 10 + d;
  }
  magnitude = v;
  return true;
}
}  // namespace

int32_t StrToIntDef(std::u16string_view s, int32_t def) {
  bool neg;
  uint64_t m;
  // A magnitude limit of 2^31 admits "-2147483648"; positive values above 2147483647 are rejected
  // on the next line.
  if (!ParseDecimal(s, true, 2147483648ULL, neg, m)) return def;
  if (!neg && m > 2147483647ULL) return def;
  // Negating in int64 avoids int32 overflow for the magnitude 2^31.
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(m)) : static_cast<int32_t>(m);
}

uint64_t StrToUIntDef(std::u16string_view s, uint64_t max, uint64_t def) {
  bool neg;
  uint64_t m;
  if (!ParseDecimal(s, false, max, neg, m)) return def;
  return m;
}

bool StrToBoolLoose(std::u16string_view s) {
  if (SameText(s, u"True")) return true;
  if (SameText(s, u"False")) return false;
  bool neg;
  uint64_t m;
  // "-0" gives false; text with a sign and digits overflowing 64 bits gives false, as does any
  // other text.
  if (ParseDecimal(s, true, UINT64_MAX, neg, m)) return m != 0;
  return false;
}

std::u16string BoolToStr(bool b) { return b ? u"True" : u"False"; }

namespace {
size_t LastSeparator(std::u16string_view path) { return path.find_last_of(u"\\/"); }
}  // namespace

std::u16string ExtractFileName(std::u16string_view path) {
  size_t p = LastSeparator(path);
  return std::u16string(p == std::u16string_view::npos ? path : path.substr(p + 1));
}

std::u16string ExtractFilePath(std::u16string_view path) {
  size_t p = LastSeparator(path);
  return p == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, p + 1));
}

std::u16string ExtractFileExt(std::u16string_view path) {
  size_t sep = LastSeparator(path);
  size_t dot = path.rfind(u'.');
  // A dot before the last separator belongs to a folder: "/a.b/c" gives "". "/a/.cfg" gives
  // ".cfg".
  if (dot == std::u16string_view::npos || (sep != std::u16string_view::npos && dot < sep)) return {};
  return std::u16string(path.substr(dot));
}

std::u16string ChangeFileExt(std::u16string_view path, std::u16string_view ext) {
  std::u16string ext0 = ExtractFileExt(path);
  // Example: "plug.so" with ".ini" gives "plug.ini"; a path without an extension just gets ext
  // appended.
  std::u16string r(path.substr(0, path.size() - ext0.size()));
  r += ext;
  return r;
}

int TNameValueList::IndexOfName(std::u16string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i].first, name)) return static_cast<int>(i);
  return -1;
}

std::u16string TNameValueList::Value(std::u16string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::u16string() : FItems[i].second;
}

void TNameValueList::SetValue(std::u16string_view name, std::u16string_view value) {
  int i = IndexOfName(name);
  if (i >= 0)
    FItems[i].second = std::u16string(value);
  else
    FItems.emplace_back(std::u16string(name), std::u16string(value));
}

void DebugTrace(std::u16string_view, int) {}

namespace {
TMessageHandler& Handler() {
  // Created on first use, so a handler set from any translation unit's startup code is not lost to
  // initialization order.
  static TMessageHandler handler;
  return handler;
}
}  // namespace

void SetMessageHandler(TMessageHandler handler) { Handler() = std::move(handler); }

TMsgResult ShowMessageBox(TMsgKind kind, std::u16string_view text) {
  if (Handler()) return Handler()(kind, text);
  std::cerr << plat::Utf16ToUtf8(text) << std::endl;
  // Without a handler, a question is answered No, so callers take the non-destructive path.
  return kind == TMsgKind::Confirmation ? TMsgResult::No : TMsgResult::OK;
}

}  // namespace pm
