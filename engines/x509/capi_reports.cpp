/*
 * Turns CryptoAPI certificate, request and CRL structures into report text made of "Key=value"
 * lines ended by kCrLf. It also decodes PKCS#10 requests given raw, inside a CMC message or as
 * PEM. Every CryptoAPI call goes through a function pointer of TReportApi. A null pointer makes
 * that step give empty text, false or Options.AbsentCode, or drops the OID's display name. Decode
 * and DecodeExtension place each decoded structure in a caller's uint64_t buffer, so the buffer
 * must be kept while the structure is read. GetCertHeaderReport and GetCertTailReport join the
 * certificate parts, and GetRequestReportBody builds a request's report.
 */
#include "capi_reports.h"

#include <cstring>
#include <ctime>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "platform/platform.h"
#include "subject_attributes.h"

namespace capi_reports {

namespace {

// Both encoding types are passed to every CryptDecodeObject call here except the CMC_DATA decodes,
// which use X509_ASN_ENCODING alone.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A null pointer gives an empty string, so an absent OID or registered ID adds nothing to a line.
std::u16string Ascii(const char* aText) { return aText ? plat::Utf8ToUtf16(aText) : std::u16string(); }

// Gives the last two decimal digits, zero-padded: 7 gives "07" and 123 gives "23".
std::u16string Two(int aValue) {
  const char16_t d[] = {char16_t(u'0' + aValue / 10 % 10), char16_t(u'0' + aValue % 10), 0};
  return d;
}

// A FILETIME counts 100-nanosecond ticks since 1601. Dividing by 10,000,000 gives seconds, and
// subtracting 11644473600 moves the epoch to 1970 for gmtime_r, which fills the fields in UTC. A
// zero time counts as absent and returns false, which is how callers recognise unset dates.
bool ToTm(const FILETIME& aTime, std::tm& aTm) {
  const uint64_t ticks = (uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime;
  if (ticks == 0) return false;
  const time_t seconds = time_t(ticks / 10000000ULL) - time_t(11644473600LL);
  return gmtime_r(&seconds, &aTm) != nullptr;
}

// Null data or a zero size gives empty text without calling BufferToHexStr. The group and line
// arguments are passed through unchanged.
std::u16string Hex(const BYTE* aData, DWORD aSize, int32_t aGroup, int32_t aLine) {
  std::u16string text;
  if (aData && aSize) BufferToHexStr(aData, int32_t(aSize), aGroup, text, aLine);
  return text;
}

// The subject attributes the reports name, in report order.
using cx::x509::TSubjectAttr;
constexpr auto Named = cx::x509::NameOid;
// The fixed layout of GetNameReport walks only the first kFixedNameKeys entries. Entries after
// that are reached only by the loop over the whole table.
constexpr cx::x509::TNameOid kNameKeys[] = {
    Named(TSubjectAttr::CN),    Named(TSubjectAttr::C),
    Named(TSubjectAttr::S),     Named(TSubjectAttr::L),
    Named(TSubjectAttr::O),     Named(TSubjectAttr::OU),
    Named(TSubjectAttr::E),     Named(TSubjectAttr::T),
    Named(TSubjectAttr::OGRN),  Named(TSubjectAttr::OGRNIP),
    Named(TSubjectAttr::SNILS), Named(TSubjectAttr::INN),
    {u"DC", "0.9.2342.19200300.100.1.25"}, {u"ST", cx::x509::OidOf(TSubjectAttr::STREET)},
    // Only in the engine's form.
    {u"FIO", "2.5.4.41"},    {u"SNAME", "2.5.4.4"},
    {u"GN", "2.5.4.42"},
};
// Counts the entries from CN through ST: the twelve Named entries plus DC and ST. A key inserted
// before FIO without raising this count drops a key from the fixed layout.
constexpr size_t kFixedNameKeys = 14;

}  // namespace

// Returns 0 for a zero time or one gmtime_r cannot convert, and callers treat 0 as "no date".
int FileTimeYear(const FILETIME& aTime) {
  std::tm tm{};
  return ToTm(aTime, tm) ? tm.tm_year + 1900 : 0;
}

// Gives dd-mm-yy hh:mm:ss, or dd-mm-yyyy with FourDigits, where the four digits are the century
// pair followed by the year pair. tm_mon is zero-based, hence the +1. A zero or unconvertible time
// gives an empty string rather than a placeholder.
std::u16string FormatFileTime(const FILETIME& aTime, bool FourDigits) {
  std::tm tm{};
  if (!ToTm(aTime, tm)) return {};
  const int year = tm.tm_year + 1900;
  const std::u16string y = FourDigits ? Two(year / 100) + Two(year % 100) : Two(year % 100);
  return Two(tm.tm_mday) + u"-" + Two(tm.tm_mon + 1) + u"-" + y + u" " + Two(tm.tm_hour) + u":" +
         Two(tm.tm_min) + u":" + Two(tm.tm_sec);
}

// Names the bits of a KeyUsage byte, most significant first, joined by ';', then adds the byte in
// upper-case hex in parentheses with no leading zero. 0xA0 gives
// "DigitalSignature;KeyEncipherment(A0)", 0x05 gives "KeyCertSign;EncipherOnly(5)" and 0 gives
// "(0)". Bit 0x02 carries two names in one entry.
std::u16string KeyUsageToStr(uint8_t aUsage) {
  static constexpr struct {
    uint8_t Bit;
    const char16_t* Names;
  } kBits[] = {{0x80, u"DigitalSignature"}, {0x40, u"NonRepudiation"}, {0x20, u"KeyEncipherment"},
               {0x10, u"DataEncipherment"}, {0x08, u"KeyAgreement"},   {0x04, u"KeyCertSign"},
               {0x02, u"OffLineCrlSign;CrlSign"}, {0x01, u"EncipherOnly"}};
  std::u16string text;
  for (const auto& b : kBits)
    if (aUsage & b.Bit) text += std::u16string(b.Names) + u";";
  // Drops the ';' after the last name. With no bits set the text is empty and nothing is removed.
  if (!text.empty()) text.pop_back();
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  text += u"(";
  // The high nibble is written only when it is nonzero, so values below 0x10 print as one digit.
  if (aUsage >= 0x10) text += kDigits[aUsage >> 4];
  text += kDigits[aUsage & 0x0F];
  return text + u")";
}

// Each non-null OID becomes "Name(oid)" when the OID table knows it, otherwise "(oid)". Entries
// are joined by ';', and null entries are skipped without a separator. Without CryptFindOIDInfo
// every entry takes the bare form. aOIDs must hold aCount pointers.
std::u16string OIDListToStr(const TReportApi& Api, const char* const* aOIDs, DWORD aCount) {
  std::u16string text;
  for (DWORD i = 0; i < aCount; ++i) {
    if (!aOIDs[i]) continue;
    PCCRYPT_OID_INFO info =
        Api.CryptFindOIDInfo ? Api.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(aOIDs[i]), 0) : nullptr;
    if (info && info->pwszName) text += info->pwszName;
    text += u"(" + Ascii(aOIDs[i]) + u");";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::u16string BytesToDottedStr(const BYTE* aData, DWORD aSize) {
  std::u16string text;
  for (DWORD i = 0; i < aSize; ++i) {
    if (i) text += u".";
    text += plat::Utf8ToUtf16(std::to_string(unsigned(aData[i])));
  }
  return text;
}

// Appends to aCaption the algorithm's name with its OID in parentheses, or the OID alone when no
// name is found. Parameters are added as hex only when they take 1 to 200 bytes. An empty OID adds
// no algorithm text.
std::u16string FormatAlgorithm(const TReportApi& Api, const std::u16string& aCaption,
                               const CRYPT_ALGORITHM_IDENTIFIER& aAlgorithm) {
  std::u16string text = aCaption;
  if (aAlgorithm.pszObjId && *aAlgorithm.pszObjId) {
    PCCRYPT_OID_INFO info =
        Api.CryptFindOIDInfo ? Api.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, aAlgorithm.pszObjId, 0) : nullptr;
    if (info && info->pwszName && *info->pwszName)
      text += std::u16string(info->pwszName) + u"(" + Ascii(aAlgorithm.pszObjId) + u")";
    else
      text += Ascii(aAlgorithm.pszObjId);
  }
  if (aAlgorithm.Parameters.cbData >= 1 && aAlgorithm.Parameters.cbData <= 200)
    text += u", Parameters: " + Hex(aAlgorithm.Parameters.pbData, aAlgorithm.Parameters.cbData, 2, 200);
  return text;
}

// Uses the two-call decode: the first call asks only for the size, and the second fills the
// buffer. The buffer is uint64_t so the structure is aligned, and size/8+1 elements always cover
// size bytes (41 bytes give 6 elements, which is 48 bytes). aOut is cleared first, so it is empty
// on false. On true the structure sits at aOut.data().
bool Decode(const TReportApi& Api, const char* aType, const BYTE* aData, DWORD aSize,
            std::vector<uint64_t>& aOut) {
  aOut.clear();
  if (!Api.CryptDecodeObject || !aData) return false;
  DWORD size = 0;
  if (!Api.CryptDecodeObject(kEncoding, aType, aData, aSize, 0, nullptr, &size) || size == 0) return false;
  aOut.assign(size / sizeof(uint64_t) + 1, 0);
  return Api.CryptDecodeObject(kEncoding, aType, aData, aSize, 0, aOut.data(), &size) != 0;
}

// Searches by exact OID string, and the first match wins. A missing extension gives nullptr, which
// callers check or pass to DecodeExtension.
const CERT_EXTENSION* FindExtension(const CERT_INFO& aInfo, const char* aOID) {
  for (DWORD i = 0; i < aInfo.cExtension; ++i)
    if (aInfo.rgExtension[i].pszObjId && std::strcmp(aInfo.rgExtension[i].pszObjId, aOID) == 0)
      return &aInfo.rgExtension[i];
  return nullptr;
}

// X509_UNICODE_NAME gives the values as UTF-16 text, which value() wraps with length cbData/2. The
// fixed layout prints one line for each of the first kFixedNameKeys keys even when the key is
// absent, such as "ICN=" with nothing after it. When an attribute repeats, the fixed layout keeps
// the last value. The free layout prints every matching attribute in table order and skips absent
// keys. An undecodable name gives empty text.
std::u16string GetNameReport(const TReportApi& Api, const CERT_NAME_BLOB& aName, const std::u16string& aPrefix,
                             const TReportOptions& Options) {
  std::vector<uint64_t> buffer;
  if (!Decode(Api, X509_UNICODE_NAME, aName.pbData, aName.cbData, buffer)) return {};
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
  const auto value = [](const CERT_RDN_ATTR& attr) {
    return std::u16string(reinterpret_cast<const char16_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(char16_t));
  };
  std::u16string text;
  if (Options.FixedNameLines) {
    for (size_t k = 0; k < kFixedNameKeys; ++k) {
      std::u16string last;
      for (DWORD i = 0; i < name->cRDN; ++i)
        for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
          const CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
          if (attr.pszObjId && std::strcmp(attr.pszObjId, kNameKeys[k].OID) == 0) last = value(attr);
        }
      // aPrefix goes before the key, so issuer lines read "ICN=", "IC=" and so on.
      text += aPrefix + kNameKeys[k].Name + u"=" + last + kCrLf;
    }
    return text;
  }
  for (const auto& key : kNameKeys)
    for (DWORD i = 0; i < name->cRDN; ++i)
      for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
        const CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
        if (!attr.pszObjId || std::strcmp(attr.pszObjId, key.OID) != 0) continue;
        text += aPrefix + key.Name + u"=" + value(attr) + kCrLf;
      }
  return text;
}

