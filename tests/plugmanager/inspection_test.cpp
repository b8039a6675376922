// Live inspection of the plug-in: its registration, version and exports, the
// processes that have it loaded, and ending them.
#include <gtest/gtest.h>

#include "PmFixtures.h"
#include "PmProcesses.h"
#include "PmRegistry.h"
#include "PmTestUtil.h"
#include "ServiceClasses.h"

using namespace pm;
using namespace pmtest;

TEST(Inspection, FindsThePlugInItsVersionExportsAndProcesses) {
  // Both registration routes that Installation can build, with and without a ProgID, must resolve
  // to the same class, path, name and version.
  for (bool viaProgId : {false, true}) {
    Installation inst(viaProgId);
    // Two hosts are started: one maps the installed copy of the plug-in, the other only a system
    // library. The process scan must pick out just the first.
    HostProcess user(inst.loadedCopy);
    HostProcess other("libm.so.6");
    ASSERT_TRUE(user.Ready());
    ASSERT_TRUE(other.Ready());

    TPlugInInfo p(cPlugInAppName, cPlugInClassName);
    ASSERT_TRUE(p.Load());
    EXPECT_EQ(p.FClassID, kClsid);
    EXPECT_EQ(p.FPlugInPath, inst.path);
    EXPECT_EQ(p.FPlugInName, plat::Utf8ToUtf16(inst.registeredName));
    EXPECT_EQ(p.FVersion, u"3.1.4.15");
    EXPECT_FALSE(p.FDomainInHosts);

    // Exactly one process is expected; the libm host is left out because it does not map the
    // plug-in copy.
    ASSERT_EQ(p.ProcessCount(), 1u);
    TProcessInfo& proc = *p.FProcesses[0];
    EXPECT_EQ(proc.ID(), user.Pid());
    EXPECT_EQ(proc.Name(), u"pm_plugin_host");
    bool listed = false;
    // Searches the module list for the loaded copy by its full file name. That module must also
    // report its base name, a non-zero identifier and the process record as its owner.
    for (const auto& m : proc.Modules())
      if (m->FileName() == plat::Utf8ToUtf16(inst.loadedCopy)) {
        listed = true;
        EXPECT_EQ(m->BaseName(), inst.Loaded());
        EXPECT_NE(m->ModuleID(), 0u);
        EXPECT_EQ(m->Owner(), &proc);
      }
    EXPECT_TRUE(listed);

    // The check list: the load first, each error right after its entry.
    std::vector<std::string> got;
    // Flattens the check list into Name=Value strings in stored order, so the comparison below
    // checks the order of entries as well as their values.
    for (size_t i = 0; i < p.FLibCheckInfo->Count(); ++i)
      got.push_back(plat::Utf16ToUtf8(p.FLibCheckInfo->Name(i) + u"=" + p.FLibCheckInfo->ValueAt(i)));
    // Each export the fixture lacks gives a Null entry, followed directly by its |Error entry
    // holding the error code as text. Exports that exist are OK and have no error entry.
    std::vector<std::string> expected = {
        "LoadLibrary=OK",          "DllGetClassObject=OK",     "DllCanUnloadNow=OK",
        "DllUnregisterServer=Null", "DllUnregisterServer|Error=127", "DllInstall=Null",
        "DllInstall|Error=127",    "DllRegisterServer=Null",   "DllRegisterServer|Error=127",
        "PPP_InitializeModule=Null", "PPP_InitializeModule|Error=127", "PPP_ShutdownModule=Null",
        "PPP_ShutdownModule|Error=127", "PPP_GetInterface=Null", "PPP_GetInterface|Error=127",
        "NP_GetEntryPoints=OK",    "NP_Initialize=OK",         "NP_Shutdown=OK"};
    EXPECT_EQ(got, expected);

    // The lookup name is in upper case, so the match ignores letter case, while Name keeps the
    // original spelling.
    auto found = p.FindFirstProcess(u"PM_PLUGIN_HOST");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name(), u"pm_plugin_host");
  }
}

// Three faulty setups, each in its own temporary folder so that no registration carries over from
// one to the next.
TEST(Inspection, RegistrationFaults) {
  {
    TempDir tmp;   // nothing registered
    // A hosts line naming the plug-in's domain sets FDomainInHosts even though the load itself
    // fails.
    pmtest::WriteFile(tmp / "hosts", "127.0.0.1\tplugin.valtor.local\n");
    TPlugInInfo p(cPlugInAppName, cPlugInClassName);
    EXPECT_FALSE(p.Load());
    EXPECT_TRUE(p.FPlugInPath.empty());
    EXPECT_TRUE(p.FDomainInHosts);
    // With nothing registered the library is never checked, so the optional check list stays
    // absent.
    EXPECT_FALSE(p.FLibCheckInfo.has_value());
  }
  {
    TempDir tmp;   // class identifier without its server key
    pmtest::WriteFile(tmp / "hosts", "");
    // Registers only the MIME type's class identifier. Load then finds the class but, lacking its
    // server key, no path.
    SetValue(u"MIME\\Database\\Content Type\\" + std::u16string(cPlugInAppName), u"CLSID", kClsid);
    TPlugInInfo p(cPlugInAppName, cPlugInClassName);
    EXPECT_FALSE(p.Load());
    EXPECT_EQ(p.FClassID, kClsid);
    EXPECT_TRUE(p.FPlugInPath.empty());
  }
  {
    Installation inst;   // the library file is gone: the path stays visible
    // Removing the library file after installation leaves the registration intact, so Load fails
    // yet still reports the registered path.
    std::filesystem::remove(inst.tmp / inst.registeredName);
    TPlugInInfo p(cPlugInAppName, cPlugInClassName);
    EXPECT_FALSE(p.Load());
    EXPECT_EQ(p.FPlugInPath, inst.path);
  }
}

