// Envelopes of the OpenSSL engine's context, opened with libcrypto itself:
// the layout, the key block (session key and MD5 of the data), RC4 and
// RC2 with 1024 effective bits, the recipients, and damaged or hand-made
// envelopes, each held in a buffer of its exact size.
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <cstring>
#include <string>
#include <vector>

#include "cx_results.h"
#include "envelope_fixture.h"
#include "ossl_h.h"

namespace {

using namespace ossl;
using ssltest::EnvelopeUser;
using ssltest::LE32;

using TBytes = std::vector<uint8_t>;

TBytes Pattern(size_t n) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TBytes Md5(const uint8_t* p, size_t n) {
  TBytes d(16);
  MD5(p, n, d.data());
  return d;
}

void Put32(TBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

class OsslEnvelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(ssltest::EnvelopeDir().empty()); }
  void SetUp() override { ASSERT_TRUE(Lib().IsAllFunctionInited()); }

  static TOpenSSL_DLL& Lib() {
    static TOpenSSL_DLL lib;
    return lib;
  }

  // The envelope of the data for the recipients, made by user 83, in a
  // buffer of exactly the data's length plus the documented room.
  static TBytes Encrypt(const TBytes& aData, int32_t aMethod, const std::string& aTo,
                        int32_t& aCode, bool aCheck = true) {
    int32_t count = 1;
    for (char c : aTo) count += c == ';';
    TBytes buf(aData.size() + size_t(Lib().GetMaxEncodeAddition(count)));
    std::copy(aData.begin(), aData.end(), buf.begin());
    int32_t size = int32_t(aData.size());
    aCode = Lib().EncryptData(EnvelopeUser("83"), aCheck, aMethod, aTo, buf.data(), size);
    if (aCode == 0) buf.resize(size_t(size));
    return buf;
  }
  static TBytes Encrypt(const TBytes& aData, int32_t aMethod, const std::string& aTo) {
    int32_t code = -1;
    TBytes env = Encrypt(aData, aMethod, aTo, code);
    EXPECT_EQ(code, 0);
    return env;
  }
  // Opens a copy of the envelope (of its exact size) as the user.
  static int32_t Decrypt(const TBytes& aEnv, const std::string& aUser, TBytes& aOut) {
    aOut = aEnv;
    int32_t size = int32_t(aOut.size());
    const int32_t code =
        Lib().DecryptData(EnvelopeUser(aUser), 60, 5, aOut.data(), size);
    if (code == 0) aOut.resize(size_t(size));
    return code;
  }
  static int32_t Decrypt(const TBytes& aEnv, const std::string& aUser = "0A1B") {
    TBytes out;
    return Decrypt(aEnv, aUser, out);
  }
};

