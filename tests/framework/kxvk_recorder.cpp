// A fixture keyboard library that records every call, for the tests of the
// password entry binding. Each line of the log file CX_TEST_KXVK_LOG starts
// with the library's own path, so that a test sees which copy was loaded.
//   CX_TEST_KXVK_SHOW        result of Show (default 0)
//   CX_TEST_KXVK_TEXT        the entered text (UTF-8)
//   CX_TEST_KXVK_PARAM_FAIL  a parameter id whose SetParamData gives 7
// Variants without one of the functions are built with CX_KXVK_NO_<NAME>.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KxVKCnst.h"
#include "platform/platform.h"

namespace {

int gAnchor;

std::string OwnPath() {
  Dl_info info{};
  return dladdr(&gAnchor, &info) && info.dli_fname ? info.dli_fname : "?";
}

std::string Text(const char16_t* s) { return s ? "\"" + plat::Utf16ToUtf8(s) + "\"" : "nil"; }

void Note(const std::string& line) {
  const char* path = std::getenv("CX_TEST_KXVK_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s|%s\n", OwnPath().c_str(), line.c_str());
    std::fclose(f);
  }
}

int32_t EnvInt(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<int32_t>(std::strtol(v, nullptr, 0)) : fallback;
}

[[maybe_unused]] std::u16string Entered() {
  const char* v = std::getenv("CX_TEST_KXVK_TEXT");
  return plat::Utf8ToUtf16(v ? v : "");
}

}  // namespace

#ifndef CX_KXVK_NO_NEWFORM
CX_EXPORT int32_t CX_STDCALL NewForm() {
  Note("NewForm");
  return 4711;
}
#endif

#ifndef CX_KXVK_NO_SETPARAMDATA
CX_EXPORT int32_t CX_STDCALL SetParamData(int32_t form, int32_t id, int32_t value,
                                          const char16_t* name, const char16_t* text) {
  Note("SetParamData " + std::to_string(form) + " " + std::to_string(id) + " " +
       std::to_string(value) + " " + Text(name) + " " + Text(text));
  return id == EnvInt("CX_TEST_KXVK_PARAM_FAIL", -1) ? 7 : 0;
}
#endif

#ifndef CX_KXVK_NO_SHOW
CX_EXPORT int32_t CX_STDCALL Show(int32_t form) {
  Note("Show " + std::to_string(form));
  return EnvInt("CX_TEST_KXVK_SHOW", 0);
}
#endif

#ifndef CX_KXVK_NO_GETINPUTVALUE
CX_EXPORT int32_t CX_STDCALL GetInputValue(int32_t form, const char16_t* field, char16_t* buffer,
                                           int32_t* length) {
  Note("GetInputValue " + std::to_string(form) + " " + Text(field) + " " +
       (buffer ? "buffer" : "nil") + " " + std::to_string(*length));
  std::u16string text = Entered();
  if (buffer) {
    if (*length < static_cast<int32_t>(text.size())) return 5;
    text.copy(buffer, text.size());  // exactly the length, no terminator
  }
  *length = static_cast<int32_t>(text.size());
  return 0;
}
#endif

#ifndef CX_KXVK_NO_CLOSE
CX_EXPORT void CX_STDCALL Close(int32_t form) { Note("Close " + std::to_string(form)); }
#endif
