// CMS helpers shared by the signed-message calls (capi_msg.cpp), the
// envelopes (capi_envelope.cpp) and the low-level message decoder
// (capi_msgdecode.cpp): OpenSSL objects owned by smart pointers, the key behind
// a certificate, the check of one signer and the digests of a detached
// content taken as it arrives.
#pragma once

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capi_core.h"

// The record-type names of the platform header that are OpenSSL types here.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace capi {

using TCmsPtr = std::unique_ptr<CMS_ContentInfo, TOsslFree<CMS_ContentInfo_free>>;
using TX509Ptr = std::unique_ptr<X509, TOsslFree<X509_free>>;
using TBioPtr = std::unique_ptr<BIO, TOsslFree<BIO_free_all>>;

// A CMS ContentInfo from DER (CRYPT_E_ASN1_BADTAG when it is none).
TCmsPtr ParseCms(const BYTE* der, DWORD len);
// Appends a byte run to the inputs of a call kept with its result (the
// signature or envelope made by a length query for the call that follows):
// its length, then the bytes, so that no two different calls give the same
// text.
inline void AppendBytes(std::string& out, const void* data, size_t size) {
  const uint64_t n = size;
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  if (size) out.append(static_cast<const char*>(data), size);
}
// The DER of a CMS ContentInfo.
std::string CmsDer(CMS_ContentInfo* cms);
// A certificate context's certificate as an OpenSSL object.
TX509Ptr CertX509(PCCERT_CONTEXT cert);
// A certificate that carries only the issuer, serial number and public key
// of a CERT_INFO: enough to find and check the signer it names.
TX509Ptr X509FromCertInfo(const CERT_INFO& info);
// The key pair a certificate context points to: its key context
// (CERT_KEY_CONTEXT_PROP_ID), else its key link (CERT_KEY_PROV_INFO_PROP_ID);
// CRYPT_E_NO_KEY_PROPERTY without either.
std::shared_ptr<TKeyPair> CertificateKey(PCCERT_CONTEXT cert);
// Checks one signer's signature with the certificate's public key: the
// signed attributes (when there are any) and the digest of the content,
// which is the message's own or, for a detached signature, `content`.
// NTE_BAD_SIGNATURE when the signature does not hold, CRYPT_E_HASH_VALUE
// when the content's digest differs.
void VerifySignerInfo(CMS_ContentInfo* cms, CMS_SignerInfo* si, X509* cert, const std::string_view* content);

// The digests of a detached content taken piece by piece as it arrives, so
// that a signer of the message is checked without a copy of the content:
// GOST R 34.11-94 with the project's own hash for the signers that use it,
// OpenSSL's digests of the message for the others. The message outlives it.
class TContentDigests {
 public:
  explicit TContentDigests(CMS_ContentInfo* cms);
  ~TContentDigests();
  TContentDigests(const TContentDigests&) = delete;
  TContentDigests& operator=(const TContentDigests&) = delete;
  void Update(const BYTE* data, size_t size);
  // Checks signer si of the message over the content taken so far, as
  // VerifySignerInfo does over the whole content, with the same results.
  void Verify(CMS_SignerInfo* si, X509* cert);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

}  // namespace capi
