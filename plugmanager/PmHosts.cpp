#include "PmHosts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "PmCommon.h"
#include "PmRegistry.h"
#include "platform/platform.h"

extern char** environ;

namespace pm {

const char16_t* const cPlugInHostName = u"plugin.valtor.local";
const char16_t* const cLoopbackAddress = u"127.0.0.1";
const char16_t* const cInternetSettingsKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";
const char16_t* const cProxyOverrideValue = u"ProxyOverride";
const char16_t* const cSwitchWriteHosts = u"/WH";
const char16_t* const cSwitchWriteProxy = u"/WP";

std::u16string GetHostsFileName() {
  if (const char* p = std::getenv("VALTOR_PM_HOSTS_FILE"); p && *p) return plat::Utf8ToUtf16(p);
  return u"/etc/hosts";
}

namespace {

std::string ReadHostsFile(const std::u16string& name) {
  std::string text;
  if (int e = ReadFileBytes(plat::ToNativePath(name), text)) RaiseFileError(e, u"Cannot read", name);
  return text;
}

// A line that, trimmed, starts with the loopback address and ends with the
// host name.
bool HasDomainLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::u16string line = Trim(plat::AnsiToUtf16(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (StartsText(cLoopbackAddress, line) && EndsText(cPlugInHostName, line)) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

bool CanReadHostsFile() {
  std::string text;
  return ReadFileBytes(plat::ToNativePath(GetHostsFileName()), text) == 0;
}

bool IsDomainInHosts() { return HasDomainLine(ReadHostsFile(GetHostsFileName())); }

void WriteDomainToHosts() {
  std::u16string name = GetHostsFileName();
  std::string existing = ReadHostsFile(name);
  if (HasDomainLine(existing)) {
    ShowMessageBox(TMsgKind::Information, u"Информация о домене плагина уже содержится в Hosts");
    return;
  }
  // Appending never rewrites what is there; the file keeps its owner,
  // permissions and identity (it may be a bind mount).
  int fd = open(plat::ToNativePath(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) RaiseFileError(errno, u"Cannot open", name);

  // Follow the file's own line ends.
  std::string eol = existing.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string chunk;
  if (!existing.empty() && existing.back() != '\n') chunk += eol;   // keep the last line whole
  chunk += plat::Utf16ToAnsi(std::u16string(cLoopbackAddress) + u"\t" + cPlugInHostName);
  chunk += eol;
  // One write of whole lines: a write that stops short (a full disk) is cut
  // back to the old length, so no torn line stays behind.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    RaiseFileError(e, u"Cannot write", name);
  }
  ssize_t n;
  do {
    n = write(fd, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  int e = n < 0 ? errno : static_cast<size_t>(n) != chunk.size() ? ENOSPC : 0;
  if (e == 0 && fsync(fd) != 0 && errno != EINVAL) e = errno;
  if (e != 0 && n > 0) (void)ftruncate(fd, st.st_size);
  if (close(fd) != 0 && e == 0) e = errno;
  if (e != 0) RaiseFileError(e, u"Cannot write", name);
}

bool IsDomainInProxyOverride() {
  TRegistry reg(TRegRoot::CurrentUser);
  if (!reg.OpenKeyReadOnly(cInternetSettingsKey)) return false;
  return reg.ReadString(cProxyOverrideValue).find(cPlugInHostName) != std::u16string::npos;
}

void WriteDomainToProxyOverride() {
  if (IsDomainInProxyOverride()) {
    ShowMessageBox(TMsgKind::Information,
                   u"Информация о домене плагина уже содержится в исключениях прокси-сервера");
    return;
  }
  TRegistry reg(TRegRoot::CurrentUser);
  if (!reg.OpenKey(cInternetSettingsKey, false)) return;
  std::u16string value = reg.ReadString(cProxyOverrideValue);
  if (!value.empty() && value.back() != u';') value += u';';
  value += cPlugInHostName;
  reg.WriteString(cProxyOverrideValue, value);
}

bool RunElevated(std::u16string_view params) {
  const char* sw = nullptr;
  if (SameText(params, cSwitchWriteHosts))
    sw = "/WH";
  else if (SameText(params, cSwitchWriteProxy))
    sw = "/WP";
  else
    return false;

  if (geteuid() == 0) {
    // Already administrator: the change is made here, as the elevated
    // instance would make it.
    try {
      PerformSingleActions({std::u16string(params)});
    } catch (const EPmError& e) {
      ShowMessageBox(TMsgKind::Error, e.Message());
    }
    return true;
  }

  const char* pkexec = nullptr;
  for (const char* candidate : {"/usr/bin/pkexec", "/bin/pkexec"})
    if (access(candidate, X_OK) == 0) {
      pkexec = candidate;
      break;
    }
  if (!pkexec) return false;
  std::string self = plat::Utf16ToUtf8(plat::GetExecutablePath());
  if (self.empty()) return false;

  // An argument vector, never a shell command line.
  std::vector<char*> argv = {const_cast<char*>("pkexec"), self.data(), const_cast<char*>(sw), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, pkexec, nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  // pkexec answers 126 when the prompt was dismissed and 127 when the user
  // is not authorised: the start did not happen.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) return false;
  return true;
}

bool HasSingleActionSwitch(const std::vector<std::u16string>& args) {
  for (const auto& a : args)
    if (SameText(a, cSwitchWriteHosts) || SameText(a, cSwitchWriteProxy)) return true;
  return false;
}

void PerformSingleActions(const std::vector<std::u16string>& args) {
  for (const auto& a : args) {
    if (SameText(a, cSwitchWriteHosts))
      WriteDomainToHosts();
    else if (SameText(a, cSwitchWriteProxy))
      WriteDomainToProxyOverride();
  }
}

}  // namespace pm
