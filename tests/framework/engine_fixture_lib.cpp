// A small engine library built with the common export layer, loaded by the
// test host with dlopen. Its engine keeps a certificate cache, reports its
// state through GetReport and raises from a few operations when its
// parameter "Fail" is "Yes".
#include <cstring>
#include <string>
#include <vector>

#include "CxExcept.h"
#include "EngineExports.h"

namespace {

class TFixtureEngine : public TCryptoEngine {
 public:
  explicit TFixtureEngine(const char16_t* aEngineName) {
    if (aEngineName && std::u16string_view(aEngineName) == u"Throwing constructor")
      throw Exception(u"construction failed");
    FParamNames = {u"Fail", u"Different keys"};
    FParamValues = {u"No", u"No"};
  }
  const char16_t* ClassName() const override { return u"TFixtureEngine"; }

  int32_t IncludePKBuffer(int32_t, void* aData, int32_t aDataSize) override {
    if (!aData || aDataSize <= 0) return -5;
    auto* p = static_cast<const char*>(aData);
    FCache.emplace_back(p, p + aDataSize);
    return 0;
  }
  void ResetAllKeys() override {
    FailIfAsked();
    FCache.clear();
  }
  int32_t GetMaxSignatureLength() override {
    FailIfAsked();
    return 64;
  }
  int32_t SignData(void*, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t*) override {
    FailIfAsked();
    if (mSignSize < 4) return -3;
    std::memcpy(mSignData, "SIGN", 4);
    mSignSize = 4;
    return mSize >= 0 ? 0 : -4;
  }
  void GetLastErrorMessage(char16_t* ErrorStr) override {
    FailIfAsked();
    CopyText(FFiledCause.GetLastExceptionInfo(), ErrorStr, GetMaxErrorStringLength());
  }
  bool IsDifferentKeys() override { return FParamValues[1] == u"Yes"; }
  int32_t GetMaxReportSize() override { return 1024; }
  // "cache=<entries>;root=<engine root>"
  int32_t GetReport(const char16_t*, char16_t* Report) override {
    std::string n = std::to_string(FCache.size());
    CopyText(u"cache=" + std::u16string(n.begin(), n.end()) + u";root=" + RootPath(), Report,
             GetMaxReportSize());
    return 0;
  }

 private:
  void FailIfAsked() {
    if (FParamValues[0] == u"Yes") throw Exception(u"asked to fail");
  }
  std::vector<std::string> FCache;
};

TCryptoEngine* CreateFixtureEngine(const char16_t* aEngineName) {
  return new TFixtureEngine(aEngineName);
}

}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kCapi2xLibrary, CreateFixtureEngine)
