/*
 * Builds a diagnostic snapshot of a browser plug-in and writes or reads it as XML or INI. It
 * covers the plug-in's class registration and library file, the exports that file offers, the
 * processes that map it, the Internet Explorer proxy and security-zone settings, and the logging
 * settings. TCompositeInfo owns one TPlugInInfo, one TIEActiveXSettings and one TLogInfo and calls
 * their Load, SaveAsXML and SaveToIniFile in that order. For XML loading it attaches all of them
 * to one parser: each AttachParser saves the parser's current node handlers and installs its own.
 * Each part then handles the nodes it knows and hands the rest to TCustomInfo, which calls the
 * saved handler.
 */
#include "ServiceClasses.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "PmHosts.h"
#include "PmProcesses.h"
#include "PmRegistry.h"
#include "SafeFile.h"
#include "platform/platform.h"

namespace pm {

// Appended to a check name to store its error code beside its result, as "NP_Initialize|Error".
const char16_t* const cErrorSuffix = u"|Error";
const char16_t* const cPlugInAppName = u"application/x-Valtor-plugin";
const char16_t* const cPlugInClassName = u"ValtorPlugin.ValtorControl";
const char16_t* const cDefaultLogFilePath = u"%AppData%\\Valtor\\ValtorPlugIn\\Logs\\";
const char16_t* const cDefaultLogFileName = u"%LibName% %DateTime|yyyy-mm-dd hh-nn%.log";

// CheckLibrary looks up each of these names among the library's exports and records OK or Null for
// it.
const std::vector<std::u16string> cLibraryEntryPoints = {
    u"DllGetClassObject",   u"DllCanUnloadNow",    u"DllUnregisterServer", u"DllInstall",
    u"DllRegisterServer",   u"PPP_InitializeModule", u"PPP_ShutdownModule", u"PPP_GetInterface",
    u"NP_GetEntryPoints",   u"NP_Initialize",      u"NP_Shutdown"};

namespace {

const std::u16string CRLF = u"\r\n";

// Gives ` name="value"` with a leading blank and the value XML-escaped, ready to append to an open
// tag.
std::u16string Attr(std::u16string_view name, std::u16string_view value) {
  std::u16string r = u" ";
  r += name;
  r += u"=\"";
  r += XMLEscape(value);
  r += u"\"";
  return r;
}

// Sections of the INI snapshot.
const char16_t* const sPlugIn = u"PlugIn";
// INI section names; a process's modules go under the prefix followed by its PID, as
// "PlugIn\\Process\\1234", and a zone's parameters likewise under its index.
const char16_t* const sLibraryCheck = u"PlugIn\\LibraryCheck";
const char16_t* const sProcesses = u"PlugIn\\Processes";
const char16_t* const sProcessPrefix = u"PlugIn\\Process\\";
const char16_t* const sProxy = u"IEProxySettings";
const char16_t* const sZones = u"ActiveXSettings\\InternetZones";
const char16_t* const sZonePrefix = u"ActiveXSettings\\InternetZone\\";
const char16_t* const sLogging = u"Logging";
const char16_t* const sChangeHistory = u"Logging\\ChangeHistory";

}  // namespace

// ---- TCustomInfo --------------------------------------------------------------

TCustomInfo::~TCustomInfo() { AttachParser(nullptr); }

// Forwards to the handler that was installed before this object attached, if there was one.
void TCustomInfo::HandleBeginNode(const std::u16string& name) {
  if (FOnBeginNode) FOnBeginNode(name);
}

void TCustomInfo::HandleEndNode(const std::u16string& name) {
  if (FOnEndNode) FOnEndNode(name);
}

bool TCustomInfo::LoadFromXML(const std::u16string& xml) {
  // Refuses empty text and an object already attached to a parser. The local parser has no handler
  // of this object attached, so the call leaves the object unchanged and reports only whether the
  // text parses.
  if (xml.empty() || FXMLParser) return false;
  TSimpleXMLParser parser;
  return parser.Parse(xml);
}

void TCustomInfo::SaveToStream(std::ostream* stream) {
  if (!stream) return;
  // The UTF-16 text is converted with plat::Utf16ToAnsi, and a stream left in a failed state after
  // writing raises EInOutError.
  std::string text = plat::Utf16ToAnsi(SaveAsXML(u""));
  stream->write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!*stream) throw EInOutError(EIO, u"Cannot write the snapshot");
}

void TCustomInfo::SaveToFile(const std::u16string& fileName) {
  // The whole text first, then one replacement of the file: a failed save
  // keeps the older snapshot.
  std::ostringstream text;
  // Writing into a string stream first means the target file is touched only once the whole text
  // exists.
  SaveToStream(&text);
  RaiseOnWriteFailure(cx::SafeWriteFile(plat::ToNativePath(fileName), text.str()), fileName);
}

