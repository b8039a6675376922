// ASN.1 decoding: the record types of CryptDecodeObject (names, name
// values, extensions, signed content, requests, key usage, times, integers,
// alternative names, key identifiers, key attributes, CRL distribution
// points, policies, CMC data), each laid into the caller's buffer by a
// packer, and the DER element reading the other files share.
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "DerHeader.h"
#include "DerReader.h"
#include "capi_codec.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace capi {

// Decodes DER input for CryptDecodeObject by choosing a packer for the requested structure type
// and letting it lay the decoded record out through a TPacker. PackerFor maps either a small
// predefined type number or a dotted OID text to a packer. CryptDecodeObject runs the chosen
// packer twice: once with a TPacker built on nullptr to learn the size needed, then into the
// caller's buffer. Each packer therefore has to make the same allocations in the same order on
// both runs. Packers either parse with OpenSSL's d2i routines or walk raw elements with
// ElementLength, HeaderLength and Element, and reject malformed input through Require with
// CRYPT_E_ASN1_BADTAG.
std::string Tlv(unsigned char tag, const std::string& content) { return cx::DerTlv<std::string>(tag, content); }

// Gives the dotted numeric form, because the last argument of OBJ_obj2txt forbids short names. The
// 128-byte buffer cuts longer identifiers to 127 characters.
std::string OidText(const ASN1_OBJECT* obj) {
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, obj, 1);
  return text;
}

// Copies one attribute: its OID text, then each value re-encoded as a complete ASN1_TYPE DER blob.
// An attribute with no values gets a null rgValue.
void PackAttribute(TPacker& pack, X509_ATTRIBUTE* a, CRYPT_ATTRIBUTE& out) {
  out.pszObjId = pack.Text(OidText(X509_ATTRIBUTE_get0_object(a)));
  const int m = X509_ATTRIBUTE_count(a);
  out.cValue = DWORD(m);
  out.rgValue = m ? pack.New<CRYPT_ATTR_BLOB>(size_t(m)) : nullptr;
  for (int j = 0; j < m; ++j) out.rgValue[j] = pack.Blob(Der(X509_ATTRIBUTE_get0_type(a, j), i2d_ASN1_TYPE));
}
namespace {

// Any OpenSSL type not listed here, such as INTEGER, is reported as CERT_RDN_ENCODED_BLOB.
// RdnValue still packs that value's content bytes.
DWORD RdnValueType(int asn1Type) {
  switch (asn1Type) {
    case V_ASN1_OCTET_STRING: return CERT_RDN_OCTET_STRING;
    case V_ASN1_NUMERICSTRING: return CERT_RDN_NUMERIC_STRING;
    case V_ASN1_PRINTABLESTRING: return CERT_RDN_PRINTABLE_STRING;
    case V_ASN1_T61STRING: return CERT_RDN_TELETEX_STRING;
    case V_ASN1_VIDEOTEXSTRING: return CERT_RDN_VIDEOTEX_STRING;
    case V_ASN1_IA5STRING: return CERT_RDN_IA5_STRING;
    case V_ASN1_GRAPHICSTRING: return CERT_RDN_GRAPHIC_STRING;
    case V_ASN1_VISIBLESTRING: return CERT_RDN_VISIBLE_STRING;
    case V_ASN1_GENERALSTRING: return CERT_RDN_GENERAL_STRING;
    case V_ASN1_UNIVERSALSTRING: return CERT_RDN_UNIVERSAL_STRING;
    case V_ASN1_BMPSTRING: return CERT_RDN_BMP_STRING;
    case V_ASN1_UTF8STRING: return CERT_RDN_UTF8_STRING;
    default: return CERT_RDN_ENCODED_BLOB;
  }
}

// A string value as UTF-16 text (unicode forms) or its content bytes.
CERT_RDN_VALUE_BLOB RdnValue(TPacker& pack, const ASN1_STRING* v, bool unicode) {
  // BMPString and UTF8String values are UTF-16 text in either form.
  const int type = ASN1_STRING_type(v);
  // The raw path copies the content bytes as they are, with no terminator added.
  if (!unicode && type != V_ASN1_BMPSTRING && type != V_ASN1_UTF8STRING)
    return pack.Blob(ASN1_STRING_get0_data(v), size_t(ASN1_STRING_length(v)));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 converts from whatever encoding the string type carries and returns a
  // negative length on failure. The buffer it allocates is freed right after the UTF-16
  // conversion.
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  Require(n >= 0, CRYPT_E_ASN1_BADTAG);
  const std::u16string text = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
  OPENSSL_free(utf8);
  // The terminator is allocated and copied but left out of cbData. For example, "ab" takes 6 bytes
  // while cbData is 4.
  auto* p = static_cast<BYTE*>(pack.Alloc((text.size() + 1) * sizeof(char16_t)));
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return CERT_RDN_VALUE_BLOB{DWORD(text.size() * sizeof(char16_t)), p};
}

// freeName releases the parsed name on every exit from this function, including a failed Require
// further down.
void PackName(TPacker& pack, const std::string& der, bool unicode) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(der.size()));
  Require(name != nullptr, CRYPT_E_ASN1_BADTAG);
  struct TFree {
    X509_NAME* N;
    ~TFree() { X509_NAME_free(N); }
  } freeName{name};
  auto* info = pack.New<CERT_NAME_INFO>();
  // Attributes grouped by their set.
  std::vector<std::vector<const X509_NAME_ENTRY*>> sets;
  // Consecutive entries with the same set number form one RDN. For example, entries in sets 0, 0,
  // 1 give two RDNs of 2 and 1 attributes.
  int current = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    // The empty() test makes the first entry always open a group, whatever its set number is
    // compared with the -1 start.
    if (sets.empty() || X509_NAME_ENTRY_set(e) != current) sets.emplace_back();
    current = X509_NAME_ENTRY_set(e);
    sets.back().push_back(e);
  }
  info->cRDN = DWORD(sets.size());
  // An empty name yields cRDN 0 and a null rgRDN.
  info->rgRDN = sets.empty() ? nullptr : pack.New<CERT_RDN>(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    CERT_RDN& rdn = info->rgRDN[i];
    rdn.cRDNAttr = DWORD(sets[i].size());
    // Every group holds at least one entry, so this allocation is never of zero elements.
    rdn.rgRDNAttr = pack.New<CERT_RDN_ATTR>(sets[i].size());
    for (size_t j = 0; j < sets[i].size(); ++j) {
      const X509_NAME_ENTRY* e = sets[i][j];
      const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
      CERT_RDN_ATTR& a = rdn.rgRDNAttr[j];
      a.pszObjId = pack.Text(OidText(X509_NAME_ENTRY_get_object(e)));
      a.dwValueType = RdnValueType(ASN1_STRING_type(v));
      a.Value = RdnValue(pack, v, unicode);
    }
  }
}

