// Crypto-COM public-key buffer reader: a buffer the reader accepts is
// written back from its fields as one it reads into the same UID, subject
// and key (the writer gives the head its subject line and the signature
// its full length); its report, with the check of its self-signature by
// the library, never crashes and never writes past the caller's buffer.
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
    FUZZ_CHECK(length > 0 && size_t(length) <= again.size());
    again.resize(size_t(length));
    ccom::TCCom3x_CashNode back;
    FUZZ_CHECK(ccom::TCCom3x_DLL::InitCashNodeByBuffer(again.data(), length, back) == 0);
    FUZZ_CHECK(back.UID == node.UID && back.Subject == node.Subject &&
               back.GostType == node.GostType && back.PKeysSize == node.PKeysSize &&
               std::memcmp(back.PKeysBody, node.PKeysBody, size_t(node.PKeysSize)) == 0);
  }
  std::vector<uint8_t> report(4096);
  int32_t length = int32_t(report.size());
  if (fuzz::Trace("ExportKeyReportByBuffer", e.ExportKeyReportByBuffer(0, buf.data(), int32_t(size),
                                                                       report.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= report.size());
  return 0;
}
