// The heap that DecodeData of a large envelope holds beyond the host's
// buffer, through the dispatcher, counted by this program's own allocator
// (heap_peak.h): an envelope that openssl streams (BER: indefinite lengths,
// the content in pieces), writes in PEM, or both, holds at most one copy of
// its data more than the same data's envelope in DER, which the Message-PRO
// library opens in place without a copy. The envelopes are made by the
// openssl command. Under a sanitizer the case is skipped.
#include "heap_peak.h"
#include "mpro_hub.h"
#include "openssl_shell.h"

#include <cstring>
#include <map>

namespace mptest {
namespace {

class MproEnvelopeMemory : public MproHubTest {
 protected:
  void SetUp() override {
#ifdef CX_TEST_NO_HEAP_PEAK
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#endif
  }
};

TEST_F(MproEnvelopeMemory, BerAndPemEnvelopesHoldAtMostOneCopyMoreThanDer) {
  constexpr size_t kSize = size_t(4) << 20;
  Bytes plain(kSize);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 131 + 17);
  WriteFile(tmp / "plain.bin", plain);
  const std::map<std::string, std::string> forms = {
      {"der", ""}, {"ber", "-stream"}, {"pem", "-outform PEM"}, {"pem of ber", "-stream -outform PEM"}};
  std::string commands = "cd '" + tmp.Path() + "' && pids=''";
  for (const auto& [name, options] : forms) {
    const std::string file = name == "pem of ber" ? "pem-of-ber" : name;
    commands += "; " + std::string(kOpenssl) + " cms -encrypt" + kEngine + " -binary -gost89 -outform DER " + options +
                " -in plain.bin -out " + file + ".env " + (Pki::Get() / "Ivanov.pem") + " & pids=\"$pids $!\"";
  }
  RunOk(commands + "; for p in $pids; do wait $p || exit 1; done");
  std::map<std::string, Bytes> envelopes;
  for (const auto& [name, options] : forms) {
    const std::vector<uint8_t> env = cxtest::ReadBytes(tmp / ((name == "pem of ber" ? "pem-of-ber" : name) + ".env"));
    envelopes[name].assign(env.begin(), env.end());
    ASSERT_GT(envelopes[name].size(), kSize) << name;
  }
  TUserDirs u("pse");
  CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
  ASSERT_NE(e, nullptr);
  std::map<std::string, int64_t> growth;
  // The first call loads the key and the certificates: the DER envelope
  // opens once before anything is counted.
  for (const char* name : {"der", "der", "ber", "pem", "pem of ber"}) {
    SCOPED_TRACE(name);
    Bytes buffer = envelopes[name];
    int32_t size = int32_t(buffer.size());
    char16_t uid[800] = {};
    int32_t r = -1;
    growth[name] = cxtest::heap::PeakGrowth([&] { r = Hub().DecodeData(e, buffer.data(), &size, uid); });
    ASSERT_EQ(r, 0);
    ASSERT_EQ(size, int32_t(kSize));
    EXPECT_EQ(std::memcmp(buffer.data(), plain.data(), kSize), 0);
    RecordProperty(std::string("heap_growth_of_data ") + name, std::to_string(double(growth[name]) / double(kSize)));
  }
  for (const char* name : {"ber", "pem", "pem of ber"}) {
    EXPECT_LE(growth[name], growth["der"] + int64_t(kSize) + int64_t(kSize / 16))
        << name << ": " << double(growth[name]) / double(kSize) << " times the data, in DER "
        << double(growth["der"]) / double(kSize);
  }
}

}  // namespace
}  // namespace mptest
