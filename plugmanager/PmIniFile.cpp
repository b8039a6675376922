/*
 * Keeps an ini file as its raw lines, a preamble plus sections of header and body lines, with
 * upper-case indexes from section name to section and from key to line, so lines no write touches
 * go back to the file byte for byte. Parse builds these from the file text and Serialize joins
 * them again with CRLF ends; reads look up through FindSection and parse the indexed line again.
 * Each write becomes a TChange that Apply puts into the lines at once and that FPending also
 * queues. Store, run by Change or by the last EndUpdate, writes the file; in Update mode it first
 * reads the file again under a lock and replays the queue onto it.
 */
#include "PmIniFile.h"

#include <cerrno>

#include "PmCommon.h"
#include "SafeFile.h"
#include "platform/platform.h"

namespace pm {

namespace {

std::u16string Decode(std::string_view ansi) { return plat::AnsiToUtf16(ansi); }

// Each CR or LF becomes a blank before conversion, so a key or value can never split into two file
// lines; "a\r\nb" becomes "a  b".
std::string EncodeOneLine(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c == u'\r' || c == u'\n') c = u' ';
  return plat::Utf16ToAnsi(r);
}

// "[name]" gives the name; otherwise false.
bool ParseSection(const std::string& line, std::u16string& name) {
  // A header needs '[' as its first non-blank character and the closing ']' is optional: "[Main"
  // gives "Main", and "[ Main ] x" gives "Main" because the text after ']' is ignored.
  std::u16string t = Trim(Decode(line));
  if (t.empty() || t[0] != u'[') return false;
  size_t close = t.find(u']');
  name = Trim(std::u16string_view(t).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
  return true;
}

bool ParseKey(const std::string& line, std::u16string& key, std::u16string& value) {
  std::u16string t = Decode(line);
  // The key is the trimmed text before the first '=', and the value is the trimmed rest, which may
  // hold more '=': " a = b=c " gives key "a" and value "b=c"; no '=', an empty key or a key
  // starting with ';' means no key.
  size_t eq = t.find(u'=');
  if (eq == std::u16string::npos) return false;
  std::u16string k = Trim(std::u16string_view(t).substr(0, eq));
  if (k.empty() || k[0] == u';') return false;
  key = std::move(k);
  value = Trim(std::u16string_view(t).substr(eq + 1));
  return true;
}

bool IsBlank(const std::string& line) { return Trim(Decode(line)).empty(); }

}  // namespace

// Replace mode starts empty and never reads; a missing file (ENOENT) is an empty one, while any
// other read error is kept in FReadError so the object reads as empty and Store refuses to write.
TIniFile::TIniFile(std::u16string fileName, TMode mode) : FFileName(std::move(fileName)), FMode(mode) {
  if (FMode == TMode::Replace) return;
  std::string text;
  if (int e = ReadFileBytes(plat::ToNativePath(FFileName), text)) {
    if (e != ENOENT) FReadError = e;
    return;
  }
  Parse(text);
}

void TIniFile::Parse(const std::string& text) {
  // Store calls Parse again on a fresh read, so every list and index is cleared first rather than
  // merged.
  FPreamble.clear();
  FSections.clear();
  FSectionIndex.clear();
  std::u16string name, k, v;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Lines are split on LF only and a trailing CR is dropped, so LF and CRLF files parse alike
    // and Serialize writes CRLF for both.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ParseSection(line, name)) {
      FSectionIndex.emplace(UpperCase(name), FSections.size());   // the first of a name wins
      FSections.push_back({std::move(line), {}, {}});
    } else if (FSections.empty()) {
      FPreamble.push_back(std::move(line));
    } else {
      TSection& sec = FSections.back();
      // Keys holds the index within Lines; emplace keeps the first line of a repeated key, while
      // comments, blanks and later duplicates still stay in Lines.
      if (ParseKey(line, k, v)) sec.Keys.emplace(UpperCase(k), sec.Lines.size());
      sec.Lines.push_back(std::move(line));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::string TIniFile::Serialize() const {
  size_t size = 0;
  // Two bytes per line are counted for its CRLF, so the text is reserved once.
  for (const auto& l : FPreamble) size += l.size() + 2;
  for (const auto& sec : FSections) {
    size += sec.Header.size() + 2;
    for (const auto& l : sec.Lines) size += l.size() + 2;
  }
  std::string text;
  text.reserve(size);
  auto put = [&](const std::string& l) {
    text += l;
    text += "\r\n";
  };
  for (const auto& l : FPreamble) put(l);
  for (const auto& sec : FSections) {
    put(sec.Header);
    for (const auto& l : sec.Lines) put(l);
  }
  return text;
}

const TIniFile::TSection* TIniFile::FindSection(std::u16string_view section) const {
  // Only the first section of a name is indexed; a later header of the same name keeps its lines
  // in the file but is never read or changed.
  auto it = FSectionIndex.find(UpperCase(section));
  return it == FSectionIndex.end() ? nullptr : &FSections[it->second];
}

bool TIniFile::SectionExists(std::u16string_view section) const { return FindSection(section) != nullptr; }

bool TIniFile::ValueExists(std::u16string_view section, std::u16string_view key) const {
  const TSection* sec = FindSection(section);
  return sec && sec->Keys.count(UpperCase(key)) != 0;
}

std::u16string TIniFile::ReadString(std::u16string_view section, std::u16string_view key,
                                    std::u16string_view def) const {
  const TSection* sec = FindSection(section);
  if (!sec) return std::u16string(def);
  auto it = sec->Keys.find(UpperCase(key));
  if (it == sec->Keys.end()) return std::u16string(def);
  std::u16string k, v;
  // The value is parsed again from the stored line, so Lines are the only copy of the data.
  ParseKey(sec->Lines[it->second], k, v);
  return v;
}

int32_t TIniFile::ReadInteger(std::u16string_view section, std::u16string_view key, int32_t def) const {
  // A missing key reads as an empty text, which is no number either.
  return StrToIntDef(ReadString(section, key, {}), def);
}

std::vector<std::u16string> TIniFile::ReadSection(std::u16string_view section) const {
  std::vector<std::u16string> keys;
  const TSection* sec = FindSection(section);
  if (!sec) return keys;
  std::u16string k, v;
  for (size_t i = 0; i < sec->Lines.size(); ++i) {
    // A key line is listed only if it is the line Keys points to: with "a=1" and then "A=2", only
    // "a" is returned.
    if (!ParseKey(sec->Lines[i], k, v)) continue;
    auto it = sec->Keys.find(UpperCase(k));
    if (it != sec->Keys.end() && it->second == i) keys.push_back(k);   // the first of equal names
  }
  return keys;
}

void TIniFile::Apply(const TChange& c) {
  // Needed after an erase or when a line's key changes: line indexes after the erased line shift,
  // so the whole map is built again.
  auto rebuildKeys = [](TSection& sec) {
    sec.Keys.clear();
    std::u16string k, v;
    for (size_t i = 0; i < sec.Lines.size(); ++i)
      if (ParseKey(sec.Lines[i], k, v)) sec.Keys.emplace(UpperCase(k), i);
  };
  auto it = FSectionIndex.find(UpperCase(c.Section));
  if (c.Delete) {
    // Deleting in a missing section, or a missing key, changes nothing.
    if (it == FSectionIndex.end()) return;
    TSection& sec = FSections[it->second];
    auto k = sec.Keys.find(UpperCase(c.Key));
    if (k == sec.Keys.end()) return;
    sec.Lines.erase(sec.Lines.begin() + static_cast<long>(k->second));
    rebuildKeys(sec);
    return;
  }

  // The trimmed key and the value are flattened into one line and then parsed back; a key that is
  // empty or starts with ';' gives a line that is written but not indexed.
  std::string line = EncodeOneLine(Trim(c.Key)) + "=" + EncodeOneLine(c.Value);
  std::u16string newKey, v;
  const bool isKey = ParseKey(line, newKey, v);
  if (it != FSectionIndex.end()) {
    TSection& sec = FSections[it->second];
    auto k = sec.Keys.find(UpperCase(c.Key));
    if (k != sec.Keys.end()) {
      sec.Lines[k->second] = std::move(line);
      // The index is kept unless the new line no longer parses to the same upper-case key; then
      // the map is built again.
      if (!isKey || UpperCase(newKey) != k->first) rebuildKeys(sec);
      return;
    }
    // After the section's last non-empty line; only empty lines, never
    // keys, move down.
    size_t pos = sec.Lines.size();
    while (pos > 0 && IsBlank(sec.Lines[pos - 1])) --pos;
    // Inserting before the trailing blanks shifts only blank lines, so every existing key index
    // stays valid and only the new key needs an entry.
    sec.Lines.insert(sec.Lines.begin() + static_cast<long>(pos), std::move(line));
    if (isKey) sec.Keys.emplace(UpperCase(newKey), pos);
    return;
  }
  // A new section goes to the end, after an empty line when the file has
  // content.
  std::vector<std::string>& tail =
      FSections.empty() ? FPreamble : FSections.back().Lines;
  // The line that will precede the new header: the last line of the last section, that section's
  // header when it has no lines, the preamble's last line, or none in an empty file.
  const std::string* last = !tail.empty() ? &tail.back()
                            : !FSections.empty() ? &FSections.back().Header
                                                 : nullptr;
  // A blank separator is added only after a line with text, so an empty file starts directly with
  // the header.
  if (last && !IsBlank(*last)) tail.emplace_back();
  TSection sec;
  // The header is built and then parsed back, so the index holds the name Parse would read:
  // section " x " gives "[ x ]", indexed as "X".
  sec.Header = "[" + EncodeOneLine(c.Section) + "]";
  std::u16string name;
  ParseSection(sec.Header, name);
  FSectionIndex.emplace(UpperCase(name), FSections.size());
  if (isKey) sec.Keys.emplace(UpperCase(newKey), 0);
  sec.Lines.push_back(std::move(line));
  FSections.push_back(std::move(sec));
}

void TIniFile::Change(TChange change) {
  // Applied in memory first so reads see the write at once, and queued so Store can replay it onto
  // the file read again.
  Apply(change);
  FPending.push_back(std::move(change));
  if (!FUpdating) Store();
}

void TIniFile::WriteString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view value) {
  Change({false, std::u16string(section), std::u16string(key), std::u16string(value)});
}

void TIniFile::WriteInteger(std::u16string_view section, std::u16string_view key, int32_t value) {
  WriteString(section, key, IntToStr(value));
}

void TIniFile::DeleteKey(std::u16string_view section, std::u16string_view key) {
  if (!ValueExists(section, key)) return;
  Change({true, std::u16string(section), std::u16string(key), {}});
}

void TIniFile::EndUpdate() {
  // EndUpdate at zero does nothing; the file is written only when the outermost EndUpdate closes
  // and a change is pending.
  if (FUpdating > 0 && --FUpdating == 0 && !FPending.empty()) Store();
}

void TIniFile::Store() {
  const std::string file = plat::ToNativePath(FFileName);
  if (FMode == TMode::Replace) {
    // Replace mode writes the lines in memory as they stand, without reading the file.
    RaiseOnWriteFailure(cx::SafeWriteFile(file, Serialize()), FFileName);
    FPending.clear();
    return;
  }
  // Lines of a file that could not be read are not known: writing would
  // replace them with the new entries alone.
  if (FReadError != 0) RaiseFileError(FReadError, u"Cannot read", FFileName);
  // Another process may have changed the file since it was read: take the
  // lock, read it again and apply this object's changes to what is there.
  cx::TFileUpdateLock lock(file, 0666);
  if (lock.Error()) RaiseFileError(lock.Error(), u"Cannot lock", FFileName);
  std::string text;
  // A file removed since construction reads as empty here instead of failing.
  if (int e = ReadFileBytes(file, text); e != 0 && e != ENOENT) RaiseFileError(e, u"Cannot read", FFileName);
  Parse(text);
  // Replaying onto the lines just read keeps keys that other processes wrote; FPending is cleared
  // last, so if RaiseOnWriteFailure raises, the queued changes stay for a later store.
  for (const auto& c : FPending) Apply(c);
  RaiseOnWriteFailure(cx::SafeWriteFile(file, Serialize()), FFileName);
  FPending.clear();
}

}  // namespace pm
