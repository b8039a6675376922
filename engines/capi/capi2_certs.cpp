// The wrapper's certificate primitives: contexts from DER or PEM/Base64,
// UIDs from serials and subject attributes, PEM texts, DER copies and
// names as text.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "CrlFacts.h"
#include "DbugIntf.h"
#include "DerReader.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "capi2_h.h"
#include "platform/platform.h"

namespace capi {

namespace {



// "-----BEGIN <label>-----" CR LF, the Base64 in lines of 76 characters
// separated by CR LF, CR LF, "-----END <label>-----" and a zero byte.
std::string ToPEM(const BYTE* aData, DWORD aLength, const char* aLabel) {
  std::string text = std::string("-----BEGIN ") + aLabel + "-----\r\n" +
                     TCryptoAPI20_DLL::Base64In76Lines(aData, aLength);
  text += std::string("\r\n-----END ") + aLabel + "-----";
  text.push_back('\0');
  return text;
}

}  // namespace

std::string TCryptoAPI20_DLL::Base64In76Lines(const BYTE* aData, DWORD aLength) {
  const std::string body = EncodeBufferToString(aData, int32_t(aLength));
  std::string text;
  for (size_t at = 0; at < body.size(); at += 76) {
    if (at) text += "\r\n";
    text += body.substr(at, 76);
  }
  return text;
}

int32_t TCryptoAPI20_DLL::FCreateCertContextByBuffer(const void* aBuffer, int32_t aLength,
                                                     PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  if (!aBuffer || aLength <= 0) return CX_CAPI_READ_CERT_FAILED;
  aCert = FCrypt32.FCertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 static_cast<const BYTE*>(aBuffer), DWORD(aLength));
  if (aCert) return 0;
  LogLastError(u"FCreateCertContextByBuffer - UserCert = Nil");
  const int32_t result = FCreateCertContextByBase64Buffer(aBuffer, aLength, aCert);
  SendDebugMessage(u"FCreateCertContextByBuffer - FCreateCertContextByBase64Buffer Result=" + Dec(result));
  return result;
}

int32_t TCryptoAPI20_DLL::FCreateCertContextByBase64Buffer(const void* aBuffer, int32_t aLength,
                                                           PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  uint8_t* der = nullptr;
  int32_t derLength = 0;
  if (!DecodePEMBlock(aBuffer, aLength, der, derLength) || !der || derLength <= 0) {
    std::free(der);
    SendDebugMessage(u"FCreateCertContextByBase64Buffer - Error decode buffer");
    return CX_CAPI_READ_CERT_FAILED;
  }
  aCert = FCrypt32.FCertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, DWORD(derLength));
  std::free(der);
  if (!aCert) return LogLastError(u"FCreateCertContextByBase64Buffer - CertCreateCertificateContext = Nil");
  return 0;
}

std::u16string TCryptoAPI20_DLL::GetUIDFromName(const CERT_NAME_BLOB& aName, const std::u16string& aLocation) {
  DWORD size = 0;
  if (!FCrypt32.FCryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_UNICODE_NAME, aName.pbData,
                                   aName.cbData, 0, nullptr, &size) ||
      size == 0)
    return {};
  std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1);
  if (!FCrypt32.FCryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_UNICODE_NAME, aName.pbData,
                                   aName.cbData, 0, buffer.data(), &size))
    return {};
  const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
  const std::string oid = plat::Utf16ToUtf8(aLocation);
  std::u16string uid;
  for (DWORD i = 0; i < info->cRDN; ++i)
    for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = info->rgRDN[i].rgRDNAttr[j];
      if (attr.pszObjId && oid == attr.pszObjId)
        uid.assign(reinterpret_cast<const char16_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(char16_t));
    }
  return uid;
}

std::u16string TCryptoAPI20_DLL::GetUIDFromCertInfo(const CERT_INFO& aInfo, const std::u16string& aLocation) {
  if (IsSerialLocation(aLocation))
    return ReversedBufferToHexStr(aInfo.SerialNumber.pbData, int32_t(aInfo.SerialNumber.cbData));
  return GetUIDFromName(aInfo.Subject, aLocation);
}

std::u16string TCryptoAPI20_DLL::GetUIDFromCertContext(PCCERT_CONTEXT aCert, const std::u16string& aLocation) {
  if (!aCert || !aCert->pCertInfo) return {};
  return GetUIDFromCertInfo(*aCert->pCertInfo, aLocation);
}

