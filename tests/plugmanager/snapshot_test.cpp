// Snapshot files of the diagnostics model: the XML layout, reading both
// formats back, and reading them with Python's standard XML and INI parsers.
#include <gtest/gtest.h>

#include "PmTestUtil.h"
#include "ServiceClasses.h"

using namespace pm;
using pmtest::TempDir;

namespace {

using pmtest::U8;

// A model holding every kind of entry, with texts that need escaping and
// Cyrillic letters.
void FillSnapshotSample(TCompositeInfo& c) {
  // Values sit at the edges of what the writers must handle: a module base of 2^47, a process
  // identifier above 2^31, and names containing &, <, quotes, = and ;.
  TPlugInInfo& p = *c.PlugInInfo();
  p.FPlugInPath = u"/opt/Валтор/ValtorPlugIn.so";
  p.FPlugInName = u"ValtorPlugIn.so";
  p.FVersion = u"2.0.0.1";
  p.FClassID = u"{8C3D1A52-0F6B-4E9A-9A61-2B7C55D0E1F3}";
  p.FDomainInHosts = true;
  // emplace creates the optional check list; when it is absent the writers leave out the check
  // element entirely.
  p.FLibCheckInfo.emplace();
  p.FLibCheckInfo->SetValue(u"LoadLibrary", u"OK");
  p.FLibCheckInfo->SetValue(u"DllGetClassObject", u"OK");
  p.FLibCheckInfo->SetValue(u"PPP_GetInterface", u"Null");
  // The |Error entry follows its check. The XML writer folds this pair into one Checking element,
  // while the INI writer keeps them as two keys.
  p.FLibCheckInfo->SetValue(u"PPP_GetInterface|Error", u"127");
  auto a = TProcessInfo::CreateAs(70000, u"firefox-esr");
  // A base address of 2^47 needs more than 32 bits, so the identifier must be written as a full
  // unsigned number.
  a->AddModule(140737488355328ULL, u"/opt/Валтор/ValtorPlugIn.so");
  a->AddModule(3000000000ULL, u"/lib/x86_64-linux-gnu/libc.so.6");
  p.FProcesses.push_back(std::move(a));
  // 4000000000 exceeds a signed 32-bit int, and the name mixes Cyrillic letters with characters
  // that XML must escape.
  auto b = TProcessInfo::CreateAs(4000000000U, u"плагин & <\"хост\">");
  b->AddModule(4096, u"/tmp/a=b;c.so");
  p.FProcesses.push_back(std::move(b));

  TIEActiveXSettings& s = *c.ActiveXSettings();
  s.FProxyEnable = true;
  s.FProxyOverride = u"*.valtor.ru;<local>;a\"b&c";
  s.FZones.emplace();
  // Zone 0 holds three parameters with values 0, 65536 and -1, each captioned by
  // GetZoneParamCaption.
  s.FZones->push_back({GetZoneCaption(0), {{u"1001", GetZoneParamCaption(u"1001"), 0},
                                          {u"1200", GetZoneParamCaption(u"1200"), 65536},
                                          {u"120B", GetZoneParamCaption(u"120B"), -1}}});
  // This second zone carries the caption of zone 3, but the writers emit its list position, 1, as
  // its ID.
  s.FZones->push_back({GetZoneCaption(3), {{u"2500", GetZoneParamCaption(u"2500"), 3}}});

  TLogInfo& l = *c.LogInfo();
  l.FEnabled = true;
  l.FLogFilePath = u"%AppData%\\Valtor\\ValtorPlugIn\\Logs\\";
  l.FLogFileName = u"%LibName% %DateTime|yyyy-mm-dd hh-nn%.log";
  // ActualPath differs from ExistingPath, so the XML writer must emit ExistingPath for this
  // sample.
  l.FActualLogPath = u"/home/пользователь/.local/Valtor/ValtorPlugIn/Logs/";
  l.FExistingPath = u"/home/пользователь/";
  l.FPathAccess = true;
}

// The model as "path|attribute=value" lines, built from the fields (not from
// the writer), in document order.
std::string ExpectedXmlDump(TCompositeInfo& c) {
  // Each line mirrors one attribute as kPyXml prints it: the element path from the root, then the
  // attribute name and its value.
  std::string d;
  auto line = [&](const std::string& path, const std::string& attr, const std::u16string& v) {
    d += path + "|" + attr + "=" + U8(v) + "\n";
  };
  TPlugInInfo& p = *c.PlugInInfo();
  line("Info/PlugIn", "Path", p.FPlugInPath);
  line("Info/PlugIn", "Version", p.FVersion);
  line("Info/PlugIn", "AppName", p.FAppName);
  line("Info/PlugIn", "ClassID", p.FClassID);
  line("Info/PlugIn", "DomainInHosts", BoolToStr(p.FDomainInHosts));
  for (size_t i = 0; i < p.FLibCheckInfo->Count(); ++i) {
    const auto& n = p.FLibCheckInfo->Name(i);
    // Error entries are not elements of their own; they appear as the Error attribute of their
    // check, so they are skipped here.
    if (EndsText(u"|Error", n)) continue;
    line("Info/PlugIn/LibraryCheck/Checking", "Name", n);
    line("Info/PlugIn/LibraryCheck/Checking", "Result", p.FLibCheckInfo->ValueAt(i));
    // IndexOfName gives a negative value when there is no error entry, and then no Error attribute
    // is expected.
    if (p.FLibCheckInfo->IndexOfName(n + u"|Error") >= 0)
      line("Info/PlugIn/LibraryCheck/Checking", "Error", p.FLibCheckInfo->Value(n + u"|Error"));
  }
  for (const auto& pr : p.FProcesses) {
    // Processes and modules are expected in list order, with identifiers written as decimal
    // unsigned text.
    line("Info/PlugIn/Processes/Process", "PID", UIntToStr(pr->ID()));
    line("Info/PlugIn/Processes/Process", "Name", pr->Name());
    for (const auto& m : pr->Modules()) {
      line("Info/PlugIn/Processes/Process/Modules/Module", "ID", UIntToStr(m->ModuleID()));
      line("Info/PlugIn/Processes/Process/Modules/Module", "FileName", m->FileName());
    }
  }
  TIEActiveXSettings& s = *c.ActiveXSettings();
  line("Info/IEProxySettings", "Enable", BoolToStr(s.FProxyEnable));
  line("Info/IEProxySettings", "Override", s.FProxyOverride);
  for (size_t z = 0; z < s.FZones->size(); ++z) {
    // The zone ID is its position in the list, not the zone the caption came from.
    line("Info/ActiveXSettings/InternetZones/Zone", "ID", UIntToStr(z));
    line("Info/ActiveXSettings/InternetZones/Zone", "Caption", (*s.FZones)[z].Caption);
    for (const auto& zp : (*s.FZones)[z].Params) {
      const std::string path = "Info/ActiveXSettings/InternetZones/Zone/ZoneParam";
      line(path, "ID", zp.FID);
      line(path, "Caption", zp.FCaption);
      line(path, "Value", IntToStr(zp.FValue));
      // ValueCaption is derived from the value by the model and is expected verbatim.
      line(path, "ValueCaption", zp.ValueCaption());
    }
  }
  TLogInfo& l = *c.LogInfo();
  line("Info/Logging", "Enabled", BoolToStr(l.FEnabled));
  line("Info/Logging", "FilePath", l.FLogFilePath);
  line("Info/Logging", "FileName", l.FLogFileName);
  line("Info/Logging", "ActualPath", l.FActualLogPath);
  // ExistingPath is written only when it differs from ActualPath. In the small-model XML both are
  // /l/, and the attribute is absent there.
  if (l.FExistingPath != l.FActualLogPath) line("Info/Logging", "ExistingPath", l.FExistingPath);
  line("Info/Logging", "PathAccess", BoolToStr(l.FPathAccess));
  return d;
}

// Walks every element depth-first and prints each attribute as path|name=value in UTF-8.
// ElementTree decodes the file by its encoding declaration, so the dump also checks that the
// declared encoding matches the bytes.
const char* kPyXml = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
out = []
def walk(e, path):
    for k, v in e.attrib.items():
        out.append(path + "|" + k + "=" + v)
    for c in e:
        walk(c, path + "/" + c.tag)
walk(root, root.tag)
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
)";