// Returns true whenever the KeyUsage extension exists, even if it cannot be decoded. In that case
// usage stays 0 and the text is "(0)". Only the first byte of the bit string is read.
bool GetKeyUsageReport(const TReportApi& Api, const CERT_INFO& aInfo, std::u16string& aText) {
  aText.clear();
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.15");
  if (!ext) return false;
  std::vector<uint64_t> buffer;
  uint8_t usage = 0;
  if (Decode(Api, "2.5.29.15", ext->Value.pbData, ext->Value.cbData, buffer)) {
    const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buffer.data());
    if (bits->cbData >= 1) usage = bits->pbData[0];
  }
  aText = KeyUsageToStr(usage);
  return true;
}

// Empty when the extended key usage extension is absent or cannot be decoded. Otherwise gives the
// OID list as OIDListToStr renders it.
std::u16string GetExtKeyUsageReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.37");
  std::vector<uint64_t> buffer;
  if (!ext || !Decode(Api, "2.5.29.37", ext->Value.pbData, ext->Value.cbData, buffer)) return {};
  const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buffer.data());
  return OIDListToStr(Api, usage->rgpszUsageIdentifier, usage->cUsageIdentifier);
}

std::u16string GetKeySPKId(const TReportApi& Api, const CERT_INFO& aInfo) {
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.14");
  std::vector<uint64_t> buffer;
  if (!ext || !Decode(Api, "2.5.29.14", ext->Value.pbData, ext->Value.cbData, buffer)) return {};
  const auto* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(buffer.data());
  return Hex(id->pbData, id->cbData, 2, 200);
}

