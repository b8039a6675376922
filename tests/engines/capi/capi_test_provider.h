// The GOST provider the CryptoAPI engine's tests make their containers
// with, as the engine names it.
#pragma once

namespace capitest {

inline constexpr char16_t kCryptoProGost[] =
    u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

}  // namespace capitest
