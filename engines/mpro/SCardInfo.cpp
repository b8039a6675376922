/*
 * Lists the PC/SC readers that hold a token and works out, for each one, the token library path
 * that reaches it, its serial number and its name. TSCardList binds the library's entries when it
 * is built. ReadSlotsInfo then connects to each reader, reads its attributes and hands the card to
 * ReadSCardInfo, which keeps it only when a detector finds it. The detectors probe slots 0 to 9
 * under fixed path formats through GetTokenInfo. The last detector falls back to reading the
 * serial straight from the card with APDUs and matching it against the serials the library
 * reports. FCards owns every card that is kept.
 */
#include "SCardInfo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "DbugIntf.h"
#include "KxStrings.h"
#include "WinSmCrd.h"
#include "KxText.h"
#include "mpro_h.h"
#include "platform/platform.h"

namespace mpro {

namespace {

// Formats exactly a string, a number and a string; the buffer is the two strings' lengths plus 64,
// which leaves room for the number and the short format text used here.
std::string Format(const char* aFormat, const std::string& a, int32_t n, const std::string& b) {
  std::vector<char> buf(a.size() + b.size() + 64);
  std::snprintf(buf.data(), buf.size(), aFormat, a.c_str(), n, b.c_str());
  return buf.data();
}

std::string Fill(const char* aPathFormat, int32_t aSlot) {
  char buf[64];
  std::snprintf(buf, sizeof buf, aPathFormat, aSlot);
  return buf;
}

// Uppercases through UTF-16, so that comparisons of ANSI text do not depend on case.
std::string UpperA(const std::string& s) { return plat::Utf16ToAnsi(cx::UpperText(plat::AnsiToUtf16(s))); }

// A reader attribute as text up to its first NUL; empty on error.
std::string ReadAttribute(SCARDHANDLE aCard, uint32_t aId) {
  // The first call asks only for the length; a failure or a zero length counts as no attribute.
  uint32_t len = 0;
  if (SCardGetAttrib(aCard, aId, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return {};
  std::vector<uint8_t> buf(size_t(len) + 1, 0);
  if (SCardGetAttrib(aCard, aId, buf.data(), &len) != SCARD_S_SUCCESS) return {};
  // The second call may report a different length; clamping to the buffer and appending a NUL
  // keeps the text terminated, and the conversion to a string stops at the first NUL.
  buf.resize(std::min(size_t(len), buf.size() - 1));
  buf.push_back(0);
  return reinterpret_cast<const char*>(buf.data());
}

constexpr const char* kPathJaCarta = "PKCS11%d:\\JCPKCS11\\";
constexpr const char* kPathEToken = "ETOKEN%d:\\";

}  // namespace

// ---- Readers and tokens ----

TSCardList::TSCardList(plat::HMODULE inMProDllHandle) {
  // A module passed in is used as it is; with none, this object loads the library itself and keeps
  // the reference.
  plat::HMODULE module = inMProDllHandle;
  if (!module) {
    FMProDllHandle = TLibraryRef::Load(kMProLibraryName);
    module = FMProDllHandle.Get();
  }
  if (!module) return;
  const TBindResult bound = BindEntries(module, kMProLibraryName, FEntries, false);
  FMProAllFunctionInited = bound.Complete();
  // Only a library this object loaded itself is initialised here, and only that one gets
  // FPKCS7Final in the destructor; a module passed in is left as its owner set it up.
  if (FMProAllFunctionInited && FMProDllHandle) {
    FEntries.FClearLastTokenError();
    FEntries.FSetInputCodePage(5);
    FEntries.FSetOutputCodePage(5);
    FEntries.FPKCS7Init(nullptr, 0);
  }
}

TSCardList::~TSCardList() {
  // The cards are released before the library's final call.
  FCards.clear();
  if (FMProDllHandle && FEntries.FPKCS7Final) FEntries.FPKCS7Final();
}

void TSCardList::Log(const char* aOperation, const std::string& aText) {
  SendDebugMessage(std::string("[TSCardList.") + aOperation + "]: " + aText);
}

std::string TSCardList::GetTokenInfo(const std::string& SecretPath, int32_t atype) {
  std::string result;
  if (!FMProAllFunctionInited) return result;
  // Two calls: the first, with no buffer, returns the length; the second fills a buffer one byte
  // larger, whose last byte is forced to zero so that even a full buffer ends the text.
  FEntries.FClearLastTokenError();
  int len = 0;
  int r = FEntries.FGetTokenInfo(SecretPath.c_str(), atype, nullptr, &len);
  if (r == 0 && len >= 0) {
    std::vector<char> buf(size_t(len) + 1, 0);
    r = FEntries.FGetTokenInfo(SecretPath.c_str(), atype, buf.data(), &len);
    buf.back() = 0;
    if (r == 0) result = buf.data();
  }
  // A failure of either call is logged and leaves the result empty; every call also logs its path,
  // type and result.
  if (r != 0) Log("GetTokenInfo", "ERROR " + std::to_string(r));
  Log("GetTokenInfo", Format("%s(%d): %s", SecretPath, atype, result));
  return result;
}

bool TSCardList::ReadSlotsInfo(int32_t& ErrorCode) {
  FCards.clear();
  ErrorCode = 0;
  // The two functions are checked because a loaded PC/SC library may still lack them; returning
  // false here leaves ErrorCode at zero.
  if (!IsWinSCardReady() || !SCardIsBound("SCardGetAttrib") || !SCardIsBound("SCardReleaseContext")) return false;
  SCARDCONTEXT context = 0;
  int32_t r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (r != SCARD_S_SUCCESS) {
    ErrorCode = r;
    return false;
  }
  TKxANSIStringList readers;
  r = FillReadersList(context, readers);
  if (r != SCARD_S_SUCCESS) {
    ErrorCode = r;
    SCardReleaseContext(context);
    return false;
  }
  for (int32_t i = 0; i < readers.Count(); ++i) {
    const std::string reader = readers[i];
    if (reader.empty()) continue;
    SCARDHANDLE card = 0;
    uint32_t protocol = 0;
    r = SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                      &protocol);
    // ErrorCode follows each reader's connect code, so after the loop it holds the last reader's;
    // a reader that fails to connect is skipped, and the method still returns true.
    ErrorCode = r;
    Log("ReadSlotsInfo", "SCardConnect (Code=" + std::to_string(r) + ") to " + reader);
    if (r != SCARD_S_SUCCESS) continue;
    auto c = std::make_unique<TSCard>();
    c->FSlotName = reader;
    c->FVendorName = ReadAttribute(card, SCARD_ATTR_VENDOR_NAME);
    c->FDeviceType = ReadAttribute(card, SCARD_ATTR_VENDOR_IFD_TYPE);
    c->FSystemName = ReadAttribute(card, SCARD_ATTR_DEVICE_SYSTEM_NAME_A);
    c->FFriendlyName = ReadAttribute(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_A);
    // The attributes are read while connected; the detectors that follow work from the reader name
    // alone.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    // Only cards that a detector recognises are kept.
    if (ReadSCardInfo(*c)) FCards.push_back(std::move(c));
  }
  SCardReleaseContext(context);
  return true;
}

void SplitReaderName(const std::string& aSlotName, std::string& aReaderName, int32_t& aSlotID) {
  aSlotID = -1;
  aReaderName = aSlotName;
  // For example "Reader X 2" gives "Reader X" and slot 2, while "Reader X" or "Reader 1a" keep the
  // whole name and -1.
  const size_t blank = aSlotName.rfind(' ');
  if (blank == std::string::npos) return;
  const std::string tail = aSlotName.substr(blank + 1);
  // At most nine digits keeps std::stoi within int range (999999999 fits), so it cannot throw.
  if (tail.empty() || tail.size() > 9 || tail.find_first_not_of("0123456789") != std::string::npos) return;
  aSlotID = std::stoi(tail);
  aReaderName = aSlotName.substr(0, blank);
}

bool TSCardList::ReadSCardInfo(TSCard& card) {
  SplitReaderName(card.FSlotName, card.FReaderName, card.FSlotID);
  // Cleared so that the detectors' empty-path test starts fresh on a reused card.
  card.FDevicePath.clear();
  // The second detector runs only when the first rejects the device type.
  const bool found = DetectRutoken(card) || DetectJaCartaOrEToken(card);
  // Sized from every printed field plus 32 for the format's fixed characters and the NUL.
  std::vector<char> line(card.FSlotName.size() + card.FReadFrom.size() + card.FDeviceType.size() +
                         card.FDevicePath.size() + card.FSerialNo.size() + card.FDeviceName.size() + 32);
  std::snprintf(line.data(), line.size(), "%s(%s)[%s]: %s, %s, %s, %s", card.FSlotName.c_str(),
                card.FReadFrom.c_str(), card.FDeviceType.c_str(), card.FDevicePath.c_str(), card.FSerialNo.c_str(),
                card.FDeviceName.c_str(), "");
  Log("ReadSCardInfo", line.data());
  return found;
}

bool TSCardList::DetectRutoken(TSCard& card) {
  const std::string type = UpperA(card.FDeviceType);
  const char* format = nullptr;
  // The longer marker is tested first, because every type containing it also contains the shorter
  // one, which selects a different path format.
  if (type.find("RUTOKEN ECP") != std::string::npos) format = "PKCS11%d:\\RTPKCS11ECP\\";
  else if (type.find("RUTOKEN") != std::string::npos) format = "RUTOKEN%d:\\";
  else return false;
  // Slots 0 to 9 are probed until the library names this reader for a path.
  for (int32_t slot = 0; slot <= 9 && card.FDevicePath.empty(); ++slot) {
    const std::string path = Fill(format, slot);
    if (GetTokenInfo(path, MP_TOKEN_READER) == card.FSlotName) {
      card.FSlotID = slot;
      card.FDevicePath = path;
    }
  }
  // With no match, the path falls back to the slot number split from the reader name, which may be
  // -1.
  if (card.FDevicePath.empty()) card.FDevicePath = Fill(format, card.FSlotID);
  card.FReadFrom = "mespro2.dll";
  card.FSerialNo = GetTokenInfo(card.FDevicePath, MP_TOKEN_SERIAL);
  card.FDeviceName = GetTokenInfo(card.FDevicePath, MP_TOKEN_NAME);
  // Returns true once the type matches, whether or not a path matched, so the card is kept.
  return true;
}

bool TSCardList::DetectJaCartaOrEToken(TSCard& card) {
  // Both formats are tried for each slot before moving to the next slot; the first path whose
  // reader equals this one wins.
  for (int32_t slot = 0; slot <= 9; ++slot)
    for (const char* format : {kPathJaCarta, kPathEToken}) {
      const std::string path = Fill(format, slot);
      if (GetTokenInfo(path, MP_TOKEN_READER) != card.FSlotName) continue;
      card.FReadFrom = "mespro2.dll";
      card.FSlotID = slot;
      card.FDevicePath = path;
      card.FSerialNo = GetTokenInfo(path, MP_TOKEN_SERIAL);
      card.FDeviceName = GetTokenInfo(path, MP_TOKEN_NAME);
      return true;
    }
  // When no path names this reader, the card itself is asked for its serial.
  return DetectETokenByAPDU(card);
}

bool TSCardList::DetectETokenByAPDU(TSCard& card) {
  std::string serial;
  int32_t applet = -1, code = 0;
  // Fields that earlier detectors may have set are reset, so a failed search leaves no stale path.
  card.FSlotID = -1;
  card.FDevicePath.clear();
  card.FDeviceName.clear();
  if (!GetETokenInfoByAPDU(card.FSlotName, serial, applet, code)) {
    card.FSerialNo.clear();
    return false;
  }
  card.FSerialNo = serial;
  card.FReadFrom = "apdu " + AppletTypeToStr(applet);
  // Serials are compared uppercased, since the hex read from the card is lowercase and the
  // library's text may differ in case.
  const std::string want = UpperA(serial);
  for (int32_t slot = 0; slot <= 9; ++slot)
    for (const char* format : {kPathJaCarta, kPathEToken}) {
      const std::string path = Fill(format, slot);
      if (UpperA(GetTokenInfo(path, MP_TOKEN_SERIAL)) != want) continue;
      card.FSlotID = slot;
      card.FDevicePath = path;
      card.FDeviceName = GetTokenInfo(path, MP_TOKEN_NAME);
      return true;
    }
  // A serial read from the card with no matching path still returns false, so ReadSCardInfo drops
  // the card even though FSerialNo and FReadFrom are set.
  return false;
}

// ---- eToken APDUs ----

void GetETokenAPDUs(int32_t aAppletType, std::vector<uint8_t>& aSelect, std::vector<uint8_t>& aGetSerial) {
  // Each of types 0 to 3 has a fixed select command and a fixed get-serial command; any other type
  // clears both, which GetETokenSerial takes as no such applet.
  switch (aAppletType) {
    case 0:
      aSelect = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02, 0x00};
      aGetSerial = {0x80, 0x15, 0x10, 0x00, 0x00};
      break;
    case 1:
      aSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02, 0x00};
      aGetSerial = {0x00, 0xCA, 0x01, 0x07, 0x00};
      break;
    case 2:
      aSelect = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C,
                 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};
      aGetSerial = {0x80, 0xCB, 0x01, 0x14, 0x00};
      break;
    case 3:
      aSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
      aGetSerial = {0x00, 0xCA, 0x00, 0x46};
      break;
    default:
      aSelect.clear();
      aGetSerial.clear();
  }
}

