// Certificate requests of new keys: the subject built from the key
// generation parameters, the values of the extensions and attributes a
// request carries (key attributes, key usage, enhanced key usages, S/MIME
// capabilities, the title other-name, the Avest values), the request
// signed with the new key into Base64 lines, the UID put into an encoded
// subject and the value of a certificate extension. All encoding goes
// through the bound CryptEncodeObject.
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {

// The CryptoAPI value type of a name string type.
DWORD RdnValueType(cx::x509::TNameStringType aType) {
  // Utf8, and any value not listed, map to the UTF-8 value type.
  switch (aType) {
    case cx::x509::TNameStringType::Printable: return CERT_RDN_PRINTABLE_STRING;
    case cx::x509::TNameStringType::IA5: return CERT_RDN_IA5_STRING;
    case cx::x509::TNameStringType::Numeric: return CERT_RDN_NUMERIC_STRING;
    case cx::x509::TNameStringType::Utf8: break;
  }
  return CERT_RDN_UTF8_STRING;
}

// The value into the caller's buffer by the two-call rule.
int32_t Return(const std::vector<BYTE>& aValue, void* aBuffer, int32_t& aSize) {
  return cx::ReturnBytes(CX_CAPI_BUFFER_TOO_SMALL, aValue.data(), aValue.size(), aBuffer, aSize);
}

// CryptEncodeObject of a structure into the caller's buffer, two-call; a
// failure is logged with the step text.
int32_t EncodeObject(const TCrypt32Entries& aApi, const char* aType, const void* aStruct, const char16_t* aStep,
                     void* aBuffer, int32_t& aSize) {
  // The first call measures and the second fills. The value is cut to the size the second call
  // reports, which may be smaller than the first. If either call fails, its logged error is
  // returned and the caller's buffer is not touched.
  DWORD size = 0;
  if (!aApi.FCryptEncodeObject(kEncoding, aType, aStruct, nullptr, &size)) return TCryptoAPI20_DLL::LogLastError(aStep);
  std::vector<BYTE> value(size);
  if (!aApi.FCryptEncodeObject(kEncoding, aType, aStruct, value.data(), &size))
    return TCryptoAPI20_DLL::LogLastError(aStep);
  value.resize(size);
  return Return(value, aBuffer, aSize);
}

// Texts of the 8-bit code page and UTF-16 that the structures point at,
// kept alive for one encoding.
struct TTextStore {
  // A deque leaves every earlier string where it is when another is added, so the blob pointers
  // already handed out stay valid while more texts are stored.
  std::deque<std::string> Ansi;
  std::deque<std::u16string> Wide;
  // The text goes through the 8-bit code page, and the blob covers its bytes without a terminator.
  CERT_RDN_VALUE_BLOB AnsiBlob(const std::u16string& aText) {
    Ansi.push_back(plat::Utf16ToAnsi(aText));
    return {DWORD(Ansi.back().size()), reinterpret_cast<BYTE*>(Ansi.back().data())};
  }
  // The blob length is in bytes, two per UTF-16 unit: 5 characters give 10.
  CERT_RDN_VALUE_BLOB WideBlob(const std::u16string& aText) {
    Wide.push_back(aText);
    return {DWORD(2 * Wide.back().size()), reinterpret_cast<BYTE*>(Wide.back().data())};
  }
  char* Oid(const std::string& aOid) {
    Ansi.push_back(aOid);
    return Ansi.back().data();
  }
};

// An extension list being built: the OIDs and values stay with it.
struct TExtensionList {
  // The deques keep the OID strings and values from moving, so each pointer stored in Items stays
  // valid as entries are added. Items itself is read only after the last Add.
  std::deque<std::string> Oids;
  std::deque<std::vector<BYTE>> Values;
  std::vector<CERT_EXTENSION> Items;
  // The value is moved in, and the entry points at the stored copy, not at the argument.
  void Add(const char* aOid, bool aCritical, std::vector<BYTE> aValue) {
    Oids.emplace_back(aOid);
    Values.push_back(std::move(aValue));
    Items.push_back({Oids.back().data(), aCritical ? TRUE : FALSE,
                     {DWORD(Values.back().size()), Values.back().data()}});
  }
};

// The ";" list of a text, as the UID-list rule splits it (no trimming).
std::vector<std::u16string> SplitList(const std::u16string& aText) {
  std::vector<std::u16string> items;
  DecodeUIDsList(aText, &items);
  return items;
}

// "DD-MM-YY HH:MM:SS" as a file time (the value as written); false when it
// does not read as a date and time.
bool ReadAvestTime(const std::u16string& aText, FILETIME& aTime) {
  // The text must be exactly 17 characters: six two-digit fields at positions 0, 3, 6, 9, 12 and
  // 15, with '-', '-', ' ', ':' and ':' between them.
  if (aText.size() != 17) return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    const char16_t a = aText[size_t(3 * i)], b = aText[size_t(3 * i + 1)];
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return false;
    v[i] = (a - u'0') * 10 + (b - u'0');
    if (i < 5) {
      const char16_t sep = aText[size_t(3 * i + 2)];
      if (sep != (i < 2 ? u'-' : i == 2 ? u' ' : u':')) return false;
    }
  }
  const int day = v[0], month = v[1], hour = v[3], minute = v[4], second = v[5];
  // A two-digit year is the one within the 100 years from 50 years before
  // the current year.
  const time_t now = time(nullptr);
  struct tm today {};
  gmtime_r(&now, &today);
  // first is the earliest year accepted. With first = 1975, "24" reads as 1924, which is below
  // first, so it becomes 2024; "80" stays 1980.
  const int first = today.tm_year + 1900 - 50;
  int year = first / 100 * 100 + v[2];
  if (year < first) year += 100;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The leap test applies to the year just found, so day 29 of month 2 passes only in a leap year.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  // Days since 1601-01-01.
  int64_t days = 0;
  // Counts the whole years from 1601 up to the year before, then the whole months before the
  // month, then the days before the day. Day 1 of month 1 of 1601 gives 0.
  for (int y = 1601; y < year; ++y) days += ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  days += day - 1;
  // FILETIME counts 100-nanosecond units, 10,000,000 per second.
  const uint64_t ticks = uint64_t(((days * 24 + hour) * 60 + minute) * 60 + second) * 10000000ull;
  aTime.dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
  aTime.dwHighDateTime = DWORD(ticks >> 32);
  return true;
}

