// A tiny PKCS#11 module for the token-serial tests: one slot whose token
// serial, return values and presence come from environment settings read at
// each call, and a log of the calls.
//   CX_TEST_P11_SERIAL    the 16-character serial field (blank-padded)
//   CX_TEST_P11_TOKEN_RV  return value of C_GetTokenInfo (default 0)
//   CX_TEST_P11_SLOT_RV   return value of C_GetSlotInfo (default 0)
//   CX_TEST_P11_INIT_RV   return value of C_Initialize (default 0)
//   CX_TEST_P11_LOG       file that receives one line per call
// Built once complete and once without C_GetSlotInfo (CX_MOCK_NO_SLOTINFO).
#include <p11-kit-1/p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

CK_RV EnvRv(const char* name) {
  const char* v = std::getenv(name);
  return v ? static_cast<CK_RV>(std::strtoul(v, nullptr, 0)) : CKR_OK;
}

void Note(const std::string& line) {
  const char* path = std::getenv("CX_TEST_P11_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Pad(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_Initialize(CK_VOID_PTR) {
  Note("C_Initialize");
  return EnvRv("CX_TEST_P11_INIT_RV");
}

__attribute__((visibility("default"))) CK_RV C_Finalize(CK_VOID_PTR) {
  Note("C_Finalize");
  return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list,
                                                           CK_ULONG_PTR count) {
  Note("C_GetSlotList");
  if (list && *count >= 1) list[0] = 5;
  *count = 1;
  return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV C_GetTokenInfo(CK_SLOT_ID slot,
                                                            CK_TOKEN_INFO_PTR info) {
  Note("C_GetTokenInfo " + std::to_string(slot));
  CK_RV rv = EnvRv("CX_TEST_P11_TOKEN_RV");
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, "Mock token");
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Cx Test");
  const char* serial = std::getenv("CX_TEST_P11_SERIAL");
  Pad(info->serialNumber, sizeof info->serialNumber, serial ? serial : "");
  return CKR_OK;
}

#ifndef CX_MOCK_NO_SLOTINFO
__attribute__((visibility("default"))) CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  Note("C_GetSlotInfo " + std::to_string(slot));
  CK_RV rv = EnvRv("CX_TEST_P11_SLOT_RV");
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, "Mock Reader 1");
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Cx Test");
  info->flags = CKF_HW_SLOT |
                (EnvRv("CX_TEST_P11_TOKEN_RV") == CKR_TOKEN_NOT_PRESENT ? 0 : CKF_TOKEN_PRESENT);
  return CKR_OK;
}
#endif
}
