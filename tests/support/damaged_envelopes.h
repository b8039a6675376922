// Enveloped messages (CMS EnvelopedData in DER) with a part replaced, for
// the tests of the readers that must refuse damaged cipher parameters and
// key transports instead of handing them to libcrypto and its GOST engine:
// the envelope is taken apart along ContentInfo and EnvelopedData down to
// the content-encryption AlgorithmIdentifier or the first recipient's
// KeyTransRecipientInfo, the part swapped, and every length around it
// written anew (so the damaged envelope is well-formed DER).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "../../framework/DerHeader.h"
#include "../../framework/DerReader.h"
#include "child_answer.h"

namespace cxtest {

using TDerBytes = std::vector<uint8_t>;
using cx::TDerElement;

// The element at aAt (definite lengths only); false past aEnd or when the
// element does not fit.
inline bool ReadDerElement(const TDerBytes& aDer, size_t aAt, size_t aEnd, TDerElement& aOut) {
  return aEnd <= aDer.size() && cx::ReadDerElement(aDer.data(), aAt, aEnd, aOut, cx::TDerLengths::Definite);
}

inline TDerBytes DerTlv(uint8_t aTag, const TDerBytes& aContent) {
  TDerBytes out;
  cx::AppendDerHeader(out, aTag, aContent.size());
  out.insert(out.end(), aContent.begin(), aContent.end());
  return out;
}

inline TDerBytes DerConcat(std::span<const TDerBytes> aParts) {
  TDerBytes out;
  for (const TDerBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline TDerBytes DerConcat(std::initializer_list<TDerBytes> aParts) {
  return DerConcat(std::span<const TDerBytes>(aParts.begin(), aParts.size()));
}

// The bytes of an element: whole, or its content only.
inline TDerBytes DerWhole(const TDerBytes& aDer, const TDerElement& e) {
  return TDerBytes(aDer.begin() + long(e.At), aDer.begin() + long(e.End()));
}
inline TDerBytes DerContent(const TDerBytes& aDer, const TDerElement& e) {
  return TDerBytes(aDer.begin() + long(e.ContentAt()), aDer.begin() + long(e.End()));
}

// The encodings of the elements inside a constructed element given whole
// (aWhole: its tag, length and content); empty when it does not parse.
inline std::vector<TDerBytes> DerParts(const TDerBytes& aWhole) {
  TDerElement outer, e;
  if (!ReadDerElement(aWhole, 0, aWhole.size(), outer)) return {};
  std::vector<TDerBytes> parts;
  for (size_t at = outer.ContentAt(); at < outer.End(); at = e.End()) {
    if (!ReadDerElement(aWhole, at, outer.End(), e)) return {};
    parts.push_back(DerWhole(aWhole, e));
  }
  return parts;
}

// The content of an element given whole; empty when it does not parse.
inline TDerBytes DerContentOf(const TDerBytes& aWhole) {
  TDerElement e;
  return ReadDerElement(aWhole, 0, aWhole.size(), e) ? DerContent(aWhole, e) : TDerBytes();
}

// The elements from the ContentInfo down to the EnvelopedData's SET of
// recipient infos, then (aToAlgorithm) its EncryptedContentInfo and content-
// encryption AlgorithmIdentifier, or its first RecipientInfo; empty when
// the bytes are not DER enveloped data.
inline std::vector<TDerElement> EnvelopePath(const TDerBytes& aEnvelope, bool aToAlgorithm) {
  TDerElement info, explicitContent, enveloped, recipients, e;
  if (!ReadDerElement(aEnvelope, 0, aEnvelope.size(), info) || aEnvelope[0] != 0x30) return {};
  size_t at = info.ContentAt();
  if (!ReadDerElement(aEnvelope, at, info.End(), e)) return {};  // contentType
  if (!ReadDerElement(aEnvelope, e.End(), info.End(), explicitContent) || aEnvelope[e.End()] != 0xA0) return {};
  if (!ReadDerElement(aEnvelope, explicitContent.ContentAt(), explicitContent.End(), enveloped)) return {};
  at = enveloped.ContentAt();
  // version, originatorInfo [0] when there
  if (!ReadDerElement(aEnvelope, at, enveloped.End(), e)) return {};
  at = e.End();
  if (!ReadDerElement(aEnvelope, at, enveloped.End(), e)) return {};
  if (aEnvelope[at] == 0xA0) at = e.End();
  if (!ReadDerElement(aEnvelope, at, enveloped.End(), recipients) || aEnvelope[at] != 0x31) return {};
  if (!aToAlgorithm) {
    TDerElement first;
    if (!ReadDerElement(aEnvelope, recipients.ContentAt(), recipients.End(), first)) return {};
    return {info, explicitContent, enveloped, recipients, first};
  }
  TDerElement encrypted, algorithm;
  at = recipients.End();
  if (!ReadDerElement(aEnvelope, at, enveloped.End(), encrypted) || aEnvelope[at] != 0x30) return {};
  if (!ReadDerElement(aEnvelope, encrypted.ContentAt(), encrypted.End(), e)) return {};  // contentType
  if (!ReadDerElement(aEnvelope, e.End(), encrypted.End(), algorithm) || aEnvelope[e.End()] != 0x30) return {};
  return {info, explicitContent, enveloped, encrypted, algorithm};
}

// The envelope with the last element of aPath replaced by aPart (any
// bytes), the lengths around it written anew.
inline TDerBytes WithPart(const TDerBytes& aEnvelope, const std::vector<TDerElement>& aPath, const TDerBytes& aPart) {
  if (aPath.empty()) return {};
  TDerBytes inner = aPart;
  for (size_t level = aPath.size() - 1; level-- > 0;) {
    const TDerElement& outer = aPath[level];
    const TDerElement& child = aPath[level + 1];
    TDerBytes content(aEnvelope.begin() + long(outer.ContentAt()), aEnvelope.begin() + long(child.At));
    content.insert(content.end(), inner.begin(), inner.end());
    content.insert(content.end(), aEnvelope.begin() + long(child.End()), aEnvelope.begin() + long(outer.End()));
    inner = DerTlv(aEnvelope[outer.At], content);
  }
  inner.insert(inner.end(), aEnvelope.begin() + long(aPath[0].End()), aEnvelope.end());
  return inner;
}

// The content-encryption AlgorithmIdentifier of an envelope (its DER);
// empty when there is none.
inline TDerBytes ContentAlgorithm(const TDerBytes& aEnvelope) {
  const std::vector<TDerElement> path = EnvelopePath(aEnvelope, true);
  return path.empty() ? TDerBytes() : DerWhole(aEnvelope, path.back());
}

// The envelope with its content-encryption AlgorithmIdentifier replaced by
// aAlgorithm (any bytes), the lengths around it written anew; empty when
// the envelope is not DER enveloped data.
inline TDerBytes WithContentAlgorithm(const TDerBytes& aEnvelope, const TDerBytes& aAlgorithm) {
  return WithPart(aEnvelope, EnvelopePath(aEnvelope, true), aAlgorithm);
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
  const TDerBytes oidBytes = DerWhole(aSound, oid), ivBytes = DerWhole(aSound, iv), setBytes = DerWhole(aSound, set),
                  ivValue = DerContent(aSound, iv);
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
      // A set OpenSSL knows that the GOST engine's cipher does not take.
      {"Oscar 1.1 parameter set", withSeq(DerConcat({ivBytes, DerTlv(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x05})}))},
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

// An envelope damaged in one place.
struct TDamagedEnvelope {
  std::string Name;
  TDerBytes Envelope;
  bool WrongLength = false;  // a length inside the key transport, all else sound
};

// An envelope of a cipher with OMAC (Magma or Kuznyechik CTR-ACPKM), whose
// MAC is the value of its only unprotected attribute, the envelope's last
// element, with that MAC altered, and apart with the last byte of its
// content (right before the attributes) altered; empty when the envelope
// ends in no unprotected attributes.
inline std::vector<TDamagedEnvelope> AlteredMacOrContent(const TDerBytes& aEnvelope) {
  const std::vector<TDerElement> path = EnvelopePath(aEnvelope, true);
  if (path.empty()) return {};
  const std::vector<TDerBytes> parts = DerParts(DerWhole(aEnvelope, path[2]));
  if (parts.empty() || parts.back()[0] != 0xA1 || path[2].End() != aEnvelope.size()) return {};
  TDerBytes mac = aEnvelope, content = aEnvelope;
  mac.back() ^= 0x01;
  content[aEnvelope.size() - parts.back().size() - 1] ^= 0x01;
  return {{"MAC altered", mac}, {"content altered", content}};
}

// The envelope (DER) in BER with the indefinite form of length for its
// ContentInfo and the [0] around its EnvelopedData, the rest as it was;
// empty when the bytes are not DER enveloped data.
inline TDerBytes WithIndefiniteLengths(const TDerBytes& aEnvelope) {
  const std::vector<TDerElement> path = EnvelopePath(aEnvelope, true);
  if (path.empty()) return {};
  const TDerElement& info = path[0];
  const TDerElement& explicitContent = path[1];
  TDerBytes out = {0x30, 0x80};
  out.insert(out.end(), aEnvelope.begin() + long(info.ContentAt()), aEnvelope.begin() + long(explicitContent.At));
  out.insert(out.end(), {0xA0, 0x80});
  out.insert(out.end(), aEnvelope.begin() + long(explicitContent.ContentAt()), aEnvelope.begin() + long(explicitContent.End()));
  out.insert(out.end(), {0x00, 0x00, 0x00, 0x00});
  return out;
}

// An envelope of a cipher with OMAC (Magma or Kuznyechik CTR-ACPKM) with
// its content-encryption OID changed to the same cipher without OMAC
// (1.2.643.7.1.1.5.x.2 to 1.2.643.7.1.1.5.x.1), the MAC attribute left in
// place; empty when the envelope's cipher is neither.
inline TDerBytes OmacCipherMadePlain(const TDerBytes& aEnvelope) {
  const std::vector<TDerBytes> algorithm = DerParts(ContentAlgorithm(aEnvelope));
  const TDerBytes omacPrefix = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x05};
  if (algorithm.empty() || algorithm[0].size() != 11 || !std::equal(omacPrefix.begin(), omacPrefix.end(), algorithm[0].begin()) ||
      algorithm[0][10] != 0x02)
    return {};
  TDerBytes plain = algorithm[0];
  plain[10] = 0x01;
  return WithContentAlgorithm(aEnvelope, DerTlv(0x30, DerConcat({plain, algorithm.size() > 1 ? algorithm[1] : TDerBytes()})));
}

// ---- Key transports ----

// The key-encryption OIDs of the GOST key exports (KExp15).
inline const TDerBytes kKuznyechikExportOid = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x07, 0x02, 0x01};
inline const TDerBytes kMagmaExportOid = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01};

