// Magma and Kuznyechik in CTR-ACPKM mode as the stand-ins decrypt CMS
// content with them: OpenSSL's GOST engine, loaded as the stand-ins load it,
// its ciphers found by name as libcrypto's CMS code finds them. The
// published examples of the mode (R 1323565.1.017-2018, whose Kuznyechik
// example RFC 8645 repeats) change the key after every section of 32 bytes
// (Kuznyechik) or 16 bytes (Magma): their ciphertext of several sections
// decrypts to their plaintext, whole or in pieces of any size, only when
// the cipher changes its key at the section size it is given (as
// SetCmsAcpkmSection gives it the sizes of CMS content).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "GostEngine.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& aHex) {
  Bytes out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) out.push_back(uint8_t(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return out;
}

// The key of both examples (GOST R 34.12-2015, A.1).
const std::string kKey = "8899AABBCCDDEEFF0011223344556677FEDCBA98765432100123456789ABCDEF";

struct TExample {
  const char* Cipher;
  int Section;  // bytes
  std::string Iv, Plain, Ciphertext;
};

const TExample kExamples[] = {
    {"kuznyechik-ctr-acpkm", 32, "1234567890ABCEF0",
     "1122334455667700FFEEDDCCBBAA9988" "00112233445566778899AABBCCEEFF0A" "112233445566778899AABBCCEEFF0A00"
     "2233445566778899AABBCCEEFF0A0011" "33445566778899AABBCCEEFF0A001122" "445566778899AABBCCEEFF0A00112233"
     "5566778899AABBCCEEFF0A0011223344",
     "F195D8BEC10ED1DBD57B5FA240BDA1B8" "85EEE733F6A13E5DF33CE4B33C45DEE4" "4BCEEB8F646F4C55001706275E85E800"
     "587C4DF568D094393E4834AFD0805046" "CF30F57686AEECE11CFC6C316B8A896E" "DFFD07EC813636460C4F3B743423163E"
     "6409A9C282FAC8D469D221E7FBD6DE5D"},
    {"magma-ctr-acpkm", 16, "12345678",
     "1122334455667700FFEEDDCCBBAA9988" "00112233445566778899AABBCCEEFF0A" "112233445566778899AABBCCEEFF0A00"
     "2233445566778899",
     "2AB81DEEEB1E4CAB68E104C4BD6B94EA" "C72C67AF6C2E5B6B0EAFB61770F1B32E" "A1AE71149EED1382ABD467180672EC6F"
     "84A2F15B3FCA72C1"},
};

// The example's input through the cipher (aEncrypt: encrypting), in pieces
// of aPiece bytes, the key changed after every aSection bytes (0: the
// cipher's own size).
Bytes Through(const TExample& aExample, bool aEncrypt, int aSection, size_t aPiece) {
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(aExample.Cipher);
  EXPECT_NE(cipher, nullptr) << aExample.Cipher;
  if (!cipher) return {};
  const Bytes key = FromHex(kKey), iv = FromHex(aExample.Iv);
  const Bytes in = FromHex(aEncrypt ? aExample.Plain : aExample.Ciphertext);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0;
  size_t done = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), aEncrypt ? 1 : 0) == 1 &&
            (aSection == 0 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_KEY_MESH, aSection, nullptr) > 0);
  for (; ok && done < in.size(); done += size_t(n)) {
    const size_t piece = std::min(aPiece, in.size() - done);
    ok = EVP_CipherUpdate(ctx, out.data() + done, &n, in.data() + done, int(piece)) == 1 && size_t(n) == piece;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + done, &n) == 1 && n == 0;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << aExample.Cipher;
  return ok ? out : Bytes();
}

class Acpkm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(cx::GostEngine(), nullptr); }
};

// Each example's ciphertext, over three sections and more, decrypts to its
// plaintext and its plaintext encrypts to it, whole and in pieces of 1 to
// 17 bytes (a piece ends inside a block, a section, on either side of the
// key's change).
TEST_F(Acpkm, PublishedExamplesDecryptAcrossTheirSections) {
  for (const TExample& x : kExamples) {
    SCOPED_TRACE(x.Cipher);
    const size_t whole = FromHex(x.Plain).size();
    ASSERT_GT(whole, size_t(3 * x.Section));
    for (size_t piece = 1; piece <= 17; ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Through(x, false, x.Section, piece), FromHex(x.Plain));
      EXPECT_EQ(Through(x, true, x.Section, piece), FromHex(x.Ciphertext));
    }
    EXPECT_EQ(Through(x, false, x.Section, whole), FromHex(x.Plain));
    // The same bytes with the key kept for the cipher's own section size,
    // longer than the example: right in the first section only.
    const Bytes once = Through(x, false, 0, whole), plain = FromHex(x.Plain);
    ASSERT_EQ(once.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + x.Section, once.begin()));
    EXPECT_FALSE(std::equal(plain.begin() + x.Section, plain.end(), once.begin() + x.Section));
  }
}

}  // namespace
