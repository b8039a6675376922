// A fixture library that links the framework and asks for a password through
// it, so that "next to the calling library" and "the system search path" can
// be arranged per test: the tests copy it into a fresh folder.
#include <string>

#include "KxVKLib.h"
#include "cx_callconv.h"

CX_EXPORT int32_t CallRequestPasswordVK(const std::u16string* caption, const std::u16string* prompt,
                                        const std::u16string* hint, std::u16string* password,
                                        int32_t maxLength, bool flag) {
  return RequestPasswordVK(*caption, *prompt, *hint, *password, maxLength, flag);
}

CX_EXPORT int32_t CallRequestKeyPinVK(const std::u16string* keyName, std::u16string* pin,
                                      int32_t maxLength, bool flag) {
  return RequestKeyPinVK(*keyName, *pin, maxLength, flag);
}

// Which file LoadVKLibrary picks; the library is freed again.
CX_EXPORT void CallLoadedVKLibraryPath(std::u16string* path) {
  path->clear();
  if (LoadVKLibrary()) *path = GetVKLibraryPath();
  UnloadVKLibrary();
}