// With a parser, the parser's handlers are saved and replaced by handlers tagged with this object
// as Owner. With null, a saved handler is put back only where this object's handler is still
// installed, so detaching in the reverse order of attaching restores the original handlers. The
// destructor detaches the same way.
void TCustomInfo::AttachParser(TSimpleXMLParser* parser) {
  if (parser) {
    FXMLParser = parser;
    FOnBeginNode = parser->OnBeginNode;
    FOnEndNode = parser->OnEndNode;
    parser->OnBeginNode = {[this](const std::u16string& n) { HandleBeginNode(n); }, this};
    parser->OnEndNode = {[this](const std::u16string& n) { HandleEndNode(n); }, this};
    return;
  }
  if (FXMLParser) {
    if (FXMLParser->OnBeginNode.Owner == this) FXMLParser->OnBeginNode = FOnBeginNode;
    if (FXMLParser->OnEndNode.Owner == this) FXMLParser->OnEndNode = FOnEndNode;
  }
  FXMLParser = nullptr;
  FOnBeginNode = {};
  FOnEndNode = {};
}

// ---- TLibraryInfo, TProcessInfo ---------------------------------------------------

TLibraryInfo::TLibraryInfo(TProcessInfo* owner, uint64_t id, std::u16string fileName)
    : FOwner(owner), FID(id), FFileName(std::move(fileName)), FBaseName(ExtractFileName(FFileName)) {}

std::unique_ptr<TProcessInfo> TProcessInfo::Create(uint32_t id, int /*moduleFilterFlag*/) {
  // An unreadable process still yields an object, with empty name, zero start time and no modules;
  // UsesLibrary is then false and Kill refuses it.
  std::unique_ptr<TProcessInfo> p(new TProcessInfo(id, {}));
  TProcessEntry e;
  if (ReadProcessEntry(id, e)) {
    p->FName = e.ImageName;
    p->FStartTime = e.StartTime;
    for (auto& m : e.Modules) p->AddModule(m.Base, m.FileName);
  }
  return p;
}

std::unique_ptr<TProcessInfo> TProcessInfo::CreateAs(uint32_t id, std::u16string name) {
  // Used for snapshots: the start time stays 0, so Kill refuses such an object.
  return std::unique_ptr<TProcessInfo>(new TProcessInfo(id, std::move(name)));
}

TLibraryInfo* TProcessInfo::AddModule(uint64_t id, std::u16string fileName) {
  // The returned pointer stays owned by FModules and lives as long as this process object.
  FModules.push_back(std::make_unique<TLibraryInfo>(this, id, std::move(fileName)));
  return FModules.back().get();
}

bool TProcessInfo::UsesLibrary(std::u16string_view name) const {
  // Compares base names with letter case ignored, so a full path given as name never matches.
  for (const auto& m : FModules)
    if (SameText(m->BaseName(), name)) return true;
  return false;
}

bool TProcessInfo::Kill(const std::u16string& requiredModule) {
  // Refuses objects whose start time was never read, including those built by CreateAs.
  if (FStartTime == 0) return false;
  std::u16string module = requiredModule;
  // Without an explicit library, the first mapped library must still be present, which adds a
  // second identity check to the start time.
  if (module.empty() && !FModules.empty()) module = FModules.front()->BaseName();
  return KillVerifiedProcess(FID, FStartTime, module);
}

void TProcessInfo::SaveInfo(std::vector<TInfoLine>* lines, bool saveModules) {
  if (!lines) return;
  // The process line carries this object so a list view can find it again; module lines carry null
  // and are indented by two blanks.
  lines->push_back({UIntToStr(FID) + u" - " + FName, this});
  if (saveModules)
    for (const auto& m : FModules) lines->push_back({u"  " + m->BaseName(), nullptr});
}

// ---- TPlugInInfo -------------------------------------------------------------

TPlugInInfo::TPlugInInfo(std::u16string appName, std::u16string className)
    : FAppName(std::move(appName)), FClassName(std::move(className)) {}

// Leaves FClassID, FDomainInHosts and FLibCheckInfo as they are; Load resets the class ID itself,
// and CheckLibrary replaces the check list.
void TPlugInInfo::Clear() {
  FProcesses.clear();
  FPlugInName.clear();
  FPlugInPath.clear();
  FVersion.clear();
}

void TPlugInInfo::ReloadHostsInfo() { FDomainInHosts = IsDomainInHosts(); }

