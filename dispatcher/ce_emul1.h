// The null emulation engine ("Emulation/1.0"): every operation succeeds and
// does nothing.
#pragma once

#include <string>
#include <string_view>

#include "cryptobj.h"
#include "cx_results.h"

namespace cxhub {

// What the two emulation engines share: their limits, the parameter update
// and the trivial operations.
class TEmuCryptoEngine : public TCryptoEngine {
 public:
  int32_t GetMaxEncodeAddition() override { return 100; }
  int32_t GetMaxSignatureLength() override { return 255; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxCryptoParamNameLength() override { return 255; }
  int32_t GetMaxCryptoParamValueLength() override { return 255; }
  int32_t GetMaxErrorStringLength() override { return 255; }
  int32_t SetCryptoParamValue(int32_t i, const char16_t* Value) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t TransPrivateKeyFromFileToTM() override { return 0; }
  int32_t TransSignatureFromFileToTM() override { return 0; }

 protected:
  void AddParam(std::u16string name, std::u16string value);
};

class TEmu1CryptoEngine : public TEmuCryptoEngine {
 public:
  TEmu1CryptoEngine();
  const char16_t* ClassName() const override { return u"TEmu1CryptoEngine"; }

  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
};

// Shared by both emulation engines (their codes: TCxEmulationResult).
namespace emul {
// Raised for an access through a nil data or signature pointer.
[[noreturn]] void RaiseNilPointer(const char* what);
}  // namespace emul

}  // namespace cxhub
