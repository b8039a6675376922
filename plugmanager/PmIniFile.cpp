#include "PmIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "PmCommon.h"
#include "platform/platform.h"

namespace pm {

namespace {

std::u16string Decode(std::string_view ansi) { return plat::AnsiToUtf16(ansi); }

std::string EncodeOneLine(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c == u'\r' || c == u'\n') c = u' ';
  return plat::Utf16ToAnsi(r);
}

// "[name]" gives the name; otherwise false.
bool ParseSection(const std::string& line, std::u16string& name) {
  std::u16string t = Trim(Decode(line));
  if (t.empty() || t[0] != u'[') return false;
  size_t close = t.find(u']');
  name = Trim(std::u16string_view(t).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
  return true;
}

bool ParseKey(const std::string& line, std::u16string& key, std::u16string& value) {
  std::u16string t = Decode(line);
  size_t eq = t.find(u'=');
  if (eq == std::u16string::npos) return false;
  std::u16string k = Trim(std::u16string_view(t).substr(0, eq));
  if (k.empty() || k[0] == u';') return false;
  key = std::move(k);
  value = Trim(std::u16string_view(t).substr(eq + 1));
  return true;
}

}  // namespace

TIniFile::TIniFile(std::u16string fileName) : FFileName(std::move(fileName)) {
  std::string text;
  if (int e = ReadFileBytes(plat::ToNativePath(FFileName), text)) {
    if (e != ENOENT) FReadError = e;
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FLines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

TIniFile::Pos TIniFile::Locate(std::u16string_view section, std::u16string_view key) const {
  Pos p;
  bool inside = false;
  std::u16string name, k, v;
  for (size_t i = 0; i < FLines.size(); ++i) {
    if (ParseSection(FLines[i], name)) {
      if (inside) break;   // the section ended
      if (SameText(name, section)) {
        inside = true;
        p.SectionLine = p.LastLine = static_cast<int>(i);
      }
      continue;
    }
    if (!inside) continue;
    if (!Trim(Decode(FLines[i])).empty()) p.LastLine = static_cast<int>(i);
    if (p.KeyLine < 0 && !key.empty() && ParseKey(FLines[i], k, v) && SameText(k, key))
      p.KeyLine = static_cast<int>(i);
  }
  return p;
}

bool TIniFile::SectionExists(std::u16string_view section) const {
  return Locate(section, {}).SectionLine >= 0;
}

bool TIniFile::ValueExists(std::u16string_view section, std::u16string_view key) const {
  return Locate(section, key).KeyLine >= 0;
}

std::u16string TIniFile::ReadString(std::u16string_view section, std::u16string_view key,
                                    std::u16string_view def) const {
  Pos p = Locate(section, key);
  if (p.KeyLine < 0) return std::u16string(def);
  std::u16string k, v;
  ParseKey(FLines[p.KeyLine], k, v);
  return v;
}

int32_t TIniFile::ReadInteger(std::u16string_view section, std::u16string_view key, int32_t def) const {
  // A missing key reads as an empty text, which is no number either.
  return StrToIntDef(ReadString(section, key, {}), def);
}

std::vector<std::u16string> TIniFile::ReadSection(std::u16string_view section) const {
  std::vector<std::u16string> keys;
  Pos p = Locate(section, {});
  if (p.SectionLine < 0) return keys;
  std::u16string name, k, v;
  for (size_t i = p.SectionLine + 1; i < FLines.size(); ++i) {
    if (ParseSection(FLines[i], name)) break;
    if (!ParseKey(FLines[i], k, v)) continue;
    bool seen = false;
    for (const auto& e : keys) seen = seen || SameText(e, k);
    if (!seen) keys.push_back(k);
  }
  return keys;
}

void TIniFile::WriteString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view value) {
  std::string line = EncodeOneLine(Trim(key)) + "=" + EncodeOneLine(value);
  Pos p = Locate(section, key);
  if (p.KeyLine >= 0) {
    FLines[p.KeyLine] = std::move(line);
  } else if (p.SectionLine >= 0) {
    FLines.insert(FLines.begin() + p.LastLine + 1, std::move(line));
  } else {
    // A new section goes to the end, after an empty line when the file has
    // content.
    if (!FLines.empty() && !Trim(Decode(FLines.back())).empty()) FLines.emplace_back();
    FLines.push_back("[" + EncodeOneLine(section) + "]");
    FLines.push_back(std::move(line));
  }
  FDirty = true;
  if (!FUpdating) Store();
}

void TIniFile::WriteInteger(std::u16string_view section, std::u16string_view key, int32_t value) {
  WriteString(section, key, IntToStr(value));
}

void TIniFile::DeleteKey(std::u16string_view section, std::u16string_view key) {
  Pos p = Locate(section, key);
  if (p.KeyLine < 0) return;
  FLines.erase(FLines.begin() + p.KeyLine);
  FDirty = true;
  if (!FUpdating) Store();
}

void TIniFile::EndUpdate() {
  if (FUpdating > 0 && --FUpdating == 0 && FDirty) Store();
}

void TIniFile::Store() {
  // Lines of a file that could not be read are not known: writing would
  // replace them with the new entries alone.
  if (FReadError != 0) RaiseFileError(FReadError, u"Cannot read", FFileName);
  std::string text;
  for (const auto& l : FLines) {
    text += l;
    text += "\r\n";
  }
  std::string file = plat::ToNativePath(FFileName);
  mode_t mode = 0644;
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;

  std::string tmp = file + ".tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    int e = WriteFully(fd, text);
    // The creation mode was narrowed by the umask; the file keeps the mode
    // of the one it replaces where the file system allows it.
    if (e == 0) (void)fchmod(fd, mode);
    if (close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && rename(tmp.c_str(), file.c_str()) != 0) e = errno;
    if (e != 0) {
      unlink(tmp.c_str());
      RaiseFileError(e, u"Cannot write", FFileName);
    }
  } else if (exists && (errno == EACCES || errno == EPERM)) {
    // The folder is closed to us but the file itself may be writable: write
    // it in place.
    fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) RaiseFileError(errno, u"Cannot open", FFileName);
    int e = WriteFully(fd, text);
    if (close(fd) != 0 && e == 0) e = errno;
    if (e != 0) RaiseFileError(e, u"Cannot write", FFileName);
  } else {
    RaiseFileError(errno, u"Cannot create", FFileName);
  }
  FDirty = false;
}

}  // namespace pm