// Interpolation is off so that % stays literal. Only = splits, so values may contain it. strict
// makes duplicate sections or keys an error. optionxform = str keeps key case, and the file is
// read as cp1251 without newline translation.
const char* kPyIni = R"(
import sys, configparser
cp = configparser.ConfigParser(interpolation=None, delimiters=("=",), strict=True)
cp.optionxform = str
with open(sys.argv[1], encoding="cp1251", newline="") as f:
    cp.read_file(f)
out = []
for s in cp.sections():
    for k, v in cp.items(s):
        out.append(s + "|" + k + "=" + v)
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
)";

// Builds the expected INI lines. Unlike the XML layout, each check entry, |Error entries included,
// is its own key; each process's modules go into a section named after its identifier; and
// ExistingPath is always present.
std::string ExpectedIniDump(TCompositeInfo& c) {
  std::string d;
  auto line = [&](const std::u16string& s, const std::u16string& k, const std::u16string& v) {
    d += U8(s) + "|" + U8(k) + "=" + U8(v) + "\n";
  };
  TPlugInInfo& p = *c.PlugInInfo();
  line(u"PlugIn", u"Path", p.FPlugInPath);
  line(u"PlugIn", u"Version", p.FVersion);
  line(u"PlugIn", u"AppName", p.FAppName);
  line(u"PlugIn", u"ClassID", p.FClassID);
  // The plug-in and proxy flags are expected as 1 or 0, while the logging flags are written with
  // BoolToStr.
  line(u"PlugIn", u"DomainInHosts", p.FDomainInHosts ? u"1" : u"0");
  for (size_t i = 0; i < p.FLibCheckInfo->Count(); ++i)
    line(u"PlugIn\\LibraryCheck", p.FLibCheckInfo->Name(i), p.FLibCheckInfo->ValueAt(i));
  // The process list is one section of identifier=name keys. The module sections, one per process,
  // follow it.
  for (const auto& pr : p.FProcesses) line(u"PlugIn\\Processes", UIntToStr(pr->ID()), pr->Name());
  for (const auto& pr : p.FProcesses)
    for (const auto& m : pr->Modules())
      line(u"PlugIn\\Process\\" + UIntToStr(pr->ID()), UIntToStr(m->ModuleID()), m->FileName());
  TIEActiveXSettings& s = *c.ActiveXSettings();
  line(u"IEProxySettings", u"Enable", s.FProxyEnable ? u"1" : u"0");
  line(u"IEProxySettings", u"Override", s.FProxyOverride);
  for (size_t z = 0; z < s.FZones->size(); ++z) line(u"ActiveXSettings\\InternetZones", UIntToStr(z), (*s.FZones)[z].Caption);
  for (size_t z = 0; z < s.FZones->size(); ++z)
    for (const auto& zp : (*s.FZones)[z].Params)
      line(u"ActiveXSettings\\InternetZone\\" + UIntToStr(z), zp.FID, IntToStr(zp.FValue));
  TLogInfo& l = *c.LogInfo();
  line(u"Logging", u"Enabled", BoolToStr(l.FEnabled));
  line(u"Logging", u"FilePath", l.FLogFilePath);
  line(u"Logging", u"FileName", l.FLogFileName);
  line(u"Logging", u"ActualPath", l.FActualLogPath);
  line(u"Logging", u"ExistingPath", l.FExistingPath);
  line(u"Logging", u"PathAccess", BoolToStr(l.FPathAccess));
  return d;
}

