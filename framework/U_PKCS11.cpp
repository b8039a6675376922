// Token serial through the PKCS#11 interface (version 2 signatures).
#include "U_PKCS11.h"

#include <string_view>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include "Cryp_dll.h"
#include "DbugIntf.h"
#include "RWSyncs.h"
#include "platform/platform.h"

const char16_t PKCS11LibraryName[] = u"eTPKCS11.dll";

namespace {

#define TOKEN_SERIAL_ENTRIES(X)                                                        \
  X(C_Initialize, CK_RV, (CK_VOID_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)           \
  X(C_Finalize, CK_RV, (CK_VOID_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)             \
  X(C_GetTokenInfo, CK_RV, (CK_SLOT_ID, CK_TOKEN_INFO_PTR), CX_REQUIRED, CX_NO_ALSO,   \
    CX_NO_SHIM)                                                                        \
  X(C_GetSlotList, CK_RV, (CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR), CX_REQUIRED,       \
    CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(C_GetSlotInfo, CK_RV, (CK_SLOT_ID, CK_SLOT_INFO_PTR), CX_REQUIRED, CX_NO_ALSO,     \
    CX_NO_SHIM)
CX_DECLARE_BINDING(TTokenEntries, TOKEN_SERIAL_ENTRIES);

struct TokenBinding {
  plat::HMODULE module = nullptr;
  TTokenEntries entries;
  bool complete = false;

  bool Usable() const { return module && complete; }
};

// The binding is shared by the steps of one query. Queries are serialised:
// one query must not free the library while another one is calling it.
// An engine lock: the lines a query logs reach the host once it is released.
TEngineMutex gQueryLock;
TokenBinding gToken;

void Unbind() {
  if (gToken.module) plat::FreeLibrary(gToken.module);
  gToken = TokenBinding{};
}

// A blank-padded PKCS#11 text field without its surrounding blanks (and
// control characters, which some libraries leave in place of blanks).
std::string TrimField(const CK_UTF8CHAR* field, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(field), size);
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string NormalisedSerial(const CK_TOKEN_INFO& info) {
  std::string s = TrimField(info.serialNumber, sizeof info.serialNumber);
  size_t zeros = s.find_first_not_of('0');
  return zeros == std::string::npos ? std::string() : s.substr(zeros);
}

CK_SLOT_ID ToSlotId(int32_t slot) {
  return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(slot));
}

int32_t ToResult(CK_RV rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

void Log(const std::string& ansiText) { SendDebugMessage(plat::AnsiToUtf16(ansiText)); }

int32_t SerialFromBoundLibrary(int32_t slot, std::string& serial) {
  if (!gToken.Usable()) return -1;
  CK_TOKEN_INFO info{};
  int32_t r = ToResult(gToken.entries.FC_GetTokenInfo(ToSlotId(slot), &info));
  if (r == 0) {
    serial = NormalisedSerial(info);
    return 0;
  }
  Log("GetSerialBySlot - C_GetTokenInfo(" + std::to_string(slot) + ") Error=" +
      std::to_string(r));
  CK_SLOT_INFO slotInfo{};
  int32_t e = ToResult(gToken.entries.FC_GetSlotInfo(ToSlotId(slot), &slotInfo));
  if (e != 0) {
    Log("GetSerialBySlot - C_GetSlotInfo(" + std::to_string(slot) + ") Error=" +
        std::to_string(e));
  } else {
    std::string description =
        "Slot description: " + TrimField(slotInfo.slotDescription, sizeof slotInfo.slotDescription) +
        " Manufacturer: " + TrimField(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID);
    bool present = (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
    Log("GetSerialBySlot - C_GetSlotInfo(" + std::to_string(slot) + "): " + description +
        " TokenPresent:" + (present ? "True" : "False"));
  }
  return r;
}

}  // namespace

int32_t GetSerialBySlot(int32_t slot, std::string& serial) {
  TEngineGuard<TEngineMutex> guard(gQueryLock);
  return SerialFromBoundLibrary(slot, serial);
}

int32_t GetTokenSerialBySlot(int32_t slot, std::string& serial) {
  TEngineGuard<TEngineMutex> guard(gQueryLock);
  serial.clear();
  Unbind();
  gToken.module = plat::LoadLibrary(PKCS11LibraryName);
  // Loaded directly by name and bound without the binding's own log lines:
  // this reader writes its own.
  if (gToken.module)
    gToken.complete =
        BindEntries(gToken.module, PKCS11LibraryName, gToken.entries, false).Complete();
  if (!gToken.Usable()) {
    SendDebugMessage(u"GetTokenSerialBySlot - Can not load " + std::u16string(PKCS11LibraryName));
    Unbind();
    return -1;
  }
  int32_t r = ToResult(gToken.entries.FC_Initialize(nullptr));
  if (r != 0) {
    Unbind();
    return r;
  }
  r = SerialFromBoundLibrary(slot, serial);
  Log("GetTokenSerialBySlot - Code=" + std::to_string(r) + ", SlotNumber=" + std::to_string(slot) +
      ", sID=" + serial);
  gToken.entries.FC_Finalize(nullptr);
  Unbind();
  return r;
}
