// The model of one inspection of the browser plug-in's installation: where
// the plug-in is registered, whether its library is usable, which processes
// have it loaded, the hosts entry, the proxy and security-zone settings and
// the plug-in's logging settings; with the XML (".xinf") and INI (".iinf")
// snapshot files.
//
// Every text is UTF-16. The window reads and writes the fields directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PmCommon.h"
#include "PmIniFile.h"
#include "SimpleXMLParser.h"

namespace pm {

// Suffix of the entry that holds the error code of a failed check.
extern const char16_t* const cErrorSuffix;   // "|Error"
extern const char16_t* const cPlugInAppName;     // "application/x-Valtor-plugin"
extern const char16_t* const cPlugInClassName;   // "ValtorPlugin.ValtorControl"
// Entry points looked up by the library check, in check order.
extern const std::vector<std::u16string> cLibraryEntryPoints;

class TCustomInfo {
 public:
  TCustomInfo() = default;
  TCustomInfo(const TCustomInfo&) = delete;
  TCustomInfo& operator=(const TCustomInfo&) = delete;
  virtual ~TCustomInfo();

  // Node handlers while a parser is attached; the base passes the call to
  // the handler that was in place before.
  virtual void HandleBeginNode(const std::u16string& name);
  virtual void HandleEndNode(const std::u16string& name);
  virtual void Clear() = 0;
  // Fills the object from the live system.
  virtual bool Load() = 0;
  // False for an empty text or while a parser is attached; otherwise the
  // result of parsing the text with a parser of its own.
  virtual bool LoadFromXML(const std::u16string& xml);
  virtual std::u16string SaveAsXML(const std::u16string& indent) = 0;
  virtual std::u16string SaveAsHTML(const std::u16string& indent) = 0;
  virtual bool LoadFromIniFile(TIniFile& file) = 0;
  virtual void SaveToIniFile(TIniFile& file) = 0;
  // SaveAsXML with an empty indent in the ANSI code page, appended at the
  // stream's position; nothing for no stream. EInOutError when the stream
  // fails.
  virtual void SaveToStream(std::ostream* stream);
  // Creates or truncates the file and writes SaveToStream into it.
  virtual void SaveToFile(const std::u16string& fileName);

  // Hooks this object into the parser's node events (nullptr detaches).
  void AttachParser(TSimpleXMLParser* parser);

 protected:
  TSimpleXMLParser* FXMLParser = nullptr;
  TXMLNodeEvent FOnBeginNode, FOnEndNode;
};

class TProcessInfo;

// One module of a process.
class TLibraryInfo {
 public:
  TLibraryInfo(TProcessInfo* owner, uint64_t id, std::u16string fileName);
  TProcessInfo* Owner() const { return FOwner; }
  uint64_t ModuleID() const { return FID; }   // base address of the module
  const std::u16string& FileName() const { return FFileName; }
  const std::u16string& BaseName() const { return FBaseName; }

 private:
  TProcessInfo* FOwner;
  uint64_t FID;
  std::u16string FFileName, FBaseName;
};

// A line of a text list carrying the process it shows (nullptr for module
// lines).
struct TInfoLine {
  std::u16string Text;
  class TProcessInfo* Process = nullptr;
};

// One process that has the plug-in loaded.
class TProcessInfo {
 public:
  // Reads the live process; a process that cannot be read keeps an empty
  // image name and no modules.
  static std::unique_ptr<TProcessInfo> Create(uint32_t id, int moduleFilterFlag);
  // A record from a snapshot, without modules. It cannot be ended.
  static std::unique_ptr<TProcessInfo> CreateAs(uint32_t id, std::u16string name);

  uint32_t ID() const { return FID; }
  const std::u16string& Name() const { return FName; }
  const std::vector<std::unique_ptr<TLibraryInfo>>& Modules() const { return FModules; }
  TLibraryInfo* AddModule(uint64_t id, std::u16string fileName);
  // A module of that base name is loaded (letter case ignored).
  bool UsesLibrary(std::u16string_view name) const;
  // Ends the process and waits until it has gone. Only a process read from
  // the live system is ended, and only while it is still that process (same
  // start time) with the library requiredModule (when given, else one of its
  // listed modules) still loaded.
  bool Kill(const std::u16string& requiredModule = {});
  // "<id> - <name>" carrying this record, and with saveModules one line per
  // module: two blanks and the base name.
  void SaveInfo(std::vector<TInfoLine>* lines, bool saveModules);