// Sections in their order of first key, keys in order: the dump of the INI
// file sorted the same way as the expectation (sections of processes come
// after their first key, so compare as sets of lines in section groups).
std::vector<std::string> Lines(const std::string& s) {
  // Splits on newlines and drops empty lines, so the trailing newline of each dump adds no entry.
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) v.push_back(l);
  return v;
}

// Compares two models through their XML text, then checks what that text omits: the plug-in name
// and each module's base name, with module identifiers compared as numbers. The domain flag is
// also compared as a field when withDomainFlag is set.
void ExpectSameModel(TCompositeInfo& a, TCompositeInfo& b, bool withDomainFlag) {
  EXPECT_EQ(U8(a.SaveAsXML(u"")), U8(b.SaveAsXML(u"")));
  if (withDomainFlag) {
    EXPECT_EQ(a.PlugInInfo()->FDomainInHosts, b.PlugInInfo()->FDomainInHosts);
  }
  EXPECT_EQ(a.PlugInInfo()->FPlugInName, b.PlugInInfo()->FPlugInName);
  ASSERT_EQ(a.PlugInInfo()->FProcesses.size(), b.PlugInInfo()->FProcesses.size());
  for (size_t i = 0; i < a.PlugInInfo()->FProcesses.size(); ++i) {
    const auto& ma = a.PlugInInfo()->FProcesses[i]->Modules();
    const auto& mb = b.PlugInInfo()->FProcesses[i]->Modules();
    ASSERT_EQ(ma.size(), mb.size());
    for (size_t k = 0; k < ma.size(); ++k) {
      EXPECT_EQ(ma[k]->ModuleID(), mb[k]->ModuleID());
      EXPECT_EQ(ma[k]->BaseName(), mb[k]->BaseName());
    }
  }
}

}  // namespace

