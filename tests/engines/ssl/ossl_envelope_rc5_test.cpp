// Envelopes under RC5, with a test library standing for an OpenSSL build
// that has RC5: the system's libcrypto plus RC5-32 entry points written for
// the test. The process binds that library under "libeay32.dll" from its
// start: the binding is made once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ce_ossl.h"
#include "cx_results.h"
#include "envelope_fixture.h"
#include "ossl_h.h"

namespace {

using namespace ossl;
using ssltest::EnvelopeUser;
using ssltest::U16;
using TBytes = std::vector<uint8_t>;

const std::string kRc5Library = std::string(CX_BIN_DIR) + "/ssl_fake_rc5.so";

const bool gAliased = [] {
  setenv("CX_LIBRARY_ALIASES", ("libeay32.dll=" + kRc5Library).c_str(), 1);
  return true;
}();

// The test library's own entry points.
struct TRc5 {
  void* Lib = dlopen(kRc5Library.c_str(), RTLD_NOW | RTLD_LOCAL);
  TRc5SetKeyFn* SetKey = reinterpret_cast<TRc5SetKeyFn*>(dlsym(Lib, "RC5_32_set_key"));
  TRc5EcbFn* Ecb = reinterpret_cast<TRc5EcbFn*>(dlsym(Lib, "RC5_32_ecb_encrypt"));
  TRc5CbcFn* Cbc = reinterpret_cast<TRc5CbcFn*>(dlsym(Lib, "RC5_32_cbc_encrypt"));
  ~TRc5() {
    if (Lib) dlclose(Lib);
  }
};

// The key schedule as the library lays it out.
struct TKey {
  int Rounds;
  uint32_t Data[34];
};

TBytes Hex(const char* h) {
  TBytes b;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) b.push_back(uint8_t(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return b;
}

TEST(OsslRc5Library, Rfc2040Vectors) {
  TRc5 rc5;
  ASSERT_TRUE(rc5.Lib && rc5.SetKey && rc5.Ecb && rc5.Cbc);
  // RC5-CBC test vectors of RFC 2040 (section 9): rounds, key, IV,
  // plaintext, ciphertext.
  struct TVector {
    int Rounds;
    const char *Key, *Iv, *Plain, *Cipher;
  } const kVectors[] = {
      {8, "00", "0000000000000000", "0000000000000000", "dcfe098577eca5ff"},
      {12, "00", "0102030405060708", "1020304050607080", "b2b3209db6594da4"},
      {16, "00", "0102030405060708", "1020304050607080", "545f7f32a5fc3836"},
      {16, "01020304", "0000000000000000", "ffffffffffffffff", "cf270ef9717ff7c4"},
      {16, "0102030405060708", "0102030405060708", "1020304050607080", "5ba0ca6bbe7f5fad"},
      {16, "01020304050607081020304050607080", "0102030405060708", "1020304050607080",
       "dad6bda9dfe8f7e8"},
      {8, "0102030405", "7875dbf6738c6478", "0808080808080808", "8f34c3c681c99695"},
  };
  for (const TVector& v : kVectors) {
    SCOPED_TRACE(v.Cipher);
    const TBytes key = Hex(v.Key), plain = Hex(v.Plain), cipher = Hex(v.Cipher);
    TKey k{};
    rc5.SetKey(&k, int(key.size()), key.data(), v.Rounds);
    TBytes iv = Hex(v.Iv), out(8), back(8);
    rc5.Cbc(plain.data(), out.data(), 8, &k, iv.data(), 1);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(iv, cipher);
    iv = Hex(v.Iv);
    rc5.Cbc(out.data(), back.data(), 8, &k, iv.data(), 0);
    EXPECT_EQ(back, plain);
    // With a zero IV, CBC of one block is ECB of the block.
    if (std::string(v.Iv) == "0000000000000000") {
      rc5.Ecb(plain.data(), out.data(), &k, 1);
      EXPECT_EQ(out, cipher);
      rc5.Ecb(cipher.data(), back.data(), &k, 0);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(OsslRc5Envelope, BothMethodsRoundTripUnderTheSessionKey) {
  ASSERT_FALSE(ssltest::EnvelopeDir().empty());
  TOpenSSL_DLL lib;
  ASSERT_TRUE(lib.IsAllFunctionInited());
  ASSERT_EQ(lib.CheckRC5Functions(), 0);
  TRc5 rc5;
  ASSERT_TRUE(rc5.Lib && rc5.SetKey && rc5.Cbc);
  for (int32_t method : {kEnvelopeRC5_ECB, kEnvelopeRC5_CBC}) {
    for (size_t n : {size_t(0), size_t(4), size_t(100), size_t(5000)}) {
      SCOPED_TRACE(testing::Message() << "method " << method << ", " << n << " bytes");
      TBytes data(n);
      for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 13 + 1);
      TBytes buf(n + size_t(lib.GetMaxEncodeAddition(1)));
      std::copy(data.begin(), data.end(), buf.begin());
      int32_t size = int32_t(n);
      ASSERT_EQ(lib.EncryptData(EnvelopeUser("83"), true, method, "0A1B", buf.data(), size), 0);
      buf.resize(size_t(size));
      const size_t framed = (4 + n + 8) / 8 * 8;
      ASSERT_EQ(buf.size(), 145 + framed + 4);
      EXPECT_EQ(ssltest::LE32(&buf[4]), uint32_t(method));
      if (method == kEnvelopeRC5_CBC) {
        // RC5-32/16 in CBC mode with the first 8 key bytes as IV.
        const TBytes kb = ssltest::FirstKeyBlock(buf);
        ASSERT_EQ(kb.size(), 32u);
        TKey k{};
        rc5.SetKey(&k, 16, kb.data(), 16);
        TBytes iv(kb.begin(), kb.begin() + 8), plain(framed);
        rc5.Cbc(&buf[145], plain.data(), long(framed), &k, iv.data(), 0);
        EXPECT_EQ(ssltest::LE32(plain.data()), uint32_t(n));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin() + 4));
      }
      int32_t open = size;
      ASSERT_EQ(lib.DecryptData(EnvelopeUser("0A1B"), 60, 5, buf.data(), open), 0);
      EXPECT_EQ(TBytes(buf.begin(), buf.begin() + open), data);
    }
  }
}

TEST(OsslRc5Envelope, TheEngineNamesTheMethods) {
  ASSERT_FALSE(ssltest::EnvelopeDir().empty());
  const std::string d = ssltest::EnvelopeDir(), s = ssltest::StoreDir();
  auto user = [&](const char* self, const char* keys) {
    auto e = std::make_unique<TOSSLEngine>();
    e->SetCryptoParamValue(kParamUserSecretKey, U16(d + "/" + keys).c_str());
    e->SetCryptoParamValue(kParamUserCertificate, U16(d + "/ab/" + self).c_str());
    e->SetCryptoParamValue(kParamAbonentsDir, U16(d + "/ab").c_str());
    e->SetCryptoParamValue(kParamCADir, U16(s + "/ca").c_str());
    e->SetCryptoParamValue(kParamCRLDir, U16(s + "/crl").c_str());
    return e;
  };
  auto sender = user("83.cer", "keys_83/");
  auto recipient = user("0A1B.cer", "keys_0A1B/");
  const std::string text = "Payment order under RC5";
  for (const char16_t* name : {u"rc5_ecb", u"RC5_CBC"}) {
    ASSERT_EQ(sender->SetCryptoParamValue(kParamEncryptMethod, name), 0);
    TBytes buf(text.size() + size_t(sender->GetMaxAdditionEx(u"0A1B")));
    std::copy(text.begin(), text.end(), buf.begin());
    int32_t size = int32_t(text.size());
    ASSERT_EQ(sender->EncodeData(buf.data(), size, u"0A1B"), 0);
    EXPECT_EQ(ssltest::LE32(&buf[4]), std::u16string(name) == u"rc5_ecb" ? 4u : 5u);
    ASSERT_EQ(recipient->DecodeData(buf.data(), size, nullptr), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), text);
  }
}

}  // namespace