void PackNameValue(TPacker& pack, const std::string& der, bool unicode) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TYPE* t = d2i_ASN1_TYPE(nullptr, &p, long(der.size()));
  // The rejected types are not taken as name values. Every other type is read below through
  // value.asn1_string.
  Require(t != nullptr && t->type != V_ASN1_SEQUENCE && t->type != V_ASN1_SET && t->type != V_ASN1_OBJECT &&
              t->type != V_ASN1_BOOLEAN && t->type != V_ASN1_NULL,
          CRYPT_E_ASN1_BADTAG);
  auto* v = pack.New<CERT_NAME_VALUE>();
  v->dwValueType = RdnValueType(t->type);
  // t has no owner object, so it is freed here before the exception from RdnValue is passed on.
  try {
    v->Value = RdnValue(pack, t->value.asn1_string, unicode);
  } catch (...) {
    ASN1_TYPE_free(t);
    throw;
  }
  ASN1_TYPE_free(t);
}

void PackExtensions(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Each Value receives the content of extnValue, not its OCTET STRING header. pop_free releases
  // each extension and then the stack.
  STACK_OF(X509_EXTENSION)* exts = d2i_X509_EXTENSIONS(nullptr, &p, long(der.size()));
  Require(exts != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_EXTENSIONS>();
  const int n = sk_X509_EXTENSION_num(exts);
  out->cExtension = DWORD(n);
  out->rgExtension = n ? pack.New<CERT_EXTENSION>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    CERT_EXTENSION& x = out->rgExtension[i];
    x.pszObjId = pack.Text(OidText(X509_EXTENSION_get_object(e)));
    x.fCritical = X509_EXTENSION_get_critical(e) ? TRUE : FALSE;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    x.Value = pack.Blob(ASN1_STRING_get0_data(v), size_t(ASN1_STRING_length(v)));
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

}  // namespace

// Reads one DER element (tag, length, content) at p; its whole length.
// BER's definite lengths are taken as well.
size_t ElementLength(const std::string& der, size_t at) {
  // e.End() is the offset just past the content, so subtracting at gives header plus content. For
  // example, 30 03 02 01 05 read at 0 gives 5.
  cx::TDerElement e;
  Require(cx::ReadDerElement(reinterpret_cast<const uint8_t*>(der.data()), at, der.size(), e,
                             cx::TDerLengths::Definite),
          CRYPT_E_ASN1_BADTAG);
  return e.End() - at;
}

// Head counts the tag and length bytes only. For example, 30 03 gives 2 and 30 81 80 gives 3.
size_t HeaderLength(const std::string& der, size_t at) {
  cx::TDerElement e;
  Require(cx::ReadDerHeader(reinterpret_cast<const uint8_t*>(der.data()), at, der.size(), e,
                            cx::TDerLengths::Definite),
          CRYPT_E_ASN1_BADTAG);
  return e.Head;
}
namespace {

// A signed structure: SEQUENCE { toBeSigned, algorithm, BIT STRING }.
void PackSignedContent(TPacker& pack, const std::string& der) {
  Require(!der.empty() && static_cast<unsigned char>(der[0]) == 0x30, CRYPT_E_ASN1_BADTAG);
  // total is the whole outer element. at starts just inside the outer header and then steps over
  // toBeSigned and the algorithm.
  const size_t total = ElementLength(der, 0);
  size_t at = HeaderLength(der, 0);
  const size_t tbsLen = ElementLength(der, at);
  const std::string tbs = der.substr(at, tbsLen);
  at += tbsLen;
  const std::string alg = der.substr(at, ElementLength(der, at));
  at += alg.size();
  // The BIT STRING must start inside the outer element and carry tag 0x03.
  Require(at < total && static_cast<unsigned char>(der[at]) == 0x03, CRYPT_E_ASN1_BADTAG);
  const size_t bitsLen = ElementLength(der, at);
  const size_t bitsHead = HeaderLength(der, at);
  // This ensures the leading unused-bits byte exists before it is skipped.
  Require(bitsLen > bitsHead, CRYPT_E_ASN1_BADTAG);
  // The first content byte is the unused-bit count, so it is left out. For example, 03 03 00 AB CD
  // gives bitsHead 2 and bits AB CD.
  const std::string bits = der.substr(at + bitsHead + 1, bitsLen - bitsHead - 1);
  auto* info = pack.New<CERT_SIGNED_CONTENT_INFO>();
  info->ToBeSigned = pack.Blob(tbs);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(alg.data());
  X509_ALGOR* a = d2i_X509_ALGOR(nullptr, &p, long(alg.size()));
  Require(a != nullptr, CRYPT_E_ASN1_BADTAG);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, a);
  info->SignatureAlgorithm.pszObjId = pack.Text(OidText(obj));
  // oidEnd is the end of the OID inside the AlgorithmIdentifier. Anything after it is kept as raw
  // parameters; for example, a trailing 05 00 becomes Parameters = 05 00. If nothing follows the
  // OID, Parameters is not assigned.
  const size_t oidEnd = HeaderLength(alg, 0) + ElementLength(alg, HeaderLength(alg, 0));
  if (oidEnd < alg.size()) info->SignatureAlgorithm.Parameters = pack.Blob(alg.substr(oidEnd));
  X509_ALGOR_free(a);
  // The platform keeps signature bytes in reverse order.
  std::string reversed(bits.rbegin(), bits.rend());
  info->Signature.cbData = DWORD(reversed.size());
  info->Signature.pbData = pack.Copy(reversed.data(), reversed.size());
  // The unused-bit count is read from the byte skipped when bits was cut.
  info->Signature.cUnusedBits = static_cast<unsigned char>(der[at + bitsHead]);
}

// A request, signed or only its to-be-signed part.
void PackRequest(TPacker& pack, const std::string& der) {
  X509_REQ* req = nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // A complete signed request is tried first.
  req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  if (!req) {
    // Only the to-be-signed part: wrap it with an empty signature.
    const std::string seq = Tlv(0x30, der + std::string("\x30\x03\x06\x01\x00\x03\x01\x00", 8));
    p = reinterpret_cast<const unsigned char*>(seq.data());
    req = d2i_X509_REQ(nullptr, &p, long(seq.size()));
  }
  Require(req != nullptr, CRYPT_E_ASN1_BADTAG);
  struct TFree {
    X509_REQ* R;
    ~TFree() { X509_REQ_free(R); }
  } freeReq{req};
  auto* info = pack.New<CERT_REQUEST_INFO>();
  info->dwVersion = DWORD(X509_REQ_get_version(req));
  info->Subject = pack.Blob(Der(X509_REQ_get_subject_name(req), i2d_X509_NAME));
  X509_PUBKEY* pk = X509_REQ_get_X509_PUBKEY(req);
  X509_ALGOR* palg = nullptr;
  const unsigned char* key = nullptr;
  int keyLen = 0;
  // key and palg point into req. The key bytes are copied below, before freeReq releases req at
  // scope exit.
  X509_PUBKEY_get0_param(nullptr, &key, &keyLen, &palg, pk);
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, palg);
  info->SubjectPublicKeyInfo.Algorithm.pszObjId = pack.Text(OidText(obj));
  // V_ASN1_UNDEF means the algorithm has no parameters at all. Otherwise the parameters are
  // rebuilt as an ASN1_TYPE and re-encoded, so a NULL parameter becomes 05 00.
  if (ptype != V_ASN1_UNDEF) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set1(t, ptype, pval);
    info->SubjectPublicKeyInfo.Algorithm.Parameters = pack.Blob(Der(t, i2d_ASN1_TYPE));
    ASN1_TYPE_free(t);
  }
  info->SubjectPublicKeyInfo.PublicKey.cbData = DWORD(keyLen);
  info->SubjectPublicKeyInfo.PublicKey.pbData = pack.Copy(key, size_t(keyLen));
  const int n = X509_REQ_get_attr_count(req);
  info->cAttribute = DWORD(n);
  // A request without attributes gets a null rgAttribute.
  info->rgAttribute = n ? pack.New<CRYPT_ATTRIBUTE>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) PackAttribute(pack, X509_REQ_get_attr(req, i), info->rgAttribute[i]);
}

