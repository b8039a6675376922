// The signature readers every engine has, each run on the bytes of an input
// (exactly those bytes on the heap: a read past them is caught) with the
// checks that it never crashes, never writes past the caller's buffers, and
// that an accepted signature names a UID that fits its room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzUtil.h"

namespace fuzz {

// The text the detached signatures are checked against.
inline const std::string kSignedText = "Payment order No 1, 100.00 RUB";

inline void CheckUID(const std::vector<char16_t>& aUID) {
  FUZZ_CHECK(std::char_traits<char16_t>::length(aUID.data()) < aUID.size());
}

// aSigned as data with its attached signature, removed in place.
template <class TEngine>
void RemoveSignatureOf(TEngine& e, std::vector<uint8_t>& aSigned) {
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  int32_t length = int32_t(aSigned.size());
  if (Trace("RemoveSignature", e.RemoveSignature(aSigned.data(), length, uid.data())) == 0) {
    FUZZ_CHECK(length >= 0 && size_t(length) < aSigned.size());
    CheckUID(uid);
  }
}

// aSignature as a detached signature of kSignedText (VerifyData).
template <class TEngine>
void VerifySignatureOf(TEngine& e, std::vector<uint8_t>& aSignature) {
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  std::vector<uint8_t> text(kSignedText.begin(), kSignedText.end());
  if (Trace("VerifyData", e.VerifyData(text.data(), int32_t(text.size()), aSignature.data(),
                                       int32_t(aSignature.size()), uid.data())) == 0)
    CheckUID(uid);
}

// The same without the certificate's validity checks
// (VerifySignWOCheckValidity).
template <class TEngine>
void VerifySignatureWithoutValidityOf(TEngine& e, std::vector<uint8_t>& aSignature) {
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  std::vector<uint8_t> text(kSignedText.begin(), kSignedText.end());
  if (Trace("VerifySignWOCheckValidity",
            e.VerifySignWOCheckValidity(text.data(), int32_t(text.size()), aSignature.data(),
                                        int32_t(aSignature.size()), uid.data())) == 0)
    CheckUID(uid);
}

// The pure signature of aBytes in both output forms, into aRoom bytes.
template <class TEngine>
void PureSignOf(TEngine& e, const uint8_t* aBytes, size_t aSize, size_t aRoom) {
  std::vector<uint8_t> pure(aRoom);
  for (int32_t outType : {0, 1}) {
    int32_t pureLength = int32_t(pure.size());
    std::vector<uint8_t> in(aBytes, aBytes + aSize);
    if (Trace("GetPureSign", e.GetPureSign(in.data(), uint32_t(aSize), outType, pure.data(), pureLength)) == 0)
      FUZZ_CHECK(pureLength >= 0 && size_t(pureLength) <= pure.size());
  }
}

// A signature target's input: its first byte chooses whether the rest is a
// detached signature of kSignedText (VerifyData, VerifySignWOCheckValidity)
// or data with its attached signature (RemoveSignature); GetPureSign reads
// the rest too, into aPureRoom bytes.
template <class TEngine>
void ReadSignatureInput(TEngine& e, const uint8_t* aData, size_t aSize, size_t aPureRoom) {
  std::vector<uint8_t> sig(aData + 1, aData + aSize);
  if (aData[0] & 1) {
    RemoveSignatureOf(e, sig);
  } else {
    VerifySignatureOf(e, sig);
    VerifySignatureWithoutValidityOf(e, sig);
  }
  PureSignOf(e, aData + 1, aSize - 1, aPureRoom);
}

}  // namespace fuzz