// Formats a file time as DD-MM-YYYY HH:MM:SS in UTC. The ticks are cut to whole seconds and moved
// to the Unix epoch that gmtime_r expects.
std::u16string FileTimeText(const FILETIME& aTime) {
  const uint64_t ticks = (uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime;
  const time_t unix = time_t(ticks / 10000000ull) - time_t(11644473600ll);
  struct tm t {};
  gmtime_r(&unix, &t);
  char text[64];
  snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
           t.tm_min, t.tm_sec);
  return plat::Utf8ToUtf16(text);
}

}  // namespace

// aStructType goes to CryptEncodeObject as it is, so it may be an X509_ constant or an OID string
// like the extension OIDs used below. The result follows the two-call rule of EncodeObject.
int32_t TCryptoAPI20_DLL::EncodeExtension(void* aBuffer, int32_t& aSize, const void* aStruct,
                                          const char* aStructType) {
  return EncodeObject(FCrypt32, aStructType, aStruct, u"EncodeExtension - CryptEncodeObject", aBuffer, aSize);
}


int32_t TCryptoAPI20_DLL::InternalEncodeSubject(const CERT_NAME_INFO& aName, void* aBuffer, int32_t& aSize) {
  return EncodeObject(FCrypt32, X509_NAME, &aName, u"InternalEncodeSubject - FCryptEncodeObject", aBuffer, aSize);
}

// Builds one RDN per attribute, in the fixed order below, and encodes the name. Empty values are
// left out, except the common name, which is always written, and the iteration attribute, which is
// written whenever aIteration is not "0", even when it is empty.
int32_t TCryptoAPI20_DLL::FCreateEncodedSubject(const TKeyGenParameters& aKGParam, const std::u16string& aIteration,
                                                void* aBuffer, int32_t& aSize) {
  // An e-mail address must survive the 8-bit code page unchanged.
  if (plat::AnsiToUtf16(plat::Utf16ToAnsi(aKGParam.E)) != aKGParam.E) return CX_CAPI_BAD_EMAIL;
  TTextStore texts;
  std::vector<CERT_RDN_ATTR> attrs;
  // 17 is the number of Add and AddAttr calls below.
  attrs.reserve(17);
  // Narrow string types are stored in the 8-bit code page. The others, UTF-8 included, are given
  // to the encoder as UTF-16, the form CryptEncodeObject takes for them.
  const auto Add = [&](const char* aOid, DWORD aType, const std::u16string& aValue, bool aAlways = false) {
    if (aValue.empty() && !aAlways) return;
    const bool narrow = aType == CERT_RDN_IA5_STRING || aType == CERT_RDN_PRINTABLE_STRING ||
                        aType == CERT_RDN_NUMERIC_STRING;
    attrs.push_back({const_cast<char*>(aOid), aType, narrow ? texts.AnsiBlob(aValue) : texts.WideBlob(aValue)});
    // An empty value is written as empty, not read up to a terminator.
    if (attrs.back().Value.cbData == 0) attrs.back().Value.pbData = nullptr;
  };
  // A subject attribute of the table, with its string type.
  const auto AddAttr = [&](TSubjectAttr aAttr, const std::u16string& aValue, bool aAlways = false) {
    Add(OidOf(aAttr), RdnValueType(cx::x509::SubjectAttr(aAttr).Type), aValue, aAlways);
  };
  AddAttr(TSubjectAttr::E, aKGParam.E);
  AddAttr(TSubjectAttr::C, aKGParam.C);
  AddAttr(TSubjectAttr::S, aKGParam.S);
  AddAttr(TSubjectAttr::L, aKGParam.L);
  AddAttr(TSubjectAttr::O, aKGParam.O);
  AddAttr(TSubjectAttr::OU, aKGParam.OU);
  if (aIteration != u"0") Add("1.2.840.113549.1.9.2", CERT_RDN_UTF8_STRING, aIteration, true);
  AddAttr(TSubjectAttr::T, aKGParam.T);
  AddAttr(TSubjectAttr::OGRN, aKGParam.OGRN);
  AddAttr(TSubjectAttr::SNILS, aKGParam.SNILS);
  AddAttr(TSubjectAttr::INN, aKGParam.INN);
  AddAttr(TSubjectAttr::OGRNIP, aKGParam.OGRNIP);
  AddAttr(TSubjectAttr::STREET, aKGParam.ST);
  // These three are written as UTF-8 under OIDs given here, not through the attribute table, and
  // only when they are not empty.
  Add("2.5.4.41", CERT_RDN_UTF8_STRING, aKGParam.FIO);
  Add("2.5.4.4", CERT_RDN_UTF8_STRING, aKGParam.SurName);
  Add("2.5.4.42", CERT_RDN_UTF8_STRING, aKGParam.GivenName);
  AddAttr(TSubjectAttr::CN, aKGParam.CN, true);
  // The RDN array is built only after the last attribute is added, so the pointers into attrs are
  // taken once it no longer grows.
  std::vector<CERT_RDN> rdns(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) rdns[i] = {1, &attrs[i]};
  const CERT_NAME_INFO name{DWORD(rdns.size()), rdns.data()};
  return InternalEncodeSubject(name, aBuffer, aSize);
}