// Key usage: the bit string's bytes.
void PackBits(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, long(der.size()));
  Require(bits != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CRYPT_BIT_BLOB>();
  out->cbData = DWORD(ASN1_STRING_length(bits));
  out->pbData = pack.Copy(ASN1_STRING_get0_data(bits), out->cbData);
  // OpenSSL keeps the unused-bit count in the low three flag bits only when
  // ASN1_STRING_FLAG_BITS_LEFT is set. Otherwise the count is reported as 0.
  out->cUnusedBits = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? DWORD(bits->flags & 7) : 0;
  ASN1_BIT_STRING_free(bits);
}

void PackOctets(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Used for X509_OCTET_STRING and for the subject key identifier OID. Only the content bytes are
  // kept.
  ASN1_OCTET_STRING* s = d2i_ASN1_OCTET_STRING(nullptr, &p, long(der.size()));
  Require(s != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CRYPT_DATA_BLOB>();
  *out = pack.Blob(ASN1_STRING_get0_data(s), size_t(ASN1_STRING_length(s)));
  ASN1_OCTET_STRING_free(s);
}

// A UTCTime or GeneralizedTime as FILETIME (the signing time).
void PackTime(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, long(der.size()));
  Require(t != nullptr, CRYPT_E_ASN1_BADTAG);
  uint64_t ticks = 0;
  // t is freed before the success check, so the failing path does not keep it.
  const bool ok = TimeTicks(t, ticks);
  ASN1_TIME_free(t);
  Require(ok, CRYPT_E_ASN1_BADTAG);
  FILETIME* out = pack.New<FILETIME>();
  // The 64-bit tick count is split into the low and high 32-bit halves of FILETIME.
  out->dwLowDateTime = DWORD(ticks);
  out->dwHighDateTime = DWORD(ticks >> 32);
}

