#include "CmsEnvelope.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  FContentRegion = content.Size();
  FInPieces = false;
  return TForm::Sound;
}

TEnvelope::TForm TEnvelope::Read(const uint8_t* aData, size_t aSize) {
  FMessage = aData;
  FMessageSize = aSize;
  return Walk(aData, aSize);
}

// The same message in BER: the encrypted content is found and its pieces
// checked where they lie, the rest written in DER (without the content, an
// empty [0] in its place) and walked as above.
TEnvelope::TForm TEnvelope::WalkBer(const uint8_t* aData, size_t aSize) {
  TBerHeader info, type, explicitContent, enveloped, part, content;
  if (!ReadBerHeader(aData, 0, aSize, info) || info.Tag != kSequence) return TForm::NotDer;
  const size_t infoEnd = info.Indefinite ? aSize : info.ContentEnd();
  if (!ReadBerHeader(aData, info.ContentAt, infoEnd, type) || type.Tag != V_ASN1_OBJECT) return TForm::NotDer;
  if (type.Length != sizeof kEnvelopedData || std::memcmp(aData + type.ContentAt, kEnvelopedData, type.Length) != 0)
    return TForm::NotEnveloped;
  // Down to the EncryptedContentInfo, the SEQUENCE after the recipients'
  // SET, and in it to the content after its type and algorithm.
  bool found = false;
  size_t contentEnd = 0, contentSize = 0;
  if (ReadBerHeader(aData, type.ContentEnd(), infoEnd, explicitContent) && explicitContent.Tag == kContext0) {
    const size_t explicitEnd = explicitContent.Indefinite ? infoEnd : explicitContent.ContentEnd();
    if (ReadBerHeader(aData, explicitContent.ContentAt, explicitEnd, enveloped) && enveloped.Tag == kSequence) {
      const size_t envelopedEnd = enveloped.Indefinite ? explicitEnd : enveloped.ContentEnd();
      bool afterRecipients = false;
      for (size_t at = enveloped.ContentAt; ReadBerHeader(aData, at, envelopedEnd, part);) {
        if (afterRecipients && part.Tag == kSequence) {
          const size_t encryptedEnd = part.Indefinite ? envelopedEnd : part.ContentEnd();
          size_t next = part.ContentAt;
          if (SkipBerElement(aData, next, encryptedEnd, next) && SkipBerElement(aData, next, encryptedEnd, next) &&
              ReadBerHeader(aData, next, encryptedEnd, content) && (content.Tag == kContent || content.Tag == kContext0)) {
            // The pieces are read through once here: each must be an
            // OCTET STRING, and the string must end as it began.
            TBerOctets pieces(aData, content, encryptedEnd);
            const uint8_t* bytes = nullptr;
            size_t size = 0;
            while (pieces.Next(bytes, size)) contentSize += size;
            if (pieces.Fault()) return TForm::NotDer;
            contentEnd = pieces.At();
            found = true;
          }
          break;
        }
        afterRecipients = afterRecipients || part.Tag == kSet;
        if (!SkipBerElement(aData, at, envelopedEnd, at)) break;
      }
    }
  }
  TBerSubstitute emptyContent;
  if (found) emptyContent = TBerSubstitute{content.At, contentEnd, {kContent, 0}};
  FSkeleton.clear();
  size_t end = 0;
  if (!AppendBerAsDer(aData, 0, aSize, FSkeleton, end, found ? &emptyContent : nullptr)) return TForm::NotDer;
  const TForm form = Walk(FSkeleton.data(), FSkeleton.size());
  if (form != TForm::Sound || !found) return form;
  FHasContent = true;
  FContentSize = contentSize;
  FContent = aData + content.ContentAt;
  FContentRegion = contentEnd - content.ContentAt;
  FInPieces = content.Constructed;
  FPiecesBase = aData;
  FPieces = content;
  FPiecesEnd = contentEnd;
  return form;
}

