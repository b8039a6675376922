// The plug-in's logging settings: read from and written to the section "Log"
// of the plug-in's ini file (and of the plug-in host's ini file beside it),
// the folder pattern expanded as far as the manager can know its variables,
// and the current user's write access to the folder checked.
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include "PmIniFile.h"
#include "ServiceClasses.h"
#include "platform/platform.h"

namespace pm {

namespace {

// Section of both ini files that holds the combined folder-and-name pattern.
const char16_t* const cLogSection = u"Log";
// The key name encodes the enabled state: this key when logging is on, the underscored one when it
// is off. WriteLogSetting writes one of them and deletes the other.
const char16_t* const cKeyEnabled = u"FileName";
const char16_t* const cKeyDisabled = u"_FileName";
// File name placed in the plug-in library's folder by HostIniFileName.
const char16_t* const cHostIniName = u"valtorPluginHost.ini";
// Folder segment that JoinLogFileName appends and SplitLogFileName strips again, so the edited
// folder is shown without it.
const char16_t* const cLibNameFolder = u"%LibName%";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

size_t LogLastSeparator(std::u16string_view s) { return s.find_last_of(u"\\/"); }

// The folder pattern ends in "%LibName%" and a separator (letter case
// ignored).
bool EndsWithLibNameFolder(std::u16string_view folder) {
  // The size must exceed the segment's size by at least the trailing separator. Example:
  // "C:\Logs\%LibName%\" has 18 chars; substr(8, 9) is "%LibName%" and the last char is "\", so
  // the result is true.
  const std::u16string_view lib = cLibNameFolder;
  return folder.size() > lib.size() && IsSeparator(folder.back()) &&
         SameText(folder.substr(folder.size() - 1 - lib.size(), lib.size()), lib);
}

}  // namespace

// Same base name as the library with ".ini": "/opt/p/plug.so" gives "/opt/p/plug.ini". The result
// is empty without a plug-in or path.
std::u16string TLogInfo::PlugInIniFileName() const {
  if (!FPlugIn || FPlugIn->FPlugInPath.empty()) return {};
  return ChangeFileExt(FPlugIn->FPlugInPath, u".ini");
}

// Example: "/opt/p/plug.so" gives "/opt/p/" followed by the host ini name.
std::u16string TLogInfo::HostIniFileName() const {
  if (!FPlugIn || FPlugIn->FPlugInPath.empty()) return {};
  return ExtractFilePath(FPlugIn->FPlugInPath) + cHostIniName;
}

bool TLogInfo::Load() {
  // Without a known plug-in library there is no ini file to read (an empty
  // path would name a file ".ini" in the working folder).
  FIniFileName = PlugInIniFileName();
  // Returns false without touching the settings when no library is known.
  if (FIniFileName.empty()) return false;
  if (!plat::FileExists(FIniFileName)) {
    FEnabled = false;
    return false;
  }
  TIniFile ini(FIniFileName);
  // An empty stored value warns and then falls back to both defaults. A value without a separator
  // gives an empty folder, so only the folder falls back to its default.
  auto take = [this](const std::u16string& stored) {
    if (stored.empty())
      ShowMessageBox(TMsgKind::Warning,
                     u"Путь к файлам журналирования и формат имени не заданы!\r\n"
                     u"Они будут проинициализированы значениями по умолчанию.");
    auto [folder, fileName] = SplitLogFileName(stored);
    FLogFilePath = folder.empty() ? std::u16string(cDefaultLogFilePath) : folder;
    FLogFileName = fileName.empty() ? std::u16string(cDefaultLogFileName) : fileName;
  };
  // The enabled key is tested first, so it wins if both keys are present.
  if (ini.ValueExists(cLogSection, cKeyEnabled)) {
    take(ini.ReadString(cLogSection, cKeyEnabled, u""));
    FEnabled = true;
  } else if (ini.ValueExists(cLogSection, cKeyDisabled)) {
    take(ini.ReadString(cLogSection, cKeyDisabled, u""));
    FEnabled = false;
  } else {
    FLogFilePath = cDefaultLogFilePath;
    FLogFileName = cDefaultLogFileName;
    FEnabled = false;
  }
  // Recomputed here so that FActualLogPath, FExistingPath and FPathAccess match the folder just
  // loaded.
  UpdateActualPath();
  FChanged = false;
  FLoaded = true;
  return true;
}

std::u16string TLogInfo::JoinLogFileName(std::u16string_view folder, std::u16string_view fileName) {
  // Example: "  /var/log " and "%PID%.log" become "/var/log", then "/var/log/", then
  // "/var/log/%LibName%/%PID%.log". An empty folder yields the file name alone.
  std::u16string value = Trim(folder);
  if (!value.empty()) {
    // New separators follow the pattern's own; "/" when it has none yet.
    size_t last = LogLastSeparator(value);
    // "C:\Logs\x" gives '\'; "Logs" has no separator and gets '/'.
    const char16_t sep = last == std::u16string::npos ? u'/' : value[last];
    if (!IsSeparator(value.back())) value += sep;
    if (!EndsWithLibNameFolder(value)) {
      value += cLibNameFolder;
      value += sep;
    }
  }
  value += fileName;
  return value;
}

void TLogInfo::Save(bool checkPath) {
  if (!FChanged) return;
  // Without a prior Load, the ini name is resolved now; with no plug-in path nothing is written
  // and FChanged stays set.
  if (!FLoaded) {
    FIniFileName = PlugInIniFileName();
    if (FIniFileName.empty()) return;
    FLoaded = true;
  }
  const std::u16string value = JoinLogFileName(FLogFilePath, FLogFileName);
  WriteLogSetting(FIniFileName, value, FEnabled);
  // The host ini gets the same value; WriteLogSetting skips it when the name is empty.
  WriteLogSetting(HostIniFileName(), value, FEnabled);
  FChanged = false;

  // The warning is shown only when an existing ancestor folder was found but is not writable. The
  // return skips the offer to end the processes.
  if (checkPath && !FExistingPath.empty() && !FPathAccess) {
    ShowMessageBox(TMsgKind::Warning, u"Выполнено.\r\nВ папку \"" + FExistingPath +
                                          u"\" может быть запрещена запись для текущего пользователя!");
    return;
  }
  ShowMessageBox(TMsgKind::Information, u"Выполнено.");
  // With no message handler installed, Confirmation answers No, so no process is ended.
  if (FPlugIn && FPlugIn->ProcessCount() > 0 &&
      ShowMessageBox(TMsgKind::Confirmation,
                     u"В данный момент плагин используется одним или несколькими приложениями. Для "
                     u"вступления изменений в силу эти приложения необходимо завершить. Сделать это "
                     u"сейчас?") == TMsgResult::Yes)
    FPlugIn->KillAllProcesses();
}

// Enabling fills an empty folder or name with defaults; disabling keeps them. FChanged is set on
// every real toggle.
void TLogInfo::SetEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  if (value) {
    if (FLogFilePath.empty()) {
      FLogFilePath = cDefaultLogFilePath;
      UpdateActualPath();
    }
    if (FLogFileName.empty()) FLogFileName = cDefaultLogFileName;
  }
  FChanged = true;
}

