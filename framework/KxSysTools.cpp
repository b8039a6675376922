// Process root, library search and the logged loader.
#include "KxSysTools.h"

#include <cfenv>
#include <cstdint>
#include <mutex>
#include <string>

#include "CxExcept.h"
#include "DbugIntf.h"

namespace {

// Root and its search list of this library copy. The root is set once per
// process and library; the lock only guards the two values.
std::mutex gRootLock;
std::u16string gRoot;
std::vector<std::u16string> gRootSearchList;

int OwnModuleAnchor;

constexpr int kMaxFreeAttempts = 49;

std::u16string U16(std::string_view s) { return plat::Utf8ToUtf16(s); }

std::u16string HandleText(plat::HMODULE h) {
  return U16(std::to_string(reinterpret_cast<uintptr_t>(h)));
}

// The path with one "/" at its end (a trailing "\" or "/" counts).
std::u16string WithTrailingSeparator(std::u16string_view path) {
  std::u16string p = plat::NormalizePath(path);
  if (p.empty() || p.back() != u'/') p += u'/';
  return p;
}

// Lower case for the ASCII and Cyrillic letters, the characters a path of
// this system holds; used for comparison only.
char16_t LowerChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c + 32;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c == 0x0490) return 0x0491;
  return c;
}

std::u16string Lower(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = LowerChar(c);
  return r;
}

// The part after the last "\" or "/".
std::u16string FilePart(std::u16string_view path) {
  size_t pos = path.find_last_of(u"\\/");
  return std::u16string(pos == std::u16string_view::npos ? path : path.substr(pos + 1));
}

// The part up to and without the last "\" or "/"; empty when there is none.
std::u16string FolderPart(std::u16string_view path) {
  size_t pos = path.find_last_of(u"\\/");
  return pos == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, pos));
}

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return std::u16string(s.substr(b, e - b));
}

void LogLoaded(const std::u16string& shown, plat::HMODULE h, bool alreadyLoaded) {
  if (!IsDebugCallbackSet()) return;
  std::u16string full = GetModuleFileNameStr(h);
  SendDebugMessage(u"Library " + shown + (alreadyLoaded ? u" already loaded" : u" loaded") +
                   u" Handle: " + HandleText(h) + u" FullName: \"" + full + u"\" version: " +
                   GetFileVersionStr(full));
}

void LogNotLoaded(const std::u16string& shown, const char16_t* tail) {
  if (!IsDebugCallbackSet()) return;
  SendDebugMessage(u"Library \"" + shown + tail + GetLastErrorText());
}

}  // namespace

void SetGlobalRootPath(const std::u16string& root) {
  std::u16string newRoot = WithTrailingSeparator(root);
  std::vector<std::u16string> dirs;
  {
    std::lock_guard<std::mutex> lock(gRootLock);
    if (!gRoot.empty()) {
      if (gRoot == newRoot) return;
      throw Exception(u"Could not set ValtorRoot to '" + root + u"'. Already set to '" + gRoot +
                      u"'.");
    }
    gRoot = newRoot;
    gRootSearchList = {gRoot + u"EXE/", gRoot + u"SYSTEM/", gRoot + u"USER/"};
    dirs = gRootSearchList;
  }
  AddDirsToPathEnv(dirs);
}

std::u16string GetGlobalRootPath() {
  std::lock_guard<std::mutex> lock(gRootLock);
  return gRoot;
}

std::vector<std::u16string> GetRootSearchList() {
  std::lock_guard<std::mutex> lock(gRootLock);
  return gRootSearchList;
}

void AddDirsToPathEnv(const std::vector<std::u16string>& dirs) {
  const std::u16string original = plat::GetEnvironmentVariable(u"Path");
  std::u16string path = original;
  for (const std::u16string& dir : dirs) {
    if (path.empty()) {
      path = dir;
      continue;
    }
    // A directory is present when it is one whole ";"-separated element of
    // the Path text, compared without regard to case.
    const std::u16string wanted = Lower(dir);
    const std::u16string lowerPath = Lower(path);
    bool present = false;
    size_t start = 0;
    for (;;) {
      size_t end = lowerPath.find(u';', start);
      std::u16string_view element(lowerPath.data() + start,
                                  (end == std::u16string::npos ? lowerPath.size() : end) - start);
      if (element == wanted) {
        present = true;
        break;
      }
      if (end == std::u16string::npos) break;
      start = end + 1;
    }
    if (!present) path = dir + u";" + path;
  }
  if (Lower(path) != Lower(original)) plat::SetEnvironmentVariable(u"Path", path);
}

std::u16string GetModulePath(plat::HMODULE module) { return Trim(GetModuleFileNameStr(module)); }

std::u16string GetOwnModulePath() {
  std::u16string path = GetModulePath(plat::ModuleFromAddress(&OwnModuleAnchor));
  if (path.rfind(u"\\\\?\\", 0) == 0) path.erase(0, 4);
  return path;
}

