// Enveloped messages written anew in the BER forms a peer's software may
// send (the DER message of openssl taken apart and put together again):
// indefinite lengths, the encrypted content and the encrypted keys as
// strings in pieces (nested or not), lengths in long forms with leading
// zero bytes; and the PEM text of a message with lines of any length. The
// tests check each form with the openssl command, which reads BER, before
// they hand it to the code under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "damaged_envelopes.h"
#include "test_files_util.h"

namespace cxtest {

// How a DER envelope is written in BER.
struct TBerLayout {
  const char* Name;
  bool Indefinite = false;   // every constructed element with the indefinite length
  size_t ContentPiece = 0;   // the encrypted content in pieces of this size (0: one primitive string)
  bool NestedPieces = false;  // the pieces by threes inside constructed strings of their own
  // Every definite length but 0 in four bytes (leading zero bytes for all
  // but the longest). libcrypto refuses a long form for an empty element
  // that ends its container.
  bool LongLengths = false;
  size_t KeyPiece = 0;       // the encrypted keys of key transports in pieces of this size (0: as they were)
  // Damage to the content in pieces, which a reader must refuse.
  enum TDamage {
    None,
    PieceOfAnotherType,   // the first piece a primitive NULL-tagged string instead of an OCTET STRING
    NestedTooDeep,        // the pieces inside nine constructed strings, one in another
    PieceOverItsString,   // the constructed content's definite length one byte short of its pieces
    NoEndOfContents,      // the constructed content's end-of-contents left out
  } Damage = None;
};

namespace berdetail {

// The length in its shortest form, or (aLong) in four length bytes: the
// shortest form's value bytes after leading zero bytes.
inline void PutLength(TDerBytes& aOut, size_t aLength, bool aLong) {
  if (!aLong || aLength == 0) {
    cx::AppendDerLength(aOut, aLength);
    return;
  }
  TDerBytes shortest;
  cx::AppendDerLength(shortest, aLength);
  const auto value = shortest.begin() + (shortest[0] & 0x80 ? 1 : 0);
  aOut.push_back(0x84);
  aOut.insert(aOut.end(), 4 - size_t(shortest.end() - value), 0);
  aOut.insert(aOut.end(), value, shortest.end());
}

// One element: aTag and aContent, as the layout writes a constructed or a
// primitive one.
inline void PutElement(TDerBytes& aOut, uint8_t aTag, const TDerBytes& aContent, const TBerLayout& aLayout) {
  aOut.push_back(aTag);
  if ((aTag & 0x20) && aLayout.Indefinite) {
    aOut.push_back(0x80);
    aOut.insert(aOut.end(), aContent.begin(), aContent.end());
    aOut.push_back(0);
    aOut.push_back(0);
    return;
  }
  PutLength(aOut, aContent.size(), aLayout.LongLengths);
  aOut.insert(aOut.end(), aContent.begin(), aContent.end());
}

// The string aBytes under aTag (its primitive form) in pieces of aPiece.
inline void PutPieces(TDerBytes& aOut, uint8_t aTag, const TDerBytes& aBytes, size_t aPiece, const TBerLayout& aLayout) {
  std::vector<TDerBytes> pieces;
  for (size_t at = 0; at < aBytes.size(); at += aPiece) {
    TDerBytes piece;
    PutElement(piece, 0x04, TDerBytes(aBytes.begin() + long(at), aBytes.begin() + long(std::min(aBytes.size(), at + aPiece))),
               aLayout);
    pieces.push_back(piece);
  }
  if (aLayout.Damage == TBerLayout::PieceOfAnotherType && !pieces.empty()) pieces[0][0] = 0x05;
  TDerBytes content;
  for (size_t i = 0; i < pieces.size();) {
    if (!aLayout.NestedPieces) {
      content.insert(content.end(), pieces[i].begin(), pieces[i].end());
      ++i;
      continue;
    }
    TDerBytes group;
    for (size_t k = 0; k < 3 && i < pieces.size(); ++k, ++i) group.insert(group.end(), pieces[i].begin(), pieces[i].end());
    PutElement(content, 0x24, group, aLayout);
  }
  if (aLayout.Damage == TBerLayout::NestedTooDeep)
    for (int level = 0; level < 9; ++level) {
      TDerBytes outer;
      PutElement(outer, 0x24, content, aLayout);
      content.swap(outer);
    }
  if (aLayout.Damage == TBerLayout::PieceOverItsString && !aLayout.Indefinite) {
    aOut.push_back(uint8_t(aTag | 0x20));
    PutLength(aOut, content.size() - 1, aLayout.LongLengths);
    aOut.insert(aOut.end(), content.begin(), content.end());
    return;
  }
  const size_t at = aOut.size();
  PutElement(aOut, uint8_t(aTag | 0x20), content, aLayout);
  if (aLayout.Damage == TBerLayout::NoEndOfContents && aLayout.Indefinite && aOut.size() - at >= 2) aOut.resize(aOut.size() - 2);
}

inline void Rewrite(const TDerBytes& aDer, size_t aAt, size_t aEnd, const TBerLayout& aLayout,
                    const std::set<size_t>& aContentAt, const std::set<size_t>& aKeysAt, TDerBytes& aOut) {
  for (size_t at = aAt; at < aEnd;) {
    TDerElement e;
    if (!ReadDerElement(aDer, at, aEnd, e)) {
      aOut.clear();
      return;
    }
    const uint8_t tag = aDer[at];
    const TDerBytes content = DerContent(aDer, e);
    if (aLayout.ContentPiece && aContentAt.count(at))
      PutPieces(aOut, tag, content, aLayout.ContentPiece, aLayout);
    else if (aLayout.KeyPiece && aKeysAt.count(at))
      PutPieces(aOut, tag, content, aLayout.KeyPiece, aLayout);
    else if (tag & 0x20) {
      TDerBytes inner;
      Rewrite(aDer, e.ContentAt(), e.End(), aLayout, aContentAt, aKeysAt, inner);
      PutElement(aOut, tag, inner, aLayout);
    } else {
      PutElement(aOut, tag, content, aLayout);
    }
    at = e.End();
  }
}

}  // namespace berdetail

// aEnvelope (DER enveloped data) written in BER by aLayout; empty when it
// is not DER enveloped data.
inline TDerBytes InBer(const TDerBytes& aEnvelope, const TBerLayout& aLayout) {
  const std::vector<TDerElement> path = EnvelopePath(aEnvelope, true);
  if (path.empty()) return {};
  std::set<size_t> contentAt, keysAt;
  TDerElement content;
  if (ReadDerElement(aEnvelope, path[4].End(), path[3].End(), content) && aEnvelope[content.At] == 0x80)
    contentAt.insert(content.At);
  // The encrypted key of each key transport: the OCTET STRING that ends it.
  const std::vector<TDerElement> toRecipients = EnvelopePath(aEnvelope, false);
  if (!toRecipients.empty()) {
    const TDerElement& set = toRecipients[3];
    TDerElement info, part;
    for (size_t at = set.ContentAt(); at < set.End() && ReadDerElement(aEnvelope, at, set.End(), info); at = info.End()) {
      if (aEnvelope[info.At] != 0x30) continue;
      for (size_t p = info.ContentAt(); p < info.End() && ReadDerElement(aEnvelope, p, info.End(), part); p = part.End())
        if (part.End() == info.End() && aEnvelope[part.At] == 0x04) keysAt.insert(part.At);
    }
  }
  TDerBytes out;
  berdetail::Rewrite(aEnvelope, 0, path[0].End(), aLayout, contentAt, keysAt, out);
  return out;
}

// The layouts the tests write envelopes in: indefinite and definite
// lengths, the content in pieces of one byte, of openssl's 4 KiB and of
// more than the 16 KiB it is decrypted in, nested or not, lengths in long
// forms, the encrypted keys in pieces.
inline const TBerLayout kBerLayouts[] = {
    {"indefinite, content whole", true, 0, false, false, 0},
    {"indefinite, content in pieces of 4096", true, 4096, false, false, 0},
    {"definite, content in pieces of 1", false, 1, false, false, 0},
    {"indefinite, content in nested pieces of 16385", true, 16385, true, false, 0},
    {"definite, nested pieces of 333, long lengths", false, 333, true, true, 0},
    {"indefinite, pieces of 7, keys in pieces of 5", true, 7, false, false, 5},
    {"long lengths, keys in nested pieces of 3", false, 0, true, true, 3},
};

// Layouts of the content in pieces damaged in each way a reader must
// refuse.
inline const TBerLayout kDamagedBerLayouts[] = {
    {"a piece of another type", true, 4096, false, false, 0, TBerLayout::PieceOfAnotherType},
    {"pieces nested nine deep", true, 4096, false, false, 0, TBerLayout::NestedTooDeep},
    {"a piece over its string", false, 4096, true, false, 0, TBerLayout::PieceOverItsString},
    {"no end-of-contents", true, 4096, false, false, 0, TBerLayout::NoEndOfContents},
};

// The content of the long envelopes the layouts are checked with: 100000
// bytes, more than the pieces of every layout.
inline TDerBytes LongLayoutContent() {
  TDerBytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 29 + 11);
  return big;
}