// An INTEGER or ENUMERATED small enough for an int (CRL number, reason).
void PackInt(TPacker& pack, const std::string& der) {
  Require(der.size() >= 3 && (der[0] == 0x02 || der[0] == 0x0A), CRYPT_E_ASN1_BADTAG);
  // Subtracting 2 assumes the short-form length that the next Require enforces. A long-form length
  // is rejected there.
  const size_t len = ElementLength(der, 0) - 2;
  Require(static_cast<unsigned char>(der[1]) < 0x80 && len >= 1 && len <= 4, CRYPT_E_ASN1_BADTAG);
  // The first byte is sign-extended and later bytes are shifted in. For example, 02 02 FF 7F gives
  // -1, then 0xFFFFFF7F, which is -129.
  int32_t v = static_cast<signed char>(der[2]);
  for (size_t i = 1; i < len; ++i) v = int32_t(uint32_t(v) << 8 | static_cast<unsigned char>(der[2 + i]));
  *pack.New<int32_t>() = v;
}

// Extended key usage: the list of OID texts.
void PackEnhancedUsage(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The decoded EKU is a stack of OBJECTs. Each becomes dotted text, and the whole stack is freed
  // after copying.
  EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, long(der.size()));
  Require(eku != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_ENHKEY_USAGE>();
  const int n = sk_ASN1_OBJECT_num(eku);
  out->cUsageIdentifier = DWORD(n);
  out->rgpszUsageIdentifier = n ? pack.New<char*>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) out->rgpszUsageIdentifier[i] = pack.Text(OidText(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
}

// The elements of a SEQUENCE as encoded blobs.
void PackSequenceOfAny(TPacker& pack, const std::string& der) {
  Require(!der.empty() && static_cast<unsigned char>(der[0]) == 0x30, CRYPT_E_ASN1_BADTAG);
  const size_t total = ElementLength(der, 0);
  std::vector<std::pair<size_t, size_t>> parts;
  // Each child's whole length is pushed before the loop steps by it. A sequence 30 00 gives no
  // parts, cValue 0 and a null rgValue.
  for (size_t at = HeaderLength(der, 0); at < total; at += parts.back().second)
    parts.emplace_back(at, ElementLength(der, at));
  auto* out = pack.New<CRYPT_SEQUENCE_OF_ANY>();
  out->cValue = DWORD(parts.size());
  out->rgValue = parts.empty() ? nullptr : pack.New<CRYPT_DER_BLOB>(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) out->rgValue[i] = pack.Blob(der.substr(parts[i].first, parts[i].second));
}

// A UTF-16 copy of a string's text.
char16_t* PackWideText(TPacker& pack, const ASN1_STRING* v) {
  // A null string still yields a packed, terminated empty text, so callers always receive a usable
  // pointer.
  std::u16string text;
  if (v) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, v);
    Require(n >= 0, CRYPT_E_ASN1_BADTAG);
    text = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
    OPENSSL_free(utf8);
  }
  auto* p = static_cast<char16_t*>(pack.Alloc((text.size() + 1) * sizeof(char16_t)));
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return p;
}

// General names into an alternative-name record whose entries are packed.
void FillAltNames(TPacker& pack, CERT_ALT_NAME_INFO& out, const GENERAL_NAMES* names) {
  // A null name list gives zero entries and a null rgAltEntry. Callers rely on this for optional
  // issuer fields.
  const int n = names ? sk_GENERAL_NAME_num(names) : 0;
  out.cAltEntry = DWORD(n);
  out.rgAltEntry = n ? pack.New<CERT_ALT_NAME_ENTRY>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    CERT_ALT_NAME_ENTRY& e = out.rgAltEntry[i];
    switch (g->type) {
      case GEN_OTHERNAME: {
        e.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
        auto* other = pack.New<CERT_OTHER_NAME>();
        other->pszObjId = pack.Text(OidText(g->d.otherName->type_id));
        // The other-name value is kept as the DER of its ASN1_TYPE, tag included.
        other->Value = pack.Blob(Der(g->d.otherName->value, i2d_ASN1_TYPE));
        e.u.pOtherName = other;
        break;
      }
      case GEN_EMAIL:
        e.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
        e.u.pwszRfc822Name = PackWideText(pack, g->d.rfc822Name);
        break;
      case GEN_DNS:
        e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        e.u.pwszDNSName = PackWideText(pack, g->d.dNSName);
        break;
      case GEN_URI:
        e.dwAltNameChoice = CERT_ALT_NAME_URL;
        e.u.pwszURL = PackWideText(pack, g->d.uniformResourceIdentifier);
        break;
      case GEN_DIRNAME:
        e.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
        // A directory name is re-encoded to full Name DER rather than decoded further.
        e.u.DirectoryName = pack.Blob(Der(g->d.directoryName, i2d_X509_NAME));
        break;
      case GEN_IPADD:
        e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
        // The address bytes are copied raw, with no text form.
        e.u.IPAddress = pack.Blob(ASN1_STRING_get0_data(g->d.iPAddress), size_t(ASN1_STRING_length(g->d.iPAddress)));
        break;
      case GEN_RID:
        e.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
        e.u.pszRegisteredID = pack.Text(OidText(g->d.registeredID));
        break;
      // Only the choice is recorded; the union is not written for X.400 addresses.
      case GEN_X400:
        e.dwAltNameChoice = CERT_ALT_NAME_X400_ADDRESS;
        break;
      // This takes GEN_EDIPARTY and any other type. Here too only the choice is written.
      default:
        e.dwAltNameChoice = CERT_ALT_NAME_EDI_PARTY_NAME;
        break;
    }
  }
}

// Holds a decoded OpenSSL object and calls Free on it at scope exit when it is non-null. A failed
// Require after decoding therefore does not keep the object.
template <class T>
struct TOwned {
  T* P;
  void (*Free)(T*);
  ~TOwned() {
    if (P) Free(P);
  }
};

// Subject or issuer alternative name (2.5.29.17, 2.5.29.18).
void PackAltName(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<GENERAL_NAMES> names{d2i_GENERAL_NAMES(nullptr, &p, long(der.size())), GENERAL_NAMES_free};
  Require(names.P != nullptr, CRYPT_E_ASN1_BADTAG);
  // The record itself is allocated first, then its entries are packed after it.
  FillAltNames(pack, *pack.New<CERT_ALT_NAME_INFO>(), names.P);
}