// The class ID comes from the MIME type's CLSID value, or else from the class name's CLSID subkey.
// Its InprocServer32 default value gives the library path, which must exist. Each missing step is
// traced and returns false. ReadString throws if one of these values is stored as a number, and
// that exception leaves Load.
bool TPlugInInfo::Load() {
  Clear();
  ReloadHostsInfo();
  FClassID.clear();

  TRegistry reg(TRegRoot::ClassesRoot);
  std::u16string mimeKey = u"MIME\\Database\\Content Type\\" + FAppName;
  if (reg.OpenKeyReadOnly(mimeKey)) {
    // A missing value reads as empty here, which sends the lookup on to the class name.
    FClassID = reg.ReadString(u"CLSID");
    reg.CloseKey();
  } else {
    DebugTrace(u"HKEY_CLASSES_ROOT\\" + mimeKey + u" not found", 1);
  }
  if (FClassID.empty()) {
    // The class key itself is opened first only so that the trace names which level is missing.
    if (reg.OpenKeyReadOnly(FClassName)) {
      reg.CloseKey();
      if (reg.OpenKeyReadOnly(FClassName + u"\\CLSID")) {
        FClassID = reg.ReadString(u"");
        reg.CloseKey();
      } else {
        DebugTrace(u"HKEY_CLASSES_ROOT\\" + FClassName + u"\\CLSID not found", 1);
      }
    } else {
      DebugTrace(u"HKEY_CLASSES_ROOT\\" + FClassName + u" not found", 1);
    }
  }
  if (FClassID.empty()) return false;

  std::u16string serverKey = u"CLSID\\" + FClassID + u"\\InprocServer32";
  if (reg.OpenKeyReadOnly(serverKey)) {
    FPlugInPath = reg.ReadString(u"");
    reg.CloseKey();
  } else {
    DebugTrace(u"HKEY_CLASSES_ROOT\\" + serverKey + u" not found", 1);
  }
  if (FPlugInPath.empty()) {
    DebugTrace(u"PlugIn file name is empty", 1);
    return false;
  }
  if (!plat::FileExists(FPlugInPath)) {
    DebugTrace(u"PlugIn file " + FPlugInPath + u" not found", 1);
    return false;
  }
  FPlugInName = ExtractFileName(FPlugInPath);
  FVersion = GetFileVersionString(FPlugInPath);

  // Every process is read, and those that map a library with the plug-in's base name are kept, in
  // ascending PID order.
  for (uint32_t pid : EnumProcessIds()) {
    auto p = TProcessInfo::Create(pid, 1);
    if (p->UsesLibrary(FPlugInName)) FProcesses.push_back(std::move(p));
  }
  CheckLibrary();
  return true;
}

// Fills a fresh check list: "LoadLibrary" is Fail with the error code or exception text, or OK
// followed by one entry per entry point. A missing entry point is recorded as Null with the
// Windows "procedure not found" code, as if it had been looked up at run time.
void TPlugInInfo::CheckLibrary() {
  TNameValueList& list = FLibCheckInfo.emplace();
  std::vector<std::string> exports;
  uint32_t err = 0;
  try {
    // The library is only read, never loaded: loading would run its code.
    err = ReadElfExports(FPlugInPath, exports);
  } catch (const std::exception& e) {
    list.SetValue(u"LoadLibrary", u"Fail");
    list.SetValue(std::u16string(u"LoadLibrary") + cErrorSuffix, plat::Utf8ToUtf16(e.what()));
    return;
  }
  if (err != 0) {
    list.SetValue(u"LoadLibrary", u"Fail");
    list.SetValue(std::u16string(u"LoadLibrary") + cErrorSuffix, UIntToStr(err));
    return;
  }
  list.SetValue(u"LoadLibrary", u"OK");
  for (const auto& entry : cLibraryEntryPoints) {
    std::string name = plat::Utf16ToUtf8(entry);
    bool found = false;
    // Exact, case-sensitive comparison, matching how exported symbol names are looked up.
    for (const auto& e : exports) found = found || e == name;
    if (found) {
      list.SetValue(entry, u"OK");
    } else {
      list.SetValue(entry, u"Null");
      list.SetValue(entry + cErrorSuffix, UIntToStr(plat::ERROR_PROC_NOT_FOUND));
    }
  }
}

// Returns the first process in ascending PID order whose name starts with the given text; it is
// not added to FProcesses.
std::unique_ptr<TProcessInfo> TPlugInInfo::FindFirstProcess(std::u16string_view name) {
  for (uint32_t pid : EnumProcessIds()) {
    auto p = TProcessInfo::Create(pid, 1);
    if (StartsText(name, p->Name())) return p;
  }
  return nullptr;
}

void TPlugInInfo::KillProcess(TProcessInfo* proc) {
  if (!proc) return;
  // The process is removed from the list whether or not the kill succeeded. When proc came from
  // the list, the erase destroys it, so callers must not use it afterwards.
  proc->Kill(FPlugInName);
  for (size_t i = 0; i < FProcesses.size(); ++i)
    if (FProcesses[i].get() == proc) {
      FProcesses.erase(FProcesses.begin() + static_cast<long>(i));
      break;
    }
}

void TPlugInInfo::KillProcess(uint32_t pid) {
  for (const auto& p : FProcesses)
    if (p->ID() == pid) {
      // An unknown PID does nothing.
      KillProcess(p.get());
      return;
    }
}

void TPlugInInfo::KillAllProcesses() {
  // Kill results are ignored; the callback is told with a null process that the whole list is
  // gone, and then the list is cleared.
  for (const auto& p : FProcesses) p->Kill(FPlugInName);
  if (FOnProcessKilled) FOnProcessKilled(this, nullptr);
  FProcesses.clear();
}

void TPlugInInfo::SaveProcessesInfo(std::vector<TInfoLine>* lines, bool clearBeforeSave, bool saveModulesInfo) {
  if (!lines) return;
  if (clearBeforeSave) lines->clear();
  for (const auto& p : FProcesses) p->SaveInfo(lines, saveModulesInfo);
}

