// What cxhub2x.h promises a host about buffers, checked through the
// dispatcher's C interface for every engine type this build serves: the
// rooms the GetMax... queries give hold every text the engine writes,
// terminator included, and nothing is written behind them; HashData and
// GetParamInfo follow the three steps of an output whose size is passed by
// reference, with the unit and the terminator the header names; a call an
// engine does not serve writes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/caller_buffer_check.h"
#include "../support/hub_binding.h"
#include "../support/stand_in_util.h"
#include "../support/temp_folder.h"
#include "cx_results.h"
#include "cxhub2x.h"

namespace {

#define HOST_BUFFER_ENTRIES(X)                                                                  \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)         \
  X(GetCryptoParamValue) X(SetCryptoParamValue) X(GetMaxCryptoParamNameLength)                  \
  X(GetMaxCryptoParamValueLength) X(GetMaxErrorStringLength) X(GetCryptoErrorString)            \
  X(GetLastErrorMessage) X(GetMaxUIDLength) X(GetEncodeUIDBySignUID) X(HashData) X(GetParamInfo)
CX_TEST_HUB(HOST_BUFFER_ENTRIES)

// How an engine answers one of the calls: served, with its answer to a
// short buffer; or not served, with its answer then.
struct TCallAnswer {
  bool Served;
  int32_t Code;
};
constexpr TCallAnswer Short(int32_t aCode) { return {true, aCode}; }
constexpr TCallAnswer NotServed(int32_t aCode) { return {false, aCode}; }

struct TEngineRow {
  const char16_t* Type;
  const char* Name;
  TCallAnswer Hash;
  TCallAnswer ParamInfo;
  bool GostHash;  // its hash is GOST R 34.11-94
  // The last parameters, which GetParamInfo does not describe (it answers
  // its code for an unknown number).
  int32_t Undescribed = 0;
};

const TEngineRow kEngines[] = {
    {u"Emulation/1.0", "Emulation/1.0", NotServed(-1), NotServed(-1), false},
    {u"Emulation/2.0", "Emulation/2.0", NotServed(-1), NotServed(-1), false},
    {u"OpenSSL", "OpenSSL", Short(CX_SSL_BAD_POINTER_OR_LENGTH), Short(CX_SSL_BAD_POINTER_OR_LENGTH),
     false},
    {u"Ms Crypto API 2.0", "Ms Crypto API 2.0", Short(CX_CAPI_BUFFER_TOO_SMALL),
     Short(CX_CAPI_BAD_POINTER_OR_LENGTH), true, 1},
    {u"M-Pro v2.x", "M-Pro v2.x", NotServed(-1), Short(CX_MPRO_BAD_ARGUMENT), false},
    {u"CryptoCom 32x", "CryptoCom 32x", Short(CX_CCOM_BUFFER_TOO_SMALL), Short(CX_CCOM_BAD_ARGUMENT),
     true},
    {u"ZAZ Token GOST", "ZAZ Token GOST", NotServed(CX_TOKEN_NOT_SUPPORTED),
     Short(CX_TOKEN_BAD_ARGUMENT), false},
    {u"eToken Pass", "eToken Pass", Short(CX_OTP_BAD_ARGUMENT), Short(CX_OTP_BAD_ARGUMENT), true},
    {u"Password", "Password", Short(CX_OTP_BAD_ARGUMENT), Short(CX_OTP_BAD_ARGUMENT), true},
    {u"SMS", "SMS", Short(CX_OTP_BAD_ARGUMENT), Short(CX_OTP_BAD_ARGUMENT), true},
};

constexpr char16_t kGuard = u'\xA5A5';
constexpr size_t kGuardChars = 8;

// A UTF-16 buffer of aRoom characters filled with kGuard, and kGuardChars
// more behind it.
std::vector<char16_t> Room(int32_t aRoom) {
  return std::vector<char16_t>(size_t(aRoom) + kGuardChars, kGuard);
}
// Whether the buffer holds a text ended inside its first aRoom characters
// and nothing was written behind them.
::testing::AssertionResult TextWithin(const std::vector<char16_t>& aBuf, int32_t aRoom) {
  const auto end = std::find(aBuf.begin(), aBuf.begin() + aRoom, u'\0');
  if (end == aBuf.begin() + aRoom) return ::testing::AssertionFailure() << "no zero within the room";
  for (size_t i = size_t(aRoom); i < aBuf.size(); ++i)
    if (aBuf[i] != kGuard) return ::testing::AssertionFailure() << "written at " << i;
  return ::testing::AssertionSuccess();
}

class HostBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CryptoAPI stand-in keeps its containers in a folder of this test.
    setenv("CX_CAPI_HOME", (Home.Path() + "/capi").c_str(), 1);
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
  }
  void TearDown() override {
    for (CxhubEngine* e : Opened) Hub().DoneCryptoEngine(e);
  }
  // Runs aCheck(row, engine) for a new engine of each type of the table;
  // a failed assertion in it ends the check of that type.
  template <class F>
  void ForEachEngine(F&& aCheck) {
    for (const TEngineRow& row : kEngines) {
      SCOPED_TRACE(row.Name);
      CxhubEngine* e = Hub().InitCryptoEngine(row.Type);
      if (e == nullptr) {
        ADD_FAILURE() << "no engine";
        continue;
      }
      Opened.push_back(e);
      aCheck(row, e);
    }
  }
  cxtest::TTempFolder Home{"cx_host_buffers_"};
  std::vector<CxhubEngine*> Opened;
};

