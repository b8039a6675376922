// Key sets on eToken and Rutoken devices. The library reaches a token's
// objects by names "<DEVICE><slot>:/<key directory>/<name>"; this unit finds
// the slot that holds a key directory or a serial number, and carries the
// token branches of the key context's operations: secret key files
// ("DDDD/0002" on), the own public key ("AAAA"), the new public key
// ("DDDD/0001"), the abonents' public keys ("EEEE/0001" on) and the erasure
// of a whole key set.
#include "ccm3x_token.h"

#include <cstdio>
#include <cstring>

#include "KxVKLib.h"
#include "RGenUtil.h"
#include "ccm3x_util.h"

namespace ccom {

// A bound entry point with the type its prototype in ccom_api.h gives it.
#define CCOM_FN(name) reinterpret_cast<decltype(&::name)>(Entry(TCComEntry::k##name))

using namespace cc3x;

std::string TokenKeyDirName(const std::string& aKeyDir) {
  return WithoutTrailingSeparator(aKeyDir);
}

std::string TokenNumber(int32_t aNumber) {
  char text[16];
  snprintf(text, sizeof text, "%.4X", unsigned(aNumber));
  return text;
}

bool IsTokenAbonentsPath(const TCCom3x_UserParam& UP) {
  return IsTokenDevice(WithoutTrailingSeparator(UP.AbonentDir)) && IsTokenDevice(UP.KeyDevice) &&
         IsTokenKeyDir(UP.UserSKey);
}

bool IsTokenOwnKey(const TCCom3x_UserParam& UP) {
  return IsTokenDevice(UP.UserPKey) && IsTokenKeyDir(UP.UserSKey);
}

bool TCCom3x_DLL::HasPasswordSource() const {
  return OnPasswordRequest || OnPasswordRequestEx || LoadVKLibrary();
}

// ---- Token identity and slot search ----------------------------------------------------
bool TCCom3x_DLL::ReadTokenValue(bool aLabel, const std::string& aPath, std::string& aText) {
  auto get = aLabel ? CCOM_FN(CADB_token_get_label) : CCOM_FN(CADB_token_get_id);
  if (!get) return false;
  // The length first, then a buffer with room for the terminator.
  int len = 0;
  if (get(aPath.c_str(), nullptr, &len) != 1 || len < 0 || len > 4096) return false;
  std::string buf(size_t(len) + 1, '\0');
  int cap = len + 1;
  if (get(aPath.c_str(), buf.data(), &cap) != 1) return false;
  aText = buf.c_str();
  return true;
}

int32_t TCCom3x_DLL::GetTokenIDBySlot(const std::string& aKeyDevice, int32_t aTokenSlot,
                                      std::string& aID) {
  aID.clear();
  if (!IsTokenDevice(aKeyDevice)) return CX_CCOM_OK;
  std::string id;
  if (!Entry(TCComEntry::kCADB_token_get_id) ||
      !ReadTokenValue(false, TokenPath(aKeyDevice, aTokenSlot), id)) {
    Log("GetTokenIDBySlot - KeyDevice=%s, TokenSlot=%d, Error=%d", aKeyDevice.c_str(), aTokenSlot,
        CX_CCOM_INIT_FAILED);
    return CX_CCOM_INIT_FAILED;
  }
  aID = NormalizeSerialStr(id);
  Log("GetTokenIDBySlot - KeyDevice=%s, TokenSlot=%d, sID=%s", aKeyDevice.c_str(), aTokenSlot,
      aID.c_str());
  return CX_CCOM_OK;
}

bool TCCom3x_DLL::GetSlotNumberForTokenObject(const std::string& aDevice,
                                              const std::string& aObject, int32_t aSlot,
                                              const std::string& aSerialNo) {
  const char* P = "GetSlotNumberForTokenObject - ";
  if (!aSerialNo.empty()) {
    std::string id;
    if (GetTokenIDBySlot(aDevice, aSlot, id) != CX_CCOM_OK) return false;
    if (id == NormalizeSerialStr(aSerialNo)) {
      Log("%sFound Token %s%d by serial %s", P, aDevice.c_str(), aSlot, aSerialNo.c_str());
      return true;
    }
    Log("%sToken %s%d serial %s do not match %s", P, aDevice.c_str(), aSlot, id.c_str(),
        aSerialNo.c_str());
    return false;
  }
  const std::string name = TokenPath(aDevice, aSlot) + WithoutTrailingSeparator(aObject);
  Log("%sFind token slot. Try slot %d for the object %s", P, aSlot, name.c_str());
  bool found = CCOM_FN(CADB_access)(name.c_str(), 4) != 0;
  if (!found) {
    Log("Find token slot. Try one more slot %d for the object %s", aSlot, name.c_str());
    // An eToken may answer only the second time after it was plugged in.
    if (SameText(aDevice, "ETOKEN")) found = CCOM_FN(CADB_access)(name.c_str(), 4) != 0;
  }
  LogText(std::string(P) + (found ? "Token object found " : "Token object not found ") + name);
  return found;
}

int32_t TCCom3x_DLL::FindTokenSlot(const std::string& aDevice, const std::string& aObject,
                                   int32_t aPreferredSlot, const std::string& aSerialNo,
                                   bool aUnique, int32_t& aSlot) {
  aSlot = -1;
  if (aPreferredSlot >= 0 && aSerialNo.empty() &&
      GetSlotNumberForTokenObject(aDevice, aObject, aPreferredSlot, aSerialNo)) {
    aSlot = aPreferredSlot;
    return CX_CCOM_OK;
  }
  for (int32_t slot = 0; slot < kTokenSlotCount; ++slot) {
    if (GetSlotNumberForTokenObject(aDevice, aObject, slot, aSerialNo)) {
      if (aSlot >= 0) {
        Log("GetSlotNumberForTokenObject - Token not unique");
        return CX_CCOM_TOKEN_NOT_UNIQUE;
      }
      aSlot = slot;
      if (!aUnique || !aSerialNo.empty()) return CX_CCOM_OK;
    }
    Log("GetSlotNumberForTokenObject - Find token slot. Try again .... ");
  }
  if (aSlot < 0) return aSerialNo.empty() ? CX_CCOM_NO_TOKEN_WITH_DIR : CX_CCOM_NO_TOKEN_WITH_SERIAL;
  return CX_CCOM_OK;
}

// ---- Secret key files ---------------------------------------------------------------
int32_t TCCom3x_DLL::WriteTokenSecretKey(const std::string& aDevice, const std::string& aKeyDir,
                                         const opaque_priv_key_t& aKey, int32_t aTokenSlot,
                                         const std::u16string& aErrorFile,
                                         int32_t aDeviceScanDepth) {
  const std::string base =
      TokenPath(aDevice, aTokenSlot) + TokenKeyDirName(aKeyDir) + "/" + kTokenKeysFolder;
  std::string name;
  for (int64_t n = 2; n <= int64_t(aDeviceScanDepth) + 1; ++n) {
    const std::string candidate = base + TokenNumber(int32_t(n));
    Log("Find free filename(secret) on token... Check %s  file.", candidate.c_str());
    // The library logs in before it tests a private name, so a key hidden
    // behind the PIN is never taken for a free name.
    if (CCOM_FN(CADB_file_exists)(candidate.c_str()) == 0) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) {
    Log("Write secret file finished.");
    return CX_CCOM_TOKEN_SECRET_KEY_DIR_FULL;
  }
  Log("SUCCESS Find free filename(secret) on token. Filename = %s", name.c_str());
  Log("Try to write secret file %s (%d bytes) from token.", name.c_str(), kSecretKeySize);
  const int written = CCOM_FN(CADB_write_file)(name.c_str(), &aKey, kSecretKeySize);
  Log("Write secret file %s finished. Writed %d bytes", name.c_str(), written);
  if (written != kSecretKeySize) {
    ReportLibraryError(aErrorFile);
    return CX_CCOM_TOKEN_WRITE_SECRET_KEY;
  }
  Log("Write secret file finished.");
  return CX_CCOM_OK;
}

bool TCCom3x_DLL::FindTokenSecretKey(const std::string& aPath, std::string& aKeyFile,
                                     opaque_priv_key_t& aKey, const TCCom3x_CashNode& Node,
                                     PSE_CTX* aContainer, const std::u16string& aErrorFile,
                                     int32_t aDeviceScanDepth) {
  for (int64_t n = 1; n <= int64_t(aDeviceScanDepth) + 1; ++n) {
    const std::string name =
        WithoutTrailingSeparator(aPath) + "/" + kTokenKeysFolder + TokenNumber(int32_t(n));
    Log("Find secret key on token %s on token.", name.c_str());
    opaque_priv_key_t candidate{};
    const int got = CCOM_FN(CADB_read_file)(name.c_str(), &candidate, kSecretKeySize);
    Log("Read file %s finised. Read %d bytes.", name.c_str(), got);
    const bool match =
        got == kSecretKeySize && CheckKeyPair(aErrorFile, aContainer, Node, candidate);
    if (match) {
      aKey = candidate;
      aKeyFile = name;
      Log("Found complete for file %s", name.c_str());
    }
    WipeKey(&candidate, sizeof candidate);
    if (match) return true;
  }
  return false;
}

// ---- Public keys on a token ----------------------------------------------------------
int32_t TCCom3x_DLL::ReadTokenPublicKey(const std::u16string& aErrorFile, int32_t aSlot,
                                        TCCom3x_CashNode& Node, const std::string& aObject,
                                        const std::string& aDevice) {
  const std::string name = TokenPath(aDevice, aSlot) + aObject;
  Log("Try to read pkey %s from token.", name.c_str());
  uint8_t buf[kPKeyBufferMax];
  const int n = CCOM_FN(CADB_read_file)(name.c_str(), buf, kPKeyBufferMax);
  Log("SUCCESS read pkey %s from token. Read %d bytes.", name.c_str(), n);
  if (n < 1) {
    ReportLibraryError(aErrorFile);
    return CX_CCOM_TOKEN_READ_PUBLIC_KEY;
  }
  const int32_t r = InitCashNodeByBuffer(buf, n, Node);
  if (r != CX_CCOM_OK) return r;
  Node.Filename = aObject;
  Node.TokenFile = true;
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::WriteTokenPKey(const std::u16string& aErrorFile, const std::string& aName,
                                    const uint8_t* aBuf, int32_t aSize, const char* aWhat) {
  if (aWhat) Log("Try to save %s pkey %s to token.", aWhat, aName.c_str());
  const int written = CCOM_FN(CADB_write_file)(aName.c_str(), aBuf, aSize);
  if (written != aSize) {
    ReportLibraryError(aErrorFile);
    return CX_CCOM_TOKEN_WRITE_PUBLIC_KEY;
  }
  if (aWhat) Log("SUCCESS save %s pkey %s to token. Writed %d bytes.", aWhat, aName.c_str(), written);
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::LoadTokenOwnKey(const TCCom3x_UserParam& UP) {
  const std::string device = Upper(UP.UserPKey);
  if (IsTokenDevice(UP.KeyDevice) && Upper(UP.KeyDevice) != device) return CX_CCOM_MIXED_TOKEN_TYPES;
  const std::string object = TokenKeyDirName(UP.UserSKey) + "/" + kTokenOwnPKey;
  int32_t slot = -1;
  FindTokenSlot(device, object, UP.TokenSlot, UP.SerialNo, true, slot);
  if (slot < 0) return CX_CCOM_TOKEN_NO_OWN_KEY;
  TCCom3x_CashNode own;
  const int32_t r = ReadTokenPublicKey(UP.CCErrorFile, slot, own, object, device);
  if (r != CX_CCOM_OK) return r;
  AddNode(own);
  FCurrentUID = own.UID;
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::LoadTokenAbonents(const TCCom3x_UserParam& UP) {
  if (Upper(WithoutTrailingSeparator(UP.AbonentDir)) != Upper(UP.KeyDevice)) return CX_CCOM_MIXED_TOKEN_TYPES;
  const std::string base = TokenKeyDirName(UP.UserSKey) + "/" + kTokenAbonentsFolder;
  int32_t slot = -1;
  FindTokenSlot(UP.KeyDevice, base, UP.TokenSlot, UP.SerialNo, false, slot);
  if (slot < 0) return CX_CCOM_OK;
  for (int64_t n = 1; n <= UP.DeviceScanDepth; ++n) {
    TCCom3x_CashNode node;
    if (ReadTokenPublicKey(UP.CCErrorFile, slot, node, base + TokenNumber(int32_t(n)),
                           UP.KeyDevice) == CX_CCOM_OK)
      AddNode(node);
  }
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::SaveTokenAbonent(const TCCom3x_UserParam& UP, int32_t aSlot,
                                      const uint8_t* aBuf, int32_t aSize, TCCom3x_CashNode& Node) {
  const std::string root = TokenPath(UP.KeyDevice, aSlot);
  const std::string base = TokenKeyDirName(UP.UserSKey) + "/" + kTokenAbonentsFolder;
  std::string object;
  for (int64_t n = 1; n <= UP.DeviceScanDepth; ++n) {
    const std::string candidate = base + TokenNumber(int32_t(n));
    Log("Find free filename on token... Check %s file.", candidate.c_str());
    if (CCOM_FN(CADB_access)((root + candidate).c_str(), 4) == 0) {
      object = candidate;
      break;
    }
    Log("Find free filename on token... Find existing object %s", candidate.c_str());
  }
  if (object.empty()) return CX_CCOM_TOKEN_PUBLIC_KEY_DIR_FULL;
  const std::string name = root + object;
  Log("SUCCESS Free filename = %s", name.c_str());
  Log("Try to write pkey %s on token.", name.c_str());
  const int written = CCOM_FN(CADB_write_file)(name.c_str(), aBuf, aSize);
  Log("Finish write pkey %s on token. Writed bytes = %d", name.c_str(), written);
  if (written != aSize) {
    ReportLibraryError(UP.CCErrorFile);
    return CX_CCOM_TOKEN_WRITE_PUBLIC_KEY;
  }
  Node.Filename = object;
  Node.TokenFile = true;
  return CX_CCOM_OK;
}

// ---- Key set erasure ----------------------------------------------------------------
int32_t TCCom3x_DLL::DeleteTokenKeySet(const std::string& aDevice, const std::string& aKeyDir,
                                       int32_t aTokenSlot, const std::string& aSerialNo) {
  int32_t slot = -1;
  const int32_t r = FindTokenSlot(aDevice, aKeyDir, aTokenSlot, aSerialNo, true, slot);
  if (r != CX_CCOM_OK) return r;
  // Every name is on the token of the given device: the key set of a
  // Rutoken is never looked for on an eToken in the same slot.
  const std::string base = TokenPath(aDevice, slot) + TokenKeyDirName(aKeyDir);
  auto erase = [this](const std::string& aName) { CCOM_FN(CADB_erase_file)(aName.c_str()); };
  auto rmdir = [this](const std::string& aName) {
    auto remove = CCOM_FN(CADB_rmdir);
    return remove ? remove(aName.c_str(), 0) : 1;
  };
  for (const char* folder : {kTokenKeysFolder, kTokenAbonentsFolder}) {
    const std::string dir = base + "/" + folder;
    if (CCOM_FN(CADB_access)(dir.c_str(), 6) == 0) continue;
    for (int32_t n = 0; n <= 0x11; ++n) erase(dir + TokenNumber(n));
    erase(dir);
    rmdir(dir);
  }
  erase(base + "/" + kTokenOwnPKey);
  for (const char* record : kTokenContainerRecords) erase(base + "/" + record);
  erase(base);
  return rmdir(base) == 0 ? CX_CCOM_DELETE_CONTAINER_FAILED : CX_CCOM_OK;
}

}  // namespace ccom
