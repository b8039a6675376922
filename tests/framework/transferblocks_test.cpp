// Transfer blocks: layouts at their offsets, zero filling, the display
// template, and readers that never read past the content they were given.
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

#include "TransferBlocks.h"

namespace cx::transfer {
namespace {

// The UTF-8 form of code page 1251 bytes, through the C library's iconv.
std::string FromCp1251(const uint8_t* p, std::size_t n) {
  // If the conversion cannot be opened, the result is a marker text, so the caller's comparison
  // fails rather than matching an empty string.
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  if (cd == iconv_t(-1)) return "<no iconv>";
  // Four output bytes per input byte leave room for the UTF-8 form, and iconv needs mutable
  // pointers, hence the copy of the input.
  std::string in(reinterpret_cast<const char*>(p), n), out(n * 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = n, ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv lowers ol by each byte it writes, so cutting ol bytes off the end keeps only the
  // converted text.
  out.resize(out.size() - ol);
  return out;
}

TEST(TransferBlocks, LayoutsAtTheirOffsetsWithEverythingElseZero) {
  const std::string data = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The CrPro layout traced here puts the UID at 0 and the file name at 256, each in 256 bytes,
  // the 4-byte data length at 512, data at 516 up to 3072 bytes, and the signed request at 3588 up
  // to 10240 bytes, so 3588 + 10240 = 13828 bytes whatever the field lengths.
  Bytes crpro = BuildCrProBlock("Ivanov", "Ivanov.cer", data.data(), data.size(), "U0lHTg==");
  ASSERT_EQ(crpro.size(), 13828u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&crpro[0])), "Ivanov");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&crpro[256])), "Ivanov.cer");
  EXPECT_EQ(ReadInt32(crpro.data(), crpro.size(), 512), int32_t(data.size()));
  // The length is little-endian: the 59-byte data puts 59 in byte 512 and zeros in bytes 513 to
  // 515.
  EXPECT_EQ(crpro[512], uint8_t(data.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&crpro[516]), data.size()), data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&crpro[3588])), "U0lHTg==");
  std::size_t nonzero = 0;
  for (uint8_t b : crpro) nonzero += b != 0;
  // Counting nonzero bytes proves the rest is zero: 6 UID bytes, 10 name bytes, one length byte,
  // 59 data bytes and 8 request bytes make 84.
  EXPECT_EQ(nonzero, 6 + 10 + 1 + data.size() + 8);

  Bytes mpro1 = BuildMPro1Block("Ivanov", data.data(), data.size());
  // The MPro1 layout puts the UID at 0 in 256 bytes, the length at 256, and data at 260 up to 8192
  // bytes, so 260 + 8192 = 8452.
  ASSERT_EQ(mpro1.size(), 8452u);
  EXPECT_EQ(ReadText(mpro1.data(), mpro1.size(), 0, 256), "Ivanov");
  EXPECT_EQ(ReadInt32(mpro1.data(), mpro1.size(), 256), int32_t(data.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&mpro1[260]), data.size()), data);
  EXPECT_EQ(mpro1[260 + data.size()], 0);

  Bytes visual = BuildVisualBlock("Ivanov", data.data(), data.size());
  ASSERT_EQ(visual.size(), 8708u);
  // A visual block is a 256-byte prefix followed by the MPro1 block of the same UID and data, so
  // 256 + 8452 = 8708.
  EXPECT_EQ(Bytes(visual.begin() + 256, visual.end()), mpro1);
  EXPECT_EQ(Bytes(visual.begin(), visual.begin() + 5), (Bytes{0x01, 0x00, 0x02, '5', '5'}));
  // The prefix holds the 89-byte display template and zeros from there up to 256.
  for (std::size_t i = 89; i < 256; ++i) ASSERT_EQ(visual[i], 0) << i;
}

TEST(TransferBlocks, DisplayTemplateItemsAndTheirTexts) {
  const uint8_t* t = DisplayTemplate();
  const std::pair<uint8_t, std::string> items[] = {{0x01, "55"},
                                                   {0x02, "\xFF"},
                                                   {0xF1, "Запрос на подпись"},
                                                   {0xF2, "открытого ключа"},
                                                   {0xF3, "для отправки в банк"},
                                                   {0xF4, " "},
                                                   {0xF5, "Подписать?"}};
  std::size_t at = 0;
  for (const auto& [tag, text] : items) {
    ASSERT_EQ(t[at], tag);
    // Each template item is a tag byte, a two-byte big-endian length and that many text bytes, so
    // the walk moves 3 + n bytes to the next tag.
    const std::size_t n = std::size_t(t[at + 1]) << 8 | t[at + 2];
    // Tag 0x02 carries a raw byte, not code page text, so it is compared as it is.
    if (tag == 0x02)
      EXPECT_EQ(t[at + 3], 0xFF);
    else
      EXPECT_EQ(FromCp1251(t + at + 3, n), text) << int(tag);
    at += 3 + n;
  }
  // The seven items fill exactly 86 bytes, and three fixed bytes end the 89-byte template.
  EXPECT_EQ(at, 86u);
  EXPECT_EQ(Bytes(t + 86, t + 89), (Bytes{0xFF, 0x21, 0xAB}));
}