void TLogInfo::SetLogFilePath(const std::u16string& value) {
  // The comparison ignores letter case, so a change of case alone is not recorded and not saved.
  if (SameText(value, FLogFilePath)) return;
  FLogFilePath = value;
  UpdateActualPath();
  FChanged = true;
}

void TLogInfo::SetLogFileName(const std::u16string& value) {
  if (SameText(value, FLogFileName)) return;
  FLogFileName = value;
  FChanged = true;
}

void TLogInfo::UpdateActualPath() {
  const std::u16string& pattern = FLogFilePath;
  const std::u16string libPath = FPlugIn ? FPlugIn->FPlugInPath : std::u16string();
  std::u16string out;
  size_t i = 0;
  // Each "%name%" is replaced by the environment variable of that name if it is non-empty.
  // Otherwise LibName, FullLibName and FullLibName ending in "|Dir" are expanded, and any other
  // name is dropped. Example: "%HOME%/logs/%LibName%/" with HOME=/home/u and library
  // /opt/p/plug.so gives "/home/u/logs/plug/".
  while (i < pattern.size()) {
    if (pattern[i] != u'%') {
      out += pattern[i++];
      continue;
    }
    size_t close = pattern.find(u'%', i + 1);
    // Everything from the unmatched "%" on is discarded, including plain text after it.
    if (close == std::u16string::npos) break;   // an unclosed variable ends the text
    const std::u16string name = pattern.substr(i + 1, close - i - 1);
    i = close + 1;
    // "%%" gives an empty name and inserts nothing, without an environment lookup.
    std::u16string env = name.empty() ? std::u16string() : plat::GetEnvironmentVariable(name);
    if (!env.empty()) {
      out += env;
    } else if (SameText(name, u"LibName")) {
      out += ChangeFileExt(ExtractFileName(libPath), u"");
    } else if (StartsText(u"FullLibName", name)) {
      // "FullLibName|Dir" gives the library's folder with its trailing separator, "/opt/p/"; any
      // other name starting with FullLibName gives the full library path.
      out += EndsText(u"|Dir", name) ? ExtractFilePath(libPath) : libPath;
    }
  }
  // Text after the last separator is a file-name part and is cut: "/a/b/x" keeps "/a/b/". With no
  // separator the actual path is empty, so FExistingPath is empty and FPathAccess is false.
  size_t last = LogLastSeparator(out);
  FActualLogPath = last == std::u16string::npos ? std::u16string() : plat::NormalizePath(out.substr(0, last + 1));
  FExistingPath = FindExistingPath(FActualLogPath);
  FPathAccess = CheckPathAccess(FExistingPath, W_OK);
}

