// Host callback types shared by the engine object and the engines, and the
// tests that classify a public-key algorithm identifier.
#pragma once

#include <string_view>

// The host callback types (TPassRequestFunc, TPassRequestExFunc,
// TTMRequest, TTMRequestFunc, TDelKeyRequestFunc) are those of the public
// engine interface.
#include "cx_engine.h"

// Public-key algorithm identifiers (8-bit dotted OID text, exact comparison).
bool IsRSAAlgOID(std::string_view oid);
bool IsAlg5849OID(std::string_view oid);
bool IsGOST2001AlgOID(std::string_view oid);
bool IsGOST2012AlgOID(std::string_view oid);
