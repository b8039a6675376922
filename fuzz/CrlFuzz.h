// The CRL files of IncludeCRL, read by an engine and its stand-in: each
// input is written as a file and included (the engine moves it into its CRL
// folder and reads it), then a signature of the fixture user is verified,
// which looks the CRL up. The CRL folder is emptied after each input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "SignatureFuzz.h"

namespace fuzz {

// The engine's CRL folder (set by aPoint) and a detached signature of
// kSignedText by the fixture user, made once.
struct TCrlSetup {
  std::string Dir;
  std::vector<uint8_t> Signature;
};

template <class TEngine, class TPoint>
const TCrlSetup& CrlSetup(TEngine& e, TPoint aPoint) {
  static const TCrlSetup setup = [&] {
    TCrlSetup s{ScratchFolder("crl"), {}};
    aPoint(s.Dir);
    std::vector<uint8_t> text(kSignedText.begin(), kSignedText.end());
    s.Signature.resize(size_t(e.GetMaxSignatureLength()));
    int32_t n = int32_t(s.Signature.size());
    FUZZ_CHECK(e.SignData(text.data(), int32_t(text.size()), s.Signature.data(), n, nullptr) == 0);
    s.Signature.resize(size_t(n));
    return s;
  }();
  return setup;
}

template <class TEngine>
void IncludeCrlOf(TEngine& e, const TCrlSetup& aSetup, const uint8_t* aData, size_t aSize) {
  static const std::string file = ScratchFile("input.crl");
  WriteScratch(file, std::string_view(reinterpret_cast<const char*>(aData), aSize));
  Trace("IncludeCRL", e.IncludeCRL(U16(file).c_str()));
  std::vector<uint8_t> sig = aSetup.Signature;
  VerifySignatureOf(e, sig);
  ::unlink(file.c_str());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(aSetup.Dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace fuzz
