// PKCS#7 records and changes of a decoded signed message: a content info
// with its content's elements, one signer information, the encoding of an
// attribute and of an octet string, a signer's unsigned attributes, the
// message encoded again, and unsigned attributes added to a signer.
#include "capi_prelude.h"

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "capi_codec.h"

// MessagePackerFor compares struct types by pointer value, so only callers that pass this same
// CAPI_STRUCT_TYPE value reach PackSignerInfo.
#define CAPI_PKCS7_SIGNER_INFO CAPI_STRUCT_TYPE(500)

namespace capi {
namespace {

// Casting to unsigned char keeps tag tests such as 0xA0 correct where plain char is signed.
unsigned char Byte(const std::string& der, size_t at) { return static_cast<unsigned char>(der[at]); }

// The elements inside the constructed element at "at", each checked to end
// within it: (offset, whole length) pairs.
std::vector<std::pair<size_t, size_t>> Elements(const std::string& der, size_t at) {
  const size_t end = at + ElementLength(der, at);
  std::vector<std::pair<size_t, size_t>> parts;
  // Each step moves past the element just recorded. For 30 06 02 01 05 02 01 07, the header is 2
  // bytes and end is 8, so the result is (2,3) and then (5,3).
  for (size_t e = at + HeaderLength(der, at); e < end; e += parts.back().second) {
    const size_t len = ElementLength(der, e);
    // Since e < end, end - e cannot wrap. An element that runs past its parent fails here instead
    // of being read out of bounds.
    Require(len <= end - e, CRYPT_E_ASN1_BADTAG);
    parts.emplace_back(e, len);
  }
  return parts;
}

std::string ObjectText(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The input is always one element cut out with substr, so d2i sees exactly the object's bytes.
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, long(der.size()));
  Require(obj != nullptr, CRYPT_E_ASN1_BADTAG);
  const std::string text = OidText(obj);
  ASN1_OBJECT_free(obj);
  return text;
}

// ContentInfo { contentType, [0] EXPLICIT content }: the type and the
// elements of the content (a SEQUENCE or SET) as encoded blobs.
void PackContentInfoSequenceOfAny(TPacker& pack, const std::string& der) {
  // The whole input must be a SEQUENCE, and its first element must be an OBJECT IDENTIFIER.
  Require(!der.empty() && Byte(der, 0) == 0x30, CRYPT_E_ASN1_BADTAG);
  const auto top = Elements(der, 0);
  Require(!top.empty() && Byte(der, top[0].first) == 0x06, CRYPT_E_ASN1_BADTAG);
  const std::string oid = ObjectText(der.substr(top[0].first, top[0].second));
  std::vector<std::pair<size_t, size_t>> parts;
  // The content is optional. With only the type present, cValue is 0 and rgValue is null. Elements
  // after the second are not looked at.
  if (top.size() > 1) {
    Require(Byte(der, top[1].first) == 0xA0, CRYPT_E_ASN1_BADTAG);
    const auto wrapped = Elements(der, top[1].first);
    // The explicit [0] wrapper must hold exactly one element, a SEQUENCE or a SET.
    Require(wrapped.size() == 1, CRYPT_E_ASN1_BADTAG);
    const unsigned char tag = Byte(der, wrapped[0].first);
    Require(tag == 0x30 || tag == 0x31, CRYPT_E_ASN1_BADTAG);
    parts = Elements(der, wrapped[0].first);
  }
  auto* out = pack.New<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
  out->pszObjId = pack.Text(oid);
  out->cValue = DWORD(parts.size());
  out->rgValue = parts.empty() ? nullptr : pack.New<CRYPT_DER_BLOB>(parts.size());
  // Each blob is the element's full encoding, including its own tag and length.
  for (size_t i = 0; i < parts.size(); ++i) out->rgValue[i] = pack.Blob(der.substr(parts[i].first, parts[i].second));
}

CRYPT_ALGORITHM_IDENTIFIER PackAlgorithm(TPacker& pack, const X509_ALGOR* alg) {
  CRYPT_ALGORITHM_IDENTIFIER out{};
  // A missing algorithm yields a zeroed identifier with no OID and no parameters.
  if (!alg) return out;
  const std::string der = Der(alg, i2d_X509_ALGOR);
  const auto parts = Elements(der, 0);
  Require(!parts.empty(), CRYPT_E_ASN1_BADTAG);
  out.pszObjId = pack.Text(ObjectText(der.substr(parts[0].first, parts[0].second)));
  const size_t params = parts[0].first + parts[0].second;
  // Parameters is everything after the OID up to the end of the AlgorithmIdentifier. For 30 0D 06
  // 09 <9 bytes> 05 00, parts[0] is (2,11), params is 13, and Parameters is 05 00. It is empty
  // when parameters are absent.
  out.Parameters = pack.Blob(der.substr(params));
  return out;
}

// The attributes a getter gives (count, then each one).
template <class Count, class Get>
CRYPT_ATTRIBUTES PackAttributes(TPacker& pack, Count count, Get get) {
  CRYPT_ATTRIBUTES attrs{};
  const int n = count();
  // A negative count from OpenSSL is treated as zero attributes with a null array, and the loop
  // does not run.
  attrs.cAttr = DWORD(std::max(n, 0));
  attrs.rgAttr = n > 0 ? pack.New<CRYPT_ATTRIBUTE>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    X509_ATTRIBUTE* a = get(i);
    CRYPT_ATTRIBUTE& out = attrs.rgAttr[i];
    out.pszObjId = pack.Text(OidText(X509_ATTRIBUTE_get0_object(a)));
    const int m = X509_ATTRIBUTE_count(a);
    out.cValue = DWORD(std::max(m, 0));
    out.rgValue = m > 0 ? pack.New<CRYPT_ATTR_BLOB>(size_t(m)) : nullptr;
    // Each value is the complete DER of its ASN1_TYPE, tag included.
    for (int j = 0; j < m; ++j) out.rgValue[j] = pack.Blob(Der(X509_ATTRIBUTE_get0_type(a, j), i2d_ASN1_TYPE));
  }
  return attrs;
}