// Path, Version and DomainInHosts are always written, AppName and ClassID only when set. "|Error"
// entries are not written as checks of their own but as the Error attribute of their check. A
// process without modules is written as a self-closed node.
std::u16string TPlugInInfo::SaveAsXML(const std::u16string& indent) {
  const std::u16string i1 = indent, i2 = i1 + u"  ", i3 = i2 + u"  ", i4 = i3 + u"  ", i5 = i4 + u"  ";
  std::u16string x = i1 + u"<PlugIn" + Attr(u"Path", FPlugInPath) + Attr(u"Version", FVersion);
  if (!FAppName.empty()) x += Attr(u"AppName", FAppName);
  if (!FClassID.empty()) x += Attr(u"ClassID", FClassID);
  x += Attr(u"DomainInHosts", BoolToStr(FDomainInHosts)) + u">" + CRLF;
  if (FLibCheckInfo) {
    x += i2 + u"<LibraryCheck>" + CRLF;
    for (size_t k = 0; k < FLibCheckInfo->Count(); ++k) {
      const std::u16string& name = FLibCheckInfo->Name(k);
      if (EndsText(cErrorSuffix, name)) continue;
      x += i3 + u"<Checking" + Attr(u"Name", name) + Attr(u"Result", FLibCheckInfo->ValueAt(k));
      std::u16string errName = name + cErrorSuffix;
      if (FLibCheckInfo->IndexOfName(errName) >= 0) x += Attr(u"Error", FLibCheckInfo->Value(errName));
      x += u"/>" + CRLF;
    }
    x += i2 + u"</LibraryCheck>" + CRLF;
  }
  x += i2 + u"<Processes>" + CRLF;
  for (const auto& p : FProcesses) {
    x += i3 + u"<Process" + Attr(u"PID", UIntToStr(p->ID())) + Attr(u"Name", p->Name());
    if (p->Modules().empty()) {
      x += u"/>" + CRLF;
      continue;
    }
    x += u">" + CRLF + i4 + u"<Modules>" + CRLF;
    for (const auto& m : p->Modules())
      x += i5 + u"<Module" + Attr(u"ID", UIntToStr(m->ModuleID())) + Attr(u"FileName", m->FileName()) + u"/>" + CRLF;
    x += i4 + u"</Modules>" + CRLF + i3 + u"</Process>" + CRLF;
  }
  x += i2 + u"</Processes>" + CRLF;
  // Only an empty Hosts element is written, and only when the hosts file can be read.
  if (CanReadHostsFile()) x += i2 + u"<Hosts>" + CRLF + i2 + u"</Hosts>" + CRLF;
  x += i1 + u"</PlugIn>" + CRLF;
  return x;
}

// Unlike the XML form, empty fields and the "|Error" entries are written as keys of their own, and
// each process gets its own module section.
void TPlugInInfo::SaveToIniFile(TIniFile& ini) {
  ini.WriteString(sPlugIn, u"Path", FPlugInPath);
  ini.WriteString(sPlugIn, u"Version", FVersion);
  ini.WriteString(sPlugIn, u"AppName", FAppName);
  ini.WriteString(sPlugIn, u"ClassID", FClassID);
  ini.WriteString(sPlugIn, u"DomainInHosts", FDomainInHosts ? u"1" : u"0");
  if (FLibCheckInfo)
    for (size_t k = 0; k < FLibCheckInfo->Count(); ++k)
      ini.WriteString(sLibraryCheck, FLibCheckInfo->Name(k), FLibCheckInfo->ValueAt(k));
  for (const auto& p : FProcesses) {
    std::u16string id = UIntToStr(p->ID());
    ini.WriteString(sProcesses, id, p->Name());
    for (const auto& m : p->Modules())
      ini.WriteString(sProcessPrefix + id, UIntToStr(m->ModuleID()), m->FileName());
  }
}

bool TPlugInInfo::LoadFromIniFile(TIniFile& ini) {
  // Fails unless the file exists and has the PlugIn section, leaving the object unchanged in that
  // case.
  if (!plat::FileExists(ini.FileName()) || !ini.SectionExists(sPlugIn)) return false;
  FPlugInPath = ini.ReadString(sPlugIn, u"Path", u"");
  FVersion = ini.ReadString(sPlugIn, u"Version", u"");
  FAppName = ini.ReadString(sPlugIn, u"AppName", u"");
  FClassID = ini.ReadString(sPlugIn, u"ClassID", u"");
  FDomainInHosts = ini.ReadInteger(sPlugIn, u"DomainInHosts", 0) != 0;
  FPlugInName = ExtractFileName(FPlugInPath);
  // The check list is replaced only when the section exists; otherwise the earlier list stays. The
  // process list is always rebuilt.
  if (ini.SectionExists(sLibraryCheck)) {
    FLibCheckInfo.emplace();
    for (const auto& key : ini.ReadSection(sLibraryCheck))
      FLibCheckInfo->SetValue(key, ini.ReadString(sLibraryCheck, key, u""));
  }
  FProcesses.clear();
  if (ini.SectionExists(sProcesses)) {
    for (const auto& key : ini.ReadSection(sProcesses)) {
      auto p = TProcessInfo::CreateAs(static_cast<uint32_t>(StrToUIntDef(key, UINT32_MAX, 0)),
                                      ini.ReadString(sProcesses, key, u""));
      std::u16string section = sProcessPrefix + key;
      if (ini.SectionExists(section))
        for (const auto& mkey : ini.ReadSection(section))
          p->AddModule(StrToUIntDef(mkey, UINT64_MAX, 0), ini.ReadString(section, mkey, u""));
      FProcesses.push_back(std::move(p));
    }
  }
  return true;
}

