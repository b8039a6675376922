// Opening enveloped CMS messages, the one way of every stand-in: the
// message is walked as it came (framework/DerReader.h; a message in BER
// through BerReader.h, its content left in its pieces), its parts checked
// (CipherParams.h), and libcrypto is given only a small envelope of its own
// without the key agreements (no stand-in makes them, and libcrypto with
// the GOST engine frees memory twice over some of them) and without the
// encrypted content. libcrypto unwraps the content key from the user's key
// transport; the content is then decrypted from the message's own bytes,
// piece by piece through one buffer wiped at the end, straight into the
// caller's room: no whole copy of the text is made, and none is left in a
// buffer of libcrypto's (CMS_decrypt copies the text through a stack buffer
// of its own that nobody wipes, and into a memory BIO).
#pragma once

#include <openssl/cms.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BerReader.h"

namespace cx {

class TEnvelope {
 public:
  // What Read found.
  enum class TForm {
    Sound,         // enveloped data libcrypto may open
    NotDer,        // no DER enveloped data: another form of it (BER, PEM)
                   // that libcrypto parses, or no message at all
    NotEnveloped,  // a ContentInfo of another type
    Unsound        // enveloped data with a part refused: cipher parameters,
                   // a key transport or key agreement, the MAC attribute of
                   // the OMAC forms under a cipher without MAC
  };
  // What Open did.
  enum class TOpened {
    Done,      // the content written into the room (or only counted), its
               // length in aSize
    NotAKey,   // the key opens no key transport of the envelope (for the
               // certificate given)
    TooSmall,  // the content needs aSize bytes, more than the room has
    Failed     // the content does not decrypt (its MAC or padding fails,
               // there is none, the room lies after the content it would
               // overwrite); nothing of it is left in the room
  };

  TEnvelope() = default;
  ~TEnvelope();
  TEnvelope(const TEnvelope&) = delete;
  TEnvelope& operator=(const TEnvelope&) = delete;

  // Walks the DER message aData (aSize bytes; bytes after the message are
  // not read). The bytes are not copied: they must stay where they are
  // until the envelope is opened, which reads its content from them.
  TForm Read(const uint8_t* aData, std::size_t aSize);
  // The same for a message in BER (indefinite lengths, the content in
  // pieces: openssl's streamed form) and, with aPem, in PEM (the first
  // block labelled CMS, PKCS7 or CERTIFICATE, as libcrypto reads a CMS
  // message, holding the message in DER or BER). The content is read from
  // aData where it lies, in its pieces; only the rest of the message is
  // written anew, and PEM is decoded into one buffer kept here. A message
  // that is not found sound gets the answer libcrypto's reading of the
  // same bytes gives: NotDer when it reads no CMS message, NotEnveloped
  // for another type, Unsound otherwise.
  TForm ReadOtherForm(const uint8_t* aData, std::size_t aSize, bool aPem);

  // libcrypto's envelope of a sound message: its recipients but the key
  // agreements, its content cipher and unprotected attributes, no
  // encrypted content. Nil unless Read found the message sound.
  CMS_ContentInfo* Cms() const { return FCms; }

  // Unwraps the content key with aKey from the key transport for aCert
  // (nil: from any key transport aKey opens; a key that unwraps nothing
  // fails, libcrypto's random-key fallback never decrypts anything here)
  // and decrypts the content into aOut, which has room for aRoom bytes;
  // with aOut nil the content is only counted. aOut may lie where the
  // message is (opened in place): the content is written behind the bytes
  // still to be read, and a cipher whose end is checked (a MAC, a block
  // cipher's padding) is checked whole before anything is written, so that
  // a refused message is left as it was. Every libcrypto error is left on
  // its queue.
  TOpened Open(EVP_PKEY* aKey, X509* aCert, uint8_t* aOut, std::size_t aRoom, std::size_t& aSize);

 private:
  TForm Walk(const uint8_t* aData, std::size_t aSize);
  TForm WalkBer(const uint8_t* aData, std::size_t aSize);
  bool DecodePem(const uint8_t* aText, std::size_t aSize);
  TOpened Pass(EVP_PKEY* aKey, X509* aCert, uint8_t* aOut, std::size_t aRoom, bool aInPlace, std::size_t& aSize,
               bool& aWrote);

  CMS_ContentInfo* FCms = nullptr;
  std::vector<uint8_t> FSkeleton;  // a message in BER in DER, its content left out
  std::unique_ptr<uint8_t[]> FDecoded;  // the bytes of a message in PEM
  std::size_t FDecodedSize = 0;
  const uint8_t* FMessage = nullptr;  // the caller's bytes
  std::size_t FMessageSize = 0;
  // The encrypted content: where its bytes lie (in the caller's bytes or
  // FDecoded; its pieces and what lies between them when in pieces) and
  // how many there are.
  const uint8_t* FContent = nullptr;
  std::size_t FContentRegion = 0;
  std::size_t FContentSize = 0;
  bool FHasContent = false;
  // Content in pieces: the header of the constructed string in FPiecesBase
  // and the end its reading stops at.
  bool FInPieces = false;
  const uint8_t* FPiecesBase = nullptr;
  TBerHeader FPieces;
  std::size_t FPiecesEnd = 0;
};

}  // namespace cx