TEST_F(OsslEnvelope, Rc4LayoutKeyBlockAndCiphertext) {
  const TBytes data = Pattern(100);
  const TBytes env = Encrypt(data, kEnvelopeRC4, "0A1B");
  ASSERT_EQ(env.size(), 249u);
  EXPECT_EQ(LE32(&env[0]), 1u);
  EXPECT_EQ(LE32(&env[4]), 1u);
  EXPECT_EQ(std::memcmp(&env[8], "0A1B\0", 5), 0);
  EXPECT_EQ(LE32(&env[13]), 128u);
  EXPECT_EQ(LE32(&env[245]), 145u);
  // The block opens with the recipient's key: session key, MD5 of the data.
  const TBytes kb = ssltest::OpenKeyBlock(&env[17], 128);
  ASSERT_EQ(kb.size(), 32u);
  EXPECT_EQ(TBytes(kb.begin() + 16, kb.end()), Md5(data.data(), data.size()));
  RC4_KEY key;
  RC4_set_key(&key, 16, kb.data());
  TBytes plain(100);
  RC4(&key, 100, &env[145], plain.data());
  EXPECT_EQ(plain, data);

  TBytes out;
  ASSERT_EQ(Decrypt(env, "0A1B", out), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(Decrypt(env, "83"), CX_SSL_ENVELOPE_FOR_OTHER);
}

TEST_F(OsslEnvelope, Rc2CbcFramesTheDataUnderTheKeysFirstBytesAsIv) {
  const TBytes data = Pattern(100);
  const TBytes env = Encrypt(data, kEnvelopeRC2_CBC, "0A1B");
  ASSERT_EQ(env.size(), 261u);
  EXPECT_EQ(LE32(&env[4]), 3u);
  EXPECT_EQ(LE32(&env[257]), 145u);
  const TBytes kb = ssltest::OpenKeyBlock(&env[17], 128);
  ASSERT_EQ(kb.size(), 32u);
  RC2_KEY key;
  RC2_set_key(&key, 16, kb.data(), 1024);
  unsigned char iv[8];
  std::memcpy(iv, kb.data(), 8);
  TBytes framed(112);
  RC2_cbc_encrypt(&env[145], framed.data(), 112, &key, iv, RC2_DECRYPT);
  EXPECT_EQ(LE32(framed.data()), 100u);
  EXPECT_EQ(TBytes(framed.begin() + 4, framed.begin() + 104), data);
  // The data end 8 bytes before the block: 8 filler bytes.
  EXPECT_EQ(framed.size() - 104, 8u);
}

TEST_F(OsslEnvelope, EveryCipherRoundTrips) {
  struct TCase {
    int32_t Method;
    size_t Size, CipherSize;
  } const kCases[] = {
      {kEnvelopeRC4, 1, 1},        {kEnvelopeRC4, 5000, 5000},   {kEnvelopeRC2_ECB, 4, 16},
      {kEnvelopeRC2_ECB, 5000, 5008}, {kEnvelopeRC2_CBC, 4, 16}, {kEnvelopeRC2_CBC, 3, 8},
      {kEnvelopeRC2_CBC, 0, 8},    {kEnvelopeRC2_ECB, 12, 24},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "method " << c.Method << ", " << c.Size << " bytes");
    const TBytes data = Pattern(c.Size);
    const TBytes env = Encrypt(data, c.Method, "0A1B");
    ASSERT_GE(env.size(), 145u + 4);
    EXPECT_EQ(env.size() - 145 - 4, c.CipherSize);
    TBytes out;
    ASSERT_EQ(Decrypt(env, "0A1B", out), 0);
    EXPECT_EQ(out, data);
  }
}

TEST_F(OsslEnvelope, EveryEnvelopeHasASessionKeyOfItsOwn) {
  const TBytes data = Pattern(64);
  const TBytes a = Encrypt(data, kEnvelopeRC4, "0A1B");
  const TBytes b = Encrypt(data, kEnvelopeRC4, "0A1B");
  const TBytes ka = ssltest::FirstKeyBlock(a), kb = ssltest::FirstKeyBlock(b);
  ASSERT_EQ(ka.size(), 32u);
  ASSERT_EQ(kb.size(), 32u);
  EXPECT_NE(TBytes(ka.begin(), ka.begin() + 16), TBytes(kb.begin(), kb.begin() + 16));
  EXPECT_NE(TBytes(a.begin() + 145, a.end() - 4), TBytes(b.begin() + 145, b.end() - 4));
}

TEST_F(OsslEnvelope, Recipients) {
  const TBytes data = Pattern(300);
  const TBytes env = Encrypt(data, kEnvelopeRC2_ECB, "0A1B;83");
  for (const char* user : {"0A1B", "83"}) {
    TBytes out;
    EXPECT_EQ(Decrypt(env, user, out), 0) << user;
    EXPECT_EQ(out, data) << user;
  }
  EXPECT_EQ(Decrypt(env, "0E0F"), CX_SSL_ENVELOPE_FOR_OTHER);

  struct TCase {
    const char* To;
    bool Check;
    int32_t Code;
  } const kCases[] = {
      {"0A1B;", true, CX_SSL_BAD_UID},
      {"", true, CX_SSL_NO_RECIPIENT},
      {"7777", true, CX_SSL_UID_NOT_IN_ABONENTS},
      {"0C0D", true, CX_SSL_CERT_REVOKED},
      {"0E0F", true, CX_SSL_VERIFY_BASE - 10},
      {"0A1B;0E0F", true, CX_SSL_VERIFY_BASE - 10},
      {"0C0D", false, CX_SSL_OK},
  };
  for (const TCase& c : kCases) {
    int32_t code = 1;
    const TBytes buf = Encrypt(data, kEnvelopeRC4, c.To, code, c.Check);
    EXPECT_EQ(code, c.Code) << c.To;
    // A refused envelope leaves the caller's data as they were.
    if (code != 0) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin())) << c.To;
    }
  }
}

