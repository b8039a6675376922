// Key regeneration for the current user: a new key pair and request whose
// subject comes from the current certificate (or the parameters), whose
// container is named by the container-name location and whose extensions
// tie it to the current certificate; the readers of key-generation data in
// a certificate; the stores and key prepared before a remote generation.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {

// The most passes of a regeneration's search for a free container name.
constexpr int32_t kMaxRegenPasses = 1000;

// The subject attributes a certificate gives a key generation: OID, field
// and the internal index of the engine parameter.
struct TSubjectField {
  // Dotted OID of the subject attribute. GetCertKeyGenParams compares it with strcmp against each
  // decoded RDN attribute, and GetKeyGenSubjectByCert converts it to UTF-16 for GetUIDFromName.
  const char* OID;
  // Pointer to the TKeyGenParameters member that GetKeyGenSubjectByCert assigns for this
  // attribute.
  std::u16string TKeyGenParameters::*Field;
  // Position in the ParamNames list given to GetCertKeyGenParams. An attribute whose Index is at
  // or past ParamNames.size() is left out of the output.
  int32_t Index;
};
// The matching loop in GetCertKeyGenParams does not stop at its first hit, so if two entries
// shared an OID the later one would be used. GetKeyGenSubjectByCert visits every entry in this
// order.
const TSubjectField kSubjectFields[] = {
    {OidOf(TSubjectAttr::CN), &TKeyGenParameters::CN, 11},
    {OidOf(TSubjectAttr::E), &TKeyGenParameters::E, 12},
    {OidOf(TSubjectAttr::O), &TKeyGenParameters::O, 13},
    {OidOf(TSubjectAttr::OU), &TKeyGenParameters::OU, 14},
    {OidOf(TSubjectAttr::L), &TKeyGenParameters::L, 15},
    {OidOf(TSubjectAttr::S), &TKeyGenParameters::S, 16},
    {OidOf(TSubjectAttr::C), &TKeyGenParameters::C, 17},
    {OidOf(TSubjectAttr::T), &TKeyGenParameters::T, 29},
    {OidOf(TSubjectAttr::OGRN), &TKeyGenParameters::OGRN, 30},
    {OidOf(TSubjectAttr::SNILS), &TKeyGenParameters::SNILS, 31},
    {OidOf(TSubjectAttr::INN), &TKeyGenParameters::INN, 32},
    {OidOf(TSubjectAttr::OGRNIP), &TKeyGenParameters::OGRNIP, 34},
    {OidOf(TSubjectAttr::STREET), &TKeyGenParameters::ST, 36},
    {"2.5.4.41", &TKeyGenParameters::FIO, 37},
    {"2.5.4.4", &TKeyGenParameters::SurName, 38},    {"2.5.4.42", &TKeyGenParameters::GivenName, 43},
};

// The current time as a file time (UTC) and that time plus a number of days.
FILETIME FileTimeOf(uint64_t aTicks) { return {DWORD(aTicks & 0xFFFFFFFFu), DWORD(aTicks >> 32)}; }

// Linear scan over the cExtension entries that returns the first one whose OID matches exactly.
// Entries with a null OID are skipped, and nullptr means absent. The result points into aInfo, so
// it is valid only while the certificate context is alive.
const CERT_EXTENSION* FindExtension(const CERT_INFO& aInfo, const char* aOID) {
  for (DWORD i = 0; i < aInfo.cExtension; ++i)
    if (aInfo.rgExtension[i].pszObjId && std::strcmp(aInfo.rgExtension[i].pszObjId, aOID) == 0)
      return &aInfo.rgExtension[i];
  return nullptr;
}

// A list of extensions whose values the list owns.
// Its first entry is the slot reserved for the alternative names.
struct TRegenExtensionList {
  // Values, OIDs and Critical are parallel vectors that Add keeps the same length. Each starts
  // with one entry, so index 0 is the alternative-name slot that EncodeAltNamesWithTitle fills
  // later through Values[0].
  std::vector<std::vector<BYTE>> Values{std::vector<BYTE>()};
  std::vector<std::string> OIDs{"2.5.29.17"};
  std::vector<BOOL> Critical{FALSE};
  void Add(const char* aOID, bool aCritical, const BYTE* aValue, size_t aLength) {
    // The logged count is OIDs.size() + 1, the count after this entry is appended, with the
    // reserved slot included.
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - AddOneExtension: pszObjId=" +
                     plat::Utf8ToUtf16(aOID) + u", ExtCount=" + Dec(int64_t(OIDs.size()) + 1));
    OIDs.emplace_back(aOID);
    Critical.push_back(aCritical ? TRUE : FALSE);
    // The bytes are copied, so the caller's buffer (for example a certificate's extension value)
    // need not outlive the list.
    Values.emplace_back(aValue, aValue + aLength);
  }
  void Add(const char* aOID, bool aCritical, const std::vector<BYTE>& aValue) {
    Add(aOID, aCritical, aValue.data(), aValue.size());
  }
  // The list encoded (X509_EXTENSIONS), from entry aFirst on.
  int32_t Encode(TCryptoAPI20_DLL& aWrapper, size_t aFirst, std::vector<BYTE>& aOut) const {
    // The CERT_EXTENSION items point into OIDs and Values without copying them, so the list must
    // not change until encoding returns. The const_casts only satisfy the non-const fields of
    // these structures.
    std::vector<CERT_EXTENSION> items;
    for (size_t i = aFirst; i < OIDs.size(); ++i)
      items.push_back({const_cast<char*>(OIDs[i].c_str()), Critical[i],
                       {DWORD(Values[i].size()), const_cast<BYTE*>(Values[i].data())}});
    // With aFirst 1 the reserved alternative-name slot is left out. For example, five entries
    // encode four extensions.
    CERT_EXTENSIONS list{DWORD(items.size()), items.data()};
    // The lambda receives the buffer and size that CollectTwoCall hands it, and the result is
    // collected into aOut.
    return CollectTwoCall(aOut, [&](void* b, int32_t& s) { return aWrapper.EncodeExtension(b, s, &list, X509_EXTENSIONS); });
  }
};


