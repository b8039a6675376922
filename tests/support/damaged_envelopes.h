// Enveloped messages (CMS EnvelopedData in DER) with their content-
// encryption algorithm replaced, for the tests of the readers that must
// refuse damaged cipher parameters instead of handing them to libcrypto:
// the envelope is taken apart along ContentInfo, EnvelopedData and
// EncryptedContentInfo, the AlgorithmIdentifier swapped, and every length
// around it written anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cxtest {

using TDerBytes = std::vector<uint8_t>;

// One DER element of a byte string: where it starts, its header's length
// and its content's length.
struct TDerElement {
  size_t At = 0, Head = 0, Length = 0;
  size_t End() const { return At + Head + Length; }
  size_t ContentAt() const { return At + Head; }
};

// The element at aAt (definite lengths only); false past aEnd or when the
// element does not fit.
inline bool ReadDerElement(const TDerBytes& aDer, size_t aAt, size_t aEnd, TDerElement& aOut) {
  if (aAt + 2 > aEnd || aEnd > aDer.size()) return false;
  size_t len = aDer[aAt + 1], head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n < 1 || n > 4 || aAt + 2 + n > aEnd) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | aDer[aAt + 2 + i];
    head += n;
  }
  if (len > aEnd - aAt - head) return false;
  aOut = TDerElement{aAt, head, len};
  return true;
}

inline TDerBytes DerTlv(uint8_t aTag, const TDerBytes& aContent) {
  TDerBytes out{aTag};
  const size_t n = aContent.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    TDerBytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), aContent.begin(), aContent.end());
  return out;
}