TEST(Snapshot, XmlLayoutOfASmallModel) {
  TempDir tmp;
  // A hosts file without the plug-in's domain exists, so an empty Hosts element is still written.
  // Without the file it is omitted, as the next test shows.
  pmtest::WriteFile(tmp / "hosts", "127.0.0.1 localhost\n");
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  TPlugInInfo& p = *c.PlugInInfo();
  p.FPlugInPath = u"/opt/v/ValtorPlugIn.so";
  p.FVersion = u"1.2.3.4";
  p.FClassID = u"{C}";
  p.FLibCheckInfo.emplace();
  p.FLibCheckInfo->SetValue(u"LoadLibrary", u"Fail");
  p.FLibCheckInfo->SetValue(u"LoadLibrary|Error", u"193");
  p.FProcesses.push_back(TProcessInfo::CreateAs(12, u"a.out"));
  p.FProcesses.push_back(TProcessInfo::CreateAs(13, u"b"));
  // 4294967295 is the largest 32-bit unsigned value and must print in full.
  p.FProcesses.back()->AddModule(4294967295ULL, u"/x/y.so");
  c.ActiveXSettings()->FProxyOverride = u"<local>";
  c.ActiveXSettings()->FZones.emplace();
  c.ActiveXSettings()->FZones->push_back({u"Интернет", {{u"2201", GetZoneParamCaption(u"2201"), 2}}});
  // With ActualPath equal to ExistingPath, the Logging element omits ExistingPath.
  c.LogInfo()->FActualLogPath = c.LogInfo()->FExistingPath = u"/l/";

  // Two-space indents, CR LF between lines but none after the closing tag, attributes in a fixed
  // order, and < and > escaped. Elements without children are self-closed, and Fail and its error
  // code share one Checking element.
  const std::u16string expected =
      u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
      u"<Info>\r\n"
      u"  <PlugIn Path=\"/opt/v/ValtorPlugIn.so\" Version=\"1.2.3.4\" AppName=\"application/x-Valtor-plugin\" "
      u"ClassID=\"{C}\" DomainInHosts=\"False\">\r\n"
      u"    <LibraryCheck>\r\n"
      u"      <Checking Name=\"LoadLibrary\" Result=\"Fail\" Error=\"193\"/>\r\n"
      u"    </LibraryCheck>\r\n"
      u"    <Processes>\r\n"
      u"      <Process PID=\"12\" Name=\"a.out\"/>\r\n"
      u"      <Process PID=\"13\" Name=\"b\">\r\n"
      u"        <Modules>\r\n"
      u"          <Module ID=\"4294967295\" FileName=\"/x/y.so\"/>\r\n"
      u"        </Modules>\r\n"
      u"      </Process>\r\n"
      u"    </Processes>\r\n"
      u"    <Hosts>\r\n"
      u"    </Hosts>\r\n"
      u"  </PlugIn>\r\n"
      u"  <IEProxySettings Enable=\"False\" Override=\"&lt;local&gt;\"/>\r\n"
      u"  <ActiveXSettings>\r\n"
      u"    <InternetZones>\r\n"
      u"      <Zone ID=\"0\" Caption=\"Интернет\">\r\n"
      u"        <ZoneParam ID=\"2201\" Caption=\"Автоматически запрашивать элементы управления ActiveX\" "
      u"Value=\"2\" ValueCaption=\"Неизвестное значение\"/>\r\n"
      u"      </Zone>\r\n"
      u"    </InternetZones>\r\n"
      u"  </ActiveXSettings>\r\n"
      u"  <Logging Enabled=\"False\" FilePath=\"%AppData%\\Valtor\\ValtorPlugIn\\Logs\\\" "
      u"FileName=\"%LibName% %DateTime|yyyy-mm-dd hh-nn%.log\" ActualPath=\"/l/\" PathAccess=\"False\"/>\r\n"
      u"</Info>";
  // Both sides are compared as UTF-8 so that a failure prints readable text.
  EXPECT_EQ(U8(c.SaveAsXML(u"")), U8(expected));

  // The file holds the same text in Windows-1251, without a byte-order mark.
  c.SaveToFile(tmp.U("s.xinf"));
  EXPECT_EQ(pmtest::ReadFile(tmp / "s.xinf"), plat::Utf16ToAnsi(expected));
}

