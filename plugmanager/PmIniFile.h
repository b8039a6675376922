// Ini files read and written the way the Windows profile functions do it:
// sections "[name]" and lines "key=value", section and key names compared
// without regard to letter case, blanks around names and values ignored,
// the text in the system's ANSI code page (Windows-1251). Every write goes to
// the file at once, through a temporary file and a rename, so the file is
// never left half written; lines the writer does not touch stay as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pm {

class TIniFile {
 public:
  // Reads the file when it exists; a missing file is an empty one. A file
  // that exists but cannot be read reads as empty and is never written
  // (EInOutError).
  explicit TIniFile(std::u16string fileName);

  const std::u16string& FileName() const { return FFileName; }
  bool SectionExists(std::u16string_view section) const;
  bool ValueExists(std::u16string_view section, std::u16string_view key) const;
  std::u16string ReadString(std::u16string_view section, std::u16string_view key,
                            std::u16string_view def) const;
  // Signed 32-bit decimal; the default for a missing key or anything else.
  int32_t ReadInteger(std::u16string_view section, std::u16string_view key, int32_t def) const;
  // Keys of the section in file order (the first of equal names only).
  std::vector<std::u16string> ReadSection(std::u16string_view section) const;
  // Raise EInOutError when the file cannot be written. Line breaks inside a
  // key or value would start new lines of the file; they are written as
  // blanks.
  void WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  void WriteInteger(std::u16string_view section, std::u16string_view key, int32_t value);
  void DeleteKey(std::u16string_view section, std::u16string_view key);
  // Several writes without a file write each; the file is written once by
  // EndUpdate.
  void BeginUpdate() { ++FUpdating; }
  void EndUpdate();

 private:
  struct Pos {
    int SectionLine = -1;   // header line of the section, -1 when missing
    int KeyLine = -1;       // the key's line, -1 when missing
    int LastLine = -1;      // last non-empty line of the section
  };
  Pos Locate(std::u16string_view section, std::u16string_view key) const;
  void Store();

  std::u16string FFileName;
  std::vector<std::string> FLines;   // ANSI bytes, without line ends
  int FReadError = 0;                // errno when the file exists but could not be read
  int FUpdating = 0;
  bool FDirty = false;
};

}  // namespace pm
