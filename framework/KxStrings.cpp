/*
 * Implements byte-string lists. TKxANSIStrings builds text, delimited, name=value, search and file
 * operations on accessors (Get, Put, GetCount, Insert, Delete, Clear, object access) that
 * TKxANSIStringList provides over a vector of string/object items. That vector can be kept sorted
 * through a binary-search Find, with a duplicates policy, owned objects freed by a supplied
 * function, and change notifications. BeginUpdate and EndUpdate nest through a counter, and only
 * the outermost pair calls SetUpdateState, so bulk operations wrapped in WithUpdate notify once.
 * The delimiter, quote, separator, line-break and strict settings take their defaults on first
 * read, tracked by bits in FDefined; two buffered-string classes append into an over-allocated
 * buffer.
 */
#include "KxStrings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "CatchAll.h"
#include "SafeFile.h"
#include "platform/platform.h"

namespace {

// Each is passed through FormatMessage with one int; formats without %d ignore that value.
const char kListIndexError[] = "List index out of bounds (%d)";
const char kListCapacityError[] = "List capacity out of bounds (%d)";
const char kDuplicateString[] = "String list does not allow duplicates";
const char kSortedListError[] = "Operation not allowed on sorted list";
const char kArraysLengthError[] = "Length of Strings and Objects arrays must be equal";
const char kOwnsWithoutFree[] = "An owning list needs a function that frees its objects";

// UTF-16 form of each Windows-1251 byte and its simple case folding.
struct TCompareTables {
  // Both arrays are indexed by the unsigned byte value; comparisons read them instead of
  // converting each byte.
  char16_t Unit[256];
  char16_t Folded[256];
};

// Maps capitals to small letters only. Examples: U+0410 becomes U+0430 and U+0401 becomes U+0451;
// every other unit is returned unchanged, so small letters and caseless characters map to
// themselves.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);  // А..Я
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);  // Ѐ..Џ
  if (c == 0x0490) return 0x0491;                                          // Ґ
  return c;
}

// Built once, on the first call, as a function-local static.
const TCompareTables& CompareTables() {
  static const TCompareTables tables = [] {
    TCompareTables t{};
    for (int b = 0; b < 256; ++b) {
      const char ch = static_cast<char>(b);
      const std::u16string u = plat::AnsiToUtf16(std::string_view(&ch, 1));
      // Keep every byte distinct even if the converter has no character for
      // it: such a byte sorts in the private use area.
      char16_t unit = static_cast<char16_t>(0xE000 + b);
      // Accepted only when the conversion yields one unit that is neither the replacement
      // character nor a '?' standing in for another byte.
      if (u.size() == 1 && u[0] != 0xFFFD && (u[0] != u'?' || b == '?')) unit = u[0];
      t.Unit[b] = unit;
      t.Folded[b] = FoldCase(unit);
    }
    return t;
  }();
  return tables;
}

// snprintf truncates the message to 255 bytes.
std::string FormatMessage(const char* format, int value) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Runs body between BeginUpdate and EndUpdate; EndUpdate also runs when body
// raises (the first exception wins).
template <class Body>
void WithUpdate(TKxANSIStrings& list, Body body) {
  list.BeginUpdate();
  try {
    body();
  } catch (...) {
    // An exception from EndUpdate itself is swallowed so that the original one is rethrown.
    try {
      list.EndUpdate();
    } CX_CATCH_ALL {
    }
    throw;
  }
  list.EndUpdate();
}

// Each quote inside is doubled: a"b with quote " becomes "a""b".
std::string QuotedString(const std::string& s, char quote) {
  std::string r;
  r.reserve(s.size() + 2);
  r += quote;
  for (char c : s) {
    r += c;
    if (c == quote) r += quote;
  }
  r += quote;
  return r;
}

// Replaces %1 by the file name and %2 by the system message for err; err 0 gives an empty message.
// Any other % is copied as it stands, and the function always throws.
[[noreturn]] void FileError(const char* format, const std::u16string& fileName, int err) {
  std::string msg = format;
  const std::string name = plat::Utf16ToUtf8(fileName);
  const std::string sys = err ? std::strerror(err) : "";
  std::string out;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '%' && i + 1 < msg.size() && msg[i + 1] == '1') {
      out += name;
      ++i;
    } else if (msg[i] == '%' && i + 1 < msg.size() && msg[i + 1] == '2') {
      out += sys;
      ++i;
    } else {
      out += msg[i];
    }
  }
  throw EKxFileError(plat::Utf8ToUtf16(out));
}

}  // namespace

std::u16string BoolToText(bool flag) { return flag ? u"TRUE" : u"FALSE"; }

