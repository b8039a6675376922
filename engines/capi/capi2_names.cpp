// Container names derived from certificates: key folders, fixed names, the
// key link kept in the platform's "MY" store, the CCERT extension, the
// title other-name, subject attributes with the certificate's iterator and
// the name kept in the subject key identifier.
#include <cstring>
#include <vector>

#include "RWSyncs.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "platform/platform.h"

namespace capi {

namespace {

// Provider type checked against FProviderType at the end of GetContainerNameFromCert; only for
// this type is the name wrapped in the profile form with the serial number.
constexpr uint32_t kTumarType = 25;

// A decimal text as a number; anything else counts as 0.
int32_t DecimalOrZero(const std::u16string& aText) {
  int32_t value = 0;
  // The explicit 0 on failure means that a text which does not parse gives no iterator rather than
  // an error.
  return cx::TryTextToInt(aText, value) ? value : 0;
}

const CERT_EXTENSION* FindExt(const CERT_INFO& aInfo, const char* aOID) {
  // Returns the first extension whose OID matches exactly and skips entries that have no OID; it
  // returns null when none matches.
  for (DWORD i = 0; i < aInfo.cExtension; ++i)
    if (aInfo.rgExtension[i].pszObjId && std::strcmp(aInfo.rgExtension[i].pszObjId, aOID) == 0)
      return &aInfo.rgExtension[i];
  return nullptr;
}

}  // namespace

int32_t TCryptoAPI20_DLL::GetCertFrom_MY_Store(PCCERT_CONTEXT aCert, PCCERT_CONTEXT& aFound) {
  aFound = nullptr;
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  // The store is opened once and kept in FMyStore for later calls; the global lock stops two
  // threads from opening it at the same time.
  if (!FMyStore) FMyStore = FCrypt32.FCertOpenSystemStoreW(FProviderHandle, u"MY");
  if (!FMyStore) return LogLastError(u"GetCertFrom_MY_Store - FCertOpenStore");
  // CERT_FIND_SUBJECT_CERT matches on the issuer and serial number in aCert's CERT_INFO, so a copy
  // of the same certificate in MY is found; the caller frees the returned context.
  aFound = FCrypt32.FCertFindCertificateInStore(FMyStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, aCert->pCertInfo,
                                                nullptr);
  return aFound ? 0 : CX_CAPI_NOT_IN_MY_STORE;
}

int32_t TCryptoAPI20_DLL::GetContainerNameFromSysRef(PCCERT_CONTEXT Cert, std::u16string& Name) {
  Name.clear();
  PCCERT_CONTEXT cert = nullptr;
  // When the local store is MY, the certificate is duplicated instead of searched for, so the
  // single free at the end works on both paths.
  if (FLocalStore_Is_MY) {
    cert = FCrypt32.FCertDuplicateCertificateContext(Cert);
  } else if (const int32_t r = GetCertFrom_MY_Store(Cert, cert)) {
    return r;
  }
  TKeyLink link;
  int32_t result = 0;
  if (ReadKeyLink(cert, link, u"GetContainerNameFromSysRef - FCertGetCertificateContextProperty len",
                  u"GetContainerNameFromSysRef - FCertGetCertificateContextProperty") != 0) {
    // Every failure of ReadKeyLink, whether the property is missing or cannot be read, is reported
    // as no key link, and Name stays empty.
    result = CX_CAPI_NO_KEY_LINK;
  } else {
    Name = link.Container;
    SendDebugMessage(u"GetContainerNameFromSysRef - ContainerName: " + Name);
  }
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

int32_t TCryptoAPI20_DLL::GetKeyContainerNameStr(const CERT_INFO& aInfo, std::u16string& Name) {
  Name.clear();
  const CERT_EXTENSION* ext = FindExt(aInfo, "2.5.29.17");
  if (!ext) return 0;
  DWORD size = 0;
  if (!FCrypt32.FCryptDecodeObject(kEncoding, "2.5.29.17", ext->Value.pbData, ext->Value.cbData, 0, nullptr, &size))
    return LogLastError(u"GetKeyContainerNameStr - CryptDecodeObject1");
  // Rounding up to whole uint64_t elements gives at least size bytes, aligned for the pointers
  // inside the decoded structure: a size of 100 gives 13 elements, which is 104 bytes.
  std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCryptDecodeObject(kEncoding, "2.5.29.17", ext->Value.pbData, ext->Value.cbData, 0, buffer.data(),
                                   &size))
    return LogLastError(u"GetKeyContainerNameStr - CryptDecodeObject1");
  const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buffer.data());
  // Only an other-name entry with the title attribute's OID counts, and the first such entry
  // decides; when there is none, the result is 0 with an empty Name.
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !e.u.pOtherName || !e.u.pOtherName->pszObjId ||
        std::strcmp(e.u.pOtherName->pszObjId, OidOf(TSubjectAttr::T)) != 0)
      continue;
    const CRYPT_OBJID_BLOB& value = e.u.pOtherName->Value;
    DWORD valueSize = 0;
    if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_NAME_VALUE, value.pbData, value.cbData, 0, nullptr, &valueSize))
      return LogLastError(u"GetKeyContainerNameStr - CryptDecodeObject2");
    std::vector<uint64_t> valueBuf(valueSize / sizeof(uint64_t) + 1, 0);
    if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_NAME_VALUE, value.pbData, value.cbData, 0, valueBuf.data(),
                                     &valueSize))
      return LogLastError(u"GetKeyContainerNameStr - CryptDecodeObject2");
    const auto* nv = reinterpret_cast<const CERT_NAME_VALUE*>(valueBuf.data());
    // A BMP string of even byte length goes through GetStringFromInverseUnicode; every other value
    // type, and a BMP string of odd length, is read as 8-bit text.
    if (nv->dwValueType == CERT_RDN_BMP_STRING && nv->Value.cbData % 2 == 0)
      Name = GetStringFromInverseUnicode(nv->Value.pbData, int32_t(nv->Value.cbData));
    else
      Name = plat::AnsiToUtf16(std::string(reinterpret_cast<const char*>(nv->Value.pbData), nv->Value.cbData));
    return 0;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetKeyIterationFromCert(const CERT_INFO& aInfo, int32_t aIteratorLocation,
                                                  int32_t& aNumber) {
  aNumber = 0;
  int32_t result = 0;
  // Reads the subject's unstructuredName attribute as a decimal number, giving 0 when the
  // attribute is missing or not decimal.
  const auto Unstructured = [&] { return DecimalOrZero(GetUIDFromName(aInfo.Subject, u"1.2.840.113549.1.9.2")); };
  // Location 1 tries the unstructuredName first; otherwise it is only the fallback after the
  // title.
  if (aIteratorLocation == 1) aNumber = Unstructured();
  if (aNumber == 0) {
    std::u16string title;
    result = GetKeyContainerNameStr(aInfo, title);
    int32_t value = 0;
    // A title that is not a number drops any read error, and the unstructuredName is tried next: a
    // title of "5" gives 5, while a title of "abc" with an unstructuredName of "3" gives 3.
    if (cx::TryTextToInt(title, value))
      aNumber = value;
    else
      result = 0;
  }
  if (aNumber == 0) aNumber = Unstructured();
  return result;
}

