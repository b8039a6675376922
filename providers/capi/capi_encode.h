// The encoders of names, name values, extension lists, request contents and
// request extension values (capi_encode.cpp), for CryptEncodeObject and the
// request signing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capi_core.h"

namespace capi {

using TObjectEncoder = std::string (*)(const void*);
// The encoder of a structure type (a number or an OID text); nil when the
// type is none of the request encoders.
TObjectEncoder RequestObjectEncoder(const char* type);
// SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO.
std::string EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info);
// A key pair holding only the public key of a DER SubjectPublicKeyInfo
// (NTE_BAD_PUBLIC_KEY when unreadable, NTE_BAD_ALGID for another algorithm).
std::unique_ptr<TKeyPair> PublicKeyPair(const std::string& spki);
// A signed structure: the to-be-signed part, the algorithm (no parameters)
// and the signature bit string.
std::string EncodeSignedContent(const std::string& toBeSigned, const char* algOid, const std::vector<BYTE>& signature);

}  // namespace capi
