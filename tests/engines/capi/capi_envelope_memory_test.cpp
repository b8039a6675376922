// The heap that DecodeData of a large envelope holds beyond the host's
// buffer, through the dispatcher with the CryptoAPI engine and its
// stand-in, counted by this program's own allocator (heap_peak.h): an
// envelope that openssl streams (BER: indefinite lengths, the content in
// pieces) holds at most one copy of its data more than the same data's
// envelope in DER (for which the engine holds one copy, the buffer it has
// the content decrypted into). The envelopes are made by the openssl
// command. Under a sanitizer the case is skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cxhub2x.h"
#include "../../support/heap_peak.h"
#include "../../support/hub_binding.h"
#include "../../support/openssl_shell.h"
#include "../../support/test_files_util.h"
#include "capi_home.h"

namespace {

#define CAPI_MEMORY_ENTRIES(X) X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(DecodeData)

CX_TEST_HUB(CAPI_MEMORY_ENTRIES)

constexpr char kProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

class CapiEnvelopeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CX_TEST_NO_HEAP_PEAK
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#endif
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    cxtest::Shell("cd '" + FDir + "' && " + capitest::CaAndUserOneCommand(kProvider));
  }
  void TearDown() override {
    if (FEngine) Hub().DoneCryptoEngine(FEngine);
  }

  CxhubEngine* Engine() { return FEngine = capitest::OpenUserOne(Hub(), kProvider, FDir); }

  capitest::TCapiHome FHome{"cx_capi_envmem_"};
  const std::string FDir = FHome.Dir();
  CxhubEngine* FEngine = nullptr;
};

TEST_F(CapiEnvelopeMemory, BerEnvelopeHoldsAtMostOneCopyMoreThanDer) {
  constexpr size_t kSize = size_t(4) << 20;
  std::vector<uint8_t> plain(kSize);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 131 + 17);
  cxtest::files::WriteFile(FDir + "/plain.bin", cxtest::files::Bytes(plain.begin(), plain.end()));
  cxtest::Shell("cd '" + FDir + "' && (openssl cms -encrypt -engine gost -binary -gost89 -outform DER -in plain.bin"
                " -out der.env one.pem & openssl cms -encrypt -engine gost -binary -gost89 -outform DER -stream"
                " -in plain.bin -out ber.env one.pem & wait)");
  std::map<std::string, std::vector<uint8_t>> envelopes;
  for (const char* name : {"der", "ber"}) {
    envelopes[name] = cxtest::ReadBytes(FDir + "/" + name + ".env");
    ASSERT_GT(envelopes[name].size(), kSize) << name;
  }
  ASSERT_EQ(envelopes["ber"][1], 0x80) << "not openssl's streamed form";
  CxhubEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  std::map<std::string, int64_t> growth;
  // The first call loads the key and the certificates: the DER envelope
  // opens once before anything is counted.
  for (const char* name : {"der", "der", "ber"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> buffer = envelopes[name];
    int32_t size = int32_t(buffer.size());
    int32_t r = -1;
    growth[name] = cxtest::heap::PeakGrowth([&] { r = Hub().DecodeData(e, buffer.data(), &size, nullptr); });
    ASSERT_EQ(r, 0);
    ASSERT_EQ(size, int32_t(kSize));
    EXPECT_EQ(std::memcmp(buffer.data(), plain.data(), kSize), 0);
    RecordProperty(std::string("heap_growth_of_data ") + name, std::to_string(double(growth[name]) / double(kSize)));
  }
  EXPECT_LE(growth["ber"], growth["der"] + int64_t(kSize) + int64_t(kSize / 16))
      << double(growth["ber"]) / double(kSize) << " times the data, in DER " << double(growth["der"]) / double(kSize);
}

}  // namespace
