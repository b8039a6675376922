// Just enough DER reading for the tests to take a certificate's serial
// number and subject as the token template wants them (the engine itself
// reads no ASN.1).
#pragma once

#include <cstdint>
#include <vector>

namespace tokentest {

struct TTlv {
  size_t Start = 0, Body = 0, End = 0;  // whole element [Start, End), body from Body
  uint8_t Tag = 0;
};

inline bool ReadTlv(const std::vector<uint8_t>& d, size_t at, TTlv& t) {
  if (at + 2 > d.size()) return false;
  t.Start = at;
  t.Tag = d[at];
  size_t p = at + 1;
  size_t len = d[p++];
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || p + n > d.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | d[p++];
  }
  if (p + len > d.size()) return false;
  t.Body = p;
  t.End = p + len;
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