// Encodes aText as a PrintableString name value made from its 8-bit code page bytes, returned by
// the two-call rule.
int32_t TCryptoAPI20_DLL::CreateEncodeContainerNameValue(const std::u16string& aText, void* aBuffer, int32_t& aSize) {
  std::string ansi = plat::Utf16ToAnsi(aText);
  const CERT_NAME_VALUE value{CERT_RDN_PRINTABLE_STRING, {DWORD(ansi.size()), reinterpret_cast<BYTE*>(ansi.data())}};
  return EncodeObject(FCrypt32, X509_NAME_VALUE, &value, u"CreateEncodeContainerNameValue - CryptEncodeObject",
                      aBuffer, aSize);
}

// Turns a ";" list into key usage bits. Each name, matched without regard to case, ORs in its bit;
// any other item must read as an integer, whose low byte is ORed in. For example,
// "DigitalSignature;KeyEncipherment" gives 0x80 | 0x20 = 0xA0, and "digitalsignature;3" gives
// 0x83. OFFLINECRLSIGN and CRLSIGN set the same bit. An empty list is an error, and an item that
// is neither known nor numeric stops with CX_CAPI_BAD_SECRET_KEY_USAGE.
int32_t TCryptoAPI20_DLL::KeyUsageNamesToBits(const std::u16string& aText, BYTE& aBits) {
  const std::vector<std::u16string> items = SplitList(aText);
  if (items.empty()) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  aBits = 0;
  static const struct {
    const char16_t* Name;
    BYTE Bit;
  } kNames[] = {{u"DIGITALSIGNATURE", 0x80}, {u"NONREPUDIATION", 0x40}, {u"KEYENCIPHERMENT", 0x20},
                {u"DATAENCIPHERMENT", 0x10}, {u"KEYAGREEMENT", 0x08},   {u"KEYCERTSIGN", 0x04},
                {u"OFFLINECRLSIGN", 0x02},   {u"CRLSIGN", 0x02},        {u"ENCIPHERONLY", 0x01}};
  for (const std::u16string& item : items) {
    const std::u16string upper = cx::UpperText(item);
    bool known = false;
    for (const auto& k : kNames)
      if (upper == k.Name) {
        aBits |= k.Bit;
        known = true;
        break;
      }
    if (known) continue;
    int32_t number = 0;
    if (!cx::TryTextToInt(item, number)) return CX_CAPI_BAD_SECRET_KEY_USAGE;
    aBits |= BYTE(number & 0xFF);
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::EncodeKeyUsage(const std::u16string& aNames, void* aBuffer, int32_t& aSize) {
  BYTE bits = 0;
  if (const int32_t r = KeyUsageNamesToBits(aNames, bits)) return r;
  // One byte of bits with no unused bits counted, so all eight bit positions are encoded.
  const CRYPT_BIT_BLOB blob{1, &bits, 0};
  return EncodeExtension(aBuffer, aSize, &blob, "2.5.29.15");
}

// Encodes the ";" list of OIDs as an enhanced key usage value. The pointers are taken only after
// every string is in oids, so growing that vector cannot move a string already pointed to.
int32_t TCryptoAPI20_DLL::EncodeEnhancedKeyUsage(const std::u16string& aOIDs, void* aBuffer, int32_t& aSize) {
  const std::vector<std::u16string> items = SplitList(aOIDs);
  if (items.empty()) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  std::vector<std::string> oids;
  for (const std::u16string& item : items) oids.push_back(plat::Utf16ToAnsi(item));
  std::vector<char*> pointers;
  for (std::string& o : oids) pointers.push_back(o.data());
  const CERT_ENHKEY_USAGE usage{DWORD(pointers.size()), pointers.data()};
  return EncodeExtension(aBuffer, aSize, &usage, "2.5.29.37");
}

// Wraps the enhanced key usage value in a one-entry, non-critical extension list.
int32_t TCryptoAPI20_DLL::EncodeEKUExtensions(const std::u16string& aOIDs, void* aBuffer, int32_t& aSize) {
  std::vector<BYTE> eku;
  if (const int32_t r = CollectTwoCall(eku, [&](void* b, int32_t& s) { return EncodeEnhancedKeyUsage(aOIDs, b, s); }))
    return r;
  TExtensionList list;
  list.Add("2.5.29.37", false, std::move(eku));
  const CERT_EXTENSIONS exts{DWORD(list.Items.size()), list.Items.data()};
  return EncodeExtension(aBuffer, aSize, &exts, X509_EXTENSIONS);
}

// An empty list measures as 0 bytes with success, so a caller sizing a buffer adds nothing; a
// filling call with a buffer gets CX_CAPI_BAD_SMIME_CAPABILITIES instead. Each capability is an
// OID with no parameters.
int32_t TCryptoAPI20_DLL::EncodeSMIMECapabilities(const std::u16string& aOIDs, void* aBuffer, int32_t& aSize) {
  const std::vector<std::u16string> items = SplitList(aOIDs);
  if (items.empty()) {
    if (!aBuffer) {
      aSize = 0;
      return 0;
    }
    return CX_CAPI_BAD_SMIME_CAPABILITIES;
  }
  TTextStore texts;
  std::vector<CRYPT_SMIME_CAPABILITY> caps;
  for (const std::u16string& item : items) caps.push_back({texts.Oid(plat::Utf16ToAnsi(item)), {0, nullptr}});
  const CRYPT_SMIME_CAPABILITIES value{DWORD(caps.size()), caps.data()};
  return EncodeExtension(aBuffer, aSize, &value, "1.2.840.113549.1.9.15");
}

int32_t TCryptoAPI20_DLL::EncodeBMPStringValue(const std::u16string& aText, void* aBuffer, int32_t& aSize) {
  // A copy is made because the blob needs a writable pointer; the length is in bytes, two per
  // character.
  std::u16string text = aText;
  const CERT_NAME_VALUE value{CERT_RDN_BMP_STRING, {DWORD(2 * text.size()), reinterpret_cast<BYTE*>(text.data())}};
  return EncodeExtension(aBuffer, aSize, &value, X509_NAME_VALUE);
}

// Reads two 17-character times, one at position 0 and one at position 20, and encodes them as the
// private key usage period of a key attributes value. The three characters between them are not
// looked at, and any text shorter than 37 characters is a date format error.
int32_t TCryptoAPI20_DLL::EncodeKeyValidityRange(const std::u16string& aText, void* aBuffer, int32_t& aSize) {
  CERT_PRIVATE_KEY_VALIDITY period{};
  if (aText.size() < 37 || !ReadAvestTime(aText.substr(0, 17), period.NotBefore) ||
      !ReadAvestTime(aText.substr(20, 17), period.NotAfter))
    return CX_CAPI_BAD_DATE_FORMAT;
  CERT_KEY_ATTRIBUTES_INFO info{};
  info.pPrivateKeyUsagePeriod = &period;
  return EncodeExtension(aBuffer, aSize, &info, "2.5.29.2");
}

// An empty iteration, or one starting with '0', leaves the name unchanged; otherwise a space and
// the iteration are appended. So "Key" and "2" give "Key 2", while "Key" and "05" give "Key".
std::u16string TCryptoAPI20_DLL::MakeIteratedName(const std::u16string& aName, const std::u16string& aIteration) {
  if (aIteration.empty() || aIteration[0] == u'0') return aName;
  return aName + u" " + aIteration;
}

// Encodes a key attributes value that holds the key id, plus the usage bits when aKeyUsages is set
// and the validity period when aPeriod is positive. With neither, the size is set to 0 and success
// is returned, even for a filling call, so nothing is encoded.
int32_t TCryptoAPI20_DLL::CreateKeyUsageExtension(const std::u16string& aKeyName, const std::u16string& aIteration,
                                                  const FILETIME& NotBefore, const FILETIME& NotAfter,
                                                  int32_t aPeriod, const std::u16string& aKeyUsages, void* aBuffer,
                                                  int32_t& aSize) {
  SendDebugMessage(u"CreateKeyUsageExtension - Period=" + Dec(aPeriod) + u", KUAttr=" + aKeyUsages);
  if (aPeriod <= 0 && aKeyUsages.empty()) {
    aSize = 0;
    return 0;
  }
  CERT_KEY_ATTRIBUTES_INFO info{};
  BYTE bits = 0;
  if (!aKeyUsages.empty()) {
    if (const int32_t r = KeyUsageNamesToBits(aKeyUsages, bits)) return r;
    info.IntendedKeyUsage = {1, &bits, 0};
  }
  // The key id is the iterated name as UTF-16 little-endian bytes without a terminator: "AB" gives
  // 41 00 42 00.
  std::u16string keyId = MakeIteratedName(aKeyName, aIteration);
  std::vector<BYTE> keyIdBytes;
  for (char16_t c : keyId) {
    keyIdBytes.push_back(BYTE(c & 0xFF));
    keyIdBytes.push_back(BYTE(c >> 8));
  }
  info.KeyId = {DWORD(keyIdBytes.size()), keyIdBytes.data()};
  CERT_PRIVATE_KEY_VALIDITY period{NotBefore, NotAfter};
  // Only the sign of aPeriod matters here; the period itself comes from NotBefore and NotAfter.
  if (aPeriod > 0) {
    info.pPrivateKeyUsagePeriod = &period;
    SendDebugMessage(u"CreateKeyUsageExtension - NotBefore=" + FileTimeText(NotBefore) +
                     u", NotAfter=" + FileTimeText(NotAfter));
  }
  return EncodeExtension(aBuffer, aSize, &info, "2.5.29.2");
}

namespace {
// The title other-name (2.5.4.12) around an encoded PrintableString.
int32_t TitleAltName(TCryptoAPI20_DLL& aWrapper, const std::u16string& aText, std::vector<BYTE>& aOut) {
  std::vector<BYTE> value;
  if (const int32_t r = CollectTwoCall(value, [&](void* b, int32_t& s) {
        return aWrapper.CreateEncodeContainerNameValue(aText, b, s);
      }))
    return r;
  // The other-name points into value, which lives until the last encoding of this function is
  // done.
  CERT_OTHER_NAME other{const_cast<char*>(OidOf(TSubjectAttr::T)), {DWORD(value.size()), value.data()}};
  CERT_ALT_NAME_ENTRY entry{};
  entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  entry.u.pOtherName = &other;
  const CERT_ALT_NAME_INFO info{1, &entry};
  return CollectTwoCall(aOut, [&](void* b, int32_t& s) { return aWrapper.EncodeExtension(b, s, &info, "2.5.29.17"); });
}
}  // namespace

// Builds the extension list of a new key. It holds an alternative name with the title when aTitle
// is not "0", the key attributes when CreateKeyUsageExtension produces any bytes, a critical key
// usage when usages are given, and S/MIME capabilities when that list is not empty. aTitle also
// serves as the iteration part of the key id.
int32_t TCryptoAPI20_DLL::CreateNewKeyExtensions(const std::u16string& aContainerName, const std::u16string& aTitle,
                                                 const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t aPeriod,
                                                 const std::u16string& aKeyUsages, const std::u16string& aSMIME,
                                                 void* aBuffer, int32_t& aSize) {
  TExtensionList list;
  if (aTitle != u"0") {
    std::vector<BYTE> alt;
    if (const int32_t r = TitleAltName(*this, aTitle, alt)) return r;
    list.Add("2.5.29.17", false, std::move(alt));
  }
  std::vector<BYTE> attributes;
  if (const int32_t r = CollectTwoCall(attributes, [&](void* b, int32_t& s) {
        return CreateKeyUsageExtension(aContainerName, aTitle, NotBefore, NotAfter, aPeriod, aKeyUsages, b, s);
      }))
    return r;
  // The result is empty when CreateKeyUsageExtension had neither usages nor a period.
  if (!attributes.empty()) list.Add("2.5.29.2", false, std::move(attributes));
  if (!aKeyUsages.empty()) {
    std::vector<BYTE> usage;
    if (const int32_t r = CollectTwoCall(usage, [&](void* b, int32_t& s) { return EncodeKeyUsage(aKeyUsages, b, s); }))
      return r;
    list.Add("2.5.29.15", true, std::move(usage));
  }
  if (!aSMIME.empty()) {
    std::vector<BYTE> caps;
    if (const int32_t r = CollectTwoCall(caps, [&](void* b, int32_t& s) { return EncodeSMIMECapabilities(aSMIME, b, s); }))
      return r;
    if (!caps.empty()) list.Add("1.2.840.113549.1.9.15", false, std::move(caps));
  }
  const CERT_EXTENSIONS exts{DWORD(list.Items.size()), list.Items.data()};
  return EncodeExtension(aBuffer, aSize, &exts, X509_EXTENSIONS);
}

int32_t TCryptoAPI20_DLL::GetEncodedContainerNameValue(const std::u16string& aName, void* aBuffer, int32_t& aSize) {
  // The name must be exactly 16 characters. The value is a fixed 15-byte head followed by the
  // name's 8-bit bytes, returned by the two-call rule.
  if (aName.size() != 16) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
  static const BYTE kHead[] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};
  std::vector<BYTE> value(kHead, kHead + sizeof kHead);
  const std::string ansi = plat::Utf16ToAnsi(aName);
  value.insert(value.end(), ansi.begin(), ansi.end());
  return Return(value, aBuffer, aSize);
}

// The container name value is always included, after a critical key usage when usages are given. A
// name that is not 16 characters long fails the whole list.
int32_t TCryptoAPI20_DLL::CreateCCERTExtensions(const std::u16string& aContainerName, const std::u16string& aKeyUsages,
                                                void* aBuffer, int32_t& aSize) {
  TExtensionList list;
  if (!aKeyUsages.empty()) {
    std::vector<BYTE> usage;
    if (const int32_t r = CollectTwoCall(usage, [&](void* b, int32_t& s) { return EncodeKeyUsage(aKeyUsages, b, s); }))
      return r;
    list.Add("2.5.29.15", true, std::move(usage));
  }
  std::vector<BYTE> name;
  if (const int32_t r = CollectTwoCall(name, [&](void* b, int32_t& s) {
        return GetEncodedContainerNameValue(aContainerName, b, s);
      }))
    return r;
  list.Add("1.3.6.1.4.1.10244.4.3", false, std::move(name));
  const CERT_EXTENSIONS exts{DWORD(list.Items.size()), list.Items.data()};
  return EncodeExtension(aBuffer, aSize, &exts, X509_EXTENSIONS);
}

// With no provider handle, only a size of 256 is reported and nothing is hashed. Otherwise the
// public key is exported, its key bits are encoded, those bytes are hashed with the algorithm and
// the parameters set below, and the hash value is encoded as an identifier extension value, each
// buffer by two calls.
int32_t TCryptoAPI20_DLL::CreateAvestSKIAttrib(HCRYPTPROV aProv, uint32_t aKeySpec, void* aBuffer, int32_t& aSize) {
  if (!FCrypt32.FCryptHashPublicKeyInfo) return -1;
  if (!aProv) {
    aSize = 256;
    return 0;
  }
  DWORD size = 0;
  if (!FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, nullptr, &size))
    return LogLastError(u"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo");
  std::vector<BYTE> info(size);
  auto* key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
  if (!FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, key, &size))
    return LogLastError(u"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo");
  DWORD bitsSize = 0;
  if (!FCrypt32.FCryptEncodeObject(kEncoding, X509_BITS, &key->PublicKey, nullptr, &bitsSize))
    return LogLastError(u"GetAvestSKI - CryptDecodeObject1");
  std::vector<BYTE> bits(bitsSize);
  if (!FCrypt32.FCryptEncodeObject(kEncoding, X509_BITS, &key->PublicKey, bits.data(), &bitsSize))
    return LogLastError(u"GetAvestSKI - CryptDecodeObject2");
  HCRYPTHASH hash = 0;
  if (!FAdvapi32.FCryptCreateHash(FProviderHandle, 0x8028, 0, 0, &hash))
    return LogLastError(u"GetAvestSKI - CryptCreateHash(");
  // The guard destroys the hash on every return after it is created, including the missing-entry
  // return.
  struct THashGuard {
    const TAdvapi32Entries& Api;
    HCRYPTHASH Hash;
    ~THashGuard() { Api.FCryptDestroyHash(Hash); }
  } guard{FAdvapi32, hash};
  if (!FAdvapi32.FCryptSetHashParam || !FAdvapi32.FCryptGetHashParam) return CX_CAPI_ENTRY_POINTS_MISSING;
  std::string vector = plat::Utf16ToAnsi(u"QQwwQQQQwwwwQQwwwwQQQQwwQQwwwwQQ");
  CRYPT_DATA_BLOB iv{DWORD(vector.size()), reinterpret_cast<BYTE*>(vector.data())};
  if (!FAdvapi32.FCryptSetHashParam(hash, 1001, reinterpret_cast<const BYTE*>(&iv), 0))
    return LogLastError(u"GetAvestSKI - CryptSetHashParam HP_INIT_VECTOR");
  const DWORD length = 160;
  if (!FAdvapi32.FCryptSetHashParam(hash, 1002, reinterpret_cast<const BYTE*>(&length), 0))
    return LogLastError(u"GetAvestSKI - CryptSetHashParam L");
  if (!FAdvapi32.FCryptHashData(hash, bits.data(), DWORD(bits.size()), 0))
    return LogLastError(u"GetAvestSKI - CryptHashData");
  DWORD valueSize = 0;
  if (!FAdvapi32.FCryptGetHashParam(hash, HP_HASHVAL, nullptr, &valueSize, 0))
    return LogLastError(u"GetAvestSKI - CryptGetHashParam Length");
  std::vector<BYTE> value(valueSize);
  if (!FAdvapi32.FCryptGetHashParam(hash, HP_HASHVAL, value.data(), &valueSize, 0))
    return LogLastError(u"GetAvestSKI - CryptGetHashParam");
  // The identifier is the hash bytes exactly as returned, valueSize long.
  const CRYPT_DATA_BLOB id{valueSize, value.data()};
  return EncodeExtension(aBuffer, aSize, &id, "2.5.29.14");
}

