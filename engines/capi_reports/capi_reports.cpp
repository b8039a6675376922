/*
 * Builds the text lines of certificate reports from CryptoAPI structures as key=value pairs ended
 * by kCrLf. Each decoding builder goes through the caller's TReportApi table: Decode fills an
 * owned buffer of uint64_t words, and the builder reads the decoded structure from it, after
 * FindExtension has located the extension bytes where one is needed. GetCertHeaderReport strings
 * the subject, serial, issuer and extension lines together in a fixed order. Here TReportOptions
 * only changes how name lines and years are written, and no state is kept between calls.
 */
#include "capi_reports.h"

#include <cstring>
#include <ctime>

#include "RGenUtil.h"
#include "platform/platform.h"

namespace capi_reports {

namespace {

// Every CryptDecodeObject call made through Decode passes both ASN encodings.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A null pointer gives an empty string instead of being converted; other text is taken as UTF-8.
std::u16string Ascii(const char* aText) { return aText ? plat::Utf8ToUtf16(aText) : std::u16string(); }

std::u16string Two(int aValue) {
  // Keeps only the last two decimal digits of the value: 7 gives "07", 2031 gives "31".
  const char16_t d[] = {char16_t(u'0' + aValue / 10 % 10), char16_t(u'0' + aValue % 10), 0};
  return d;
}

// FILETIME counts 100-ns ticks; they are cut to whole seconds, moved to the time_t epoch by the
// constant and split in UTC. A zero time is refused so callers can write nothing for it.
bool ToTm(const FILETIME& aTime, std::tm& aTm) {
  const uint64_t ticks = (uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime;
  if (ticks == 0) return false;
  const time_t seconds = time_t(ticks / 10000000ULL) - time_t(11644473600LL);
  return gmtime_r(&seconds, &aTm) != nullptr;
}

// No data or zero size gives an empty string; otherwise BufferToHexStr with the caller's group and
// line lengths.
std::u16string Hex(const BYTE* aData, DWORD aSize, int32_t aGroup, int32_t aLine) {
  std::u16string text;
  if (aData && aSize) BufferToHexStr(aData, int32_t(aSize), aGroup, text, aLine);
  return text;
}

// The subject attributes the reports name, in report order.
constexpr struct {
  const char16_t* Key;
  const char* OID;
} kNameKeys[] = {
    {u"CN", "2.5.4.3"},      {u"C", "2.5.4.6"},
    {u"S", "2.5.4.8"},       {u"L", "2.5.4.7"},
    {u"O", "2.5.4.10"},      {u"OU", "2.5.4.11"},
    {u"E", "1.2.840.113549.1.9.1"}, {u"T", "2.5.4.12"},
    {u"OGRN", "1.2.643.100.1"},     {u"OGRNIP", "1.2.643.100.5"},
    {u"SNILS", "1.2.643.100.3"},    {u"INN", "1.2.643.3.131.1.1"},
    {u"DC", "0.9.2342.19200300.100.1.25"}, {u"ST", "2.5.4.9"},
    // Only in the engine's form.
    {u"FIO", "2.5.4.41"},    {u"SNAME", "2.5.4.4"},
    {u"GN", "2.5.4.42"},
};
// The first 14 rows, CN to ST, are the fixed-line form's keys; FIO, SNAME and GN are only reached
// when FixedNameLines is off.
constexpr size_t kFixedNameKeys = 14;

}  // namespace

// 0 doubles as the failure value; GetKeyValidityReport uses it to skip both date lines.
int FileTimeYear(const FILETIME& aTime) {
  std::tm tm{};
  return ToTm(aTime, tm) ? tm.tm_year + 1900 : 0;
}

std::u16string FormatFileTime(const FILETIME& aTime, bool FourDigits) {
  std::tm tm{};
  if (!ToTm(aTime, tm)) return {};
  const int year = tm.tm_year + 1900;
  // Four digits are built as two pairs: 2031 gives "20" + "31", two digits give just "31".
  const std::u16string y = FourDigits ? Two(year / 100) + Two(year % 100) : Two(year % 100);
  // For example, 5 March 2031 14:07:09 UTC gives "05-03-31 14:07:09" with two digits.
  return Two(tm.tm_mday) + u"-" + Two(tm.tm_mon + 1) + u"-" + y + u" " + Two(tm.tm_hour) + u":" +
         Two(tm.tm_min) + u":" + Two(tm.tm_sec);
}

std::u16string KeyUsageToStr(uint8_t aUsage) {
  static constexpr struct {
    uint8_t Bit;
    const char16_t* Names;
  } kBits[] = {{0x80, u"DigitalSignature"}, {0x40, u"NonRepudiation"}, {0x20, u"KeyEncipherment"},
               {0x10, u"DataEncipherment"}, {0x08, u"KeyAgreement"},   {0x04, u"KeyCertSign"},
               {0x02, u"OffLineCrlSign;CrlSign"}, {0x01, u"EncipherOnly"}};
  // Bit 0x02 adds both of its names, so one bit can add two ';'-separated items.
  std::u16string text;
  for (const auto& b : kBits)
    if (aUsage & b.Bit) text += std::u16string(b.Names) + u";";
  // Drops the ';' after the last name, then the byte follows in hex without a leading zero: 0xC0
  // gives "DigitalSignature;NonRepudiation(C0)", 0x05 gives "KeyCertSign;EncipherOnly(5)", 0 just
  // "(0)".
  if (!text.empty()) text.pop_back();
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  text += u"(";
  if (aUsage >= 0x10) text += kDigits[aUsage >> 4];
  text += kDigits[aUsage & 0x0F];
  return text + u")";
}

std::u16string OIDListToStr(const TReportApi& Api, const char* const* aOIDs, DWORD aCount) {
  std::u16string text;
  for (DWORD i = 0; i < aCount; ++i) {
    if (!aOIDs[i]) continue;
    // Null entries are skipped; the friendly name is written only when CryptFindOIDInfo is bound
    // and knows the OID, so an unknown OID gives just "(1.2.3)".
    PCCRYPT_OID_INFO info =
        Api.CryptFindOIDInfo ? Api.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(aOIDs[i]), 0) : nullptr;
    if (info && info->pwszName) text += info->pwszName;
    text += u"(" + Ascii(aOIDs[i]) + u");";
  }
  // Removes the ';' after the last item; an empty list stays empty.
  if (!text.empty()) text.pop_back();
  return text;
}

// {1, 2, 255} gives "1.2.255"; aData is read only when aSize is non-zero.
std::u16string BytesToDottedStr(const BYTE* aData, DWORD aSize) {
  std::u16string text;
  for (DWORD i = 0; i < aSize; ++i) {
    if (i) text += u".";
    text += plat::Utf8ToUtf16(std::to_string(unsigned(aData[i])));
  }
  return text;
}

std::u16string FormatAlgorithm(const TReportApi& Api, const std::u16string& aCaption,
                               const CRYPT_ALGORITHM_IDENTIFIER& aAlgorithm) {
  std::u16string text = aCaption;
  // An empty or null OID adds nothing after the caption; a name lookup miss writes the bare OID.
  if (aAlgorithm.pszObjId && *aAlgorithm.pszObjId) {
    PCCRYPT_OID_INFO info =
        Api.CryptFindOIDInfo ? Api.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, aAlgorithm.pszObjId, 0) : nullptr;
    if (info && info->pwszName && *info->pwszName)
      text += std::u16string(info->pwszName) + u"(" + Ascii(aAlgorithm.pszObjId) + u")";
    else
      text += Ascii(aAlgorithm.pszObjId);
  }
  // Parameters of 1 to 200 bytes are shown in hex; none, or longer ones, are left out.
  if (aAlgorithm.Parameters.cbData >= 1 && aAlgorithm.Parameters.cbData <= 200)
    text += u", Parameters: " + Hex(aAlgorithm.Parameters.pbData, aAlgorithm.Parameters.cbData, 2, 200);
  return text;
}

