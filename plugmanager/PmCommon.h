// Common helpers of the plug-in manager: text routines with the manager's
// comparison rules, its error classes, the debug trace hook and the message
// box service that the window replaces with real dialogs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cx {
struct TSafeWriteResult;
}

namespace pm {

// ---- Errors ----------------------------------------------------------------

// Root of the manager's own errors; the message is UTF-16 like every text of
// the model.
class EPmError : public std::runtime_error {
 public:
  explicit EPmError(std::u16string message);
  const std::u16string& Message() const { return FMessage; }

 private:
  std::u16string FMessage;
};

// A file could not be opened, read or written (the run time's file error).
class EInOutError : public EPmError {
 public:
  EInOutError(int errorCode, std::u16string message)
      : EPmError(std::move(message)), FErrorCode(errorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// A registry value could not be read or written.
class ERegistryException : public EPmError {
 public:
  using EPmError::EPmError;
};

// Builds an EInOutError from errno with the file name in the message.
[[noreturn]] void RaiseFileError(int err, std::u16string_view action, std::u16string_view fileName);
// Raises the EInOutError of a failed cx::SafeWriteFile ("Cannot create",
// "Cannot write" or "Cannot replace" with the file name); nothing on success.
void RaiseOnWriteFailure(const cx::TSafeWriteResult& result, std::u16string_view fileName);

// ---- Files -------------------------------------------------------------------

// The whole content of a file (a native name, as the system calls take it).
// 0, or the errno of the failed open or read.
int ReadFileBytes(const std::string& nativeName, std::string& out);

// ---- Text ------------------------------------------------------------------

// Upper case of ASCII and Cyrillic letters (the comparisons of the manager
// involve only names in these alphabets).
char16_t UpCaseChar(char16_t c);
std::u16string UpperCase(std::u16string_view s);
bool SameText(std::u16string_view a, std::u16string_view b);
bool StartsText(std::u16string_view prefix, std::u16string_view s);
bool EndsText(std::u16string_view suffix, std::u16string_view s);
// Blanks and control characters (code below 33) removed at both ends.
std::u16string Trim(std::u16string_view s);

std::u16string U16(std::string_view ascii);   // ASCII/UTF-8 literal to UTF-16
std::u16string IntToStr(int64_t v);
std::u16string UIntToStr(uint64_t v);
// Signed 32-bit decimal ("-12", "+5"); the default for anything else.
int32_t StrToIntDef(std::u16string_view s, int32_t def);
// Unsigned decimal up to the given maximum; the default for anything else.
uint64_t StrToUIntDef(std::u16string_view s, uint64_t max, uint64_t def);
// "True"/"False" in any letter case, or a number (non-zero is true);
// anything else false.
bool StrToBoolLoose(std::u16string_view s);
std::u16string BoolToStr(bool b);   // "True" / "False"

// File-name part after the last "\" or "/".
std::u16string ExtractFileName(std::u16string_view path);
// Folder part up to and including the last "\" or "/".
std::u16string ExtractFilePath(std::u16string_view path);
// Extension from the last "." of the file-name part, with the dot.
std::u16string ExtractFileExt(std::u16string_view path);
std::u16string ChangeFileExt(std::u16string_view path, std::u16string_view ext);

// ---- Name-value list -------------------------------------------------------

// Ordered entries "name=value" looked up by name without regard to letter
// case; setting a present name replaces its entry, otherwise appends one.
class TNameValueList {
 public:
  void Clear() { FItems.clear(); }
  size_t Count() const { return FItems.size(); }
  const std::u16string& Name(size_t i) const { return FItems[i].first; }
  const std::u16string& ValueAt(size_t i) const { return FItems[i].second; }
  int IndexOfName(std::u16string_view name) const;
  std::u16string Value(std::u16string_view name) const;   // empty when missing
  void SetValue(std::u16string_view name, std::u16string_view value);

 private:
  std::vector<std::pair<std::u16string, std::u16string>> FItems;
};

// ---- Debug trace and messages ------------------------------------------------

// Trace hook of the manager; it writes nothing.
void DebugTrace(std::u16string_view text, int level);

enum class TMsgKind { Information, Warning, Error, Confirmation };
enum class TMsgResult { OK, Yes, No };

// Shows a modal message. The window installs its own dialogs with
// SetMessageHandler; without one the text goes to standard error and a
// question is answered "No".
TMsgResult ShowMessageBox(TMsgKind kind, std::u16string_view text);
using TMessageHandler = std::function<TMsgResult(TMsgKind, std::u16string_view)>;
void SetMessageHandler(TMessageHandler handler);

}  // namespace pm