// The first recipient of aEnvelope (a KeyTransRecipientInfo whose key-
// encryption algorithm is a GOST one) with its key transport damaged: each
// length inside it wrong (the encrypted key, the MAC, the UKM; the exported
// key and the UKM of the key exports), and forms no key opens (parts
// missing, altered or left over, ephemeral keys that are no key of the
// recipient's curve, unknown parameter sets, another key-encryption
// algorithm). Every length around the damage is written anew. Empty when
// the first recipient is no GOST key transport.
inline std::vector<TDamagedEnvelope> DamagedKeyTransports(const TDerBytes& aEnvelope) {
  const std::vector<TDerElement> path = EnvelopePath(aEnvelope, false);
  if (path.empty() || aEnvelope[path.back().At] != 0x30) return {};
  // KeyTransRecipientInfo: version, rid, keyEncryptionAlgorithm, encryptedKey.
  const std::vector<TDerBytes> ktri = DerParts(DerWhole(aEnvelope, path.back()));
  if (ktri.size() != 4 || ktri[2][0] != 0x30 || ktri[3][0] != 0x04) return {};
  const std::vector<TDerBytes> kea = DerParts(ktri[2]);
  const TDerBytes transportBytes = DerContentOf(ktri[3]);
  const std::vector<TDerBytes> transport = DerParts(transportBytes);
  if (kea.empty() || transport.size() < 2) return {};
  const bool exportForm = kea[0] == kKuznyechikExportOid || kea[0] == kMagmaExportOid;

  std::vector<TDamagedEnvelope> out;
  const auto add = [&](const std::string& aName, const TDerBytes& aKey, bool aWrongLength = false,
                       const TDerBytes& aKea = {}) {
    const TDerBytes info = DerTlv(0x30, DerConcat({ktri[0], ktri[1], aKea.empty() ? ktri[2] : aKea, DerTlv(0x04, aKey)}));
    out.push_back({aName, WithPart(aEnvelope, path, info), aWrongLength});
  };
  const auto resized = [](const TDerBytes& aBytes, size_t aSize) {
    TDerBytes r = aBytes;
    r.resize(aSize, 0x5A);
    return r;
  };
  const auto flipped = [](const TDerBytes& aBytes, size_t aAt) {
    TDerBytes r = aBytes;
    if (aAt < r.size()) r[aAt] ^= 0x01;
    return r;
  };
  const auto octets = [](const TDerBytes& aValue) { return DerTlv(0x04, aValue); };
  const auto seq = [](const std::vector<TDerBytes>& aParts) { return DerTlv(0x30, DerConcat(aParts)); };

  // The ephemeral key, SubjectPublicKeyInfo { algorithm, BIT STRING { 0,
  // OCTET STRING point } }, with its tag (implicit [0] in GOST 28147-89
  // transports), damaged in turn by the caller's maker aWith.
  const auto ephemeralCases = [&](const TDerBytes& aKey, const auto& aWith) {
    const std::vector<TDerBytes> info = DerParts(aKey);
    if (info.size() != 2) return;
    const uint8_t tag = aKey[0];
    const std::vector<TDerBytes> algorithm = DerParts(info[0]);
    const TDerBytes bits = DerContentOf(info[1]);
    const TDerBytes point = DerContentOf(TDerBytes(bits.begin() + 1, bits.end()));
    const auto key = [&](const TDerBytes& aAlgorithm, const TDerBytes& aPoint) {
      return DerTlv(tag, DerConcat({aAlgorithm, DerTlv(0x03, DerConcat({{0x00}, octets(aPoint)}))}));
    };
    const TDerBytes unknownSet = DerTlv(0x06, {0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x7F});
    std::vector<TDerBytes> params = algorithm.size() == 2 ? DerParts(algorithm[1]) : std::vector<TDerBytes>();
    if (!params.empty()) params[0] = unknownSet;
    aWith("ephemeral point zero", key(info[0], TDerBytes(point.size(), 0)));
    aWith("ephemeral point off the curve", key(info[0], flipped(point, 3)));
    aWith("ephemeral point of half its size", key(info[0], resized(point, point.size() / 2)));
    aWith("ephemeral key of an unknown parameter set", key(seq({algorithm[0], seq(params)}), point));
    aWith("ephemeral key without parameters", key(seq({algorithm[0]}), point));
    aWith("ephemeral key an RSA key",
          key(seq({DerTlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), {0x05, 0x00}}), point));
  };

  add("empty key transport", {});
  add("key transport not DER", {0x01, 0x02, 0x03, 'n', 'o', 't', ' ', 'D', 'E', 'R'});
  add("unknown key-encryption algorithm", transportBytes, false,
      seq({DerTlv(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x7F})}));
  add("key transport and more after it", DerConcat({transportBytes, {0x05, 0x00}}));
  // The transport's length written in four bytes, three of them zero.
  const TDerBytes transportContent = DerContentOf(transportBytes);
  const size_t n = transportContent.size();
  add("key transport not DER: its length padded",
      DerConcat({{0x30, 0x84, 0x00, 0x00, uint8_t(n >> 8), uint8_t(n)}, transportContent}));

  if (!exportForm) {
    // GostR3410-KeyTransport: SEQUENCE { SEQUENCE { encrypted key (32), MAC
    // (4) }, [0] { key-wrap set OID, [0] ephemeral key, UKM (8) } }.
    const std::vector<TDerBytes> keyInfo = DerParts(transport[0]);
    const std::vector<TDerBytes> agreement = DerParts(transport[1]);
    if (keyInfo.size() != 2 || agreement.size() != 3) return {};
    const TDerBytes encrypted = DerContentOf(keyInfo[0]), mac = DerContentOf(keyInfo[1]),
                    ukm = DerContentOf(agreement[2]);
    const auto make = [&](const TDerBytes& aEncrypted, const TDerBytes& aMac, const TDerBytes& aSet,
                          const TDerBytes& aEphemeral, const TDerBytes& aUkm) {
      return seq({seq({octets(aEncrypted), octets(aMac)}), DerTlv(0xA0, DerConcat({aSet, aEphemeral, octets(aUkm)}))});
    };
    const auto with = [&](const TDerBytes& aEncrypted, const TDerBytes& aMac, const TDerBytes& aUkm) {
      return make(aEncrypted, aMac, agreement[0], agreement[1], aUkm);
    };
    for (const size_t n : {size_t(0), size_t(31), size_t(33)})
      add("encrypted key of " + std::to_string(n) + " bytes", with(resized(encrypted, n), mac, ukm), true);
    for (const size_t n : {size_t(3), size_t(5)})
      add("MAC of " + std::to_string(n) + " bytes", with(encrypted, resized(mac, n), ukm), true);
    for (const size_t n : {size_t(0), size_t(7), size_t(9)})
      add("UKM of " + std::to_string(n) + " bytes", with(encrypted, mac, resized(ukm, n)), true);
    add("key agreement missing", seq({transport[0]}));
    add("encrypted key and MAC missing", seq({transport[1]}));
    add("ephemeral key missing", seq({transport[0], DerTlv(0xA0, DerConcat({agreement[0], agreement[2]}))}));
    add("encrypted key altered", with(flipped(encrypted, 0), mac, ukm));
    add("MAC altered", with(encrypted, flipped(mac, 0), ukm));
    add("UKM altered", with(encrypted, mac, flipped(ukm, 0)));
    add("unknown key-wrap parameter set",
        make(encrypted, mac, DerTlv(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x7F}), agreement[1], ukm));
    add("key-wrap parameter set an OCTET STRING", make(encrypted, mac, octets(DerContentOf(agreement[0])),
                                                       agreement[1], ukm));
    add("Kuznyechik key export for a GOST 28147-89 transport", transportBytes, false, seq({kKuznyechikExportOid}));
    ephemeralCases(agreement[1], [&](const std::string& aName, const TDerBytes& aKey) {
      add(aName, make(encrypted, mac, agreement[0], aKey, ukm));
    });
  } else {
    // SEQUENCE { exported key and MAC, ephemeral key, UKM (32) }.
    if (transport.size() != 3) return {};
    const TDerBytes exported = DerContentOf(transport[0]), ukm = DerContentOf(transport[2]);
    const auto with = [&](const TDerBytes& aExported, const TDerBytes& aEphemeral, const TDerBytes* aUkm) {
      return aUkm ? seq({octets(aExported), aEphemeral, octets(*aUkm)}) : seq({octets(aExported), aEphemeral});
    };
    for (const size_t n : {exported.size() - 1, exported.size() + 1})
      add("exported key of " + std::to_string(n) + " bytes", with(resized(exported, n), transport[1], &ukm), true);
    for (const size_t n : {size_t(0), size_t(31), size_t(33)}) {
      const TDerBytes u = resized(ukm, n);
      add("UKM of " + std::to_string(n) + " bytes", with(exported, transport[1], &u), true);
    }
    add("UKM missing", with(exported, transport[1], nullptr), true);
    add("exported key altered", with(flipped(exported, 0), transport[1], &ukm));
    add("exported MAC altered", with(flipped(exported, exported.size() - 1), transport[1], &ukm));
    const TDerBytes alteredUkm = flipped(ukm, 0);
    add("UKM altered", with(exported, transport[1], &alteredUkm));
    add("ephemeral key missing", seq({transport[0], transport[2]}));
    add("the other cipher's key export", transportBytes, false,
        seq({kea[0] == kKuznyechikExportOid ? kMagmaExportOid : kKuznyechikExportOid}));
    add("GOST R 34.10-2012 key transport for a key export", transportBytes, false,
        seq({DerTlv(0x06, {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01})}));
    ephemeralCases(transport[1], [&](const std::string& aName, const TDerBytes& aKey) {
      add(aName, with(exported, aKey, &ukm));
    });
  }
  return out;
}