bool Decode(const TReportApi& Api, const char* aType, const BYTE* aData, DWORD aSize,
            std::vector<uint64_t>& aOut) {
  aOut.clear();
  // An unbound decoder or null data fails at once, with aOut already cleared.
  if (!Api.CryptDecodeObject || !aData) return false;
  DWORD size = 0;
  if (!Api.CryptDecodeObject(kEncoding, aType, aData, aSize, 0, nullptr, &size) || size == 0) return false;
  // The first call only reported the size; the buffer is whole uint64_t words plus one, so 20
  // bytes give 3 words (24 bytes) and the structure inside is 8-byte aligned.
  aOut.assign(size / sizeof(uint64_t) + 1, 0);
  return Api.CryptDecodeObject(kEncoding, aType, aData, aSize, 0, aOut.data(), &size) != 0;
}

// Compares OID strings exactly and returns the first match; extensions without an OID are skipped.
const CERT_EXTENSION* FindExtension(const CERT_INFO& aInfo, const char* aOID) {
  for (DWORD i = 0; i < aInfo.cExtension; ++i)
    if (aInfo.rgExtension[i].pszObjId && std::strcmp(aInfo.rgExtension[i].pszObjId, aOID) == 0)
      return &aInfo.rgExtension[i];
  return nullptr;
}

