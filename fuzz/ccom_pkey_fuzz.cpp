// Crypto-COM public-key buffer reader: a buffer the reader accepts is
// written back byte for byte from its fields; its report (with the check
// of its self-signature by the library) never crashes and never writes past
// the caller's buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CcomFixture.h"
#include "ccm3x_h.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  ccom::TCryptoCom3xEngine& e = fuzz::CcomEngine();
  std::vector<uint8_t> buf(data, data + size);
  ccom::TCCom3x_CashNode node;
  if (ccom::TCCom3x_DLL::InitCashNodeByBuffer(buf.data(), int64_t(size), node) == 0) {
    std::vector<uint8_t> again(ccom::kPKeyBufferMax);
    int32_t length = int32_t(again.size());
    FUZZ_CHECK(ccom::TCCom3x_DLL::GetPKeyBufferByNode(node, again.data(), length) == 0);
    FUZZ_CHECK(size_t(length) == size && std::memcmp(again.data(), data, size) == 0);
  }
  std::vector<uint8_t> report(4096);
  int32_t length = int32_t(report.size());
  if (fuzz::Trace("ExportKeyReportByBuffer", e.ExportKeyReportByBuffer(0, buf.data(), int32_t(size), report.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= report.size());
  return 0;
}
