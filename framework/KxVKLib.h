// Password and PIN entry through the on-screen keyboard library, loaded by
// name for each request and freed at its end.
#pragma once

#include <cstdint>
#include <string>

// True when the library is loaded; loads it on first use: the copy next to
// the library that links this unit wins over one on the system search path.
bool LoadVKLibrary();
// Frees the library when loaded.
void UnloadVKLibrary();
// Full path of the loaded library; empty when none is loaded.
std::u16string GetVKLibraryPath();

// Asks the user for a password in the keyboard's window. 0 when the user
// entered one (then password holds it); otherwise the first non-zero
// result (the binding's codes of KxVKCnst.h or the library's own), and the
// password is left unchanged. maxLength -1 means no limit. Requests are
// serialised (the window is modal).
int32_t RequestPasswordVK(const std::u16string& caption, const std::u16string& prompt,
                          const std::u16string& hint, std::u16string& password,
                          int32_t maxLength, bool flag);

// RequestPasswordVK for the PIN of a key: caption "Password", prompt
// "Pin code for the key: " + key name, the hint on the system keyboard;
// maxLength -1 becomes 255.
int32_t RequestKeyPinVK(const std::u16string& keyName, std::u16string& pin, int32_t maxLength,
                        bool flag);