// Authority key identifier (2.5.29.35): key id, issuer names, serial as the
// platform keeps serials.
void PackAuthorityKeyId(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<AUTHORITY_KEYID> aki{d2i_AUTHORITY_KEYID(nullptr, &p, long(der.size())), AUTHORITY_KEYID_free};
  Require(aki.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_AUTHORITY_KEY_ID2_INFO>();
  // keyid, issuer and serial are each optional. Absent ones leave their fields unassigned, except
  // the issuer, which FillAltNames turns into zero entries.
  if (aki.P->keyid)
    out->KeyId = pack.Blob(ASN1_STRING_get0_data(aki.P->keyid), size_t(ASN1_STRING_length(aki.P->keyid)));
  FillAltNames(pack, out->AuthorityCertIssuer, aki.P->issuer);
  if (aki.P->serial) out->AuthorityCertSerialNumber = pack.Blob(SerialBytes(aki.P->serial));
}

// CRL distribution points (2.5.29.31).
void PackCrlDistPoints(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<CRL_DIST_POINTS> points{d2i_CRL_DIST_POINTS(nullptr, &p, long(der.size())), CRL_DIST_POINTS_free};
  Require(points.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CRL_DIST_POINTS_INFO>();
  const int n = sk_DIST_POINT_num(points.P);
  out->cDistPoint = DWORD(n);
  out->rgDistPoint = n ? pack.New<CRL_DIST_POINT>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.P, i);
    CRL_DIST_POINT& o = out->rgDistPoint[i];
    // Type 0 is the fullName choice. The other choice only records CRL_DIST_POINT_ISSUER_RDN_NAME,
    // with no RDN filled. Without a distribution point name, no choice is written.
    if (dp->distpoint && dp->distpoint->type == 0) {
      o.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
      FillAltNames(pack, o.DistPointName.u.FullName, dp->distpoint->name.fullname);
    } else if (dp->distpoint) {
      o.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
    }
    if (dp->reasons) {
      o.ReasonFlags.cbData = DWORD(ASN1_STRING_length(dp->reasons));
      // Only the reason bytes and their count are copied. cUnusedBits is not set.
      o.ReasonFlags.pbData = pack.Copy(ASN1_STRING_get0_data(dp->reasons), o.ReasonFlags.cbData);
    }
    // A missing cRLIssuer gives zero entries.
    FillAltNames(pack, o.CRLIssuer, dp->CRLissuer);
  }
}

// Certificate policies (2.5.29.32): policy OIDs with their qualifiers as
// encoded values.
void PackPolicies(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<CERTIFICATEPOLICIES> policies{d2i_CERTIFICATEPOLICIES(nullptr, &p, long(der.size())),
                                       CERTIFICATEPOLICIES_free};
  Require(policies.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_POLICIES_INFO>();
  const int n = sk_POLICYINFO_num(policies.P);
  out->cPolicyInfo = DWORD(n);
  out->rgPolicyInfo = n ? pack.New<CERT_POLICY_INFO>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    const POLICYINFO* pi = sk_POLICYINFO_value(policies.P, i);
    CERT_POLICY_INFO& o = out->rgPolicyInfo[i];
    o.pszPolicyIdentifier = pack.Text(OidText(pi->policyid));
    // A policy without qualifiers gets zero entries and a null rgPolicyQualifier.
    const int m = pi->qualifiers ? sk_POLICYQUALINFO_num(pi->qualifiers) : 0;
    o.cPolicyQualifier = DWORD(m);
    o.rgPolicyQualifier = m ? pack.New<CERT_POLICY_QUALIFIER_INFO>(size_t(m)) : nullptr;
    for (int j = 0; j < m; ++j) {
      const POLICYQUALINFO* q = sk_POLICYQUALINFO_value(pi->qualifiers, j);
      CERT_POLICY_QUALIFIER_INFO& oq = o.rgPolicyQualifier[j];
      oq.pszPolicyQualifierId = pack.Text(OidText(q->pqualid));
      // Every qualifier is kept re-encoded rather than decoded. A CPS pointer becomes IA5String
      // DER, a user notice becomes UserNotice DER, and anything else becomes ASN1_TYPE DER.
      switch (OBJ_obj2nid(q->pqualid)) {
        case NID_id_qt_cps: oq.Qualifier = pack.Blob(Der(q->d.cpsuri, i2d_ASN1_IA5STRING)); break;
        case NID_id_qt_unotice: oq.Qualifier = pack.Blob(Der(q->d.usernotice, i2d_USERNOTICE)); break;
        default: oq.Qualifier = pack.Blob(Der(q->d.other, i2d_ASN1_TYPE)); break;
      }
    }
  }
}

// User notice qualifier (1.3.6.1.5.5.7.2.2): organization, notice numbers,
// display text.
void PackUserNotice(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<USERNOTICE> notice{d2i_USERNOTICE(nullptr, &p, long(der.size())), USERNOTICE_free};
  Require(notice.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_POLICY_QUALIFIER_USER_NOTICE>();
  if (const NOTICEREF* ref = notice.P->noticeref) {
    auto* r = pack.New<CERT_POLICY_QUALIFIER_NOTICE_REFERENCE>();
    // The organization's content bytes are taken as 8-bit text whatever its string type is. They
    // are not converted like the display text.
    r->pszOrganization = pack.Text(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ref->organization)),
                                               size_t(ASN1_STRING_length(ref->organization))));
    const int n = ref->noticenos ? sk_ASN1_INTEGER_num(ref->noticenos) : 0;
    r->cNoticeNumbers = DWORD(n);
    r->rgNoticeNumbers = n ? pack.New<int>(size_t(n)) : nullptr;
    // Each notice number goes through ASN1_INTEGER_get and is narrowed to int.
    for (int i = 0; i < n; ++i) r->rgNoticeNumbers[i] = int(ASN1_INTEGER_get(sk_ASN1_INTEGER_value(ref->noticenos, i)));
    out->pNoticeReference = r;
  }
  // Without explicit text, pszDisplayText is left unassigned.
  if (notice.P->exptext) out->pszDisplayText = PackWideText(pack, notice.P->exptext);
}

