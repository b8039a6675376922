#include "CipherParams.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "DerReader.h"
#include "NoPassPhrase.h"

namespace cx {

namespace {

constexpr uint8_t kSequence = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
constexpr uint8_t kContext0 = 0xA0;  // [0], constructed

// The content octets of an OID given as dotted text.
bool OidIs(const TDerCursor& aOid, const char* aText) {
  ASN1_OBJECT* obj = OBJ_txt2obj(aText, 1);
  if (!obj) return false;
  const bool same =
      size_t(OBJ_length(obj)) == aOid.Size() && std::memcmp(OBJ_get0_data(obj), aOid.Data(), aOid.Size()) == 0;
  ASN1_OBJECT_free(obj);
  return same;
}

template <size_t N>
bool OidIsOneOf(const TDerCursor& aOid, const char* const (&aTexts)[N]) {
  for (const char* text : aTexts)
    if (OidIs(aOid, text)) return true;
  return false;
}

enum class TForm {
  Gost28147,  // SEQUENCE { iv OCTET STRING (8), parameter set OID }
  Iv8,        // OCTET STRING (8)
  Iv16,       // OCTET STRING (16)
  Rc2,        // SEQUENCE { version INTEGER, iv OCTET STRING (8) }
  Ukm12,      // SEQUENCE { ukm OCTET STRING (12) }
  Ukm16,      // SEQUENCE { ukm OCTET STRING (16) }
  NoneOrNull  // nothing, NULL, or an empty OCTET STRING (the empty IV libcrypto writes for RC4)
};

struct TCipher {
  const char* Oid;
  TForm Form;
  bool Mac = false;  // with a MAC of the content, carried in an attribute
};

constexpr TCipher kCiphers[] = {
    {"1.2.643.2.2.21", TForm::Gost28147},        // GOST 28147-89
    {"1.2.643.7.1.1.5.1.1", TForm::Ukm12},       // Magma CTR-ACPKM
    {"1.2.643.7.1.1.5.1.2", TForm::Ukm12, true}, // Magma CTR-ACPKM with OMAC
    {"1.2.643.7.1.1.5.2.1", TForm::Ukm16},       // Kuznyechik CTR-ACPKM
    {"1.2.643.7.1.1.5.2.2", TForm::Ukm16, true}, // Kuznyechik CTR-ACPKM with OMAC
    {"1.2.840.113549.3.7", TForm::Iv8},          // DES-EDE3-CBC
    {"1.3.14.3.2.7", TForm::Iv8},                // DES-CBC
    {"2.16.840.1.101.3.4.1.2", TForm::Iv16},     // AES-128-CBC
    {"2.16.840.1.101.3.4.1.22", TForm::Iv16},    // AES-192-CBC
    {"2.16.840.1.101.3.4.1.42", TForm::Iv16},    // AES-256-CBC
    {"1.2.840.113549.3.2", TForm::Rc2},          // RC2-CBC
    {"1.2.840.113549.3.4", TForm::NoneOrNull},   // RC4
};

// The GOST 28147-89 parameter sets the GOST engine implements, for content
// and for key wrap: the test set, CryptoPro A, B, C, D and TC26 Z.
constexpr const char* kGost28147ParamSets[] = {
    "1.2.643.2.2.31.0", "1.2.643.2.2.31.1", "1.2.643.2.2.31.2",
    "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1",
};

bool ParamsHaveForm(TDerCursor aParams, TForm aForm) {
  TDerCursor seq;
  switch (aForm) {
    case TForm::Gost28147: {
      TDerCursor oid;
      if (!aParams.Take(kSequence, seq) || !aParams.Empty()) return false;
      return seq.TakeOctets(8) && seq.Take(V_ASN1_OBJECT, oid) && seq.Empty() && OidIsOneOf(oid, kGost28147ParamSets);
    }
    case TForm::Iv8: return aParams.TakeOctets(8) && aParams.Empty();
    case TForm::Iv16: return aParams.TakeOctets(16) && aParams.Empty();
    case TForm::Rc2: {
      TDerCursor version;
      return aParams.Take(kSequence, seq) && aParams.Empty() && seq.Take(V_ASN1_INTEGER, version) &&
             version.Size() >= 1 && version.Size() <= 4 && seq.TakeOctets(8) && seq.Empty();
    }
    case TForm::Ukm12:
    case TForm::Ukm16:
      return aParams.Take(kSequence, seq) && aParams.Empty() && seq.TakeOctets(aForm == TForm::Ukm12 ? 12 : 16) &&
             seq.Empty();
    case TForm::NoneOrNull: {
      TDerCursor none;
      return aParams.Empty() || ((aParams.Take(V_ASN1_NULL, none) || aParams.Take(V_ASN1_OCTET_STRING, none)) &&
                                 none.Empty() && aParams.Empty());
    }
  }
  return false;
}

// ---- GOST key transport ----
// What the GOST engine reads of a recipient's key transport without
// checking it first (a length other than the one it assumes ends the
// process in an assertion), so the whole transport is checked here.

// The key-encryption algorithms of the GOST engine and the form of key
// transport each names.
enum class TTransport {
  Gost28147,   // GostR3410-KeyTransport: the key wrapped with GOST 28147-89
  Kuznyechik,  // the key exported with Kuznyechik (KExp15), a 16-byte MAC
  Magma        // the key exported with Magma (KExp15), an 8-byte MAC
};

struct TKeyEncryption {
  const char* Oid;
  TTransport Transport;
};

constexpr TKeyEncryption kKeyEncryptions[] = {
    {"1.2.643.2.2.19", TTransport::Gost28147},        // GOST R 34.10-2001
    {"1.2.643.2.2.98", TTransport::Gost28147},        // GOST R 34.10-2001 DH
    {"1.2.643.7.1.1.1.1", TTransport::Gost28147},     // GOST R 34.10-2012, 256 bits
    {"1.2.643.7.1.1.1.2", TTransport::Gost28147},     // GOST R 34.10-2012, 512 bits
    {"1.2.643.7.1.1.7.2.1", TTransport::Kuznyechik},  // Kuznyechik key export
    {"1.2.643.7.1.1.7.1.1", TTransport::Magma},       // Magma key export
};

// Parameters of the GOST key algorithms: a SEQUENCE of one to three OIDs
// (the curve, the digest, the cipher), as in a GOST public key and in the
// key-encryption algorithms the GOST engine writes.
bool GostParamsSound(TDerCursor aParams) {
  TDerCursor seq, oid;
  if (!aParams.Take(kSequence, seq) || !aParams.Empty()) return false;
  int count = 0;
  for (; !seq.Empty(); ++count)
    if (!seq.Take(V_ASN1_OBJECT, oid) || oid.Empty()) return false;
  return count >= 1 && count <= 3;
}

// The sender's ephemeral public key, a SubjectPublicKeyInfo (its own tag
// replaced by aTag where the transport tags it implicitly): a GOST key
// algorithm with its parameters, and a BIT STRING holding the point as an
// OCTET STRING of the algorithm's size. Whether the point lies on the
// curve is for libcrypto to tell.
bool EphemeralKeySound(TDerCursor& aIn, uint8_t aTag) {
  static constexpr const char* kPoint64[] = {"1.2.643.2.2.19", "1.2.643.2.2.98", "1.2.643.7.1.1.1.1"};
  static constexpr const char* kPoint128[] = {"1.2.643.7.1.1.1.2"};
  TDerCursor info, algorithm, oid, bits;
  if (!aIn.Take(aTag, info) || !info.Take(kSequence, algorithm) || !info.Take(V_ASN1_BIT_STRING, bits) ||
      !info.Empty() || !algorithm.Take(V_ASN1_OBJECT, oid) || !GostParamsSound(algorithm))
    return false;
  const size_t point = OidIsOneOf(oid, kPoint64) ? 64 : OidIsOneOf(oid, kPoint128) ? 128 : 0;
  if (point == 0 || bits.Size() < 1 || bits.Data()[0] != 0) return false;  // no unused bits
  TDerCursor octets(bits.Data() + 1, bits.Size() - 1);
  return octets.TakeOctets(point) && octets.Empty();
}

// GostR3410-KeyTransport: SEQUENCE { SEQUENCE { encrypted key OCTET
// STRING (32), MAC OCTET STRING (4) }, [0] { key-wrap parameter set OID,
// [0] ephemeral key, UKM OCTET STRING (8) } }.
bool Gost28147TransportSound(TDerCursor aKey) {
  TDerCursor transport, info, agreement, set;
  return aKey.Take(kSequence, transport) && aKey.Empty() && transport.Take(kSequence, info) &&
         info.TakeOctets(32) && info.TakeOctets(4) && info.Empty() && transport.Take(kContext0, agreement) &&
         transport.Empty() && agreement.Take(V_ASN1_OBJECT, set) && OidIsOneOf(set, kGost28147ParamSets) &&
         EphemeralKeySound(agreement, kContext0) && agreement.TakeOctets(8) && agreement.Empty();
}

// The transport of the key exports: SEQUENCE { the exported key and its
// MAC OCTET STRING (32 + aMac), ephemeral key, UKM OCTET STRING (32) }.
bool ExportTransportSound(TDerCursor aKey, size_t aMac) {
  TDerCursor transport;
  return aKey.Take(kSequence, transport) && aKey.Empty() && transport.TakeOctets(32 + aMac) &&
         EphemeralKeySound(transport, kSequence) && transport.TakeOctets(32) && transport.Empty();
}

// One RecipientInfo: a key transport (KeyTransRecipientInfo, SEQUENCE {
// version, rid, keyEncryptionAlgorithm, encryptedKey }) whose algorithm is
// a GOST one is checked whole; other algorithms are left to libcrypto,
// which the GOST engine does not serve with them.
bool RecipientSound(TDerCursor aInfo) {
  TDerCursor version, rid, algorithm, oid, key;
  if (!aInfo.Take(V_ASN1_INTEGER, version) || !aInfo.TakeAny(rid) || !aInfo.Take(kSequence, algorithm) ||
      !aInfo.Take(V_ASN1_OCTET_STRING, key) || !aInfo.Empty() || !algorithm.Take(V_ASN1_OBJECT, oid))
    return false;
  for (const TKeyEncryption& k : kKeyEncryptions) {
    if (!OidIs(oid, k.Oid)) continue;
    // Parameters absent, NULL or the algorithm's OIDs: the engine reads
    // none of them when it opens the key.
    TDerCursor null;
    if (!algorithm.Empty() && !(algorithm.Take(V_ASN1_NULL, null) && null.Empty() && algorithm.Empty()) &&
        !GostParamsSound(algorithm))
      return false;
    switch (k.Transport) {
      case TTransport::Gost28147: return Gost28147TransportSound(key);
      case TTransport::Kuznyechik: return ExportTransportSound(key, 16);
      case TTransport::Magma: return ExportTransportSound(key, 8);
    }
  }
  return true;
}

// One KeyAgreeRecipientInfo (the content of its [1]: version, [0]
// originator, [1] UKM OPTIONAL, keyEncryptionAlgorithm, recipientEncrypted
// Keys). A sound one of the key exports has parameters, a UKM of 32 bytes,
// the originator's GOST public key and recipients' keys of the export's
// size.
bool AgreementSound(TDerCursor aInfo) {
  TDerCursor version, originator, ukm, algorithm, oid, keys;
  if (!aInfo.Take(V_ASN1_INTEGER, version) || !aInfo.Take(kContext0, originator)) return false;
  const bool hasUkm = aInfo.Next(0xA1);
  if ((hasUkm && !aInfo.Take(0xA1, ukm)) || !aInfo.Take(kSequence, algorithm) || !aInfo.Take(kSequence, keys) ||
      !aInfo.Empty() || !algorithm.Take(V_ASN1_OBJECT, oid) || algorithm.Empty())
    return false;
  size_t mac = 0;
  for (const TKeyEncryption& k : kKeyEncryptions)
    if (OidIs(oid, k.Oid)) mac = k.Transport == TTransport::Kuznyechik ? 16 : k.Transport == TTransport::Magma ? 8 : 0;
  if (mac == 0) return true;
  TDerCursor params, key, rid;
  if (!algorithm.Take(kSequence, params) || !algorithm.Empty() || !hasUkm || !ukm.TakeOctets(32) || !ukm.Empty() ||
      !EphemeralKeySound(originator, 0xA1) || !originator.Empty() || keys.Empty())
    return false;
  while (!keys.Empty())
    if (!keys.Take(kSequence, key) || !key.TakeAny(rid) || !key.TakeOctets(32 + mac) || !key.Empty()) return false;
  return true;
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
  TDerCursor der(aDer, aSize), algorithm, oid;
  if (!der.Take(kSequence, algorithm) || !der.Empty() || !algorithm.Take(V_ASN1_OBJECT, oid)) return false;
  for (const TCipher& c : kCiphers)
    if (OidIs(oid, c.Oid)) return ParamsHaveForm(algorithm, c.Form);
  return false;
}

bool ContentCipherSound(const X509_ALGOR* aAlgorithm) noexcept {
  unsigned char* der = nullptr;
  const int size = aAlgorithm ? i2d_X509_ALGOR(aAlgorithm, &der) : 0;
  const bool sound = size > 0 && der && ContentCipherSound(der, size_t(size));
  OPENSSL_free(der);
  return sound;
}

bool ContentCipherHasMac(const unsigned char* aDer, size_t aSize) noexcept {
  if (!aDer) return false;
  TDerCursor der(aDer, aSize), algorithm, oid;
  if (!der.Take(kSequence, algorithm) || !der.Empty() || !algorithm.Take(V_ASN1_OBJECT, oid)) return false;
  for (const TCipher& c : kCiphers)
    if (OidIs(oid, c.Oid)) return c.Mac;
  return false;
}

bool KeyTransportSound(const unsigned char* aRecipientInfo, size_t aSize) noexcept {
  TDerCursor der(aRecipientInfo, aSize), info;
  return der.Take(kSequence, info) && der.Empty() && RecipientSound(info);
}

bool KeyAgreementSound(const unsigned char* aRecipientInfo, size_t aSize) noexcept {
  TDerCursor der(aRecipientInfo, aSize), info;
  return der.Take(0xA1, info) && der.Empty() && AgreementSound(info);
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
  X509_SIG* key = PEM_read_bio_PKCS8(bio, nullptr, NoPassPhrase, nullptr);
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