// Dates are printed only when both years are nonzero, so the zero FILETIMEs that
// GetRequestReportBody passes leave just the algorithm and key lines. A year gets four digits only
// when its threshold is positive and the year reaches it: with a threshold of 2050, a year of 2049
// prints two digits and 2050 prints four. A threshold of 0 always gives two digits. The report
// ends with the key in hex and an empty line.
std::u16string GetKeyValidityReport(const TReportApi& Api, const BYTE* aKey, DWORD aKeySize,
                                    const CRYPT_ALGORITHM_IDENTIFIER& aAlgorithm, const FILETIME& aNotAfter,
                                    const FILETIME& aNotBefore, const TReportOptions& Options) {
  std::u16string text = FormatAlgorithm(Api, u"PKeyAlg=", aAlgorithm) + kCrLf;
  const int after = FileTimeYear(aNotAfter), before = FileTimeYear(aNotBefore);
  if (after && before) {
    const auto four = [](int year, int from) { return from > 0 && year >= from; };
    text += u"NotAfter=" + FormatFileTime(aNotAfter, four(after, Options.NotAfterFourDigitsFrom)) + u" (GMT)" +
            kCrLf;
    text += u"NotBefore=" + FormatFileTime(aNotBefore, four(before, Options.NotBeforeFourDigitsFrom)) +
            u" (GMT)" + kCrLf;
  }
  return text + u"PKey=" + kCrLf + Hex(aKey, aKeySize, 2, 18) + kCrLf + kCrLf;
}

// Decodes the whole signed DER, not only the to-be-signed part, to reach the outer signature
// algorithm and the signature bits. On a failed decode it returns false and leaves aText empty.
bool GetCertSignatureReport(const TReportApi& Api, const BYTE* aEncoded, DWORD aSize, std::u16string& aText) {
  aText.clear();
  std::vector<uint64_t> buffer;
  if (!Decode(Api, X509_CERT, aEncoded, aSize, buffer)) return false;
  const auto* signed_ = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(buffer.data());
  aText = FormatAlgorithm(Api, u"CertSignAlg=", signed_->SignatureAlgorithm) + kCrLf + u"CertSign=" + kCrLf +
          Hex(signed_->Signature.pbData, signed_->Signature.cbData, 2, 16) + kCrLf;
  return true;
}

// Reads the last error first, then logs "Error <code>: <step>. <system message>". It returns the
// code as int32_t so the request decoders can pass it on as their result.
int32_t LogLastError(const std::u16string& aStep) {
  const uint32_t code = plat::GetLastError();
  SendDebugMessage(u"Error " + plat::Utf8ToUtf16(std::to_string(int32_t(code))) + u": " + aStep + u". " +
                   plat::SystemErrorMessage(code));
  return int32_t(code);
}

namespace {

// A date of the reports: dd-mm-yy hh:nn:ss (GMT).
std::u16string Gmt(const FILETIME& aTime, bool FourDigits = false) {
  return FormatFileTime(aTime, FourDigits) + u" (GMT)";
}

// The text of a UTF-16 pointer (nullptr: empty).
std::u16string Wide(const char16_t* aText) { return aText ? std::u16string(aText) : std::u16string(); }

// An extension's value decoded with its own OID as the structure type.
template <class T>
const T* DecodeExtension(const TReportApi& Api, const CERT_EXTENSION* aExt, std::vector<uint64_t>& aBuffer) {
  // The extension's own OID is the structure type given to CryptDecodeObject. The returned pointer
  // lives in aBuffer, so decoding into the same buffer again replaces what it points to.
  if (!aExt || !aExt->pszObjId || !Decode(Api, aExt->pszObjId, aExt->Value.pbData, aExt->Value.cbData, aBuffer))
    return nullptr;
  return reinterpret_cast<const T*>(aBuffer.data());
}

// The value of an other name: printable text, or a BMP string read as
// big-endian UTF-16; any other kind gives an empty value.
std::u16string DecodeNameValue(const TReportApi& Api, const CRYPT_OBJID_BLOB& aValue) {
  // Callers print the key even when this gives an empty value, for example "AltT=" with nothing
  // after it.
  std::vector<uint64_t> buffer;
  if (!Decode(Api, X509_NAME_VALUE, aValue.pbData, aValue.cbData, buffer)) return {};
  const auto* value = reinterpret_cast<const CERT_NAME_VALUE*>(buffer.data());
  if (value->dwValueType == CERT_RDN_PRINTABLE_STRING)
    return plat::AnsiToUtf16(std::string(reinterpret_cast<const char*>(value->Value.pbData), value->Value.cbData));
  if (value->dwValueType == CERT_RDN_BMP_STRING && value->Value.cbData % 2 == 0)
    return GetStringFromInverseUnicode(value->Value.pbData, int32_t(value->Value.cbData));
  return {};
}

// A directory name as its attribute values joined by ", ".
std::u16string DirectoryNameText(const TReportApi& Api, const CERT_NAME_BLOB& aName) {
  // Adds every attribute of every RDN in encoded order without its type, so a name with CN and O
  // gives "cn-value, o-value". Values are read as UTF-16, as in GetNameReport.
  std::vector<uint64_t> buffer;
  if (!Decode(Api, X509_UNICODE_NAME, aName.pbData, aName.cbData, buffer)) return {};
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
  std::u16string text;
  for (DWORD i = 0; i < name->cRDN; ++i)
    for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
      if (!text.empty()) text += u", ";
      text += std::u16string(reinterpret_cast<const char16_t*>(attr.Value.pbData), attr.Value.cbData / 2);
    }
  return text;
}

