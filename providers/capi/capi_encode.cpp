// The object encoder for names, name values, extension lists, request
// contents and the extension values a key request carries (key attributes,
// key identifier, key usage, alternative names, authority key identifier,
// enhanced key usage, S/MIME capabilities); the signing of a request with a
// container's key; the hash of a public key info.
#include "capi_prelude.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "capi_codec.h"
#include "capi_encode.h"
#include "platform/platform.h"

namespace capi {
namespace {

// ---- DER pieces (Tlv of capi_codec.h) ----
std::string Seq(const std::string& content) { return Tlv(0x30, content); }

// SET OF: the elements in ascending order of their encodings.
std::string SetOf(std::vector<std::string> items, unsigned char tag = 0x31) {
  // DER wants SET OF elements in ascending order of their encodings. std::string ordering compares
  // bytes like memcmp, as unsigned values, and an element that is a prefix of another sorts first.
  std::sort(items.begin(), items.end());
  std::string content;
  for (const std::string& i : items) content += i;
  return Tlv(tag, content);
}

std::string Bytes(const BYTE* data, DWORD size) {
  // A null pointer is accepted only with a size of 0, and then gives an empty string.
  Require(data != nullptr || size == 0, CAPI_ERROR_INVALID_PARAMETER);
  return std::string(reinterpret_cast<const char*>(data), size);
}

std::string Oid(const char* text) {
  Require(text != nullptr && *text, CRYPT_E_OID_FORMAT);
  // A nonzero second argument makes OBJ_txt2obj accept only dotted numeric text, not short or long
  // object names.
  ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
  Require(obj != nullptr, CRYPT_E_OID_FORMAT);
  unsigned char* der = nullptr;
  // The result is the whole DER of the OID, with its 0x06 tag and length; callers that need only
  // the content strip that header.
  const int n = i2d_ASN1_OBJECT(obj, &der);
  ASN1_OBJECT_free(obj);
  Require(n > 0, CRYPT_E_OID_FORMAT);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

// A bit string; named bits (key usage) drop their trailing zero bits.
std::string BitString(const CRYPT_BIT_BLOB& blob, bool namedBits, unsigned char tag = 0x03) {
  Require(blob.pbData != nullptr || blob.cbData == 0, CAPI_ERROR_INVALID_PARAMETER);
  // Unused bits must be fewer than 8, and an empty bit string may have none.
  Require(blob.cUnusedBits < 8 && (blob.cbData > 0 || blob.cUnusedBits == 0), CRYPT_E_BAD_ENCODE);
  std::string bits = Bytes(blob.pbData, blob.cbData);
  DWORD unused = blob.cUnusedBits;
  // The unused low bits of the last byte are cleared so that they go out as zeros. For example, a
  // last byte of 0xFF with 3 unused bits becomes 0xF8.
  if (!bits.empty()) bits.back() = char(BYTE(bits.back()) & BYTE(0xFF << unused));
  // Named bits lose their trailing zero bytes, then the unused count is the number of trailing
  // zero bits of the new last byte. For example, bytes A0 00 become A0 with 5 unused bits, encoded
  // as 03 02 05 A0.
  if (namedBits) {
    while (!bits.empty() && bits.back() == 0) {
      bits.pop_back();
      // Once a byte is dropped, the given unused count no longer applies; if every byte was zero,
      // the result is 03 01 00.
      unused = 0;
    }
    if (!bits.empty()) {
      unused = 0;
      for (BYTE last = BYTE(bits.back()); (last & 1) == 0; last >>= 1) ++unused;
    }
  }
  return Tlv(tag, std::string(1, char(unused)) + bits);
}

// DER writes TRUE as 0xFF and FALSE as 0x00.
std::string Boolean(bool value) { return Tlv(0x01, std::string(1, value ? '\xFF' : '\0')); }

// GeneralizedTime of a FILETIME (UTC, whole seconds).
std::string GeneralizedTimeDer(const FILETIME& t, unsigned char tag = 0x18) {
  // A FILETIME counts 100 ns ticks since 1601. Dividing by 10^7 gives seconds, and subtracting
  // 11644473600 moves the epoch to 1970, dropping any fraction. For example, 116444736000000000
  // ticks gives 0, printed as 19700101000000Z.
  const uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  const time_t seconds = time_t(int64_t(ticks / 10000000ULL) - 11644473600LL);
  struct tm tm {};
  Require(gmtime_r(&seconds, &tm) != nullptr, CRYPT_E_BAD_ENCODE);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Years past 9999 print five digits and fail this length check.
  Require(n == 15, CRYPT_E_BAD_ENCODE);
  return Tlv(tag, std::string(text, size_t(n)));
}

// ---- Name values ----
// UTF-16 value: cbData bytes, or up to the terminating zero when cbData is 0.
std::u16string WideValue(const CERT_RDN_VALUE_BLOB& v) {
  // A null pointer gives an empty value. With an explicit size, an odd final byte is dropped by
  // the division by 2.
  if (!v.pbData) return {};
  const auto* p = reinterpret_cast<const char16_t*>(v.pbData);
  if (v.cbData == 0) return std::u16string(p);
  return std::u16string(p, v.cbData / 2);
}

// 8-bit value: cbData bytes, or up to the terminating zero when cbData is 0.
std::string NarrowValue(const CERT_RDN_VALUE_BLOB& v) {
  if (!v.pbData) return {};
  if (v.cbData == 0) return std::string(reinterpret_cast<const char*>(v.pbData));
  return std::string(reinterpret_cast<const char*>(v.pbData), v.cbData);
}

bool IsPrintable(unsigned char c) {
  // The PrintableString set is letters, digits, space and the listed punctuation.
  return std::isalnum(c) != 0 || std::strchr(" '()+,-./:=?", c) != nullptr;
}

std::string NameValue(DWORD type, const CERT_RDN_VALUE_BLOB& v) {
  Require(v.pbData != nullptr || v.cbData == 0, CAPI_ERROR_INVALID_PARAMETER);
  switch (type) {
    // An encoded blob is taken as a finished DER value and goes out unwrapped, so it must not be
    // empty.
    case CERT_RDN_ENCODED_BLOB:
      Require(v.cbData > 0, CRYPT_E_BAD_ENCODE);
      return Bytes(v.pbData, v.cbData);
    case CERT_RDN_NUMERIC_STRING: {
      const std::string s = NarrowValue(v);
      // A NumericString allows only digits and spaces.
      for (unsigned char c : s) Require(c == ' ' || (c >= '0' && c <= '9'), CRYPT_E_INVALID_NUMERIC_STRING);
      return Tlv(0x12, s);
    }
    case CERT_RDN_PRINTABLE_STRING: {
      const std::string s = NarrowValue(v);
      for (unsigned char c : s) Require(IsPrintable(c), CRYPT_E_INVALID_PRINTABLE_STRING);
      return Tlv(0x13, s);
    }
    case CERT_RDN_IA5_STRING: {
      const std::string s = NarrowValue(v);
      // An IA5String holds only 7-bit characters.
      for (unsigned char c : s) Require(c < 0x80, CRYPT_E_INVALID_IA5_STRING);
      return Tlv(0x16, s);
    }
    case CERT_RDN_UTF8_STRING:
      return Tlv(0x0C, plat::Utf16ToUtf8(WideValue(v)));
    case CERT_RDN_BMP_STRING: {
      std::string be;
      // A BMPString is two big-endian bytes per UTF-16 unit, so u'A' becomes 00 41.
      for (char16_t c : WideValue(v)) {
        be += char(c >> 8);
        be += char(c & 0xFF);
      }
      return Tlv(0x1E, be);
    }
    default:
      // Any other value type fails.
      Fail(CRYPT_E_BAD_ENCODE);
  }
}

// RDNs keep the order given; only the attributes inside each RDN are sorted, by SetOf.
std::string Name(const CERT_NAME_INFO& info) {
  Require(info.rgRDN != nullptr || info.cRDN == 0, CAPI_ERROR_INVALID_PARAMETER);
  std::string rdns;
  for (DWORD i = 0; i < info.cRDN; ++i) {
    const CERT_RDN& rdn = info.rgRDN[i];
    Require(rdn.rgRDNAttr != nullptr || rdn.cRDNAttr == 0, CAPI_ERROR_INVALID_PARAMETER);
    std::vector<std::string> attrs;
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& a = rdn.rgRDNAttr[j];
      // Each attribute is SEQUENCE { OID, value }; a failing OID or value aborts the whole name.
      attrs.push_back(Seq(Oid(a.pszObjId) + NameValue(a.dwValueType, a.Value)));
    }
    rdns += SetOf(std::move(attrs));
  }
  return Seq(rdns);
}

// These Encode functions take an untyped pointer so that RequestObjectEncoder can hand them out
// through one signature.
std::string EncodeName(const void* info) { return Name(*static_cast<const CERT_NAME_INFO*>(info)); }

std::string EncodeNameValue(const void* info) {
  const auto* v = static_cast<const CERT_NAME_VALUE*>(info);
  return NameValue(v->dwValueType, v->Value);
}

std::string ExtensionsDer(const CERT_EXTENSIONS& exts) {
  Require(exts.rgExtension != nullptr || exts.cExtension == 0, CAPI_ERROR_INVALID_PARAMETER);
  std::string content;
  for (DWORD i = 0; i < exts.cExtension; ++i) {
    const CERT_EXTENSION& e = exts.rgExtension[i];
    std::string one = Oid(e.pszObjId);
    // Critical is DEFAULT FALSE, and DER omits a default, so the flag is written only when it is
    // set.
    if (e.fCritical) one += Boolean(true);
    // The extension value is already encoded; the OCTET STRING only wraps those bytes.
    one += Tlv(0x04, Bytes(e.Value.pbData, e.Value.cbData));
    content += Seq(one);
  }
  return Seq(content);
}

std::string EncodeExtensions(const void* info) { return ExtensionsDer(*static_cast<const CERT_EXTENSIONS*>(info)); }

std::string AlgorithmId(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
  // Parameters are appended as given. Empty parameters leave the field out, which
  // EncodeSignedContent relies on.
  return Seq(Oid(alg.pszObjId) + Bytes(alg.Parameters.pbData, alg.Parameters.cbData));
}

// The bit string of a public key or a signature, as given.
std::string PublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) {
  // Not named bits, so the unused count is kept as given.
  return Seq(AlgorithmId(info.Algorithm) + BitString(info.PublicKey, false));
}

std::string EncodeRequest(const void* data) {
  const auto* req = static_cast<const CERT_REQUEST_INFO*>(data);
  // The subject must be an already encoded name and is copied as is.
  Require(req->Subject.cbData > 0 && req->Subject.pbData != nullptr, CRYPT_E_BAD_ENCODE);
  // The version is a one-byte INTEGER, so it must stay below 0x80 to read as positive. For
  // example, version 0 encodes as 02 01 00.
  Require(req->dwVersion < 0x80, CRYPT_E_BAD_ENCODE);
  Require(req->rgAttribute != nullptr || req->cAttribute == 0, CAPI_ERROR_INVALID_PARAMETER);
  std::vector<std::string> attrs;
  for (DWORD i = 0; i < req->cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& a = req->rgAttribute[i];
    Require(a.rgValue != nullptr || a.cValue == 0, CAPI_ERROR_INVALID_PARAMETER);
    std::vector<std::string> values;
    // Each attribute value is already DER; SetOf sorts the values.
    for (DWORD j = 0; j < a.cValue; ++j) values.push_back(Bytes(a.rgValue[j].pbData, a.rgValue[j].cbData));
    attrs.push_back(Seq(Oid(a.pszObjId) + SetOf(std::move(values))));
  }
  // The attributes are an implicit [0] SET OF, also sorted, and are written even when empty, as A0
  // 00.
  return Seq(Tlv(0x02, std::string(1, char(req->dwVersion))) + Bytes(req->Subject.pbData, req->Subject.cbData) +
             PublicKeyInfo(req->SubjectPublicKeyInfo) + SetOf(std::move(attrs), 0xA0));
}

// ---- Extension values ----
std::string EncodeKeyAttributes(const void* data) {
  const auto* k = static_cast<const CERT_KEY_ATTRIBUTES_INFO*>(data);
  std::string content;
  // Each part is optional: the key id and the usage are written only when they are not empty, so a
  // structure with nothing gives 30 00.
  if (k->KeyId.cbData > 0) content += Tlv(0x04, Bytes(k->KeyId.pbData, k->KeyId.cbData));
  if (k->IntendedKeyUsage.cbData > 0) content += BitString(k->IntendedKeyUsage, true);
  if (const CERT_PRIVATE_KEY_VALIDITY* p = k->pPrivateKeyUsagePeriod) {
    // notBefore [0] and notAfter [1], implicitly tagged GeneralizedTime.
    content += Seq(GeneralizedTimeDer(p->NotBefore, 0x80) + GeneralizedTimeDer(p->NotAfter, 0x81));
  }
  return Seq(content);
}

std::string EncodeKeyId(const void* data) {
  const auto* b = static_cast<const CRYPT_DATA_BLOB*>(data);
  // A key identifier is a bare OCTET STRING of the given bytes.
  return Tlv(0x04, Bytes(b->pbData, b->cbData));
}

// Key usage is a named bit list, so trailing zero bits are trimmed.
std::string EncodeKeyUsage(const void* data) { return BitString(*static_cast<const CRYPT_BIT_BLOB*>(data), true); }

std::string AsciiOfWide(const char16_t* text) {
  Require(text != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  std::string out;
  for (; *text; ++text) {
    // Each UTF-16 unit must be ASCII; a null text fails.
    Require(*text < 0x80, CRYPT_E_INVALID_IA5_STRING);
    out += char(*text);
  }
  return out;
}

std::string AltNames(const CERT_ALT_NAME_INFO& info, unsigned char tag = 0x30) {
  Require(info.rgAltEntry != nullptr || info.cAltEntry == 0, CAPI_ERROR_INVALID_PARAMETER);
  std::string content;
  for (DWORD i = 0; i < info.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = info.rgAltEntry[i];
    switch (e.dwAltNameChoice) {
      case CERT_ALT_NAME_OTHER_NAME: {
        const CERT_OTHER_NAME* o = e.u.pOtherName;
        Require(o != nullptr, CAPI_ERROR_INVALID_PARAMETER);
        // otherName is [0] { OID, [0] explicit value }, with the value given already encoded.
        content += Tlv(0xA0, Oid(o->pszObjId) + Tlv(0xA0, Bytes(o->Value.pbData, o->Value.cbData)));
        break;
      }
      case CERT_ALT_NAME_RFC822_NAME: content += Tlv(0x81, AsciiOfWide(e.u.pwszRfc822Name)); break;
      case CERT_ALT_NAME_DNS_NAME: content += Tlv(0x82, AsciiOfWide(e.u.pwszDNSName)); break;
      case CERT_ALT_NAME_DIRECTORY_NAME:
        // directoryName is an explicit [4] around the given encoded Name.
        content += Tlv(0xA4, Bytes(e.u.DirectoryName.pbData, e.u.DirectoryName.cbData));
        break;
      case CERT_ALT_NAME_URL: content += Tlv(0x86, AsciiOfWide(e.u.pwszURL)); break;
      // iPAddress is an implicit [7] of the raw address bytes.
      case CERT_ALT_NAME_IP_ADDRESS: content += Tlv(0x87, Bytes(e.u.IPAddress.pbData, e.u.IPAddress.cbData)); break;
      case CERT_ALT_NAME_REGISTERED_ID: {
        // registeredID is an implicit [8], so the OID's own tag and length are replaced.
        const std::string oid = Oid(e.u.pszRegisteredID);
        content += Tlv(0x88, oid.substr(HeaderLength(oid, 0)));  // the content of the OID only
        break;
      }
      default: Fail(CRYPT_E_BAD_ENCODE);
    }
  }
  // The tag lets the authority key identifier reuse these entries as its implicit [1].
  return Tlv(tag, content);
}

std::string EncodeAltNames(const void* data) { return AltNames(*static_cast<const CERT_ALT_NAME_INFO*>(data)); }

std::string EncodeAuthorityKeyId2(const void* data) {
  const auto* a = static_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(data);
  std::string content;
  // keyIdentifier [0], authorityCertIssuer [1] and authorityCertSerialNumber [2] are each written
  // only when not empty.
  if (a->KeyId.cbData > 0) content += Tlv(0x80, Bytes(a->KeyId.pbData, a->KeyId.cbData));
  if (a->AuthorityCertIssuer.cAltEntry > 0) content += AltNames(a->AuthorityCertIssuer, 0xA1);
  if (a->AuthorityCertSerialNumber.cbData > 0) {
    // The platform keeps integers least significant byte first.
    std::string serial = Bytes(a->AuthorityCertSerialNumber.pbData, a->AuthorityCertSerialNumber.cbData);
    // For example, stored bytes 34 12 go out as the content 12 34.
    std::reverse(serial.begin(), serial.end());
    content += Tlv(0x82, serial);
  }
  return Seq(content);
}

std::string EncodeEnhancedKeyUsage(const void* data) {
  const auto* u = static_cast<const CERT_ENHKEY_USAGE*>(data);
  Require(u->rgpszUsageIdentifier != nullptr || u->cUsageIdentifier == 0, CAPI_ERROR_INVALID_PARAMETER);
  std::string content;
  // A SEQUENCE OF OBJECT IDENTIFIER; each OID carries its full DER header.
  for (DWORD i = 0; i < u->cUsageIdentifier; ++i) content += Oid(u->rgpszUsageIdentifier[i]);
  return Seq(content);
}

std::string EncodeSmimeCapabilities(const void* data) {
  const auto* c = static_cast<const CRYPT_SMIME_CAPABILITIES*>(data);
  Require(c->rgCapability != nullptr || c->cCapability == 0, CAPI_ERROR_INVALID_PARAMETER);
  std::string content;
  for (DWORD i = 0; i < c->cCapability; ++i) {
    const CRYPT_SMIME_CAPABILITY& one = c->rgCapability[i];
    // Each capability is SEQUENCE { OID, parameters as given }, and the capabilities keep their
    // order.
    content += Seq(Oid(one.pszObjId) + Bytes(one.Parameters.pbData, one.Parameters.cbData));
  }
  return Seq(content);
}

}  // namespace

TObjectEncoder RequestObjectEncoder(const char* type) {
  // Values below 0x10000 are numbers cast to pointers rather than OID text, and are matched by
  // identity. The key identifier and S/MIME capabilities encoders are reachable only by OID.
  if (reinterpret_cast<uintptr_t>(type) < 0x10000) {
    if (type == CAPI_STRUCT_TYPE(7)) return EncodeName;  // X509_NAME
    if (type == X509_NAME_VALUE) return EncodeNameValue;
    if (type == CAPI_STRUCT_TYPE(5)) return EncodeExtensions;  // X509_EXTENSIONS
    if (type == X509_CERT_REQUEST_TO_BE_SIGNED) return EncodeRequest;
    if (type == X509_KEY_ATTRIBUTES) return EncodeKeyAttributes;
    if (type == X509_KEY_USAGE) return EncodeKeyUsage;
    if (type == X509_ALTERNATE_NAME) return EncodeAltNames;
    if (type == X509_AUTHORITY_KEY_ID2) return EncodeAuthorityKeyId2;
    if (type == X509_ENHANCED_KEY_USAGE) return EncodeEnhancedKeyUsage;
    return nullptr;
  }
  static const struct {
    const char* Oid;
    TObjectEncoder Encode;
  } kByOid[] = {{"2.5.29.2", EncodeKeyAttributes},      {"2.5.29.14", EncodeKeyId},
                {"2.5.29.15", EncodeKeyUsage},          {"2.5.29.17", EncodeAltNames},
                {"2.5.29.35", EncodeAuthorityKeyId2},   {"2.5.29.37", EncodeEnhancedKeyUsage},
                {"1.2.840.113549.1.9.15", EncodeSmimeCapabilities}};
  // The OID text must match exactly, in dotted form.
  for (const auto& e : kByOid)
    if (std::strcmp(type, e.Oid) == 0) return e.Encode;
  return nullptr;
}

std::string EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) { return PublicKeyInfo(info); }