int32_t TCryptoAPI20_DLL::GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize,
                                               const char16_t* aUIDLocation, std::u16string& UID) {
  PCCERT_CONTEXT cert = nullptr;
  const int32_t result = FCreateCertContextByBuffer(aCertBuf, aCertSize, cert);
  if (result != 0) {
    UID.clear();
    return result;
  }
  // Only a failure of the look-up itself counts, not the DER attempt
  // before a PEM text.
  plat::SetLastError(0);
  UID = GetUIDFromCertContext(cert, aUIDLocation ? aUIDLocation : u"");
  FCrypt32.FCertFreeCertificateContext(cert);
  if (!UID.empty()) return 0;
  const int32_t code = int32_t(plat::GetLastError());
  return code != 0 ? LogLastError(u"GetUIDFromCertBuffer") : CX_CAPI_UID_NOT_IN_CERT;
}

std::string TCryptoAPI20_DLL::CertificateToPEM(PCCERT_CONTEXT aCert) {
  return ToPEM(aCert->pbCertEncoded, aCert->cbCertEncoded, "CERTIFICATE");
}

std::string TCryptoAPI20_DLL::CRLToPEM(PCCRL_CONTEXT aCrl) {
  return ToPEM(aCrl->pbCrlEncoded, aCrl->cbCrlEncoded, "X509 CRL");
}

int32_t TCryptoAPI20_DLL::GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize,
                                                    void* DerBuffer, int32_t& DerBufferSize) {
  PCCERT_CONTEXT cert = nullptr;
  const int32_t result = FCreateCertContextByBuffer(CertBuffer, CertBufferSize, cert);
  if (result != 0) return result;
  const int32_t length = int32_t(cert->cbCertEncoded);
  int32_t code = 0;
  if (!DerBuffer) {
    DerBufferSize = length;
  } else if (DerBufferSize < length) {
    DerBufferSize = length;
    code = CX_CAPI_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(DerBuffer, cert->pbCertEncoded, size_t(length));
    DerBufferSize = length;
  }
  FCrypt32.FCertFreeCertificateContext(cert);
  return code;
}

