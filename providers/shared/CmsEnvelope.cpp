#include "CmsEnvelope.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>

#include "AcpkmSections.h"
#include "CipherParams.h"
#include "DerHeader.h"
#include "DerReader.h"
#include "SecureWipe.h"

namespace cx {

namespace {

constexpr uint8_t kSequence = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
constexpr uint8_t kSet = V_ASN1_SET | V_ASN1_CONSTRUCTED;
constexpr uint8_t kContext0 = 0xA0;         // [0], constructed
constexpr uint8_t kContext1 = 0xA1;         // [1], constructed
constexpr uint8_t kContent = 0x80;          // [0] IMPLICIT OCTET STRING, primitive
constexpr uint8_t kEnvelopedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};  // 1.2.840.113549.1.7.3

template <size_t N>
bool Is(const TDerCursor& aElement, const uint8_t (&aBytes)[N]) {
  return aElement.Size() == N && std::memcmp(aElement.Data(), aBytes, N) == 0;
}

void Append(std::vector<uint8_t>& aOut, const TDerCursor& aWhole) {
  aOut.insert(aOut.end(), aWhole.Data(), aWhole.Data() + aWhole.Size());
}

// Whether the unprotected attributes (the content of the envelope's [1])
// suit the content cipher: the MAC attribute only under a cipher with a MAC,
// which libcrypto checks then; under another cipher it would be dropped
// without a word.
bool AttributesSuit(TDerCursor aAttributes, bool aCipherHasMac) {
  for (TDerCursor attribute, oid; !aAttributes.Empty();) {
    if (!aAttributes.Take(kSequence, attribute) || !attribute.Take(V_ASN1_OBJECT, oid)) return false;
    if (Is(oid, kContentMacAttribute) && !aCipherHasMac) return false;
  }
  return true;
}

// The content goes piece by piece through this buffer, wiped at the end.
struct TPiece {
  unsigned char Bytes[16384];
  TPiece() = default;
  TPiece(const TPiece&) = delete;
  TPiece& operator=(const TPiece&) = delete;
  ~TPiece() { SecureZero(Bytes, sizeof Bytes); }
};

}  // namespace

TEnvelope::~TEnvelope() { CMS_ContentInfo_free(FCms); }

