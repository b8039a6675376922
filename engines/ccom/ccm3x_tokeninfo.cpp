// Token identifiers and labels, the token information records handed to the
// host, the file of the own secret key and its deletion, and the answer to
// the library's request for a token PIN.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "RWSyncs.h"
#include "CatchAll.h"
#include "DbugIntf.h"
#include "KxVKLib.h"
#include "RGenUtil.h"
#include "SecureWipe.h"
#include "ccm3x_h.h"
#include "ccm3x_token.h"
#include "ccm3x_util.h"
#include "platform/platform.h"

namespace ccom {

using cc3x::Log;

namespace {

// A bound entry point with the type its prototype in ccom_api.h gives it.
#define CCOM_FN(name) reinterpret_cast<decltype(&::name)>(Entry(TCComEntry::k##name))

// The host's password callbacks for the whole process: the library has one
// token password callback, so the first context that brings a callback
// decides for every later one.
// An engine that changes its callback changes the copy here too.
cx::TPasswordRequestCopies gPassReqSlots;

// The token's identifier or label could not be read.

// Room, in UTF-16 characters, given to a host password callback.
constexpr int32_t kHostPasswordRoom = 512;

// A host callback's answer: the text up to its first zero, the buffer wiped.
bool AskHost(TPassRequestFunc aFunc, TPassRequestExFunc aFuncEx, const std::u16string& aKeyName,
             std::u16string& aPassword) {
  std::vector<char16_t, TWipingAllocator<char16_t>> buf(kHostPasswordRoom + 1, u'\0');
  const bool given = CallHostCallback([&] {
    return aFuncEx ? aFuncEx(aKeyName.c_str(), buf.data(), kHostPasswordRoom) != 0
                   : aFunc(buf.data(), kHostPasswordRoom) != 0;
  });
  buf[kHostPasswordRoom] = u'\0';
  if (given) aPassword.assign(buf.data());
  SecureZero(buf.data(), buf.size() * sizeof(char16_t));
  return given;
}

}  // namespace

// ---- PIN entry --------------------------------------------------------------------------------
std::string ExtractKeyNameFromTokenPath(const std::string& aPath) {
  Log("ExtractKeyNameFromTokenPath - %s", aPath.c_str());
  size_t end = aPath.size();
  if (end > 0 && aPath[end - 1] == '\\') --end;
  const size_t slash = end == 0 ? std::string::npos : aPath.rfind('\\', end - 1);
  if (slash == std::string::npos) return aPath;
  return aPath.substr(slash + 1, end - slash - 1);
}

int SetPaswordForToken(char* aBuffer, int aSize, int, const char* aKeyPath) {
  try {
    const std::string keyName = ExtractKeyNameFromTokenPath(aKeyPath ? aKeyPath : "");
    Log("SetPaswordForToken - KeyName=%s", keyName.c_str());
    const std::u16string wideName = plat::AnsiToUtf16(keyName);
    TSecretU16String password;
    bool given = false;
    const cx::THostCallback<TPassRequestExFunc>::TUse ex(gPassReqSlots.FuncEx);
    const cx::THostCallback<TPassRequestFunc>::TUse simple(gPassReqSlots.Func);
    if (ex) {
      given = AskHost(nullptr, ex.Get(), wideName, password.Value);
    } else if (LoadVKLibrary()) {
      given = RequestKeyPinVK(wideName, password.Value, -1, false) == 0;
    } else if (simple) {
      given = AskHost(simple.Get(), nullptr, wideName, password.Value);
    }
    if (!given || !aBuffer || aSize <= 0) return 0;
    TSecretString ansi;
    ansi.Value = plat::Utf16ToAnsi(password.Value);
    const size_t n = std::min(ansi.Value.size(), size_t(aSize) - 1);
    memcpy(aBuffer, ansi.Value.data(), n);
    aBuffer[n] = '\0';
    return int(n);
  } CX_CATCH_ALL {
    // The library's callback must not let an exception through.
    return 0;
  }
}

void TCCom3x_DLL::SetPasswordCallbacks(const cx::THostCallback<TPassRequestFunc>& aFunc,
                                       const cx::THostCallback<TPassRequestExFunc>& aFuncEx) {
  cx::CopyPasswordRequests(aFunc, aFuncEx, [this](TPassRequestFunc aCopy, TPassRequestExFunc aCopyEx) {
    SetPasswordCallbacks(aCopy, aCopyEx);
  });
}

void TCCom3x_DLL::SetPasswordCallbacks(TPassRequestFunc aFunc, TPassRequestExFunc aFuncEx) {
  OnPasswordRequest = aFunc;
  OnPasswordRequestEx = aFuncEx;
  auto registerCallback = [&](const char* aLine) {
    if (Entry(TCComEntry::kETOKEN_set_passwd_callback))
      CCOM_FN(ETOKEN_set_passwd_callback)(SetPaswordForToken);
    Log("%s", aLine);
  };
  if (!gPassReqSlots.Func.Peek()) {
    gPassReqSlots.Func.StoreIfEmpty(aFunc);
    registerCallback("SetPassReqFunc - FETOKEN_set_passwd_callback");
  }
  if (!gPassReqSlots.FuncEx.Peek()) {
    gPassReqSlots.FuncEx.StoreIfEmpty(aFuncEx);
    registerCallback("SetPassReqExFunc - FETOKEN_set_passwd_callback");
  }
}

cx::TPasswordRequestCopies& TCCom3x_DLL::PasswordRequestCopies() { return gPassReqSlots; }

// ---- Token identifiers and listings --------------------------------------------------------------
int32_t TCCom3x_DLL::GetTokenID(const TCCom3x_UserParam& UP, std::string& sID) {
  sID.clear();
  if (!IsTokenDevice(UP.KeyDevice)) return CX_CCOM_OK;
  if (!Entry(TCComEntry::kCADB_token_get_id)) return CX_CCOM_INIT_FAILED;
  std::string path;
  if (IsTokenKeyDir(UP.UserSKey)) {
    int32_t slot = -1;
    const int32_t r =
        FindTokenSlot(UP.KeyDevice, UP.UserSKey, UP.TokenSlot, UP.SerialNo, true, slot);
    if (r != CX_CCOM_OK) return r;
    path = TokenPath(UP.KeyDevice, slot) + TokenKeyDirName(UP.UserSKey);
  } else {
    path = TokenPath(UP.KeyDevice, UP.TokenSlot);
  }
  std::string id;
  if (!ReadTokenValue(false, path, id)) return CX_CCOM_TOKEN_SERIAL_UNREADABLE;
  sID = NormalizeSerialStr(id);
  return CX_CCOM_OK;
}

bool TCCom3x_DLL::GetOneTokenInfo(const std::string& aKeyDevice, int32_t aTokenSlot,
                                  TTokenInfo& Info) {
  TCCom3x_UserParam UP;
  UP.KeyDevice = aKeyDevice;
  UP.TokenSlot = aTokenSlot;
  UP.UserSKey.clear();
  if (GetTokenID(UP, Info.SerialNo) != CX_CCOM_OK) return false;
  Info.DeviceType = aKeyDevice;
  Info.DevicePath = TokenPath(aKeyDevice, aTokenSlot);
  Info.DeviceName.clear();
  if (!ReadTokenValue(true, Info.DevicePath, Info.DeviceName)) Info.DeviceName.clear();
  Info.SlotID = aTokenSlot;
  Info.ReaderName.clear();
  return true;
}

int32_t TCCom3x_DLL::GetTokensInfo(const TCCom3x_UserParam&, std::string& sInfo,
                                   const std::string& aSerialNo) {
  sInfo.clear();
  const std::string wanted = NormalizeSerialStr(aSerialNo);
  for (const char* device : {"ETOKEN", "RUTOKEN"})
    for (int32_t slot = 0; slot < kTokenSlotCount; ++slot) {
      TTokenInfo info;
      if (!GetOneTokenInfo(device, slot, info)) continue;
      if (!aSerialNo.empty() && NormalizeSerialStr(info.SerialNo) != wanted) continue;
      sInfo += MakeTokenInfoRecord(info.SerialNo, info.DeviceType, info.DeviceName,
                                   info.DevicePath, info.SlotID, info.ReaderName) +
               ";";
    }
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::GetKeyDeviceInfo(const TCCom3x_UserParam& UP, std::string& sInfo) {
  sInfo.clear();
  if (!IsTokenDevice(UP.KeyDevice)) {
    sInfo = MakeTokenInfoRecord("", UP.KeyDevice, UP.UserSKey, UP.UserSKey, 0, UP.KeyDevice) + ";";
    return CX_CCOM_OK;
  }
  std::string id;
  const int32_t r = GetTokenID(UP, id);
  if (r != CX_CCOM_OK) return r;
  return GetTokensInfo(UP, sInfo, id);
}

// ---- The own secret key ------------------------------------------------------------------------
int32_t TCCom3x_DLL::GetSecKeyPath(const TCCom3x_UserParam& UP, int32_t& aTokenSlot,
                                   std::string& aSKeyPath) {
  PSE_CTX* ctx = CCOM_FN(PSE_CTX_new)();
  if (!ctx) return ReportLibraryError(UP.CCErrorFile);
  struct TFree {
    TCCom3x_DLL& Dll;
    PSE_CTX* Ctx;
    ~TFree() { reinterpret_cast<decltype(&::PSE_CTX_free)>(Dll.Entry(TCComEntry::kPSE_CTX_free))(Ctx); }
  } owner{*this, ctx};
  TCCom3x_CashNode node;
  bool created = false;
  int32_t r = GetCurrentSelfPKey(UP, node, created);
  if (r != CX_CCOM_OK) return r;
  std::string path;
  r = ReadKeyContainer(ctx, UP, aTokenSlot, path);
  if (r != CX_CCOM_OK) return r;
  opaque_priv_key_t key{};
  const bool found = FindSecretKey(aTokenSlot != -1, path, aSKeyPath, key, node, ctx,
                                   UP.CCErrorFile, UP.DeviceScanDepth);
  WipeKey(&key, sizeof key);
  return found ? CX_CCOM_OK : CX_CCOM_NO_SECRET_KEY;
}

int32_t TCCom3x_DLL::DeleteSelfKey(const TCCom3x_UserParam& UP,
                                   const cx::THostCallback<TDelKeyRequestFunc>& aAskDelKeyRequest,
                                   void* aData, int32_t aSize) {
  Log("DeleteSelfKey - start");
  int32_t slot = -1;
  std::string name;
  int32_t r = GetSecKeyPath(UP, slot, name);
  if (r != CX_CCOM_OK) {
    Log("DeleteSelfKey - error %d detect key file", r);
    return r;
  }
  if (const cx::THostCallback<TDelKeyRequestFunc>::TUse ask(aAskDelKeyRequest); ask) {
    const std::u16string wide = plat::AnsiToUtf16(name);
    if (ask(wide.c_str(), aData, aSize) != 1) {
      Log("DeleteSelfKey - delete key %s not confirmed", name.c_str());
      return CX_CCOM_OK;
    }
  }
  // Which file this is, read while it is there: a context that loaded the
  // key through another spelling of its path holds the same key.
  const TKeyOrigin deleted = TKeyOrigin::Of(slot >= 0, name);
  if (slot < 0) {
    // A key file that stays after a confirmed deletion is reported, not
    // taken for deleted.
    if (unlink(plat::ToNativePath(plat::AnsiToUtf16(name)).c_str()) != 0)
      r = CX_CCOM_SECRET_KEY_DEVICE_ACCESS;
  } else if (CCOM_FN(CADB_erase_file)(name.c_str()) < 1) {
    r = ReportLibraryError(UP.CCErrorFile);
  }
  if (r != CX_CCOM_OK) {
    Log("DeleteSelfKey - error %d delete key %s", r, name.c_str());
    return r;
  }
  Log("DeleteSelfKey - key %s deleted", name.c_str());
  // The key signs nowhere any more: no cache of the process keeps it.
  DropDeletedKey(deleted);
  return r;
}

int32_t TCCom3x_DLL::LoadSecretKeyCached(const TCCom3x_CashNode& Node,
                                         const TCCom3x_UserParam& UP) {
  TSKHold sk(*this);
  return LoadSecretKey(Node, UP);
}

}  // namespace ccom