// Content and header length of the element at `at`, whose tag must be one
// of the given.
std::pair<size_t, size_t> Element(const std::string& der, size_t at, size_t end, unsigned char tag) {
  // The pair returned is the header length first and the whole element length second, both counted
  // from at. The element must carry exactly this tag and end no later than end.
  Require(at < end && static_cast<unsigned char>(der[at]) == tag, CRYPT_E_ASN1_BADTAG);
  const size_t whole = ElementLength(der, at);
  Require(at + whole <= end, CRYPT_E_ASN1_BADTAG);
  return {HeaderLength(der, at), whole};
}

// A GeneralizedTime given by its characters (an implicitly tagged one).
FILETIME GeneralizedTime(const std::string& chars) {
  // The content of an implicitly tagged time is rewrapped with the universal GeneralizedTime tag
  // 0x18 so that d2i_ASN1_TIME accepts it.
  const std::string der = Tlv(0x18, chars);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, long(der.size()));
  Require(t != nullptr, CRYPT_E_ASN1_BADTAG);
  const FILETIME ft = FileTime(t);
  ASN1_TIME_free(t);
  return ft;
}

// Key attributes (2.5.29.2): SEQUENCE { keyIdentifier OCTET STRING OPTIONAL,
// intendedKeyUsage BIT STRING OPTIONAL, privateKeyUsagePeriod SEQUENCE {
// notBefore [0] GeneralizedTime OPTIONAL, notAfter [1] GeneralizedTime
// OPTIONAL } OPTIONAL }.
void PackKeyAttributes(TPacker& pack, const std::string& der) {
  // Offsets stay absolute within der, and whole is measured from 0, so it also serves as the end
  // offset. Each optional field is taken only if its tag appears next, which enforces the order.
  const auto [head, whole] = Element(der, 0, der.size(), 0x30);
  auto* out = pack.New<CERT_KEY_ATTRIBUTES_INFO>();
  size_t at = head;
  if (at < whole && der[at] == 0x04) {
    const auto [h, w] = Element(der, at, whole, 0x04);
    out->KeyId = pack.Blob(der.substr(at + h, w - h));
    at += w;
  }
  if (at < whole && der[at] == 0x03) {
    const auto [h, w] = Element(der, at, whole, 0x03);
    Require(w > h, CRYPT_E_ASN1_BADTAG);
    // The unused-bits byte is skipped. For example, 03 02 07 80 gives h 2, w 4, one data byte 80
    // and 7 unused bits.
    out->IntendedKeyUsage.cbData = DWORD(w - h - 1);
    out->IntendedKeyUsage.pbData = pack.Copy(der.data() + at + h + 1, w - h - 1);
    out->IntendedKeyUsage.cUnusedBits = static_cast<unsigned char>(der[at + h]) & 7;
    at += w;
  }
  if (at < whole && der[at] == 0x30) {
    const auto [h, w] = Element(der, at, whole, 0x30);
    auto* period = pack.New<CERT_PRIVATE_KEY_VALIDITY>();
    size_t in = at + h;
    const size_t end = at + w;
    // [0] is looked for before [1], and either may be absent. A [0] appearing after [1] is left
    // unread and fails the check below.
    for (const unsigned char tag : {0x80, 0x81}) {
      if (in >= end || static_cast<unsigned char>(der[in]) != tag) continue;
      const auto [th, tw] = Element(der, in, end, tag);
      (tag == 0x80 ? period->NotBefore : period->NotAfter) = GeneralizedTime(der.substr(in + th, tw - th));
      in += tw;
    }
    // This rejects leftover or out-of-order content inside the validity period.
    Require(in == end, CRYPT_E_ASN1_BADTAG);
    out->pPrivateKeyUsagePeriod = period;
    at += w;
  }
  // This rejects any bytes inside the outer SEQUENCE after the last known field.
  Require(at == whole, CRYPT_E_ASN1_BADTAG);
}

// A small non-negative INTEGER's value.
DWORD SmallInteger(const std::string& der, size_t at, size_t end) {
  const auto [h, w] = Element(der, at, end, 0x02);
  // One to four content bytes are read big-endian as unsigned. For example, 02 02 01 00 gives 256,
  // and 02 01 FF gives 255.
  Require(w - h >= 1 && w - h <= 4, CRYPT_E_ASN1_BADTAG);
  DWORD v = 0;
  for (size_t i = at + h; i < at + w; ++i) v = (v << 8) | static_cast<unsigned char>(der[i]);
  return v;
}