CRYPT_ATTRIBUTES PackAttributeStack(TPacker& pack, STACK_OF(X509_ATTRIBUTE)* stack) {
  // A null stack counts as no attributes.
  return PackAttributes(
      pack, [&] { return stack ? sk_X509_ATTRIBUTE_num(stack) : 0; },
      [&](int i) { return sk_X509_ATTRIBUTE_value(stack, i); });
}

// One SignerInfo (issuer and serial form); bytes after it are not read.
void PackSignerInfo(TPacker& pack, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7_SIGNER_INFO* si = d2i_PKCS7_SIGNER_INFO(nullptr, &p, long(der.size()));
  Require(si != nullptr, CRYPT_E_ASN1_BADTAG);
  // The guard frees the parsed signer on every exit, including each Require that throws below.
  struct TFree {
    PKCS7_SIGNER_INFO* Si;
    ~TFree() { PKCS7_SIGNER_INFO_free(Si); }
  } guard{si};
  // Only the issuer-and-serial identification is accepted. A missing issuer or serial is reported
  // as a bad tag.
  Require(si->issuer_and_serial && si->issuer_and_serial->issuer && si->issuer_and_serial->serial,
          CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CMSG_SIGNER_INFO>();
  long version = ASN1_INTEGER_get(si->version);
  // ASN1_INTEGER_get returns -1 on error, which is clamped to version 0.
  out->dwVersion = version < 0 ? 0 : DWORD(version);
  out->Issuer = pack.Blob(Der(si->issuer_and_serial->issuer, i2d_X509_NAME));
  out->SerialNumber = pack.Blob(SerialBytes(si->issuer_and_serial->serial));
  out->HashAlgorithm = PackAlgorithm(pack, si->digest_alg);
  out->HashEncryptionAlgorithm = PackAlgorithm(pack, si->digest_enc_alg);
  // The encrypted hash is copied only when present.
  if (si->enc_digest)
    out->EncryptedHash = pack.Blob(ASN1_STRING_get0_data(si->enc_digest), size_t(ASN1_STRING_length(si->enc_digest)));
  out->AuthAttrs = PackAttributeStack(pack, si->auth_attr);
  out->UnauthAttrs = PackAttributeStack(pack, si->unauth_attr);
}

void PackUnauthAttributes(TPacker& pack, CMS_ContentInfo* cms, DWORD index) {
  CMS_SignerInfo* si = Signer(cms, index);
  // The platform fails for a signer without unsigned attributes.
  Require(CMS_unsigned_get_attr_count(si) > 0, CRYPT_E_ATTRIBUTES_MISSING);
  // The record first: it heads the caller's buffer.
  auto* out = pack.New<CRYPT_ATTRIBUTES>();
  *out = PackAttributes(
      pack, [&] { return CMS_unsigned_get_attr_count(si); }, [&](int i) { return CMS_unsigned_get_attr(si, i); });
}

// Attribute ::= SEQUENCE { type, SET OF value }, the values in DER order.
std::string EncodeAttribute(const CRYPT_ATTRIBUTE& attr) {
  // With cValue 0, rgValue may be null, and the result holds an empty SET.
  Require(attr.pszObjId != nullptr && (attr.cValue == 0 || attr.rgValue != nullptr), CAPI_ERROR_INVALID_PARAMETER);
  // With no_name set to 1, OBJ_txt2obj accepts only dotted numeric text, not OpenSSL short or long
  // names.
  ASN1_OBJECT* obj = OBJ_txt2obj(attr.pszObjId, 1);
  Require(obj != nullptr, CRYPT_E_OID_FORMAT);
  std::string oid;
  // The object must be freed even when Der throws, so the exception is rethrown after the free.
  try {
    oid = Der(obj, i2d_ASN1_OBJECT);
  } catch (...) {
    ASN1_OBJECT_free(obj);
    throw;
  }
  ASN1_OBJECT_free(obj);
  std::vector<std::string> values;
  for (DWORD i = 0; i < attr.cValue; ++i) {
    const CRYPT_ATTR_BLOB& v = attr.rgValue[i];
    // Empty or null values are rejected rather than encoded as nothing.
    Require(v.pbData != nullptr && v.cbData > 0, CRYPT_E_BAD_ENCODE);
    std::string value(reinterpret_cast<const char*>(v.pbData), v.cbData);
    // Each value is one whole encoded element.
    Require(ElementLength(value, 0) == value.size(), CRYPT_E_BAD_ENCODE);
    values.push_back(std::move(value));
  }
  // std::string compares bytes as unsigned, so values are ordered lexicographically by byte. For
  // example, 02 01 05 comes before 04 01 02. Duplicates are kept.
  std::sort(values.begin(), values.end());
  std::string set;
  for (const auto& v : values) set += v;
  // The result is the attribute SEQUENCE: the OID followed by the SET of concatenated values.
  return Tlv(0x30, oid + Tlv(0x31, set));
}

}  // namespace