 private:
  TProcessInfo(uint32_t id, std::u16string name) : FID(id), FName(std::move(name)) {}
  uint32_t FID;
  std::u16string FName;
  std::vector<std::unique_ptr<TLibraryInfo>> FModules;
  uint64_t FStartTime = 0;   // 0 for records not read from the live system
};

class TPlugInInfo : public TCustomInfo {
 public:
  using TKillProcessEvent = std::function<void(TPlugInInfo* sender, TProcessInfo* process)>;

  TPlugInInfo(std::u16string appName, std::u16string className);
  static std::unique_ptr<TPlugInInfo> CreateFor(std::u16string appName, std::u16string className) {
    return std::make_unique<TPlugInInfo>(std::move(appName), std::move(className));
  }

  void HandleBeginNode(const std::u16string& name) override;
  void HandleEndNode(const std::u16string& name) override;
  void Clear() override;
  bool Load() override;
  std::u16string SaveAsXML(const std::u16string& indent) override;
  std::u16string SaveAsHTML(const std::u16string& indent) override;
  bool LoadFromIniFile(TIniFile& file) override;
  void SaveToIniFile(TIniFile& file) override;

  void ReloadHostsInfo();
  size_t ProcessCount() const { return FProcesses.size(); }
  void CheckLibrary();
  // A new record for the first process whose image name starts with name
  // (letter case ignored); the caller owns it. nullptr when there is none.
  std::unique_ptr<TProcessInfo> FindFirstProcess(std::u16string_view name);
  void KillProcess(TProcessInfo* proc);
  void KillProcess(uint32_t pid);
  void KillAllProcesses();
  void SaveProcessesInfo(std::vector<TInfoLine>* lines, bool clearBeforeSave, bool saveModulesInfo);

  // Model state.
  std::u16string FAppName, FClassName, FPlugInName, FPlugInPath, FVersion, FClassID;
  std::optional<TNameValueList> FLibCheckInfo;
  bool FDomainInHosts = false;
  std::vector<std::unique_ptr<TProcessInfo>> FProcesses;
  TKillProcessEvent FOnProcessKilled;

 private:
  void ReadPlugInAttributes();
};

struct TZoneParam {
  TZoneParam(std::u16string id, std::u16string caption, int32_t value)
      : FID(std::move(id)), FCaption(std::move(caption)), FValue(value) {}
  std::u16string ValueCaption() const;
  std::u16string FID, FCaption;
  int32_t FValue;
};

// A zone of the zone list: its caption and its parameters.
struct TZoneInfo {
  std::u16string Caption;
  std::vector<TZoneParam> Params;
};

class TIEActiveXSettings : public TCustomInfo {
 public:
  void HandleBeginNode(const std::u16string& name) override;
  void HandleEndNode(const std::u16string& name) override;
  void Clear() override;
  bool Load() override;
  std::u16string SaveAsXML(const std::u16string& indent) override;
  std::u16string SaveAsHTML(const std::u16string& indent) override;
  bool LoadFromIniFile(TIniFile& file) override;
  void SaveToIniFile(TIniFile& file) override;

  // Refreshes only the three proxy fields from the current user's Internet
  // Settings; they stay as they are when the key does not exist.
  void ReloadProxyInfo();

  std::optional<std::vector<TZoneInfo>> FZones;
  bool FProxyEnable = false;
  std::u16string FProxyOverride;
  bool FPlugInHostInProxyOverride = false;
};

// Caption of a zone number 0..4; empty for other numbers.
std::u16string GetZoneCaption(int zone);
// Caption of a URL-action identifier (exact comparison); empty when unknown.
std::u16string GetZoneParamCaption(std::u16string_view id);
// The URL-action identifiers in table order.
const std::vector<std::u16string>& ZoneParamIds();

class TLogInfo : public TCustomInfo {
 public:
  explicit TLogInfo(TPlugInInfo* plugIn) : FPlugIn(plugIn) { Clear(); }