TEST(TransferBlocks, BuildersRefuseFieldsThatDoNotFit) {
  const std::string big(8193, 'x');
  // Data over 3072 bytes gives an empty block rather than a truncated one, while 3072 itself fits.
  EXPECT_TRUE(BuildCrProBlock("u", "f", big.data(), 3073).empty());
  EXPECT_EQ(BuildCrProBlock("u", "f", big.data(), 3072).size(), 13828u);
  // Text fields keep room for their zero: a 256-byte UID or file name is refused while 255 fits,
  // and a 10240-byte signed request is refused.
  EXPECT_TRUE(BuildCrProBlock(std::string(256, 'u'), "f", big.data(), 1).empty());
  EXPECT_TRUE(BuildCrProBlock("u", std::string(256, 'f'), big.data(), 1).empty());
  EXPECT_TRUE(BuildCrProBlock("u", "f", big.data(), 1, std::string(10240, 's')).empty());
  EXPECT_EQ(BuildCrProBlock(std::string(255, 'u'), "f", big.data(), 1).size(), 13828u);
  EXPECT_TRUE(BuildMPro1Block("u", big.data(), 8193).empty());
  EXPECT_EQ(BuildMPro1Block("u", big.data(), 8192).size(), 8452u);
  EXPECT_TRUE(BuildMPro1Block(std::string(256, 'u'), big.data(), 1).empty());
  // The visual builder keeps the MPro1 data limit of 8192 bytes.
  EXPECT_TRUE(BuildVisualBlock("u", big.data(), 8193).empty());
}

TEST(TransferBlocks, ReadersStayInsideTheContentAndCheckTheLength) {
  const std::string data(100, 'd');
  Bytes mpro1 = BuildMPro1Block("Petrov", data.data(), data.size());
  TBlockFields f;
  // Whole, and cut short inside the data: the missing bytes read as zero.
  ASSERT_TRUE(ReadMPro1Block(mpro1.data(), mpro1.size(), 0, f));
  EXPECT_EQ(f.Uid, "Petrov");
  EXPECT_EQ(f.Data, Bytes(data.begin(), data.end()));
  // With 300 bytes, only 40 of the data bytes that start at 260 are present; the length still says
  // 100, so 60 zeros follow.
  ASSERT_TRUE(ReadMPro1Block(mpro1.data(), 300, 0, f));
  Bytes want(100, 0);
  std::fill(want.begin(), want.begin() + 40, 'd');
  EXPECT_EQ(f.Data, want);
  // A content that ends inside the length field: the length reads low bytes only.
  ASSERT_TRUE(ReadMPro1Block(mpro1.data(), 257, 0, f));
  EXPECT_EQ(f.Data.size(), 100u);
  // A UID without its zero stops at the content's end.
  Bytes uidOnly(10, 'u');
  ASSERT_TRUE(ReadMPro1Block(uidOnly.data(), uidOnly.size(), 0, f));
  EXPECT_EQ(f.Uid, std::string(10, 'u'));
  EXPECT_TRUE(f.Data.empty());
  // Lengths outside the layout: negative and too large.
  for (uint32_t bad : {0xFFFFFFFFu, 0x80000000u, 8193u}) {
    Bytes b = mpro1;
    // The bad length goes into bytes 256 to 259, low byte first. 0xFFFFFFFF and 0x80000000 are
    // negative as signed 32-bit values, and 8193 is one over the data limit.
    for (int i = 0; i < 4; ++i) b[256 + std::size_t(i)] = uint8_t(bad >> (8 * i));
    EXPECT_FALSE(ReadMPro1Block(b.data(), b.size(), 0, f)) << bad;
  }
  Bytes visual = BuildVisualBlock("Sidorov", data.data(), data.size());
  // The MPro1 block inside a visual block is read from offset 256, past the prefix.
  ASSERT_TRUE(ReadMPro1Block(visual.data(), visual.size(), 256, f));
  EXPECT_EQ(f.Uid, "Sidorov");
  EXPECT_EQ(f.Data.size(), 100u);

  Bytes crpro = BuildCrProBlock("Ivanov", "new.req", data.data(), data.size(), "SIG");
  ASSERT_TRUE(ReadCrProBlock(crpro.data(), crpro.size(), f));
  EXPECT_EQ(f.FileName, "new.req");
  EXPECT_EQ(f.SignedRequest, "SIG");
  EXPECT_EQ(f.Data.size(), 100u);
  // 600 bytes end long before the signed request at 3588, so it reads as empty while the earlier
  // fields still read.
  ASSERT_TRUE(ReadCrProBlock(crpro.data(), 600, f));  // an older, shorter block
  EXPECT_EQ(f.SignedRequest, "");
  // Byte 513 is the second length byte, so the length becomes 0x0C * 256 + 100 = 3172, more than
  // the 3072 bytes the data field holds, and the read fails.
  crpro[513] = 0x0C;  // 3172
  EXPECT_FALSE(ReadCrProBlock(crpro.data(), crpro.size(), f));
  // A null buffer of length zero reads as 0, and an offset past the content reads as empty text.
  EXPECT_EQ(ReadInt32(nullptr, 0, 0), 0);
  EXPECT_EQ(ReadText(crpro.data(), crpro.size(), 20000, 256), "");
}

// A peer's block whose data field is empty (length 0) reads as empty data.
TEST(TransferBlocks, BlocksWithoutDataReadAsEmpty) {
  const char none = 0;
  TBlockFields f;
  // &none gives a non-null data pointer together with a zero length.
  const Bytes mpro1 = BuildMPro1Block("Empty", &none, 0);
  ASSERT_TRUE(ReadMPro1Block(mpro1.data(), mpro1.size(), 0, f));
  EXPECT_EQ(f.Uid, "Empty");
  EXPECT_TRUE(f.Data.empty());
  const Bytes crpro = BuildCrProBlock("Empty", "empty.cer", &none, 0, "");
  ASSERT_TRUE(ReadCrProBlock(crpro.data(), crpro.size(), f));
  EXPECT_EQ(f.FileName, "empty.cer");
  EXPECT_TRUE(f.Data.empty());
}

}  // namespace
}  // namespace cx::transfer