// A CMC request body: PKIData ::= SEQUENCE { controlSequence SEQUENCE OF
// TaggedAttribute, reqSequence SEQUENCE OF TaggedRequest, cmsSequence
// SEQUENCE OF TaggedContentInfo, otherMsgSequence SEQUENCE OF OtherMsg },
// tags implicit. Tagged requests of the certificate-request choice ([0])
// give their signed PKCS#10 request; the other choices are passed over.
void PackCmcData(TPacker& pack, const std::string& der) {
  const auto [head, whole] = Element(der, 0, der.size(), 0x30);
  std::vector<std::pair<size_t, size_t>> seqs;  // content start, end of the four lists
  // Each of the lists must itself carry tag 0x30, and there must be exactly four of them.
  for (size_t at = head; at < whole;) {
    const auto [h, w] = Element(der, at, whole, 0x30);
    seqs.emplace_back(at + h, at + w);
    at += w;
  }
  Require(seqs.size() == 4, CRYPT_E_ASN1_BADTAG);
  // Splits one list into its elements, whatever their tags. The two-byte check makes sure a tag
  // and length byte exist, and each element must end inside the list.
  const auto Items = [&](size_t list) {
    std::vector<std::pair<size_t, size_t>> items;  // start, whole length
    for (size_t at = seqs[list].first; at < seqs[list].second;) {
      Require(at + 2 <= seqs[list].second, CRYPT_E_ASN1_BADTAG);
      const size_t w = ElementLength(der, at);
      Require(at + w <= seqs[list].second, CRYPT_E_ASN1_BADTAG);
      items.emplace_back(at, w);
      at += w;
    }
    return items;
  };
  // The start both control attributes and other messages share: bodyPartID,
  // then an object identifier. Leaves aIn just after the identifier.
  const auto IdAndOid = [&](size_t at, size_t end, size_t& aIn, DWORD& aId) -> char* {
    // Steps over the item's own header, then the bodyPartID INTEGER. The OID is decoded from
    // exactly its ow bytes, and its text is packed before the temporary object is freed.
    aIn = at + HeaderLength(der, at);
    aId = SmallInteger(der, aIn, end);
    aIn += ElementLength(der, aIn);
    const auto [oh, ow] = Element(der, aIn, end, 0x06);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data() + aIn);
    TOwned<ASN1_OBJECT> oid{d2i_ASN1_OBJECT(nullptr, &p, long(ow)), ASN1_OBJECT_free};
    Require(oid.P != nullptr, CRYPT_E_ASN1_BADTAG);
    char* text = pack.Text(OidText(oid.P));
    aIn += ow;
    return text;
  };
  auto* out = pack.New<CMC_DATA_INFO>();
  // Control attributes: bodyPartID, attrType, attrValues SET OF ANY.
  const auto attrs = Items(0);
  out->cTaggedAttribute = DWORD(attrs.size());
  out->rgTaggedAttribute = attrs.empty() ? nullptr : pack.New<CMC_TAGGED_ATTRIBUTE>(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    const auto [at, w] = attrs[i];
    Require(der[at] == 0x30, CRYPT_E_ASN1_BADTAG);
    const size_t end = at + w;
    size_t in = 0;
    CMC_TAGGED_ATTRIBUTE& o = out->rgTaggedAttribute[i];
    o.Attribute.pszObjId = IdAndOid(at, end, in, o.dwBodyPartID);
    // The attribute values must be a SET, tag 0x31. Each value is kept as its whole DER element.
    const auto [sh, sw] = Element(der, in, end, 0x31);
    std::vector<std::pair<size_t, size_t>> values;
    for (size_t v = in + sh; v < in + sw; v += values.back().second) values.emplace_back(v, ElementLength(der, v));
    o.Attribute.cValue = DWORD(values.size());
    o.Attribute.rgValue = values.empty() ? nullptr : pack.New<CRYPT_ATTR_BLOB>(values.size());
    for (size_t k = 0; k < values.size(); ++k) o.Attribute.rgValue[k] = pack.Blob(der.substr(values[k].first, values[k].second));
  }
  // Requests: tcr [0] { bodyPartID, CertificationRequest }.
  std::vector<std::pair<size_t, size_t>> requests;
  // Only items tagged 0xA0 are kept. Requests of other choices are dropped and not counted in
  // cTaggedRequest.
  for (const auto& item : Items(1))
    if (static_cast<unsigned char>(der[item.first]) == 0xA0) requests.push_back(item);
  out->cTaggedRequest = DWORD(requests.size());
  out->rgTaggedRequest = requests.empty() ? nullptr : pack.New<CMC_TAGGED_REQUEST>(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto [at, w] = requests[i];
    const size_t end = at + w;
    size_t in = at + HeaderLength(der, at);
    auto* r = pack.New<CMC_TAGGED_CERT_REQUEST>();
    r->dwBodyPartID = SmallInteger(der, in, end);
    in += ElementLength(der, in);
    const auto [rh, rw] = Element(der, in, end, 0x30);
    (void)rh;
    // The request SEQUENCE must fill the rest of the [0] item exactly.
    Require(in + rw == end, CRYPT_E_ASN1_BADTAG);
    // The whole signed request is kept, header included.
    r->SignedCertRequest = pack.Blob(der.substr(in, rw));
    out->rgTaggedRequest[i].dwTaggedRequestChoice = CMC_TAGGED_CERT_REQUEST_CHOICE;
    out->rgTaggedRequest[i].u.pTaggedCertRequest = r;
  }
  // Content infos: bodyPartID, ContentInfo.
  const auto contents = Items(2);
  out->cTaggedContentInfo = DWORD(contents.size());
  out->rgTaggedContentInfo = contents.empty() ? nullptr : pack.New<CMC_TAGGED_CONTENT_INFO>(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const auto [at, w] = contents[i];
    Require(der[at] == 0x30, CRYPT_E_ASN1_BADTAG);
    size_t in = at + HeaderLength(der, at);
    out->rgTaggedContentInfo[i].dwBodyPartID = SmallInteger(der, in, at + w);
    in += ElementLength(der, in);
    // Everything after the bodyPartID up to the item's end is taken as the ContentInfo, with no
    // tag check.
    out->rgTaggedContentInfo[i].EncodedContentInfo = pack.Blob(der.substr(in, at + w - in));
  }
  // Other messages: bodyPartID, type, value.
  const auto others = Items(3);
  out->cTaggedOtherMsg = DWORD(others.size());
  out->rgTaggedOtherMsg = others.empty() ? nullptr : pack.New<CMC_TAGGED_OTHER_MSG>(others.size());
  for (size_t i = 0; i < others.size(); ++i) {
    const auto [at, w] = others[i];
    Require(der[at] == 0x30, CRYPT_E_ASN1_BADTAG);
    const size_t end = at + w;
    size_t in = 0;
    CMC_TAGGED_OTHER_MSG& o = out->rgTaggedOtherMsg[i];
    o.pszObjId = IdAndOid(at, end, in, o.dwBodyPartID);
    // The value is every byte after the OID up to the item's end.
    o.Value = pack.Blob(der.substr(in, end - in));
  }
}