int32_t TCryptoAPI20_DLL::GetContainerNameFromCert(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent,
                                                   std::u16string& Name) {
  Name.clear();
  // A missing certificate is refused before the DISK: case is checked, so a folder location also
  // needs a certificate here.
  if (!Cert || !Cert->pCertInfo) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  const std::u16string& location = PubKeyIdent.aContainerNameLocation;
  if (cx::StartsText(u"DISK:", location)) {
    // The text after the five-character prefix is the key folder itself: "DISK:/keys/a" gives
    // "/keys/a", with no iterator and no profile form added.
    Name = location.substr(5);
    return 0;
  }
  const CERT_INFO& info = *Cert->pCertInfo;
  int32_t iterator = 0;
  // Only the iterator is used; if the read fails it stays 0, and 0 adds no suffix in any branch.
  GetKeyIterationFromCert(info, PubKeyIdent.aIteratorLocation, iterator);
  const std::u16string upper = cx::UpperText(location);
  // The branch order decides the source: SYS_REF (in any case) and FIXED_NAME: come first; without
  // QZK_SN the next sources are CCERT, a subject attribute, or the title other-name when the
  // location is exactly "TITLE"; with QZK_SN the source is the subject key identifier.
  const bool qzk = PubKeyIdent.aUIDLocation == u"QZK_SN";
  if (upper == u"SYS_REF") {
    if (const int32_t r = GetContainerNameFromSysRef(Cert, Name)) return r;
  } else if (cx::StartsText(u"FIXED_NAME:", location)) {
    Name = location.substr(11);
    // Only iterators of 2 and above are appended: "Key" with iterator 3 gives "Key 3", and with
    // iterator 1 it stays "Key".
    if (!Name.empty() && iterator >= 2) Name += u" " + plat::Utf8ToUtf16(std::to_string(iterator));
  } else if (!qzk && location != u"TITLE") {
    if (upper == u"CCERT") {
      for (DWORD i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION& ext = info.rgExtension[i];
        if (!ext.pszObjId || std::strcmp(ext.pszObjId, "1.3.6.1.4.1.10244.4.3") != 0) continue;
        if (ext.Value.cbData < 16) break;
        // The value as 8-bit text up to its first zero byte; its last 16 characters.
        const char* text = reinterpret_cast<const char*>(ext.Value.pbData);
        const size_t length = strnlen(text, ext.Value.cbData);
        // A value shorter than 16 bytes ends the search with no name, and the loop continues after
        // a match, so the last matching extension decides. With 20 characters before the first
        // zero, characters 4 to 19 are kept.
        Name = length >= 16 ? plat::AnsiToUtf16(std::string(text + length - 16, 16)) : std::u16string();
      }
    } else {
      Name = GetUIDFromName(info.Subject, location);
      const std::string digits = std::to_string(iterator);
      // Any nonzero iterator is appended here, including 1: "Ivanov" with 1 gives "Ivanov 1",
      // while 0 prints as "0" and adds nothing.
      if (!Name.empty() && digits[0] != '0') Name += u" " + plat::Utf8ToUtf16(digits);
    }
  } else if (!qzk) {
    // A failure to read the title becomes CX_CAPI_READ_CERT_FAILED, while a certificate with no
    // title goes on to the empty-name check.
    if (GetKeyContainerNameStr(info, Name) != 0) {
      SendDebugMessage(u"GetContainerNameFromCert - error 15");
      return CX_CAPI_READ_CERT_FAILED;
    }
  } else if (const CERT_EXTENSION* ext = FindExt(info, "2.5.29.14")) {
    DWORD size = 0;
    if (FCrypt32.FCryptDecodeObject(kEncoding, "2.5.29.14", ext->Value.pbData, ext->Value.cbData, 0, nullptr, &size)) {
      std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
      if (FCrypt32.FCryptDecodeObject(kEncoding, "2.5.29.14", ext->Value.pbData, ext->Value.cbData, 0, buffer.data(),
                                      &size)) {
        const auto* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(buffer.data());
        // The identifier bytes are read as UTF-16 units up to the first zero unit or cbData/2
        // units, and the text is cut at the first "-K": "ABC-K2" gives "ABC".
        const auto* chars = reinterpret_cast<const char16_t*>(id->pbData);
        size_t n = 0;
        while (n < id->cbData / 2 && chars[n]) ++n;
        Name.assign(chars, n);
        const size_t k = Name.find(u"-K");
        if (k != std::u16string::npos) Name.resize(k);
      }
    }
  }
  // Every source that yields nothing, including a failed decode of the subject key identifier,
  // ends here with this code.
  if (Name.empty()) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
  if (FProviderType == kTumarType)
    Name = u"profile://" + Name + u"/?sn=" +
           ReversedBufferToHexStr(info.SerialNumber.pbData, int32_t(info.SerialNumber.cbData));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPKeyAlgOIDByCert(const void* CertBuff, uint32_t CertSize, std::string& PKeyAlgOID) {
  PKeyAlgOID.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t r = FCreateCertContextByBuffer(CertBuff, int32_t(CertSize), cert)) return r;
  const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  // A null algorithm OID gives an empty text with result 0.
  PKeyAlgOID = oid ? oid : "";
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& aUID,
                                             std::string& PKeyAlgOID) {
  PKeyAlgOID.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, aUID, false, cert)) return r;
  const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  PKeyAlgOID = oid ? oid : "";
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, std::string& PKeyAlgOID) {
  PKeyAlgOID.clear();
  std::u16string self;
  const int32_t result = GetCurrentCertName(Identifier, self);
  SendDebugMessage(u"GetSelfPKeyAlgOID - GetCurrentCertName Result=" + plat::Utf8ToUtf16(std::to_string(result)));
  if (result != 0) return result;
  // A lookup that succeeds but returns no UID is still refused, because there is nothing to search
  // by.
  if (self.empty()) {
    SendDebugMessage(u"GetSelfPKeyAlgOID - no SelfUID");
    return CX_CAPI_UID_NOT_IN_CERT;
  }
  SendDebugMessage(u"GetSelfPKeyAlgOID - SelfUID=" + self);
  const int32_t r = GetPKeyAlgOIDByUID(Identifier, self, PKeyAlgOID);
  SendDebugMessage(u"GetSelfPKeyAlgOID - self GetPKeyAlgOIDByUID Result=" + plat::Utf8ToUtf16(std::to_string(r)) +
                   u", SelfPKeyAlg=" + plat::Utf8ToUtf16(PKeyAlgOID));
  return r;
}