TEST_F(OsslEnvelope, AnEntryOverItsRoomIsRefusedBeforeAnythingIsWritten) {
  const TBytes data = Pattern(50);
  int32_t code = 1;
  const TBytes buf = Encrypt(data, kEnvelopeRC4, ssltest::LongUID(), code, false);
  EXPECT_EQ(code, CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  // With another recipient beside it the room would be there, but each
  // entry keeps to its own share.
  Encrypt(data, kEnvelopeRC4, "0A1B;" + ssltest::LongUID(), code, false);
  EXPECT_EQ(code, CX_SSL_BAD_POINTER_OR_LENGTH);
}

TEST_F(OsslEnvelope, CipherMethods) {
  const TBytes data = Pattern(20);
  int32_t code = 0;
  for (int32_t m : {0, 6, -1}) {
    Encrypt(data, m, "0A1B", code);
    EXPECT_EQ(code, CX_SSL_BAD_CIPHER) << m;
  }
  // The system's libcrypto has no RC5.
  ASSERT_NE(Lib().CheckRC5Functions(), 0);
  for (int32_t m : {kEnvelopeRC5_ECB, kEnvelopeRC5_CBC}) {
    Encrypt(data, m, "0A1B", code);
    EXPECT_EQ(code, CX_SSL_INCOMPLETE_LIBRARY) << m;
  }
}

TEST_F(OsslEnvelope, DamagedEnvelopes) {
  const TBytes data = Pattern(100);
  TBytes rc4 = Encrypt(data, kEnvelopeRC4, "0A1B");
  rc4[150] ^= 0x01;
  EXPECT_EQ(Decrypt(rc4), CX_SSL_ENVELOPE_CORRUPTED);

  // An RC2 ciphertext cut to 109 bytes, the offset kept.
  TBytes rc2 = Encrypt(data, kEnvelopeRC2_CBC, "0A1B");
  rc2.erase(rc2.end() - 7, rc2.end() - 4);
  EXPECT_EQ(Decrypt(rc2), CX_SSL_BAD_ENVELOPE);

  TBytes cut = Encrypt(data, kEnvelopeRC4, "0A1B");
  cut.resize(11);
  EXPECT_EQ(Decrypt(cut), CX_SSL_BAD_ENVELOPE);

  for (uint32_t offset : {245u, 246u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 4u, 0u}) {
    TBytes env = Encrypt(data, kEnvelopeRC4, "0A1B");
    for (int i = 0; i < 4; ++i) env[245 + i] = uint8_t(offset >> (8 * i));
    EXPECT_EQ(Decrypt(env), CX_SSL_BAD_ENVELOPE) << offset;
  }

  TBytes count0 = Encrypt(data, kEnvelopeRC4, "0A1B");
  std::memset(count0.data(), 0, 4);
  EXPECT_EQ(Decrypt(count0), CX_SSL_BAD_ENVELOPE);

  // The method is read after the key block opened.
  for (uint32_t m : {6u, 0u}) {
    TBytes env = Encrypt(data, kEnvelopeRC4, "0A1B");
    env[4] = uint8_t(m);
    EXPECT_EQ(Decrypt(env), CX_SSL_BAD_CIPHER) << m;
  }
  TBytes rc5 = Encrypt(data, kEnvelopeRC2_ECB, "0A1B");
  rc5[4] = kEnvelopeRC5_ECB;
  EXPECT_EQ(Decrypt(rc5), CX_SSL_INCOMPLETE_LIBRARY);

  // A failed check leaves the envelope in the buffer as it was.
  TBytes out;
  EXPECT_EQ(Decrypt(rc4, "0A1B", out), CX_SSL_ENVELOPE_CORRUPTED);
  EXPECT_EQ(out, rc4);
  // So does a block method's, in the block of the length or one of data.
  for (int32_t m : {kEnvelopeRC2_ECB, kEnvelopeRC2_CBC}) {
    const TBytes env = Encrypt(data, m, "0A1B");
    for (size_t at : {size_t(145), size_t(145 + 16)}) {
      TBytes changed = env;
      changed[at] ^= 0x40;
      const int32_t code = Decrypt(changed, "0A1B", out);
      EXPECT_TRUE(code == CX_SSL_ENVELOPE_CORRUPTED || code == CX_SSL_BAD_ENVELOPE)
          << m << " " << at << " " << code;
      EXPECT_EQ(out, changed) << m << " " << at;
    }
  }
}

// Envelopes made by hand: count, method, the entries given, a ciphertext
// and its offset.
TBytes Craft(const TBytes& aEntries, const TBytes& aCipher, uint32_t aCount = 1) {
  TBytes env;
  Put32(env, aCount);
  Put32(env, kEnvelopeRC4);
  env.insert(env.end(), aEntries.begin(), aEntries.end());
  const uint32_t offset = uint32_t(env.size());
  env.insert(env.end(), aCipher.begin(), aCipher.end());
  Put32(env, offset);
  return env;
}
TBytes Entry(const std::string& aUID, uint32_t aL, size_t aBytes) {
  TBytes e(aUID.begin(), aUID.end());
  e.push_back(0);
  Put32(e, aL);
  e.resize(e.size() + aBytes, 0x5A);
  return e;
}
TBytes Cat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(OsslEnvelope, EntriesAreReadOnlyBeforeTheCiphertext) {
  const TBytes cipher = Pattern(40);
  const TBytes real = Encrypt(Pattern(40), kEnvelopeRC4, "0A1B");
  const TBytes own(real.begin() + 8, real.begin() + 145);  // "0A1B", 0, 128, block
  struct TCase {
    const char* Name;
    TBytes Entries;
    int32_t Code;
  } const kCases[] = {
      {"another entry with L 0", Cat(Entry("77", 0, 0), own), CX_SSL_BAD_ENVELOPE},
      {"another entry with a negative L", Cat(Entry("77", 0x80000000u, 0), own),
       CX_SSL_BAD_ENVELOPE},
      {"another entry past the offset", Entry("77", 200, 100), CX_SSL_BAD_ENVELOPE},
      {"a UID with no zero byte", TBytes(60, 'A'), CX_SSL_ENVELOPE_FOR_OTHER},
      {"a UID reaching offset - 4", Cat(TBytes(10, 'A'), TBytes{0, 1, 0, 0}),
       CX_SSL_ENVELOPE_FOR_OTHER},
      {"only another recipient", Entry("77", 128, 128), CX_SSL_ENVELOPE_FOR_OTHER},
      {"the own entry with L 0", Entry("0A1B", 0, 0), CX_SSL_BAD_ENVELOPE},
      {"the own entry past the offset", Entry("0A1B", 129, 128), CX_SSL_BAD_ENVELOPE},
      {"the own entry with a 64-byte block", Entry("0A1B", 64, 64),
       CX_SSL_ENVELOPE_KEY_MISMATCH},
      {"the own entry with a block of noise", Entry("0A1B", 128, 128), CX_SSL_BAD_ENVELOPE},
      {"the own entry after another", Cat(Entry("77", 3, 3), own), CX_SSL_ENVELOPE_CORRUPTED},
  };
  for (const TCase& c : kCases) {
    // Each envelope in a vector of its exact size: a read outside it is a
    // fault under AddressSanitizer.
    EXPECT_EQ(Decrypt(Craft(c.Entries, cipher)), c.Code) << c.Name;
  }
  // The real entry before another ciphertext opens, and fails the digest.
  EXPECT_EQ(Decrypt(Craft(own, cipher)), CX_SSL_ENVELOPE_CORRUPTED);
  EXPECT_EQ(Decrypt(Craft(own, TBytes(real.begin() + 145, real.end() - 4))), CX_SSL_OK);
}

}  // namespace