// The extension lists of a request's extension attributes, each decoded:
// the attributes 1.2.840.113549.1.9.14 and 1.3.6.1.4.1.311.2.1.14 with one value.
std::vector<std::vector<uint64_t>> RequestExtensions(const TReportApi& Api, const CERT_REQUEST_INFO& aRequest) {
  // Decodes each accepted attribute into its own buffer. Moving a vector keeps its heap storage,
  // so the decoded CERT_EXTENSIONS stay where they were decoded. Attributes with another OID, no
  // OID or a value count other than one are skipped, as are values that fail to decode.
  std::vector<std::vector<uint64_t>> lists;
  for (DWORD i = 0; i < aRequest.cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& attr = aRequest.rgAttribute[i];
    if (!attr.pszObjId || attr.cValue != 1) continue;
    if (std::strcmp(attr.pszObjId, "1.2.840.113549.1.9.14") != 0 &&
        std::strcmp(attr.pszObjId, "1.3.6.1.4.1.311.2.1.14") != 0)
      continue;
    std::vector<uint64_t> buffer;
    if (Decode(Api, X509_EXTENSIONS, attr.rgValue[0].pbData, attr.rgValue[0].cbData, buffer))
      lists.push_back(std::move(buffer));
  }
  return lists;
}

// Each request extension with the OID, in order.
std::vector<const CERT_EXTENSION*> RequestExtensionsOf(const std::vector<std::vector<uint64_t>>& aLists,
                                                       const char* aOID) {
  // The pointers point into aLists' buffers, so aLists must outlive the result, and callers keep
  // it in a local. Matches from all lists are returned, list by list.
  std::vector<const CERT_EXTENSION*> found;
  for (const auto& list : aLists) {
    const auto* exts = reinterpret_cast<const CERT_EXTENSIONS*>(list.data());
    for (DWORD i = 0; i < exts->cExtension; ++i)
      if (exts->rgExtension[i].pszObjId && std::strcmp(exts->rgExtension[i].pszObjId, aOID) == 0)
        found.push_back(&exts->rgExtension[i]);
  }
  return found;
}

}  // namespace

std::u16string GetAltNameReport(const TReportApi& Api, const CERT_ALT_NAME_INFO& aNames, const std::u16string& aPrefix) {
  static constexpr struct {
    const char* OID;
    const char16_t* Key;
  } kOtherNames[] = {{cx::x509::OidOf(TSubjectAttr::T), u"AltT="},
                     {cx::x509::OidOf(TSubjectAttr::O), u"AltO="},
                     {"2.5.4.4", u"AltSName="},
                     {"2.5.4.26", u"AltRegAdr="},
                     {"2.5.4.15", u"AltBCat="},
                     {"2.5.4.20", u"AltPhone="},
                     {"2.5.4.13", u"AltDescr="},
                     {"2.5.4.19", u"AltPost="},
                     {"1.3.6.1.4.1.3670.4.10", u"AltAcNum="},
                     {"1.3.6.1.4.1.3670.4.11", u"AltBic="},
                     {"1.3.6.1.4.1.3670.4.21", u"AltExchAddr="},
                     {"1.3.6.1.4.1.3670.4.28", u"AltNotesAddr="},
                     {"1.3.6.1.4.1.3670.4.29", u"AltPassp="}};
  std::u16string text;
  for (DWORD i = 0; i < aNames.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = aNames.rgAltEntry[i];
    switch (e.dwAltNameChoice) {
      case CERT_ALT_NAME_RFC822_NAME: text += aPrefix + u"AltE=" + Wide(e.u.pwszRfc822Name) + kCrLf; break;
      case CERT_ALT_NAME_DNS_NAME: text += aPrefix + u"AltDNS=" + Wide(e.u.pwszDNSName) + kCrLf; break;
      case CERT_ALT_NAME_URL: text += aPrefix + u"AltURL=" + Wide(e.u.pwszURL) + kCrLf; break;
      case CERT_ALT_NAME_IP_ADDRESS:
        if (e.u.IPAddress.cbData)
          text += aPrefix + u"AltIP=" + BytesToDottedStr(e.u.IPAddress.pbData, e.u.IPAddress.cbData) + kCrLf;
        break;
      case CERT_ALT_NAME_REGISTERED_ID: text += aPrefix + u"AltREGID=" + Ascii(e.u.pszRegisteredID) + kCrLf; break;
      case CERT_ALT_NAME_OTHER_NAME:
        if (!e.u.pOtherName || !e.u.pOtherName->pszObjId) break;
        for (const auto& o : kOtherNames)
          if (std::strcmp(e.u.pOtherName->pszObjId, o.OID) == 0) {
            text += aPrefix + o.Key + DecodeNameValue(Api, e.u.pOtherName->Value) + kCrLf;
            // Stops at the first table entry with the OID, so each other name gives at most one
            // line.
            break;
          }
        break;
      default: break;
    }
  }
  return text;
}

// Reports the subject alternative names first with no prefix, then the issuer alternative names
// with prefix I. Both decodes share one buffer, which works because the first report is finished
// before the second decode replaces the buffer.
std::u16string GetAltNamesReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  std::u16string text;
  std::vector<uint64_t> buffer;
  if (const auto* names = DecodeExtension<CERT_ALT_NAME_INFO>(Api, FindExtension(aInfo, "2.5.29.17"), buffer))
    text += GetAltNameReport(Api, *names, u"");
  if (const auto* names = DecodeExtension<CERT_ALT_NAME_INFO>(Api, FindExtension(aInfo, "2.5.29.18"), buffer))
    text += GetAltNameReport(Api, *names, u"I");
  return text;
}

// Each element of the private key usage period must be exactly 17 bytes: a two-byte tag and
// length, then the 15 characters YYYYMMDDhhmmssZ. c(at,n) reads n of those characters from offset
// at, so the output is DD-MM-YY hh:mm:ss without the century or the Z. The first element is
// labeled SecNotBefore and each later one SecNotAfter. An element of any other size discards the
// whole report, including lines already built.
std::u16string GetPrivateKeyPeriodReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.16");
  std::vector<uint64_t> buffer;
  if (!ext || !Decode(Api, X509_SEQUENCE_OF_ANY, ext->Value.pbData, ext->Value.cbData, buffer)) return {};
  const auto* seq = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(buffer.data());
  std::u16string text;
  for (DWORD i = 0; i < seq->cValue; ++i) {
    const CRYPT_DER_BLOB& e = seq->rgValue[i];
    if (e.cbData != 17) return {};
    // Tag, length, YYYYMMDDhhmmssZ.
    const auto c = [&](int at, int n) { return plat::AnsiToUtf16(std::string(reinterpret_cast<const char*>(e.pbData + 2 + at), size_t(n))); };
    const std::u16string date =
        c(6, 2) + u"-" + c(4, 2) + u"-" + c(2, 2) + u" " + c(8, 2) + u":" + c(10, 2) + u":" + c(12, 2);
    text += (i == 0 ? u"SecNotBefore=" : u"SecNotAfter=") + date + u" (GMT)" + kCrLf;
  }
  return text;
}

