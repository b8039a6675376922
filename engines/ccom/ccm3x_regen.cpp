// Remote key generation in the key context: a new key pair made in the
// existing key container, and the new public key kept in the key set until
// the change of keys completes.
#include <string>

#include "RGenUtil.h"
#include "SecureWipe.h"
#include "ccm3x_token.h"
#include "platform/platform.h"

namespace ccom {

namespace {

// A bound entry point with the type its prototype in ccom_api.h gives it.
#define CCOM_FN(name) reinterpret_cast<decltype(&::name)>(Entry(TCComEntry::k##name))

std::string NewPKeyFileName(const TCCom3x_UserParam& UP) {
  std::string dir = UP.UserSKey;
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + "KEYS/newpkey.dat";
}

}  // namespace

int32_t TCCom3x_DLL::RegenerateSelfKey(const TCCom3x_UserParam& UP, TCCom3x_CashNode& NewPubKey,
                                       int32_t& aTokenSlot) {
  const std::u16string& ef = UP.CCErrorFile;
  PSE_CTX* ctx = CCOM_FN(PSE_CTX_new)();
  if (!ctx) return ReportLibraryError(ef);
  opaque_priv_key_t key{};
  std::string path;
  int32_t r = ReadKeyContainer(ctx, UP, aTokenSlot, path);
  if (r == CX_CCOM_OK) {
    int len = kPublicKeySize;
    r = CheckLibraryResult(CCOM_FN(ECGOST_generate_key)(CCOM_FN(PSE_CTX_get_pse)(ctx),
                                                        kAlgGost2001, &key, NewPubKey.PKeysBody,
                                                        &len, 0),
                           ef);
    if (r == CX_CCOM_OK) {
      NewPubKey.PKeysSize = len;
      NewPubKey.GostType = 1;
      NewPubKey.SignSize = kSignatureSize;
    }
  }
  if (r == CX_CCOM_OK) {
    uint8_t body[kPKeyBufferMax];
    int32_t size = kPKeyBufferMax;
    r = GetPKeyBodyByNode(NewPubKey, body, size);
    int32_t S = kSignatureSize;
    if (r == CX_CCOM_OK) r = GostSign(ef, ctx, key, {{body, size}}, NewPubKey.Signature, S);
    if (r == CX_CCOM_OK) {
      NewPubKey.SignSize = S;
      NewPubKey.PKeyState = true;
      NewPubKey.Filename.clear();
      NewPubKey.TokenFile = false;
    }
  }
  if (r == CX_CCOM_OK)
    r = WriteSecretKeyFile(UP.KeyDevice, UP.UserSKey, key, aTokenSlot, ef, UP.DeviceScanDepth);
  WipeKey(&key, sizeof key);
  CCOM_FN(PSE_CTX_free)(ctx);
  return r;
}

int32_t TCCom3x_DLL::SaveNewPKeyFile(const TCCom3x_UserParam& UP, const uint8_t* aPKeyBuf,
                                     int32_t aPKeySize, int32_t aTokenSlot) {
  if (IsTokenDevice(UP.KeyDevice) && IsTokenKeyDir(UP.UserSKey))
    return WriteTokenPKey(UP.CCErrorFile,
                          TokenPath(UP.KeyDevice, aTokenSlot) + TokenKeyDirName(UP.UserSKey) +
                              "/" + kTokenNewPKey,
                          aPKeyBuf, aPKeySize, "new");
  return WriteBufferToFile(plat::AnsiToUtf16(NewPKeyFileName(UP)), aPKeyBuf, aPKeySize)
             ? CX_CCOM_OK
             : CX_CCOM_SAVE_PUBLIC_KEY_FAILED;
}

}  // namespace ccom