// Folded units decide first, and the first difference returns at once. Otherwise a shorter string
// sorts first, and only then does the first difference in case alone count. Examples: "abc" and
// "ABD" give -1 at index 2; "Ab" and "abc" give -1 by length; "ab" and "Ab", case-sensitive, give
// -1 because the small letter sorts first.
int KxCompareAnsiStrings(std::string_view a, std::string_view b, bool ignoreCase) {
  const TCompareTables& t = CompareTables();
  const size_t n = std::min(a.size(), b.size());
  int caseOrder = 0;  // first difference in case only, lower case first
  for (size_t i = 0; i < n; ++i) {
    const auto ba = static_cast<unsigned char>(a[i]);
    const auto bb = static_cast<unsigned char>(b[i]);
    const char16_t fa = t.Folded[ba];
    const char16_t fb = t.Folded[bb];
    if (fa != fb) return fa < fb ? -1 : 1;
    if (!ignoreCase && caseOrder == 0 && ba != bb) {
      // A unit counts as small when folding leaves it unchanged, so caseless characters count as
      // small; when both sides are of the same kind, the raw units decide.
      const bool lowerA = t.Unit[ba] == fa;
      const bool lowerB = t.Unit[bb] == fb;
      if (lowerA != lowerB)
        caseOrder = lowerA ? -1 : 1;
      else
        caseOrder = t.Unit[ba] < t.Unit[bb] ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return caseOrder;
}

// ---- Enumerator --------------------------------------------------------------

TKxANSIStringsEnumerator::TKxANSIStringsEnumerator(const TKxANSIStrings& strings)
    : FStrings(&strings) {}

// The count is read on each call, so entries added during enumeration are still visited.
bool TKxANSIStringsEnumerator::MoveNext() {
  if (FIndex < FStrings->GetCount() - 1) {
    ++FIndex;
    return true;
  }
  return false;
}

std::string TKxANSIStringsEnumerator::GetCurrent() const { return FStrings->Get(FIndex); }

// ---- TKxANSIStrings ----------------------------------------------------------

void TKxANSIStrings::Error(const char* format, int value) {
  // Always throws; callers rely on control never returning.
  throw EStringListError(plat::Utf8ToUtf16(FormatMessage(format, value)));
}

// Replaces by removing the entry and inserting the new text at the same index, carrying the object
// over.
void TKxANSIStrings::Put(int Index, const std::string& S) {
  TKxObject object = GetObject(Index);
  Delete(Index);
  InsertObject(Index, S, object);
}

// The base list stores no objects: reads give null and PutObject ignores its value, so
// object-aware behaviour depends on an override.
TKxObject TKxANSIStrings::GetObject(int /*Index*/) const { return nullptr; }

void TKxANSIStrings::PutObject(int /*Index*/, TKxObject /*AObject*/) {}

void TKxANSIStrings::InsertObject(int Index, const std::string& S, TKxObject AObject) {
  Insert(Index, S);
  PutObject(Index, AObject);
}

// The base list always compares without regard to case.
int TKxANSIStrings::CompareStrings(const std::string& S1, const std::string& S2) const {
  return KxCompareAnsiStrings(S1, S2, true);
}

// Appends at the end and returns the new entry's index, which is the old count.
int TKxANSIStrings::Add(const std::string& S) {
  const int index = GetCount();
  Insert(index, S);
  return index;
}

int TKxANSIStrings::AddObject(const std::string& S, TKxObject AObject) {
  const int index = Add(S);
  PutObject(index, AObject);
  return index;
}

void TKxANSIStrings::Append(const std::string& S) { Add(S); }

void TKxANSIStrings::AddStrings(const TKxANSIStrings& Strings) {
  // Copy first, so that adding a list to itself is well defined.
  const std::vector<std::string> strings = Strings.ToStringArray();
  const std::vector<TKxObject> objects = Strings.ToObjectArray();
  // One update around the whole loop, so listeners see a single change.
  WithUpdate(*this, [&] {
    for (size_t i = 0; i < strings.size(); ++i) AddObject(strings[i], objects[i]);
  });
}

void TKxANSIStrings::AddStrings(const std::vector<std::string>& Strings) {
  WithUpdate(*this, [&] {
    for (const std::string& s : Strings) Add(s);
  });
}

void TKxANSIStrings::AddStrings(const std::vector<std::string>& Strings,
                                const std::vector<TKxObject>& Objects) {
  // A length mismatch throws before anything is added.
  if (Strings.size() != Objects.size()) throw EStringListError(plat::Utf8ToUtf16(kArraysLengthError));
  WithUpdate(*this, [&] {
    for (size_t i = 0; i < Strings.size(); ++i) AddObject(Strings[i], Objects[i]);
  });
}

void TKxANSIStrings::AssignSettings(const TKxANSIStrings& Source) {
  // FDefined is copied too, so a setting the source never read stays undefined here and takes its
  // default later.
  FDefined = Source.FDefined;
  FNameValueSeparator = Source.FNameValueSeparator;
  FQuoteChar = Source.FQuoteChar;
  FDelimiter = Source.FDelimiter;
  FLineBreak = Source.FLineBreak;
  FStrictDelimiter = Source.FStrictDelimiter;
}

// Clearing, copying the settings and adding the entries run in one update; assigning a list to
// itself does nothing.
void TKxANSIStrings::Assign(const TKxANSIStrings& Source) {
  if (&Source == this) return;
  WithUpdate(*this, [&] {
    Clear();
    AssignSettings(Source);
    AddStrings(Source);
  });
}

// Only the step from 0 to 1 calls SetUpdateState. Example: Begin, Begin, End, End reports one
// start and one end.
void TKxANSIStrings::BeginUpdate() {
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TKxANSIStrings::EndUpdate() {
  if (FUpdateCount == 0) return;  // unmatched: nothing to end
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

// Compares texts byte for byte, with regard to case; objects and settings are not compared.
bool TKxANSIStrings::Equals(const TKxANSIStrings& Strings) const {
  const int count = GetCount();
  if (count != Strings.GetCount()) return false;
  for (int i = 0; i < count; ++i)
    if (Get(i) != Strings.Get(i)) return false;
  return true;
}

void TKxANSIStrings::Exchange(int Index1, int Index2) {
  WithUpdate(*this, [&] {
    const std::string s = Get(Index1);
    TKxObject o = GetObject(Index1);
    Put(Index1, Get(Index2));
    PutObject(Index1, GetObject(Index2));
    Put(Index2, s);
    PutObject(Index2, o);
  });
}

void TKxANSIStrings::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  const int count = GetCount();
  // Check both positions before anything is removed, so that a bad target
  // cannot lose the entry.
  if (CurIndex < 0 || CurIndex >= count) Error(kListIndexError, CurIndex);
  if (NewIndex < 0 || NewIndex >= count) Error(kListIndexError, NewIndex);
  WithUpdate(*this, [&] {
    const std::string s = Get(CurIndex);
    TKxObject o = GetObject(CurIndex);
    PutObject(CurIndex, nullptr);  // an owning list must not free it
    Delete(CurIndex);
    // NewIndex counts positions in the list after the removal. Example: Move(0, 2) on [a, b, c]
    // deletes a, giving [b, c], then inserts at 2, giving [b, c, a].
    InsertObject(NewIndex, s, o);
  });
}

// Linear search using CompareStrings, so the list's own case rule applies.
int TKxANSIStrings::IndexOf(const std::string& S) const {
  const int count = GetCount();
  for (int i = 0; i < count; ++i)
    if (CompareStrings(Get(i), S) == 0) return i;
  return -1;
}

// The name is the text before the first separator. Example: with "=", "Key=Val" matches Name "KEY"
// in the base list, which ignores case. An empty separator finds nothing.
int TKxANSIStrings::IndexOfName(const std::string& Name) const {
  const std::string sep = GetNameValueSeparator();
  if (sep.empty()) return -1;
  const int count = GetCount();
  for (int i = 0; i < count; ++i) {
    const std::string s = Get(i);
    const size_t p = s.find(sep);
    if (p != std::string::npos && CompareStrings(s.substr(0, p), Name) == 0) return i;
  }
  return -1;
}

int TKxANSIStrings::IndexOfObject(TKxObject AObject) const {
  const int count = GetCount();
  for (int i = 0; i < count; ++i)
    if (GetObject(i) == AObject) return i;
  return -1;
}

// Every line, the last included, is followed by the line break. Example: [a, b] gives
// "a\r\nb\r\n"; an empty list gives "".
std::string TKxANSIStrings::GetText() const {
  const std::string lineBreak = GetLineBreak();
  std::string result;
  const int count = GetCount();
  for (int i = 0; i < count; ++i) {
    result += Get(i);
    result += lineBreak;
  }
  return result;
}

void TKxANSIStrings::SetText(const std::string& Text) {
  const std::string lineBreak = GetLineBreak();
  WithUpdate(*this, [&] {
    Clear();
    const size_t n = Text.size();
    size_t p = 0;
    if (lineBreak == "\r\n") {
      // Any of CR, LF and CR LF ends a line.
      while (p < n) {
        const size_t start = p;
        while (p < n && Text[p] != '\r' && Text[p] != '\n') ++p;
        Add(Text.substr(start, p - start));
        if (p < n && Text[p] == '\r') ++p;
        if (p < n && Text[p] == '\n') ++p;
      }
    } else if (lineBreak.empty()) {
      // No line break to split at: the text is one line.
      if (n != 0) Add(Text);
    } else {
      // Example: with break "|", "a|b|" gives [a, b]; the trailing break ends the loop without
      // adding an empty entry.
      while (p < n) {
        const size_t found = Text.find(lineBreak, p);
        const size_t end = found == std::string::npos ? n : found;
        Add(Text.substr(p, end - p));
        p = found == std::string::npos ? n : found + lineBreak.size();
      }
    }
  });
}

std::string TKxANSIStrings::GetDelimitedText() const {
  const char delimiter = GetDelimiter();
  const char quote = GetQuoteChar();
  const bool strict = GetStrictDelimiter();
  const int count = GetCount();
  // A lone empty entry is written as two quotes so that reading it back yields one entry; an empty
  // list gives "".
  if (count == 1 && Get(0).empty()) return std::string(2, quote);
  std::string result;
  for (int i = 0; i < count; ++i) {
    const std::string s = Get(i);
    // Quoting is needed for the quote, the delimiter, NUL, and, unless strict, any character up to
    // the space.
    const bool needsQuotes = std::any_of(s.begin(), s.end(), [&](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == quote || c == delimiter || u == 0 || (!strict && u <= 32);
    });
    if (i != 0) result += delimiter;
    result += needsQuotes ? QuotedString(s, quote) : s;
  }
  return result;
}

// Example, non-strict with ',': the text a, "b""c",,d gives [a, b"c, "", d]. The blank after a
// comma is skipped, a doubled quote inside quotes gives one quote, and an empty field between two
// commas gives "". Unquoted blanks also separate, so "a b" gives [a, b].
void TKxANSIStrings::SetDelimitedText(const std::string& Value) {
  const char delimiter = GetDelimiter();
  const char quote = GetQuoteChar();
  const bool strict = GetStrictDelimiter();
  // Outside quotes, characters 1 to 32 separate tokens unless the delimiter
  // is strict; so does a NUL, so that the text is read to its full length.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  const size_t n = Value.size();
  WithUpdate(*this, [&] {
    Clear();
    size_t p = 0;
    auto skipBlanks = [&] {
      if (!strict)
        while (p < n && isBlank(Value[p])) ++p;
    };
    skipBlanks();
    while (p < n) {
      std::string token;
      if (Value[p] == quote) {
        ++p;
        while (p < n) {
          if (Value[p] == quote) {
            if (p + 1 < n && Value[p + 1] == quote) {
              token += quote;
              p += 2;
              continue;
            }
            ++p;  // closing quote
            break;
          }
          token += Value[p++];
        }
      } else {
        const size_t start = p;
        while (p < n && Value[p] != delimiter && (strict || !isBlank(Value[p]))) ++p;
        token = Value.substr(start, p - start);
      }
      Add(token);
      skipBlanks();
      if (p < n && Value[p] == delimiter) {
        // A delimiter at the very end adds a final empty entry: "a," gives [a, ""].
        if (p + 1 == n) Add(std::string());
        ++p;
        skipBlanks();
      }
    }
  });
}

namespace {
// Forces the comma and the double quote for the lifetime of the object and
// restores the previous settings afterwards.
class TCommaScope {
 public:
  // Holds references to the list's settings, and the destructor restores them even when the body
  // throws.
  TCommaScope(char& delimiter, char& quote, unsigned& defined)
      : FDelimiter(delimiter), FQuote(quote), FDefinedRef(defined),
        FSavedDelimiter(delimiter), FSavedQuote(quote), FSavedDefined(defined) {
    delimiter = ',';
    quote = '"';
    defined |= TKxANSIStrings::sdDelimiter | TKxANSIStrings::sdQuoteChar;
  }
  ~TCommaScope() {
    FDelimiter = FSavedDelimiter;
    FQuote = FSavedQuote;
    FDefinedRef = FSavedDefined;
  }

 private:
  char& FDelimiter;
  char& FQuote;
  unsigned& FDefinedRef;
  char FSavedDelimiter, FSavedQuote;
  unsigned FSavedDefined;
};
}  // namespace

std::string TKxANSIStrings::GetCommaText() const {
  // The result is built before scope is destroyed, so the forced comma and quote apply to it.
  TCommaScope scope(FDelimiter, FQuoteChar, FDefined);
  return GetDelimitedText();
}

void TKxANSIStrings::SetCommaText(const std::string& Value) {
  TCommaScope scope(FDelimiter, FQuoteChar, FDefined);
  SetDelimitedText(Value);
}

void TKxANSIStrings::LoadFromStream(std::istream& Stream) {
  std::string text((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
  // Only bad() counts as failure; reaching the end of the stream normally sets eof and fail as
  // well.
  if (Stream.bad()) throw EKxFileError(u"Stream read error");
  WithUpdate(*this, [&] { SetText(text); });
}

void TKxANSIStrings::SaveToStream(std::ostream& Stream) const {
  const std::string text = GetText();
  if (text.empty()) return;
  Stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!Stream) throw EKxFileError(u"Stream write error");
}

void TKxANSIStrings::LoadFromFile(const std::u16string& FileName) {
  // Binary mode keeps the CR and LF bytes for SetText to split.
  std::FILE* f = std::fopen(plat::ToNativePath(FileName).c_str(), "rb");
  if (!f) FileError("Cannot open file \"%1\". %2", FileName, errno);
  std::string content;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, got);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int err = errno;
  std::fclose(f);
  if (failed) FileError("Cannot read file \"%1\". %2", FileName, err);
  std::istringstream stream(content);
  LoadFromStream(stream);
}

void TKxANSIStrings::SaveToFile(const std::u16string& FileName) const {
  std::ostringstream stream;
  // The text is built in memory before the file is touched; an empty list writes an empty file.
  SaveToStream(stream);
  const cx::TSafeWriteResult r = cx::SafeWriteFile(plat::ToNativePath(FileName), stream.str());
  // A failure at the creation step gets its own message; any other failed step reports a write
  // error.
  if (r.Step == cx::TSafeWriteStep::Create)
    FileError("Cannot create file \"%1\". %2", FileName, r.Error);
  if (!r.Ok()) FileError("Cannot write file \"%1\". %2", FileName, r.Error);
}

std::vector<std::string> TKxANSIStrings::ToStringArray() const {
  std::vector<std::string> result;
  const int count = GetCount();
  result.reserve(count);
  for (int i = 0; i < count; ++i) result.push_back(Get(i));
  return result;
}

std::vector<TKxObject> TKxANSIStrings::ToObjectArray() const {
  std::vector<TKxObject> result;
  const int count = GetCount();
  result.reserve(count);
  for (int i = 0; i < count; ++i) result.push_back(GetObject(i));
  return result;
}

std::string TKxANSIStrings::GetName(int Index) const {
  const std::string s = Get(Index);
  const std::string sep = GetNameValueSeparator();
  const size_t p = sep.empty() ? std::string::npos : s.find(sep);
  // An entry without the separator, or an empty separator, gives an empty name.
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

// A negative index gives an empty value instead of an index error. Example: "a=b=c" with "=" gives
// "b=c".
std::string TKxANSIStrings::GetValueFromIndex(int Index) const {
  if (Index < 0) return std::string();
  const std::string s = Get(Index);
  const std::string sep = GetNameValueSeparator();
  const size_t p = sep.empty() ? std::string::npos : s.find(sep);
  return p == std::string::npos ? std::string() : s.substr(p + sep.size());
}

std::string TKxANSIStrings::GetValue(const std::string& Name) const {
  const int i = IndexOfName(Name);
  return i >= 0 ? GetValueFromIndex(i) : std::string();
}

// An empty value deletes the named entry; otherwise the entry is replaced, or appended when it is
// missing. ReplaceString moves the entry in a sorted list.
void TKxANSIStrings::SetValue(const std::string& Name, const std::string& Value) {
  const int i = IndexOfName(Name);
  if (!Value.empty()) {
    const std::string entry = Name + GetNameValueSeparator() + Value;
    if (i < 0)
      Add(entry);
    else
      ReplaceString(i, entry);
  } else if (i >= 0) {
    Delete(i);
  }
}

// A negative index with a value appends an entry with an empty name, such as "=v"; an empty value
// deletes the entry at Index.
void TKxANSIStrings::SetValueFromIndex(int Index, const std::string& Value) {
  if (!Value.empty()) {
    if (Index < 0) {
      Add(GetNameValueSeparator() + Value);
    } else {
      ReplaceString(Index, GetName(Index) + GetNameValueSeparator() + Value);
    }
  } else if (Index >= 0) {
    Delete(Index);
  }
}

char TKxANSIStrings::GetDelimiter() const {
  // A getter stores its default (',', '"', "=", "\r\n" or false) on first read and sets the bit,
  // even though it is const, so AssignSettings copies it as defined.
  if (!(FDefined & sdDelimiter)) {
    FDelimiter = ',';
    FDefined |= sdDelimiter;
  }
  return FDelimiter;
}

void TKxANSIStrings::SetDelimiter(char Value) {
  FDelimiter = Value;
  FDefined |= sdDelimiter;
}

char TKxANSIStrings::GetQuoteChar() const {
  if (!(FDefined & sdQuoteChar)) {
    FQuoteChar = '"';
    FDefined |= sdQuoteChar;
  }
  return FQuoteChar;
}

void TKxANSIStrings::SetQuoteChar(char Value) {
  FQuoteChar = Value;
  FDefined |= sdQuoteChar;
}

std::string TKxANSIStrings::GetNameValueSeparator() const {
  if (!(FDefined & sdNameValueSeparator)) {
    FNameValueSeparator = "=";
    FDefined |= sdNameValueSeparator;
  }
  return FNameValueSeparator;
}

void TKxANSIStrings::SetNameValueSeparator(const std::string& Value) {
  FNameValueSeparator = Value;
  FDefined |= sdNameValueSeparator;
}

std::string TKxANSIStrings::GetLineBreak() const {
  if (!(FDefined & sdLineBreak)) {
    FLineBreak = "\r\n";
    FDefined |= sdLineBreak;
  }
  return FLineBreak;
}

void TKxANSIStrings::SetLineBreak(const std::string& Value) {
  FLineBreak = Value;
  FDefined |= sdLineBreak;
}

bool TKxANSIStrings::GetStrictDelimiter() const {
  if (!(FDefined & sdStrictDelimiter)) {
    FStrictDelimiter = false;
    FDefined |= sdStrictDelimiter;
  }
  return FStrictDelimiter;
}

void TKxANSIStrings::SetStrictDelimiter(bool Value) {
  FStrictDelimiter = Value;
  FDefined |= sdStrictDelimiter;
}

// ---- TKxANSIStringList ---------------------------------------------------------

TKxANSIStringList::TKxANSIStringList() = default;

TKxANSIStringList::TKxANSIStringList(bool OwnsObjects, TObjectFree FreeObject)
    : FFreeObject(std::move(FreeObject)) {
  // Throws for an owning list without a free function.
  SetOwnsObjects(OwnsObjects);
}

TKxANSIStringList::~TKxANSIStringList() {
  // Cleared first so that destruction sends no notifications.
  FOnChange = nullptr;
  FOnChanging = nullptr;
  if (!FOwnsObject) return;
  // The list is emptied before the objects are freed, and exceptions are swallowed so the
  // destructor never throws.
  try {
    std::vector<TKxObject> objects;
    for (auto& item : FList) objects.push_back(item.FObject);
    FList.clear();
    FreeObjects(objects);
  } catch (...) {
  }
}

void TKxANSIStringList::SetOwnsObjects(bool Value) {
  if (Value && !FFreeObject) throw EStringListError(plat::Utf8ToUtf16(kOwnsWithoutFree));
  FOwnsObject = Value;
}

void TKxANSIStringList::FreeObjects(std::vector<TKxObject>& objects) {
  // Null objects are skipped.
  for (TKxObject o : objects)
    if (o) FFreeObject(o);
}

void TKxANSIStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= GetCount()) Error(kListIndexError, Index);
}

void TKxANSIStringList::Changed() {
  // Suppressed while an update is open. EndUpdate lowers the count to 0 before calling
  // SetUpdateState(false), so the closing notification does fire.
  if (UpdateCount() == 0 && FOnChange) FOnChange(this);
}

void TKxANSIStringList::Changing() {
  // BeginUpdate calls this while the count is still 0, so the opening notification fires.
  if (UpdateCount() == 0 && FOnChanging) FOnChanging(this);
}

void TKxANSIStringList::SetUpdateState(bool Updating) {
  if (Updating)
    Changing();
  else
    Changed();
}

std::string TKxANSIStringList::Get(int Index) const {
  CheckIndex(Index);
  return FList[Index].FString;
}

void TKxANSIStringList::Put(int Index, const std::string& S) {
  // A sorted list refuses positional writes, which could break its order.
  if (FSorted) Error(kSortedListError, 0);
  CheckIndex(Index);
  Changing();
  FList[Index].FString = S;
  Changed();
}

TKxObject TKxANSIStringList::GetObject(int Index) const {
  CheckIndex(Index);
  return FList[Index].FObject;
}

void TKxANSIStringList::PutObject(int Index, TKxObject AObject) {
  CheckIndex(Index);
  Changing();
  FList[Index].FObject = AObject;
  Changed();
}

void TKxANSIStringList::Clear() {
  // An empty list returns without notifying.
  if (FList.empty()) return;
  Changing();
  std::vector<TKxObject> objects;
  // Objects are collected first and freed only after the list is empty.
  if (FOwnsObject)
    for (auto& item : FList) objects.push_back(item.FObject);
  FList.clear();
  FList.shrink_to_fit();
  FCapacity = 0;
  if (FOwnsObject) FreeObjects(objects);
  Changed();
}

// Does no check, notification or freeing; the caller does those and may keep the returned object.
TKxObject TKxANSIStringList::RemoveItem(int Index) {
  TKxObject object = FList[Index].FObject;
  FList.erase(FList.begin() + Index);
  return object;
}

void TKxANSIStringList::Delete(int Index) {
  CheckIndex(Index);
  Changing();
  TKxObject object = RemoveItem(Index);
  // An owning list frees the removed object after it has left the list.
  if (FOwnsObject && object) FFreeObject(object);
  Changed();
}

void TKxANSIStringList::Grow() {
  int delta;
  // Capacity up to 8 grows by 4, 9 to 64 by 16, above 64 by a quarter. Examples: 8 becomes 12, 12
  // becomes 28, and 100 becomes 125.
  if (FCapacity > 64)
    delta = FCapacity / 4;
  else if (FCapacity > 8)
    delta = 16;
  else
    delta = 4;
  SetCapacity(FCapacity + delta);
}

void TKxANSIStringList::SetCapacity(int NewCapacity) {
  // Going below the current count is refused; FCapacity is the list's own figure, kept beside the
  // vector's real capacity.
  if (NewCapacity < GetCount()) Error(kListCapacityError, NewCapacity);
  if (NewCapacity == FCapacity) return;
  if (static_cast<size_t>(NewCapacity) > FList.capacity())
    FList.reserve(NewCapacity);
  else if (NewCapacity < FCapacity)
    FList.shrink_to_fit();
  FCapacity = NewCapacity;
}

// Checks neither the index nor the sorted state; InsertObject and AddObject do that.
void TKxANSIStringList::InsertItem(int Index, const std::string& S, TKxObject AObject) {
  Changing();
  if (GetCount() == FCapacity) Grow();
  FList.insert(FList.begin() + Index, TKxANSIStringItem{S, AObject});
  Changed();
}

void TKxANSIStringList::Insert(int Index, const std::string& S) { InsertObject(Index, S, nullptr); }

void TKxANSIStringList::InsertObject(int Index, const std::string& S, TKxObject AObject) {
  if (FSorted) Error(kSortedListError, 0);
  // Index equal to the count is allowed and appends.
  if (Index < 0 || Index > GetCount()) Error(kListIndexError, Index);
  InsertItem(Index, S, AObject);
}

int TKxANSIStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  return KxCompareAnsiStrings(S1, S2, !FCaseSensitive);
}

int TKxANSIStringList::Add(const std::string& S) { return AddObject(S, nullptr); }

int TKxANSIStringList::AddObject(const std::string& S, TKxObject AObject) {
  int index;
  // Unsorted lists append. In a sorted list Find returns the insertion point; a found duplicate is
  // skipped under dupIgnore, refused under dupError and inserted under dupAccept.
  if (!FSorted) {
    index = GetCount();
  } else if (Find(S, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) Error(kDuplicateString, 0);
  }
  InsertItem(index, S, AObject);
  return index;
}

void TKxANSIStringList::Assign(const TKxANSIStrings& Source) {
  if (&Source == this) return;
  const auto* source = dynamic_cast<const TKxANSIStringList*>(&Source);
  if (!source) {
    TKxANSIStrings::Assign(Source);
    return;
  }
  WithUpdate(*this, [&] {
    Clear();
    AssignSettings(Source);
    // The source's order already follows its own settings: take the entries
    // as they are, then its settings.
    FSorted = false;
    FCaseSensitive = source->FCaseSensitive;
    FDuplicates = source->FDuplicates;
    AddStrings(Source);
    FSorted = source->FSorted;
  });
}

void TKxANSIStringList::ExchangeItems(int Index1, int Index2) {
  // Swaps items, objects included, without checks or notifications.
  std::swap(FList[Index1], FList[Index2]);
}

void TKxANSIStringList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  ExchangeItems(Index1, Index2);
  Changed();
}