std::string AppletTypeToStr(int32_t aAppletType) {
  // These names appear in FReadFrom and the log lines; the numbers match the types of
  // GetETokenAPDUs.
  switch (aAppletType) {
    case 0: return "GOST";
    case 1: return "Java";
    case 2: return "PKI";
    case 3: return "New";
    default: return "NONE";
  }
}

std::string BytesToHexLower(const std::vector<uint8_t>& aBytes, size_t aStart, size_t aCount) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first, so 0x3A gives "3a"; the range is clipped at the
  // vector's end, so a count past it yields fewer digits.
  for (size_t i = aStart; i < aStart + aCount && i < aBytes.size(); ++i) {
    out += digits[aBytes[i] >> 4];
    out += digits[aBytes[i] & 15];
  }
  return out;
}

bool SerialFromResponse(int32_t aAppletType, const std::vector<uint8_t>& aResponse, std::string& aSerial) {
  aSerial.clear();
  // Eight bytes come before the status word: type 1 takes bytes 5 to 8 of
  // them, the others all eight. A shorter response carries no serial.
  if (aResponse.size() < 10) return false;
  // For a 12-byte response, type 1 takes indices 4 to 7 and the other types take indices 2 to 9,
  // the eight bytes before the final two.
  aSerial = aAppletType == 1 ? BytesToHexLower(aResponse, 4, 4) : BytesToHexLower(aResponse, aResponse.size() - 10, 8);
  return !aSerial.empty();
}