// ---- Key agreements ----

// What a key agreement (KeyAgreeRecipientInfo) addressed to an envelope's
// first recipient is made of: the path down to the SET of recipient infos,
// the SET's content, the recipient's identifier (IssuerAndSerialNumber)
// and, as the originator's key, the recipient's ephemeral key (the second
// part of a key export's transport, in the key agreement of a GOST
// 28147-89 transport otherwise).
struct TKeyAgreementParts {
  std::vector<TDerElement> ToRecipients;
  TDerBytes Recipients;
  TDerBytes Rid;
  TDerBytes OriginatorKey;  // [0] { [1] { algorithm, BIT STRING } }
};

// False when the first recipient of aEnvelope is no GOST key transport.
inline bool KeyAgreementParts(const TDerBytes& aEnvelope, TKeyAgreementParts& aOut) {
  const std::vector<TDerElement> path = EnvelopePath(aEnvelope, false);
  if (path.empty()) return false;
  const std::vector<TDerBytes> ktri = DerParts(DerWhole(aEnvelope, path.back()));
  if (ktri.size() != 4) return false;
  const std::vector<TDerBytes> transport = DerParts(DerContentOf(ktri[3]));
  if (transport.size() < 2) return false;
  const std::vector<TDerBytes> agreement = DerParts(transport[1]);
  const TDerBytes ephemeral = transport[1][0] == 0x30 ? transport[1] : agreement.size() == 3 ? agreement[1] : TDerBytes();
  if (ephemeral.empty()) return false;
  aOut.ToRecipients.assign(path.begin(), path.end() - 1);
  aOut.Recipients = DerContent(aEnvelope, path[3]);
  aOut.Rid = ktri[1];
  aOut.OriginatorKey = DerTlv(0xA0, DerTlv(0xA1, DerContentOf(ephemeral)));
  return true;
}

