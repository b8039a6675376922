// Internet Explorer's proxy and security-zone settings read from the current
// user's registry into the model.
#include <gtest/gtest.h>

#include <functional>

#include "PmHosts.h"
#include "PmRegistry.h"
#include "PmTestUtil.h"
#include "ServiceClasses.h"

using namespace pm;
using pmtest::TempDir;

namespace {

const std::u16string kSettings = cInternetSettingsKey;
const std::u16string kZones = kSettings + u"Zones";

void WriteInts(const std::u16string& key, const std::vector<std::pair<std::u16string, int32_t>>& values) {
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKey(key, true));
  for (const auto& [name, v] : values) reg.WriteInteger(name, v);
}

void WriteText(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKey(key, true));
  reg.WriteString(name, value);
}

// The zone list as "caption" lines followed by "  id|value|caption|value
// caption" lines.
std::vector<std::string> Dump(const TIEActiveXSettings& s) {
  std::vector<std::string> out;
  if (!s.FZones) return {"<no list>"};
  for (const auto& z : *s.FZones) {
    out.push_back(plat::Utf16ToUtf8(z.Caption));
    for (const auto& p : z.Params)
      out.push_back(plat::Utf16ToUtf8(u"  " + p.FID + u"|" + IntToStr(p.FValue) + u"|" + p.FCaption + u"|" +
                                      p.ValueCaption()));
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void()> setup;
  bool loaded;
  bool proxyEnable;
  std::u16string proxyOverride;
  bool hostInOverride;
  std::vector<std::string> zones;
};

}  // namespace

TEST(ZoneSettings, ReadFromTheRegistry) {
  const std::vector<Case> cases = {
      {"all kinds of zones and values",
       [] {
         WriteInts(kSettings, {{u"ProxyEnable", 1}});
         WriteText(kSettings, u"ProxyOverride", u"*.valtor.ru;plugin.valtor.local;<local>");
         // Sub-keys in this creation order; only 0..4 are zones.
         WriteInts(kZones + u"\\3", {{u"1200", 3}, {u"1001", 0}, {u"1004", 1}, {u"1201", 65536},
                                     {u"1208", 2}, {u"120A", -1}, {u"120b", 0}, {u"1A00", 0}});
         WriteText(kZones + u"\\3", u"1209", u"0");   // text values count as missing
         WriteInts(kZones + u"\\1000", {{u"1001", 0}});
         WriteInts(kZones + u"\\0", {});
         WriteInts(kZones + u"\\Default", {{u"1001", 0}});
         WriteInts(kZones + u"\\4", {{u"2500", 3}, {u"2201", 1}});
       },
       true, true, u"*.valtor.ru;plugin.valtor.local;<local>", true,
       {"Интернет",
        "  1001|0|Загружать подписанные элементы ActiveX|Включено/Разрешено",
        "  1004|1|Загружать неподписанные элементы ActiveX|По запросу",
        "  1200|3|Запускать элементы ActiveX и подключаемые модули|Отключено/Запрещено",
        "  1201|65536|Использование элементов ActiveX, не помеченных как безопасные для выполнения "
        "сценариев|Допущенные администратором",
        "  1208|2|Разрешить запуск элементов управления ActiveX, которые не использовались ранее, без "
        "предупреждения|Неизвестное значение",
        "  120A|-1|Переопределять ограничения ActiveX для веб-сайтов (на базе домена)|Неизвестное значение",
        "  120B|0|Переопределять ограничения ActiveX для веб-сайтов (на базе домена)|Включено/Разрешено",
        "Мой компьютер",
        "Ограниченные узлы",
        "  2201|1|Автоматически запрашивать элементы управления ActiveX|По запросу",
        "  2500|3|Защищённый режим|Отключено/Запрещено"}},
      {"proxy value 2, no exception list, no zones key",
       [] { WriteInts(kSettings, {{u"ProxyEnable", 2}}); },
       false, false, u"", false, {}},
      {"host name in another letter case, zones key without zones",
       [] {
         WriteInts(kSettings, {{u"ProxyEnable", 0}});
         WriteText(kSettings, u"ProxyOverride", u"PLUGIN.VALTOR.LOCAL");
         WriteInts(kZones + u"\\5", {{u"1001", 0}});
       },
       true, false, u"PLUGIN.VALTOR.LOCAL", false, {}},
      // A missing or non-numeric ProxyEnable means no proxy; the zones are
      // still read.
      {"proxy flag missing",
       [] {
         WriteText(kSettings, u"ProxyOverride", u"plugin.valtor.local");
         WriteInts(kZones + u"\\2", {{u"2000", 0}});
       },
       true, false, u"plugin.valtor.local", true,
       {"Надежные узлы", "  2000|0|Поведение двоичного кода и сценариев|Включено/Разрешено"}},
      {"proxy flag as text",
       [] {
         WriteText(kSettings, u"ProxyEnable", u"1");
         WriteInts(kZones + u"\\1", {});
       },
       true, false, u"", false, {"Местная интрасеть"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.setup();
    TIEActiveXSettings s;
    s.FProxyEnable = !c.proxyEnable;
    s.FProxyOverride = u"stale";
    s.FZones.emplace();
    s.FZones->push_back({u"stale zone", {}});   // replaced by the load
    EXPECT_EQ(s.Load(), c.loaded);
    EXPECT_EQ(s.FProxyEnable, c.proxyEnable);
    EXPECT_EQ(s.FProxyOverride, c.proxyOverride);
    EXPECT_EQ(s.FPlugInHostInProxyOverride, c.hostInOverride);
    EXPECT_EQ(Dump(s), c.zones);
  }
}

TEST(ZoneSettings, WithoutInternetSettingsNothingChanges) {
  TempDir tmp;
  TIEActiveXSettings s;
  s.FProxyEnable = true;
  s.FProxyOverride = u"earlier";
  s.FPlugInHostInProxyOverride = true;
  EXPECT_FALSE(s.Load());
  EXPECT_TRUE(s.FProxyEnable);
  EXPECT_EQ(s.FProxyOverride, u"earlier");
  EXPECT_TRUE(s.FPlugInHostInProxyOverride);
  EXPECT_FALSE(s.FZones.has_value());

  // ReloadProxyInfo refreshes only the proxy fields.
  WriteInts(kSettings, {{u"ProxyEnable", 1}});
  WriteInts(kZones + u"\\0", {{u"1001", 3}});
  s.ReloadProxyInfo();
  EXPECT_TRUE(s.FProxyEnable);
  EXPECT_EQ(s.FProxyOverride, u"");
  EXPECT_FALSE(s.FPlugInHostInProxyOverride);
  EXPECT_FALSE(s.FZones.has_value());
}

// All five zones: their snapshot identifiers are list positions in the
// registry's order.
TEST(ZoneSettings, SnapshotUsesListPositions) {
  TempDir tmp;
  WriteInts(kSettings, {{u"ProxyEnable", 0}});
  for (const char16_t* z : {u"4", u"2", u"0", u"1", u"3"}) WriteInts(kZones + u"\\" + z, {{u"1001", 0}});
  TIEActiveXSettings s;
  ASSERT_TRUE(s.Load());
  ASSERT_EQ(s.FZones->size(), 5u);
  const std::string xml = plat::Utf16ToUtf8(s.SaveAsXML(u""));
  EXPECT_NE(xml.find("<Zone ID=\"0\" Caption=\"Ограниченные узлы\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Zone ID=\"4\" Caption=\"Интернет\">"), std::string::npos) << xml;
}
