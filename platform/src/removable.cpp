// Mounted removable media: the drives a key folder may move between.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat {

namespace {

// A device of /dev whose disk the kernel marks removable; a partition's
// flag is that of its disk, the folder above it in sysfs.
bool IsRemovable(const std::string& aDevice) {
  if (aDevice.rfind("/dev/", 0) != 0) return false;
  const std::string name = aDevice.substr(aDevice.rfind('/') + 1);
  for (const char* flagFile : {"/removable", "/../removable"}) {
    std::ifstream flag("/sys/class/block/" + name + flagFile);
    std::string value;
    if (flag >> value) return value == "1";
  }
  return false;
}

// Mount points escape blanks and a few other characters as \ooo.
std::string Unescape(const std::string& aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\\' && i + 3 < aText.size()) {
      const std::string oct = aText.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(char(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(aText[i]);
  }
  return out;
}

}  // namespace

std::vector<std::u16string> RemovableDrives() {
  std::vector<std::u16string> drives;
  const std::u16string listed = GetEnvironmentVariable(u"CX_REMOVABLE_DRIVES");
  if (!listed.empty()) {
    size_t start = 0;
    while (start <= listed.size()) {
      size_t end = listed.find(u';', start);
      if (end == std::u16string::npos) end = listed.size();
      std::u16string item = NormalizePath(listed.substr(start, end - start));
      while (item.size() > 1 && item.back() == u'/') item.pop_back();
      if (!item.empty()) drives.push_back(item);
      start = end + 1;
    }
    return drives;
  }
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point;
    if (!(fields >> device >> point)) continue;
    if (IsRemovable(device)) drives.push_back(Utf8ToUtf16(Unescape(point)));
  }
  return drives;
}

}  // namespace plat
