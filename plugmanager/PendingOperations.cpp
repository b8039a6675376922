// Operations of the model that belong to the settings page, the logging page
// and the e-mail report, which are built together with the window. Until
// then the live reads of the proxy and zone settings and of the logging
// settings report "not loaded" and leave the objects as they are, and the
// HTML report is empty.
#include "ServiceClasses.h"

namespace pm {

bool TIEActiveXSettings::Load() { return false; }
bool TLogInfo::Load() { return false; }

std::u16string TPlugInInfo::SaveAsHTML(const std::u16string&) { return {}; }
std::u16string TIEActiveXSettings::SaveAsHTML(const std::u16string&) { return {}; }
std::u16string TLogInfo::SaveAsHTML(const std::u16string&) { return {}; }
std::u16string TCompositeInfo::SaveAsHTML(const std::u16string&) { return {}; }

}  // namespace pm
