// The content ciphers of enveloped messages and password-protected PKCS#12
// bags, checked before libcrypto or its GOST engine reads their
// parameters. The engine's GOST 28147-89 cipher takes parameters it cannot
// decode as decoded (a damaged parameter-set OID crashes the process), so
// each reader of outside input asks here first and refuses what fails.
#pragma once

#include <openssl/cms.h>
#include <openssl/pkcs12.h>
#include <openssl/types.h>

#include <cstddef>

namespace cx {

// Whether a content-encryption AlgorithmIdentifier (DER, exactly aSize
// bytes) names a cipher the stand-ins open with parameters of exactly the
// form that cipher takes:
//   GOST 28147-89   SEQUENCE { iv OCTET STRING (8), parameter set OID of
//                   CryptoPro A, B, C, D or TC26 Z }
//   DES, 3DES       iv OCTET STRING (8)
//   AES-128/192/256 (CBC) iv OCTET STRING (16)
//   RC2 (CBC)       SEQUENCE { version INTEGER, iv OCTET STRING (8) }
//   RC4             NULL or none
// and nothing left over anywhere. Any other cipher is refused.
bool ContentCipherSound(const unsigned char* aDer, std::size_t aSize) noexcept;

// The same for an algorithm libcrypto has parsed.
bool ContentCipherSound(const X509_ALGOR* aAlgorithm) noexcept;

// Whether an enveloped CMS message's content-encryption algorithm passes
// ContentCipherSound; false for a message that is not enveloped data.
bool EnvelopeCipherSound(CMS_ContentInfo* aEnvelope) noexcept;

// Whether every password-protected part of a PKCS#12 file (its encrypted
// safe contents and its shrouded key bags, nested bags included) uses a
// password-based scheme that EncryptionSchemeSound accepts. Without a
// password the bags inside encrypted safe contents stay unread (only the
// scheme that protects them is checked); with one (UTF-8, as PKCS12_parse
// takes it: an empty one stands for none when the MAC says so) they are
// opened after that check and checked too. A file whose parts cannot be
// read or opened fails.
bool Pkcs12CiphersSound(PKCS12* aFile) noexcept;
bool Pkcs12CiphersSound(PKCS12* aFile, const char* aPassword) noexcept;

// Whether a password-based encryption scheme (the algorithm of an
// encrypted PKCS#8 key or a PKCS#12 part) leaves nothing unchecked to the
// GOST engine: PBES2 with a content cipher that passes ContentCipherSound,
// or a scheme of PKCS#12 or PKCS#5 v1.5, which libcrypto carries out
// itself without handing the cipher any parameters.
bool EncryptionSchemeSound(const X509_ALGOR* aScheme) noexcept;

// Whether the encrypted PKCS#8 key of a PEM text ("ENCRYPTED PRIVATE KEY")
// passes EncryptionSchemeSound; true when the text has no such block
// (libcrypto then decrypts nothing with parameters from the text).
bool PemKeyCipherSound(const void* aPem, std::size_t aSize) noexcept;

}  // namespace cx