std::u16string GetNameReport(const TReportApi& Api, const CERT_NAME_BLOB& aName, const std::u16string& aPrefix,
                             const TReportOptions& Options) {
  std::vector<uint64_t> buffer;
  // A name that does not decode gives an empty report, not an error.
  if (!Decode(Api, X509_UNICODE_NAME, aName.pbData, aName.cbData, buffer)) return {};
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
  // Values are read as UTF-16 because the name is decoded as X509_UNICODE_NAME; cbData counts
  // bytes, hence the division.
  const auto value = [](const CERT_RDN_ATTR& attr) {
    return std::u16string(reinterpret_cast<const char16_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(char16_t));
  };
  std::u16string text;
  if (Options.FixedNameLines) {
    // Each of the 14 keys scans every attribute and keeps the last match, so a repeated attribute
    // writes its later value and an absent key still writes "CN=" with nothing after it.
    for (size_t k = 0; k < kFixedNameKeys; ++k) {
      std::u16string last;
      for (DWORD i = 0; i < name->cRDN; ++i)
        for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
          const CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
          if (attr.pszObjId && std::strcmp(attr.pszObjId, kNameKeys[k].OID) == 0) last = value(attr);
        }
      text += aPrefix + kNameKeys[k].Key + u"=" + last + kCrLf;
    }
    return text;
  }
  // The key table drives the outer loop, so lines are grouped in table order and a repeated
  // attribute gives one line per value in the name's order.
  for (const auto& key : kNameKeys)
    for (DWORD i = 0; i < name->cRDN; ++i)
      for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
        const CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
        if (!attr.pszObjId || std::strcmp(attr.pszObjId, key.OID) != 0) continue;
        text += aPrefix + key.Key + u"=" + value(attr) + kCrLf;
      }
  return text;
}

bool GetKeyUsageReport(const TReportApi& Api, const CERT_INFO& aInfo, std::u16string& aText) {
  aText.clear();
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.15");
  if (!ext) return false;
  std::vector<uint64_t> buffer;
  uint8_t usage = 0;
  if (Decode(Api, "2.5.29.15", ext->Value.pbData, ext->Value.cbData, buffer)) {
    const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buffer.data());
    // Only the first byte of the bit string is used; if decoding fails the report is still "(0)"
    // and true, because the extension exists.
    if (bits->cbData >= 1) usage = bits->pbData[0];
  }
  aText = KeyUsageToStr(usage);
  return true;
}

std::u16string GetExtKeyUsageReport(const TReportApi& Api, const CERT_INFO& aInfo) {
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.37");
  std::vector<uint64_t> buffer;
  // A missing extension and a failed decode both give an empty string, which GetCertHeaderReport
  // treats as no PKU= line.
  if (!ext || !Decode(Api, "2.5.29.37", ext->Value.pbData, ext->Value.cbData, buffer)) return {};
  const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buffer.data());
  return OIDListToStr(Api, usage->rgpszUsageIdentifier, usage->cUsageIdentifier);
}

