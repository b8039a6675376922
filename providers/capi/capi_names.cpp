// Names as text: an encoded name in the simple, OID or X.500 form, for
// CertNameToStrW and the searches of a store by subject or issuer text.
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capi_core.h"
#include "platform/platform.h"
#include "CatchAll.h"

namespace capi {
namespace {

// Maps a dotted OID to the short label of the X.500 form; an attribute missing from kAttrNames is
// written as "OID." plus its dotted text instead.
struct TAttrName {
  const char* Oid;
  const char16_t* Short;
};
constexpr TAttrName kAttrNames[] = {
    {"2.5.4.3", u"CN"},      {"2.5.4.4", u"SN"},  {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},       {"2.5.4.7", u"L"},   {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},  {"2.5.4.10", u"O"},  {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"T"},      {"2.5.4.42", u"G"},  {"2.5.4.43", u"I"},
    {"2.5.4.17", u"PostalCode"}, {"1.2.840.113549.1.9.1", u"E"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
};

// OpenSSL converts the value from whatever string type it holds into a UTF-8 buffer, which is
// copied into UTF-16 and then freed. A value it cannot convert gives empty text rather than
// failing the whole name.
std::u16string ValueText(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (n < 0) return {};
  std::u16string out = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
  OPENSSL_free(utf8);
  return out;
}

// Quotes the value when it is empty, starts or ends with a space, or holds any of the listed
// special characters, and doubles each inner quote. For example, a"b becomes "a""b". The
// NO_QUOTING flag returns the value as it is.
std::u16string Quoted(const std::u16string& v, DWORD flags) {
  if (flags & CERT_NAME_STR_NO_QUOTING_FLAG) return v;
  bool quote = v.empty() || v.front() == u' ' || v.back() == u' ';
  for (char16_t c : v)
    if (std::u16string_view(u",+=\"\n<>#;").find(c) != std::u16string_view::npos) quote = true;
  if (!quote) return v;
  std::u16string out = u"\"";
  for (char16_t c : v) {
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

}  // namespace

// The text of an encoded name in the simple, OID or X.500 form.
std::u16string NameToText(const BYTE* der, DWORD len, DWORD strType) {
  InitCrypto();
  const unsigned char* p = der;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(len));
  Require(name != nullptr, CRYPT_E_ASN1_BADTAG);
  // Only the low 16 bits choose the form; the flags above them are tested separately. A form that
  // is neither OID nor X.500 writes the bare value with no "attr=".
  const DWORD form = strType & 0xFFFF;
  std::vector<std::u16string> rdns;
  // Starting at -1 means the first entry always opens a new RDN.
  int current = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    // With its last argument 1, OBJ_obj2txt always writes dotted digits, never a registered name,
    // so the text can be compared with kAttrNames.
    char oid[128] = {};
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    std::u16string attr;
    if (form == CERT_OID_NAME_STR) {
      attr = plat::Utf8ToUtf16(oid) + u"=";
    } else if (form == CERT_X500_NAME_STR) {
      const char16_t* shortName = nullptr;
      for (const TAttrName& a : kAttrNames)
        if (std::strcmp(a.Oid, oid) == 0) shortName = a.Short;
      attr = (shortName ? std::u16string(shortName) : u"OID." + plat::Utf8ToUtf16(oid)) + u"=";
    }
    attr += Quoted(ValueText(e), strType);
    // Entries with the same set index form one multi-valued RDN and are joined with " + ". For
    // example, CN=a and OU=b both in set 0 give "CN=a + OU=b". NO_PLUS keeps each entry as its own
    // item.
    const int set = X509_NAME_ENTRY_set(e);
    if (set == current && !rdns.empty() && !(strType & CERT_NAME_STR_NO_PLUS_FLAG))
      rdns.back() += u" + " + attr;
    else
      rdns.push_back(attr);
    current = set;
  }
  X509_NAME_free(name);
  // Reversal works on whole RDNs after the joining, so the parts of a multi-valued RDN keep their
  // order.
  if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  const std::u16string sep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? u"; "
                             : (strType & CERT_NAME_STR_CRLF_FLAG)    ? u"\r\n"
                                                                      : u", ";
  std::u16string out;
  for (size_t i = 0; i < rdns.size(); ++i) out += (i ? sep : u"") + rdns[i];
  return out;
}

}  // namespace capi

using namespace capi;

// Any failure, such as a bad encoding, leaves the text empty, so the call returns 1. A null buffer
// or a size of 0 returns the needed count, terminator included. Otherwise the text is cut to csz-1
// characters. For example, "CN=a" with csz 3 copies "CN" and returns 3.
CX_EXPORT DWORD CAPI_CALL CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                                         char16_t* psz, DWORD csz) {
  std::u16string text;
  try {
    if (pName) text = NameToText(pName->pbData, pName->cbData, dwStrType);
  } CX_CATCH_ALL {
    text.clear();
  }
  const DWORD need = DWORD(text.size() + 1);
  if (!psz || csz == 0) return need;
  const DWORD n = std::min<DWORD>(csz - 1, DWORD(text.size()));
  std::memcpy(psz, text.data(), n * sizeof(char16_t));
  psz[n] = 0;
  return n + 1;
}