TEST(Snapshot, NotRegisteredPlugInAndMissingHostsFile) {
  TempDir tmp;   // no hosts file
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  // Resetting the zones makes the list absent, yet the writer still emits an empty InternetZones
  // element.
  c.ActiveXSettings()->FZones.reset();
  std::string x = U8(c.SaveAsXML(u""));
  // An unregistered plug-in has an empty Path and Version, no ClassID attribute at all, and an
  // empty Processes element.
  EXPECT_NE(x.find("<PlugIn Path=\"\" Version=\"\" AppName=\"application/x-Valtor-plugin\" DomainInHosts=\"False\">\r\n"
                   "    <Processes>\r\n    </Processes>\r\n  </PlugIn>"),
            std::string::npos)
      << x;
  // There is no check list and no hosts file, so neither element appears.
  EXPECT_EQ(x.find("LibraryCheck"), std::string::npos);
  EXPECT_EQ(x.find("Hosts>"), std::string::npos);
  EXPECT_NE(x.find("<InternetZones>\r\n    </InternetZones>"), std::string::npos);
}

TEST(Snapshot, PythonReadsTheXmlSnapshotWithTheModelsValues) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillSnapshotSample(c);
  c.SaveToFile(tmp.U("snap.XINF"));   // the extension test ignores letter case
  std::string out;
  // RunProgram returns python3's exit status and captures its standard output, so any parse error
  // in the XML fails here.
  ASSERT_EQ(pmtest::RunProgram({"python3", "-c", kPyXml, tmp / "snap.XINF"}, &out), 0);
  // The dump is compared exactly, so element order and attribute order must match the writer's.
  EXPECT_EQ(out, ExpectedXmlDump(c));
}

TEST(Snapshot, PythonReadsTheIniSnapshotWithTheModelsValues) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillSnapshotSample(c);
  // Leftover lines from this section would show up in the parsed dump and break the comparison
  // below.
  pmtest::WriteFile(tmp / "snap.iinf", "[Stale]\r\nOld=1\r\n");   // deleted before writing
  c.SaveToFile(tmp.U("snap.iinf"));
  std::string out;
  ASSERT_EQ(pmtest::RunProgram({"python3", "-c", kPyIni, tmp / "snap.iinf"}, &out), 0);
  // Sorting both sides turns the comparison into one of sets of lines, since the sections in the
  // file need not follow the expectation's order.
  auto got = Lines(out), want = Lines(ExpectedIniDump(c));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Sections appear in the order of their first key.
  EXPECT_LT(out.find("PlugIn|"), out.find("PlugIn\\LibraryCheck|"));
  EXPECT_LT(out.find("PlugIn\\Processes|"), out.find("PlugIn\\Process\\70000|"));
  EXPECT_LT(out.find("IEProxySettings|"), out.find("ActiveXSettings\\InternetZones|"));
  // The last zone section comes before Logging, so every zone section precedes the logging
  // section.
  EXPECT_LT(out.find("ActiveXSettings\\InternetZone\\1|"), out.find("Logging|"));
}

TEST(Snapshot, XmlSnapshotReadsBackUnchanged) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillSnapshotSample(c);
  c.SaveToFile(tmp.U("a.xinf"));

  // Empty names, and the flag set opposite to the sample's, so equality proves that each value
  // came from the file.
  TCompositeInfo r(u"", u"");
  r.PlugInInfo()->FDomainInHosts = false;
  // The file bytes are converted from the single-byte encoding back to UTF-16 before parsing.
  ASSERT_TRUE(r.LoadFromXML(plat::AnsiToUtf16(pmtest::ReadFile(tmp / "a.xinf"))));
  ExpectSameModel(c, r, true);
  // The identifier above 2^31 survives the round trip.
  EXPECT_EQ(r.PlugInInfo()->FProcesses[1]->ID(), 4000000000U);
  // The escaped quote, ampersand and angle brackets come back as the original characters.
  EXPECT_EQ(r.ActiveXSettings()->FProxyOverride, u"*.valtor.ru;<local>;a\"b&c");
  EXPECT_EQ(r.LogInfo()->FExistingPath, u"/home/пользователь/");
}