// The alternative names of a certificate without its title other-name
// (2.5.4.12); aDecoded holds what the entries point into.
int32_t KeptAltNames(TCryptoAPI20_DLL& aWrapper, const CERT_INFO& aInfo, std::vector<BYTE>& aDecoded,
                     std::vector<CERT_ALT_NAME_ENTRY>& aNames) {
  // A certificate without the alternative-name extension is not an error: the result is 0 and
  // aNames stays empty.
  const CERT_EXTENSION* alt = FindExtension(aInfo, "2.5.29.17");
  if (!alt) return 0;
  // The first decode passes a null buffer and only learns the needed size.
  DWORD size = 0;
  if (!aWrapper.Crypt32().FCryptDecodeObject(kEncoding, "2.5.29.17", alt->Value.pbData, alt->Value.cbData, 0, nullptr,
                                             &size))
    return TCryptoAPI20_DLL::LogLastError(u"GetAttribFromExtension - CryptDecodeObject");
  // The buffer is zero-filled with 8 spare bytes before the second decode writes into it.
  aDecoded.assign(size_t(size) + 8, 0);
  if (!aWrapper.Crypt32().FCryptDecodeObject(kEncoding, "2.5.29.17", alt->Value.pbData, alt->Value.cbData, 0,
                                             aDecoded.data(), &size))
    return TCryptoAPI20_DLL::LogLastError(u"GetAttribFromExtension - CryptDecodeObject2");
  // The decoded entries point into aDecoded, so the caller must keep aDecoded alive for as long as
  // it uses aNames.
  const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(aDecoded.data());
  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - Set AltNames length=" + Dec(int64_t(names->cAltEntry) + 1));
  for (DWORD n = 0; n < names->cAltEntry; ++n) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[n];
    // Only other-name entries carrying the title OID are dropped. EncodeAltNamesWithTitle appends
    // one fresh title entry, so the regenerated request ends with exactly one.
    if (entry.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && entry.u.pOtherName && entry.u.pOtherName->pszObjId &&
        std::strcmp(entry.u.pOtherName->pszObjId, OidOf(TSubjectAttr::T)) == 0)
      continue;
    // A shallow copy: the entry's pointers still refer to aDecoded.
    aNames.push_back(entry);
  }
  return 0;
}

// The current certificate's subject key identifier, for CCERT its first two
// bytes and 20 random ones.
int32_t AddSubjectKeyId(TCryptoAPI20_DLL& aWrapper, const CERT_INFO& aInfo, bool aCCERT, TRegenExtensionList& aList) {
  // Without a subject key identifier in the current certificate nothing is added and the result is
  // 0.
  const CERT_EXTENSION* ski = FindExtension(aInfo, "2.5.29.14");
  if (!ski) return 0;
  std::vector<BYTE> value(ski->Value.pbData, ski->Value.pbData + ski->Value.cbData);
  if (aCCERT) {
    // For CCERT, resizing to 22 keeps the first two bytes of the current identifier (zero-padded
    // if it is shorter), and bytes 2 to 21 are then overwritten by random data. For example, a
    // 20-byte identifier becomes its 2 leading bytes plus 20 random ones.
    value.resize(22, 0);
    if (!aWrapper.Advapi32().FCryptGenRandom(aWrapper.ProviderHandle(), 20, value.data() + 2))
      return TCryptoAPI20_DLL::LogLastError(u"InternalGenerateNewKeysForCurrentUser - FCryptGenRandom");
  }
  // The new extension copies the criticality flag of the current certificate's extension.
  aList.Add("2.5.29.14", ski->fCritical != FALSE, value);
  return 0;
}

// The kept alternative names and the title other-name with aTitle, encoded
// into the list's reserved first slot.
int32_t EncodeAltNamesWithTitle(TCryptoAPI20_DLL& aWrapper, std::vector<CERT_ALT_NAME_ENTRY> aNames,
                                const std::u16string& aTitle, TRegenExtensionList& aList) {
  // The title value is encoded by CreateEncodeContainerNameValue from aTitle, which is the key
  // name or the iteration number.
  std::vector<BYTE> titleValue;
  if (const int32_t r = CollectTwoCall(
          titleValue, [&](void* b, int32_t& s) { return aWrapper.CreateEncodeContainerNameValue(aTitle, b, s); }))
    return r;
  // other and titleEntry are locals that point into titleValue. This is enough because the
  // encoding on the last line of this function finishes before they go out of scope.
  CERT_OTHER_NAME other{const_cast<char*>(OidOf(TSubjectAttr::T)), {DWORD(titleValue.size()), titleValue.data()}};
  CERT_ALT_NAME_ENTRY titleEntry{};
  titleEntry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  titleEntry.u.pOtherName = &other;
  if (aNames.empty()) SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - (1) set  AltNames length=1");
  // aNames was taken by value, so appending here leaves the caller's vector unchanged.
  aNames.push_back(titleEntry);
  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - encode  AltNames cAltEntry=" + Dec(int64_t(aNames.size())));
  CERT_ALT_NAME_INFO info{DWORD(aNames.size()), aNames.data()};
  // Encodes into Values[0], the reserved slot, so when the list is encoded from entry 0 the
  // alternative names come first.
  return CollectTwoCall(aList.Values[0],
                        [&](void* b, int32_t& s) { return aWrapper.EncodeExtension(b, s, &info, "2.5.29.17"); });
}
}  // namespace