// Adds the serial number line through ReversedBufferToHexStr, as the certificate's SN line is, and
// the key identifier line through Hex. Each line is added only when its field has bytes. Each
// directory name among the authority's issuer names becomes a full name block with prefix
// aPrefix+"AkiSubject", such as "IAkiSubjectCN=" for prefix I. Other name choices are ignored.
std::u16string GetAuthorityKeyIdReport(const TReportApi& Api, const CERT_AUTHORITY_KEY_ID2_INFO& aKeyId,
                                       const std::u16string& aPrefix, const TReportOptions& Options) {
  std::u16string text;
  if (aKeyId.AuthorityCertSerialNumber.cbData)
    text += aPrefix + u"AkiSN=" +
            ReversedBufferToHexStr(aKeyId.AuthorityCertSerialNumber.pbData,
                                   int32_t(aKeyId.AuthorityCertSerialNumber.cbData)) +
            kCrLf;
  if (aKeyId.KeyId.cbData) text += aPrefix + u"AkiKId=" + Hex(aKeyId.KeyId.pbData, aKeyId.KeyId.cbData, 2, 200) + kCrLf;
  for (DWORD i = 0; i < aKeyId.AuthorityCertIssuer.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = aKeyId.AuthorityCertIssuer.rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME)
      text += GetNameReport(Api, e.u.DirectoryName, aPrefix + u"AkiSubject", Options);
  }
  return text;
}

// Empty when the authority key identifier is absent or does not decode as
// CERT_AUTHORITY_KEY_ID2_INFO.
std::u16string GetAuthorityKeyIdExtReport(const TReportApi& Api, const CERT_INFO& aInfo,
                                          const TReportOptions& Options) {
  std::vector<uint64_t> buffer;
  const auto* aki = DecodeExtension<CERT_AUTHORITY_KEY_ID2_INFO>(Api, FindExtension(aInfo, "2.5.29.35"), buffer);
  return aki ? GetAuthorityKeyIdReport(Api, *aki, u"", Options) : std::u16string();
}

std::u16string GetCertLinksReport(const TReportApi& Api, const CERT_INFO& aInfo, const TReportOptions& Options) {
  std::u16string text;
  for (DWORD i = 0; i < aInfo.cExtension; ++i) {
    const CERT_EXTENSION& ext = aInfo.rgExtension[i];
    if (!ext.pszObjId) continue;
    const char16_t* prefix = std::strcmp(ext.pszObjId, "1.3.6.1.4.1.3670.4.15") == 0    ? u"CR"
                             : std::strcmp(ext.pszObjId, "1.3.6.1.4.1.10244.4.6") == 0 ? u"PreviousCert"
                                                                                       : nullptr;
    std::vector<uint64_t> buffer;
    if (!prefix || !Decode(Api, "2.5.29.35", ext.Value.pbData, ext.Value.cbData, buffer)) continue;
    text += GetAuthorityKeyIdReport(Api, *reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(buffer.data()),
                                    prefix, Options);
  }
  return text;
}

// Lists only distribution points given by full name. Each entry gives one line starting with a
// space, and a registered ID gives the bare OID. Empty when the extension is absent or
// undecodable.
std::u16string GetCRLDistPointsReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  std::vector<uint64_t> buffer;
  const auto* points = DecodeExtension<CRL_DIST_POINTS_INFO>(Api, FindExtension(aInfo, "2.5.29.31"), buffer);
  if (!points) return {};
  std::u16string text;
  for (DWORD i = 0; i < points->cDistPoint; ++i) {
    const CRL_DIST_POINT_NAME& name = points->rgDistPoint[i].DistPointName;
    if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) continue;
    for (DWORD j = 0; j < name.u.FullName.cAltEntry; ++j) {
      const CERT_ALT_NAME_ENTRY& e = name.u.FullName.rgAltEntry[j];
      switch (e.dwAltNameChoice) {
        case CERT_ALT_NAME_RFC822_NAME: text += u" Rfc822Name=" + Wide(e.u.pwszRfc822Name) + kCrLf; break;
        case CERT_ALT_NAME_DNS_NAME: text += u" DNSName=" + Wide(e.u.pwszDNSName) + kCrLf; break;
        case CERT_ALT_NAME_URL: text += u" URL=" + Wide(e.u.pwszURL) + kCrLf; break;
        case CERT_ALT_NAME_DIRECTORY_NAME:
          text += u" DirectoryName=" + DirectoryNameText(Api, e.u.DirectoryName) + kCrLf;
          break;
        case CERT_ALT_NAME_IP_ADDRESS:
          text += u" IPAddress=" + BytesToDottedStr(e.u.IPAddress.pbData, e.u.IPAddress.cbData) + kCrLf;
          break;
        case CERT_ALT_NAME_REGISTERED_ID: text += u" " + Ascii(e.u.pszRegisteredID) + kCrLf; break;
        default: break;
      }
    }
  }
  return text;
}

// Gives the hex of the stored value bytes of the first subject alternative other name with T's
// OID. Unlike the AltT line, the value is not passed through DecodeNameValue. Empty when no such
// entry exists.
std::u16string GetRGKeyNumReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  std::vector<uint64_t> buffer;
  const auto* names = DecodeExtension<CERT_ALT_NAME_INFO>(Api, FindExtension(aInfo, "2.5.29.17"), buffer);
  if (!names) return {};
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && e.u.pOtherName && e.u.pOtherName->pszObjId &&
        std::strcmp(e.u.pOtherName->pszObjId, cx::x509::OidOf(TSubjectAttr::T)) == 0)
      return Hex(e.u.pOtherName->Value.pbData, e.u.pOtherName->Value.cbData, 2, 200);
  }
  return {};
}