inline TDerBytes DerConcat(std::initializer_list<TDerBytes> aParts) {
  TDerBytes out;
  for (const TDerBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The elements from the ContentInfo down to the content-encryption
// AlgorithmIdentifier (the last); empty when the bytes are not DER
// enveloped data.
inline std::vector<TDerElement> ContentAlgorithmPath(const TDerBytes& aEnvelope) {
  std::vector<TDerElement> path;
  TDerElement info, explicitContent, enveloped, encrypted, e;
  if (!ReadDerElement(aEnvelope, 0, aEnvelope.size(), info) || aEnvelope[0] != 0x30) return {};
  size_t at = info.ContentAt();
  if (!ReadDerElement(aEnvelope, at, info.End(), e)) return {};  // contentType
  if (!ReadDerElement(aEnvelope, e.End(), info.End(), explicitContent) || aEnvelope[e.End()] != 0xA0) return {};
  if (!ReadDerElement(aEnvelope, explicitContent.ContentAt(), explicitContent.End(), enveloped)) return {};
  at = enveloped.ContentAt();
  // version, originatorInfo [0] when there, recipientInfos
  for (int skip = 0; skip < 3; ++skip) {
    if (!ReadDerElement(aEnvelope, at, enveloped.End(), e)) return {};
    if (skip == 1 && aEnvelope[at] != 0xA0) continue;
    at = e.End();
  }
  if (!ReadDerElement(aEnvelope, at, enveloped.End(), encrypted) || aEnvelope[at] != 0x30) return {};
  if (!ReadDerElement(aEnvelope, encrypted.ContentAt(), encrypted.End(), e)) return {};  // contentType
  TDerElement algorithm;
  if (!ReadDerElement(aEnvelope, e.End(), encrypted.End(), algorithm) || aEnvelope[e.End()] != 0x30) return {};
  return {info, explicitContent, enveloped, encrypted, algorithm};
}

// The content-encryption AlgorithmIdentifier of an envelope (its DER);
// empty when there is none.
inline TDerBytes ContentAlgorithm(const TDerBytes& aEnvelope) {
  const std::vector<TDerElement> path = ContentAlgorithmPath(aEnvelope);
  if (path.empty()) return {};
  const TDerElement& a = path.back();
  return TDerBytes(aEnvelope.begin() + long(a.At), aEnvelope.begin() + long(a.End()));
}

// The envelope with its content-encryption AlgorithmIdentifier replaced by
// aAlgorithm (any bytes), the lengths around it written anew; empty when
// the envelope is not DER enveloped data.
inline TDerBytes WithContentAlgorithm(const TDerBytes& aEnvelope, const TDerBytes& aAlgorithm) {
  const std::vector<TDerElement> path = ContentAlgorithmPath(aEnvelope);
  if (path.empty()) return {};
  TDerBytes inner = aAlgorithm;
  for (size_t level = path.size() - 1; level-- > 0;) {
    const TDerElement& outer = path[level];
    const TDerElement& child = path[level + 1];
    TDerBytes content(aEnvelope.begin() + long(outer.ContentAt()), aEnvelope.begin() + long(child.At));
    content.insert(content.end(), inner.begin(), inner.end());
    content.insert(content.end(), aEnvelope.begin() + long(child.End()), aEnvelope.begin() + long(outer.End()));
    inner = DerTlv(aEnvelope[outer.At], content);
  }
  inner.insert(inner.end(), aEnvelope.begin() + long(path[0].End()), aEnvelope.end());
  return inner;
}

// A content-encryption algorithm in the forms a damaged envelope may carry.
struct TDamagedAlgorithm {
  std::string Name;
  TDerBytes Algorithm;
};

// Damaged forms of a GOST 28147-89 AlgorithmIdentifier, SEQUENCE { OID,
// SEQUENCE { iv OCTET STRING (8), parameter set OID } }, taken from aSound
// (an envelope's own, whose IV they keep); empty when aSound has not that
// form.
inline std::vector<TDamagedAlgorithm> DamagedGost28147(const TDerBytes& aSound) {
  TDerElement alg, oid, params, iv, set;
  if (!ReadDerElement(aSound, 0, aSound.size(), alg) || aSound[0] != 0x30) return {};
  if (!ReadDerElement(aSound, alg.ContentAt(), alg.End(), oid) || aSound[oid.At] != 0x06) return {};
  if (!ReadDerElement(aSound, oid.End(), alg.End(), params) || aSound[params.At] != 0x30) return {};
  if (!ReadDerElement(aSound, params.ContentAt(), params.End(), iv) || aSound[iv.At] != 0x04 || iv.Length != 8)
    return {};
  if (!ReadDerElement(aSound, iv.End(), params.End(), set) || aSound[set.At] != 0x06 || set.End() != params.End())
    return {};
  const auto part = [&](const TDerElement& e) {
    return TDerBytes(aSound.begin() + long(e.At), aSound.begin() + long(e.End()));
  };
  const auto content = [&](const TDerElement& e) {
    return TDerBytes(aSound.begin() + long(e.ContentAt()), aSound.begin() + long(e.End()));
  };
  const TDerBytes oidBytes = part(oid), ivBytes = part(iv), setBytes = part(set), ivValue = content(iv);
  const auto withParams = [&](const TDerBytes& p) { return DerTlv(0x30, DerConcat({oidBytes, p})); };
  const auto withSeq = [&](const TDerBytes& c) { return withParams(DerTlv(0x30, c)); };
  // The set OID with its length byte 0xF4 (a long form of 116 length
  // bytes) and its content bytes all 0xFF, the sizes kept.
  TDerBytes brokenSet = setBytes;
  brokenSet[1] = 0xF4;
  for (size_t i = 2; i < brokenSet.size(); ++i) brokenSet[i] = 0xFF;
  TDerBytes lengthOnly = setBytes;
  lengthOnly[1] = 0xF4;
  TDerBytes unknownSet = setBytes;
  unknownSet.back() = 0x7F;
  TDerBytes setAsOctets = setBytes;
  setAsOctets[0] = 0x04;
  const TDerBytes null{0x05, 0x00};
  return {
      {"set OID length 0xF4 and 0xFF bytes", withSeq(DerConcat({ivBytes, brokenSet}))},
      {"set OID length 0xF4", withSeq(DerConcat({ivBytes, lengthOnly}))},
      {"unknown parameter set", withSeq(DerConcat({ivBytes, unknownSet}))},
      {"test parameter set", withSeq(DerConcat({ivBytes, DerTlv(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x00})}))},
      {"set as OCTET STRING", withSeq(DerConcat({ivBytes, setAsOctets}))},
      {"IV of 7 bytes", withSeq(DerConcat({DerTlv(0x04, TDerBytes(ivValue.begin(), ivValue.end() - 1)), setBytes}))},
      {"IV of 9 bytes", withSeq(DerConcat({DerTlv(0x04, DerConcat({ivValue, {0x00}})), setBytes}))},
      {"IV of 0 bytes", withSeq(DerConcat({DerTlv(0x04, {}), setBytes}))},
      {"no IV", withSeq(setBytes)},
      {"no parameter set", withSeq(ivBytes)},
      {"empty parameters", withSeq({})},
      {"more after the parameter set", withSeq(DerConcat({ivBytes, setBytes, null}))},
      {"set before IV", withSeq(DerConcat({setBytes, ivBytes}))},
      {"parameters an OCTET STRING", withParams(ivBytes)},
      {"parameters NULL", withParams(null)},
      {"no parameters", DerTlv(0x30, oidBytes)},
      {"another cipher's OID", DerTlv(0x30, DerConcat({DerTlv(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x16}),
                                                        DerTlv(0x30, DerConcat({ivBytes, setBytes}))}))},
  };
}

}  // namespace cxtest
