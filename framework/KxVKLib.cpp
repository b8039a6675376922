// Binding of the on-screen keyboard library for password entry.
#include "KxVKLib.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "KxStrings.h"
#include "KxVKCnst.h"
#include "SecureWipe.h"
#include "platform/platform.h"

namespace {

// One request at a time: a request loads the library, shows the modal
// window and frees the library again; the lock also guards the handle.
std::recursive_mutex gVKLock;
plat::HMODULE gVKModule = nullptr;
std::u16string gVKPath;

int gAnchor;  // an address inside the library that links this unit

template <typename F>
F Find(const char* name) {
  uint32_t saved = plat::GetLastError();
  auto f = reinterpret_cast<F>(plat::GetProcAddress(gVKModule, name));
  plat::SetLastError(saved);
  return f;
}

// Frees the library when the library that links this unit unloads.
struct UnloadAtExit {
  ~UnloadAtExit() { UnloadVKLibrary(); }
} gUnloadAtExit;

}  // namespace

bool LoadVKLibrary() {
  std::lock_guard<std::recursive_mutex> guard(gVKLock);
  if (gVKModule) return true;
  std::u16string own = plat::GetModuleFileName(plat::ModuleFromAddress(&gAnchor));
  size_t slash = own.find_last_of(u"/\\");
  if (slash != std::u16string::npos) {
    std::u16string nearSelf = own.substr(0, slash + 1) + KxVKLibName;
    gVKModule = plat::LoadLibrary(nearSelf);
  }
  if (!gVKModule) gVKModule = plat::LoadLibrary(KxVKLibName);
  if (gVKModule) gVKPath = plat::GetModuleFileName(gVKModule);
  return gVKModule != nullptr;
}

void UnloadVKLibrary() {
  std::lock_guard<std::recursive_mutex> guard(gVKLock);
  if (gVKModule) plat::FreeLibrary(gVKModule);
  gVKModule = nullptr;
  gVKPath.clear();
}

std::u16string GetVKLibraryPath() {
  std::lock_guard<std::recursive_mutex> guard(gVKLock);
  return gVKPath;
}

int32_t RequestPasswordVK(const std::u16string& caption, const std::u16string& prompt,
                          const std::u16string& hint, std::u16string& password,
                          int32_t maxLength, bool flag) {
  std::lock_guard<std::recursive_mutex> guard(gVKLock);
  if (!LoadVKLibrary()) return VK_ERROR_LOAD_LIBRARY;

  // Without "NewForm" there is no form to work on: no other function is
  // called with a made-up handle.
  auto newForm = Find<TVKNewForm>("NewForm");
  if (!newForm) {
    UnloadVKLibrary();
    return VK_ERROR_NO_FUNCTION;
  }
  const int32_t form = newForm();

  int32_t r = 0;
  auto setParam = Find<TVKSetParamData>("SetParamData");
  auto set = [&](int32_t id, int32_t value, const char16_t* name, const char16_t* text) {
    if (r != 0) return;
    r = setParam ? setParam(form, id, value, name, text) : VK_ERROR_NO_SET_PARAM_DATA;
  };
  const std::u16string flagText = BoolToText(flag);
  set(VK_PARAM_INPUT_FIELD, 1, KxVKPassFieldName, prompt.c_str());
  if (maxLength != -1) set(VK_PARAM_MAX_LENGTH, maxLength, KxVKPassFieldName, nullptr);
  set(VK_PARAM_FLAG, 0, nullptr, flagText.c_str());
  set(VK_PARAM_CAPTION, 0, nullptr, caption.c_str());
  set(VK_PARAM_HINT, 0, nullptr, hint.c_str());

  if (r == 0) {
    auto show = Find<TVKShow>("Show");
    r = show ? show(form) : VK_ERROR_NO_SHOW;
  }

  // The entered text stays in this buffer until the form is closed; it is
  // wiped on every way out (also by its allocator).
  std::vector<char16_t, TWipingAllocator<char16_t>> entered;
  int32_t enteredLength = 0;
  if (r == 0) {
    auto getInput = Find<TVKGetInputValue>("GetInputValue");
    if (!getInput) {
      r = VK_ERROR_NO_FUNCTION;
    } else {
      int32_t length = 0;
      r = getInput(form, KxVKPassFieldName, nullptr, &length);
      if (r == 0) {
        length = std::max<int32_t>(length, 0);
        // One character more than asked for, so that a library that ends
        // the text with a zero stays inside the buffer.
        entered.assign(static_cast<size_t>(length) + 1, u'\0');
        int32_t filled = length;
        r = getInput(form, KxVKPassFieldName, entered.data(), &filled);
        enteredLength = std::clamp<int32_t>(filled, 0, length);
      }
    }
  }

  auto close = Find<TVKClose>("Close");
  if (close)
    close(form);
  else if (r == 0)
    r = VK_ERROR_NO_FUNCTION;
  UnloadVKLibrary();

  if (r == 0) {
    SecureClear(password);
    password.assign(entered.data(), static_cast<size_t>(enteredLength));
  }
  SecureZero(entered.data(), entered.size() * sizeof(char16_t));
  return r;
}

int32_t RequestKeyPinVK(const std::u16string& keyName, std::u16string& pin, int32_t maxLength,
                        bool flag) {
  return RequestPasswordVK(u"Password", u"Pin code for the key: " + keyName,
                           u"You may use system keyboard, but it is not recommended...", pin,
                           maxLength == -1 ? 255 : maxLength, flag);
}
