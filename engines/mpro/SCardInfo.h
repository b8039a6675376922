// The smart-card readers of the machine through PC/SC, and for each reader
// holding a token: what token it is, the Message-PRO token path (type word
// and slot) under which the Message-PRO library reaches it, its serial
// number and its name. Rutoken, JaCarta and eToken tokens are recognised
// through the library's "GetTokenInfo"; an eToken the library does not see
// is identified by ISO 7816 APDUs sent to the card.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Cryp_dll.h"
#include "WinSCard.h"

namespace mpro {

// One reader with a token.
class TSCard {
 public:
  std::string FSlotName;
  std::string FVendorName, FDeviceType, FSystemName, FFriendlyName;
  std::string FDeviceName;
  std::string FReaderName;
  std::string FSerialNo;
  int32_t FSlotID = -1;
  std::string FDevicePath;
  std::string FReadFrom;
};

#define SCARDLIST_ENTRIES(X)                                                          \
  X(ClearLastTokenError, void, (void), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)           \
  X(SetInputCodePage, int, (int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                \
  X(SetOutputCodePage, int, (int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)               \
  X(PKCS7Init, int, (const char*, int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)          \
  X(PKCS7Final, int, (void), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                     \
  X(GetTokenInfo, int, (const char*, int, char*, int*), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM) \
  X(eTokenInserted, int, (int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                  \
  X(ruTokenInserted, int, (int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                 \
  X(PKCS11TokenInserted, int, (int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)             \
  X(iKeyInserted, int, (int), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)
CX_DECLARE_BINDING(TSCardListEntries, SCARDLIST_ENTRIES);

// The readers with a token, owning their cards, with its own binding of the
// Message-PRO library.
class TSCardList {
 public:
  // Binds the library entries from the given module, or with none loads the
  // library itself and initialises it.
  explicit TSCardList(plat::HMODULE inMProDllHandle);
  ~TSCardList();
  TSCardList(const TSCardList&) = delete;
  TSCardList& operator=(const TSCardList&) = delete;

  bool ReadSlotsInfo(int32_t& ErrorCode);
  // The token information of one type for a token path; empty on failure.
  std::string GetTokenInfo(const std::string& SecretPath, int32_t atype);
  bool ReadSCardInfo(TSCard& card);

  size_t Count() const { return FCards.size(); }
  const TSCard& operator[](size_t i) const { return *FCards[i]; }
  bool MProAllFunctionInited() const { return FMProAllFunctionInited; }

 private:
  bool DetectRutoken(TSCard& card);
  bool DetectJaCartaOrEToken(TSCard& card);
  bool DetectETokenByAPDU(TSCard& card);
  void Log(const char* aOperation, const std::string& aText);

  std::vector<std::unique_ptr<TSCard>> FCards;
  TSCardListEntries FEntries;
  TLibraryRef FMProDllHandle;
  bool FMProAllFunctionInited = false;
};

// The reader name split at its last blank: the number after it is the slot
// (-1 and the whole name when it is no number).
void SplitReaderName(const std::string& aSlotName, std::string& aReaderName, int32_t& aSlotID);
// Finds an eToken in the reader by trying the four applets in turn.
bool GetETokenInfoByAPDU(const std::string& aReader, std::string& aSerial, int32_t& aAppletType, int32_t& aCode);
// Selects the applet and reads the serial number; false without one.
bool GetETokenSerial(SCARDCONTEXT aContext, SCARDHANDLE aCard, uint32_t aProtocol, int32_t aAppletType,
                     int32_t& aCode, std::string& aSerial);
// One command and its response (status word included); the PC/SC code.
int32_t GetResponseFromCard(SCARDHANDLE aCard, uint32_t aProtocol, const std::vector<uint8_t>& aCommand,
                            uint32_t& aStatusWord, std::vector<uint8_t>& aResponse);
// The select and get-serial commands of an applet type (empty for none).
void GetETokenAPDUs(int32_t aAppletType, std::vector<uint8_t>& aSelect, std::vector<uint8_t>& aGetSerial);
std::string AppletTypeToStr(int32_t aAppletType);
std::string BytesToHexLower(const std::vector<uint8_t>& aBytes, size_t aStart, size_t aCount);
// The serial of a get-serial response of the applet type; false when the
// response is too short for it.
bool SerialFromResponse(int32_t aAppletType, const std::vector<uint8_t>& aResponse, std::string& aSerial);

}  // namespace mpro
