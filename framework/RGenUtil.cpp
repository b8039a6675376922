/*
 * Shared helpers of the engines: semicolon-separated UID lists, hexadecimal dumps and parsing, PEM
 * block extraction and decoding, bracketed "[a]:b" pairs, token information records and whole-file
 * reading, writing and searching. The file helpers go through OpenForReading, ReadAll and the Fd
 * guard, so each descriptor is closed on every way out, and their public wrappers turn any
 * exception into false or 0. Text conversions rely on the platform layer, and base64 work goes to
 * the MIMECODE codec, whose malloc'd output the caller frees with std::free.
 */
#include "RGenUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "KxStrings.h"
#include "MIMECODE.h"
#include "RegularFile.h"
#include "SafeFile.h"
#include "platform/platform.h"

namespace rgenutil_detail {

// Upper case of a UTF-16 text by the Unicode simple case mapping (the same
// on every machine, whatever the process locale). Surrogates stay as they are.
std::u16string UpperCase(std::u16string_view text) {
  // Freed when the library unloads, so that an unloaded library leaves no
  // locale behind.
  struct TUtf8Locale {
    // Created once on first use. When "C.UTF-8" is not available, Loc stays zero and only the
    // ASCII and Cyrillic ranges below are converted.
    locale_t Loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    ~TUtf8Locale() {
      if (Loc != static_cast<locale_t>(0)) freelocale(Loc);
    }
  };
  static const TUtf8Locale utf8;
  const locale_t loc = utf8.Loc;
  std::u16string out(text);
  for (auto& c : out) {
    // ASCII and the common Cyrillic letters take direct arithmetic, so they never depend on the
    // locale; e.g. 0x0451 (ё) minus 0x50 gives 0x0401 (Ё).
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    } else if (c >= 0x0430 && c <= 0x044F) {
      c = static_cast<char16_t>(c - 0x20);  // Cyrillic а..я
    } else if (c >= 0x0450 && c <= 0x045F) {
      c = static_cast<char16_t>(c - 0x50);  // Cyrillic ѐ..џ (ё included)
    } else if (loc != static_cast<locale_t>(0) && (c < 0xD800 || c > 0xDFFF)) {
      const wint_t u = towupper_l(static_cast<wint_t>(c), loc);
      // A mapping that would need more than one UTF-16 unit is dropped and the character kept.
      if (u <= 0xFFFF) c = static_cast<char16_t>(u);
    }
  }
  return out;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Directory + "/" + name, written with "/".
std::u16string JoinPath(std::u16string_view directory, std::u16string_view name) {
  std::u16string path = plat::NormalizePath(directory);
  if (path.empty() || path.back() != u'/') path += u'/';
  path += name;
  return path;
}

}  // namespace rgenutil_detail

using rgenutil_detail::IsSeparator;
using rgenutil_detail::JoinPath;
using rgenutil_detail::UpperCase;

namespace {

template <typename Add>
int SplitUIDs(std::u16string_view text, Add add) {
  if (text.empty()) return 0;
  int count = 0;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(u';', start);
    if (p == std::u16string_view::npos) {
      add(text.substr(start));
      return count + 1;
    }
    add(text.substr(start, p - start));
    ++count;
    start = p + 1;
  }
}