// ---- Readers of a certificate --------------------------------------------------------------

void TCryptoAPI20_DLL::GetKeyGenSubjectByCert(TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert) {
  // A null certificate or null info leaves Param untouched.
  if (!aSignCert || !aSignCert->pCertInfo) return;
  // Every field in the table is assigned whatever GetUIDFromName returns for its OID, overwriting
  // any value Param already held.
  for (const auto& f : kSubjectFields)
    Param.*f.Field = GetUIDFromName(aSignCert->pCertInfo->Subject, plat::Utf8ToUtf16(f.OID));
}

// Turns the subject of a certificate given as a buffer into text lines of the form
// "name=value\r\n". Only attributes listed in kSubjectFields whose Index falls inside ParamNames
// are written.
int32_t TCryptoAPI20_DLL::GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                                              const std::vector<std::u16string>& ParamNames,
                                              const TPubKeyIdentifiers& Identifier, std::string& sInfo) {
  PCCERT_CONTEXT cert = nullptr;
  // If the context cannot be created the method returns at once, since nothing is held yet.
  if (const int32_t r = FCreateCertContextByBuffer(CertBuf, CertLen, cert)) return r;
  const CERT_NAME_BLOB& name = cert->pCertInfo->Subject;
  std::vector<BYTE> decoded;
  DWORD size = 0;
  int32_t result = 0;
  // The subject is decoded as X509_UNICODE_NAME so that the attribute values come out as UTF-16.
  // The first call sizes the buffer and the second fills it.
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, name.pbData, name.cbData, 0, nullptr, &size)) {
    result = LogLastError(u"GetSelfKeyGenParams - FCryptDecodeObject");
  } else {
    decoded.assign(size_t(size) + 8, 0);
    if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, name.pbData, name.cbData, 0, decoded.data(), &size))
      result = LogLastError(u"GetSelfKeyGenParams - FCryptDecodeObject");
  }
  // On a decode failure sInfo is left as it was and the error code is returned.
  if (result == 0) {
    sInfo.clear();
    const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(decoded.data());
    for (DWORD i = 0; i < info->cRDN; ++i)
      for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
        const CERT_RDN_ATTR& attr = info->rgRDN[i].rgRDNAttr[j];
        const TSubjectField* field = nullptr;
        for (const auto& f : kSubjectFields)
          if (attr.pszObjId && std::strcmp(attr.pszObjId, f.OID) == 0) field = &f;
        if (!field || size_t(field->Index) >= ParamNames.size()) continue;
        // The value bytes are read as UTF-16 code units: cbData / 2 of them, so an odd trailing
        // byte is ignored.
        std::u16string value(reinterpret_cast<const char16_t*>(attr.Value.pbData),
                             attr.Value.cbData / sizeof(char16_t));
        // A key named after its common name gets a fresh name.
        if (std::strcmp(field->OID, OidOf(TSubjectAttr::CN)) == 0 && Identifier.aUIDLocation == Oid16(TSubjectAttr::CN))
          value = StripTimeStamp(value) + CurrentTimeStamp();
        // For example, if ParamNames[11] is "CommonName" and the CN is "Alpha", the line
        // "CommonName=Alpha\r\n" is appended.
        sInfo += plat::Utf16ToUtf8(ParamNames[size_t(field->Index)]) + "=" + plat::Utf16ToUtf8(value) + "\r\n";
      }
  }
  // Reached on success and on decode failure alike, so the context is always freed once it has
  // been created.
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

// ---- Regeneration ----------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::MakeNewSubjectForRegenKey(const std::u16string& aNewUID, const std::u16string& aUIDLocation,
                                                    const std::u16string& aCurrentUID, const BYTE* aSubject,
                                                    uint32_t aSubjectSize, void* aBuffer, int32_t& aSize) {
  SendDebugMessage(u"MakeNewSubjectForRegenKey - aNewUID=" + aNewUID + u", aUIDLocation=" + aUIDLocation +
                   u", aCurrentUID=" + aCurrentUID);
  // An empty new UID is refused before anything is written to aBuffer.
  if (aNewUID.empty()) return CX_CAPI_UID_NOT_IN_CERT;
  // A UID kept in the serial number cannot be changed by a request.
  if (aNewUID != aCurrentUID && aUIDLocation != u"SN" && aUIDLocation != u"QZK_SN")
    return InsertNewUIDInEncodedSubject(aNewUID, plat::Utf16ToUtf8(aUIDLocation), aSubject, aSubjectSize, aBuffer,
                                        aSize);
  // The subject is returned unchanged when the UID stays the same or sits in SN or QZK_SN.
  // cx::ReturnBytes copies it into aBuffer, with CX_CAPI_BUFFER_TOO_SMALL as the code it is given.
  return cx::ReturnBytes(CX_CAPI_BUFFER_TOO_SMALL, aSubject, aSubjectSize, aBuffer, aSize);
}

