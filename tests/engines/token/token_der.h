// Just enough DER reading for the tests to take a certificate's serial
// number and subject as the token template wants them (the engine itself
// reads no ASN.1).
#pragma once

#include <cstdint>
#include <vector>

#include "DerReader.h"

namespace tokentest {

struct TTlv {
  size_t Start = 0, Body = 0, End = 0;  // whole element [Start, End), body from Body
  uint8_t Tag = 0;
};

// The element at `at` (definite lengths), within the bytes of d.
inline bool ReadTlv(const std::vector<uint8_t>& d, size_t at, TTlv& t) {
  cx::TDerElement e;
  if (!cx::ReadDerElement(d.data(), at, d.size(), e, cx::TDerLengths::Definite)) return false;
  t.Start = e.At;
  t.Tag = e.Tag;
  t.Body = e.ContentAt();
  t.End = e.End();
  return true;
}

// Serial number (DER INTEGER) and subject (DER Name) of a certificate.
inline bool SerialAndSubject(const std::vector<uint8_t>& cert, std::vector<uint8_t>& serial,
                             std::vector<uint8_t>& subject) {
  TTlv c, tbs, e;
  if (!ReadTlv(cert, 0, c) || !ReadTlv(cert, c.Body, tbs)) return false;
  size_t at = tbs.Body;
  if (!ReadTlv(cert, at, e)) return false;
  if (e.Tag == 0xA0) {  // version
    at = e.End;
    if (!ReadTlv(cert, at, e)) return false;
  }
  serial.assign(cert.begin() + long(e.Start), cert.begin() + long(e.End));
  for (int skip = 0; skip < 3; ++skip) {  // signature, issuer, validity
    at = e.End;
    if (!ReadTlv(cert, at, e)) return false;
  }
  at = e.End;
  if (!ReadTlv(cert, at, e)) return false;
  subject.assign(cert.begin() + long(e.Start), cert.begin() + long(e.End));
  return true;
}

}  // namespace tokentest