TPackFn PackerFor(const char* type) {
  const uintptr_t number = reinterpret_cast<uintptr_t>(type);
  // Values below 0x10000 are predefined type numbers, compared as pointers. Anything else is read
  // as a NUL-terminated dotted OID text.
  if (number < 0x10000) {
    if (type == X509_CERT) return PackSignedContent;
    if (type == X509_CERT_REQUEST_TO_BE_SIGNED) return PackRequest;
    if (type == CAPI_STRUCT_TYPE(5)) return PackExtensions;  // X509_EXTENSIONS
    if (type == CAPI_STRUCT_TYPE(7))  // X509_NAME
      return [](TPacker& k, const std::string& d) { PackName(k, d, false); };
    if (type == X509_UNICODE_NAME) return [](TPacker& k, const std::string& d) { PackName(k, d, true); };
    if (type == X509_NAME_VALUE) return [](TPacker& k, const std::string& d) { PackNameValue(k, d, false); };
    if (type == X509_UNICODE_NAME_VALUE)
      return [](TPacker& k, const std::string& d) { PackNameValue(k, d, true); };
    if (type == X509_KEY_USAGE || type == X509_BITS) return PackBits;
    if (type == X509_OCTET_STRING) return PackOctets;
    if (type == PKCS_UTC_TIME) return PackTime;
    if (type == X509_INTEGER || type == X509_ENUMERATED) return PackInt;
    if (type == X509_SEQUENCE_OF_ANY) return PackSequenceOfAny;
    if (type == X509_ALTERNATE_NAME) return PackAltName;
    if (type == X509_AUTHORITY_KEY_ID2) return PackAuthorityKeyId;
    if (type == X509_KEY_ATTRIBUTES) return PackKeyAttributes;
    if (type == X509_CRL_DIST_POINTS) return PackCrlDistPoints;
    if (type == X509_CERT_POLICIES) return PackPolicies;
    if (type == X509_PKIX_POLICY_QUALIFIER_USERNOTICE) return PackUserNotice;
    if (type == CMC_DATA) return PackCmcData;
    // Type numbers not handled here are passed on to MessagePackerFor.
    return MessagePackerFor(type);
  }
  const std::string oid = type;
  // OID texts must match exactly. Several map to the same packers as their numbered types, such as
  // key usage to PackBits and the CRL number and reason code to PackInt.
  if (oid == "2.5.29.15") return PackBits;
  if (oid == "2.5.29.14") return PackOctets;
  if (oid == "1.2.840.113549.1.9.5") return PackTime;
  if (oid == "2.5.29.20" || oid == "2.5.29.21") return PackInt;
  if (oid == "2.5.29.37") return PackEnhancedUsage;
  if (oid == "2.5.29.17" || oid == "2.5.29.18") return PackAltName;
  if (oid == "2.5.29.35") return PackAuthorityKeyId;
  if (oid == "2.5.29.2") return PackKeyAttributes;
  if (oid == "2.5.29.31") return PackCrlDistPoints;
  if (oid == "2.5.29.32") return PackPolicies;
  if (oid == "1.3.6.1.5.5.7.2.2") return PackUserNotice;
  // An unknown OID gives nullptr, which CryptDecodeObject reports as CAPI_ERROR_FILE_NOT_FOUND.
  return nullptr;
}

}  // namespace
}  // namespace capi
using namespace capi;

CX_EXPORT BOOL CAPI_CALL CryptDecodeObject(DWORD dwCertEncodingType, const char* lpszStructType,
                                           const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                           void* pvStructInfo, DWORD* pcbStructInfo) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(lpszStructType != nullptr && pcbStructInfo != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    // A null input is allowed only with a zero length. It then decodes as an empty string, which
    // the packers reject.
    Require(pbEncoded != nullptr || cbEncoded == 0, CAPI_ERROR_INVALID_PARAMETER);
    const TPackFn pack = PackerFor(lpszStructType);
    // The type is resolved before InitCrypto, so an unknown type fails without initialising
    // anything.
    Require(pack != nullptr, CAPI_ERROR_FILE_NOT_FOUND);
    InitCrypto();
    const std::string der(reinterpret_cast<const char*>(pbEncoded), cbEncoded);
    // The measuring pass decodes fully and records the bytes needed in Used().
    TPacker measure(nullptr);
    pack(measure, der);
    const size_t need = measure.Used();
    // A null buffer is a size query: it stores the needed size and succeeds.
    if (!pvStructInfo) {
      *pcbStructInfo = DWORD(need);
      return TRUE;
    }
    // The needed size is stored before CAPI_ERROR_MORE_DATA is reported, and the caller's buffer
    // is not written.
    if (*pcbStructInfo < need) {
      *pcbStructInfo = DWORD(need);
      Fail(CAPI_ERROR_MORE_DATA);
    }
    TPacker out(static_cast<BYTE*>(pvStructInfo));
    // The second pass parses the input again and writes into the caller's buffer, producing the
    // size measured above.
    pack(out, der);
    *pcbStructInfo = DWORD(need);
    return TRUE;
  });
}