// Chooses the container name from the location, with the checks in this order: exact "TITLE",
// case-insensitive "CCERT", a "FIXED_NAME:" prefix, a "DISK:" prefix (only when aDiskAllowed), and
// otherwise the location read as a subject attribute type. All three outputs are cleared first.
int32_t TCryptoAPI20_DLL::RegenKeyName(const std::u16string& aLocation, PCCERT_CONTEXT aCurrent,
                                       const std::vector<BYTE>& aNewSubject, bool aDiskAllowed, int32_t& aIteration,
                                       std::u16string& aKeyName, bool& aKeysOnDisk, std::u16string& aDiskDir) {
  aKeyName.clear();
  aKeysOnDisk = false;
  aDiskDir.clear();
  if (aLocation == u"TITLE") {
    // For TITLE the name is a time-stamped form of the current certificate's CN, and the caller's
    // iteration number is reset to 0.
    aKeyName = MakeTimeStampedName(GetUIDFromName(aCurrent->pCertInfo->Subject, Oid16(TSubjectAttr::CN)));
    aIteration = 0;
  } else if (cx::UpperText(aLocation) == u"CCERT") {
    if (const int32_t r = GetRandom16ContainerName(aKeyName)) return r;
  } else if (BeginsWithText(aLocation, u"FIXED_NAME:")) {
    // 11 is the length of "FIXED_NAME:", so "FIXED_NAME:abc" gives "abc".
    aKeyName = aLocation.substr(11);
  } else if (aDiskAllowed && BeginsWithText(aLocation, u"DISK:")) {
    // 5 is the length of "DISK:", so "DISK:C:\keys" gives "C:\keys\" once a separator is added.
    // The same text serves as both key name and disk directory.
    aKeyName = aLocation.substr(5);
    if (!aKeyName.empty() && aKeyName.back() != u'\\' && aKeyName.back() != u'/') aKeyName += u"\\";
    aDiskDir = aKeyName;
    aKeysOnDisk = true;
  } else {
    // Otherwise the location names an attribute read from the new subject, not the current one. A
    // CN location, for instance, gives the new subject's CN.
    const CERT_NAME_BLOB name{DWORD(aNewSubject.size()), const_cast<BYTE*>(aNewSubject.data())};
    aKeyName = GetUIDFromName(name, aLocation);
  }
  // An empty name is an error in every branch, including "DISK:" or "FIXED_NAME:" with nothing
  // after the prefix and a subject that lacks the attribute.
  return aKeyName.empty() ? CX_CAPI_BAD_CONTAINER_NAME_LOCATION : 0;
}