// The first PEM block of aText labelled CMS, PKCS7 or CERTIFICATE (the
// labels libcrypto reads a CMS message from; blocks of other labels before
// it are passed over), its base64 decoded by libcrypto's decoder into
// FDecoded. False when there is none, it has no end line, or its text is
// not base64. Headers are not told apart: the decoder refuses one at its
// ':' or, for those of an encrypted block ("Proc-Type: ..."), stops at its
// first '-' with a few bytes decoded, which read as no message.
bool TEnvelope::DecodePem(const uint8_t* aText, size_t aSize) {
  const char* const text = reinterpret_cast<const char*>(aText);
  const auto startsWith = [&](size_t aAt, std::string_view aWhat) {
    return aSize - aAt >= aWhat.size() && std::memcmp(text + aAt, aWhat.data(), aWhat.size()) == 0;
  };
  const auto lineEnd = [&](size_t aAt) {
    const void* newline = std::memchr(text + aAt, '\n', aSize - aAt);
    return newline ? size_t(static_cast<const char*>(newline) - text) : aSize;
  };
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  for (size_t line = 0; line < aSize; line = lineEnd(line) + 1) {
    if (!startsWith(line, kBegin)) continue;
    const size_t labelAt = line + kBegin.size(), end = lineEnd(line);
    const std::string_view rest(text + labelAt, end - labelAt);
    const size_t dashes = rest.find(kDashes);
    if (dashes == std::string_view::npos ||
        rest.find_first_not_of(" \t\r", dashes + kDashes.size()) != std::string_view::npos)
      continue;
    const std::string_view label = rest.substr(0, dashes);
    if (label != "CMS" && label != "PKCS7" && label != "CERTIFICATE") continue;
    const std::string endLine = std::string(kEnd) + std::string(label) + std::string(kDashes);
    const size_t bodyAt = end + 1;
    for (size_t at = bodyAt; at < aSize; at = lineEnd(at) + 1) {
      if (!startsWith(at, endLine)) continue;
      const size_t bodySize = at - bodyAt;
      if (bodySize > size_t(INT_MAX)) return false;
      std::unique_ptr<uint8_t[]> decoded(new uint8_t[bodySize / 4 * 3 + 3]);
      EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
      if (!ctx) return false;
      EVP_DecodeInit(ctx);
      int size = 0, last = 0;
      const bool decodes = EVP_DecodeUpdate(ctx, decoded.get(), &size, aText + bodyAt, int(bodySize)) >= 0 &&
                           EVP_DecodeFinal(ctx, decoded.get() + size, &last) == 1;
      EVP_ENCODE_CTX_free(ctx);
      if (!decodes) return false;
      FDecoded = std::move(decoded);
      FDecodedSize = size_t(size) + size_t(last);
      return true;
    }
    return false;
  }
  return false;
}

TEnvelope::TForm TEnvelope::ReadOtherForm(const uint8_t* aData, size_t aSize, bool aPem) {
  FMessage = aData;
  FMessageSize = aSize;
  const uint8_t* message = aData;
  size_t size = aSize;
  TForm form = aData ? WalkBer(aData, aSize) : TForm::NotDer;
  if (form == TForm::NotDer && aPem && aData && DecodePem(aData, aSize)) {
    message = FDecoded.get();
    size = FDecodedSize;
    form = Walk(message, size);
    if (form == TForm::NotDer) form = WalkBer(message, size);
  }
  if (form == TForm::Sound) return form;
  // A message not found sound gets the answer libcrypto's reading of it
  // gives, as the readers of the message by libcrypto gave before.
  const unsigned char* p = message;
  CMS_ContentInfo* parsed = message && size <= size_t(LONG_MAX) ? d2i_CMS_ContentInfo(nullptr, &p, long(size)) : nullptr;
  const TForm answer = !parsed                                                  ? TForm::NotDer
                       : OBJ_obj2nid(CMS_get0_type(parsed)) != NID_pkcs7_enveloped ? TForm::NotEnveloped
                                                                                 : TForm::Unsound;
  CMS_ContentInfo_free(parsed);
  return answer;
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
  // Content in pieces is read piece by piece where it lies: each piece
  // through a memory BIO of its own, which asks to be retried at its end
  // while more pieces may follow, and is then replaced by the next.
  std::optional<TBerOctets> pieces;
  const uint8_t* bytes = FContent;
  size_t size = FContentSize;
  bool morePieces = false;
  if (FInPieces) {
    pieces.emplace(FPiecesBase, FPieces, FPiecesEnd);
    morePieces = pieces->Next(bytes, size);
    if (pieces->Fault()) return TOpened::Failed;
    if (!morePieces) size = 0;
  }
  const auto pieceSource = [&](const uint8_t* aBytes, size_t aSize) {
    BIO* b = BIO_new_mem_buf(aSize ? aBytes : reinterpret_cast<const uint8_t*>(""), int(aSize));
    if (b && morePieces) BIO_set_mem_eof_return(b, -1);
    return b;
  };
  BIO* source = pieceSource(bytes, size);
  if (!source) return TOpened::Failed;
  BIO* chain = CMS_dataInit(FCms, source);
  if (!chain) {
    BIO_free(source);
    return TOpened::Failed;
  }
  if (morePieces && chain == source) {
    BIO_free_all(chain);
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
      if (n <= 0 && morePieces && BIO_should_retry(chain)) {
        // The piece is read: the next one, or the end of the content.
        morePieces = pieces->Next(bytes, size);
        if (pieces->Fault()) {
          ok = false;
          break;
        }
        if (!morePieces) {
          BIO_set_mem_eof_return(source, 0);
          continue;
        }
        BIO* next = pieceSource(bytes, size);
        if (!next) {
          ok = false;
          break;
        }
        BIO_pop(source);
        BIO_free(source);
        source = next;
        BIO_push(chain, source);
        continue;
      }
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
  if (!FCms || !aKey || !FHasContent || FContentSize > size_t(INT_MAX) || FContentRegion > size_t(INT_MAX))
    return TOpened::Failed;
  // In place: the room overlaps the message. The content is written from
  // the room's start, never past what has been read of it, when the room
  // begins at or before it; a room that begins inside it is refused.
  const auto overlaps = [&](const uint8_t* aBytes, size_t aSize) {
    return aOut && aBytes && aOut < aBytes + aSize && aBytes < aOut + aRoom;
  };
  if (overlaps(FContent, FContentRegion) && aOut > FContent) return TOpened::Failed;
  const bool inPlace = overlaps(FContent, FContentRegion) || overlaps(FMessage, FMessageSize);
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
