// Texts of the Message-PRO library codes and of the provider context's own.
#pragma once

#include <cstdint>
#include <string>

namespace mpro {
// The library code's text, or "Неизвестная ошибка <code>".
std::u16string LibraryErrorText(int32_t aCode);
// The context's own codes (-1 to -100; -2 followed by aLastError), else
// LibraryErrorText.
std::u16string ContextErrorText(int32_t aCode, const std::u16string& aLastError);
}  // namespace mpro