// Builds the request attributes for one regeneration pass. Steps: keep the current alternative
// names, pick the container name, collect extensions into the list, add the title other-name,
// encode the extension request as the last attribute, and hand it all to InternalKeyGen.
int32_t TCryptoAPI20_DLL::InternalGenerateNewKeysForCurrentUser(
    PCCERT_CONTEXT aCurrent, HCRYPTPROV aSignerProv, int32_t aIteration, TKeyGenParameters& aKGParam,
    const std::u16string& aLocation, const FILETIME& NotBefore, const FILETIME& NotAfter,
    const std::vector<BYTE>& aNewSubject, int32_t aIteratorLocation, std::string& aRequest, std::u16string& aReport,
    TNewKeyContainer* aContainer) {
  const CERT_INFO& info = *aCurrent->pCertInfo;
  // CCERT is matched case-insensitively, while TITLE further down is matched exactly.
  const bool ccert = cx::UpperText(aLocation) == u"CCERT";
  // A local copy of the pass number. RegenKeyName resets it for TITLE, and CCERT resets it after
  // the key-usage extension has already used the incoming value.
  int32_t i = aIteration;

  // The alternative names of the current certificate, without its title.
  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill CERT_ALT_NAME_INFO");
  // altDecoded must live until EncodeAltNamesWithTitle runs, because the entries in altNames point
  // into it.
  std::vector<BYTE> altDecoded;
  std::vector<CERT_ALT_NAME_ENTRY> altNames;
  if (const int32_t r = KeptAltNames(*this, info, altDecoded, altNames)) return r;

  std::u16string keyName, diskDir;
  bool keysOnDisk = false;
  // Only this path allows "DISK:" locations; the Avest and Tumar paths pass false.
  if (const int32_t r = RegenKeyName(aLocation, aCurrent, aNewSubject, true, i, keyName, keysOnDisk, diskDir)) return r;
  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - aNewUID=" + keyName);

  TRegenExtensionList list;

  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill OID_SUBJECT_KEY_IDENTIFIER");
  // The subject key identifier is the first extension after the reserved slot.
  if (const int32_t r = AddSubjectKeyId(*this, info, ccert, list)) return r;

  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill OID_KEY_ATTRIBUTES");
  std::vector<BYTE> value;
  // value is reused as scratch for each extension. Each CollectTwoCall refills it and Add copies
  // it, so reuse does not mix contents.
  if (const int32_t r = CollectTwoCall(value, [&](void* b, int32_t& s) {
        return CreateKeyUsageExtension(keyName, Dec(i), NotBefore, NotAfter, aKGParam.Period, aKGParam.aSecretKeyUsages,
                                       b, s);
      }))
    return r;
  // An empty encoding means the key-attributes extension is simply not added.
  if (!value.empty())
    list.Add("2.5.29.2", false, value);
  else
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO OID_KEY_ATTRIBUTES");

  if (ccert) {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill CCERT_CONTAINER_NAME_REQ_OID");
    // From here on, CCERT uses 0 for the title other-name and for InternalKeyGen, although the
    // key-usage extension above carries the incoming number.
    i = 0;
    if (const int32_t r = CollectTwoCall(
            value, [&](void* b, int32_t& s) { return GetEncodedContainerNameValue(keyName, b, s); }))
      return r;
    list.Add("1.3.6.1.4.1.10244.4.3", false, value);
  } else {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO CCERT_CONTAINER_NAME_REQ_OID");
  }
  // The previous container-name extension is copied only for CCERT and only when the current
  // certificate has it.
  const CERT_EXTENSION* previousName = ccert ? FindExtension(info, "1.3.6.1.4.1.3670.4.15") : nullptr;
  if (previousName) {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill CCERT_CONTAINER_NAME_REQ_OID");
    list.Add("1.3.6.1.4.1.3670.4.15", false, previousName->Value.pbData, previousName->Value.cbData);
  } else {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO CCERT_CONTAINER_NAME_REQ_OID");
  }
  if (ccert) {
    // The previous certificate by its issuer and serial number.
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill CCERT_PREVIOUS_CERT_OID");
    // The previous certificate is identified by its issuer name and serial number inside an
    // authority-key-identifier structure. Both values point into info, which stays valid while
    // aCurrent does.
    CERT_ALT_NAME_ENTRY issuer{};
    issuer.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    issuer.u.DirectoryName = info.Issuer;
    CERT_AUTHORITY_KEY_ID2_INFO previous{};
    previous.AuthorityCertIssuer = {1, &issuer};
    previous.AuthorityCertSerialNumber = info.SerialNumber;
    int32_t size = 0;
    // A failed sizing call only leaves this extension out, but a failure of the second, filling
    // call ends the method.
    if (EncodeExtension(nullptr, size, &previous, "2.5.29.35") != 0) {
      SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO CCERT_PREVIOUS_CERT_OID");
    } else {
      value.assign(size_t(size), 0);
      if (const int32_t r = EncodeExtension(value.data(), size, &previous, "2.5.29.35")) return r;
      // The buffer is trimmed to the size reported by the filling call.
      value.resize(size_t(size));
      list.Add("1.3.6.1.4.1.10244.4.6", false, value);
    }
  } else {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO CCERT_PREVIOUS_CERT_OID");
  }

  if (!aKGParam.aSecretKeyUsages.empty()) {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill OID_KEY_USAGE");
    if (const int32_t r = CollectTwoCall(
            value, [&](void* b, int32_t& s) { return EncodeKeyUsage(aKGParam.aSecretKeyUsages, b, s); }))
      return r;
    // Key usage is the one extension in this list marked critical.
    list.Add("2.5.29.15", true, value);
  } else {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO OID_KEY_USAGE");
  }
  if (!aKGParam.aSMIMECapabilities.empty()) {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - fill OID_RSA_SMIMECapabilities");
    if (const int32_t r = CollectTwoCall(
            value, [&](void* b, int32_t& s) { return EncodeSMIMECapabilities(aKGParam.aSMIMECapabilities, b, s); }))
      return r;
    // An empty SMIME capabilities encoding is skipped without error.
    if (!value.empty()) list.Add("1.2.840.113549.1.9.15", false, value);
  } else {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - NO OID_RSA_SMIMECapabilities");
  }

  // The title other-name: the iteration number, or the key name for TITLE.
  const bool title = aLocation == u"TITLE";
  if (title)
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - write container aNewUID=" + keyName + u" to CertOtherName");
  else
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - write container DeviceSN=" + Dec(i) + u" to CertOtherName");

  // Attributes: the enhanced key usage (not for CCERT, which carries it as
  // an extension), then the extension request.
  std::vector<std::vector<BYTE>> attrValues;
  // The OIDs are string literals, so storing bare pointers is enough to keep them valid.
  std::vector<const char*> attrOIDs;
  // The value is taken by copy and moved in, so the shared value buffer can be refilled
  // afterwards.
  const auto AddOneAttr = [&](const char* aOID, std::vector<BYTE> aValue) {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - AddOneAttr: pszObjId=" + plat::Utf8ToUtf16(aOID) +
                     u", AttribCount=" + Dec(int64_t(attrOIDs.size())));
    attrOIDs.push_back(aOID);
    attrValues.push_back(std::move(aValue));
  };
  // The enhanced key usage goes out in one of two ways. Without CCERT it becomes a separate
  // attribute placed before the extension request. With CCERT it is added to the extension list.
  if (!aKGParam.aKeyUsageOIDs.empty()) {
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs=" + aKGParam.aKeyUsageOIDs +
                     u" OID_CRYPTO_PRO_EXTENSION");
    if (!ccert) {
      if (const int32_t r = CollectTwoCall(
              value, [&](void* b, int32_t& s) { return EncodeEKUExtensions(aKGParam.aKeyUsageOIDs, b, s); }))
        return r;
      AddOneAttr("1.3.6.1.4.1.311.2.1.14", value);
    } else {
      SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs=" + aKGParam.aKeyUsageOIDs +
                       u" OID_ENHANCED_KEY_USAGE");
      if (const int32_t r = CollectTwoCall(
              value, [&](void* b, int32_t& s) { return EncodeEnhancedKeyUsage(aKGParam.aKeyUsageOIDs, b, s); }))
        return r;
      list.Add("2.5.29.37", false, value);
    }
    SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs done");
  }

  // The title other-name holds the key name for TITLE and the decimal pass number otherwise.
  if (const int32_t r = EncodeAltNamesWithTitle(*this, altNames, title ? keyName : Dec(i), list)) return r;

  // With the number in the subject the alternative names are left out.
  const size_t first = aIteratorLocation == 0 ? 0 : 1;
  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - encode  Extensions cExtension=" +
                   Dec(int64_t(list.OIDs.size() - first)));
  std::vector<BYTE> extensions;
  if (const int32_t r = list.Encode(*this, first, extensions)) return r;
  // The extension request is always the last attribute, which is why attrValues.back() is the
  // encoded extensions handed to InternalKeyGen for CCERT.
  AddOneAttr("1.2.840.113549.1.9.14", extensions);

  // blobs is sized before the loop so that &blobs[n] stays stable. attrs points into blobs and
  // attrValues, so neither may be resized after this point.
  std::vector<CRYPT_ATTR_BLOB> blobs(attrValues.size());
  std::vector<CRYPT_ATTRIBUTE> attrs(attrValues.size());
  for (size_t n = 0; n < attrValues.size(); ++n) {
    blobs[n] = {DWORD(attrValues[n].size()), attrValues[n].data()};
    attrs[n] = {const_cast<char*>(attrOIDs[n]), 1, &blobs[n]};
  }
  SendDebugMessage(u"InternalGenerateNewKeysForCurrentUser - InternalKeyGenMem start");
  // A null algorithm OID becomes an empty string before the key spec is chosen.
  const std::string algorithm = info.SubjectPublicKeyInfo.Algorithm.pszObjId ? info.SubjectPublicKeyInfo.Algorithm.pszObjId : "";
  // The signer's provider is passed only for CCERT; other locations pass 0.
  return InternalKeyGen(ccert ? aSignerProv : 0, KeySpecForAlgorithm(algorithm), keysOnDisk, diskDir, keyName, Dec(i),
                        aNewSubject.data(), uint32_t(aNewSubject.size()), uint32_t(attrs.size()), attrs.data(),
                        ccert ? &attrValues.back() : nullptr, aKGParam, NotBefore, NotAfter, aRequest, aReport,
                        aContainer);
}

