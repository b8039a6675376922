// Tokens of the stand-in: an INI file named by CX_MESPRO_TOKENS, one section
// per token root ("ETOKEN2:\", "PKCS113:\RTPKCS11ECP\", compared without
// case) with the keys dir (the token's folder), name, serial, reader and
// pin_sha256 (hex SHA-256 of the PIN; none: no PIN).
#pragma once

#include <string>

namespace mespro {

struct TokenInfo {
  std::string root;  // the section name, as written
  std::string dir, name, serial, reader, pinSha256;
};

// The token whose root begins the path (without case); false when none.
// Whether a token's root is the type word (without case), the slot number
// and ":".
bool TokenInSlot(const std::string& typeWord, int slot);
bool FindToken(const std::u16string& path, TokenInfo& token, std::u16string& rest);
// The native path of a token path: the rest resolved below the token's
// folder, each component matched without case.
std::string TokenNativePath(const TokenInfo& token, const std::u16string& rest);
// Logs in to a token that wants a PIN (asking the token callback) unless
// logged in already; fails with 169 for a refused or wrong PIN.
void EnsureTokenLogin(const TokenInfo& token, const std::string& path);
bool TokenLoggedIn(const TokenInfo& token);
void TokenLogout(const TokenInfo& token);

}  // namespace mespro