TEST(Snapshot, IniSnapshotReadsBackUnchanged) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillSnapshotSample(c);
  // Set only in the source model before saving; the target starts false and must stay so after
  // reading.
  c.ActiveXSettings()->FPlugInHostInProxyOverride = true;
  c.SaveToFile(tmp.U("a.iinf"));

  TCompositeInfo r(u"", u"");
  r.ActiveXSettings()->FPlugInHostInProxyOverride = false;
  // The snapshot is read through a TIniFile object rather than from text.
  TIniFile ini(tmp.U("a.iinf"));
  ASSERT_TRUE(r.LoadFromIniFile(ini));
  ExpectSameModel(c, r, true);
  EXPECT_FALSE(r.ActiveXSettings()->FPlugInHostInProxyOverride);   // never stored
}

// On a machine without security-zone settings the zone list stays absent;
// the INI snapshot then has no zone section and still reads back whole,
// equal to the XML snapshot of the same state.
TEST(Snapshot, IniSnapshotWithoutZonesReadsBackLikeTheXmlOne) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillSnapshotSample(c);
  // Resetting the optional zone list makes it absent rather than empty.
  c.ActiveXSettings()->FZones.reset();
  c.SaveToFile(tmp.U("a.iinf"));
  c.SaveToFile(tmp.U("a.xinf"));
  // Both zone section names contain InternetZone, so this single search rules out either section.
  EXPECT_EQ(pmtest::ReadFile(tmp / "a.iinf").find("InternetZone"), std::string::npos);

  TCompositeInfo fromIni(u"", u""), fromXml(u"", u"");
  TIniFile ini(tmp.U("a.iinf"));
  ASSERT_TRUE(fromIni.LoadFromIniFile(ini));
  ASSERT_TRUE(fromXml.LoadFromXML(plat::AnsiToUtf16(pmtest::ReadFile(tmp / "a.xinf"))));
  EXPECT_TRUE(fromIni.LogInfo()->FEnabled);
  EXPECT_EQ(fromIni.LogInfo()->FExistingPath, u"/home/пользователь/");
  // The two readers must agree with each other without the domain flag, and the INI read must
  // match the source with the flag included.
  ExpectSameModel(fromIni, fromXml, false);
  ExpectSameModel(c, fromIni, true);
}

TEST(Snapshot, OtherExtensionsWriteNothing) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  // Only the two snapshot extensions write a file. A name that is exactly xinf has no extension
  // and is skipped as well.
  c.SaveToFile(tmp.U("a.txt"));
  c.SaveToFile(tmp.U("xinf"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "xinf"));
  // A valid extension in a missing folder throws EInOutError instead of being ignored.
  EXPECT_THROW(c.SaveToFile(tmp.U("missing/a.xinf")), EInOutError);
}

