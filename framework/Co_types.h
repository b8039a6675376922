// Host callback types shared by the engine object and the engines, and the
// tests that classify a public-key algorithm identifier.
#pragma once

#include <string_view>

#include "cx_callconv.h"

// Asks the host for a password; the host writes it as zero-terminated UTF-16
// into aBuff (room for aBuffSize characters). True when a password was given.
typedef CxBool32(CX_STDCALL* TPassRequestFunc)(char16_t* aBuff, int32_t aBuffSize);

// As TPassRequestFunc, and also tells the host the name of the key.
typedef CxBool32(CX_STDCALL* TPassRequestExFunc)(const char16_t* KeyName, char16_t* aBuff,
                                                 int32_t aBuffSize);

// Start and end of a request to the key device (32-bit enumeration).
enum TTMRequest : int32_t {
  StartTMRequest = 0,
  StopTMRequest = 1,
};

// Announces the start and the end of a request to the key device.
typedef int32_t(CX_STDCALL* TTMRequestFunc)(TTMRequest aRequestOperation);

// Asks the host to confirm the deletion of a key; 1 confirms.
typedef int32_t(CX_STDCALL* TDelKeyRequestFunc)(const char16_t* aKeyName, void* aData,
                                                int32_t aSize);

// Public-key algorithm identifiers (8-bit dotted OID text, exact comparison).
bool IsRSAAlgOID(std::string_view oid);
bool IsAlg5849OID(std::string_view oid);
bool IsGOST2001AlgOID(std::string_view oid);
bool IsGOST2012AlgOID(std::string_view oid);