void TPlugInInfo::ReadPlugInAttributes() {
  // Reads the attributes of the node the parser is on. DomainInHosts is changed only when the
  // attribute exists, otherwise the value found at Load time stays.
  const TNameValueList& a = FXMLParser->NodeAttributes();
  FPlugInPath = a.Value(u"Path");
  FVersion = a.Value(u"Version");
  FAppName = a.Value(u"AppName");
  FClassID = a.Value(u"ClassID");
  FPlugInName = ExtractFileName(FPlugInPath);
  // The snapshot holds the flag as it was found; show it as saved.
  if (a.IndexOfName(u"DomainInHosts") >= 0) FDomainInHosts = StrToBoolLoose(a.Value(u"DomainInHosts"));
}

// When LibraryCheck or Processes begins directly inside PlugIn, the parser is still on PlugIn, so
// its attributes are read then. A PlugIn without children is read at its end instead.
void TPlugInInfo::HandleBeginNode(const std::u16string& name) {
  const std::u16string& prev = FXMLParser->CurrentNode();
  if (SameText(name, u"LibraryCheck")) {
    if (SameText(prev, u"PlugIn")) ReadPlugInAttributes();
    FLibCheckInfo.emplace();
  } else if (SameText(name, u"Processes")) {
    if (SameText(prev, u"PlugIn")) ReadPlugInAttributes();
    FProcesses.clear();
  } else if (SameText(name, u"Modules") && SameText(prev, u"Process")) {
    const TNameValueList& a = FXMLParser->NodeAttributes();
    FProcesses.push_back(TProcessInfo::CreateAs(static_cast<uint32_t>(StrToUIntDef(a.Value(u"PID"), UINT32_MAX, 0)),
                                                a.Value(u"Name")));
  } else {
    TCustomInfo::HandleBeginNode(name);
  }
}

// Checking and Module nodes are taken at their end, when their attributes are complete; a Module
// goes to the last process created.
void TPlugInInfo::HandleEndNode(const std::u16string& name) {
  const std::u16string& cur = FXMLParser->CurrentNode();
  const TNameValueList& a = FXMLParser->NodeAttributes();
  if (SameText(name, u"PlugIn") && SameText(cur, u"PlugIn")) {
    ReadPlugInAttributes();
  } else if (SameText(name, u"Checking")) {
    if (!FLibCheckInfo) FLibCheckInfo.emplace();
    std::u16string checkName = a.Value(u"Name");
    FLibCheckInfo->SetValue(checkName, a.Value(u"Result"));
    std::u16string err = a.Value(u"Error");
    if (!err.empty()) FLibCheckInfo->SetValue(checkName + cErrorSuffix, err);
  } else if (SameText(name, u"Module")) {
    if (!FProcesses.empty())
      FProcesses.back()->AddModule(StrToUIntDef(a.Value(u"ID"), UINT64_MAX, 0), a.Value(u"FileName"));
  } else {
    TCustomInfo::HandleEndNode(name);
  }
}

// ---- TIEActiveXSettings --------------------------------------------------------

namespace {
// Pairs each zone parameter ID as stored in the registry with its caption. The order here is the
// order of ZoneParamIds and thus of the parameters in a loaded zone.
const std::vector<std::pair<std::u16string, std::u16string>>& ZoneParamTable() {
  static const std::vector<std::pair<std::u16string, std::u16string>> table = {
      {u"1001", u"Загружать подписанные элементы ActiveX"},
      {u"1004", u"Загружать неподписанные элементы ActiveX"},
      {u"1200", u"Запускать элементы ActiveX и подключаемые модули"},
      {u"1201", u"Использование элементов ActiveX, не помеченных как безопасные для выполнения сценариев"},
      {u"1208", u"Разрешить запуск элементов управления ActiveX, которые не использовались ранее, без предупреждения"},
      {u"1209", u"Разрешить сценарии"},
      {u"120A", u"Переопределять ограничения ActiveX для веб-сайтов (на базе домена)"},
      {u"120B", u"Переопределять ограничения ActiveX для веб-сайтов (на базе домена)"},
      {u"1405", u"Выполнять сценарии элементов управления ActiveX, помеченных как безопасные"},
      {u"2000", u"Поведение двоичного кода и сценариев"},
      {u"2201", u"Автоматически запрашивать элементы управления ActiveX"},
      {u"2500", u"Защищённый режим"},
  };
  return table;
}
}  // namespace

// Zones 0 to 4 have captions; any other number gives empty text.
std::u16string GetZoneCaption(int zone) {
  switch (zone) {
    case 0: return u"Мой компьютер";
    case 1: return u"Местная интрасеть";
    case 2: return u"Надежные узлы";
    case 3: return u"Интернет";
    case 4: return u"Ограниченные узлы";
    default: return {};
  }
}