// ContentInfo { contentType, [0] EXPLICIT EnvelopedData { version, [0]
// originatorInfo OPTIONAL, SET recipientInfos, EncryptedContentInfo {
// contentType, contentEncryptionAlgorithm, [0] encryptedContent OPTIONAL },
// [1] unprotectedAttrs OPTIONAL } }, in DER. libcrypto gets the same with
// the key agreements left out and an empty encrypted content in place of
// the content (which makes it take the debug flag; the content comes from
// the caller's bytes when the envelope is opened).
TEnvelope::TForm TEnvelope::Walk(const uint8_t* aData, size_t aSize) {
  TDerCursor message(aData, aSize), info, type, typeWhole, explicitContent, enveloped, version, versionWhole;
  if (!message.Take(kSequence, info) || !info.Take(V_ASN1_OBJECT, type, &typeWhole)) return TForm::NotDer;
  if (!Is(type, kEnvelopedData)) return TForm::NotEnveloped;
  if (!info.Take(kContext0, explicitContent) || !info.Empty() || !explicitContent.Take(kSequence, enveloped) ||
      !explicitContent.Empty() || !enveloped.Take(V_ASN1_INTEGER, version, &versionWhole))
    return TForm::NotDer;
  TDerCursor originator, originatorWhole, recipients, encrypted, contentType, contentTypeWhole, algorithm,
      algorithmWhole, content, attributes, attributesWhole;
  if ((enveloped.Next(kContext0) && !enveloped.Take(kContext0, originator, &originatorWhole)) ||
      !enveloped.Take(kSet, recipients) || !enveloped.Take(kSequence, encrypted) ||
      !encrypted.Take(V_ASN1_OBJECT, contentType, &contentTypeWhole) ||
      !encrypted.Take(kSequence, algorithm, &algorithmWhole))
    return TForm::NotDer;
  const bool hasContent = encrypted.Next(kContent);
  if ((hasContent && !encrypted.Take(kContent, content)) || !encrypted.Empty() ||
      (enveloped.Next(kContext1) && !enveloped.Take(kContext1, attributes, &attributesWhole)) || !enveloped.Empty())
    return TForm::NotDer;

  // The parts libcrypto or the GOST engine would read unchecked.
  if (!ContentCipherSound(algorithmWhole.Data(), algorithmWhole.Size()) ||
      !AttributesSuit(attributes, ContentCipherHasMac(algorithmWhole.Data(), algorithmWhole.Size())))
    return TForm::Unsound;
  // Key transports are SEQUENCEs, key agreements [1]; the other kinds of
  // recipient (key encryption keys, passwords) libcrypto opens without a
  // private key, never with the GOST engine.
  std::vector<uint8_t> kept;
  for (TDerCursor recipient, whole; !recipients.Empty();) {
    if (!recipients.TakeAny(recipient, &whole)) return TForm::NotDer;
    const uint8_t tag = whole.Data()[0];
    if (tag == kSequence && !KeyTransportSound(whole.Data(), whole.Size())) return TForm::Unsound;
    if (tag == kContext1) {
      if (!KeyAgreementSound(whole.Data(), whole.Size())) return TForm::Unsound;
      continue;
    }
    Append(kept, whole);
  }

  std::vector<uint8_t> inner;
  Append(inner, versionWhole);
  if (originatorWhole.Data()) Append(inner, originatorWhole);
  const std::vector<uint8_t> set = DerTlv(kSet, kept);
  inner.insert(inner.end(), set.begin(), set.end());
  std::vector<uint8_t> eci;
  Append(eci, contentTypeWhole);
  Append(eci, algorithmWhole);
  eci.push_back(kContent);
  eci.push_back(0);
  const std::vector<uint8_t> eciWhole = DerTlv(kSequence, eci);
  inner.insert(inner.end(), eciWhole.begin(), eciWhole.end());
  if (attributesWhole.Data()) Append(inner, attributesWhole);
  std::vector<uint8_t> outer;
  Append(outer, typeWhole);
  const std::vector<uint8_t> explicitWhole = DerTlv(kContext0, DerTlv(kSequence, inner));
  outer.insert(outer.end(), explicitWhole.begin(), explicitWhole.end());
  const std::vector<uint8_t> head = DerTlv(kSequence, outer);

  const unsigned char* p = head.data();
  CMS_ContentInfo* cms = head.size() <= size_t(LONG_MAX) ? d2i_CMS_ContentInfo(nullptr, &p, long(head.size())) : nullptr;
  // The debug flag: a key transport that does not unwrap fails (a GOST key
  // wrap whose MAC fails, an RSA block whose PKCS#1 padding fails), and a
  // content key of the wrong length too; without it libcrypto would go on
  // with a random content key, its countermeasure against padding oracles,
  // which a stream cipher turns into noise reported as content.
  if (!cms || p != head.data() + head.size() ||
      CMS_decrypt(cms, nullptr, nullptr, nullptr, nullptr, CMS_DEBUG_DECRYPT) != 1) {
    CMS_ContentInfo_free(cms);
    return TForm::Unsound;
  }
  CMS_ContentInfo_free(FCms);
  FCms = cms;
  FHasContent = hasContent;
  FContent = content.Data();
  FContentSize = content.Size();
  return TForm::Sound;
}

TEnvelope::TForm TEnvelope::Read(const uint8_t* aData, size_t aSize) {
  FMessage = aData;
  FMessageSize = aSize;
  return Walk(aData, aSize);
}

TEnvelope::TForm TEnvelope::Read(CMS_ContentInfo* aParsed, const uint8_t* aData, size_t aSize) {
  FMessage = aData;
  FMessageSize = aSize;
  if (!aParsed) return TForm::NotDer;
  if (OBJ_obj2nid(CMS_get0_type(aParsed)) != NID_pkcs7_enveloped) return TForm::NotEnveloped;
  unsigned char* der = nullptr;
  const int size = i2d_CMS_ContentInfo(aParsed, &der);
  if (size <= 0 || !der) return TForm::Unsound;
  FDer.assign(der, der + size);
  OPENSSL_free(der);
  const TForm form = Walk(FDer.data(), FDer.size());
  return form == TForm::NotDer ? TForm::Unsound : form;
}

