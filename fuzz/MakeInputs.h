// Helpers of fuzz_make_inputs (make_inputs*.cpp): seed files written into
// fuzz/seeds/<target>/.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzPaths.h"

namespace inputs {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline const std::string kSource = CX_FUZZ_SOURCE_DIR;

inline void Check(bool ok, const char* what, int32_t code = 0) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_make_inputs: %s failed (%d)\n", what, code);
  std::exit(1);
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One seed file: fuzz/seeds/<target>/<name>.
inline void Seed(const char* target, const std::string& name, const Bytes& bytes) {
  const std::string dir = kSource + "/seeds/" + target;
  fs::create_directories(dir);
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline void Seed(const char* target, const std::string& name, const std::string& text) {
  Seed(target, name, Bytes(text.begin(), text.end()));
}
inline Bytes WithSelector(uint8_t aSelector, const Bytes& b) {
  Bytes r{aSelector};
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

inline const std::string kData = "Payment order No 1, 100.00 RUB";

// The block inside a transfer text: Base64 decoded, the signature removed
// by the engine that reads it (RemoveSignature).
template <class Engine>
Bytes TransferBlock(Engine& e, const std::string& aText);

void SslSeeds();
void CcomKeySet();
void CcomSeeds();
void CapiSeeds();
void MproSeeds();
void TokenKeySet();
void TokenSeeds();

}  // namespace inputs

#include "MIMECODE.h"

namespace inputs {

template <class Engine>
Bytes TransferBlock(Engine& e, const std::string& aText) {
  uint8_t* decoded = nullptr;
  int32_t length = 0;
  TryDecodeBuffer(aText.data(), int32_t(aText.size()), decoded, length);
  Check(decoded != nullptr && length > 0, "transfer text decoding");
  Bytes block(decoded, decoded + length);
  std::free(decoded);
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, 0);
  int32_t size = length;
  const int32_t r = e.RemoveSignature(block.data(), size, uid.data());
  Check(r == 0, "RemoveSignature of a transfer", r);
  block.resize(size_t(size));
  return block;
}

}  // namespace inputs
