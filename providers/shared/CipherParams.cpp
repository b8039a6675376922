#include "CipherParams.h"

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace cx {

namespace {

// A strict reader of definite-length DER, one element after another.
struct TDer {
  const unsigned char* P = nullptr;
  size_t N = 0;

  bool Empty() const { return N == 0; }
  bool Next(unsigned char aTag) const { return N > 0 && P[0] == aTag; }

  // Reads one element of tag aTag: its content in aContent, its whole
  // encoding in aWhole.
  bool Take(unsigned char aTag, TDer& aContent, TDer* aWhole = nullptr) {
    if (N < 2 || P[0] != aTag) return false;
    size_t len = P[1];
    size_t head = 2;
    if (len & 0x80) {
      const size_t bytes = len & 0x7F;
      if (bytes < 1 || bytes > 4 || N < 2 + bytes) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | P[2 + i];
      head += bytes;
    }
    if (len > N - head) return false;
    if (aWhole) *aWhole = TDer{P, head + len};
    aContent = TDer{P + head, len};
    P += head + len;
    N -= head + len;
    return true;
  }

  // Reads an OCTET STRING of exactly aSize bytes.
  bool TakeOctets(size_t aSize) {
    TDer octets;
    return Take(V_ASN1_OCTET_STRING, octets) && octets.N == aSize;
  }
};

// The content octets of an OID given as dotted text.
bool OidIs(const TDer& aOid, const char* aText) {
  ASN1_OBJECT* obj = OBJ_txt2obj(aText, 1);
  if (!obj) return false;
  const bool same = size_t(OBJ_length(obj)) == aOid.N && std::memcmp(OBJ_get0_data(obj), aOid.P, aOid.N) == 0;
  ASN1_OBJECT_free(obj);
  return same;
}

enum class TForm {
  Gost28147,  // SEQUENCE { iv OCTET STRING (8), parameter set OID }
  Iv8,        // OCTET STRING (8)
  Iv16,       // OCTET STRING (16)
  Rc2,        // SEQUENCE { version INTEGER, iv OCTET STRING (8) }
  Ukm12,      // SEQUENCE { ukm OCTET STRING (12) }
  Ukm16,      // SEQUENCE { ukm OCTET STRING (16) }
  NoneOrNull  // nothing, or NULL
};

struct TCipher {
  const char* Oid;
  TForm Form;
};

constexpr TCipher kCiphers[] = {
    {"1.2.643.2.2.21", TForm::Gost28147},        // GOST 28147-89
    {"1.2.643.7.1.1.5.1.1", TForm::Ukm12},       // Magma CTR-ACPKM
    {"1.2.643.7.1.1.5.2.1", TForm::Ukm16},       // Kuznyechik CTR-ACPKM
    {"1.2.840.113549.3.7", TForm::Iv8},          // DES-EDE3-CBC
    {"1.3.14.3.2.7", TForm::Iv8},                // DES-CBC
    {"2.16.840.1.101.3.4.1.2", TForm::Iv16},     // AES-128-CBC
    {"2.16.840.1.101.3.4.1.22", TForm::Iv16},    // AES-192-CBC
    {"2.16.840.1.101.3.4.1.42", TForm::Iv16},    // AES-256-CBC
    {"1.2.840.113549.3.2", TForm::Rc2},          // RC2-CBC
    {"1.2.840.113549.3.4", TForm::NoneOrNull},   // RC4
};

// The GOST 28147-89 parameter sets the GOST engine implements for
// envelopes: CryptoPro A, B, C, D and TC26 Z.
constexpr const char* kGost28147ParamSets[] = {
    "1.2.643.2.2.31.1", "1.2.643.2.2.31.2", "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1",
};

bool ParamsHaveForm(TDer aParams, TForm aForm) {
  TDer seq;
  switch (aForm) {
    case TForm::Gost28147: {
      TDer oid;
      if (!aParams.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, seq) || !aParams.Empty()) return false;
      if (!seq.TakeOctets(8) || !seq.Take(V_ASN1_OBJECT, oid) || !seq.Empty()) return false;
      for (const char* set : kGost28147ParamSets)
        if (OidIs(oid, set)) return true;
      return false;
    }
    case TForm::Iv8: return aParams.TakeOctets(8) && aParams.Empty();
    case TForm::Iv16: return aParams.TakeOctets(16) && aParams.Empty();
    case TForm::Rc2: {
      TDer version;
      return aParams.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, seq) && aParams.Empty() &&
             seq.Take(V_ASN1_INTEGER, version) && version.N >= 1 && version.N <= 4 && seq.TakeOctets(8) &&
             seq.Empty();
    }
    case TForm::Ukm12:
    case TForm::Ukm16:
      return aParams.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, seq) && aParams.Empty() &&
             seq.TakeOctets(aForm == TForm::Ukm12 ? 12 : 16) && seq.Empty();
    case TForm::NoneOrNull: {
      TDer null;
      return aParams.Empty() || (aParams.Take(V_ASN1_NULL, null) && null.Empty() && aParams.Empty());
    }
  }
  return false;
}