// Writes KAKeyID from the key identifier, then KASKU only when the intended key usage has exactly
// one byte. kCrLf separates the two lines only when both appear, and no trailing break is added,
// because GetCertHeaderReport supplies it.
std::u16string GetKeyAttributesReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  std::vector<uint64_t> buffer;
  const auto* attrs = DecodeExtension<CERT_KEY_ATTRIBUTES_INFO>(Api, FindExtension(aInfo, "2.5.29.2"), buffer);
  if (!attrs) return {};
  std::u16string text;
  if (attrs->KeyId.cbData) text = u"KAKeyID=" + Hex(attrs->KeyId.pbData, attrs->KeyId.cbData, 2, 255);
  if (attrs->IntendedKeyUsage.cbData == 1) {
    if (!text.empty()) text += kCrLf;
    text += u"KASKU=" + KeyUsageToStr(attrs->IntendedKeyUsage.pbData[0]);
  }
  return text;
}

// Line order: subject, SN, issuer with prefix I, SKU, PKU, SPKId, RGKeyNum, SKName, authority key
// id, CRL points, signature algorithm, key attributes and signature. When aEncoded is given and
// decodes, its signature block supplies CertSignAlg and goes last, after the key attributes.
// Otherwise CertSignAlg comes from aInfo before the key attributes, and no CertSign is shown.
std::u16string GetCertHeaderReport(const TReportApi& Api, const CERT_INFO& aInfo, const BYTE* aEncoded,
                                   DWORD aEncodedSize, const TReportOptions& Options,
                                   const std::u16string& aContainerName) {
  std::u16string text = GetNameReport(Api, aInfo.Subject, u"", Options);
  text += u"SN=" + ReversedBufferToHexStr(aInfo.SerialNumber.pbData, int32_t(aInfo.SerialNumber.cbData)) + kCrLf;
  text += GetNameReport(Api, aInfo.Issuer, u"I", Options);
  std::u16string line;
  if (GetKeyUsageReport(Api, aInfo, line)) text += u"SKU=" + line + kCrLf;
  line = GetExtKeyUsageReport(Api, aInfo);
  if (!line.empty()) text += u"PKU=" + line + kCrLf;
  line = GetKeySPKId(Api, aInfo);
  if (!line.empty()) text += u"SPKId=" + line + kCrLf;
  line = GetRGKeyNumReport(Api, aInfo);
  if (!line.empty()) text += u"RGKeyNum=" + line + kCrLf;
  // SKName appears only without PlainHeader and with a nonempty container name.
  if (!Options.PlainHeader && !aContainerName.empty()) text += u"SKName=" + aContainerName + kCrLf;
  text += GetAuthorityKeyIdExtReport(Api, aInfo, Options);
  // Writes the CRLDp= header whenever the extension exists, even if its points cannot be decoded,
  // and follows the points with an empty line.
  if (FindExtension(aInfo, "2.5.29.31")) text += std::u16string(u"CRLDp=") + kCrLf + GetCRLDistPointsReport(Api, aInfo) + kCrLf;
  std::u16string signature;
  const bool signed_ = aEncoded && GetCertSignatureReport(Api, aEncoded, aEncodedSize, signature);
  if (!signed_) text += FormatAlgorithm(Api, u"CertSignAlg=", aInfo.SignatureAlgorithm) + kCrLf;
  line = GetKeyAttributesReport(Api, aInfo);
  if (!line.empty()) text += line + kCrLf;
  if (signed_) text += signature + kCrLf;
  return text;
}

// dwVersion is zero-based, so a stored 2 reports CertVer=3. The alternative names, private key
// period and linked certificates follow, each empty when absent.
std::u16string GetCertTailReport(const TReportApi& Api, const CERT_INFO& aInfo, const TReportOptions& Options) {
  return u"CertVer=" + plat::Utf8ToUtf16(std::to_string(uint64_t(aInfo.dwVersion) + 1)) + kCrLf +
         GetAltNamesReport(Api, aInfo) + GetPrivateKeyPeriodReport(Api, aInfo) + GetCertLinksReport(Api, aInfo, Options);
}

// ---- Requests ----

namespace {

// Decodes the bytes as a signed PKCS#10 request into the buffer.
int32_t RequestByBuffer(const TReportApi& Api, const BYTE* aData, DWORD aSize, std::vector<uint64_t>& aRequest,
                        const TReportOptions& Options) {
  // Decodes the outer layer as X509_CERT, the signed-content form that a request shares, then
  // decodes its ToBeSigned bytes as the request. Each failure logs its step and returns the last
  // error code.
  if (!Api.CryptDecodeObject) return Options.AbsentCode;
  DWORD size = 0;
  if (!Api.CryptDecodeObject(kEncoding, X509_CERT, aData, aSize, 0, nullptr, &size))
    return LogLastError(u"FGetCertificateRequestByBuffer - CryptDecodeObject");
  std::vector<uint64_t> signedBuf(size / sizeof(uint64_t) + 1, 0);
  if (!Api.CryptDecodeObject(kEncoding, X509_CERT, aData, aSize, 0, signedBuf.data(), &size))
    return LogLastError(u"FGetCertificateRequestByBuffer - CryptDecodeObject1");
  const auto* signed_ = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signedBuf.data());
  const CRYPT_DER_BLOB& tbs = signed_->ToBeSigned;
  size = 0;
  if (!Api.CryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, tbs.pbData, tbs.cbData, 0, nullptr, &size))
    return LogLastError(u"FGetCertificateRequestByBuffer - CryptDecodeObject2");
  // The request goes into a buffer of the fixed RequestBufferSize, not its measured size. A
  // request that needs more returns TooSmallCode undecoded. With 4096, the buffer has 513 elements
  // and a request needing 5000 bytes is refused.
  if (size > Options.RequestBufferSize) return Options.TooSmallCode;
  aRequest.assign(Options.RequestBufferSize / sizeof(uint64_t) + 1, 0);
  if (!Api.CryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, tbs.pbData, tbs.cbData, 0, aRequest.data(),
                             &size))
    return LogLastError(u"FGetCertificateRequestByBuffer - CryptDecodeObject3");
  return 0;
}