// A KeyAgreeRecipientInfo ([1]): version 3, aOriginator, the UKM aUkm as [1]
// { OCTET STRING } (nil: none), the key-encryption algorithm aAlgorithm and
// one encrypted key of aKey bytes for the recipient aRid.
inline TDerBytes KeyAgreement(const TDerBytes& aOriginator, const TDerBytes* aUkm, const TDerBytes& aAlgorithm,
                              const TDerBytes& aRid, size_t aKey) {
  return DerTlv(0xA1, DerConcat({{0x02, 0x01, 0x03}, aOriginator, aUkm ? DerTlv(0xA1, DerTlv(0x04, *aUkm)) : TDerBytes(),
                                 aAlgorithm, DerTlv(0x30, DerTlv(0x30, DerConcat({aRid, DerTlv(0x04, TDerBytes(aKey, 0x11))})))}));
}

// The key-encryption algorithms of the GOST key exports as a key agreement
// names them: the export's OID with the GOST R 34.10-2012 (256 bits)
// agreement's OID as its parameters.
inline TDerBytes KeyExportAgreementAlgorithm(const TDerBytes& aExportOid) {
  return DerTlv(0x30, DerConcat({aExportOid, DerTlv(0x30, DerTlv(0x06, {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x06, 0x01}))}));
}

