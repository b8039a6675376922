// The content ciphers and key transports of enveloped messages and the
// ciphers of password-protected PKCS#12 bags, checked before libcrypto or
// its GOST engine reads their parameters. The engine's GOST 28147-89
// cipher takes parameters it cannot decode as decoded (a damaged
// parameter-set OID crashes the process), and its key transport asserts
// the lengths it assumes (a wrong one ends the process), so each reader of
// outside input asks here first and refuses what fails.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/types.h>

#include <cstddef>

namespace cx {

// Whether a content-encryption AlgorithmIdentifier (DER, exactly aSize
// bytes) names a cipher the stand-ins open with parameters of exactly the
// form that cipher takes:
//   GOST 28147-89   SEQUENCE { iv OCTET STRING (8), parameter set OID of
//                   the test set, CryptoPro A, B, C, D or TC26 Z }
//   Magma CTR-ACPKM, with OMAC or without
//                   SEQUENCE { ukm OCTET STRING (12) }
//   Kuznyechik CTR-ACPKM, with OMAC or without
//                   SEQUENCE { ukm OCTET STRING (16) }
//   DES, 3DES       iv OCTET STRING (8)
//   AES-128/192/256 (CBC) iv OCTET STRING (16)
//   RC2 (CBC)       SEQUENCE { version INTEGER, iv OCTET STRING (8) }
//   RC4             NULL, an empty OCTET STRING (the empty IV libcrypto
//                   writes) or none
// and nothing left over anywhere. Any other cipher is refused.
bool ContentCipherSound(const unsigned char* aDer, std::size_t aSize) noexcept;

// The same for an algorithm libcrypto has parsed.
bool ContentCipherSound(const X509_ALGOR* aAlgorithm) noexcept;

// Whether a KeyTransRecipientInfo (DER, exactly aSize bytes) whose
// key-encryption algorithm is a GOST one carries a key transport of
// exactly the form that algorithm names, every length in it included:
//   GOST R 34.10-2001 (and its DH form), GOST R 34.10-2012 256 and 512
//                   GostR3410-KeyTransport: SEQUENCE { SEQUENCE {
//                   encrypted key OCTET STRING (32), MAC OCTET STRING (4)
//                   }, [0] { key-wrap parameter set OID (as the content's
//                   GOST 28147-89 sets), [0] ephemeral key, UKM OCTET
//                   STRING (8) } }
//   Kuznyechik and Magma key export (KExp15)
//                   SEQUENCE { exported key OCTET STRING (48, Magma 40),
//                   ephemeral key, UKM OCTET STRING (32) }
// where the ephemeral key is a GOST SubjectPublicKeyInfo whose point has
// the size of its algorithm, and the key-encryption parameters are absent,
// NULL or the algorithm's OIDs. A recipient of another key-encryption
// algorithm passes: the GOST engine does not open it.
bool KeyTransportSound(const unsigned char* aRecipientInfo, std::size_t aSize) noexcept;

// Whether a KeyAgreeRecipientInfo (DER of the RecipientInfo, its [1] tag
// included, exactly aSize bytes) has a sound form: version, originator and
// key-encryption algorithm, and for the GOST key exports the algorithm's
// parameters, a UKM of 32 bytes, the originator's GOST public key and
// recipients' keys of the export's size. No stand-in makes key agreements
// or opens them (CmsEnvelope.h leaves them out); one of another form makes
// the envelope bad data.
bool KeyAgreementSound(const unsigned char* aRecipientInfo, std::size_t aSize) noexcept;

// Whether a content-encryption AlgorithmIdentifier that passes
// ContentCipherSound names a cipher with a MAC of its content (Magma and
// Kuznyechik CTR-ACPKM with OMAC), whose value an envelope carries in the
// unprotected attribute of OID kContentMacAttribute.
bool ContentCipherHasMac(const unsigned char* aDer, std::size_t aSize) noexcept;

// The content octets of the OID of that attribute, 1.2.643.7.1.0.6.1.1.
inline constexpr unsigned char kContentMacAttribute[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x00, 0x06, 0x01, 0x01};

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