// Builds an extension list in a fixed order: the title alternative name from aIteration, the
// enhanced key usages, a critical key usage when aSecretKeyUsages is set, the key identifier, and
// then each text value that is not empty after trimming. The container name and the two times are
// not used.
int32_t TCryptoAPI20_DLL::CreateAvestExtensions(HCRYPTPROV aProv, uint32_t aKeySpec, const std::u16string&,
                                                const std::u16string& aIteration, const FILETIME&, const FILETIME&,
                                                const TKeyGenParameters& aKGParam, void* aBuffer, int32_t& aSize) {
  TExtensionList list;
  std::vector<BYTE> value;
  if (const int32_t r = TitleAltName(*this, aIteration, value)) return r;
  list.Add("2.5.29.17", false, std::move(value));
  if (const int32_t r = CollectTwoCall(value, [&](void* b, int32_t& s) {
        return EncodeEnhancedKeyUsage(aKGParam.aKeyUsageOIDs, b, s);
      }))
    return r;
  list.Add("2.5.29.37", false, std::move(value));
  if (!aKGParam.aSecretKeyUsages.empty()) {
    if (const int32_t r = CollectTwoCall(value, [&](void* b, int32_t& s) {
          return EncodeKeyUsage(aKGParam.aSecretKeyUsages, b, s);
        }))
      return r;
    list.Add("2.5.29.15", true, std::move(value));
  }
  // Without a context the key identifier is only measured.
  int32_t skiSize = 0;
  // With a provider, this measuring call still exports and hashes the key, and the filling call
  // below does the same work again.
  if (const int32_t r = CreateAvestSKIAttrib(aProv, aKeySpec, nullptr, skiSize)) return r;
  if (skiSize > 0) {
    value.assign(size_t(skiSize), 0);
    if (aProv) {
      if (const int32_t r = CreateAvestSKIAttrib(aProv, aKeySpec, value.data(), skiSize)) return r;
      // The value is cut to the size the filling call wrote.
      value.resize(size_t(skiSize));
    }
    list.Add("2.5.29.14", false, std::move(value));
  }
  // The two key periods are encoded as validity ranges and the third as a BMP string; a text that
  // is empty after trimming adds nothing.
  const struct {
    const char* Oid;
    std::u16string Text;
    bool Bmp;
  } kTexts[] = {{"1.3.6.1.4.1.12656.5.5", cx::TrimText(aKGParam.PKPeriod), false},
                {"1.3.6.1.4.1.12656.5.4", cx::TrimText(aKGParam.PPKPeriod), false},
                {"1.3.6.1.4.1.12656.8", cx::TrimText(aKGParam.BKart), true}};
  for (const auto& t : kTexts) {
    if (t.Text.empty()) continue;
    if (const int32_t r = CollectTwoCall(value, [&](void* b, int32_t& s) {
          return t.Bmp ? EncodeBMPStringValue(t.Text, b, s) : EncodeKeyValidityRange(t.Text, b, s);
        }))
      return r;
    list.Add(t.Oid, false, std::move(value));
  }
  const CERT_EXTENSIONS exts{DWORD(list.Items.size()), list.Items.data()};
  return EncodeExtension(aBuffer, aSize, &exts, X509_EXTENSIONS);
}