std::unique_ptr<TKeyPair> PublicKeyPair(const std::string& spki) {
  // Crypto is set up before the DER is parsed.
  InitCrypto();
  TOsslErrorScope scope;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  // The input is the DER of a SubjectPublicKeyInfo; a failed parse gives NTE_BAD_PUBLIC_KEY.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  Require(pkey != nullptr, NTE_BAD_PUBLIC_KEY);
  auto pair = std::make_unique<TKeyPair>();
  pair->Pkey = pkey;
  // KeyFamily decides which algorithms are accepted; any other one fails with NTE_BAD_ALGID.
  const std::optional<TFamily> family = KeyFamily(pkey);
  Require(family.has_value(), NTE_BAD_ALGID);
  pair->Family = *family;
  // The key spec is always AT_KEYEXCHANGE, whatever the key.
  pair->Spec = AT_KEYEXCHANGE;
  return pair;
}

std::string EncodeSignedContent(const std::string& toBeSigned, const char* algOid, const std::vector<BYTE>& signature) {
  // Empty parameters, so the AlgorithmIdentifier has no parameters field.
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(algOid), {0, nullptr}};
  // A signature is whole bytes, so there are 0 unused bits.
  CRYPT_BIT_BLOB bits{DWORD(signature.size()), const_cast<BYTE*>(signature.data()), 0};
  // The to-be-signed part is already DER and is concatenated as is, ahead of the algorithm and the
  // signature.
  return Seq(toBeSigned + AlgorithmId(alg) + BitString(bits, false));
}

}  // namespace capi