int32_t TCryptoAPI20_DLL::CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const std::u16string& EngineName,
                                                 const std::u16string& UID, bool& bCompatible) {
  bCompatible = false;
  SendDebugMessage(u"CheckSignAlgCompatible - Start EngineName=" + EngineName + u", UID=" + UID);
  std::string self, dest;
  // The own key's algorithm is read first; a failure here or for the destination leaves
  // bCompatible false.
  if (const int32_t r = GetSelfPKeyAlgOID(Identifier, self)) return r;
  const int32_t r = GetPKeyAlgOIDByUID(Identifier, UID, dest);
  SendDebugMessage(u"CheckSignAlgCompatible - dest GetPKeyAlgOIDByUID Result=" + plat::Utf8ToUtf16(std::to_string(r)));
  if (r != 0) return r;
  SendDebugMessage(u"CheckSignAlgCompatible - SelfPKeyAlg=" + plat::Utf8ToUtf16(self) +
                   u",DestPKeyAlg=" + plat::Utf8ToUtf16(dest));
  bCompatible = SignAlgCompatible(EngineName, self, dest);
  SendDebugMessage(std::u16string(u"CheckSignAlgCompatible - Compatible=") + (bCompatible ? u"True" : u"False"));
  return 0;
}

}  // namespace capi
