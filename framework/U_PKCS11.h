// The serial number of the token in a PKCS#11 slot, read through the token
// vendor's PKCS#11 library (eTPKCS11.dll), which is loaded for each query and
// freed afterwards.
#pragma once

#include <cstdint>
#include <string>

// The library file name, as the system's callers spell it.
extern const char16_t PKCS11LibraryName[];

// serial := the token's serial number (8-bit text, surrounding blanks and
// leading "0" characters removed). 0 on success, -1 when the token library
// cannot be loaded or lacks one of C_Initialize, C_Finalize, C_GetTokenInfo,
// C_GetSlotList, C_GetSlotInfo; otherwise the PKCS#11 return value. The
// serial is empty on failure. Calls from several threads are serialised.
int32_t GetTokenSerialBySlot(int32_t slot, std::string& serial);

// The inner step of GetTokenSerialBySlot, while its library is bound and
// initialised: C_GetTokenInfo of the slot, and on failure the slot's
// description in the log. Outside a query no library is bound: -1.
int32_t GetSerialBySlot(int32_t slot, std::string& serial);
