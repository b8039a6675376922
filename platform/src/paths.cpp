// Paths: "\" and "/" are both accepted as separators; "/" is written.
#include <sys/stat.h>

#include "platform/platform.h"

namespace plat {

// Turns each backslash into a slash and leaves everything else as it is, so "a\\b//c" becomes
// "a/b//c"; doubled separators are not merged.
std::u16string NormalizePath(std::u16string_view path) {
  std::u16string out(path);
  for (auto& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

std::string ToNativePath(std::u16string_view path) { return Utf16ToUtf8(NormalizePath(path)); }

bool FileExists(std::u16string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts; a directory, or any failure of stat,
  // gives false.
  return ::stat(ToNativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::u16string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  // Mirrors FileExists: only a path that stat resolves to a directory answers true.
  return ::stat(ToNativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace plat