void TKxANSIStringList::Move(int CurIndex, int NewIndex) {
  // Checked before the entry is taken out, so that it cannot be lost.
  if (FSorted && CurIndex != NewIndex) Error(kSortedListError, 0);
  TKxANSIStrings::Move(CurIndex, NewIndex);
}

void TKxANSIStringList::ReplaceString(int Index, const std::string& S) {
  if (!FSorted) {
    Put(Index, S);
    return;
  }
  // A sorted list: the entry moves to the position of its new text.
  CheckIndex(Index);
  WithUpdate(*this, [&] {
    int at;
    const bool exists = Find(S, at);
    // Checked before the entry is taken out, so a refused duplicate leaves the list unchanged.
    if (exists && at != Index && FDuplicates == dupError) Error(kDuplicateString, 0);
    TKxObject object = RemoveItem(Index);
    if (exists && at != Index && FDuplicates == dupIgnore) {
      // An equal entry already stands for the new text.
      if (FOwnsObject && object) FFreeObject(object);
    } else {
      // Searched again because removing the entry shifted the positions after it.
      Find(S, at);
      FList.insert(FList.begin() + at, TKxANSIStringItem{S, object});
    }
  });
}

int TKxANSIStringList::IndexOf(const std::string& S) const {
  if (!FSorted) return TKxANSIStrings::IndexOf(S);
  int index;
  return Find(S, index) ? index : -1;
}

