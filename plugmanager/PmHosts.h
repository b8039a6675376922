// The two settings that let the browser plug-in reach its service: the hosts
// file line mapping the loopback address to the service's host name, and the
// host name in Internet Explorer's proxy exception list. Also the elevated
// single action that writes one of them with administrator rights.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pm {

// Host name of the plug-in's service.
extern const char16_t* const cPlugInHostName;
// The loopback entry.
extern const char16_t* const cLoopbackAddress;
// Internet Settings key of the current user and its exception list value.
extern const char16_t* const cInternetSettingsKey;
extern const char16_t* const cProxyOverrideValue;
// Single-action switches.
extern const char16_t* const cSwitchWriteHosts;   // "/WH"
extern const char16_t* const cSwitchWriteProxy;   // "/WP"

// /etc/hosts, or $VALTOR_PM_HOSTS_FILE when set.
std::u16string GetHostsFileName();
// The hosts file can be opened and read.
bool CanReadHostsFile();
// True at the first line that, trimmed, starts with the loopback address and
// ends with the host name (letter case ignored). EInOutError when the file
// cannot be read.
bool IsDomainInHosts();
// Appends "127.0.0.1<TAB>host" unless present (then an information box). A
// last line without a line end gets one first, so it stays intact. Raises
// EInOutError when the file cannot be opened or written.
void WriteDomainToHosts();
// The exception list contains the host name (letter case significant).
bool IsDomainInProxyOverride();
// Appends the host name to the exception list unless present (then an
// information box); nothing happens when the key does not exist.
void WriteDomainToProxyOverride();

// Starts this program again with administrator rights and the one switch
// Params ("/WH" or "/WP"; anything else is refused) and waits until it ends.
// Through pkexec; when already running as root the change is made directly.
// False when the start failed or was declined.
bool RunElevated(std::u16string_view params);

// True when the arguments hold "/WH" or "/WP" (letter case ignored).
bool HasSingleActionSwitch(const std::vector<std::u16string>& args);
// Performs, in argument order, the change of every "/WH" and "/WP"; other
// arguments are skipped. Errors are raised.
void PerformSingleActions(const std::vector<std::u16string>& args);

}  // namespace pm
