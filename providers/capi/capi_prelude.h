// Included first by every source of the CryptoAPI stand-in's libraries.
//
// capi_api.h names three record types of CryptEncodeObject/CryptDecodeObject
// X509_NAME, X509_EXTENSIONS and PKCS7_SIGNER_INFO, as macros: OpenSSL's
// declarations of its types of the same names, read after them, no longer
// compile. Here every OpenSSL header the stand-in uses is read before the
// CryptoAPI declarations, and the three names are then left to OpenSSL: the
// sources name those record types CAPI_STRUCT_TYPE(n). So every source sees
// the same declarations whichever sources precede it in a unity batch.
#pragma once

// The engine and low-level key calls the stand-in makes are deprecated in
// OpenSSL 3; their declarations are read once here for all the sources.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "capi_core.h"

#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