// The DER of a libcrypto object; empty when it cannot be encoded.
template <class T, int (*Encode)(const T*, unsigned char**)>
struct TEncoded {
  unsigned char* Der = nullptr;
  int Size = 0;
  explicit TEncoded(const T* aObject) {
    Size = aObject ? Encode(aObject, &Der) : 0;
    if (Size <= 0) Der = nullptr;
  }
  ~TEncoded() { OPENSSL_free(Der); }
  TEncoded(const TEncoded&) = delete;
  TEncoded& operator=(const TEncoded&) = delete;
};

// EnvelopedData's contentEncryptionAlgorithm within a ContentInfo:
// SEQUENCE { contentType, [0] { SEQUENCE { version, [0] originatorInfo
// OPTIONAL, SET recipientInfos, SEQUENCE { contentType, algorithm ... } } } }.
bool EnvelopeAlgorithm(TDer aMessage, TDer& aAlgorithm) {
  TDer info, type, explicitContent, enveloped, version, originator, recipients, encrypted, contentType, algorithm;
  if (!aMessage.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, info) || !info.Take(V_ASN1_OBJECT, type) ||
      !OidIs(type, "1.2.840.113549.1.7.3") || !info.Take(0xA0, explicitContent) ||
      !explicitContent.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, enveloped) ||
      !enveloped.Take(V_ASN1_INTEGER, version))
    return false;
  if (enveloped.Next(0xA0) && !enveloped.Take(0xA0, originator)) return false;
  return enveloped.Take(V_ASN1_SET | V_ASN1_CONSTRUCTED, recipients) &&
         enveloped.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, encrypted) &&
         encrypted.Take(V_ASN1_OBJECT, contentType) &&
         encrypted.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, algorithm, &aAlgorithm);
}

