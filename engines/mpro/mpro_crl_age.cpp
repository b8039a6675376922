/*
 * Reads a CRL's facts from DER or PEM bytes; ReadCrlAge goes through ReadCrlFileFacts and keeps
 * only the age.
 */
#include "mpro_crl_age.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace mpro {

bool ReadCrlFileFacts(std::string_view aBytes, cx::TCrlFacts& aFacts) {
  std::vector<uint8_t> der;
  // The facts are read only if ReadOneCrl first yields the DER, through the short-circuit &&.
  return cx::ReadOneCrl(aBytes, der) && cx::ReadCrlFacts(der.data(), der.size(), aFacts);
}

bool ReadCrlAge(std::string_view aBytes, cx::TCrlAge& aAge) {
  cx::TCrlFacts facts;
  // On false aAge is left as it was.
  if (!ReadCrlFileFacts(aBytes, facts)) return false;
  aAge = std::move(facts.Age);
  return true;
}

}  // namespace mpro