// Regenerates the current user's key. It loads the current certificate, fixes the validity window,
// and decides the starting pass number and key usages. It loads the signer for CCERT, then runs
// passes until the result is no longer 0x8009000F, a container name is refused twice, or the pass
// limit is reached. The certificate and signer are released after the lambda returns.
int32_t TCryptoAPI20_DLL::GenerateNewKeysForCurrentUser(const std::u16string& aNewUID, TKeyGenParameters& aKGParam,
                                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                                        int32_t InLastLoad, bool MakeNewSubject,
                                                        std::string& RequestStr, std::u16string& NextKeyReportStr,
                                                        TNewKeyContainer* aContainer) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t now =
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) * 10 + 116444736000000000ull;
  const FILETIME notBefore = FileTimeOf(now);
  // One day is 86400 s × 10^7 = 864000000000 ticks, so a Period of 365 adds 315360000000000 ticks.
  const FILETIME notAfter = FileTimeOf(now + uint64_t(int64_t(aKGParam.Period)) * 864000000000ull);

  PCCERT_CONTEXT current = nullptr;
  // This context is freed at the end of the method whatever the lambda returns.
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, current)) return r;
  TSignCertParam signer;
  bool signerLoaded = false;
  // The work runs in a lambda so that every early return still reaches the release of the signer
  // and the certificate.
  const int32_t result = [&]() -> int32_t {
    // Unless a new subject is wanted, the parameters take their subject fields from the current
    // certificate.
    if (!MakeNewSubject) GetKeyGenSubjectByCert(aKGParam, current);
    const std::u16string currentUID = GetUIDFromCertContext(current, PubKeyIdent.aUIDLocation);
    std::u16string newUID = aNewUID;
    // With provider type 25 an empty new UID falls back to the current one.
    if (newUID.empty() && FProviderType == 25) newUID = currentUID;
    const std::u16string& location = PubKeyIdent.aContainerNameLocation;
    int32_t i = 0;
    // The free-name search is skipped for TITLE, for provider type 25, and when the UID changes
    // while the container name is stored where the UID is. In those cases counting starts at 0.
    if (!(location == u"TITLE" || FProviderType == 25 ||
          (currentUID != newUID && location == PubKeyIdent.aUIDLocation)))
      i = GetFreeContainerNameIteratorInThread(aKGParam, location);
    // Without usages of its own the new key keeps those of the current one.
    if (cx::TrimText(aKGParam.aSecretKeyUsages).empty()) {
      std::u16string usage;
      // Only the text before the first '(' is kept. With no '(' in the report, find returns npos
      // and the whole text is kept.
      if (capi_reports::GetKeyUsageReport(ReportApi(), *current->pCertInfo, usage) && !usage.empty())
        aKGParam.aSecretKeyUsages = usage.substr(0, usage.find(u'('));
    }
    // Here CCERT is matched exactly; the signer is loaded only in that case and released only when
    // InitSignParam succeeded.
    if (location == u"CCERT") {
      signer.aSignCert = current;
      if (const int32_t r = InitSignParam(PubKeyIdent, InLastReq, signer, InLastLoad)) return r;
      signerLoaded = true;
    }
    SendDebugMessage(u"GenerateNewKeysForCurrentUser - IteratorLocation=" + Dec(PubKeyIdent.aIteratorLocation));
    // The container names refused so far. A name that does not follow the
    // number (a time-stamped one, say) is refused again on the next pass:
    // the search ends there, and after kMaxRegenPasses passes in any case.
    std::vector<std::u16string> refused;
    // passes counts completed passes, so the loop ends after at most kMaxRegenPasses passes.
    int32_t passes = 0;
    int32_t r = 0;
    do {
      r = 0;
      SendDebugMessage(u"GenerateNewKeysForCurrentUser - CurrentDeviceSN=" + Dec(i) +
                       u" MakeNewSubject=" + (MakeNewSubject ? u"True" : u"False"));
      std::vector<BYTE> subject;
      // With a new subject, or a pass number that lives in the subject, the subject is rebuilt
      // from the current i on each pass. Otherwise the current certificate's subject is reused as
      // is.
      if (MakeNewSubject || PubKeyIdent.aIteratorLocation != 0) {
        if ((r = CollectTwoCall(subject, [&](void* b, int32_t& s) { return FCreateEncodedSubject(aKGParam, Dec(i), b, s); })))
          return r;
      } else {
        const CERT_NAME_BLOB& own = current->pCertInfo->Subject;
        subject.assign(own.pbData, own.pbData + own.cbData);
      }
      std::vector<BYTE> newSubject = subject;
      // For CCERT the subject goes out unchanged, with no UID substitution.
      if (location != u"CCERT")
        if ((r = CollectTwoCall(newSubject, [&](void* b, int32_t& s) {
               return MakeNewSubjectForRegenKey(newUID, PubKeyIdent.aUIDLocation, currentUID, subject.data(),
                                                uint32_t(subject.size()), b, s);
             })))
          return r;
      SendDebugMessage(u"GenerateNewKeysForCurrentUser - MakeNewSubjectForRegenKey done");
      TNewKeyContainer tried;
      // Provider type 25 makes a single attempt with no retry, copying the tried container out
      // before returning.
      if (FProviderType == 25) {
        r = InternalGenerateNewKeysForTumarUser(current, signer.aSignProv, i, aKGParam, location, notBefore, notAfter,
                                                newSubject, RequestStr, NextKeyReportStr, &tried);
        SendDebugMessage(u"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForTumarUser done");
        if (aContainer) *aContainer = tried;
        return r;
      }
      if (IsAvestType(FProviderType)) {
        NextKeyReportStr.clear();
        r = InternalGenerateNewKeysForAvestUser(current, i, aKGParam, location, notBefore, notAfter, newSubject,
                                                RequestStr, &tried);
        SendDebugMessage(u"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForAvestUser done");
      } else {
        r = InternalGenerateNewKeysForCurrentUser(current, signer.aSignProv, i, aKGParam, location, notBefore,
                                                  notAfter, newSubject, PubKeyIdent.aIteratorLocation, RequestStr,
                                                  NextKeyReportStr, &tried);
        SendDebugMessage(u"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForCurrentUser done");
      }
      // aContainer receives the last container tried, even when that pass failed.
      if (aContainer) *aContainer = tried;
      // Only this result continues the loop. The tried name is compared with cx::SameText against
      // those already refused, and a repeat ends the search at once.
      if (uint32_t(r) == 0x8009000Fu) {
        const bool again = std::any_of(refused.begin(), refused.end(),
                                       [&](const std::u16string& n) { return cx::SameText(n, tried.Name); });
        if (again) {
          SendDebugMessage(u"GenerateNewKeysForCurrentUser - container " + tried.Name + u" refused again");
          break;
        }
        refused.push_back(tried.Name);
      }
      // The number advances before the loop condition is tested, so the next pass tries i + 1, up
      // to 2147483647.
      ++i;
    } while (uint32_t(r) == 0x8009000Fu && i < 2147483647 && ++passes < kMaxRegenPasses);
    return r;
  }();
  // signerLoaded is set only after InitSignParam succeeded, so a failed initialisation is never
  // released.
  if (signerLoaded) ReleaseSignParam(signer);
  FCrypt32.FCertFreeCertificateContext(current);
  return result;
}