// Signs a version 0 request for the subject, the given attributes and the exported public key with
// aSignAlgOID, and returns its DER as Base64 lines. Signing runs twice, first to measure and then
// to fill. When aHardwareDigest is set and FProviderType is not 25, the reader check and the
// threaded digest run between the two calls, and either one failing ends the request.
int32_t TCryptoAPI20_DLL::FCreateCertRequestString(HCRYPTPROV& aProv, uint32_t aKeySpec, const std::u16string&,
                                                   const BYTE* aSubject, uint32_t aSubjectSize, uint32_t aAttrCount,
                                                   CRYPT_ATTRIBUTE* aAttrs, const std::string& aSignAlgOID,
                                                   int32_t aHardwareDigest, std::string& aRequest) {
  CERT_REQUEST_INFO info{};
  info.dwVersion = 0;
  info.Subject = {aSubjectSize, const_cast<BYTE*>(aSubject)};
  info.cAttribute = aAttrCount;
  info.rgAttribute = aAttrs;
  const char16_t* kExportStep = u"FCreateCertRequestString CreateCertRequest - CryptExportPublicKeyInfo";
  DWORD size = 0;
  if (!FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, nullptr, &size)) {
    SendDebugMessage(u"FCryptExportPublicKeyInfo NOT OK!!!!!!!!!!!!!");
    const int32_t code = LogLastError(kExportStep);
    SendDebugMessage(u"Error!" + Dec(code));
    return code;
  }
  SendDebugMessage(u"FCreateCertRequestString FCryptExportPublicKeyInfo 1 Ok!");
  std::vector<BYTE> key(size);
  if (!FCrypt32.FCryptExportPublicKeyInfo(aProv, aKeySpec, kEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(key.data()),
                                          &size))
    return LogLastError(kExportStep);
  SendDebugMessage(u"FCreateCertRequestString FCryptExportPublicKeyInfo 2 Ok!");
  // A shallow copy: the key info points into key, which stays alive until the request is signed.
  info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(key.data());
  // The OID is copied because the algorithm identifier needs a writable pointer.
  std::string oid = aSignAlgOID;
  CRYPT_ALGORITHM_IDENTIFIER alg{oid.data(), {0, nullptr}};
  const char16_t* kSignStep = u"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate";
  DWORD length = 0;
  if (!FCrypt32.FCryptSignAndEncodeCertificate(aProv, aKeySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg,
                                               nullptr, nullptr, &length))
    return LogLastError(kSignStep);
  SendDebugMessage(u"FCreateCertRequestString FCryptSignAndEncodeCertificate 1 Ok!");
  if (aHardwareDigest != 0 && FProviderType != 25) {
    // The request is shown on the SafeTouch reader before the key signs it.
    if (const int32_t r = CheckSignerKeyReader(aProv)) return r;
    if (const int32_t r = HashRequestOnGenerateKeyForSafeTouchInThread(aProv, &info)) return r;
  }
  std::vector<BYTE> der(length);
  if (!FCrypt32.FCryptSignAndEncodeCertificate(aProv, aKeySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg,
                                               nullptr, der.data(), &length))
    return LogLastError(u"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate2");
  SendDebugMessage(u"FCreateCertRequestString FCryptSignAndEncodeCertificate 2 Ok!");
  // The Base64 text covers exactly the length the second signing call wrote.
  aRequest = Base64In76Lines(der.data(), length);
  return 0;
}