// The request of the first tagged request of a CMC message's body.
int32_t RequestFromCMC(const TReportApi& Api, const BYTE* aData, DWORD aSize, std::vector<uint64_t>& aRequest,
                       const TReportOptions& Options) {
  // All five functions must be present; otherwise AbsentCode is returned before a message is
  // opened.
  if (!Api.CryptMsgOpenToDecode || !Api.CryptMsgUpdate || !Api.CryptMsgGetParam || !Api.CryptMsgClose ||
      !Api.CryptDecodeObject)
    return Options.AbsentCode;
  HCRYPTMSG msg = Api.CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
  if (!msg) return LogLastError(u"FGetCertificateRequestFromCMC - CryptMsgOpenToDecode");
  // A failed update is only logged; the content query below decides whether decoding goes on.
  if (!Api.CryptMsgUpdate(msg, aData, aSize, TRUE)) LogLastError(u"FGetCertificateRequestFromCMC - CryptMsgUpdate");
  DWORD size = 0;
  std::vector<BYTE> content;
  int32_t result = 0;
  if (!Api.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
    result = LogLastError(u"FGetCertificateRequestFromCMC - CryptMsgGetParam len");
  } else {
    // Allocates one spare byte, then shrinks the vector to the size the second call reports.
    content.assign(size + 1, 0);
    if (!Api.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content.data(), &size))
      result = LogLastError(u"FGetCertificateRequestFromCMC - CryptMsgGetParam");
    content.resize(size);
  }
  // Closes the message on both paths before the result is checked. content holds its own copy of
  // the bytes, so nothing reads msg afterwards.
  Api.CryptMsgClose(msg);
  if (result != 0) return result;
  size = 0;
  if (!Api.CryptDecodeObject(X509_ASN_ENCODING, CMC_DATA, content.data(), DWORD(content.size()), 0, nullptr, &size))
    return LogLastError(u"FGetCertificateRequestFromCMC - CryptDecodeObject len");
  std::vector<uint64_t> cmcBuf(size / sizeof(uint64_t) + 1, 0);
  if (!Api.CryptDecodeObject(X509_ASN_ENCODING, CMC_DATA, content.data(), DWORD(content.size()), 0, cmcBuf.data(),
                             &size))
    return LogLastError(u"FGetCertificateRequestFromCMC - CryptDecodeObject");
  const auto* cmc = reinterpret_cast<const CMC_DATA_INFO*>(cmcBuf.data());
  // Reads only the first tagged request. No tagged requests, or a first one without a request
  // pointer, gives NoCmcRequestCode. Its signed request then takes the same path as a raw request.
  if (cmc->cTaggedRequest == 0 || !cmc->rgTaggedRequest[0].u.pTaggedCertRequest) return Options.NoCmcRequestCode;
  const CRYPT_DER_BLOB& req = cmc->rgTaggedRequest[0].u.pTaggedCertRequest->SignedCertRequest;
  return RequestByBuffer(Api, req.pbData, req.cbData, aRequest, Options);
}

}  // namespace

// Tries a raw signed request first and falls back to CMC on any other failure. 0 and TooSmallCode
// end the search, since the data decoded as a request. Null or empty input gives AbsentCode. On 0
// the CERT_REQUEST_INFO sits at aRequest.data().
int32_t DecodeCertificateRequest(const TReportApi& Api, const BYTE* aData, DWORD aSize,
                                 std::vector<uint64_t>& aRequest, const TReportOptions& Options) {
  aRequest.clear();
  if (!aData || aSize == 0) return Options.AbsentCode;
  const int32_t result = RequestByBuffer(Api, aData, aSize, aRequest, Options);
  if (result == 0 || result == Options.TooSmallCode) return result;
  return RequestFromCMC(Api, aData, aSize, aRequest, Options);
}

// aDer starts as a copy of the input. When direct decoding fails, the input is read as a PEM
// block, aDer is replaced with the DER it yields, and decoding is retried on that. A PEM failure
// returns 15, and null or empty input returns the first result.
int32_t DecodeCertificateRequestText(const TReportApi& Api, const BYTE* aData, DWORD aSize,
                                     std::vector<uint64_t>& aRequest, std::vector<uint8_t>& aDer,
                                     const TReportOptions& Options) {
  aDer.assign(aData, aData ? aData + aSize : aData);
  const int32_t result = DecodeCertificateRequest(Api, aData, aSize, aRequest, Options);
  if (result == 0 || !aData || aSize == 0) return result;
  uint8_t* der = nullptr;
  int32_t derLength = 0;
  // der is released with std::free on both paths. A null pointer or a nonpositive length counts as
  // failure.
  if (!DecodePEMBlock(aData, int32_t(aSize), der, derLength) || !der || derLength <= 0) {
    std::free(der);
    return 15;
  }
  aDer.assign(der, der + derLength);
  std::free(der);
  return DecodeCertificateRequest(Api, aDer.data(), DWORD(aDer.size()), aRequest, Options);
}

// Checks every extended key usage extension in the extension attributes, and the last one that
// decodes sets the text. No such extension gives AbsentCode; none decoding, or listing no OIDs,
// gives EmptyCode. The buffer can be shared because each list becomes text before the next decode.
int32_t GetRequestExtKeyUsageReport(const TReportApi& Api, const CERT_REQUEST_INFO& aRequest, std::u16string& aText,
                                    const TReportOptions& Options) {
  aText.clear();
  const auto lists = RequestExtensions(Api, aRequest);
  const auto exts = RequestExtensionsOf(lists, "2.5.29.37");
  if (exts.empty()) return Options.AbsentCode;
  std::vector<uint64_t> buffer;
  for (const CERT_EXTENSION* ext : exts)
    if (const auto* usage = DecodeExtension<CERT_ENHKEY_USAGE>(Api, ext, buffer))
      aText = OIDListToStr(Api, usage->rgpszUsageIdentifier, usage->cUsageIdentifier);
  return aText.empty() ? Options.EmptyCode : 0;
}