TEST(Inspection, LibraryCheckFailures) {
  TempDir tmp;
  TPlugInInfo p(cPlugInAppName, cPlugInClassName);
  // A path to a file that does not exist: the check stops after the failed load with just two
  // entries.
  p.FPlugInPath = tmp.U("missing.so");
  p.CheckLibrary();
  EXPECT_EQ(p.FLibCheckInfo->Count(), 2u);
  EXPECT_EQ(p.FLibCheckInfo->Value(u"LoadLibrary"), u"Fail");
  EXPECT_EQ(p.FLibCheckInfo->Value(u"LoadLibrary|Error"), u"2");

  // Three contents that cannot be loaded: plain text, an ELF header cut to seven bytes, and the
  // first 200 bytes of the real fixture. Each must give the same load error code.
  for (const std::string& content : {std::string("not a library"), std::string("\x7f" "ELF\x02\x01\x01", 7),
                                     pmtest::ReadFile(kFixture).substr(0, 200)}) {
    pmtest::WriteFile(tmp / "bad.so", content);
    p.FPlugInPath = tmp.U("bad.so");
    p.CheckLibrary();
    EXPECT_EQ(p.FLibCheckInfo->Value(u"LoadLibrary"), u"Fail");
    EXPECT_EQ(p.FLibCheckInfo->Value(u"LoadLibrary|Error"), u"193");
  }
  std::vector<std::string> exports;
  // Reads the fixture's exported symbols straight from the file. The counts confirm which entry
  // points the fixture exports and that each appears once.
  EXPECT_EQ(ReadElfExports(plat::Utf8ToUtf16(kFixture), exports), 0u);
  EXPECT_EQ(std::count(exports.begin(), exports.end(), "PPP_GetInterface"), 0);
  EXPECT_EQ(std::count(exports.begin(), exports.end(), "NP_Initialize"), 1);
}

// Ends one of two hosts by identifier, then the rest, checking that the list shrinks and that the
// callback fires on every KillAllProcesses call.
TEST(Inspection, EndsProcessesThatHoldThePlugIn) {
  Installation inst;
  HostProcess a(inst.loadedCopy), b(inst.loadedCopy);
  ASSERT_TRUE(a.Ready() && b.Ready());
  TPlugInInfo p(cPlugInAppName, cPlugInClassName);
  ASSERT_TRUE(p.Load());
  ASSERT_EQ(p.ProcessCount(), 2u);

  p.KillProcess(a.Pid());
  // Reap collects the exit status, and Killed confirms the host ended by a signal rather than by
  // exiting.
  EXPECT_TRUE(Killed(a.Reap()));
  ASSERT_EQ(p.ProcessCount(), 1u);
  EXPECT_EQ(p.FProcesses[0]->ID(), b.Pid());
  EXPECT_TRUE(b.Alive());

  int events = 0;
  // The callback is set only after the first kill, so events counts just the two KillAllProcesses
  // calls. Each call passes a null process pointer.
  p.FOnProcessKilled = [&](TPlugInInfo* sender, TProcessInfo* proc) {
    ++events;
    EXPECT_EQ(sender, &p);
    EXPECT_EQ(proc, nullptr);
  };
  p.KillAllProcesses();
  EXPECT_TRUE(Killed(b.Reap()));
  EXPECT_EQ(p.ProcessCount(), 0u);
  p.KillAllProcesses();   // an empty list still reports
  EXPECT_EQ(events, 2);
}

TEST(Inspection, RefusesAProcessThatIsNoLongerTheListedOne) {
  Installation inst;
  HostProcess user(inst.loadedCopy), other("libm.so.6");
  ASSERT_TRUE(user.Ready() && other.Ready());

  // Another start time: the identifier would belong to another process.
  uint64_t start = 0;
  ASSERT_TRUE(ReadProcessStartTime(user.Pid(), start));
  // A start time one tick off means the identifier may have been reused, so the verified kill
  // refuses and the host survives.
  EXPECT_FALSE(KillVerifiedProcess(user.Pid(), start + 1, u""));
  EXPECT_TRUE(user.Alive());

  // The library is not (or no longer) loaded by the process of that id.
  auto rec = TProcessInfo::Create(other.Pid(), 1);
  EXPECT_FALSE(rec->Kill(inst.Loaded()));
  EXPECT_TRUE(other.Alive());

  // A record from a snapshot names only an identifier.
  auto fromSnapshot = TProcessInfo::CreateAs(user.Pid(), u"pm_plugin_host");
  EXPECT_FALSE(fromSnapshot->Kill(inst.Loaded()));
  EXPECT_TRUE(user.Alive());

  // The listed process has gone.
  auto listed = TProcessInfo::Create(user.Pid(), 1);
  // UsesLibrary is given the name in upper case, so its match ignores letter case. The assert
  // proves the record was valid before the process disappears.
  ASSERT_TRUE(listed->UsesLibrary(UpperCase(inst.Loaded())));
  // The host is killed and reaped outside the record, so the later Kill meets an identifier whose
  // process is gone.
  kill(static_cast<pid_t>(user.Pid()), SIGKILL);
  user.Reap();
  EXPECT_FALSE(listed->Kill(inst.Loaded()));

  // The right one is ended.
  auto rec2 = TProcessInfo::Create(other.Pid(), 1);
  // The libm host does map libm.so.6, so this record passes every check and Kill ends it.
  EXPECT_TRUE(rec2->Kill(u"libm.so.6"));
  EXPECT_TRUE(Killed(other.Reap()));
}
