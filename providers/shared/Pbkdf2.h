// PBKDF2 with HMAC-SHA-256 (RFC 8018, section 5.2) for the stand-in
// libraries that seal keys under a password or a PIN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cx {

// Writes outSize bytes of PBKDF2-HMAC-SHA-256 of the password and the salt
// with the given number of iterations (at least 1) into out. The same
// bytes as OpenSSL's PKCS5_PBKDF2_HMAC with EVP_sha256(), made without a
// heap allocation per iteration: the HMAC's inner and outer hash states are
// worked out once, and each iteration runs SHA-256's block function twice
// from them on one ready-padded block, where OpenSSL's digest contexts
// allocate on every copy and pad every message again. false for an
// iteration count of 0.
bool Pbkdf2HmacSha256(const void* password, std::size_t passwordSize, const unsigned char* salt,
                      std::size_t saltSize, std::uint32_t iterations, unsigned char* out,
                      std::size_t outSize) noexcept;

}  // namespace cx