// Decodes the subject, replaces the value of the first attribute with OID aUIDOID in each RDN that
// has one, and encodes the result. A BMP or UTF-8 value becomes a BMP value of at most 1024
// characters; any other type keeps its type and gets the full UID in the 8-bit code page. If
// nothing matches, the result is CX_CAPI_UID_NOT_IN_CERT.
int32_t TCryptoAPI20_DLL::InsertNewUIDInEncodedSubject(const std::u16string& aNewUID, const std::string& aUIDOID,
                                                       const BYTE* aSubject, uint32_t aSubjectSize, void* aBuffer,
                                                       int32_t& aSize) {
  DWORD size = 0;
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_NAME, aSubject, aSubjectSize, 0, nullptr, &size))
    return LogLastError(u"InsertNewUIDInEncodedSubject - FCryptDecodeObject");
  // The decoded name goes into 64-bit words for alignment, with size rounded up: 13 bytes give 2
  // words.
  std::vector<uint64_t> storage((size + 7) / 8);
  auto* name = reinterpret_cast<CERT_NAME_INFO*>(storage.data());
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_NAME, aSubject, aSubjectSize, 0, name, &size))
    return LogLastError(u"InsertNewUIDInEncodedSubject - FCryptDecodeObject");
  // A wide value holds the characters of the UID and nothing after them
  // (a zero character would become part of the common name the bank
  // certifies); at most 1024 characters.
  std::u16string wide = aNewUID.substr(0, 1024);
  std::string narrow = plat::Utf16ToAnsi(aNewUID);
  bool replaced = false;
  for (DWORD i = 0; i < name->cRDN; ++i) {
    CERT_RDN& rdn = name->rgRDN[i];
    for (DWORD k = 0; k < rdn.cRDNAttr; ++k) {
      CERT_RDN_ATTR& attr = rdn.rgRDNAttr[k];
      if (!attr.pszObjId || aUIDOID != attr.pszObjId) continue;
      if (attr.dwValueType == CERT_RDN_BMP_STRING || attr.dwValueType == CERT_RDN_UTF8_STRING) {
        attr.dwValueType = CERT_RDN_BMP_STRING;
        attr.Value = {DWORD(2 * wide.size()), reinterpret_cast<BYTE*>(wide.data())};
      } else {
        attr.Value = {DWORD(narrow.size()), reinterpret_cast<BYTE*>(narrow.data())};
      }
      replaced = true;
      // The break leaves only the attribute loop, so the search goes on with the next RDN.
      break;
    }
  }
  if (!replaced) return CX_CAPI_UID_NOT_IN_CERT;
  return InternalEncodeSubject(*name, aBuffer, aSize);
}

// Copies the value of the extension with OID aOID by the two-call rule: a null buffer gets the
// size, and a short buffer gets the size and CX_CAPI_BUFFER_TOO_SMALL. The loop goes on after a
// copy. When no extension matches, 0 is returned and aSize is left as given.
int32_t TCryptoAPI20_DLL::GetCertExtensionValue(const CERT_INFO& aInfo, const char* aOID, void* aBuffer,
                                                int32_t& aSize) {
  for (DWORD i = 0; i < aInfo.cExtension; ++i) {
    const CERT_EXTENSION& ext = aInfo.rgExtension[i];
    if (!ext.pszObjId || std::strcmp(ext.pszObjId, aOID) != 0) continue;
    if (!aBuffer) {
      aSize = int32_t(ext.Value.cbData);
      return 0;
    }
    if (aSize < int32_t(ext.Value.cbData)) {
      aSize = int32_t(ext.Value.cbData);
      return CX_CAPI_BUFFER_TOO_SMALL;
    }
    std::memcpy(aBuffer, ext.Value.pbData, ext.Value.cbData);
    aSize = int32_t(ext.Value.cbData);
  }
  return 0;
}

}  // namespace capi