std::u16string GetZoneParamCaption(std::u16string_view id) {
  // IDs are compared exactly, so "120a" does not find "120A"; an unknown ID gives an empty
  // caption.
  for (const auto& [k, caption] : ZoneParamTable())
    if (k == id) return caption;
  return {};
}

const std::vector<std::u16string>& ZoneParamIds() {
  // Built once from the table, on first use.
  static const std::vector<std::u16string> ids = [] {
    std::vector<std::u16string> v;
    for (const auto& e : ZoneParamTable()) v.push_back(e.first);
    return v;
  }();
  return ids;
}

std::u16string TZoneParam::ValueCaption() const {
  // Only 0, 1, 3 and 65536 have captions; any other value, such as 2, gets the caption for an
  // unknown value.
  switch (FValue) {
    case 0: return u"Включено/Разрешено";
    case 1: return u"По запросу";
    case 3: return u"Отключено/Запрещено";
    case 65536: return u"Допущенные администратором";
    default: return u"Неизвестное значение";
  }
}

void TIEActiveXSettings::Clear() {
  // Empties the zone list but keeps it present, so SaveAsXML still writes the zone elements; the
  // proxy fields are left as they are.
  if (FZones) FZones->clear();
}

std::u16string TIEActiveXSettings::SaveAsXML(const std::u16string& indent) {
  const std::u16string i1 = indent, i2 = i1 + u"  ", i3 = i2 + u"  ", i4 = i3 + u"  ";
  std::u16string x = i1 + u"<IEProxySettings" + Attr(u"Enable", BoolToStr(FProxyEnable)) +
                     Attr(u"Override", FProxyOverride) + u"/>" + CRLF;
  x += i1 + u"<ActiveXSettings>" + CRLF + i2 + u"<InternetZones>" + CRLF;
  if (FZones) {
    for (size_t k = 0; k < FZones->size(); ++k) {
      const TZoneInfo& z = (*FZones)[k];
      // The ID written is the zone's position in FZones, not the number of its registry key.
      x += i3 + u"<Zone" + Attr(u"ID", UIntToStr(k)) + Attr(u"Caption", z.Caption) + u">" + CRLF;
      for (const auto& p : z.Params)
        x += i4 + u"<ZoneParam" + Attr(u"ID", p.FID) + Attr(u"Caption", p.FCaption) +
             Attr(u"Value", IntToStr(p.FValue)) + Attr(u"ValueCaption", p.ValueCaption()) + u"/>" + CRLF;
      x += i3 + u"</Zone>" + CRLF;
    }
  }
  x += i2 + u"</InternetZones>" + CRLF + i1 + u"</ActiveXSettings>" + CRLF;
  return x;
}

// Zones are keyed by position, and each zone's parameters go to a section named by that position.
void TIEActiveXSettings::SaveToIniFile(TIniFile& ini) {
  ini.WriteString(sProxy, u"Enable", FProxyEnable ? u"1" : u"0");
  ini.WriteString(sProxy, u"Override", FProxyOverride);
  if (!FZones) return;
  for (size_t k = 0; k < FZones->size(); ++k) {
    const TZoneInfo& z = (*FZones)[k];
    ini.WriteString(sZones, UIntToStr(k), z.Caption);
    for (const auto& p : z.Params) ini.WriteString(sZonePrefix + UIntToStr(k), p.FID, IntToStr(p.FValue));
  }
}

bool TIEActiveXSettings::LoadFromIniFile(TIniFile& ini) {
  if (!plat::FileExists(ini.FileName())) return false;
  FProxyEnable = ini.ReadInteger(sProxy, u"Enable", 0) != 0;
  FProxyOverride = ini.ReadString(sProxy, u"Override", u"");
  // A snapshot of a machine without zone settings has no zone section: it
  // reads as the empty zone list it was written from.
  FZones.emplace();
  if (!ini.SectionExists(sZones)) return true;
  for (const auto& key : ini.ReadSection(sZones)) {
    TZoneInfo z;
    z.Caption = ini.ReadString(sZones, key, u"");
    std::u16string section = sZonePrefix + key;
    if (ini.SectionExists(section))
      for (const auto& id : ini.ReadSection(section))
        z.Params.emplace_back(id, GetZoneParamCaption(id), ini.ReadInteger(section, id, -1));
    FZones->push_back(std::move(z));
  }
  return true;
}

void TIEActiveXSettings::HandleBeginNode(const std::u16string& name) {
  const std::u16string& prev = FXMLParser->CurrentNode();
  // InternetZones inside ActiveXSettings starts an empty list. A zone is appended, with the
  // caption read from the Zone node still current, only when its first ZoneParam begins, so a zone
  // without parameters is not restored.
  if (SameText(name, u"InternetZones") && SameText(prev, u"ActiveXSettings")) {
    FZones.emplace();
  } else if (SameText(name, u"ZoneParam") && SameText(prev, u"Zone")) {
    if (!FZones) FZones.emplace();
    FZones->push_back({FXMLParser->NodeAttributes().Value(u"Caption"), {}});
  } else {
    TCustomInfo::HandleBeginNode(name);
  }
}

