// Token serial through the PKCS#11 interface (version 2 signatures).
#include "U_PKCS11.h"

#include <mutex>
#include <string_view>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include "DbugIntf.h"
#include "platform/platform.h"

const char16_t PKCS11LibraryName[] = u"eTPKCS11.dll";

namespace {

struct TokenBinding {
  plat::HMODULE module = nullptr;
  CK_C_Initialize initialize = nullptr;
  CK_C_Finalize finalize = nullptr;
  CK_C_GetTokenInfo getTokenInfo = nullptr;
  CK_C_GetSlotList getSlotList = nullptr;
  CK_C_GetSlotInfo getSlotInfo = nullptr;

  bool Usable() const {
    return module && initialize && finalize && getTokenInfo && getSlotList && getSlotInfo;
  }
};

// The binding is shared by the steps of one query. Queries are serialised:
// one query must not free the library while another one is calling it.
std::mutex gQueryLock;
TokenBinding gToken;

template <typename F>
F Bind(plat::HMODULE module, const char* name) {
  return reinterpret_cast<F>(plat::GetProcAddress(module, name));
}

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
  int32_t r = ToResult(gToken.getTokenInfo(ToSlotId(slot), &info));
  if (r == 0) {
    serial = NormalisedSerial(info);
    return 0;
  }
  Log("GetSerialBySlot - C_GetTokenInfo(" + std::to_string(slot) + ") Error=" +
      std::to_string(r));
  CK_SLOT_INFO slotInfo{};
  int32_t e = ToResult(gToken.getSlotInfo(ToSlotId(slot), &slotInfo));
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
  std::lock_guard<std::mutex> guard(gQueryLock);
  return SerialFromBoundLibrary(slot, serial);
}

int32_t GetTokenSerialBySlot(int32_t slot, std::string& serial) {
  std::lock_guard<std::mutex> guard(gQueryLock);
  serial.clear();
  Unbind();
  gToken.module = plat::LoadLibrary(PKCS11LibraryName);
  if (gToken.module) {
    gToken.initialize = Bind<CK_C_Initialize>(gToken.module, "C_Initialize");
    gToken.finalize = Bind<CK_C_Finalize>(gToken.module, "C_Finalize");
    gToken.getTokenInfo = Bind<CK_C_GetTokenInfo>(gToken.module, "C_GetTokenInfo");
    gToken.getSlotList = Bind<CK_C_GetSlotList>(gToken.module, "C_GetSlotList");
    gToken.getSlotInfo = Bind<CK_C_GetSlotInfo>(gToken.module, "C_GetSlotInfo");
  }
  if (!gToken.Usable()) {
    SendDebugMessage(u"GetTokenSerialBySlot - Can not load " + std::u16string(PKCS11LibraryName));
    Unbind();
    return -1;
  }
  int32_t r = ToResult(gToken.initialize(nullptr));
  if (r != 0) {
    Unbind();
    return r;
  }
  r = SerialFromBoundLibrary(slot, serial);
  Log("GetTokenSerialBySlot - Code=" + std::to_string(r) + ", SlotNumber=" + std::to_string(slot) +
      ", sID=" + serial);
  gToken.finalize(nullptr);
  Unbind();
  return r;
}