TEST(Snapshot, XmlReaderRules) {
  TCompositeInfo r(u"", u"");
  // Names in another letter case, a Process without Modules, a Zone without
  // parameters, a self-closing Logging without ExistingPath and PathAccess,
  // elements before their parents, and a file cut short.
  ASSERT_TRUE(r.LoadFromXML(
      u"<info><PLUGIN path=\"/a/B.so\" version=\"1\"><processes><module ID=\"5\" FileName=\"/m.so\"/>"
      u"<process pid=\"9\" name=\"lonely\"/><Process PID=\"70000\" Name=\"x\"><Modules>"
      u"<Module ID=\"18446744073709551615\" FileName=\"/q/Lib.so\"/></Modules></Process></processes></PLUGIN>"
      u"<IEProxySettings Enable=\"1\" Override=\"o\"/><ActiveXSettings><ZoneParam ID=\"1\"/><InternetZones>"
      u"<Zone ID=\"0\" Caption=\"empty\"></Zone><Zone ID=\"1\" Caption=\"z\"><ZoneParam ID=\"1001\" Caption=\"c\" "
      u"Value=\"bad\"/></Zone></InternetZones></ActiveXSettings><LogFile Name=\"ignored\"/>"
      u"<Logging Enabled=\"true\" FilePath=\"f\" FileName=\"n\" ActualPath=\"/act/\"/><Open>"));
  // The plug-in name is taken from the base name of the path.
  TPlugInInfo& p = *r.PlugInInfo();
  EXPECT_EQ(p.FPlugInName, u"B.so");
  // Only the process with identifier 70000 is expected to remain; the module placed before any
  // process is ignored.
  ASSERT_EQ(p.FProcesses.size(), 1u);
  EXPECT_EQ(p.FProcesses[0]->ID(), 70000u);
  // The largest unsigned 64-bit value is read without overflow.
  EXPECT_EQ(p.FProcesses[0]->Modules()[0]->ModuleID(), 18446744073709551615ULL);
  EXPECT_EQ(p.FProcesses[0]->Modules()[0]->BaseName(), u"Lib.so");
  // Enable="1" reads as true.
  EXPECT_TRUE(r.ActiveXSettings()->FProxyEnable);
  // The zone without parameters is not kept, and the stray ZoneParam before InternetZones is
  // ignored, leaving one zone.
  ASSERT_EQ(r.ActiveXSettings()->FZones->size(), 1u);
  EXPECT_EQ((*r.ActiveXSettings()->FZones)[0].Caption, u"z");
  // A value that is not a number reads as 0.
  EXPECT_EQ((*r.ActiveXSettings()->FZones)[0].Params[0].FValue, 0);
  TLogInfo& l = *r.LogInfo();
  EXPECT_TRUE(l.FEnabled);
  // With no ExistingPath attribute the field takes ActualPath, and a missing PathAccess reads as
  // true.
  EXPECT_EQ(l.FExistingPath, u"/act/");
  EXPECT_TRUE(l.FPathAccess);
  // A LogFile outside a ChangeHistory leaves the history absent.
  EXPECT_FALSE(l.FChangeHistory.has_value());

  // A change history inside Logging; a mismatched end tag fails but keeps
  // what was read.
  EXPECT_FALSE(r.LoadFromXML(u"<Info><Logging Enabled=\"False\" ExistingPath=\"/e/\" PathAccess=\"no\">"
                             u"<ChangeHistory><LogFile Name=\"a.log\"/><LogFile Name=\"b.log\"/></ChangeHistory>"
                             u"</Info>"));
  // Reading a second document into the same model overwrites the logging fields, and
  // PathAccess="no" reads as false.
  EXPECT_FALSE(l.FEnabled);
  EXPECT_EQ(l.FExistingPath, u"/e/");
  EXPECT_FALSE(l.FPathAccess);
  // The history lists the LogFile names in document order.
  EXPECT_EQ(*l.FChangeHistory, (std::vector<std::u16string>{u"a.log", u"b.log"}));
}

