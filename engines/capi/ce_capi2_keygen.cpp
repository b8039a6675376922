// The engine's key generation: new keys in a new container with the first
// free container number, the request written to the request file, and the
// device kinds a host may offer for new keys.
#include <climits>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "ce_capi2.h"
#include "platform/platform.h"

namespace capi {

namespace {
}  // namespace

// Checks run in order (UID location, CryptoAPI wrapper, common name, key-generation parameters),
// each returning its own code before any key is made; generation itself runs inside GuardedOp.
int32_t TCryptoAPI20Engine::GenerateNewKeyInternal(std::string& aRequest, std::string& aTokenID,
                                                   TNewKeyContainer* aContainer) {
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  if (cx::TrimText(Param(kParamKeyGenCN)).empty()) return CX_CAPI_NO_NEW_KEY_UID;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TKeyGenParameters params;
  if (const int32_t r = FillKeyGenParameters(params, false)) return r;
  return GuardedOp(u"GenerateNewKeyInternal", [&]() -> int32_t {
    int32_t iterator = wrapper->GetFreeContainerNameIteratorInThread(params, ids.aContainerNameLocation);
    std::u16string line = u"Generate New Key: ";
    // Logs the first 26 parameters, numbered from 1, before generation.
    for (int32_t i = 0; i < 26; ++i) line += u"\n\r" + Dec(i + 1) + u": " + Param(i);
    SendDebugMessage(line);
    int32_t result = 0;
    for (;;) {
      result = wrapper->GenerateNewKeys(params, iterator, aRequest, ids.aContainerNameLocation, ids.aIteratorLocation,
                                        aContainer);
      // Only NTE_EXISTS retries, with the next container number; INT32_MAX stops the loop so
      // ++iterator cannot overflow. E.g. if the first number given is 3 and 3 and 4 are taken, it
      // tries 3, 4, then 5.
      if (uint32_t(result) != NTE_EXISTS || iterator >= INT32_MAX) break;
      ++iterator;
    }
    // The token ID is passed back whatever the result.
    aTokenID = params.TokenID;
    return result;
  });
}

int32_t TCryptoAPI20Engine::GenerateNewSEK() {
  std::string request, tokenID;
  // A request that cannot be written takes its new container with it.
  TNewKeyContainerGuard fresh;
  if (const int32_t r = GenerateNewKeyInternal(request, tokenID, &fresh.Container)) return r;
  return GuardedOp(u"GenerateNewSEK", [&]() -> int32_t {
    const std::u16string file = ExpandRootPath(Param(kParamKeyGenRequestFile));
    if (!WriteBufferToFile(file, request.data(), int32_t(request.size()))) return CX_CAPI_WRITE_CERT_FAILED;
    // Set only after the file is written, so the guard keeps the container just when the request
    // was delivered.
    fresh.Delivered = true;
    return 0;
  });
}

// Same path as SEK: same request file and container naming.
int32_t TCryptoAPI20Engine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TCryptoAPI20Engine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportCheckDeviceList", [&]() -> int32_t {
    if (const auto answer = cx::CheckFixedRoom({8}, aData, aDataSize)) return *answer;
    const std::u16string provider = cx::TrimText(Param(kParamCryptoProvider));
    // These two token providers always offer both device kinds.
    const bool tokens = provider == u"GOST R 34.10-2001 eToken CSP" || provider == u"GOST R 34.10-2001 Rutoken CSP";
    // Nonzero flags narrow the list to "0" unless a token provider is set.
    const std::u16string text = aFlags != 0 && !tokens ? u"0" : u"0;1";
    // Bytes of UTF-16 text plus terminator: "0;1" needs 2*3+2 = 8, "0" needs 4.
    const int32_t need = int32_t(2 * text.size() + 2);
    if (aDataSize < need) return CX_CAPI_BAD_POINTER_OR_LENGTH;
    std::copy(text.begin(), text.end(), static_cast<char16_t*>(aData));
    static_cast<char16_t*>(aData)[text.size()] = 0;
    // The reported size counts the terminator.
    aDataSize = need;
    return 0;
  });
}

}  // namespace capi
