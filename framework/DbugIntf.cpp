// Debug channel of this library: one host-supplied callback, handed on to
// the libraries this library loads. Each library that links the framework
// has its own copy of these globals.
#include "DbugIntf.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "CatchAll.h"
#include "ExitRelease.h"
#include "HostCallback.h"

namespace {

// A line logged is a use of the place: once the callback has been taken
// back, no thread that read it before enters it (HostCallback.h).
cx::THostCallback<TCryptDebugCallBackProc> gCallback;

// A module to which the callback has been handed, with the file name it had
// then, so that a module unloaded since can be recognised without touching
// its stale handle.
struct ListedModule {
  plat::HMODULE handle;
  std::u16string fileName;
};

// The module list. The lock only keeps the list itself consistent; it is
// never held while another library is called.
std::mutex gListLock;
std::vector<ListedModule>& ModuleList() {
  static std::vector<ListedModule> list;
  return list;
}

// Drops the modules that are no longer loaded (or whose handle now belongs
// to another load of the file). Caller holds gListLock.
void PruneUnloaded(std::vector<ListedModule>& list) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const ListedModule& m) {
                              return plat::GetLoadedModuleByPath(m.fileName) != m.handle;
                            }),
             list.end());
}

using TExportedSetter = void(CX_STDCALL*)(TCryptDebugCallBackProc);

TExportedSetter FindSetter(plat::HMODULE module) {
  uint32_t saved = plat::GetLastError();
  auto setter = reinterpret_cast<TExportedSetter>(
      plat::GetProcAddress(module, "SetCryptDebugCallBackProc"));
  plat::SetLastError(saved);  // a missing export is no error of the caller's
  return setter;
}

int ThisLibraryAnchor;

// One line to the callback in place, now.
void CX_STDCALL SendNow(const char16_t* aLine) {
  try {
    const cx::THostCallback<TCryptDebugCallBackProc>::TUse callback(gCallback);
    if (const TCryptDebugCallBackProc func = callback.Get()) CallHostCallbackAsIs([&] { func(aLine); });
  } CX_CATCH_ALL {
    // Logging never fails the operation that logged.
  }
}

}  // namespace

void SendDebugMessage(std::u16string_view text) {
  if (!gCallback.Peek() || !CxMayCallHost()) return;
  try {
    std::u16string line(text);  // zero-terminated copy, made before the use
    // Under an engine lock the line waits (with this library's way to the
    // host); otherwise the lines that waited go first.
    if (CxHoldDebugLine(&SendNow, line.c_str()) != 0) return;
    CxSendHeldDebugLines();
    SendNow(line.c_str());
  } CX_CATCH_ALL {
    // Logging never fails the operation that logged.
  }
}

void SendHeldDebugLines() {
  // CxSendHeldDebugLines looks at the thread's lock count itself (nothing
  // while it holds one): no second call into kernel32 to look first.
  try {
    CxSendHeldDebugLines();
  } CX_CATCH_ALL {
  }
}

void SendDebugMessage(std::string_view utf8Text) {
  if (!IsDebugCallbackSet()) return;
  try {
    SendDebugMessage(std::u16string_view(plat::Utf8ToUtf16(utf8Text)));
  } CX_CATCH_ALL {
  }
}

bool IsDebugCallbackSet() { return gCallback.Peek() != nullptr; }

TCryptDebugCallBackProc GetCryptDebugCallBackProc() { return gCallback.Peek(); }

std::u16string GetModuleFileNameStr(plat::HMODULE module) {
  try {
    return plat::GetModuleFileName(module);
  } CX_CATCH_ALL {
    return {};
  }
}

void SetCryptDebugCallBackProcImpl(TCryptDebugCallBackProc callback) {
  // The stop goes in after everything this library registered so far.
  if (callback) cx::ArmDebugCallbackStop();
  // Every library the callback is handed on to stores it before any of
  // them waits for the lines of the previous one: one wait for all.
  const cx::TCallbackChangeScope change;
  gCallback.Change(callback);
  SendDebugMessage(u"SetCryptDebugCallBackProc to : " +
                   GetModuleFileNameStr(plat::ModuleFromAddress(&ThisLibraryAnchor)));
  std::vector<ListedModule> modules;
  {
    std::lock_guard<std::mutex> lock(gListLock);
    PruneUnloaded(ModuleList());
    modules = ModuleList();
  }
  for (const ListedModule& m : modules) {
    SendDebugMessage(u"SetCryptDebugCallBackProcToLib to: " + GetModuleFileNameStr(m.handle));
    if (TExportedSetter setter = FindSetter(m.handle)) setter(callback);
  }
}

void SetCryptDebugCallBackProcToLib(plat::HMODULE module) {
  if (!module) return;
  {
    std::lock_guard<std::mutex> lock(gListLock);
    auto& list = ModuleList();
    PruneUnloaded(list);
    for (const ListedModule& m : list)
      if (m.handle == module) return;
  }
  std::u16string fileName = GetModuleFileNameStr(module);
  SendDebugMessage(u"SetCryptDebugCallBackProcToLib to: " + fileName);
  TExportedSetter setter = FindSetter(module);
  if (!setter) return;
  setter(GetCryptDebugCallBackProc());
  std::lock_guard<std::mutex> lock(gListLock);
  auto& list = ModuleList();
  if (std::none_of(list.begin(), list.end(),
                   [&](const ListedModule& m) { return m.handle == module; }))
    list.push_back({module, fileName});
}
