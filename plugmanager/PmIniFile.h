// Ini files read and written the way the Windows profile functions do it:
// sections "[name]" and lines "key=value", section and key names compared
// without regard to letter case, blanks around names and values ignored,
// the text in the system's ANSI code page (Windows-1251). Every write goes to
// the file at once, through a temporary file and a rename (cx::SafeWriteFile),
// so the file is never left half written; lines the writer does not touch
// stay as they were. Reading and writing take time linear in the file's size.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pm {

class TIniFile {
 public:
  // Update: the file is read now (a missing file is an empty one) and every
  // store re-reads it under an exclusive lock on "<file>.lock", applies this
  // object's changes and writes it back, so that concurrent writers from
  // several processes lose no key. A file that exists but cannot be read
  // reads as empty and is never written (EInOutError).
  // Replace: the file is not read; a store writes exactly what this object
  // was given (a snapshot that replaces an older one).
  enum class TMode { Update, Replace };
  explicit TIniFile(std::u16string fileName, TMode mode = TMode::Update);

  const std::u16string& FileName() const { return FFileName; }
  bool SectionExists(std::u16string_view section) const;
  bool ValueExists(std::u16string_view section, std::u16string_view key) const;
  std::u16string ReadString(std::u16string_view section, std::u16string_view key,
                            std::u16string_view def) const;
  // Signed 32-bit decimal; the default for a missing key or anything else.
  int32_t ReadInteger(std::u16string_view section, std::u16string_view key, int32_t def) const;
  // Keys of the section in file order (the first of equal names only).
  std::vector<std::u16string> ReadSection(std::u16string_view section) const;
  // Raise EInOutError when the file cannot be written; the file then stays
  // as it was. Line breaks inside a key or value would start new lines of
  // the file; they are written as blanks.
  void WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  void WriteInteger(std::u16string_view section, std::u16string_view key, int32_t value);
  void DeleteKey(std::u16string_view section, std::u16string_view key);
  // Several writes without a file write each; the file is written once by
  // EndUpdate.
  void BeginUpdate() { ++FUpdating; }
  void EndUpdate();

 private:
  // Lines of one "[name]" header up to the next header. Only the first
  // section of a name is looked up, and in it the first key of a name.
  struct TSection {
    std::string Header;                 // the header line as read
    std::vector<std::string> Lines;     // ANSI bytes, without line ends
    std::unordered_map<std::u16string, size_t> Keys;   // upper-case key -> line
  };
  struct TChange {
    bool Delete;
    std::u16string Section, Key, Value;
  };

  void Parse(const std::string& text);
  std::string Serialize() const;
  const TSection* FindSection(std::u16string_view section) const;
  void Apply(const TChange& change);
  void Change(TChange change);
  void Store();

  std::u16string FFileName;
  TMode FMode;
  std::vector<std::string> FPreamble;   // lines before the first section
  std::vector<TSection> FSections;      // in file order
  std::unordered_map<std::u16string, size_t> FSectionIndex;   // upper-case name -> first section
  std::vector<TChange> FPending;        // changes not yet in the file
  int FReadError = 0;                   // errno when the file exists but could not be read
  int FUpdating = 0;
};

}  // namespace pm
