// The CRL a delivered file holds, as IncludeCRL stores it in the CRL folder:
// the DER of the CRL it judged, whatever form the file had.
#pragma once

#include <cstdint>
#include <string>

#include "../../framework/DerReader.h"
#include "crl_counting_kinds.h"

namespace cxtest {

// The DER of the CRL of a delivered file's text: its first PEM block's, or
// its leading DER element (white space or copies after it left out); the
// text itself when it is neither.
inline std::string CrlDerOf(const std::string& aText) {
  if (aText.find("-----BEGIN ") != std::string::npos) return crlcount::PemToDer(aText);
  cx::TDerElement whole;
  const auto* bytes = reinterpret_cast<const uint8_t*>(aText.data());
  if (!aText.empty() && bytes[0] == 0x30 &&
      cx::ReadDerElement(bytes, 0, aText.size(), whole, cx::TDerLengths::Definite))
    return aText.substr(0, whole.End());
  return aText;
}

}  // namespace cxtest