std::pair<std::u16string, std::u16string> TLogInfo::SplitLogFileName(std::u16string_view stored) {
  size_t last = LogLastSeparator(stored);
  // Example: "/var/log/%LibName%/x.log" gives "/var/log/" and "x.log". Without a separator the
  // whole value is the file name.
  if (last == std::u16string_view::npos) return {std::u16string(), std::u16string(stored)};
  std::u16string folder(stored.substr(0, last + 1));
  std::u16string fileName(stored.substr(last + 1));
  if (EndsWithLibNameFolder(folder)) folder.resize(folder.size() - 1 - std::u16string_view(cLibNameFolder).size());
  return {folder, fileName};
}

void TLogInfo::WriteLogSetting(const std::u16string& fileName, std::u16string_view value, bool enabled) {
  if (fileName.empty()) {
    DebugTrace(u"No ini file to write the log setting into", 1);
    return;
  }
  TIniFile ini(fileName);
  // The write and the delete are grouped between BeginUpdate and EndUpdate.
  ini.BeginUpdate();
  ini.WriteString(cLogSection, enabled ? cKeyEnabled : cKeyDisabled, value);
  ini.DeleteKey(cLogSection, enabled ? cKeyDisabled : cKeyEnabled);
  ini.EndUpdate();
}

std::u16string TLogInfo::FindExistingPath(std::u16string_view path) {
  // Example: for "/a/b/c/" where only "/a/" exists, the checks are "/a/b/" and then "/a/", which
  // is returned. The result is empty if no prefix exists.
  if (path.empty() || plat::DirectoryExists(path)) return std::u16string(path);
  // Cut back to each earlier separator in turn, keeping it.
  size_t pos = path.size() - 1;
  while (pos > 0) {
    size_t sep = path.find_last_of(u"\\/", pos - 1);
    if (sep == std::u16string_view::npos) break;
    std::u16string_view cut = path.substr(0, sep + 1);
    if (plat::DirectoryExists(cut)) return std::u16string(cut);
    pos = sep;
  }
  return {};
}

bool TLogInfo::CheckPathAccess(std::u16string_view path, int desiredAccess) {
  if (path.empty()) return false;
  const std::string native = plat::ToNativePath(path);
  struct stat st {};
  // A missing path, or one that stat cannot read, counts as not accessible.
  if (::stat(native.c_str(), &st) != 0) return false;
  int mode = desiredAccess;
  // Creating files in a folder needs search access besides write access.
  if (S_ISDIR(st.st_mode) && (mode & W_OK)) mode |= X_OK;
  // The effective identity decides, as it does when the plug-in opens its log.
  return ::faccessat(AT_FDCWD, native.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace pm