// The parameter texts, the error texts and a UID: each in the room its
// query gives (a name and an error text: the query + 1 characters; a value:
// the query's characters, so one less and the zero), nothing behind it.
TEST_F(HostBuffers, TextsStayInTheRoomsOfTheirQueries) {
  ForEachEngine([&](const TEngineRow& row, CxhubEngine* e) {
    const int32_t nameMax = Hub().GetMaxCryptoParamNameLength(e);
    const int32_t valueMax = Hub().GetMaxCryptoParamValueLength(e);
    const int32_t errorMax = Hub().GetMaxErrorStringLength(e);
    const int32_t uidMax = Hub().GetMaxUIDLength(e);
    ASSERT_GT(nameMax, 0);
    ASSERT_GT(valueMax, 1);
    ASSERT_GT(errorMax, 0);
    ASSERT_GT(uidMax, 0);
    const int32_t count = Hub().GetCryptoParamNumber(e);
    ASSERT_GT(count, 0);
    // Every name, and the empty text for a number out of range.
    for (int32_t i = 0; i <= count + 1; ++i) {
      SCOPED_TRACE("parameter " + std::to_string(i));
      std::vector<char16_t> name = Room(nameMax + 1);
      Hub().GetCryptoParamName(e, i, name.data());
      EXPECT_TRUE(TextWithin(name, nameMax + 1));
      if (i == 0 || i == count + 1) {
        EXPECT_EQ(name[0], u'\0');
      }
    }
    // A value longer than the maximum is cut on its way in, and reads back
    // as one character less and the zero in the room the query gives.
    const std::u16string tooLong(size_t(valueMax) + 10, u'v');
    for (int32_t i = 1; i <= count; ++i) {
      SCOPED_TRACE("parameter " + std::to_string(i));
      ASSERT_EQ(Hub().SetCryptoParamValue(e, i, tooLong.c_str()), 0);
      std::vector<char16_t> value = Room(valueMax);
      Hub().GetCryptoParamValue(e, i, value.data());
      ASSERT_TRUE(TextWithin(value, valueMax));
      EXPECT_EQ(std::u16string(value.data()), std::u16string(size_t(valueMax) - 1, u'v'));
    }
    // The error texts of the engine's codes and of codes it does not know.
    std::vector<int32_t> codes = {INT32_MIN, INT32_MAX, int32_t(0x80090016u), 1001, 10000};
    for (int32_t code = -300; code <= 300; ++code) codes.push_back(code);
    for (int32_t code : codes) {
      std::vector<char16_t> text = Room(errorMax + 1);
      Hub().GetCryptoErrorString(e, code, text.data());
      ASSERT_TRUE(TextWithin(text, errorMax + 1)) << "code " << code;
    }
    std::vector<char16_t> last = Room(errorMax + 1);
    Hub().GetLastErrorMessage(e, last.data());
    if (last[0] != kGuard) {
      EXPECT_TRUE(TextWithin(last, errorMax + 1));
    }
    // A UID of the longest length the query gives, and a longer one: the
    // engine copies the first (at most one character short) and never
    // writes behind the room.
    for (size_t length : {size_t(uidMax), size_t(uidMax) + 40}) {
      SCOPED_TRACE("UID of " + std::to_string(length) + " characters");
      const std::u16string uid(length, u'u');
      std::vector<char16_t> out = Room(uidMax + 1);
      const int32_t answer = Hub().GetEncodeUIDBySignUID(e, uid.c_str(), out.data());
      if (out[0] != kGuard) {
        EXPECT_TRUE(TextWithin(out, uidMax + 1));
      }
      if (answer == 0 && length == size_t(uidMax)) {
        EXPECT_GE(std::u16string(out.data()).size(), size_t(uidMax) - 1);
      }
    }
  });
}

