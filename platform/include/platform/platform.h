// Linux layer for the Windows services the libraries rely on: library
// loading, module names, the thread's last error, the process environment,
// file versions, text code pages and paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "cx_callconv.h"

namespace plat {

// ---- Library loading -------------------------------------------------------

// A module handle as dlopen gives it; nullptr is failure.
using HMODULE = void*;

// Maps a library name as the system's callers spell it to the file name the
// Linux loader should open: "X.dll" (any case) becomes "X.so"; names in the
// alias table (system libraries that Linux names otherwise, such as the PC/SC
// and OpenSSL libraries and the token PKCS#11 modules) become their Linux
// names. The environment setting CX_LIBRARY_ALIASES ("name=file;name=file",
// names without regard to case) overrides the alias table, so that a host
// can point a name at a library of its choice. A directory part is kept,
// with "\" turned into "/".
std::string MapLibraryName(std::u16string_view name);

// dlopen(MapLibraryName(name), RTLD_NOW | RTLD_LOCAL). On failure nullptr and
// the thread's last error is set (ERROR_MOD_NOT_FOUND with dlerror's text).
HMODULE LoadLibrary(std::u16string_view name);
// One dlclose. False when the handle is null or dlclose fails.
bool FreeLibrary(HMODULE module);
// dlsym; nullptr (and the last error set) when missing.
void* GetProcAddress(HMODULE module, const char* name);
// The handle of an already loaded module whose file name (the part after the
// last separator, compared after MapLibraryName, without regard to case)
// matches; no reference is added. nullptr, with the last error
// ERROR_MOD_NOT_FOUND, when none is loaded.
HMODULE GetModuleHandle(std::u16string_view fileName);
// The handle of the module loaded from exactly this file (full name as
// GetModuleFileName gives it); no reference is added. nullptr when that file
// is not loaded. Never touches a handle, so it is safe for handles that may
// have been freed.
HMODULE GetLoadedModuleByPath(std::u16string_view fullName);
// Full file name of a loaded module; for nullptr the executable's. Empty
// when it cannot be obtained.
std::u16string GetModuleFileName(HMODULE module);
// The module that contains the given address (for "this library").
HMODULE ModuleFromAddress(const void* address);
// Full path of the running executable (/proc/self/exe).
std::u16string GetExecutablePath();

// ---- Last error ------------------------------------------------------------

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// The calling thread's last system error code (thread-local).
uint32_t GetLastError();
void SetLastError(uint32_t code);
// The system's message text for a code; for the loader codes the text of the
// last dlerror of this thread when there is one.
std::u16string SystemErrorMessage(uint32_t code);

// ---- Environment -----------------------------------------------------------

// The process environment variable of exactly this name; empty when missing.
std::u16string GetEnvironmentVariable(std::u16string_view name);
bool SetEnvironmentVariable(std::u16string_view name, std::u16string_view value);

// ---- File versions ---------------------------------------------------------

struct FileVersion {
  uint32_t major = 0, minor = 0, release = 0, build = 0;
};
// Reads the version note that the build writes into the system's own ELF
// files. False when the file is missing, is no ELF file or has no note.
bool ReadFileVersion(std::u16string_view fileName, FileVersion& version);

// ---- Text ------------------------------------------------------------------

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// 8-bit ("ANSI") text is Windows-1251. Characters without a Windows-1251
// form become '?'.
std::string Utf16ToAnsi(std::u16string_view text);
std::u16string AnsiToUtf16(std::string_view text);

// ---- Paths and files -------------------------------------------------------

// Accepts "\" and "/" as separators and writes "/".
std::u16string NormalizePath(std::u16string_view path);
// NormalizePath, as UTF-8 for the file system calls.
std::string ToNativePath(std::u16string_view path);
bool FileExists(std::u16string_view path);
bool DirectoryExists(std::u16string_view path);

// ---- Removable media -------------------------------------------------------

// The mount points of the mounted removable media ("/" separators, no
// trailing one), in a fixed order: the list of the environment variable
// CX_REMOVABLE_DRIVES (";" between entries) when it is set, else the
// mounts of block devices the kernel marks removable.
std::vector<std::u16string> RemovableDrives();

}  // namespace plat