  void HandleBeginNode(const std::u16string& name) override;
  void HandleEndNode(const std::u16string& name) override;
  void Clear() override;
  bool Load() override;
  std::u16string SaveAsXML(const std::u16string& indent) override;
  std::u16string SaveAsHTML(const std::u16string& indent) override;
  bool LoadFromIniFile(TIniFile& file) override;
  void SaveToIniFile(TIniFile& file) override;

  // Writes a changed setting into the plug-in's ini file and into the plug-in
  // host's ini file beside it; with checkPath warns when the log folder may
  // not be writable. Offers to end the processes that hold the plug-in.
  void Save(bool checkPath);

  // Property writers; each marks the setting as changed only when the value
  // really changes (patterns compared without regard to letter case).
  void SetEnabled(bool value);
  void SetLogEnabled(bool value) { SetEnabled(value); }
  void SetLogFilePath(const std::u16string& value);
  void SetLogFileName(const std::u16string& value);

  // Expands the folder pattern into FActualLogPath and finds its deepest
  // existing folder and whether the current user may write into it.
  void UpdateActualPath();
  // A stored value as (folder pattern, file-name pattern).
  static std::pair<std::u16string, std::u16string> SplitLogFileName(std::u16string_view stored);
  // The value to store for the two patterns.
  static std::u16string JoinLogFileName(std::u16string_view folder, std::u16string_view fileName);
  // Writes the setting into one ini file: FileName when enabled, _FileName
  // otherwise, the other key removed.
  static void WriteLogSetting(const std::u16string& fileName, std::u16string_view value, bool enabled);
  // The path itself when it is empty or an existing folder, else its deepest
  // existing ancestor (with the final separator); empty when there is none.
  static std::u16string FindExistingPath(std::u16string_view path);
  // The current user has the access (W_OK, R_OK, X_OK of access(2)) to the
  // path; a folder needs search access as well to be written into.
  static bool CheckPathAccess(std::u16string_view path, int desiredAccess);
  // The plug-in's ini file and the host process's ini file; empty without a
  // plug-in path.
  std::u16string PlugInIniFileName() const;
  std::u16string HostIniFileName() const;

  TPlugInInfo* FPlugIn;
  bool FLoaded = false, FChanged = false, FEnabled = false;
  std::u16string FIniFileName, FLogFilePath, FLogFileName, FActualLogPath, FExistingPath;
  bool FPathAccess = false;
  std::optional<std::vector<std::u16string>> FChangeHistory;

 private:
  void ReadLoggingAttributes();
};

extern const char16_t* const cDefaultLogFilePath;   // "%AppData%\Valtor\ValtorPlugIn\Logs\"
extern const char16_t* const cDefaultLogFileName;   // "%LibName% %DateTime|yyyy-mm-dd hh-nn%.log"

class TCompositeInfo : public TCustomInfo {
 public:
  TCompositeInfo(std::u16string appName, std::u16string className);
  ~TCompositeInfo() override;

  void Clear() override;
  bool Load() override;
  bool LoadFromXML(const std::u16string& xml) override;
  std::u16string SaveAsXML(const std::u16string& indent) override;
  // The argument is the user's note shown above the tables.
  std::u16string SaveAsHTML(const std::u16string& note) override;
  bool LoadFromIniFile(TIniFile& file) override;
  void SaveToIniFile(TIniFile& file) override;
  // ".iinf" (any letter case): the INI snapshot into a new file; ".xinf": the
  // XML snapshot; any other extension: nothing.
  void SaveToFile(const std::u16string& fileName) override;

  TPlugInInfo* PlugInInfo() const { return FPlugInInfo.get(); }
  TIEActiveXSettings* ActiveXSettings() const { return FActiveXSettings.get(); }
  TLogInfo* LogInfo() const { return FLogInfo.get(); }

  bool FPlugInInfoLoaded = false, FActiveXSettingsLoaded = false, FLogInfoLoaded = false;

 private:
  // The log info refers to the plug-in info: declared after it, it is
  // destroyed first.
  std::unique_ptr<TPlugInInfo> FPlugInInfo;
  std::unique_ptr<TIEActiveXSettings> FActiveXSettings;
  std::unique_ptr<TLogInfo> FLogInfo;
};

// File version "a.b.c.d" of a library, empty when it has none.
std::u16string GetFileVersionString(const std::u16string& fileName);

}  // namespace pm
