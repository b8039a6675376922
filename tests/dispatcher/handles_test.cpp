// Engine handles through the dispatcher: a handle that is not live (freed,
// freed twice, made up, of an engine whose place was taken by a new one) is
// refused with -1, or ignored by a procedure, and never reaches an engine.
// Under AddressSanitizer these run without a report: no freed memory is read.
#include <cstring>
#include <string>
#include <vector>

#include "dispatcher_handles.h"

using namespace handles_test;

namespace {

constexpr char16_t kSentinel = u'#';

// Calls of each kind on a handle: functions answer -1, procedures write
// nothing into the caller's buffer.
void ExpectRefused(CxhubEngine* h) {
  EXPECT_EQ(HUB(GetMaxUIDLength)(h), -1);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(h), -1);
  EXPECT_EQ(HUB(SetCryptoParamValue)(h, 3, u"intruder"), -1);
  EXPECT_EQ(HUB(UpdateCertificateCash)(h, u""), -1);
  unsigned char data[16] = {1, 2, 3};
  unsigned char sign[255];
  int32_t signSize = sizeof sign;
  EXPECT_EQ(HUB(SignData)(h, data, sizeof data, sign, &signSize, nullptr), -1);
  EXPECT_EQ(signSize, int32_t(sizeof sign));
  std::vector<char16_t> buffer(256, kSentinel);
  HUB(GetCryptoParamValue)(h, 3, buffer.data());
  HUB(GetCryptoParamName)(h, 3, buffer.data());
  HUB(GetCryptoEngineType)(h, buffer.data());
  HUB(GetLastErrorMessage)(h, buffer.data());
  for (char16_t c : buffer) ASSERT_EQ(c, kSentinel);
  HUB(ClearCash)(h);
  HUB(SetRootPath)(h, nullptr);
  HUB(DoneCryptoEngine)(h);
}

std::u16string ParamValue(CxhubEngine* h, int32_t i) {
  std::vector<char16_t> buffer(256, u'\0');
  HUB(GetCryptoParamValue)(h, i, buffer.data());
  return buffer.data();
}

}  // namespace

TEST_F(DispatcherHandles, FreedHandleIsRefusedAndASecondDoneIsIgnored) {
  CxhubEngine* h = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(h, nullptr);
  EXPECT_GT(HUB(GetMaxUIDLength)(h), 0);
  HUB(DoneCryptoEngine)(h);
  ExpectRefused(h);  // ends with a second DoneCryptoEngine
  HUB(DoneCryptoEngine)(h);
  ExpectRefused(nullptr);
}

TEST_F(DispatcherHandles, MadeUpHandlesAreRefused) {
  CxhubEngine* live = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(HUB(SetCryptoParamValue)(live, 3, u"owner"), 0);
  int local = 0;
  const std::vector<CxhubEngine*> madeUp = {
      reinterpret_cast<CxhubEngine*>(uintptr_t(1)),
      reinterpret_cast<CxhubEngine*>(uintptr_t(0x1234)),
      reinterpret_cast<CxhubEngine*>(~uintptr_t(0)),
      reinterpret_cast<CxhubEngine*>(&local),
      reinterpret_cast<CxhubEngine*>(&ExpectRefused),
      Flip(live, 40),  // another generation of the same place
      Flip(live, 20),  // a place far beyond those in use
      Flip(live, 63),
  };
  for (CxhubEngine* h : madeUp) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    ExpectRefused(h);
  }
  // The live engine saw none of it.
  EXPECT_EQ(ParamValue(live, 3), u"owner");
  EXPECT_EQ(HUB(GetCryptoParamNumber)(live), 6);
  HUB(DoneCryptoEngine)(live);
}

TEST_F(DispatcherHandles, OldHandleNeverReachesTheEngineCreatedAfterIt) {
  CxhubEngine* old = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(old, nullptr);
  HUB(DoneCryptoEngine)(old);
  // Created right after, of the same type: it may take the freed place and
  // the freed memory.
  CxhubEngine* fresh = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  ASSERT_EQ(HUB(SetCryptoParamValue)(fresh, 3, u"fresh word"), 0);

  EXPECT_EQ(HUB(SetCryptoParamValue)(old, 3, u"intruder"), -1);
  HUB(SetCryptoParamValue)(old, 4, u"intruder");
  HUB(ClearCash)(old);
  HUB(DoneCryptoEngine)(old);  // must not free the new engine

  EXPECT_EQ(ParamValue(fresh, 3), u"fresh word");
  EXPECT_NE(ParamValue(fresh, 4), u"intruder");
  unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char sign[255];
  int32_t signSize = sizeof sign;
  EXPECT_EQ(HUB(SignData)(fresh, data, sizeof data, sign, &signSize, nullptr), 0);
  HUB(DoneCryptoEngine)(fresh);
  ExpectRefused(fresh);
}

TEST_F(DispatcherHandles, ManyEnginesKeepTheirOwnHandles) {
  // Many engines, freed in another order than they were created.
  std::vector<CxhubEngine*> handles;
  for (int i = 0; i < 1500; ++i) {
    CxhubEngine* h = HUB(InitCryptoEngine)(u"Emulation/1.0");
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
  }
  for (size_t i = 0; i < handles.size(); i += 2) HUB(DoneCryptoEngine)(handles[i]);
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i % 2 == 0)
      EXPECT_EQ(HUB(GetCryptoParamNumber)(handles[i]), -1);
    else
      ASSERT_EQ(HUB(GetCryptoParamNumber)(handles[i]), 2);
  }
  for (size_t i = 1; i < handles.size(); i += 2) HUB(DoneCryptoEngine)(handles[i]);
  for (CxhubEngine* h : handles) EXPECT_EQ(HUB(GetCryptoParamNumber)(h), -1);
}

TEST_F(DispatcherHandles, FullTableRefusesNewEnginesAndKeepsTheLiveOnes) {
  // 65535 engines may live at once; one more is refused with nil until one
  // of them is freed.
  std::vector<CxhubEngine*> handles;
  for (;;) {
    CxhubEngine* h = HUB(InitCryptoEngine)(u"Emulation/1.0");
    if (h == nullptr) break;
    handles.push_back(h);
    ASSERT_LE(handles.size(), size_t(65535));
  }
  EXPECT_EQ(handles.size(), size_t(65535));
  EXPECT_EQ(HUB(GetCryptoParamNumber)(handles.front()), 2);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(handles.back()), 2);
  HUB(DoneCryptoEngine)(handles[100]);
  CxhubEngine* again = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(again), 6);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(handles[100]), -1);
  handles[100] = again;
  for (CxhubEngine* h : handles) HUB(DoneCryptoEngine)(h);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(again), -1);
}