int32_t GetResponseFromCard(SCARDHANDLE aCard, uint32_t aProtocol, const std::vector<uint8_t>& aCommand,
                            uint32_t& aStatusWord, std::vector<uint8_t>& aResponse) {
  aStatusWord = 0;
  // A 260-byte buffer is offered to the card, and SCardTransmit lowers len to what arrived.
  aResponse.assign(260, 0);
  uint32_t len = uint32_t(aResponse.size());
  // Any protocol other than T0 is sent with the T1 header.
  const SCARD_IO_REQUEST* pci = aProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  const int32_t r = SCardTransmit(aCard, pci, aCommand.data(), uint32_t(aCommand.size()), nullptr, aResponse.data(),
                                  &len);
  if (r != SCARD_S_SUCCESS) {
    aResponse.clear();
    return r;
  }
  aResponse.resize(std::min(size_t(len), aResponse.size()));
  // The status word is the last two bytes, high byte first: a response ending 90 00 gives 0x9000,
  // and a shorter response leaves it 0.
  if (aResponse.size() >= 2) aStatusWord = (uint32_t(aResponse[aResponse.size() - 2]) << 8) | aResponse.back();
  return r;
}

bool GetETokenSerial(SCARDCONTEXT, SCARDHANDLE aCard, uint32_t aProtocol, int32_t aAppletType, int32_t& aCode,
                     std::string& aSerial) {
  aSerial.clear();
  std::vector<uint8_t> select, getSerial, response;
  GetETokenAPDUs(aAppletType, select, getSerial);
  // An unknown applet type sends nothing.
  if (select.empty()) return false;
  const std::string name = AppletTypeToStr(aAppletType);
  uint32_t sw = 0;
  aCode = GetResponseFromCard(aCard, aProtocol, select, sw, response);
  char line[160];
  std::snprintf(line, sizeof line, "[%s]: GetResponseFromCard select_apdu(%s) ErrorCode=%d, StatusCode=%u",
                "GetETokenSerial", name.c_str(), aCode, sw);
  SendDebugMessage(std::string(line));
  // Both commands must succeed at the PC/SC level and answer 0x9000; the serial is parsed from the
  // second response only.
  if (aCode != 0 || sw != 0x9000) return false;
  aCode = GetResponseFromCard(aCard, aProtocol, getSerial, sw, response);
  std::snprintf(line, sizeof line, "[%s]: GetResponseFromCard get_id_apdu(%s) ErrorCode=%d, StatusCode=%u",
                "GetETokenSerial", name.c_str(), aCode, sw);
  SendDebugMessage(std::string(line));
  if (aCode != 0 || sw != 0x9000) return false;
  SerialFromResponse(aAppletType, response, aSerial);
  SendDebugMessage("Get_eTokenID: READ TOKEN ID=" + aSerial);
  // A response too short for a serial leaves aSerial empty, so the result is false.
  return !aSerial.empty();
}

