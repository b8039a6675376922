// The test emulation engine ("Emulation/2.0"): signs with a configured word,
// encrypts by adding key bytes and can be told to fail when a key file is
// missing.
#pragma once

#include <string>

#include "ce_emul1.h"

namespace cxhub {

class TEmu2CryptoEngine : public TEmuCryptoEngine {
 public:
  TEmu2CryptoEngine();
  const char16_t* ClassName() const override { return u"TEmu2CryptoEngine"; }

  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;

 private:
  // Parameter numbers (1-based).
  enum : int32_t { kUseKey = 1, kKeyPath, kSignWord, kVerifyWord, kEncodeWord, kDecodeWord };
  const std::u16string& Param(int32_t i) const { return FParamValues[size_t(i) - 1]; }
  // The parameter as 8-bit text.
  std::string Word(int32_t i) const;
  // 0 unless "Use key" is "Yes" and the file of "Key path" is missing (101).
  int32_t CheckKeyFile() const;
};

}  // namespace cxhub
