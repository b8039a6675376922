// The engine's token operations: the token listings and the secret key path
// of ExportObject (on the fake context), the token identifier, the deletion
// of the own secret key, and the diagnostics of key directories on an eToken.
#include <cstdio>
#include <cstring>
#include <string>

#include "CallerBuffer.h"
#include "platform/platform.h"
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
constexpr cx::TTextRule kTokenTextRule{kErrBadArgument, cx::TSizeUnit::Chars,
                                       cx::TTerminator::Counted};

}  // namespace

// ---- Deletion of the own key and the token identifier -------------------------------------------
int32_t TCryptoCom3xEngine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  return WithContext(u"DeleteSelfKey", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) {
    return ctx.DeleteSelfKey(UP, FDelKeyRequestFunc, aData, aDataSize);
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
  if (!aData) {
    aDataSize = kTokenListRoom;
    return kOk;
  }
  TCCom3x_UserParam UP;
  int32_t r = ReadUserParam(UP);
  if (r != kOk) return r;
  TCCom3x_DLL* ctx = nullptr;
  r = GetCryptoAPI(UP, ctx, true);
  if (r != kOk) return r;
  return GuardedOp(aOperation, [&]() -> int32_t {
    std::string text;
    const int32_t listed = aList(*ctx, UP, text);
    if (listed != kOk) return listed;
    return cx::ReturnText(kTokenTextRule, text, aData, aDataSize);
  });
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
  TCCom3x_UserParam UP;
  int32_t r = ReadUserParam(UP);
  if (r != kOk) return r;
  TCCom3x_DLL* ctx = nullptr;
  r = GetCryptoAPI(UP, ctx, true);
  if (r != kOk) return r;
  return GuardedOp(u"ExportSecKeyPath", [&]() -> int32_t {
    // The fake context serves every parameter set: the own public key is
    // read for the parameters of this call, never taken from an earlier one.
    ctx->ClearPKCash();
    int32_t slot = -1;
    std::string path;
    const int32_t found = ctx->GetSecKeyPath(UP, slot, path);
    if (found != kOk) return found;
    return cx::ReturnText(kTokenTextRule, path, aData, aDataSize);
  });
}

}  // namespace ccom