// aEnvelope with a key agreement (KeyAgreeRecipientInfo) addressed to its
// first recipient put before it, in forms libcrypto hands to the GOST
// engine with a GOST key and the engine reads unchecked: key-encryption
// parameters missing, the UKM missing or short, an originator that is no
// key, encrypted keys of another size. The originator's key is the first
// recipient's ephemeral key. Empty when the first recipient is no GOST key
// transport.
inline std::vector<TDamagedEnvelope> DamagedKeyAgreements(const TDerBytes& aEnvelope) {
  TKeyAgreementParts parts;
  if (!KeyAgreementParts(aEnvelope, parts)) return {};
  const TDerBytes ecdhOid = DerTlv(0x06, {0x2B, 0x81, 0x04, 0x01, 0x0B, 0x01});
  const auto kari = [&](const TDerBytes& aOriginator, const TDerBytes* aUkm, const TDerBytes& aAlgorithm, size_t aKey) {
    return KeyAgreement(aOriginator, aUkm, aAlgorithm, parts.Rid, aKey);
  };
  const TDerBytes ukm32(32, 0x22), ukm8(8, 0x22);
  const TDerBytes kuznyechik = KeyExportAgreementAlgorithm(kKuznyechikExportOid);
  const auto before = [&](const std::string& aName, const TDerBytes& aInfo) {
    return TDamagedEnvelope{aName, WithPart(aEnvelope, parts.ToRecipients, DerTlv(0x31, DerConcat({aInfo, parts.Recipients})))};
  };
  return {
      before("key agreement without key-encryption parameters",
             kari(parts.OriginatorKey, &ukm32, DerTlv(0x30, kKuznyechikExportOid), 48)),
      before("key agreement of ECDH without key-encryption parameters", kari(parts.OriginatorKey, &ukm32, DerTlv(0x30, ecdhOid), 40)),
      before("key agreement without UKM", kari(parts.OriginatorKey, nullptr, kuznyechik, 48)),
      before("key agreement with a UKM of 8 bytes", kari(parts.OriginatorKey, &ukm8, kuznyechik, 48)),
      before("key agreement whose originator is no key", kari(DerTlv(0xA0, parts.Rid), &ukm32, kuznyechik, 48)),
      before("key agreement with a key of 47 bytes", kari(parts.OriginatorKey, &ukm32, kuznyechik, 47)),
  };
}

