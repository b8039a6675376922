// The registry of the current user (HKEY_CURRENT_USER) and the class
// registrations (HKEY_CLASSES_ROOT), kept in one file per root under the
// user's configuration folder. Key and value names are compared without
// regard to letter case; every change rewrites the root's file through a
// temporary file and a rename, under a lock, so readers never see half a file.
//
// Folder: $VALTOR_PM_REGISTRY_DIR when set; otherwise
// ($XDG_CONFIG_HOME or ~/.config)/ValtorPlugInManager/registry. An instance
// started elevated through pkexec uses the folder of the user who started it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

enum class TRegRoot { CurrentUser, ClassesRoot };
enum class TRegDataType { rdUnknown, rdString, rdInteger };

struct TRegValue {
  std::u16string Name;
  TRegDataType Type = TRegDataType::rdUnknown;
  std::u16string Text;   // rdString
  int32_t Number = 0;    // rdInteger
};

struct TRegKeyData {
  std::u16string Path;   // without leading or trailing "\"
  std::vector<TRegValue> Values;
};

// The whole content of one root.
struct TRegHive {
  std::vector<TRegKeyData> Keys;
  TRegKeyData* Find(std::u16string_view path);
  const TRegKeyData* Find(std::u16string_view path) const;
  bool Exists(std::u16string_view path) const;   // the key or one below it
};

// Folder of the registry files (see above).
std::string RegistryDirectory();

// One opened key, in the manner of the class library's registry object.
class TRegistry {
 public:
  explicit TRegistry(TRegRoot root);
  ~TRegistry();

  // Opens for reading and writing; with canCreate the key (and the keys
  // above it) is created when missing.
  bool OpenKey(std::u16string_view path, bool canCreate);
  bool OpenKeyReadOnly(std::u16string_view path);
  void CloseKey();
  bool KeyExists(std::u16string_view path) const;

  bool ValueExists(std::u16string_view name) const;
  TRegDataType GetDataType(std::u16string_view name) const;
  // Empty when the value is missing; ERegistryException when it is no text.
  std::u16string ReadString(std::u16string_view name) const;
  // ERegistryException when the value is missing or no number.
  int32_t ReadInteger(std::u16string_view name) const;
  // ERegistryException when the key is not open for writing or the file
  // cannot be written.
  void WriteString(std::u16string_view name, std::u16string_view value);
  void WriteInteger(std::u16string_view name, int32_t value);
  bool DeleteValue(std::u16string_view name);
  // Names of the keys directly below the open key, in the order they were
  // created.
  std::vector<std::u16string> GetKeyNames() const;
  std::vector<std::u16string> GetValueNames() const;

 private:
  template <class F> void Modify(F&& change);
  const TRegValue* FindValue(std::u16string_view name) const;

  TRegRoot FRoot;
  TRegHive FHive;          // content read when the key was opened
  std::u16string FPath;    // the open key
  bool FOpen = false;
  bool FWritable = false;
};

// Reading and writing a root's file, declared here so that the file format
// can be read and written apart from the open keys.
TRegHive LoadHive(TRegRoot root);
// The file's text and its content; lines that are neither a key nor a value
// of a key are skipped.
void SerializeHive(const TRegHive& hive, std::string& out);
TRegHive ParseHive(const std::string& text);
std::string HiveFileName(TRegRoot root);

}  // namespace pm