// What keeps the openssl command from opening aBer (written to aDir as
// layout.env) with the recipient's certificate and key to aContent: "" when
// it opens it to that.
inline std::string OpensslLayoutFault(const std::string& aDir, const TDerBytes& aBer, const std::string& aCert,
                                      const std::string& aKey, const TDerBytes& aContent) {
  const std::string env = aDir + "/layout.env", out = aDir + "/layout.out";
  files::WriteFile(env, aBer);
  int status = -1;
  files::Shell("openssl cms -decrypt -engine gost -binary -inform DER -in '" + env + "' -recip '" + aCert +
                   "' -inkey '" + aKey + "' -out '" + out + "'",
               &status);
  if (status != 0) return "openssl does not open the layout";
  if (files::ReadFile(out) != aContent) return "openssl opens the layout to other content";
  return "";
}

// The PEM text of aMessage under aLabel, its base64 in lines of aLine
// characters ended by aEol.
inline std::string InPem(const TDerBytes& aMessage, const std::string& aLabel, size_t aLine, const std::string& aEol) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (size_t i = 0; i < aMessage.size(); i += 3) {
    const uint32_t v = uint32_t(aMessage[i]) << 16 | (i + 1 < aMessage.size() ? uint32_t(aMessage[i + 1]) << 8 : 0) |
                       (i + 2 < aMessage.size() ? uint32_t(aMessage[i + 2]) : 0);
    base64 += kAlphabet[v >> 18 & 63];
    base64 += kAlphabet[v >> 12 & 63];
    base64 += i + 1 < aMessage.size() ? kAlphabet[v >> 6 & 63] : '=';
    base64 += i + 2 < aMessage.size() ? kAlphabet[v & 63] : '=';
  }
  std::string pem = "-----BEGIN " + aLabel + "-----" + aEol;
  for (size_t at = 0; at < base64.size(); at += aLine) pem += base64.substr(at, aLine) + aEol;
  return pem + "-----END " + aLabel + "-----" + aEol;
}

}  // namespace cxtest
