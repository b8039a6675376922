// The engine's envelope and hashing operations: they check the caller's
// arguments and hand the work to the key context.
#include <string>
#include <vector>

#include "RGenUtil.h"
#include "ce_ccm3x_frame.h"
#include "platform/platform.h"

namespace ccom {

namespace {

constexpr int32_t kDefaultRecipientCount = 100;

std::u16string TrimBlanks(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

int32_t TCryptoCom3xEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || mSize <= 0) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"EncodeData", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    const std::u16string recipients =
        UID && UID[0] ? std::u16string(UID) : TrimBlanks(Param(kParamEncryptForUID));
    const std::u16string mode = TrimBlanks(Param(kParamEncryptMethod));
    return ctx.EncryptBuffer(UP, plat::Utf16ToAnsi(mode), plat::Utf16ToAnsi(recipients),
                             static_cast<uint8_t*>(mData), mSize);
  });
}

int32_t TCryptoCom3xEngine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  if (!mData || mSize <= 0) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"DecodeData", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.DecryptBuffer(UP, static_cast<uint8_t*>(mData), mSize);
  });
}

int32_t TCryptoCom3xEngine::HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                                     void* aHashBuffer, int32_t& aHashSize) {
  return WithContext(u"HashData", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.HashData(UP, aBuffer, aBufSize, aOutType, aHashBuffer, aHashSize);
  });
}

int32_t TCryptoCom3xEngine::GetMaxEncodeAddition() {
  return WithContext(u"GetMaxEncodeAddition",
                     [&](TCCom3x_DLL&, const TCCom3x_UserParam&) -> int32_t {
                       return int32_t(TCCom3x_DLL::GetMaxEncodeAddition(kDefaultRecipientCount));
                     });
}

int32_t TCryptoCom3xEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  std::vector<std::u16string> items;
  if (aUIDs) DecodeUIDsToStringList(aUIDs, items);
  const int64_t n = items.empty() ? kDefaultRecipientCount : int64_t(items.size());
  const int64_t addition = TCCom3x_DLL::GetMaxEncodeAddition(n);
  return addition > INT32_MAX ? INT32_MAX : int32_t(addition);
}

}  // namespace ccom
