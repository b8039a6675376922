// The pure parts of the PC/SC token enumeration: reader names split into
// reader and slot, the eToken applets' commands, and serial numbers read
// from get-serial responses (short responses give none).
#include <gtest/gtest.h>

#include "SCardInfo.h"
#include "WinSmCrd.h"

namespace mpro {
namespace {

TEST(SCardInfo, ReaderNameAndSlot) {
  struct Case {
    const char* Name;
    const char* Reader;
    int32_t Slot;
  } cases[] = {
      {"Virtual PCD 00 00", "Virtual PCD 00", 0},
      {"Aladdin eToken PRO 64k 3", "Aladdin eToken PRO 64k", 3},
      {"Reader One", "Reader One", -1},
      {"Reader 1x", "Reader 1x", -1},
      {"Reader ", "Reader ", -1},
      {"Plain", "Plain", -1},
      {"Reader 99999999999999", "Reader 99999999999999", -1},
  };
  for (const Case& c : cases) {
    std::string reader;
    int32_t slot = 7;
    SplitReaderName(c.Name, reader, slot);
    EXPECT_EQ(reader, c.Reader) << c.Name;
    EXPECT_EQ(slot, c.Slot) << c.Name;
  }
}

TEST(SCardInfo, AppletsAndSerials) {
  EXPECT_EQ(AppletTypeToStr(0), "GOST");
  EXPECT_EQ(AppletTypeToStr(3), "New");
  EXPECT_EQ(AppletTypeToStr(4), "NONE");
  std::vector<uint8_t> select, serial;
  GetETokenAPDUs(1, select, serial);
  EXPECT_EQ(BytesToHexLower(select, 0, select.size()), "00a4040007a0000003120202" "00");
  EXPECT_EQ(BytesToHexLower(serial, 0, serial.size()), "00ca010700");
  GetETokenAPDUs(9, select, serial);
  EXPECT_TRUE(select.empty() && serial.empty());

  // Type 1: bytes 5 to 8 of twelve; the others: the 8 bytes before 90 00.
  const std::vector<uint8_t> java = {0, 1, 2, 3, 0x12, 0xAB, 0x34, 0x56, 8, 9, 10, 11, 0x90, 0x00};
  std::string s;
  ASSERT_TRUE(SerialFromResponse(1, java, s));
  EXPECT_EQ(s, "12ab3456");
  ASSERT_TRUE(SerialFromResponse(2, java, s));
  EXPECT_EQ(s, "12ab345608090a0b");
  // Too short for the bytes: no serial, nothing read outside the response.
  for (int32_t type : {0, 1, 2, 3}) {
    for (size_t n : {size_t(0), size_t(2), size_t(9)}) {
      std::vector<uint8_t> shortResp(java.begin(), java.begin() + long(n));
      EXPECT_FALSE(SerialFromResponse(type, shortResp, s)) << type << " " << n;
      EXPECT_TRUE(s.empty());
    }
  }
  const std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
  ASSERT_TRUE(SerialFromResponse(0, ten, s));
  EXPECT_EQ(s, "0102030405060708");
  ASSERT_TRUE(SerialFromResponse(1, ten, s));
  EXPECT_EQ(s, "05060708");
}

}  // namespace
}  // namespace mpro
