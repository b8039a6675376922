// Request signing (CryptSignAndEncodeCertificate), the hash of a public key
// info and the private key behind a certificate.
#include "capi_prelude.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capi_core.h"
#include "capi_encode.h"
#include "platform/platform.h"

namespace capi {
namespace {

// A signature algorithm a key may sign a request with: the OID asked for,
// the hash it names, the key families that sign it and the OID written.
struct TSignAlg {
  const char* Asked;
  ALG_ID Hash;
  TFamily Family;
  const char* Written;
};

// GOST R 34.11-94 with GOST R 34.10-94 ("1.2.643.2.2.4") is what callers ask
// for with a GOST R 34.10-2001 key: the request names the key's own
// algorithm so that verifiers accept it.
const TSignAlg kSignAlgs[] = {
    {"1.2.643.2.2.4", CALG_GR3411, TFamily::Gost2001, "1.2.643.2.2.3"},
    {"1.2.643.2.2.3", CALG_GR3411, TFamily::Gost2001, "1.2.643.2.2.3"},
    {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256, TFamily::Gost2012_256, "1.2.643.7.1.1.3.2"},
    {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512, TFamily::Gost2012_512, "1.2.643.7.1.1.3.3"},
    {"1.2.840.113549.1.1.4", CALG_MD5, TFamily::Rsa, "1.2.840.113549.1.1.4"},
    {"1.2.840.113549.1.1.5", CALG_SHA1, TFamily::Rsa, "1.2.840.113549.1.1.5"},
    {"1.3.14.3.2.29", CALG_SHA1, TFamily::Rsa, "1.2.840.113549.1.1.5"},
    {"1.2.840.113549.1.1.11", CALG_SHA_256, TFamily::Rsa, "1.2.840.113549.1.1.11"},
};

const TSignAlg& SignAlgFor(const char* oid, TFamily family) {
  Require(oid != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (const TSignAlg& a : kSignAlgs)
    if (std::strcmp(a.Asked, oid) == 0 && a.Family == family) return a;
  Fail(NTE_BAD_ALGID);
}

std::vector<BYTE> Digest(ALG_ID alg, const std::string& data) {
  THashState hash(alg);
  hash.Update(data.data(), data.size());
  return hash.Value();
}

}  // namespace
}  // namespace capi

using namespace capi;

CX_EXPORT BOOL CAPI_CALL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                                       DWORD dwKeySpec, DWORD dwCertEncodingType,
                                                       const char* lpszStructType, const void* pvStructInfo,
                                                       PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                                       const void* pvHashAuxInfo, BYTE* pbEncoded,
                                                       DWORD* pcbEncoded) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pvStructInfo != nullptr && pSignatureAlgorithm != nullptr && pcbEncoded != nullptr,
            CAPI_ERROR_INVALID_PARAMETER);
    // Requests are the only structures the library signs.
    Require(lpszStructType == X509_CERT_REQUEST_TO_BE_SIGNED, CRYPT_E_BAD_ENCODE);
    std::shared_ptr<TKeyPair> key = ProviderKey(hCryptProvOrNCryptKey, dwKeySpec);
    InitCrypto();
    const TSignAlg& alg = SignAlgFor(pSignatureAlgorithm->pszObjId, key->Family);
    const std::string tbs = RequestObjectEncoder(lpszStructType)(pvStructInfo);
    std::vector<BYTE> signature = SignHashValue(*key, alg.Hash, Digest(alg.Hash, tbs));
    // The signed structure carries the signature most significant byte first.
    std::reverse(signature.begin(), signature.end());
    const std::string der = EncodeSignedContent(tbs, alg.Written, signature);
    ReturnBytes(der.data(), der.size(), pbEncoded, pcbEncoded);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptHashPublicKeyInfo(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags,
                                                DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                                BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pInfo != nullptr && pcbComputedHash != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    InitCrypto();
    const std::vector<BYTE> value = Digest(Algid ? Algid : CALG_SHA1, EncodePublicKeyInfo(*pInfo));
    ReturnBytes(value.data(), value.size(), pbComputedHash, pcbComputedHash);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                                           HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                                           DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pCert != nullptr && phCryptProvOrNCryptKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phCryptProvOrNCryptKey = 0;
    // The key context of the certificate stays the certificate's own.
    CERT_KEY_CONTEXT keyContext{};
    DWORD size = sizeof keyContext;
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_CONTEXT_PROP_ID, &keyContext, &size) &&
        size >= sizeof keyContext) {
      *phCryptProvOrNCryptKey = keyContext.hCryptProv;
      if (pdwKeySpec) *pdwKeySpec = keyContext.dwKeySpec;
      if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = FALSE;
      return TRUE;
    }
    // Else the container its key link names, for the caller to release.
    size = 0;
    Require(CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size > 0,
            CRYPT_E_NO_KEY_PROPERTY);
    std::vector<BYTE> block(size);
    Require(CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size),
            CRYPT_E_NO_KEY_PROPERTY);
    const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    const DWORD acquireFlags = (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) ? CRYPT_SILENT : 0;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, link->pwszContainerName, link->pwszProvName, link->dwProvType, acquireFlags))
      Fail(plat::GetLastError());
    *phCryptProvOrNCryptKey = prov;
    if (pdwKeySpec) *pdwKeySpec = link->dwKeySpec;
    if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = TRUE;
    return TRUE;
  });
}
