// The engine's token operations: the token listings and the secret key path
// of ExportObject (on the fake context), the token identifier, the deletion
// of the own secret key, and the diagnostics of key directories on an eToken.
#include <cstdio>
#include <cstring>
#include <string>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "cx_datatypes.h"
#include "platform/platform.h"
#include "ccm3x_token.h"
#include "ce_ccm3x_frame.h"

namespace ccom {

namespace {

// The size a host is told for a token listing before any token is read.
constexpr int32_t kTokenListRoom = 2048;

// A text the caller gives with its size; the size bounds the reading when
// it is positive, else the text ends at its zero.
template <class Char>
std::basic_string<Char> CallerText(const void* aText, int32_t aSize) {
  const Char* p = static_cast<const Char*>(aText);
  size_t n = 0;
  while ((aSize <= 0 || n < size_t(aSize)) && p[n]) ++n;
  return std::basic_string<Char>(p, n);
}

// The texts of ExportObject 36, 37 and 38: 8-bit, the terminator written
// and counted.
constexpr cx::TTextRule kTokenTextRule{CX_CCOM_BAD_ARGUMENT, cx::TSizeUnit::Chars,
                                       cx::TTerminator::Counted};

}  // namespace

// ---- Deletion of the own key and the token identifier -------------------------------------------
int32_t TCryptoCom3xEngine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  return WithContext(u"DeleteSelfKey", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) {
    return ctx.DeleteSelfKey(UP, DelKeyRequest(), aData, aDataSize);
  });
}

int32_t TCryptoCom3xEngine::GetTokenID(std::string& sID) {
  sID.clear();
  return WithContext(u"GetTokenID", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) {
    return ctx.GetTokenID(UP, sID);
  });
}

// ---- Token listings on the fake context ---------------------------------------------------------
template <class F>
int32_t TCryptoCom3xEngine::ExportTokenText(const char16_t* aOperation, void* aData,
                                            int32_t& aDataSize, F&& aList) {
  // The size query reads no token.
  if (const auto answer = cx::CheckFixedRoom({kTokenListRoom}, aData, aDataSize)) return *answer;
  return WithContext(
      aOperation,
      [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
        std::string text;
        const int32_t listed = aList(ctx, UP, text);
        if (listed != CX_CCOM_OK) return listed;
        return cx::ReturnText(kTokenTextRule, text, aData, aDataSize);
      },
      true);
}

int32_t TCryptoCom3xEngine::ExportTokensInfo(int32_t, void*, int32_t, int32_t, void* aData,
                                             int32_t& aDataSize) {
  return ExportTokenText(u"ExportTokensInfo", aData, aDataSize,
                         [](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP, std::string& text) {
                           return ctx.GetTokensInfo(UP, text, std::string());
                         });
}

int32_t TCryptoCom3xEngine::ExportKeyDeviceInfo(int32_t, void*, int32_t, int32_t, void* aData,
                                                int32_t& aDataSize) {
  return ExportTokenText(u"ExportKeyDeviceInfo", aData, aDataSize,
                         [](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP, std::string& text) {
                           return ctx.GetKeyDeviceInfo(UP, text);
                         });
}

int32_t TCryptoCom3xEngine::ExportSecKeyPath(int32_t, void*, int32_t, int32_t, void* aData,
                                             int32_t& aDataSize) {
  return WithContext(
      u"ExportSecKeyPath",
      [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
        // The fake context serves every parameter set: the own public key is
        // read for the parameters of this call, never taken from an earlier one.
        ctx.ClearPKCash();
        int32_t slot = -1;
        std::string path;
        const int32_t found = ctx.GetSecKeyPath(UP, slot, path);
        if (found != CX_CCOM_OK) return found;
        return cx::ReturnText(kTokenTextRule, path, aData, aDataSize);
      },
      true);
}

