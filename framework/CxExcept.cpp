/*
 * Stores the message and a UTF-8 copy of it for what().
 */
#include "CxExcept.h"

#include <utility>

#include "platform/platform.h"

// FWhat is declared after FMessage, so it converts the moved-in message.
Exception::Exception(std::u16string message)
    : FMessage(std::move(message)), FWhat(plat::Utf16ToUtf8(FMessage)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return FWhat.c_str(); }
