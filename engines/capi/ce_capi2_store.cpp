// The engine's handlers of key containers, the system store, certificate
// selection, PFX import, key names, the provider's version, the password of
// key files, certificate names and algorithm identifiers, the own key
// deleted (Import 17) and certificates installed in "MY".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "ce_capi2.h"
#include "platform/platform.h"

namespace capi {

namespace {

using cx::TrimText;

// 8-bit text answers: the text and a zero byte, the size without it after
// the copy.
constexpr cx::TTextRule kAnsiRule{CX_CAPI_BAD_PARAMETERS, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter};
// Same as kAnsiRule except for the code returned when the answer does not fit.
constexpr cx::TTextRule kAnsiRule23{CX_CAPI_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Bytes,
                                    cx::TTerminator::NotCountedAfter};
// UTF-16 text answers: the text and a zero character, both counted.
constexpr cx::TTextRule kWideRule23{CX_CAPI_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Bytes, cx::TTerminator::Counted};

// Rooms answered to size queries, which are made with a nil aData.
constexpr int32_t kSelectionRoom = 8192;
constexpr int32_t kProviderNameRoom = 1024;
constexpr int32_t kKeyNameRoom = 1024;
constexpr int32_t kOIDRoom = 128;

// The providers a PFX import puts a key into, one per key family (RSA,
// GOST 2001, GOST 2012 256 and 512 bits); the import answers one of their
// names.
constexpr std::u16string_view kPfxProviders[] = {MS_ENHANCED_PROV_W, CP_GR3410_2001_PROV_W, CP_GR3410_2012_PROV_W,
                                                  CP_GR3410_2012_STRONG_PROV_W};

// The bytes of the longest of those names with its zero character.
constexpr int32_t PfxProviderNeed() {
  size_t longest = 0;
  for (const std::u16string_view name : kPfxProviders) longest = std::max(longest, name.size());
  // Example: a longest name of 30 characters needs (30 + 1) * 2 = 62 bytes.
  return int32_t((longest + 1) * sizeof(char16_t));
}
// The room ExportSignReader answers to a size query.
constexpr int32_t kReaderRoom = 255;

// A UTF-16 text handed over as parameter data: up to its first zero, and
// never beyond aSize bytes when a size is given.
std::u16string ParamText(const void* aData, int32_t aSize) {
  // With aSize <= 0 the text runs to its first zero with no limit. An odd byte count rounds down:
  // aSize 7 reads at most 3 characters.
  if (!aData) return {};
  const auto* p = static_cast<const char16_t*>(aData);
  std::u16string text;
  const size_t limit = aSize > 0 ? size_t(aSize) / sizeof(char16_t) : std::u16string::npos;
  for (size_t i = 0; i < limit && p[i]; ++i) text.push_back(p[i]);
  return text;
}

// A size query of a handler that answers a fixed room: true when aData is
// nil (aDataSize then holds the room).
bool RoomAsked(const void* aData, int32_t& aDataSize, int32_t aRoom) {
  // A non-nil aData is no query, and aDataSize is left untouched.
  if (aData) return false;
  aDataSize = aRoom;
  return true;
}

}  // namespace

int32_t TCryptoAPI20Engine::ExportContainerNamesList(int32_t, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                                     void* aData, int32_t& aDataSize) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"ExportContainerNamesList", [&]() -> int32_t {
    std::vector<std::u16string> names;
    if (const int32_t r = wrapper->GetContainerNamesListByCert(names, aParamData, aParamDataSize, uint32_t(aFlags)))
      return r;
    std::u16string text;
    // Each name, the last included, is followed by "\r\n". No names give an empty text.
    for (const std::u16string& name : names) text += name + u"\r\n";
    const int32_t r = cx::ReturnText({CX_CAPI_BAD_PARAMETERS, cx::TSizeUnit::Bytes, cx::TTerminator::Counted}, text,
                                     aData, aDataSize);
    // The size drops by one only after a delivered copy. A nil aData keeps the count ReturnText
    // set.
    if (r == 0 && aData) --aDataSize;
    return r;
  });
}

