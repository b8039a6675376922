/*
 * Presents the CAPI engine's parameter table with two entries removed, "Crypto Provider" and "Key
 * gen - Key Length", and answers those two with fixed values. The constructor shrinks the
 * inherited name and value tables. Reads and the include-signer write shift each caller index past
 * the removed slots before using the table, under FParamTableLock.
 */
#include "ce_cpro.h"
#include "RWSyncs.h"

#include "KxText.h"

namespace capi {

namespace {
// The host's numbers 1..9 are the full list's 2..10, 10..44 its 12..46.
constexpr int32_t kKeyLengthNumber = kParamKeyLength + 1;
// Two slots fewer than the full list, for the two removed entries.
constexpr int32_t kCproParamCount = kCapiParamCount - 2;
}  // namespace

TCryptoPro11Engine::TCryptoPro11Engine() {
  // Without "Crypto Provider" (first) and then "Key gen - Key Length".
  FParamNames.erase(FParamNames.begin());
  FParamValues.erase(FParamValues.begin());
  FParamNames.erase(FParamNames.begin() + (kParamKeyLength - 1));
  FParamValues.erase(FParamValues.begin() + (kParamKeyLength - 1));
}

void TCryptoPro11Engine::GetParamByIndex(int32_t aIndex, std::u16string& aValue) {
  aValue.clear();
  if (aIndex == kParamCryptoProvider) {
    aValue = kCryptoProName;
    return;
  }
  if (aIndex == kParamKeyLength) {
    aValue = u"1024";
    return;
  }
  // Indexes below the key length lose one slot and those above it lose two, so kParamKeyLength + 1
  // reads entry kParamKeyLength - 1.
  const int32_t entry = aIndex < kParamKeyLength ? aIndex - 1 : aIndex - 2;
  if (entry < 0 || size_t(entry) >= FParamValues.size()) return;
  {
    TEngineSharedGuard<TEngineSharedMutex> lock(FParamTableLock);
    aValue = FParamValues[size_t(entry)];
  }
  if (aIndex == kParamUserUIDLocation || aIndex == kParamContainerNameLocation) {
    // A keyword or a prefix reads in upper case; the folder after "DISK:"
    // (and any other path) keeps its case.
    if (aValue.empty()) {
      // An empty location reads as "CN".
      aValue = u"CN";
    } else if (cx::StartsText(u"DISK:", aValue)) {
      aValue = u"DISK:" + aValue.substr(5);
    } else if (cx::StartsText(u"FIXED_NAME:", aValue)) {
      aValue = u"FIXED_NAME:" + aValue.substr(11);
    } else {
      aValue = cx::UpperText(aValue);
    }
  }
}

void TCryptoPro11Engine::SetIncludeSignerCert(const std::u16string& aValue) {
  {
    TEngineSharedGuard<TEngineSharedMutex> lock(FParamTableLock);
    // A shared lock checks for a change, and the exclusive lock is taken only when the value
    // differs.
    if (FParamValues[kParamIncludeSignerCert - 2] == aValue) return;
  }
  TEngineGuard<TEngineSharedMutex> lock(FParamTableLock);
  FParamValues[kParamIncludeSignerCert - 2] = aValue;
}

int32_t TCryptoPro11Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType,
                                         void* aParamInfo, int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > kCproParamCount) return CX_CAPI_NO_SUCH_PARAM;
  // Host numbers below kParamKeyLength move up by one and the rest by two, so host kParamKeyLength
  // asks the full list for kParamKeyLength + 2.
  const int32_t full = aParamNum < kKeyLengthNumber - 1 ? aParamNum + 1 : aParamNum + 2;
  return ParamInfoOf(full, aParamType, aParamInfo, aInfoLength);
}

}  // namespace capi
