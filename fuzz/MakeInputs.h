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

void SslSeeds();
void CcomKeySet();
void CcomSeeds();

}  // namespace inputs