bool GetETokenInfoByAPDU(const std::string& aReader, std::string& aSerial, int32_t& aAppletType, int32_t& aCode) {
  aSerial.clear();
  // Types are tried in order 0 to 3, each with a fresh context and connection; the first that
  // yields a serial sets aAppletType, otherwise aAppletType is left unchanged.
  for (int32_t type = 0; type <= 3; ++type) {
    SCARDCONTEXT context = 0;
    aCode = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    SendDebugMessage("[GetETokenInfoByAPDU]: SCardEstablishContext ErrorCode=" + std::to_string(aCode));
    // A context or connect failure ends the whole search instead of moving to the next type, and
    // aCode holds that failure.
    if (aCode != SCARD_S_SUCCESS) return false;
    // The card gets time to settle after the previous applet's session.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    SCARDHANDLE card = 0;
    uint32_t protocol = 0;
    aCode = SCardConnectA(context, aReader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol);
    SendDebugMessage("[GetETokenInfoByAPDU]: SCardEstablishContext SCardConnect=" + std::to_string(aCode));
    if (aCode != SCARD_S_SUCCESS) {
      SCardReleaseContext(context);
      return false;
    }
    const bool found = GetETokenSerial(context, card, protocol, type, aCode, aSerial);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    if (found) {
      aAppletType = type;
      return true;
    }
  }
  return false;
}

}  // namespace mpro