[[noreturn]] void ThrowWrongUIDList() {
  throw Exception(
      u"Wrong object of \"UIDList\" argument passed into the DecodeUIDsList function");
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

template <typename Str>
void HexDump(const void* data, int32_t size, int32_t group, Str& text, int32_t line) {
  text.clear();
  if (data == nullptr || size <= 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t groupCount = 0, lineCount = 0;
  // Room for two digits per byte plus a little for separators; the string grows beyond it when
  // needed.
  text.reserve(static_cast<size_t>(size) * 2 + static_cast<size_t>(size) / 64 + 4);
  for (int32_t i = 0; i < size; ++i) {
    if (++groupCount > group) {
      text += ' ';
      groupCount = 1;
    }
    if (++lineCount > line) {
      text += '\r';
      text += '\n';
      lineCount = 1;
    }
    text += static_cast<typename Str::value_type>(kHexDigits[p[i] >> 4]);
    text += static_cast<typename Str::value_type>(kHexDigits[p[i] & 15]);
  }
}

struct PemMarkers {
  const char* begin;
  const char* end;
};
// Searched in this order; the first entry whose begin marker occurs anywhere in the text wins,
// even if another kind stands earlier.
constexpr PemMarkers kPemMarkers[] = {
    {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
    {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
    {"-----BEGIN PKCS7-----", "-----END PKCS7-----"},
    {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"},
    {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
};

template <typename Str>
Str MakePair(const Str& a, const Str& b) {
  if (a.empty()) return b;
  Str result;
  result += '[';
  result += a;
  result += ']';
  result += ':';
  result += b;
  return result;
}

template <typename View, typename Str>
void SplitPair(View text, Str& a, Str& b) {
  // Without a leading "[" or a "]:" the whole text goes to b and a is empty; the first "]:"
  // splits, so "[x]:y]:z" gives "x" and "y]:z".
  a.clear();
  b.assign(text.begin(), text.end());
  if (text.empty() || text[0] != '[') return;
  const typename View::value_type marker[] = {']', ':'};
  const size_t p = text.find(View(marker, 2));
  // "]:" must stand after the opening "[" (1-based position above 1).
  if (p == View::npos || p < 1) return;
  a.assign(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(p));
  b.assign(text.begin() + static_cast<std::ptrdiff_t>(p + 2), text.end());
}

// The number is left-padded with zeros to width: 7 with width 3 gives "007". A text longer than
// width keeps its first width characters.
std::u16string PadNumber(int32_t n, size_t width) {
  std::u16string s = plat::Utf8ToUtf16(std::to_string(n));
  if (s.size() > width) s.resize(width);
  return std::u16string(width - s.size(), u'0') + s;
}

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens a regular file for reading; -1 on failure. size receives its length.
int OpenForReading(const std::u16string& fileName, int64_t& size) {
  if (fileName.empty()) return -1;
  return cx::OpenRegularFile(plat::ToNativePath(fileName), &size);
}

// Loops because read may return fewer bytes than asked. An interrupted call is retried; end of
// file before size bytes, or any other error, answers false.
bool ReadAll(int fd, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

template <typename Add>
void FindByExt(const std::u16string& directory, const std::u16string& upperExt, bool recursive,
               Add& add) {
  const std::string native = plat::ToNativePath(directory);
  // A folder that cannot be opened adds nothing and is not reported.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(native.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Skips ".", ".." and every name starting with a dot, and so hidden files and folders too.
    if (entry->d_name[0] == '.') continue;
    const std::u16string name = plat::Utf8ToUtf16(entry->d_name);
    const std::string full = native + "/" + entry->d_name;
    struct stat st {};
    // lstat keeps a link to a folder from being taken as a folder, so recursion only descends into
    // real folders.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) FindByExt(JoinPath(directory, name), upperExt, recursive, add);
      continue;
    }
    // A link counts as a file when it leads to one.
    if (S_ISLNK(st.st_mode) && (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
    // Only the last three characters are compared, case-folded: with upperExt "CER" both "a.cer"
    // and "xcer" match, and an extension of another length never matches.
    if (name.size() >= 3 && UpperCase(name.substr(name.size() - 3)) == upperExt)
      add(JoinPath(directory, name));
  }
}

}  // namespace

// ---- UID lists -------------------------------------------------------------

int DecodeUIDsToStringList(std::u16string_view UIDs, std::vector<std::u16string>& List) {
  return SplitUIDs(UIDs, [&](std::u16string_view item) { List.emplace_back(item); });
}

int DecodeUIDsToAnsiStringList(std::u16string_view UIDs, TKxANSIStrings& List) {
  return SplitUIDs(UIDs, [&](std::u16string_view item) { List.Add(plat::Utf16ToAnsi(item)); });
}

int DecodeUIDsList(std::u16string_view UIDs, std::vector<std::u16string>* List) {
  // A nil list raises instead of returning 0, so a caller can tell it from an empty UID text.
  if (List == nullptr) ThrowWrongUIDList();
  return DecodeUIDsToStringList(UIDs, *List);
}

int DecodeUIDsList(std::u16string_view UIDs, TKxANSIStrings* List) {
  if (List == nullptr) ThrowWrongUIDList();
  return DecodeUIDsToAnsiStringList(UIDs, *List);
}

// ---- Hexadecimal -----------------------------------------------------------

void BufferToHexAnsi(const void* Data, int32_t Size, int32_t Group, std::string& Text,
                     int32_t Line) {
  HexDump(Data, Size, Group, Text, Line);
}

void BufferToHexStr(const void* Data, int32_t Size, int32_t Group, std::u16string& Text,
                    int32_t Line) {
  HexDump(Data, Size, Group, Text, Line);
}

std::u16string ReversedBufferToHexStr(const void* Data, int32_t Size) {
  std::u16string text;
  if (Data == nullptr || Size <= 0) return text;
  // A copy is reversed so the caller's bytes stay untouched; bytes 01 02 give "0201".
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(Data),
                             static_cast<const uint8_t*>(Data) + Size);
  std::reverse(bytes.begin(), bytes.end());
  BufferToHexStr(bytes.data(), Size, 255, text, 255);
  return text;
}

bool HexStrToBuffer(std::u16string_view Hex, void* Buffer, int32_t& Length) {
  // Odd-length text is refused before the buffer is examined.
  if (Hex.size() % 2 != 0) return false;
  if (Hex.size() / 2 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  const auto half = static_cast<int32_t>(Hex.size() / 2);
  // A nil buffer is a size query: Length receives the byte count, and the answer is still false.
  if (Buffer == nullptr) {
    Length = half;
    return false;
  }
  // A short buffer leaves Length unchanged and writes nothing.
  if (half > Length) return false;
  Length = half;
  auto* out = static_cast<uint8_t*>(Buffer);
  for (int32_t i = 0; i < half; ++i) {
    const int hi = HexValue(Hex[2 * static_cast<size_t>(i)]);
    const int lo = HexValue(Hex[2 * static_cast<size_t>(i) + 1]);
    // A bad digit fails after Length has been set and earlier bytes written.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool HexStrToReversedBuffer(std::u16string_view Hex, void* Buffer, int32_t& Length) {
  const bool ok = HexStrToBuffer(Hex, Buffer, Length);
  if (ok) ReverseBuffer(Buffer, Length);
  return ok;
}

void ReverseBuffer(void* Data, int32_t Size) {
  if (Data == nullptr || Size <= 1) return;
  auto* p = static_cast<uint8_t*>(Data);
  std::reverse(p, p + Size);
}

// ---- Other conversions -----------------------------------------------------

std::u16string GetStringFromInverseUnicode(const void* Data, int32_t Length) {
  // Bytes are read high byte first: 00 41 gives "A". An odd positive length raises, while a length
  // below 2 gives an empty text.
  if (Length > 0 && Length % 2 != 0)
    throw Exception(u"Error in GetStringFromInverseUnicode: invalid length");
  std::u16string text;
  if (Data == nullptr || Length < 2) return text;
  const auto* p = static_cast<const uint8_t*>(Data);
  text.resize(static_cast<size_t>(Length) / 2);
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  return text;
}

int FindPEMMarkers(std::string_view Text, std::string& BeginMarker, std::string& EndMarker) {
  for (const auto& m : kPemMarkers) {
    const size_t p = Text.find(m.begin);
    if (p != std::string_view::npos) {
      BeginMarker = m.begin;
      EndMarker = m.end;
      // The position is 1-based so that 0 can mean "not found".
      return static_cast<int>(p + 1);
    }
  }
  BeginMarker.clear();
  EndMarker.clear();
  return 0;
}

std::string ExtractPEMText(std::string_view Data) {
  std::string beginMarker, endMarker;
  const int position = FindPEMMarkers(Data, beginMarker, endMarker);
  // Text without a known marker is returned whole; without its end marker, from the begin marker
  // to the end.
  if (position <= 0) return std::string(Data);
  const size_t start = static_cast<size_t>(position - 1);
  const size_t end = Data.find(endMarker, start + beginMarker.size());
  if (end == std::string_view::npos) return std::string(Data.substr(start));
  return std::string(Data.substr(start, end + endMarker.size() - start));
}

bool DecodePEMBlock(const void* Data, int32_t Length, uint8_t*& Out, int32_t& OutLength) {
  Out = nullptr;
  OutLength = 0;
  if (Data == nullptr || Length <= 0) return false;
  const std::string_view text(static_cast<const char*>(Data), static_cast<size_t>(Length));
  std::string beginMarker, endMarker;
  const int position = FindPEMMarkers(text, beginMarker, endMarker);
  size_t start = 0;
  // Without a begin marker the whole text is decoded as base64.
  if (position > 0) start = static_cast<size_t>(position - 1) + beginMarker.size();
  size_t stop = text.size();
  if (!endMarker.empty()) {
    // The end marker is looked for after the begin marker.
    const size_t p = text.find(endMarker, start);
    if (p != std::string_view::npos) stop = p;
  }
  std::string body;
  body.reserve(stop - start);
  for (size_t i = start; i < stop; ++i)
    if (text[i] != '\r' && text[i] != '\n') body += text[i];
  // Decoding errors are swallowed, so malformed text gives false with Out nil; on success Out is
  // malloc'd and the caller frees it with std::free.
  TryDecodeBuffer(body.data(), static_cast<int32_t>(body.size()), Out, OutLength);
  return Out != nullptr;
}

int32_t ReturnBuffer(int32_t ErrorCode, const void* Data, int32_t Size, int32_t& OutSize,
                     void* OutBuffer) {
  // A negative Size is handed over as an empty buffer.
  return cx::ReturnBytes(ErrorCode, Data, Size > 0 ? static_cast<size_t>(Size) : 0, OutBuffer,
                         OutSize);
}

int32_t ReturnBufferOrHex(int32_t ErrorCode, const void* Data, int32_t Size, int32_t& OutSize,
                          void* OutBuffer, int32_t OutType) {
  // OutType 1 gives the raw bytes; any other value gives upper-case hex without separators below
  // 255 bytes and without a terminator.
  if (OutType == 1) return ReturnBuffer(ErrorCode, Data, Size, OutSize, OutBuffer);
  std::string hex;
  BufferToHexAnsi(Data, Size, 255, hex, 255);
  return cx::ReturnText({ErrorCode, cx::TSizeUnit::Bytes, cx::TTerminator::None}, hex, OutBuffer,
                        OutSize);
}

std::string NormalizeSerialStr(std::string_view Serial) {
  std::string s(Serial);
  // ASCII is lower-cased and leading zeros dropped: "00AB12" gives "ab12", and all zeros give an
  // empty text.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? std::string() : s.substr(first);
}

namespace {

// A field of a token information record: 8-bit system text to UTF-8, then
// percent-encoded so that no field holds a "," or ";".
std::string TokenInfoField(std::string_view AnsiText) {
  static const char kHex[] = "0123456789abcdef";
  const std::string utf8 = plat::Utf16ToUtf8(plat::AnsiToUtf16(AnsiText));
  std::string out;
  out.reserve(utf8.size() * 3);
  for (unsigned char c : utf8) {
    // Letters, digits and the listed marks pass unchanged, a space becomes "+" and every other
    // byte "%xx" in lower-case hex.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("!$'()*-.@_", c) != nullptr)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string MakeTokenInfoRecord(std::string_view Serial, std::string_view DeviceType,
                                std::string_view DeviceName, std::string_view DevicePath,
                                int32_t Slot, std::string_view Reader) {
  // Seven comma-separated fields: the slot is plain decimal and the sixth field is always empty.
  return TokenInfoField(Serial) + "," + TokenInfoField(DeviceType) + "," +
         TokenInfoField(DeviceName) + "," + TokenInfoField(DevicePath) + "," +
         std::to_string(Slot) + ",," + TokenInfoField(Reader);
}

std::string JoinBase64Parts(std::string_view Text, const void* Data, int32_t Length) {
  // Both parts are base64 and cannot contain CR LF, so the first line break separates them.
  return EncodeAnsiStringToBase64(Text) + "\r\n" + EncodeBufferToString(Data, Length);
}

std::string MakeBracketPair(const std::string& A, const std::string& B) { return MakePair(A, B); }
std::u16string MakeBracketPair(const std::u16string& A, const std::u16string& B) {
  return MakePair(A, B);
}

void SplitBracketPair(std::string_view Text, std::string& A, std::string& B) {
  SplitPair(Text, A, B);
}
void SplitBracketPair(std::u16string_view Text, std::u16string& A, std::u16string& B) {
  SplitPair(Text, A, B);
}

std::u16string IntToStrPad3(int32_t N) { return PadNumber(N, 3); }
std::u16string IntToStrPad5(int32_t N) { return PadNumber(N, 5); }

// ---- Paths and whole files -------------------------------------------------

std::u16string AddTrailingBackslash(const std::u16string& Path) {
  // Either separator at the end leaves the path as it is; an empty path stays empty and gets no
  // "/".
  if (Path.empty() || IsSeparator(Path.back())) return Path;
  return Path + u'/';
}

bool ForceDirs(const std::u16string& Path, unsigned Mode) {
  std::u16string dir = plat::NormalizePath(Path);
  if (dir.empty()) return false;
  while (dir.size() > 1 && dir.back() == u'/') dir.pop_back();
  if (plat::DirectoryExists(dir)) return true;
  const size_t p = dir.rfind(u'/');
  // Parents are created first; p > 0 stops the recursion at the root of an absolute path.
  if (p != std::u16string::npos && p > 0 && !ForceDirs(dir.substr(0, p), Mode)) return false;
  const std::string native = plat::ToNativePath(dir);
  // Only the permission bits of Mode are passed, and mkdir further applies the process umask.
  if (::mkdir(native.c_str(), static_cast<mode_t>(Mode & 07777)) == 0) return true;
  // Another process may have created it meanwhile.
  return errno == EEXIST && plat::DirectoryExists(dir);
}

bool ReadFileToBuffer(const std::u16string& FileName, void* Buffer, int32_t& Size) {
  try {
    int64_t fileSize = 0;
    Fd fd(OpenForReading(FileName, fileSize));
    // Size holds the buffer's capacity on entry; a larger file answers false and Size keeps its
    // value.
    if (fd.fd < 0 || fileSize > Size) return false;
    // An empty file succeeds with Size 0 even without a buffer.
    if (fileSize > 0 && (Buffer == nullptr || !ReadAll(fd.fd, static_cast<uint8_t*>(Buffer),
                                                       static_cast<size_t>(fileSize))))
      return false;
    // The cast cannot overflow because fileSize is no greater than the incoming Size.
    Size = static_cast<int32_t>(fileSize);
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

bool ReadFileToBytes(const std::u16string& FileName, std::vector<uint8_t>& Bytes) {
  try {
    int64_t fileSize = 0;
    Fd fd(OpenForReading(FileName, fileSize));
    // Empty files and files of 2 GiB or more fail; Bytes is replaced only after a complete read.
    if (fd.fd < 0 || fileSize <= 0 || fileSize > std::numeric_limits<int32_t>::max()) return false;
    std::vector<uint8_t> data(static_cast<size_t>(fileSize));
    if (!ReadAll(fd.fd, data.data(), data.size())) return false;
    Bytes = std::move(data);
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

int32_t GetFileBufferSize(const std::u16string& FileName) {
  try {
    int64_t fileSize = 0;
    Fd fd(OpenForReading(FileName, fileSize));
    // 0 means "no such file" or "too large"; otherwise one byte more than the file, so an empty
    // file gives 1.
    if (fd.fd < 0 || fileSize >= std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(fileSize + 1);
  } CX_CATCH_ALL {
    return 0;
  }
}

bool WriteBufferToFile(const std::u16string& FileName, const void* Buffer, int32_t Size, bool Secret) {
  try {
    // A nil buffer is accepted with Size 0 and writes an empty file.
    if (FileName.empty() || Size < 0 || (Buffer == nullptr && Size > 0)) return false;
    const std::string_view data(static_cast<const char*>(Buffer), static_cast<size_t>(Size));
    return cx::SafeWriteFile(plat::ToNativePath(FileName), data, Secret).Ok();
  } CX_CATCH_ALL {
    return false;
  }
}

bool CopyFileByStream(const std::u16string& Source, const std::u16string& Destination) {
  try {
    int64_t fileSize = 0;
    std::vector<uint8_t> data;
    {
      // The source is read whole and its descriptor closed before the destination is written.
      Fd fd(OpenForReading(Source, fileSize));
      if (fd.fd < 0) return false;
      data.resize(static_cast<size_t>(fileSize));
      if (!ReadAll(fd.fd, data.data(), data.size())) return false;
    }
    if (Destination.empty()) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return cx::SafeWriteFile(plat::ToNativePath(Destination), bytes).Ok();
  } CX_CATCH_ALL {
    return false;
  }
}

void FindFilesByExt(const std::u16string& Directory, const std::u16string& Ext,
                    TKxANSIStrings& List, bool Recursive) {
  auto add = [&](const std::u16string& path) { List.Add(plat::Utf16ToAnsi(path)); };
  FindByExt(Directory, UpperCase(Ext), Recursive, add);
}

void FindFilesByExt(const std::u16string& Directory, const std::u16string& Ext,
                    std::vector<std::u16string>& List, bool Recursive) {
  auto add = [&](const std::u16string& path) { List.push_back(path); };
  FindByExt(Directory, UpperCase(Ext), Recursive, add);
}

std::u16string StripTimeStamp(const std::u16string& Name) {
  const size_t n = Name.size();
  // A name ending in a 21-character "(...)" group loses that group and the one character before
  // it: with 30 characters and "(" at index 9, the first 8 remain.
  if (n < 21 || Name[n - 21] != u'(' || Name[n - 1] != u')') return Name;
  return Name.substr(0, n >= 22 ? n - 22 : 0);
}