bool BagsSound(const STACK_OF(PKCS12_SAFEBAG) * aBags, int aDepth) {
  if (aDepth > 8) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(aBags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(aBags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* scheme = nullptr;
        const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
        if (!shrouded) return false;
        X509_SIG_get0(shrouded, &scheme, nullptr);
        if (!scheme || !EncryptionSchemeSound(scheme)) return false;
        break;
      }
      case NID_safeContentsBag:
        if (!BagsSound(PKCS12_SAFEBAG_get0_safes(bag), aDepth + 1)) return false;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace

bool ContentCipherSound(const unsigned char* aDer, size_t aSize) noexcept {
  if (!aDer) return false;
  TDer der{aDer, aSize}, algorithm, oid;
  if (!der.Take(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, algorithm) || !der.Empty() ||
      !algorithm.Take(V_ASN1_OBJECT, oid))
    return false;
  for (const TCipher& c : kCiphers)
    if (OidIs(oid, c.Oid)) return ParamsHaveForm(algorithm, c.Form);
  return false;
}

bool ContentCipherSound(const X509_ALGOR* aAlgorithm) noexcept {
  const TEncoded<X509_ALGOR, i2d_X509_ALGOR> der(aAlgorithm);
  return der.Der && ContentCipherSound(der.Der, size_t(der.Size));
}

bool EnvelopeCipherSound(CMS_ContentInfo* aEnvelope) noexcept {
  if (!aEnvelope || OBJ_obj2nid(CMS_get0_type(aEnvelope)) != NID_pkcs7_enveloped) return false;
  // Encoded without its encrypted content (an optional part), which is
  // neither looked at nor copied, then given back.
  ASN1_OCTET_STRING** content = CMS_get0_content(aEnvelope);
  ASN1_OCTET_STRING* held = content ? *content : nullptr;
  if (content) *content = nullptr;
  const TEncoded<CMS_ContentInfo, i2d_CMS_ContentInfo> der(aEnvelope);
  if (content) *content = held;
  TDer algorithm;
  return der.Der && EnvelopeAlgorithm(TDer{der.Der, size_t(der.Size)}, algorithm) &&
         ContentCipherSound(algorithm.P, algorithm.N);
}

bool EncryptionSchemeSound(const X509_ALGOR* aScheme) noexcept {
  const ASN1_OBJECT* oid = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  if (!aScheme) return false;
  X509_ALGOR_get0(&oid, &type, &value, aScheme);
  if (!oid) return false;
  if (OBJ_obj2nid(oid) != NID_pbes2) return true;
  if (type != V_ASN1_SEQUENCE || !value) return false;
  PBE2PARAM* params = static_cast<PBE2PARAM*>(
      ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), ASN1_ITEM_rptr(PBE2PARAM)));
  const bool sound = params && ContentCipherSound(params->encryption);
  PBE2PARAM_free(params);
  ERR_clear_error();
  return sound;
}

namespace {

bool SafesSound(PKCS12* aFile, bool aOpen, const char* aPassword) {
  if (!aFile) return false;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(aFile);
  bool sound = safes != nullptr;
  for (int i = 0; sound && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data: bags = PKCS12_unpack_p7data(safe); break;
      case NID_pkcs7_encrypted:
        // The scheme is checked before the bags inside are opened with it.
        sound = safe->d.encrypted && safe->d.encrypted->enc_data &&
                EncryptionSchemeSound(safe->d.encrypted->enc_data->algorithm);
        if (!sound || !aOpen) continue;
        bags = PKCS12_unpack_p7encdata(safe, aPassword, -1);
        break;
      default: continue;
    }
    sound = bags && BagsSound(bags, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_clear_error();
  return sound;
}

}  // namespace

bool Pkcs12CiphersSound(PKCS12* aFile) noexcept { return SafesSound(aFile, false, nullptr); }

bool Pkcs12CiphersSound(PKCS12* aFile, const char* aPassword) noexcept {
  if (!aFile) return false;
  // The password PKCS12_parse opens the file with.
  if (!aPassword || !*aPassword)
    aPassword = !PKCS12_mac_present(aFile) || PKCS12_verify_mac(aFile, nullptr, 0) == 1 ? nullptr : "";
  return SafesSound(aFile, true, aPassword);
}

bool PemKeyCipherSound(const void* aPem, size_t aSize) noexcept {
  if (!aPem || aSize > size_t(INT32_MAX)) return false;
  BIO* bio = BIO_new_mem_buf(aPem, int(aSize));
  if (!bio) return false;
  X509_SIG* key = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!key) return true;
  const X509_ALGOR* scheme = nullptr;
  X509_SIG_get0(key, &scheme, nullptr);
  const bool sound = EncryptionSchemeSound(scheme);
  X509_SIG_free(key);
  return sound;
}

}  // namespace cx