// An envelope with a key agreement of sound form.
struct TKeyAgreementEnvelope {
  std::string Name;
  TDerBytes Envelope;
  bool Alone = false;  // the agreement is the envelope's only recipient
};

// aEnvelope with a key agreement addressed to its first recipient in each
// form of the GOST key exports, sound as far as its form goes (version 3,
// the originator's GOST public key, a UKM of 32 bytes, the export's key
// encryption with its parameters, an encrypted key of 48 bytes for
// Kuznyechik and 40 for Magma), put before the recipients, and alone in
// their place. The originator's key is the ephemeral key of aOriginator's
// first recipient (a key of another curve than the recipient's is one the
// GOST engine derives nothing with). Empty when the first recipient of
// either envelope is no GOST key transport.
inline std::vector<TKeyAgreementEnvelope> KeyAgreementEnvelopes(const TDerBytes& aEnvelope,
                                                                const TDerBytes& aOriginator) {
  TKeyAgreementParts parts, originator;
  if (!KeyAgreementParts(aEnvelope, parts) || !KeyAgreementParts(aOriginator, originator)) return {};
  const TDerBytes ukm(32, 0x22);
  struct TExport {
    const char* Name;
    const TDerBytes& Oid;
    size_t Key;
  };
  std::vector<TKeyAgreementEnvelope> out;
  for (const TExport& x : {TExport{"Kuznyechik", kKuznyechikExportOid, 48}, TExport{"Magma", kMagmaExportOid, 40}}) {
    const TDerBytes kari =
        KeyAgreement(originator.OriginatorKey, &ukm, KeyExportAgreementAlgorithm(x.Oid), parts.Rid, x.Key);
    out.push_back({std::string(x.Name) + " key agreement first",
                   WithPart(aEnvelope, parts.ToRecipients, DerTlv(0x31, DerConcat({kari, parts.Recipients}))), false});
    out.push_back({std::string(x.Name) + " key agreement alone", WithPart(aEnvelope, parts.ToRecipients, DerTlv(0x31, kari)),
                   true});
  }
  return out;
}

