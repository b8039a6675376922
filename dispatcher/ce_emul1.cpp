#include "ce_emul1.h"

#include "CxExcept.h"
#include "platform/platform.h"

namespace cxhub {

CX_DECLARE_EXCEPTION(EAccessViolation, Exception);

namespace emul {

void RaiseNilPointer(const char* what) {
  throw EAccessViolation(u"Access violation: nil " + plat::Utf8ToUtf16(what));
}

}  // namespace emul

// ---- Shared by both emulation engines ------------------------------------------

void TEmuCryptoEngine::AddParam(std::u16string name, std::u16string value) {
  FParamNames.push_back(std::move(name));
  FParamValues.push_back(std::move(value));
}

int32_t TEmuCryptoEngine::SetCryptoParamValue(int32_t i, const char16_t* Value) {
  if (i < 1 || static_cast<size_t>(i) > FParamValues.size()) return CX_EMUL_PARAM_OUT_OF_RANGE;
  FParamValues[size_t(i) - 1] = Value != nullptr ? std::u16string(Value) : std::u16string();
  MarkParamsChanged();
  return 0;
}

int32_t TEmuCryptoEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (SignUID != nullptr && EncodeUID != nullptr)
    CopyText(SignUID, EncodeUID, GetMaxUIDLength());
  return 0;
}

// ---- The null engine -------------------------------------------------------------

TEmu1CryptoEngine::TEmu1CryptoEngine() {
  AddParam(u"Parameter 1", u"value 1");
  AddParam(u"Parameter 2", u"value 2");
}

int32_t TEmu1CryptoEngine::GetCurrentUID(char16_t* CurrentUID) {
  CopyText(u"", CurrentUID, GetMaxUIDLength());
  return 0;
}

int32_t TEmu1CryptoEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  return 0;
}

int32_t TEmu1CryptoEngine::DecodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  // The UID argument is the caller's output buffer: the empty text.
  CopyText(u"", const_cast<char16_t*>(UID), GetMaxUIDLength());
  return 0;
}

int32_t TEmu1CryptoEngine::SignData(void* mData, int32_t mSize, void* mSignData,
                                    int32_t& mSignSize, const char16_t* UID) {
  mSignSize = 0;
  return 0;
}

int32_t TEmu1CryptoEngine::VerifyData(void* mData, int32_t mSize, void* mSignData,
                                      int32_t mSignSize, char16_t* UID) {
  CopyText(u"", UID, GetMaxUIDLength());
  return 0;
}

}  // namespace cxhub
