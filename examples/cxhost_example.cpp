// Example host: sets a debug callback that prints every line, names a
// process root in a temporary folder, and loads and frees libraries through
// the logged loader.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CxExcept.h"
#include "DbugIntf.h"
#include "KxSysTools.h"

namespace fs = std::filesystem;

namespace {

void CX_STDCALL PrintLine(const char16_t* text) {
  std::printf("  | %s\n", plat::Utf16ToUtf8(text).c_str());
}

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

void LoadCallFree(const std::u16string& name) {
  std::printf("\nLoading %s\n", plat::Utf16ToUtf8(name).c_str());
  plat::HMODULE h = CxhubLoadLibrary(name);
  if (!h) {
    std::printf("-> not loaded: %s\n", plat::Utf16ToUtf8(GetLastErrorText()).c_str());
    return;
  }
  if (auto greet = reinterpret_cast<void(CX_STDCALL*)()>(plat::GetProcAddress(h, "ExampleGreeting")))
    greet();
  std::printf("Freeing it\n");
  CxhubFreeLibrary(h);
  std::printf("-> %s\n", h ? "still loaded" : "unloaded");
}

}  // namespace

int main() {
  std::printf("Debug callback set\n");
  SetCryptDebugCallBackProcImpl(PrintLine);

  std::string tmpl = (fs::temp_directory_path() / "cxhost_example.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  int rc = 0;
  try {
    SetGlobalRootPath(U16(root.string()));
    std::printf("\nProcess root: %s\n", plat::Utf16ToUtf8(GetGlobalRootPath()).c_str());
    std::printf("Path: %s\n", plat::Utf16ToUtf8(plat::GetEnvironmentVariable(u"Path")).c_str());
    try {
      SetGlobalRootPath(u"/another/root");
    } catch (const Exception& e) {
      std::printf("A second root is refused: %s\n", e.what());
    }

    // Next to the host; then a copy under the root's SYSTEM folder; then
    // one that exists nowhere.
    const fs::path bin = fs::path(plat::Utf16ToUtf8(plat::GetExecutablePath())).parent_path();
    fs::create_directories(root / "SYSTEM");
    fs::copy_file(bin / "cxexample_plugin.so", root / "SYSTEM" / "cxexample_rooted.so");
    LoadCallFree(u"cxexample_plugin.dll");
    LoadCallFree(u"cxexample_rooted.dll");
    LoadCallFree(u"cxexample_missing.dll");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    rc = 1;
  }
  SetCryptDebugCallBackProcImpl(nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