// Binary search that leaves Index at the insertion point. Example: [a, c, e] and "d": i 1 gives l
// 2, then i 2 gives h 1, so Index is 2 and the result is false. Without dupAccept it stops at the
// first equal entry it meets; with dupAccept it goes on to the first equal one.
bool TKxANSIStringList::Find(const std::string& S, int& Index) const {
  bool result = false;
  int l = 0;
  int h = GetCount() - 1;
  while (l <= h) {
    const int i = (l + h) >> 1;
    const int c = CompareStrings(FList[i].FString, S);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        result = true;
        if (FDuplicates != dupAccept) l = i;
      }
    }
  }
  Index = l;
  return result;
}

// Partitions by comparing against the entry at index p. When a swap moves that entry, p follows
// it. The left part is sorted by recursion and the right part by the outer loop.
void TKxANSIStringList::QuickSort(int L, int R, const TKxANSIStringListSortCompare& Compare) {
  int i, j;
  do {
    i = L;
    j = R;
    int p = (L + R) >> 1;
    do {
      // The bounds keep a comparison that is not consistent inside the range.
      while (i < R && Compare(*this, i, p) < 0) ++i;
      while (j > L && Compare(*this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    if (L < j) QuickSort(L, j, Compare);
    L = i;
  } while (i < R);
}

void TKxANSIStringList::CustomSort(const TKxANSIStringListSortCompare& Compare) {
  // Already-sorted lists and lists of fewer than two entries are left alone; the whole sort sends
  // one notification.
  if (FSorted || GetCount() < 2) return;
  Changing();
  QuickSort(0, GetCount() - 1, Compare);
  Changed();
}

void TKxANSIStringList::Sort() {
  CustomSort([](TKxANSIStringList& list, int a, int b) {
    return list.CompareStrings(list.FList[a].FString, list.FList[b].FString);
  });
}

void TKxANSIStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Sort runs while FSorted is still false, because CustomSort skips sorted lists.
  if (Value) Sort();
  FSorted = Value;
}

void TKxANSIStringList::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  // A sorted list is re-sorted under the new case rule by clearing the flag and setting it again.
  if (FSorted) {
    FSorted = false;
    SetSorted(true);
  }
}

// ---- Buffered strings ------------------------------------------------------------

namespace {
// curPos is one-based, so the next character goes to index curPos - 1 and free is the unused tail.
// Example: size 4 and curPos 3 leave 2 free, so a 5-character value grows the buffer to 9 +
// increment. An empty value changes nothing.
template <class Str, class View>
void BufferedAdd(Str& buffer, size_t& curPos, int increment, View value) {
  if (value.empty()) return;
  const size_t free = buffer.size() - (curPos - 1);
  if (value.size() > free) buffer.resize(buffer.size() + value.size() + increment);
  std::copy(value.begin(), value.end(), buffer.begin() + (curPos - 1));
  curPos += value.size();
}

template <class Str>
void BufferedSetSize(Str& buffer, size_t& curPos, int value) {
  // A negative size gives 0; a buffer smaller than the written text cuts it, leaving curPos at
  // size + 1.
  const size_t size = value < 0 ? 0 : static_cast<size_t>(value);
  buffer.resize(size);
  if (size < curPos) curPos = size + 1;
}
}  // namespace

TKxBufferedString::TKxBufferedString() { ClearBufferedString(); }

void TKxBufferedString::AddToBufferedString(std::u16string_view Value) {
  BufferedAdd(FBufferedString, CurPos, FBuffSizeIncrement, Value);
}

void TKxBufferedString::ClearBufferedString() {
  // A fresh buffer of FBuffSizeIncrement NULs with nothing written.
  FBufferedString.assign(FBuffSizeIncrement, u'\0');
  CurPos = 1;
}

std::u16string TKxBufferedString::GetBufferedString() const {
  // Only the written part; the spare tail is left out.
  return FBufferedString.substr(0, CurPos - 1);
}

void TKxBufferedString::SetBufferedString(std::u16string_view Value) {
  FBufferedString.assign(Value);
  // The buffer fits the value exactly, so the next non-empty add grows it.
  CurPos = Value.size() + 1;
}

void TKxBufferedString::SetCurrentBufferSize(int Value) {
  BufferedSetSize(FBufferedString, CurPos, Value);
}

void TKxBufferedString::SetBuffSizeIncrement(int Value) {
  // Zero or negative selects the default; the current buffer is not resized.
  FBuffSizeIncrement = Value <= 0 ? DefaultBuffSizeIncrement : Value;
}

TKxBufferedAnsiString::TKxBufferedAnsiString() { ClearBufferedString(); }

void TKxBufferedAnsiString::AddToBufferedString(std::string_view Value) {
  BufferedAdd(FBufferedString, CurPos, FBuffSizeIncrement, Value);
}

void TKxBufferedAnsiString::ClearBufferedString() {
  FBufferedString.assign(FBuffSizeIncrement, '\0');
  CurPos = 1;
}

std::string TKxBufferedAnsiString::GetBufferedString() const {
  return FBufferedString.substr(0, CurPos - 1);
}

void TKxBufferedAnsiString::SetBufferedString(std::string_view Value) {
  FBufferedString.assign(Value);
  CurPos = Value.size() + 1;
}

void TKxBufferedAnsiString::SetCurrentBufferSize(int Value) {
  BufferedSetSize(FBufferedString, CurPos, Value);
}

void TKxBufferedAnsiString::SetBuffSizeIncrement(int Value) {
  FBuffSizeIncrement = Value <= 0 ? DefaultBuffSizeIncrement : Value;
}

void TKxBufferedAnsiString::SaveToStream(std::ostream& Stream) const {
  // Writes only the used part, and nothing when it is empty.
  if (CurPos <= 1) return;
  Stream.write(FBufferedString.data(), static_cast<std::streamsize>(CurPos - 1));
  if (!Stream) throw EKxFileError(u"Stream write error");
}