// HashData of every output form, through the three steps: sizes in bytes,
// no terminator; the hexadecimal and Base64 forms are those of the raw
// hash, and the GOST engines' raw hash is openssl's. An engine without
// HashData answers -1 or its "not supported" code and writes nothing.
TEST_F(HostBuffers, HashOutputsFollowTheThreeSteps) {
  const std::string data = "Payment order No 3: 12.50 RUB";
  const std::string file = Home / "data.txt";
  cxtest::files::WriteFile(file, data);
  const std::string gost94 = cxtest::OpensslDigest("-md_gost94", file);
  ASSERT_EQ(gost94.size(), 64u) << gost94;
  ForEachEngine([&](const TEngineRow& row, CxhubEngine* e) {
    auto hash = [&](int32_t outType) {
      return [&, outType](void* b, int32_t& size) {
        return Hub().HashData(e, data.data(), uint32_t(data.size()), outType, b, &size);
      };
    };
    if (!row.Hash.Served) {
      std::vector<uint8_t> buf(64, 0xA5);
      int32_t size = int32_t(buf.size());
      EXPECT_EQ(hash(0)(buf.data(), size), row.Hash.Code);
      EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xA5));
      return;
    }
    std::vector<uint8_t> raw(64);
    int32_t rawSize = int32_t(raw.size());
    ASSERT_EQ(hash(0)(raw.data(), rawSize), 0);
    raw.resize(size_t(rawSize));
    if (row.GostHash) {
      EXPECT_EQ(cxtest::Hex(raw.data(), raw.size()), gost94);
    }
    std::string hex = cxtest::Hex(raw.data(), raw.size());
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    const std::string base64 = cxtest::files::Shell(
        "python3 -c 'import base64, sys; "
        "sys.stdout.write(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' " +
        cxtest::Hex(raw.data(), raw.size()));
    const int32_t shortCode = row.Hash.Code;
    {
      SCOPED_TRACE("raw");
      cxtest::ExpectCallerBufferSteps(hash(0), {shortCode, 1, raw, -1});
    }
    {
      SCOPED_TRACE("Base64");
      cxtest::ExpectCallerBufferSteps(hash(1), {shortCode, 1, cxtest::BytesOf(base64, false), -1});
    }
    {
      SCOPED_TRACE("hexadecimal");
      cxtest::ExpectCallerBufferSteps(hash(2), {shortCode, 1, cxtest::BytesOf(hex, false), -1});
    }
  });
}

// GetParamInfo of every parameter through the three steps: sizes in
// characters, the zero written and counted. An engine without it, and an
// engine asked for a parameter it does not describe, answers its code and
// writes nothing.
TEST_F(HostBuffers, ParameterInformationFollowsTheThreeSteps) {
  ForEachEngine([&](const TEngineRow& row, CxhubEngine* e) {
    const int32_t count = Hub().GetCryptoParamNumber(e);
    ASSERT_GT(count, 0);
    for (int32_t i = 1; i <= count; ++i) {
      SCOPED_TRACE("parameter " + std::to_string(i));
      int32_t type = -7;
      auto info = [&](void* b, int32_t& size) { return Hub().GetParamInfo(e, i, &type, b, &size); };
      std::vector<char16_t> big(4096, kGuard);
      int32_t size = int32_t(big.size());
      const int32_t answer = info(big.data(), size);
      if (!row.ParamInfo.Served || i > count - row.Undescribed) {
        if (!row.ParamInfo.Served) {
          EXPECT_EQ(answer, row.ParamInfo.Code);
        }
        EXPECT_NE(answer, 0);
        EXPECT_EQ(big[0], kGuard);
        continue;
      }
      ASSERT_EQ(answer, 0);
      ASSERT_GE(size, 0);
      ASSERT_LT(size, int32_t(big.size()));
      // The text and its zero, as the engine wrote them; an engine may
      // answer 0 characters for a parameter without a text.
      std::vector<uint8_t> written;
      if (size > 0) {
        ASSERT_EQ(big[size_t(size) - 1], u'\0');
        const std::u16string text(big.data(), size_t(size) - 1);
        EXPECT_EQ(text.find(u'\0'), std::u16string::npos);
        written = cxtest::BytesOf(text, true);
      }
      cxtest::ExpectCallerBufferSteps(info, {row.ParamInfo.Code, 2, written, -1});
    }
  });
}

}  // namespace