int32_t TCryptoAPI20Engine::ExportCertificatesFromContainer(int32_t, void* aParamData, int32_t aParamDataSize, int32_t,
                                                            void* aData, int32_t& aDataSize) {
  // The container name is read from aParamData, bounded by aParamDataSize when that is positive.
  if (!aParamData) return CX_CAPI_BAD_PARAMETERS;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  return GuardedOp(u"ExportCertificatesFromContainer", [&]() -> int32_t {
    std::string pem;
    if (const int32_t r = wrapper->ExportCertificates(ParamText(aParamData, aParamDataSize), pem)) return r;
    return cx::ReturnText(kAnsiRule, std::string_view(pem), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::SelectCertificate(int32_t, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                              void* aData, int32_t& aDataSize) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  return GuardedOp(u"SelectCertificate", [&]() -> int32_t {
    // "title|display text|store name"; missing parts are empty.
    std::vector<std::u16string> parts;
    // Example: "Pick|Choose a cert" splits into "Pick", "Choose a cert" and "" after the resize,
    // so the store is "MY". Parts beyond the third are ignored, and an empty text gives three
    // empty parts.
    const std::u16string text = ParamText(aParamData, aParamDataSize);
    for (size_t at = 0;;) {
      const size_t bar = text.find(u'|', at);
      parts.push_back(text.substr(at, bar == std::u16string::npos ? std::u16string::npos : bar - at));
      if (bar == std::u16string::npos) break;
      at = bar + 1;
    }
    parts.resize(std::max<size_t>(parts.size(), 3));
    const std::u16string& title = parts[0];
    const std::u16string& display = parts[1];
    const std::u16string store = parts[2].empty() ? std::u16string(u"MY") : parts[2];
    // Bit 0 asks for one certificate, bit 1 for a key check and bit 2 for a subject check against
    // the key generation settings.
    const bool one = (aFlags & 1) != 0, checkKey = (aFlags & 2) != 0, checkSubject = (aFlags & 4) != 0;
    TKeyGenParameters filter;
    // A failure to fill the filter is returned even for a size query.
    if (checkSubject)
      if (const int32_t r = FillKeyGenParameters(filter, true)) return r;
    // Size query: one certificate needs 8192 bytes, and otherwise 8192 per matching certificate.
    // For example, 3 certificates need 24576, with the sum capped at INT32_MAX.
    if (!aData) {
      if (one) {
        aDataSize = kSelectionRoom;
        return 0;
      }
      int32_t count = 0;
      if (const int32_t r = wrapper->CalcCertsInSysStore(store, count, checkKey, checkSubject, filter)) return r;
      const int64_t need = int64_t(count) * kSelectionRoom;
      aDataSize = need > INT32_MAX ? INT32_MAX : int32_t(need);
      return 0;
    }
    std::string answer;
    if (const int32_t r = wrapper->SelectCertificate(FhWindow, one, checkKey, checkSubject, filter, store, title,
                                                     display, answer))
      return r;
    return cx::ReturnText(kAnsiRule, std::string_view(answer), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportFromPFX(int32_t, void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  // The size query ignores the parameters and settings.
  if (RoomAsked(aData, aDataSize, kProviderNameRoom)) return 0;
  return GuardedOp(u"ExportFromPFX", [&]() -> int32_t {
    std::u16string keyPath = Param(kParamContainerNameLocation);
    const std::u16string certPath = ExpandRootPath(TrimText(Param(kParamUserCertFile)));
    const std::u16string chainPath = ExpandRootPath(Param(kParamCACertDir));
    SendDebugMessage(u"Export from PFX/PKCS12\r\n\tPath to user key: " + keyPath + u"\r\n\tPath to user certificate: " +
                     certPath + u"\r\n\tPath to certificates chain: " + chainPath);
    const auto Refuse = [](const char16_t* aWhy) {
      SendDebugMessage(std::u16string(u"TCryptoAPI20Engine.ExportFromPFX: ") + aWhy);
      return CX_CAPI_BAD_PARAMETERS;
    };
    if (keyPath.empty() || certPath.empty()) return Refuse(u"Empty paths!");
    // The key path must begin with "DISK:". The five prefix characters are dropped before
    // expansion, so "DISK:keys" becomes ExpandRootPath("keys").
    if (!cx::StartsText(u"DISK:", keyPath)) return Refuse(u"Wrong path!");
    keyPath = ExpandRootPath(keyPath.substr(5));
    if (!aParamData || aParamDataSize <= 0) return Refuse(u"Empty blob!");
    // The answer must fit before anybody is asked for a password and
    // anything is written.
    if (aDataSize < PfxProviderNeed()) {
      // This compares against the longest provider name, not kProviderNameRoom, and reports the
      // size that is needed.
      aDataSize = PfxProviderNeed();
      return CX_CAPI_BAD_POINTER_OR_LENGTH;
    }
    TCryptoAPI20_DLL* wrapper = nullptr;
    if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
    std::u16string provider;
    std::vector<std::u16string> written;
    if (const int32_t r = wrapper->ExportFromPFX(aParamData, uint32_t(aParamDataSize), keyPath, certPath, chainPath,
                                                 provider, &written))
      return r;
    const int32_t r = cx::ReturnText(kWideRule23, provider, aData, aDataSize);
    // An answer that cannot be delivered takes the import back, so that
    // the same call can be made again.
    if (r != 0)
      for (const std::u16string& file : written) std::remove(plat::ToNativePath(file).c_str());
    return r;
  });
}

int32_t TCryptoAPI20Engine::ExportKeyName(int32_t, void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  if (RoomAsked(aData, aDataSize, kKeyNameRoom)) return 0;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  return GuardedOp(u"ExportKeyName", [&]() -> int32_t {
    std::u16string name;
    // The wrapper gets the raw parameter data and size, which are not read as text here.
    if (const int32_t r = wrapper->ExportKeyName(aParamData, aParamDataSize, name)) return r;
    return cx::ReturnText(kWideRule23, name, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportProvVersion(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, false)) return r;
  // The wrapper writes straight into the caller's buffer and sets aDataSize itself.
  return GuardedOp(u"ExportProvVersion", [&]() -> int32_t { return wrapper->GetProvVersion(aData, aDataSize); });
}

// Every argument is ignored: the key and password come from the settings through
// BeginOwnKeyOperation.
int32_t TCryptoAPI20Engine::SetKeyNewPassword(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  TKeyCall op;
  if (const int32_t r = BeginOwnKeyOperation(op)) return r;
  return GuardedOp(u"SetKeyNewPassword", [&]() -> int32_t {
    return op.Wrapper->SetKeyNewPassword(op.Ids, op.LastOperationTimeOut, op.KeyRequestTimeOut);
  });
}

int32_t TCryptoAPI20Engine::GetPKeyAlgOID(int32_t, void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  if (RoomAsked(aData, aDataSize, kOIDRoom)) return 0;
  // A certificate given: the provider alone; else the user's own key with
  // the wrapper of the full settings.
  TCryptoAPI20_DLL* wrapper = nullptr;
  // With a certificate, the wrapper is asked with (false, true) and no UID location; without one,
  // it is asked with (true, false) for the own key.
  if (const int32_t r = aParamData ? GetCryptoAPI(false, wrapper, true) : GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"GetPKeyAlgOID", [&]() -> int32_t {
    std::string oid;
    const int32_t r = aParamData ? wrapper->GetPKeyAlgOIDByCert(aParamData, uint32_t(aParamDataSize), oid)
                                 : wrapper->GetSelfPKeyAlgOID(ids, oid);
    if (r) return r;
    return cx::ReturnText(kAnsiRule, std::string_view(oid), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                             int32_t& aDataSize) {
  if (RoomAsked(aData, aDataSize, kReaderRoom)) return 0;
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  return GuardedOp(u"ExportSignReader", [&]() -> int32_t {
    std::string reader, rest;
    // Only the first part of the split is answered. An empty device gives an empty reader with
    // success, unlike ExportSignerDeviceName.
    SplitBracketPair(wrapper->GetSignDeviceFromSign(aParamData, uint32_t(aParamDataSize)), reader, rest);
    return cx::ReturnText(kAnsiRule23, std::string_view(reader), aData, aDataSize);
  });
}

// The arguments are ignored. The passed true means BeginKeyOperation's data check never fails.
int32_t TCryptoAPI20Engine::InstallSelfCertAndKey(void*, int32_t, int32_t, void*, int32_t&) {
  TKeyCall op;
  if (const int32_t r = BeginKeyOperation(true, op)) return r;
  return GuardedOp(u"InstallSelfCertAndKey", [&]() -> int32_t {
    return op.Wrapper->InstallSelfCertAndKey(op.Ids, op.LastOperationTimeOut, op.KeyRequestTimeOut);
  });
}

int32_t TCryptoAPI20Engine::ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                                 int32_t& aDataSize) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  return GuardedOp(u"ExportCertIssuerName", [&]() -> int32_t {
    // The name is written straight into aData as UTF-16, and aDataSize is passed by reference.
    return wrapper->GetCertIssuerName(uint32_t(aFlags), aParamData, uint32_t(aParamDataSize),
                                      static_cast<char16_t*>(aData), aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                           int32_t& aDataSize) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, true)) return r;
  return GuardedOp(u"ExportCertName", [&]() -> int32_t {
    // Like ExportCertIssuerName, but asks for the subject name.
    return wrapper->GetCertName(uint32_t(aFlags), aParamData, uint32_t(aParamDataSize), static_cast<char16_t*>(aData),
                                aDataSize);
  });
}

int32_t TCryptoAPI20Engine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  TKeyCall op;
  if (const int32_t r = BeginOwnKeyOperation(op)) return r;
  return GuardedOp(u"DeleteSelfKey", [&]() -> int32_t {
    // For each certificate whose key the wrapper deletes, the callback drops that key from this
    // wrapper and from every cached wrapper holding it.
    return op.Wrapper->DeleteSelfKey(op.Ids, DelKeyRequest(), aData, aDataSize, op.LastOperationTimeOut,
                                     op.KeyRequestTimeOut,
                                     [&](PCCERT_CONTEXT aCert) { DropKeyFromEveryCache(*op.Wrapper, aCert); });
  });
}

int32_t TCryptoAPI20Engine::InstallCertsInMyStore(const char16_t* aEKUoids) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  // The own key may be loaded: its password is asked of this object.
  return GuardedOp(u"InstallCertsInMyStore", CX_CAPI_INSTALL_EXCEPTION, [&]() -> int32_t {
    // This call's result is discarded. Only the second install's code is returned, and exceptions
    // map to CX_CAPI_INSTALL_EXCEPTION.
    wrapper->InstallCertificateToCurrentKeyContainer(ids);
    // A nil aEKUoids is passed as an empty list.
    return wrapper->InstallContainerCertsForSSL(ids, aEKUoids ? std::u16string(aEKUoids) : std::u16string());
  });
}

}  // namespace capi
