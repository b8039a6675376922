/*
 * Turns PKCS#11 slot, token and session records into CRLF-separated text lines, and builds
 * attribute templates. Flag words print as the names of their set bits, and counters print as
 * signed 32-bit numbers. TAttrTemplate keeps two parallel vectors: FAttrs holds the CK_ATTRIBUTE
 * entries handed to the library, and FValues holds, at the same index, the heap vector each
 * entry's pValue points into. Because every value lives in its own allocation, growing either
 * vector moves no value bytes, so earlier pointers stay valid.
 */
#include "U_PKCS11_Helpers.h"

#include <cstdio>
#include <cstring>

namespace token {

namespace {

// Pairs one flag bit with the name printed for it.
struct TFlagName {
  CK_FLAGS Flag;
  const char* Name;
};

// Names print in table order, not bit order.
constexpr TFlagName kSlotFlags[] = {{CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
                                    {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
                                    {CKF_HW_SLOT, "CKF_HW_SLOT"}};

constexpr TFlagName kTokenFlags[] = {
    {CKF_RNG, "CKF_RNG"},
    {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
    {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS"},
    {CKF_TOKEN_INITIALIZED, "CKF_TOKEN_INITIALIZED"},
    {CKF_SECONDARY_AUTHENTICATION, "CKF_SECONDARY_AUTHENTICATION"},
    {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
    {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
    {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
    {CKF_SO_PIN_COUNT_LOW, "CKF_SO_PIN_COUNT_LOW"},
    {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},
    {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
    {CKF_SO_PIN_TO_BE_CHANGED, "CKF_SO_PIN_TO_BE_CHANGED"}};

// Joins the names of the set bits listed in aNames, separated by ", ", and ignores bits the table
// lacks. For example CKF_RNG|CKF_LOGIN_REQUIRED gives "CKF_RNG, CKF_LOGIN_REQUIRED", and zero
// gives "none".
template <size_t N>
std::string FlagsText(CK_FLAGS aFlags, const TFlagName (&aNames)[N]) {
  std::string r;
  for (const TFlagName& f : aNames) {
    if (!(aFlags & f.Flag)) continue;
    if (!r.empty()) r += ", ";
    r += f.Name;
  }
  return r.empty() ? "none" : r;
}

// Only the low 32 bits are kept before the signed reading, so a wider CK_ULONG loses its high
// bits.
std::string Num(CK_ULONG v) {
  // Counters the token does not report (CK_UNAVAILABLE_INFORMATION) print
  // as -1, as a signed 32-bit number would.
  return std::to_string(int32_t(uint32_t(v)));
}

}  // namespace

// Every byte up to and including the space counts as blank, so zero bytes and control characters
// are trimmed too, and an all-blank text yields an empty string.
std::string TrimText(const std::string& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && static_cast<unsigned char>(aText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(aText[e - 1]) <= ' ') --e;
  return aText.substr(b, e - b);
}

// Exactly aWidth bytes are read and no terminator is needed; zero bytes inside the field stay.
std::string TrimField(const CK_UTF8CHAR* aField, size_t aWidth) {
  return TrimText(std::string(reinterpret_cast<const char*>(aField), aWidth));
}

// Version 2 and 20 prints as "2.20".
std::string VersionText(const CK_VERSION& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string SlotFlagsText(CK_FLAGS aFlags) { return FlagsText(aFlags, kSlotFlags); }
std::string TokenFlagsText(CK_FLAGS aFlags) { return FlagsText(aFlags, kTokenFlags); }

// The last line has no trailing line break.
std::string SlotInfoText(const CK_SLOT_INFO& i) {
  return "Slot description: " + TrimField(i.slotDescription, sizeof i.slotDescription) +
         "\r\nManufacturer: " + TrimField(i.manufacturerID, sizeof i.manufacturerID) +
         "\r\nFlags: " + SlotFlagsText(i.flags) +
         "\r\nHardware Version: " + VersionText(i.hardwareVersion) +
         "\r\nFirmware Version: " + VersionText(i.firmwareVersion);
}

std::string TokenInfoText(const CK_TOKEN_INFO& i) {
  std::string r = "Token label: " + TrimField(i.label, sizeof i.label) +
                  "\r\nManufacturer: " + TrimField(i.manufacturerID, sizeof i.manufacturerID) +
                  "\r\nToken model: " + TrimField(i.model, sizeof i.model) +
                  "\r\nToken #: " + TrimField(i.serialNumber, sizeof i.serialNumber) +
                  "\r\nFlags: " + TokenFlagsText(i.flags) +
                  "\r\nMax session count: " + Num(i.ulMaxSessionCount) +
                  "\r\nCurrent session count: " + Num(i.ulSessionCount) +
                  "\r\nMax RW session count: " + Num(i.ulMaxRwSessionCount) +
                  "\r\nCurrent RW session count: " + Num(i.ulRwSessionCount) +
                  "\r\nMax PIN length: " + Num(i.ulMaxPinLen) +
                  "\r\nMin PIN length: " + Num(i.ulMinPinLen) +
                  "\r\nTotal public memory: " + Num(i.ulTotalPublicMemory) +
                  "\r\nFree public memory: " + Num(i.ulFreePublicMemory) +
                  "\r\nTotal private memory: " + Num(i.ulTotalPrivateMemory) +
                  "\r\nFree private memory: " + Num(i.ulFreePrivateMemory) +
                  "\r\nHardware Version: " + VersionText(i.hardwareVersion) +
                  "\r\nFirmware Version: " + VersionText(i.firmwareVersion);
  // utcTime is only shown when the token says it has a clock.
  if (i.flags & CKF_CLOCK_ON_TOKEN) r += "\r\nTimer #: " + TrimField(i.utcTime, sizeof i.utcTime);
  return r;
}

// Cases 0 to 4 follow the CKS_ numbering; any other state prints its number.
std::string SessionStateText(CK_STATE aState) {
  switch (aState) {
    case 0: return "CKS_RO_PUBLIC_SESSION";
    case 1: return "CKS_RO_USER_FUNCTIONS";
    case 2: return "CKS_RW_PUBLIC_SESSION";
    case 3: return "CKS_RW_USER_FUNCTIONS";
    case 4: return "CKS_RW_SO_FUNCTIONS";
    default: return "CKS_UNKNOWN (" + std::to_string(aState) + ")";
  }
}

// The new copy is made first, and a type already present keeps its position. An empty value gets a
// null pValue and a length of zero.
void TAttrTemplate::SetBytes(CK_ATTRIBUTE_TYPE aType, const void* aData, size_t aSize) {
  auto value = std::make_unique<std::vector<uint8_t>>(aSize);
  if (aSize) std::memcpy(value->data(), aData, aSize);
  for (size_t i = 0; i < FAttrs.size(); ++i) {
    if (FAttrs[i].type != aType) continue;
    FValues[i] = std::move(value);
    FAttrs[i].pValue = FValues[i]->empty() ? nullptr : FValues[i]->data();
    FAttrs[i].ulValueLen = CK_ULONG(FValues[i]->size());
    return;
  }
  // FValues and FAttrs are pushed together, so index i in one always matches index i in the other.
  FValues.push_back(std::move(value));
  CK_ATTRIBUTE a{aType, FValues.back()->empty() ? nullptr : FValues.back()->data(),
                 CK_ULONG(FValues.back()->size())};
  FAttrs.push_back(a);
}

// The returned pointer lasts until the same type is set again or the template is destroyed.
const std::vector<uint8_t>* TAttrTemplate::Value(CK_ATTRIBUTE_TYPE aType) const {
  for (size_t i = 0; i < FAttrs.size(); ++i)
    if (FAttrs[i].type == aType) return FValues[i].get();
  return nullptr;
}

}  // namespace token