TEST(Snapshot, IniReaderRules) {
  TempDir tmp;
  // Section and key names in another letter case, spaces around a key and a value, and values that
  // do not parse: a junk flag, a non-numeric process key, a module key too large for 64 bits, a
  // non-numeric zone value and an unknown parameter ID.
  pmtest::WriteFile(tmp / "a.iinf",
                    "[plugin]\r\nPATH = /x/Y.so \r\nDomainInHosts=junk\r\n"
                    "[PlugIn\\Processes]\r\n12=a\r\nbad=b\r\n"
                    "[PlugIn\\Process\\12]\r\n99999999999999999999=/big.so\r\n"
                    "[IEProxySettings]\r\nEnable=2\r\n"
                    "[ActiveXSettings\\InternetZones]\r\n0=\xc8\xed\xf2\xe5\xf0\xed\xe5\xf2\r\n"
                    "[ActiveXSettings\\InternetZone\\0]\r\n1200=x\r\nFFFF=3\r\n"
                    "[Logging]\r\nEnabled=TRUE\r\nPathAccess=1\r\n"
                    "[Logging\\ChangeHistory]\r\nz=first\r\na=second\r\n");
  TCompositeInfo r(u"", u"");
  TIniFile ini(tmp.U("a.iinf"));
  ASSERT_TRUE(r.LoadFromIniFile(ini));
  TPlugInInfo& p = *r.PlugInInfo();
  EXPECT_EQ(p.FPlugInPath, u"/x/Y.so");
  EXPECT_EQ(p.FPlugInName, u"Y.so");
  // junk reads as false.
  EXPECT_FALSE(p.FDomainInHosts);
  ASSERT_EQ(p.FProcesses.size(), 2u);
  // The key bad becomes a process with identifier 0, and the list keeps both keys in file order.
  EXPECT_EQ(p.FProcesses[1]->ID(), 0u);
  // A module identifier too large for 64 bits reads as 0.
  EXPECT_EQ(p.FProcesses[0]->Modules()[0]->ModuleID(), 0u);
  // Enable=2 reads as true.
  EXPECT_TRUE(r.ActiveXSettings()->FProxyEnable);
  auto& z = (*r.ActiveXSettings()->FZones)[0];
  EXPECT_EQ(z.Caption, u"Интернет");
  ASSERT_EQ(z.Params.size(), 2u);
  // The non-numeric value x reads as -1 here, whereas the XML reader turns a bad value into 0.
  EXPECT_EQ(z.Params[0].FValue, -1);
  EXPECT_EQ(z.Params[0].FCaption, GetZoneParamCaption(u"1200"));
  // An unknown parameter ID gets an empty caption.
  EXPECT_EQ(z.Params[1].FCaption, u"");
  EXPECT_TRUE(r.LogInfo()->FEnabled);
  EXPECT_FALSE(r.LogInfo()->FPathAccess);
  // History entries come in file order, z before a, not sorted by key.
  EXPECT_EQ(*r.LogInfo()->FChangeHistory, (std::vector<std::u16string>{u"first", u"second"}));

  // Without a zone list the settings read on with no zones; the missing
  // logging section then ends the read.
  pmtest::WriteFile(tmp / "b.iinf", "[PlugIn]\r\nPath=\r\n[IEProxySettings]\r\nEnable=0\r\n");
  TIniFile ini2(tmp.U("b.iinf"));
  // The second file has no zone sections and no Logging section. Reading returns false but keeps
  // what it read before stopping.
  EXPECT_FALSE(r.LoadFromIniFile(ini2));
  // The zone list from the previous read is emptied rather than kept.
  EXPECT_TRUE(r.ActiveXSettings()->FZones->empty());
  EXPECT_FALSE(r.ActiveXSettings()->FProxyEnable);
  TIniFile none(tmp.U("none.iinf"));
  // A file that does not exist fails as well.
  EXPECT_FALSE(r.LoadFromIniFile(none));
}

TEST(Snapshot, ProcessLinesAndClear) {
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillSnapshotSample(c);
  // The list already holds one line. With these arguments it is cleared first, then gets one line
  // per process and one per module: 2 + 3 = 5.
  std::vector<TInfoLine> lines = {{u"old", nullptr}};
  c.PlugInInfo()->SaveProcessesInfo(&lines, true, true);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].Text, u"70000 - firefox-esr");
  // Each process line carries a pointer to its record. Module lines are indented by two spaces and
  // show only the base name.
  EXPECT_EQ(lines[0].Process, c.PlugInInfo()->FProcesses[0].get());
  EXPECT_EQ(lines[1].Text, u"  ValtorPlugIn.so");
  EXPECT_EQ(lines[2].Text, u"  libc.so.6");

  // Clear empties the process list, the path and the zones. It keeps the check list and the domain
  // and proxy flags, leaves the log folder pattern as it was, and turns logging off.
  c.Clear();
  EXPECT_TRUE(c.PlugInInfo()->FProcesses.empty());
  EXPECT_TRUE(c.PlugInInfo()->FPlugInPath.empty());
  EXPECT_TRUE(c.PlugInInfo()->FLibCheckInfo.has_value());   // kept
  EXPECT_TRUE(c.PlugInInfo()->FDomainInHosts);              // kept
  EXPECT_TRUE(c.ActiveXSettings()->FZones->empty());
  EXPECT_TRUE(c.ActiveXSettings()->FProxyEnable);           // kept
  EXPECT_EQ(c.LogInfo()->FLogFilePath, u"%AppData%\\Valtor\\ValtorPlugIn\\Logs\\");
  EXPECT_FALSE(c.LogInfo()->FEnabled);
}
