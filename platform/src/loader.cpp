// The library loader over dlopen/dlsym/dlclose, with the Windows names of
// the system's libraries mapped to their Linux file names.
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform_internal.h"

namespace plat {

namespace {

// System libraries that Linux names otherwise than "X.so".
const std::pair<const char*, const char*> kDefaultAliases[] = {
    {"winscard.dll", "libpcsclite.so.1"},
    {"libeay32.dll", "libcrypto.so.3"},
    {"eTPKCS11.dll", "libeTPkcs11.so"},
    {"rtPKCS11ECP.dll", "librtpkcs11ecp.so"},
    {"jcPKCS11y.dll", "libjcPKCS11-2.so"},
    {"jcPKCS11-2.dll", "libjcPKCS11-2.so"},
};

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The alias for a bare file name, or empty. The environment setting
// CX_LIBRARY_ALIASES is read at every call and wins over the built-in table.
std::string FindAlias(std::string_view baseName) {
  std::string key = Lower(baseName);
  std::string env = Utf16ToUtf8(GetEnvironmentVariable(u"CX_LIBRARY_ALIASES"));
  std::string_view rest = env;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view entry = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view from = Trim(entry.substr(0, eq));
    std::string_view to = Trim(entry.substr(eq + 1));
    if (!from.empty() && !to.empty() && Lower(from) == key) return std::string(to);
  }
  for (const auto& [from, to] : kDefaultAliases)
    if (Lower(from) == key) return to;
  return {};
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Full file name of a link map entry; the main program has an empty name.
std::string LinkMapFileName(const link_map* map) {
  const char* name = map ? map->l_name : nullptr;
  if (!name || !*name) return Utf16ToUtf8(GetExecutablePath());
  if (name[0] == '/') return name;
  char resolved[PATH_MAX];
  if (::realpath(name, resolved)) return resolved;
  return name;
}

struct FindByName {
  std::string wanted;  // lower-case file name
  std::string found;   // full name as the loader has it
};

int FindByNameCallback(dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindByName*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  if (Lower(BaseName(info->dlpi_name)) == f->wanted) {
    f->found = info->dlpi_name;
    return 1;
  }
  return 0;
}

}  // namespace

std::string MapLibraryName(std::u16string_view name) {
  std::string path = ToNativePath(name);
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string alias = FindAlias(base);
  if (!alias.empty()) return dir + alias;
  if (base.size() > 4 && Lower(base.substr(base.size() - 4)) == ".dll")
    base.replace(base.size() - 4, 4, ".so");
  return dir + base;
}

HMODULE LoadLibrary(std::u16string_view name) {
  std::string file = MapLibraryName(name);
  if (file.empty()) {
    detail::SetLoaderError(ERROR_MOD_NOT_FOUND, "empty library name");
    return nullptr;
  }
  ::dlerror();
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    detail::SetLoaderError(ERROR_MOD_NOT_FOUND, err ? err : "cannot load library");
  }
  return h;
}

bool FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ::dlerror();
  if (::dlclose(module) != 0) {
    const char* err = ::dlerror();
    detail::SetLoaderError(ERROR_INVALID_HANDLE, err);
    return false;
  }
  return true;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ::dlerror();
  void* p = ::dlsym(module, name);
  if (!p) {
    const char* err = ::dlerror();
    detail::SetLoaderError(ERROR_PROC_NOT_FOUND, err ? err : "symbol not found");
  }
  return p;
}

HMODULE GetModuleHandle(std::u16string_view fileName) {
  FindByName f;
  f.wanted = Lower(BaseName(MapLibraryName(fileName)));
  if (f.wanted.empty()) {
    detail::SetLoaderError(ERROR_MOD_NOT_FOUND, nullptr);
    return nullptr;
  }
  ::dl_iterate_phdr(FindByNameCallback, &f);
  if (f.found.empty()) {
    detail::SetLoaderError(ERROR_MOD_NOT_FOUND, nullptr);
    return nullptr;
  }
  // Borrow the handle: RTLD_NOLOAD takes one more reference on the loaded
  // module only, and the dlclose gives it back at once.
  void* h = ::dlopen(f.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) {
    ::dlclose(h);
  } else {
    detail::SetLoaderError(ERROR_MOD_NOT_FOUND, nullptr);
    ::dlerror();
  }
  return h;
}

HMODULE GetLoadedModuleByPath(std::u16string_view fullName) {
  std::string file = ToNativePath(fullName);
  if (file.empty()) return nullptr;
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  ::dlerror();
  return h;
}

std::u16string GetModuleFileName(HMODULE module) {
  if (!module) return GetExecutablePath();
  link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    ::dlerror();
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  return Utf8ToUtf16(LinkMapFileName(map));
}

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
    return nullptr;
  // A dlopen handle is the module's link map entry; borrow it the same way
  // as GetModuleHandle so that a handle from here always equals one from
  // dlopen.
  if (!map->l_name || !*map->l_name) {
    void* self = ::dlopen(nullptr, RTLD_NOW);
    if (self) ::dlclose(self);
    return self;
  }
  void* h = ::dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h ? h : map;
}

std::u16string GetExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return Utf8ToUtf16(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace plat
