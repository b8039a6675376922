// Key sets on eToken and Rutoken devices: the names of a key directory's
// objects below a token slot, and the codes of the token operations.
#pragma once

#include <cstdint>
#include <string>

#include "ccm3x_h.h"

namespace ccom {


// Slots searched for a token: 0 to kTokenSlotCount - 1.
constexpr int32_t kTokenSlotCount = 10;

// Objects of a key directory: the own public key, the folder of the new
// public key ("0001") and the secret key files (from "0002" on), the folder
// of the abonents' public keys (from "0001" on), and the container records.
inline constexpr char kTokenOwnPKey[] = "AAAA";
inline constexpr char kTokenKeysFolder[] = "DDDD/";
inline constexpr char kTokenNewPKey[] = "DDDD/0001";
inline constexpr char kTokenAbonentsFolder[] = "EEEE/";
inline constexpr const char* kTokenContainerRecords[] = {"A001", "B001", "C001", "D001"};

// "0A1B\" or "0A1B/" gives "0A1B".
std::string TokenKeyDirName(const std::string& aKeyDir);
// A number as four upper-case hexadecimal digits ("0012" for 18).
std::string TokenNumber(int32_t aNumber);
// The abonents' keys lie on the token: "Abonents dir" names a token device,
// the key device is a token and the secret key a token key directory.
bool IsTokenAbonentsPath(const TCCom3x_UserParam& UP);
// The own public key lies on the token: "User PKey" names a token device
// and the secret key is a token key directory.
bool IsTokenOwnKey(const TCCom3x_UserParam& UP);

}  // namespace ccom
