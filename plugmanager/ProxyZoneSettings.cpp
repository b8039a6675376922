// Live reading of Internet Explorer's proxy and security-zone settings of
// the current user.
#include "PmHosts.h"
#include "PmRegistry.h"
#include "ServiceClasses.h"

namespace pm {

namespace {
const char16_t* const cProxyEnableValue = u"ProxyEnable";
const char16_t* const cZonesSubKey = u"Zones";
}  // namespace

void TIEActiveXSettings::ReloadProxyInfo() {
  TRegistry reg(TRegRoot::CurrentUser);
  if (!reg.OpenKeyReadOnly(cInternetSettingsKey)) return;
  // Only 1 means a proxy is used. A missing or non-numeric value means none
  // is configured, as the browser itself reads it; it must not end the whole
  // inspection.
  if (reg.GetDataType(cProxyEnableValue) == TRegDataType::rdInteger) {
    FProxyEnable = reg.ReadInteger(cProxyEnableValue) == 1;
  } else {
    DebugTrace(u"ProxyEnable is missing or not a number", 1);
    FProxyEnable = false;
  }
  FProxyOverride = reg.GetDataType(cProxyOverrideValue) == TRegDataType::rdString
                       ? reg.ReadString(cProxyOverrideValue)
                       : std::u16string();
  FPlugInHostInProxyOverride = FProxyOverride.find(cPlugInHostName) != std::u16string::npos;
}

bool TIEActiveXSettings::Load() {
  Clear();
  ReloadProxyInfo();

  TRegistry reg(TRegRoot::CurrentUser);
  std::u16string zonesKey = std::u16string(cInternetSettingsKey) + cZonesSubKey;
  if (!reg.OpenKeyReadOnly(zonesKey)) return false;
  if (!FZones) FZones.emplace();
  const std::vector<std::u16string> names = reg.GetKeyNames();
  reg.CloseKey();

  for (const auto& name : names) {
    const int32_t zone = StrToIntDef(name, -1);
    if (zone < 0 || zone > 4) continue;   // "1000", "Default" and the like
    TZoneInfo& info = FZones->emplace_back(TZoneInfo{GetZoneCaption(zone), {}});
    if (!reg.OpenKeyReadOnly(zonesKey + u"\\" + name)) continue;
    for (const auto& id : ZoneParamIds()) {
      // A value of another type (a text, say) counts as missing.
      if (reg.GetDataType(id) != TRegDataType::rdInteger) continue;
      info.Params.emplace_back(id, GetZoneParamCaption(id), reg.ReadInteger(id));
    }
    reg.CloseKey();
  }
  return true;
}

}  // namespace pm