// Starts from the key report with zero dates, so it has no NotAfter or NotBefore lines. SKU is
// prepended first and PKU after it, giving the order PKU, SKU, key lines, signature, alternative
// names, SPKId and key attributes. The signature comes from aDer, the whole signed request.
std::u16string GetRequestReportBody(const TReportApi& Api, const CERT_REQUEST_INFO& aRequest, const BYTE* aDer,
                                    DWORD aDerSize, const TReportOptions& Options) {
  const CERT_PUBLIC_KEY_INFO& key = aRequest.SubjectPublicKeyInfo;
  std::u16string text = GetKeyValidityReport(Api, key.PublicKey.pbData, key.PublicKey.cbData, key.Algorithm,
                                             FILETIME{}, FILETIME{}, Options);
  const auto lists = RequestExtensions(Api, aRequest);
  std::vector<uint64_t> buffer;
  const auto usages = RequestExtensionsOf(lists, "2.5.29.15");
  if (!usages.empty()) {
    uint8_t usage = 0;
    // Uses only the first KeyUsage extension. If it fails to decode, usage stays 0 and "SKU=(0)"
    // is still written.
    if (const auto* bits = DecodeExtension<CRYPT_BIT_BLOB>(Api, usages.front(), buffer))
      if (bits->cbData >= 1) usage = bits->pbData[0];
    text = u"SKU=" + KeyUsageToStr(usage) + kCrLf + text;
  }
  std::u16string line;
  if (GetRequestExtKeyUsageReport(Api, aRequest, line, Options) == 0) text = u"PKU=" + line + kCrLf + text;
  if (GetCertSignatureReport(Api, aDer, aDerSize, line)) text += line;
  line.clear();
  // For alternative names and SPKId, the last extension that decodes wins, since each one
  // overwrites line.
  for (const CERT_EXTENSION* ext : RequestExtensionsOf(lists, "2.5.29.17"))
    if (const auto* names = DecodeExtension<CERT_ALT_NAME_INFO>(Api, ext, buffer)) line = GetAltNameReport(Api, *names, u"");
  if (!line.empty()) text += line + kCrLf;
  line.clear();
  for (const CERT_EXTENSION* ext : RequestExtensionsOf(lists, "2.5.29.14"))
    if (const auto* id = DecodeExtension<CRYPT_DATA_BLOB>(Api, ext, buffer))
      line = u"SPKId=" + Hex(id->pbData, id->cbData, 2, 200);
  if (!line.empty()) text += line + kCrLf;
  line.clear();
  // Uses the first key attributes extension that decodes and has a private key usage period. Its
  // dates go through Gmt even when zero, which gives "NotAfter= (GMT)".
  for (const CERT_EXTENSION* ext : RequestExtensionsOf(lists, "2.5.29.2")) {
    const auto* attrs = DecodeExtension<CERT_KEY_ATTRIBUTES_INFO>(Api, ext, buffer);
    if (!attrs || !attrs->pPrivateKeyUsagePeriod) continue;
    line = u"NotAfter=" + Gmt(attrs->pPrivateKeyUsagePeriod->NotAfter) + kCrLf + u"NotBefore=" +
           Gmt(attrs->pPrivateKeyUsagePeriod->NotBefore);
    if (attrs->KeyId.cbData) line += kCrLf + (u"KAKeyID=" + Hex(attrs->KeyId.pbData, attrs->KeyId.cbData, 2, 255));
    break;
  }
  if (!line.empty()) text += line + kCrLf;
  return text;
}

// ---- CRLs ----

std::u16string GetCRLReportText(const TReportApi& Api, const CRL_INFO& aCrl, bool aAddRList,
                                const TReportOptions& Options) {
  // Writes issuer lines with prefix I, then NotBefore from ThisUpdate and NotAfter from
  // NextUpdate, each only when set and with four-digit years from 2100 on. The CRL number and
  // authority key id lines follow in the CRL's extension order.
  std::u16string text = GetNameReport(Api, aCrl.Issuer, u"I", Options);
  const auto four = [](const FILETIME& t) { return FileTimeYear(t) >= 2100; };
  if (FileTimeYear(aCrl.ThisUpdate)) text += u"NotBefore=" + Gmt(aCrl.ThisUpdate, four(aCrl.ThisUpdate)) + kCrLf;
  if (FileTimeYear(aCrl.NextUpdate)) text += u"NotAfter=" + Gmt(aCrl.NextUpdate, four(aCrl.NextUpdate)) + kCrLf;
  for (DWORD i = 0; i < aCrl.cExtension; ++i) {
    const CERT_EXTENSION& ext = aCrl.rgExtension[i];
    if (!ext.pszObjId) continue;
    std::vector<uint64_t> buffer;
    if (std::strcmp(ext.pszObjId, "2.5.29.20") == 0) {
      // Decodes the CRL number straight into an int32_t sized buffer, so a value that does not fit
      // makes the decode fail and adds no line.
      int32_t number = 0;
      DWORD size = sizeof number;
      if (Api.CryptDecodeObject &&
          Api.CryptDecodeObject(kEncoding, "2.5.29.20", ext.Value.pbData, ext.Value.cbData, 0, &number, &size))
        text += u"CRLSN=" + plat::Utf8ToUtf16(std::to_string(number)) + kCrLf;
    } else if (std::strcmp(ext.pszObjId, "2.5.29.35") == 0) {
      if (const auto* aki = DecodeExtension<CERT_AUTHORITY_KEY_ID2_INFO>(Api, &ext, buffer))
        text += GetAuthorityKeyIdReport(Api, *aki, u"I", Options);
    }
  }
  // Each revoked entry gives one line: the reversed-hex serial, RDate with a two-digit year when
  // set, and RCode from the first reason-code extension only. The RList= header is left out when
  // there are no entries, but the closing empty line is still added.
  if (aAddRList) {
    if (aCrl.cCRLEntry) {
      text += std::u16string(u"RList=") + kCrLf;
      for (DWORD i = 0; i < aCrl.cCRLEntry; ++i) {
        const CRL_ENTRY& e = aCrl.rgCRLEntry[i];
        text += ReversedBufferToHexStr(e.SerialNumber.pbData, int32_t(e.SerialNumber.cbData));
        if (FileTimeYear(e.RevocationDate)) text += u" RDate=" + FormatFileTime(e.RevocationDate, false);
        for (DWORD j = 0; j < e.cExtension; ++j)
          if (e.rgExtension[j].pszObjId && std::strcmp(e.rgExtension[j].pszObjId, "2.5.29.21") == 0) {
            int32_t reason = 0;
            DWORD size = sizeof reason;
            if (Api.CryptDecodeObject && Api.CryptDecodeObject(kEncoding, "2.5.29.21", e.rgExtension[j].Value.pbData,
                                                               e.rgExtension[j].Value.cbData, 0, &reason, &size))
              text += u" RCode=" + plat::Utf8ToUtf16(std::to_string(reason));
            break;
          }
        text += kCrLf;
      }
    }
    text += kCrLf;
  }
  return text;
}

}  // namespace capi_reports
