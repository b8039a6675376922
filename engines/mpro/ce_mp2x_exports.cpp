// Export objects of the Message-PRO engine that describe data the host
// hands over: the report and the text of certificate or request bytes, and
// the reader named in a signature's sign-device attribute.
#include "CallerBuffer.h"
#include "cx_results_mpro.h"
#include "DbugIntf.h"
#include "RGenUtil.h"
#include "ce_mp2x.h"
#include "crtinfo.h"
#include "platform/platform.h"

namespace mpro {

using cx::x509::IntelGetSignerUnauthAttr;

namespace {

// A report or text: UTF-16 without terminator, sizes in bytes.
constexpr cx::TTextRule kReportRule{CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Bytes, cx::TTerminator::None};
// The reader name: 8-bit text with its zero, the size after the copy
// without it.
constexpr cx::TTextRule kReaderRule{CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter};
// The room asked for a reader name.
constexpr int32_t kReaderRoom = 255;
// The unsigned signer attribute that names the sign device.
constexpr char kSignDeviceOID[] = "2.5.4.5";

}  // namespace

int32_t TMPro2xCryptoEngine::ExportTextOfBuffer(std::u16string_view aName, void* aParamData,
                                                int32_t aParamDataSize, void* aData, int32_t& aDataSize,
                                                const TTextOfBuffer& aCertText, const TTextOfBuffer& aReqText) {
  return GuardedOp(aName, [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_MPRO_BAD_ARGUMENT;
    return InContext([&](TMProDLL& ctx) -> int32_t {
      std::u16string text;
      int32_t r;
      if (IsRequestText(aParamData, aParamDataSize)) {
        r = aReqText(ctx, text);
      } else {
        r = aCertText(ctx, text);
        if (r != 0) r = aReqText(ctx, text);
      }
      if (r != 0) {
        WriteDetailErrors(ctx);
        return r;
      }
      return cx::ReturnText(kReportRule, text, aData, aDataSize);
    });
  });
}

int32_t TMPro2xCryptoEngine::ExportKeyReportByBuffer(int32_t /*aFlags*/, void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  const int32_t mode = GetReportMode();
  return ExportTextOfBuffer(
      u"ExportKeyReportByBuffer", aParamData, aParamDataSize, aData, aDataSize,
      [&](TMProDLL& ctx, std::u16string& text) {
        return ctx.GetFixedCertificateReport(aParamData, aParamDataSize, text, mode);
      },
      [&](TMProDLL& ctx, std::u16string& text) {
        return ctx.GetFixedRequestReport(aParamData, aParamDataSize, text, mode);
      });
}

int32_t TMPro2xCryptoEngine::ExportKeyTextByBuffer(int32_t /*aFlags*/, void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  return ExportTextOfBuffer(
      u"ExportKeyTextByBuffer", aParamData, aParamDataSize, aData, aDataSize,
      [&](TMProDLL& ctx, std::u16string& text) { return ctx.GetFixedCertificateText(aParamData, aParamDataSize, text); },
      [&](TMProDLL& ctx, std::u16string& text) { return ctx.GetFixedRequestText(aParamData, aParamDataSize, text); });
}

int32_t TMPro2xCryptoEngine::ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t /*aFlags*/,
                                              void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportSignReader", [&]() -> int32_t {
    if (const auto answer = cx::CheckFixedRoom({kReaderRoom}, aData, aDataSize)) return *answer;
    if (!aParamData || aParamDataSize <= 0) return CX_MPRO_BAD_ARGUMENT;
    return InContext([&](TMProDLL&) -> int32_t {
      std::string value;
      const int32_t r = IntelGetSignerUnauthAttr(kSignDeviceOID, aParamData, aParamDataSize, value);
      if (r != 0) {
        SendDebugMessage(u"ExportSignReader - error " + plat::Utf8ToUtf16(std::to_string(r)) +
                         u" on IntelGetSignerUnauthAttr");
        return r;
      }
      // The value is "[" reader "]:" and the rest.
      std::string reader, rest;
      SplitBracketPair(value, reader, rest);
      return cx::ReturnText(kReaderRule, reader, aData, aDataSize);
    });
  });
}

}  // namespace mpro