std::u16string GetKeySPKId(const TReportApi& Api, const CERT_INFO& aInfo) {
  const CERT_EXTENSION* ext = FindExtension(aInfo, "2.5.29.14");
  std::vector<uint64_t> buffer;
  // As with the extended usages, absence and a decode failure both come back as an empty string.
  if (!ext || !Decode(Api, "2.5.29.14", ext->Value.pbData, ext->Value.cbData, buffer)) return {};
  const auto* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(buffer.data());
  return Hex(id->pbData, id->cbData, 2, 200);
}

std::u16string GetKeyValidityReport(const TReportApi& Api, const BYTE* aKey, DWORD aKeySize,
                                    const CRYPT_ALGORITHM_IDENTIFIER& aAlgorithm, const FILETIME& aNotAfter,
                                    const FILETIME& aNotBefore, const TReportOptions& Options) {
  std::u16string text = FormatAlgorithm(Api, u"PKeyAlg=", aAlgorithm) + kCrLf;
  const int after = FileTimeYear(aNotAfter), before = FileTimeYear(aNotBefore);
  // Both years must be non-zero; if either time is zero, neither NotAfter= nor NotBefore= is
  // written.
  if (after && before) {
    // Four digits only when the threshold is set above 0 and reached: with the default 2080, a
    // NotAfter in 2079 prints two digits, one in 2080 four.
    const auto four = [](int year, int from) { return from > 0 && year >= from; };
    text += u"NotAfter=" + FormatFileTime(aNotAfter, four(after, Options.NotAfterFourDigitsFrom)) + u" (GMT)" +
            kCrLf;
    text += u"NotBefore=" + FormatFileTime(aNotBefore, four(before, Options.NotBeforeFourDigitsFrom)) +
            u" (GMT)" + kCrLf;
  }
  // The two CR LF end the block in an empty line; PKey= is written even when there are no key
  // bytes.
  return text + u"PKey=" + kCrLf + Hex(aKey, aKeySize, 2, 18) + kCrLf + kCrLf;
}

bool GetCertSignatureReport(const TReportApi& Api, const BYTE* aEncoded, DWORD aSize, std::u16string& aText) {
  aText.clear();
  std::vector<uint64_t> buffer;
  // Decoding as X509_CERT yields the signed-content wrapper, so the outer signature algorithm and
  // signature bytes are reported.
  if (!Decode(Api, X509_CERT, aEncoded, aSize, buffer)) return false;
  const auto* signed_ = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(buffer.data());
  aText = FormatAlgorithm(Api, u"CertSignAlg=", signed_->SignatureAlgorithm) + kCrLf + u"CertSign=" + kCrLf +
          Hex(signed_->Signature.pbData, signed_->Signature.cbData, 2, 16) + kCrLf;
  return true;
}

std::u16string GetCertHeaderReport(const TReportApi& Api, const CERT_INFO& aInfo, const TReportOptions& Options) {
  std::u16string text = GetNameReport(Api, aInfo.Subject, u"", Options);
  // CryptoAPI keeps serial number bytes least significant first, so they are written reversed.
  text += u"SN=" + ReversedBufferToHexStr(aInfo.SerialNumber.pbData, int32_t(aInfo.SerialNumber.cbData)) + kCrLf;
  // Issuer lines use the same keys with an "I" prefix, e.g. ICN=.
  text += GetNameReport(Api, aInfo.Issuer, u"I", Options);
  std::u16string line;
  // SKU= appears whenever the extension exists, even when its value did not decode.
  if (GetKeyUsageReport(Api, aInfo, line)) text += u"SKU=" + line + kCrLf;
  line = GetExtKeyUsageReport(Api, aInfo);
  if (!line.empty()) text += u"PKU=" + line + kCrLf;
  line = GetKeySPKId(Api, aInfo);
  if (!line.empty()) text += u"SPKId=" + line + kCrLf;
  return text;
}

}  // namespace capi_reports