void TIEActiveXSettings::HandleEndNode(const std::u16string& name) {
  const std::u16string& cur = FXMLParser->CurrentNode();
  const TNameValueList& a = FXMLParser->NodeAttributes();
  // Parameter values that do not parse load as 0 here, unlike -1 in the INI path.
  if (SameText(name, u"ZoneParam") && SameText(cur, u"ZoneParam")) {
    if (FZones && !FZones->empty())
      FZones->back().Params.emplace_back(a.Value(u"ID"), a.Value(u"Caption"), StrToIntDef(a.Value(u"Value"), 0));
  } else if (SameText(name, u"IEProxySettings") && SameText(cur, u"IEProxySettings")) {
    FProxyEnable = StrToBoolLoose(a.Value(u"Enable"));
    FProxyOverride = a.Value(u"Override");
  } else {
    TCustomInfo::HandleEndNode(name);
  }
}

// ---- TLogInfo ------------------------------------------------------------------

void TLogInfo::Clear() {
  // Sets the default log path and name patterns, which still hold placeholders such as %AppData%.
  // The actual and existing paths and PathAccess are left as they are.
  if (FChangeHistory) FChangeHistory->clear();
  FLogFilePath = cDefaultLogFilePath;
  FLogFileName = cDefaultLogFileName;
  FEnabled = FChanged = FLoaded = false;
}

std::u16string TLogInfo::SaveAsXML(const std::u16string& indent) {
  std::u16string x = indent + u"<Logging" + Attr(u"Enabled", BoolToStr(FEnabled)) + Attr(u"FilePath", FLogFilePath) +
                     Attr(u"FileName", FLogFileName) + Attr(u"ActualPath", FActualLogPath);
  // ExistingPath is written only when it differs; ReadLoggingAttributes sets it back to ActualPath
  // when it is absent, so the round trip keeps the value.
  if (FExistingPath != FActualLogPath) x += Attr(u"ExistingPath", FExistingPath);
  x += Attr(u"PathAccess", BoolToStr(FPathAccess)) + u"/>" + CRLF;
  return x;
}

void TLogInfo::SaveToIniFile(TIniFile& ini) {
  ini.WriteString(sLogging, u"Enabled", BoolToStr(FEnabled));
  ini.WriteString(sLogging, u"FilePath", FLogFilePath);
  ini.WriteString(sLogging, u"FileName", FLogFileName);
  ini.WriteString(sLogging, u"ActualPath", FActualLogPath);
  // The INI form always writes ExistingPath, even when it equals ActualPath.
  ini.WriteString(sLogging, u"ExistingPath", FExistingPath);
  ini.WriteString(sLogging, u"PathAccess", BoolToStr(FPathAccess));
}

bool TLogInfo::LoadFromIniFile(TIniFile& ini) {
  if (!plat::FileExists(ini.FileName()) || !ini.SectionExists(sLogging)) return false;
  // Only "True", with letter case ignored, reads as enabled; any other text, or none, reads as
  // false.
  FEnabled = SameText(ini.ReadString(sLogging, u"Enabled", u""), u"True");
  FLogFilePath = ini.ReadString(sLogging, u"FilePath", u"");
  FLogFileName = ini.ReadString(sLogging, u"FileName", u"");
  FActualLogPath = ini.ReadString(sLogging, u"ActualPath", u"");
  FExistingPath = ini.ReadString(sLogging, u"ExistingPath", u"");
  FPathAccess = SameText(ini.ReadString(sLogging, u"PathAccess", u""), u"True");
  if (ini.SectionExists(sChangeHistory)) {
    FChangeHistory.emplace();
    for (const auto& key : ini.ReadSection(sChangeHistory))
      FChangeHistory->push_back(ini.ReadString(sChangeHistory, key, u""));
  }
  return true;
}

void TLogInfo::ReadLoggingAttributes() {
  const TNameValueList& a = FXMLParser->NodeAttributes();
  FEnabled = SameText(a.Value(u"Enabled"), u"True");
  FLogFilePath = a.Value(u"FilePath");
  FLogFileName = a.Value(u"FileName");
  FActualLogPath = a.Value(u"ActualPath");
  FExistingPath = a.Value(u"ExistingPath");
  if (FExistingPath.empty()) FExistingPath = FActualLogPath;
  // A missing PathAccess attribute reads as true, but an attribute with any text other than "True"
  // reads as false.
  FPathAccess = a.IndexOfName(u"PathAccess") < 0 || SameText(a.Value(u"PathAccess"), u"True");
}

void TLogInfo::HandleBeginNode(const std::u16string& name) {
  if (SameText(name, u"ChangeHistory")) {
    // ChangeHistory directly inside Logging is the moment the Logging attributes are read. The
    // list then starts empty and gets one entry per LogFile node.
    if (SameText(FXMLParser->CurrentNode(), u"Logging")) ReadLoggingAttributes();
    FChangeHistory.emplace();
  } else {
    TCustomInfo::HandleBeginNode(name);
  }
}