std::u16string FindLibraryFile(const std::u16string& name) {
  if (name.find_first_of(u"\\/") != std::u16string::npos) return name;
  // The files on disk carry the Linux names ("x.dll" is "x.so").
  const std::u16string diskName = plat::Utf8ToUtf16(plat::MapLibraryName(name));
  const std::u16string exeFolder = FolderPart(plat::GetExecutablePath());
  if (!exeFolder.empty() && plat::FileExists(exeFolder + u"/" + diskName))
    return exeFolder + u"/" + name;
  for (const std::u16string& dir : GetRootSearchList())
    if (plat::FileExists(dir + diskName)) return dir + name;
  return name;
}

plat::HMODULE KxLoadLibrary(const std::u16string& name) {
  const std::u16string file = FindLibraryFile(name);
  // A library's start-up code may change the floating-point control state;
  // the caller keeps its own.
  std::fenv_t env;
  const bool saved = std::fegetenv(&env) == 0;
  plat::HMODULE h = plat::LoadLibrary(file);
  if (saved) std::fesetenv(&env);
  return h;
}

bool ReadFileVersionNumbers(const std::u16string& fileName, int& major, int& minor, int& release,
                            int& build) {
  if (!plat::FileExists(fileName)) return false;
  plat::FileVersion v;
  if (!plat::ReadFileVersion(fileName, v)) return false;
  major = static_cast<int>(v.major);
  minor = static_cast<int>(v.minor);
  release = static_cast<int>(v.release);
  build = static_cast<int>(v.build);
  return true;
}

bool GetFileVersion(const std::u16string& fileName, int& major, int& minor, int& release,
                    int& build) {
  return ReadFileVersionNumbers(fileName, major, minor, release, build);
}

std::u16string GetFileVersionStr(const std::u16string& fileName) {
  int a = 0, b = 0, c = 0, d = 0;
  if (!ReadFileVersionNumbers(fileName, a, b, c, d)) return {};
  return U16(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
             std::to_string(d));
}

std::u16string GetLastErrorText() {
  const uint32_t code = plat::GetLastError();
  return u"System error " + U16(std::to_string(static_cast<int32_t>(code))) + u". " +
         plat::SystemErrorMessage(code);
}

plat::HMODULE CxhubLoadLibrary(const std::u16string& name, bool* newReference) {
  if (newReference != nullptr) *newReference = false;
  const std::u16string fileName = FilePart(name);
  SendDebugMessage(u"Start exec LoadLibrary: " + name);
  SendDebugMessage(u"Check Library " + fileName + u" is loaded");

  if (plat::HMODULE h = plat::GetModuleHandle(fileName)) {
    LogLoaded(fileName, h, true);
    return h;
  }
  LogNotLoaded(fileName, u"\" not loaded yet. ");

  const std::u16string nearSelf = FolderPart(GetOwnModulePath()) + u"/" + fileName;
  SendDebugMessage(u"Try LoadLibrary near self: " + nearSelf);
  if (plat::HMODULE h = plat::LoadLibrary(nearSelf)) {
    if (newReference != nullptr) *newReference = true;
    SetCryptDebugCallBackProcToLib(h);
    LogLoaded(nearSelf, h, false);
    return h;
  }
  LogNotLoaded(nearSelf, u"\" not loaded. ");

  SendDebugMessage(u"Try KxLoadLibrary: " + fileName);
  plat::HMODULE h = KxLoadLibrary(fileName);
  if (h) {
    if (newReference != nullptr) *newReference = true;
    SetCryptDebugCallBackProcToLib(h);
    LogLoaded(fileName, h, false);
  } else {
    LogNotLoaded(fileName, u"\" not loaded. ");
  }
  return h;
}

void CxhubFreeLibrary(plat::HMODULE& module) {
  const std::u16string name = GetModulePath(module);
  const std::u16string fileName = FilePart(name);
  SendDebugMessage(u"Start exec CxhubFreeLibrary: \"" + name + u"\" Handle: " + HandleText(module));
  for (int attempt = 1; module && attempt <= kMaxFreeAttempts; ++attempt) {
    const std::u16string at = U16(std::to_string(attempt));
    SendDebugMessage(u"Before FreeLibrary \"" + name + u"\" Handle: " + HandleText(module) +
                     u" Attempt: " + at);
    const bool freed = plat::FreeLibrary(module);
    if (IsDebugCallbackSet())
      SendDebugMessage(u"After FreeLibrary \"" + name + u"\" Handle: " + HandleText(module) +
                       u" Attempt: " + at + u". " + GetLastErrorText());
    // Still loaded? Only the module of this very file counts: another
    // library of the same name from another folder is not this one.
    module = plat::GetLoadedModuleByPath(name);
    if (!module) plat::SetLastError(plat::ERROR_MOD_NOT_FOUND);
    if (IsDebugCallbackSet())
      SendDebugMessage(u"Check loaded library \"" + fileName + u"\" Handle: " + HandleText(module) +
                       u" Attempt: " + at + u". " + GetLastErrorText());
    // A free the loader refuses changes nothing (this happens while the
    // loader is already unloading the module, e.g. when the caller is
    // itself being unloaded): repeating it cannot help.
    if (!freed) break;
  }
}