// Both of the above: aEnvelope's first recipient damaged in each way;
// empty when it is no GOST key transport.
inline std::vector<TDamagedEnvelope> DamagedRecipients(const TDerBytes& aEnvelope) {
  std::vector<TDamagedEnvelope> damaged = DamagedKeyTransports(aEnvelope);
  if (damaged.empty()) return {};
  for (TDamagedEnvelope& d : DamagedKeyAgreements(aEnvelope)) damaged.push_back(std::move(d));
  return damaged;
}

// Opens each damaged envelope, a copy in a buffer of its size, with
// aOpen(buffer, &size) in child processes (as few as crashes allow, see
// AnswersInChildren): "answer N" with aOpen's result, or what ended the
// child; the answer is -1 when an envelope refused changed its buffer or
// size.
template <class F>
std::vector<std::string> OpenInChildren(const std::vector<TDamagedEnvelope>& aEnvelopes, F aOpen) {
  return AnswersInChildren(aEnvelopes.size(), [&](size_t i) -> int32_t {
    const TDerBytes& env = aEnvelopes[i].Envelope;
    TDerBytes buf = env;
    int32_t size = int32_t(buf.size());
    const int32_t r = aOpen(buf.data(), &size);
    return r != 0 && (buf != env || size != int32_t(env.size())) ? -1 : r;
  });
}

}  // namespace cxtest