// ---- Key directories on an eToken --------------------------------------------------------------
int32_t TCryptoCom3xEngine::ETokenReport(int32_t aDataType, void* aParamData,
                                         int32_t aParamDataSize, int32_t aFlags, void* aData,
                                         int32_t& aDataSize) {
  if (!aParamData) return CX_CCOM_BAD_ARGUMENT;
  if (aDataType == CX_EXPORT_ETOKEN_REPORT_2 && aFlags == 2 && !aData) return CX_CCOM_BAD_ARGUMENT;
  const std::string dir = CallerText<char>(aParamData, aParamDataSize);
  return WithContext(u"ETokenReport", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) {
    // The exception text names the step that was running.
    std::u16string label = u"ETokenReport";
    try {
      return ETokenReportSteps(ctx, UP, aDataType, dir, aFlags, aData, aDataSize, label);
    } catch (const std::exception& e) {
      StoreException(ClassName(), label, e);
    } CX_CATCH_ALL {
      StoreUnknownException(ClassName(), label);
    }
    return int32_t(CX_CCOM_EXCEPTION);
  });
}

int32_t TCryptoCom3xEngine::ETokenReportSteps(TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP,
                                              int32_t aDataType, const std::string& aDir,
                                              int32_t aFlags, void* aData, int32_t& aDataSize,
                                              std::u16string& aLabel) {
  const std::u16string wideDir = plat::AnsiToUtf16(aDir);
  int32_t r = CX_CCOM_OK;
  const std::string device = "ETOKEN";
  switch (aDataType) {
    case CX_EXPORT_ETOKEN_REPORT_1: {
      aLabel = u"GetSlotNumberForTokenObject(" + wideDir + u")";
      int32_t slot = -1;
      r = ctx.FindTokenSlot(device, aDir, -1, UP.SerialNo, true, slot);
      aDataSize = slot;
      return r;
    }
    case CX_EXPORT_ETOKEN_REPORT_2: {
      TCCom3x_CashNode fileNode;
      if (aFlags == 2) {
        const std::u16string file = CallerText<char16_t>(aData, aDataSize);
        r = TCCom3x_DLL::InitCashNodeByFile(plat::Utf16ToAnsi(file), fileNode);
        if (r != CX_CCOM_OK) return r;
      }
      int32_t slot = -1;
      r = ctx.FindTokenSlot(device, aDir, -1, UP.SerialNo, true, slot);
      if (r != CX_CCOM_OK) return r;
      const int32_t passes = aFlags == 0 ? 1 : UP.DeviceScanDepth;
      std::u16string report;
      TCCom3x_CashNode node;
      for (int32_t i = 1; i <= passes; ++i) {
        aLabel = u"InitCashNodeByTokenFile(" + wideDir + u")";
        node = TCCom3x_CashNode();
        const std::string object = aFlags == 0 ? aDir : aDir + TokenNumber(i);
        const int32_t read = ctx.ReadTokenPublicKey(UP.CCErrorFile, slot, node, object, device);
        if (aFlags > 0 && read != CX_CCOM_OK) continue;
        if (aFlags == 2 && node.UID != fileNode.UID) continue;
        aLabel = u"GetReportByNode";
        if (!report.empty()) report += u"\r\n------\r\n";
        report += ctx.GetReportByNode(UP, node);
        if (aFlags == 2) break;
        if (aFlags == 0) {
          aLabel = u"CreateSKCash";
          r = ctx.LoadSecretKeyCached(node, UP);
        }
      }
      aLabel = u"CopyReport(" + plat::Utf8ToUtf16(std::to_string(aDataSize)) + u")";
      if (aFlags < 2 && (!aData || aDataSize == 0)) {
        aDataSize = int32_t(report.size());
      } else if (aData && aDataSize > 0) {
        // At most the caller's room: aDataSize characters, the zero included.
        const size_t n = std::min(report.size(), size_t(aDataSize) - 1);
        char16_t* out = static_cast<char16_t*>(aData);
        memcpy(out, report.data(), n * sizeof(char16_t));
        out[n] = u'\0';
      }
      if (aFlags == 2)
        aDataSize = node.UID == fileNode.UID && node.PKeysSize == fileNode.PKeysSize &&
                            memcmp(node.PKeysBody, fileNode.PKeysBody, size_t(node.PKeysSize)) == 0
                        ? 1
                        : 0;
      return aFlags > 0 ? CX_CCOM_OK : r;
    }
    case CX_EXPORT_ETOKEN_REPORT_3:
      aLabel = u"EraseTokenKeyDir(" + wideDir + u")";
      return ctx.DeleteTokenKeySet(device, aDir, -1, UP.SerialNo);
    default:
      return CX_CCOM_INIT_FAILED;
  }
}

}  // namespace ccom