// One pass over the content: the key unwrapped (libcrypto forgets it once
// the content's cipher is set up), the cipher set up over the content's
// bytes, and what comes out handed into aOut (nil: only counted). With
// aInPlace, a cipher whose end is checked is only counted: aWrote tells
// whether anything went into aOut.
TEnvelope::TOpened TEnvelope::Pass(EVP_PKEY* aKey, X509* aCert, uint8_t* aOut, size_t aRoom, bool aInPlace,
                                   size_t& aSize, bool& aWrote) {
  aSize = 0;
  aWrote = false;
  if (CMS_decrypt_set1_pkey(FCms, aKey, aCert) != 1) return TOpened::NotAKey;
  BIO* source = BIO_new_mem_buf(FContentSize ? FContent : reinterpret_cast<const uint8_t*>(""), int(FContentSize));
  if (!source) return TOpened::Failed;
  BIO* chain = CMS_dataInit(FCms, source);
  if (!chain) {
    BIO_free(source);
    return TOpened::Failed;
  }
  // Magma and Kuznyechik in CTR-ACPKM mode change their key after each
  // section of CMS content, a size the GOST engine does not keep itself.
  if (!SetCmsAcpkmSection(chain)) {
    BIO_free_all(chain);
    return TOpened::Failed;
  }
  EVP_CIPHER_CTX* ctx = nullptr;
  BIO_get_cipher_ctx(chain, &ctx);
  const EVP_CIPHER* cipher = ctx ? EVP_CIPHER_CTX_get0_cipher(ctx) : nullptr;
  const bool endChecked =
      !cipher || EVP_CIPHER_get_block_size(cipher) > 1 || (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_CIPHER_WITH_MAC) != 0;
  uint8_t* const into = aInPlace && endChecked ? nullptr : aOut;
  size_t total = 0;
  bool ok = true;
  {
    TPiece piece;
    for (;;) {
      const int n = BIO_read(chain, piece.Bytes, int(sizeof piece.Bytes));
      if (n <= 0) {
        // The cipher's end (its padding, its MAC) is checked here.
        ok = n == 0 && (BIO_method_type(chain) != BIO_TYPE_CIPHER || BIO_get_cipher_status(chain) > 0);
        break;
      }
      if (into) {
        if (size_t(n) > aRoom - total) {
          ok = false;
          break;
        }
        std::memcpy(into + total, piece.Bytes, size_t(n));
      }
      total += size_t(n);
    }
  }
  BIO_free_all(chain);
  if (!ok) {
    if (into) SecureZero(into, total);
    return TOpened::Failed;
  }
  aSize = total;
  aWrote = into != nullptr;
  return TOpened::Done;
}

TEnvelope::TOpened TEnvelope::Open(EVP_PKEY* aKey, X509* aCert, uint8_t* aOut, size_t aRoom, size_t& aSize) {
  aSize = 0;
  if (!FCms || !aKey || !FHasContent || FContentSize > size_t(INT_MAX)) return TOpened::Failed;
  // In place: the room overlaps the message. The content is written from
  // the room's start, never past what has been read of it, when the room
  // begins at or before it; a room that begins inside it is refused.
  const auto overlaps = [&](const uint8_t* aBytes, size_t aSize) {
    return aOut && aBytes && aOut < aBytes + aSize && aBytes < aOut + aRoom;
  };
  if (overlaps(FContent, FContentSize) && aOut > FContent) return TOpened::Failed;
  const bool inPlace = overlaps(FContent, FContentSize) || overlaps(FMessage, FMessageSize);
  // No cipher gives more than its input: a room of the content's length
  // takes the text in one pass. A smaller one, or none, learns its length
  // first.
  bool wrote = false;
  TOpened opened = Pass(aKey, aCert, aRoom >= FContentSize ? aOut : nullptr, aRoom, inPlace, aSize, wrote);
  if (opened != TOpened::Done || wrote || !aOut) return opened;
  if (aSize > aRoom) return TOpened::TooSmall;
  const size_t counted = aSize;
  opened = Pass(aKey, aCert, aOut, aRoom, false, aSize, wrote);
  if (opened == TOpened::Done && aSize != counted) {
    SecureZero(aOut, aSize);
    return TOpened::Failed;
  }
  return opened;
}

}  // namespace cx
