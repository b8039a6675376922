// Container names from certificates and the store search by issuer and
// serial, in the forms signing and key loading need: key folders ("DISK:"),
// fixed names, the key link in "MY" and subject attributes with their
// iterator.
#include <mutex>

#include "DbugIntf.h"
#include "KxText.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {
// The same encoding mask is passed to every certificate search in this file.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A decimal text as a number; anything else counts as 0.
int32_t DecimalOrZero(const std::u16string& aText) {
  int32_t value = 0;
  return cx::TryTextToInt(aText, value) ? value : 0;
}
}  // namespace

int32_t TCryptoAPI20_DLL::GetContainerNameFromCert(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent,
                                                   std::u16string& Name) {
  Name.clear();
  const std::u16string& location = PubKeyIdent.aContainerNameLocation;
  // The folder location is answered before the certificate is checked, so it also works with a
  // null certificate.
  if (cx::StartsText(u"DISK:", location)) {
    Name = location.substr(5);
    return 0;
  }
  if (!Cert) return CX_CAPI_READ_CERT_FAILED;
  int32_t iterator = 0;
  const std::u16string iteratorOID = u"1.2.840.113549.1.9.2";
  // Here the iterator comes only from the subject's unstructuredName, never from the title: "7"
  // gives 7, and a missing or non-decimal value gives 0.
  iterator = DecimalOrZero(GetUIDFromName(Cert->pCertInfo->Subject, iteratorOID));
  // There are only three sources here: SYS_REF in any case, a fixed name, or otherwise the
  // location read as a subject attribute.
  if (cx::UpperText(location) == u"SYS_REF") {
    if (const int32_t r = GetContainerNameFromSysRef(Cert, Name)) return r;
  } else if (cx::StartsText(u"FIXED_NAME:", location)) {
    Name = location.substr(11);
    if (!Name.empty() && iterator >= 2) Name += u" " + plat::Utf8ToUtf16(std::to_string(iterator));
  } else {
    Name = GetUIDFromName(Cert->pCertInfo->Subject, location);
    const std::string digits = std::to_string(iterator);
    // Any nonzero iterator is appended, including 1, while the fixed name above appends only from
    // 2 up.
    if (!Name.empty() && digits[0] != '0') Name += u" " + plat::Utf8ToUtf16(digits);
  }
  if (Name.empty()) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
  return 0;
}

int32_t TCryptoAPI20_DLL::GetContainerNameFromSysRef(PCCERT_CONTEXT Cert, std::u16string& Name) {
  Name.clear();
  // The MY store is opened on each call and closed before returning, whether or not the
  // certificate is found.
  HCERTSTORE my = FCrypt32.FCertOpenSystemStoreW(FProviderHandle, u"MY");
  if (!my) return LogLastError(u"GetCertFrom_MY_Store - FCertOpenStore");
  PCCERT_CONTEXT inMY =
      FCrypt32.FCertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_EXISTING, Cert, nullptr);
  int32_t result = 0;
  if (!inMY) {
    result = CX_CAPI_NOT_IN_MY_STORE;
  } else {
    DWORD size = 0;
    // The first call asks only for the size of the key link, and the second fills a buffer of that
    // size.
    if (!FCrypt32.FCertGetCertificateContextProperty(inMY, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      LogLastError(u"GetContainerNameFromSysRef - FCertGetCertificateContextProperty len");
      result = CX_CAPI_NO_KEY_LINK;
    } else {
      std::vector<BYTE> data(size);
      if (!FCrypt32.FCertGetCertificateContextProperty(inMY, CERT_KEY_PROV_INFO_PROP_ID, data.data(), &size)) {
        LogLastError(u"GetContainerNameFromSysRef - FCertGetCertificateContextProperty");
        result = CX_CAPI_NO_KEY_LINK;
      } else {
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(data.data());
        // A link with no container name leaves Name empty with result 0, and the caller then
        // reports a bad name location.
        if (info->pwszContainerName) Name = info->pwszContainerName;
        SendDebugMessage(u"GetContainerNameFromSysRef - ContainerName: " + Name);
      }
    }
    FCrypt32.FCertFreeCertificateContext(inMY);
  }
  FCrypt32.FCertCloseStore(my, 0);
  return result;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent,
                                                           const CERT_INFO& aInfo, PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  // Both locations are required before the lock is taken or the store is searched.
  if (PubKeyIdent.aUIDLocation.empty()) return CX_CAPI_NO_UID_LOCATION;
  if (PubKeyIdent.aContainerNameLocation.empty()) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
  std::lock_guard<std::recursive_mutex> lock(GlobalCriticalSection());
  const int32_t init = InitPublicKeyObjects(PubKeyIdent, false);
  SendDebugMessage(u"InitPublicKeyObjects: " + plat::Utf8ToUtf16(std::to_string(init)));
  if (init) return init;
  // CERT_FIND_SUBJECT_CERT compares only the issuer and serial number, so every other field stays
  // zero.
  CERT_INFO wanted{};
  wanted.Issuer = aInfo.Issuer;
  wanted.SerialNumber = aInfo.SerialNumber;
  aCert = FLocalStore ? FCrypt32.FCertFindCertificateInStore(FLocalStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                             &wanted, nullptr)
                      : nullptr;
  if (!aCert) {
    SendDebugMessage(u"GetPublicKeyObjectsBySNandIssuer - Can not find certificate " +
                     GetUIDFromCertInfo(aInfo, u"SN"));
    const int32_t code = LogLastError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore");
    // When LogLastError gives 0, CX_CAPI_SIGNER_NOT_ABONENT is returned, so a certificate that is
    // not found never counts as success.
    return code ? code : CX_CAPI_SIGNER_NOT_ABONENT;
  }
  if (PubKeyIdent.aVerifyCertOnSign)
    if (const int32_t r = VerifyCertIfRequired(aCert, PubKeyIdent)) {
      FCrypt32.FCertFreeCertificateContext(aCert);
      aCert = nullptr;
      return r;
    }
  return 0;
}

}  // namespace capi