// Avest path: picks the container name with disk locations disallowed and passes everything to
// GenerateNewKeysAvest. The pass number may have been reset to 0 by a TITLE location.
int32_t TCryptoAPI20_DLL::InternalGenerateNewKeysForAvestUser(PCCERT_CONTEXT aCurrent, int32_t aIteration,
                                                              TKeyGenParameters& aKGParam,
                                                              const std::u16string& aLocation,
                                                              const FILETIME& NotBefore, const FILETIME& NotAfter,
                                                              const std::vector<BYTE>& aNewSubject,
                                                              std::string& aRequest, TNewKeyContainer* aContainer) {
  std::u16string keyName, diskDir;
  bool keysOnDisk = false;
  int32_t i = aIteration;
  if (const int32_t r = RegenKeyName(aLocation, aCurrent, aNewSubject, false, i, keyName, keysOnDisk, diskDir))
    return r;
  const char* algorithm = aCurrent->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return GenerateNewKeysAvest(aKGParam, KeySpecForAlgorithm(algorithm ? algorithm : ""), i, aLocation,
                              aNewSubject.data(), uint32_t(aNewSubject.size()), keyName, NotBefore, NotAfter, aRequest,
                              aContainer);
}

int32_t TCryptoAPI20_DLL::InternalGenerateNewKeysForTumarUser(PCCERT_CONTEXT aCurrent, HCRYPTPROV aSignerProv,
                                                              int32_t aIteration, TKeyGenParameters& aKGParam,
                                                              const std::u16string& aLocation,
                                                              const FILETIME& NotBefore, const FILETIME& NotAfter,
                                                              const std::vector<BYTE>& aNewSubject,
                                                              std::string& aRequest, std::u16string& aReport,
                                                              TNewKeyContainer* aContainer) {
  const CERT_INFO& info = *aCurrent->pCertInfo;
  const bool ccert = cx::UpperText(aLocation) == u"CCERT";
  int32_t i = aIteration;
  std::vector<BYTE> altDecoded;
  std::vector<CERT_ALT_NAME_ENTRY> altNames;
  if (const int32_t r = KeptAltNames(*this, info, altDecoded, altNames)) return r;
  std::u16string keyName, diskDir;
  bool keysOnDisk = false;
  if (const int32_t r = RegenKeyName(aLocation, aCurrent, aNewSubject, false, i, keyName, keysOnDisk, diskDir))
    return r;
  TRegenExtensionList list;
  if (const int32_t r = AddSubjectKeyId(*this, info, ccert, list)) return r;
  std::vector<BYTE> value;
  if (const int32_t r = CollectTwoCall(value, [&](void* b, int32_t& s) {
        return CreateKeyUsageExtension(keyName, Dec(i), NotBefore, NotAfter, aKGParam.Period, aKGParam.aSecretKeyUsages,
                                       b, s);
      }))
    return r;
  // An empty key-attributes encoding is skipped here, as in the general path.
  if (!value.empty()) list.Add("2.5.29.2", false, value);
  if (!aKGParam.aSecretKeyUsages.empty()) {
    if (const int32_t r = CollectTwoCall(
            value, [&](void* b, int32_t& s) { return EncodeKeyUsage(aKGParam.aSecretKeyUsages, b, s); }))
      return r;
    list.Add("2.5.29.15", true, value);
  }
  if (!aKGParam.aEnrollCertType.empty()) {
    if (const int32_t r = CollectTwoCall(
            value, [&](void* b, int32_t& s) { return EncodeBMPStringValue(aKGParam.aEnrollCertType, b, s); }))
      return r;
    list.Add("1.3.6.1.4.1.311.20.2", true, value);
  }
  if (const int32_t r = EncodeAltNamesWithTitle(*this, altNames, aLocation == u"TITLE" ? keyName : Dec(i), list))
    return r;
  std::vector<BYTE> extensions, eku;
  // Starting at 0 means the alternative names with the title are always part of the extensions
  // here, whatever the iterator location.
  if (const int32_t r = list.Encode(*this, 0, extensions)) return r;
  if (!aKGParam.aKeyUsageOIDs.empty())
    if (const int32_t r = CollectTwoCall(
            eku, [&](void* b, int32_t& s) { return EncodeEKUExtensions(aKGParam.aKeyUsageOIDs, b, s); }))
      return r;
  // Both blobs point into local vectors that live until InternalKeyGen returns.
  CRYPT_ATTR_BLOB extValue{DWORD(extensions.size()), extensions.data()};
  CRYPT_ATTR_BLOB ekuValue{DWORD(eku.size()), eku.data()};
  // Only the first attribute is passed when no enhanced key usage was encoded, because the count
  // below is 1 in that case.
  CRYPT_ATTRIBUTE attrs[2] = {{const_cast<char*>("1.2.840.113549.1.9.14"), 1, &extValue},
                              {const_cast<char*>("1.3.6.1.4.1.311.2.1.14"), 1, &ekuValue}};
  const char* algorithm = info.SubjectPublicKeyInfo.Algorithm.pszObjId;
  // The signer's provider is passed whether or not the location is CCERT; only the encoded
  // extensions depend on CCERT.
  return InternalKeyGen(aSignerProv, KeySpecForAlgorithm(algorithm ? algorithm : ""), false, u"",
                        u"profile://" + keyName, Dec(i), aNewSubject.data(), uint32_t(aNewSubject.size()),
                        eku.empty() ? 1 : 2, attrs, ccert ? &extensions : nullptr, aKGParam, NotBefore, NotAfter,
                        aRequest, aReport, aContainer);
}

// Drops the cached public-key objects, then the secret key and current certificate, then the
// secret-key cache.
void TCryptoAPI20_DLL::ClearGlobalObjects() {
  ClearPublicKeyObjects();
  ClearSecretKeyAndCurrentCert();
  ClearSecretKeyCache();
}

// Loads the current certificate and runs InitSignParam with zero for both the last-request and
// last-load arguments, releasing the sign parameters only when that succeeded. The certificate is
// always freed, and the result is InitSignParam's.
int32_t TCryptoAPI20_DLL::RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent) {
  PCCERT_CONTEXT current = nullptr;
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, current)) return r;
  TSignCertParam signer;
  signer.aSignCert = current;
  const int32_t result = InitSignParam(PubKeyIdent, 0, signer, 0);
  if (result == 0) ReleaseSignParam(signer);
  FCrypt32.FCertFreeCertificateContext(current);
  return result;
}

}  // namespace capi
