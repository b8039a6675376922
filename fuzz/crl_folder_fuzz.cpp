// What the CRL folder reader (CrlFolder.h) takes from the bytes of a file
// of the folder: every CRL it gives reads as a CRL, each once, and is the
// bytes of the file or of a PEM block in it; a CRL whose beginning shows
// an issuer that cannot be read shows a Name. Never crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "CrlFacts.h"
#include "CrlFolder.h"
#include "DerReader.h"
#include "FuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const cx::TCrlFileContent content = cx::ReadCrlFileContent(bytes);
  for (size_t i = 0; i < content.Crls.size(); ++i) {
    cx::TCrlFacts facts;
    FUZZ_CHECK(cx::ReadCrlFacts(content.Crls[i].data(), content.Crls[i].size(), facts));
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(content.Crls[j] != content.Crls[i]);
  }
  for (const std::string& issuer : content.Unreadable) {
    cx::TDerElement name;
    FUZZ_CHECK(issuer.empty() || (cx::ReadDerElement(reinterpret_cast<const uint8_t*>(issuer.data()), 0,
                                                     issuer.size(), name, cx::TDerLengths::Definite) &&
                                  name.Tag == 0x30 && name.End() == issuer.size()));
  }
  std::string issuer;
  cx::CrlPrefixIssuer(bytes, issuer);
  return 0;
}