TPackFn MessagePackerFor(const char* type) {
  // Struct types are matched by pointer identity, not by text.
  if (type == PKCS_CONTENT_INFO_SEQUENCE_OF_ANY) return PackContentInfoSequenceOfAny;
  if (type == CAPI_PKCS7_SIGNER_INFO) return PackSignerInfo;
  return nullptr;
}

// A false return means the parameter type is not handled here, and out is left untouched.
bool MessageParam(CMS_ContentInfo* cms, DWORD type, DWORD index, void* out, DWORD* outLen) {
  switch (type) {
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM:
      ReturnPacked(PackUnauthAttributes, cms, index, out, outLen);
      return true;
    case CMSG_ENCODED_MESSAGE: {
      // The decoded structure is encoded as it now stands, so unsigned attributes added through
      // CryptMsgControl appear in it. The index is not used here.
      const std::string der = Der(cms, i2d_CMS_ContentInfo);
      ReturnBytes(der.data(), der.size(), static_cast<BYTE*>(out), outLen);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace capi

using namespace capi;

CX_EXPORT BOOL CAPI_CALL CryptEncodeObject(DWORD dwCertEncodingType, const char* lpszStructType,
                                           const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(lpszStructType != nullptr && pvStructInfo != nullptr && pcbEncoded != nullptr,
            CAPI_ERROR_INVALID_PARAMETER);
    InitCrypto();
    std::string der;
    // As in MessagePackerFor, the struct type is compared by pointer value.
    if (lpszStructType == PKCS_ATTRIBUTE) {
      der = EncodeAttribute(*static_cast<const CRYPT_ATTRIBUTE*>(pvStructInfo));
    } else if (lpszStructType == X509_OCTET_STRING) {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvStructInfo);
      // Null data is allowed only with zero length, which encodes as 04 00. A 3-byte blob becomes
      // 04 03 followed by its bytes.
      Require(blob->pbData != nullptr || blob->cbData == 0, CAPI_ERROR_INVALID_PARAMETER);
      der = Tlv(0x04, std::string(reinterpret_cast<const char*>(blob->pbData), blob->cbData));
    } else {
      der = EncodeSmallObject(lpszStructType, pvStructInfo);
      // An empty result means the type is not handled, and it is reported as
      // CAPI_ERROR_FILE_NOT_FOUND.
      Require(!der.empty(), CAPI_ERROR_FILE_NOT_FOUND);
    }
    ReturnBytes(der.data(), der.size(), pbEncoded, pcbEncoded);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                         const void* pvCtrlPara) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // Verification takes its own parameters, so the add-attribute checks below do not apply to it.
    if (dwCtrlType == CMSG_CTRL_VERIFY_SIGNATURE) {
      VerifyMessageSignature(hCryptMsg, dwFlags, pvCtrlPara);
      return TRUE;
    }
    Require(dwCtrlType == CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, CRYPT_E_CONTROL_TYPE);
    const auto* para = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(pvCtrlPara);
    // cbSize must cover the whole parameter structure before any later field is read.
    Require(para != nullptr && para->cbSize >= sizeof(*para), CAPI_ERROR_INVALID_PARAMETER);
    Require(para->blob.pbData != nullptr && para->blob.cbData > 0, CAPI_ERROR_INVALID_PARAMETER);
    WithDecodedMessage(hCryptMsg, [&](CMS_ContentInfo* cms) {
      CMS_SignerInfo* si = Signer(cms, para->dwSignerIndex);
      const auto* p = para->blob.pbData;
      // Only the first attribute in the blob is parsed, and any trailing bytes are ignored.
      X509_ATTRIBUTE* attr = d2i_X509_ATTRIBUTE(nullptr, &p, long(para->blob.cbData));
      Require(attr != nullptr, CRYPT_E_ASN1_BADTAG);
      const int ok = CMS_unsigned_add1_attr(si, attr);
      // CMS_unsigned_add1_attr adds a copy, so the parsed attribute is freed whether or not the
      // add succeeded.
      X509_ATTRIBUTE_free(attr);
      Require(ok == 1, CRYPT_E_MSG_ERROR);
    });
    return TRUE;
  });
}
