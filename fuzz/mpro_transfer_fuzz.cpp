// Message-PRO engine transfer reader (fuzz::ReadSignedTransfer).
#include <cstdint>
#include <vector>

#include "MproFixture.h"
#include "TransferFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs shorter than 2 bytes or longer than 40000 are skipped; the callback passed below leaves
  // the text buffer untouched.
  if (size < 2 || size > 40000) return 0;
  fuzz::ReadSignedTransfer(fuzz::MproEngine(), data, size, [](std::vector<char>&) {});
  return 0;
}
