// The CryptoPro flavour of the CryptoAPI engine ("CryptoPro CSP/1.1"): the
// provider is always CryptoPro's and the key length fixed, so the host sees
// 44 parameters, without "Crypto Provider" and "Key gen - Key Length".
#pragma once

#include "ce_capi2.h"

namespace capi {

class TCryptoPro11Engine : public TCryptoAPI20Engine {
 public:
  TCryptoPro11Engine();

  void GetParamByIndex(int32_t aIndex, std::u16string& aValue) override;
  void SetIncludeSignerCert(const std::u16string& aValue) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;
};

}  // namespace capi