void TLogInfo::HandleEndNode(const std::u16string& name) {
  const std::u16string& cur = FXMLParser->CurrentNode();
  if (SameText(name, u"Logging") && SameText(cur, u"Logging")) {
    ReadLoggingAttributes();
  } else if (SameText(name, u"LogFile")) {
    if (FChangeHistory) FChangeHistory->push_back(FXMLParser->NodeAttributes().Value(u"Name"));
  } else {
    TCustomInfo::HandleEndNode(name);
  }
}

// ---- TCompositeInfo ----------------------------------------------------------

TCompositeInfo::TCompositeInfo(std::u16string appName, std::u16string className)
    : FPlugInInfo(TPlugInInfo::CreateFor(std::move(appName), std::move(className))),
      FActiveXSettings(std::make_unique<TIEActiveXSettings>()),
      FLogInfo(std::make_unique<TLogInfo>(FPlugInInfo.get())) {}

TCompositeInfo::~TCompositeInfo() = default;

void TCompositeInfo::Clear() {
  // The parts are reset one by one; the loaded flags keep their last values.
  FLogInfo->Clear();
  FActiveXSettings->Clear();
  FPlugInInfo->Clear();
}

bool TCompositeInfo::Load() {
  // All three loads run even when an earlier one fails, so every part is refreshed and every
  // failure is traced.
  FPlugInInfoLoaded = FPlugInInfo->Load();
  FActiveXSettingsLoaded = FActiveXSettings->Load();
  FLogInfoLoaded = FLogInfo->Load();
  if (!FPlugInInfoLoaded) DebugTrace(u"PlugInInfo not loaded", 1);
  if (!FActiveXSettingsLoaded) DebugTrace(u"ActiveXSettings not loaded", 1);
  if (!FLogInfoLoaded) DebugTrace(u"LogInfo not loaded", 1);
  return FPlugInInfoLoaded && FActiveXSettingsLoaded && FLogInfoLoaded;
}

bool TCompositeInfo::LoadFromXML(const std::u16string& xml) {
  // Clear runs first so that anything missing from the XML reads as empty or default rather than
  // as the previous snapshot.
  Clear();
  TSimpleXMLParser parser;
  AttachParser(&parser);
  FPlugInInfo->AttachParser(&parser);
  FActiveXSettings->AttachParser(&parser);
  FLogInfo->AttachParser(&parser);
  // Detaches in the reverse order of attaching, so each Owner check finds its own handler. This
  // also happens when Parse throws, and the parser ends up with its original handlers before it is
  // destroyed.
  struct Detach {
    TCompositeInfo* self;
    ~Detach() {
      self->FLogInfo->AttachParser(nullptr);
      self->FActiveXSettings->AttachParser(nullptr);
      self->FPlugInInfo->AttachParser(nullptr);
      self->AttachParser(nullptr);
    }
  } detach{this};
  return parser.Parse(xml);
}

std::u16string TCompositeInfo::SaveAsXML(const std::u16string& indent) {
  const std::u16string inner = indent + u"  ";
  // The declaration names windows-1251 because SaveToStream converts the text with
  // plat::Utf16ToAnsi; no line break follows the closing Info tag.
  std::u16string x = indent + u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + CRLF;
  x += indent + u"<Info>" + CRLF;
  x += FPlugInInfo->SaveAsXML(inner);
  x += FActiveXSettings->SaveAsXML(inner);
  x += FLogInfo->SaveAsXML(inner);
  x += indent + u"</Info>";
  return x;
}

void TCompositeInfo::SaveToIniFile(TIniFile& ini) {
  ini.BeginUpdate();
  FPlugInInfo->SaveToIniFile(ini);
  FActiveXSettings->SaveToIniFile(ini);
  FLogInfo->SaveToIniFile(ini);
  ini.EndUpdate();
}

bool TCompositeInfo::LoadFromIniFile(TIniFile& ini) {
  // Stops at the first part that fails; later parts keep their current contents.
  return FPlugInInfo->LoadFromIniFile(ini) && FActiveXSettings->LoadFromIniFile(ini) &&
         FLogInfo->LoadFromIniFile(ini);
}

void TCompositeInfo::SaveToFile(const std::u16string& fileName) {
  // Extensions are compared with letter case ignored: ".iinf" gives INI, ".xinf" gives XML, and
  // any other extension writes nothing.
  std::u16string ext = ExtractFileExt(fileName);
  if (SameText(ext, u".iinf")) {
    // Written from nothing, as into a deleted file, and stored once at the
    // end in place of the older file.
    TIniFile ini(fileName, TIniFile::TMode::Replace);
    SaveToIniFile(ini);
  } else if (SameText(ext, u".xinf")) {
    TCustomInfo::SaveToFile(fileName);
  }
}

std::u16string GetFileVersionString(const std::u16string& fileName) {
  plat::FileVersion v;
  if (!plat::ReadFileVersion(fileName, v)) return {};
  // Gives "major.minor.release.build", or empty text when the file has no readable version.
  return UIntToStr(v.major) + u"." + UIntToStr(v.minor) + u"." + UIntToStr(v.release) + u"." + UIntToStr(v.build);
}

}  // namespace pm