int32_t TCryptoAPI20_DLL::NameToText(const char* aWho, bool aIssuer, uint32_t dwStrType, const void* CertBuffer,
                                     uint32_t CertBufferSize, char16_t* aData, int32_t& aDataSize) {
  const std::u16string who = plat::Utf8ToUtf16(aWho);
  if (!FCrypt32.FCertNameToStrW) return CX_CAPI_ENTRY_POINTS_MISSING;
  PCCERT_CONTEXT cert = nullptr;
  const int32_t result = FCreateCertContextByBuffer(CertBuffer, int32_t(CertBufferSize), cert);
  SendDebugMessage(who + u" - FCreateCertContextByBuffer Result=" + Dec(result));
  if (result != 0) return result;
  CERT_NAME_BLOB name = aIssuer ? cert->pCertInfo->Issuer : cert->pCertInfo->Subject;
  // The whole text first, so that a short capacity is answered with the
  // count it needs.
  const DWORD count = FCrypt32.FCertNameToStrW(X509_ASN_ENCODING, &name, dwStrType, nullptr, 0);
  std::u16string text(count, u'\0');
  if (count) FCrypt32.FCertNameToStrW(X509_ASN_ENCODING, &name, dwStrType, text.data(), count);
  FCrypt32.FCertFreeCertificateContext(cert);
  SendDebugMessage(who + u" - DataSize=" + Dec(count));
  if (!aData) {
    aDataSize = int32_t(count);
    return 0;
  }
  if (aDataSize < int32_t(count)) {
    aDataSize = int32_t(count);
    return CX_CAPI_BUFFER_TOO_SMALL;
  }
  std::memcpy(aData, text.data(), count * sizeof(char16_t));
  aDataSize = int32_t(count);
  SendDebugMessage(who + u" - Data=" + text.substr(0, count ? count - 1 : 0));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertName(uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize,
                                      char16_t* aData, int32_t& aDataSize) {
  return NameToText("GetCertName", false, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

int32_t TCryptoAPI20_DLL::GetCertIssuerName(uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize,
                                            char16_t* aData, int32_t& aDataSize) {
  return NameToText("GetCertIssuerName", true, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

namespace {

// The whole file, with the room GetFileBufferSize gives; false when it
// cannot be read.
bool ReadWholeFile(const std::u16string& aFileName, std::vector<uint8_t>& aBytes) {
  int32_t size = GetFileBufferSize(aFileName);
  if (size <= 0) return false;
  aBytes.assign(size_t(size), 0);
  if (!ReadFileToBuffer(aFileName, aBytes.data(), size)) return false;
  aBytes.resize(size_t(size));
  return true;
}

}  // namespace

int32_t TCryptoAPI20_DLL::LoadCertificateFromFile(const std::u16string& aFileName, PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(aFileName, bytes)) return CX_CAPI_READ_CERT_FAILED;
  return FCreateCertContextByBuffer(bytes.data(), int32_t(bytes.size()), aCert);
}

namespace {

// Whether the bytes are one whole DER SEQUENCE with more bytes after it:
// decoded text holds exactly one CRL. (Bytes that are no element at all
// are left to the decoder, which names their fault.)
bool BytesAfterOneElement(const uint8_t* aBytes, size_t aSize) {
  cx::TDerElement whole;
  return aSize > 0 && aBytes[0] == 0x30 &&
         cx::ReadDerElement(aBytes, 0, aSize, whole, cx::TDerLengths::Definite) && whole.End() < aSize;
}

}  // namespace

int32_t TCryptoAPI20_DLL::LoadCRLFromFile(const std::u16string& aFileName, PCCRL_CONTEXT& aCrl) {
  aCrl = nullptr;
  // A regular file of at most cx::kMaxNamedInputSize bytes, as the CRL
  // folder's reader reads one: a larger file holds no CRL to take in.
  std::string bytes;
  const int error = cx::ReadRegularFile(plat::ToNativePath(aFileName), bytes, cx::kMaxNamedInputSize);
  if (error == EFBIG) return CX_CAPI_CRL_FILE_OPERATION;
  if (error != 0 || bytes.empty()) return CX_CAPI_READ_CERT_FAILED;
  return CreateOneCRLContext(bytes.data(), int32_t(bytes.size()), aCrl);
}

int32_t TCryptoAPI20_DLL::CreateCRLContexts(const void* aBuffer, size_t aLength, std::vector<PCCRL_CONTEXT>& aCrls) {
  aCrls.clear();
  if (!aBuffer || aLength == 0 || aLength > size_t(INT32_MAX)) return CX_CAPI_CRL_FILE_OPERATION;
  const auto* bytes = static_cast<const uint8_t*>(aBuffer);
  // Each CRL is its own DER, as the framework reads the file (CrlFacts.h):
  // the very bytes whose signature is checked and whose dates count.
  std::vector<std::vector<uint8_t>> ders;
  if (cx::ReadCrls(std::string_view(static_cast<const char*>(aBuffer), aLength), ders)) {
    for (const std::vector<uint8_t>& der : ders) {
      // An element that is no CRL (a certificate among DER CRLs) is none of
      // the file's CRLs; the others stay.
      if (PCCRL_CONTEXT crl = FCrypt32.FCertCreateCRLContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                             DWORD(der.size())))
        aCrls.push_back(crl);
    }
    return aCrls.empty() ? CX_CAPI_CRL_FILE_OPERATION : 0;
  }
  // DER that does not read so (cut short, other bytes after it) holds no
  // CRL; text may still be bare Base64 of one.
  if (bytes[0] == 0x30) return CX_CAPI_CRL_FILE_OPERATION;
  PCCRL_CONTEXT crl = nullptr;
  if (const int32_t result = FCreateCRLContextByBase64Buffer(aBuffer, int32_t(aLength), crl)) return result;
  aCrls.push_back(crl);
  return 0;
}

int32_t TCryptoAPI20_DLL::CreateOneCRLContext(const void* aBuffer, int32_t aLength, PCCRL_CONTEXT& aCrl) {
  aCrl = nullptr;
  if (!aBuffer || aLength <= 0) return CX_CAPI_CRL_FILE_OPERATION;
  std::vector<PCCRL_CONTEXT> crls;
  if (const int32_t result = CreateCRLContexts(aBuffer, size_t(aLength), crls)) return result;
  // One CRL, or copies of the very same bytes (a file delivered twice into
  // one); a file of different CRLs is no CRL to take in, whichever it is.
  bool one = true;
  for (PCCRL_CONTEXT crl : crls)
    one = one && crl->cbCrlEncoded == crls.front()->cbCrlEncoded &&
          std::memcmp(crl->pbCrlEncoded, crls.front()->pbCrlEncoded, crl->cbCrlEncoded) == 0;
  for (size_t i = 1; i < crls.size(); ++i) FCrypt32.FCertFreeCRLContext(crls[i]);
  if (!one) {
    FCrypt32.FCertFreeCRLContext(crls.front());
    return CX_CAPI_CRL_FILE_OPERATION;
  }
  aCrl = crls.front();
  return 0;
}

int32_t TCryptoAPI20_DLL::FCreateCRLContextByBase64Buffer(const void* aBuffer, int32_t aLength,
                                                          PCCRL_CONTEXT& aCrl) {
  aCrl = nullptr;
  // Text of two CRL blocks holds two CRLs: no CRL.
  static constexpr std::string_view kCrlBlock = "-----BEGIN X509 CRL-----";
  if (aBuffer && aLength > 0) {
    const std::string_view text(static_cast<const char*>(aBuffer), size_t(aLength));
    const size_t first = text.find(kCrlBlock);
    if (first != std::string_view::npos && text.find(kCrlBlock, first + 1) != std::string_view::npos)
      return CX_CAPI_CRL_FILE_OPERATION;
  }
  uint8_t* der = nullptr;
  int32_t derLength = 0;
  if (!DecodePEMBlock(aBuffer, aLength, der, derLength) || !der || derLength <= 0 ||
      BytesAfterOneElement(der, size_t(derLength))) {
    std::free(der);
    return CX_CAPI_CRL_FILE_OPERATION;
  }
  aCrl = FCrypt32.FCertCreateCRLContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, DWORD(derLength));
  std::free(der);
  // Text whose decoded bytes are no CRL (a block cut short among them) is
  // an unreadable CRL file; the platform's own code goes to the log only.
  if (!aCrl) {
    LogLastError(u"FCreateCRLContextByBase64Buffer - FCertCreateCRLContext");
    return CX_CAPI_CRL_FILE_OPERATION;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::FGetCRLIssuer(const std::u16string& aCRLFile, void* aIssuerBlob,
                                        uint32_t& aIssuerBlobSize) {
  PCCRL_CONTEXT crl = nullptr;
  const int32_t result = LoadCRLFromFile(aCRLFile, crl);
  if (result != 0) return result;
  const CERT_NAME_BLOB& issuer = crl->pCrlInfo->Issuer;
  int32_t code = 0;
  if (aIssuerBlobSize < issuer.cbData) {
    aIssuerBlobSize = issuer.cbData;
    if (aIssuerBlob) code = CX_CAPI_BUFFER_TOO_SMALL;
  } else {
    aIssuerBlobSize = issuer.cbData;
    if (aIssuerBlob) std::memcpy(aIssuerBlob, issuer.pbData, issuer.cbData);
  }
  FCrypt32.FCertFreeCRLContext(crl);
  return code;
}

int32_t TCryptoAPI20_DLL::ChainStatusToCode(uint32_t aStatus) {
  aStatus &= ~uint32_t(CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (aStatus == 0 || aStatus == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return 0;
  static constexpr struct {
    uint32_t Bit;
    int32_t Code;
  } kBits[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, 49},      {CERT_TRUST_IS_NOT_TIME_NESTED, 50},
      {CERT_TRUST_IS_REVOKED, 51},             {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 52},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 53}, {CERT_TRUST_IS_UNTRUSTED_ROOT, 54},
      {CERT_TRUST_IS_CYCLIC, 56},              {CERT_TRUST_IS_PARTIAL_CHAIN, 65},
  };
  int32_t code = CX_CAPI_CERT_CHECK_FAILED;  // a bit outside the table
  for (const auto& b : kBits)
    if (aStatus & b.Bit) code = b.Code;
  return code;
}

bool TCryptoAPI20_DLL::SignAlgCompatible(const std::u16string& aEngineName, const std::string& aSelfOID,
                                         const std::string& aDestOID) {
  if (aEngineName == u"M-Pro v2.x")
    return (IsAlg5849OID(aSelfOID) && IsAlg5849OID(aDestOID)) || IsGOST2001AlgOID(aSelfOID);
  if (aEngineName == u"Ms Crypto API 2.0") {
    if (aSelfOID == aDestOID) return true;
    for (bool (*inClass)(std::string_view) : {IsRSAAlgOID, IsAlg5849OID, IsGOST2001AlgOID, IsGOST2012AlgOID})
      if (inClass(aSelfOID) && inClass(aDestOID)) return true;
    return false;
  }
  if (aEngineName == u"OpenSSL") return IsRSAAlgOID(aSelfOID);
  return aEngineName == u"ZAZ Token GOST";
}

}  // namespace capi
