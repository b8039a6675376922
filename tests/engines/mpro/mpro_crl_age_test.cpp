// How old a CRL is, as the Message-PRO engine reads it for IncludeCRL:
// thisUpdate, nextUpdate and the CRL number of CRLs the openssl command
// line makes, in DER, in PEM and in PEM after openssl's text, against what
// "openssl crl" prints of them; bytes that hold no whole CRL read as none.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CrlFacts.h"
#include "../../support/test_files_util.h"

namespace mpro::crl_age_test {
namespace {

using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;

// The age of the one CRL of a file's bytes, read as IncludeCRL reads it.
bool ReadCrlAge(std::string_view aBytes, cx::TCrlAge& aAge) {
  std::vector<uint8_t> der;
  cx::TCrlFacts facts;
  if (!cx::ReadOneCrlFacts(aBytes, der, facts)) return false;
  aAge = facts.Age;
  return true;
}

std::string RunOk(const std::string& aCommand) {
  int status = 0;
  std::string out = Shell(aCommand, &status);
  if (status != 0) throw std::runtime_error("failed: " + aCommand);
  return out;
}

std::string ReadText(const std::string& aFile) {
  const auto bytes = ReadFile(aFile);
  return std::string(bytes.begin(), bytes.end());
}

// "YYYYMMDDHHMMSSZ" of a moment.
std::string TimeText(std::time_t aWhen) {
  struct tm tm {};
  gmtime_r(&aWhen, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// The age "openssl crl" prints of the CRL in aFile, a negative CRL number
// counting as none (as the CRL order reads one).
cx::TCrlAge OracleAge(const std::string& aFile) {
  const std::string out = RunOk("openssl crl -in '" + aFile + "' -noout -lastupdate -nextupdate -crlnumber");
  const auto value = [&](const std::string& aName) {
    const size_t at = out.find(aName + "=");
    if (at == std::string::npos) throw std::runtime_error("no " + aName + " in " + out);
    const size_t from = at + aName.size() + 1;
    return out.substr(from, out.find('\n', from) - from);
  };
  const auto seconds = [](const std::string& aText) {
    struct tm tm {};
    const char* end = strptime(aText.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
    if (!end || *end) throw std::runtime_error("no time: " + aText);
    return int64_t(timegm(&tm));
  };
  cx::TCrlAge age;
  age.ThisUpdate = seconds(value("lastUpdate"));
  const std::string next = value("nextUpdate");
  if (next != "NONE") {
    age.NextUpdate = seconds(next);
    age.HasNextUpdate = true;
  }
  std::string number = value("crlNumber");
  if (number.rfind("0x", 0) == 0 && number.find('-') == std::string::npos) {
    number = number.substr(2);
    if (number.size() % 2) number = "0" + number;
    for (size_t i = 0; i < number.size(); i += 2) {
      const char byte = char(std::strtoul(number.substr(i, 2).c_str(), nullptr, 16));
      if (!age.Number.empty() || byte != 0) age.Number += byte;
    }
    age.HasNumber = true;
  }
  return age;
}

void ExpectSameAge(const cx::TCrlAge& aRead, const cx::TCrlAge& aExpected) {
  EXPECT_EQ(aRead.ThisUpdate, aExpected.ThisUpdate);
  EXPECT_EQ(aRead.HasNextUpdate, aExpected.HasNextUpdate);
  EXPECT_EQ(aRead.NextUpdate, aExpected.NextUpdate);
  EXPECT_EQ(aRead.HasNumber, aExpected.HasNumber);
  EXPECT_EQ(aRead.Number, aExpected.Number);
}

TEST(MproCrlAge, TheAgeOpensslPrintsAndNoneOfBytesThatHoldNoWholeCrl) {
  cxtest::TTempFolder tmp;
  const std::string ca = " -cert '" + (tmp / "ca.pem") + "' -keyfile '" + (tmp / "ca.key") + "'";
  RunOk("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (tmp / "ca.key") + "' -out '" + (tmp / "ca.pem") +
      "' -subj /CN=CA -days 30");
  const std::time_t now = std::time(nullptr);
  const struct {
    const char* name;
    const char* number;     // the CRL number file's content, none when empty
    const char* extension;  // a CRL extension of the configuration
    std::string thisUpdate, nextUpdate;
    bool listsTheCa;
    const char* timeTag;  // how asn1parse names the times
  } kCases[] = {
      {"UTCTime, number 3, one entry", "03", "", TimeText(now - 3600), TimeText(now + 86400), true, "UTCTIME"},
      {"GeneralizedTime, number 0x80", "80", "", "20510102030405Z", "20520102030405Z", false, "GENERALIZEDTIME"},
      {"a number of 20 bytes", "0102030405060708090A0B0C0D0E0F1011121314", "", TimeText(now), TimeText(now + 60),
       true, "UTCTIME"},
      {"number 0", "00", "", TimeText(now), TimeText(now + 60), false, "UTCTIME"},
      {"no number", "", "", TimeText(now), TimeText(now + 60), false, "UTCTIME"},
      {"a negative number", "", "2.5.29.20=DER:02:01:85", TimeText(now), TimeText(now + 60), false, "UTCTIME"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp / ("c" + std::to_string(i++));
    WriteFile(base + ".txt", "");
    std::string config = "[ca]\ndefault_ca=d\n[d]\ndatabase=" + base + ".txt\ndefault_md=sha256\n";
    if (*c.number) {
      WriteFile(base + ".num", std::string(c.number) + "\n");
      config += "crlnumber=" + base + ".num\n";
    }
    if (*c.extension) config += std::string("crl_extensions=ext\n[ext]\n") + c.extension + "\n";
    WriteFile(base + ".cnf", config);
    const std::string openssl = "openssl ca -config '" + base + ".cnf'" + ca;
    if (c.listsTheCa) RunOk(openssl + " -revoke '" + (tmp / "ca.pem") + "'");
    RunOk(openssl + " -gencrl -crl_lastupdate " + c.thisUpdate + " -crl_nextupdate " + c.nextUpdate + " -out '" +
        base + ".pem'");
    RunOk("openssl crl -in '" + base + ".pem' -outform DER -out '" + base + ".der'");
    ASSERT_NE(RunOk("openssl asn1parse -in '" + base + ".pem'").find(c.timeTag), std::string::npos);
    const cx::TCrlAge expected = OracleAge(base + ".pem");
    const std::string der = ReadText(base + ".der");
    const std::string forms[][2] = {{"DER", der},
                                    {"PEM", ReadText(base + ".pem")},
                                    {"PEM after text", RunOk("openssl crl -in '" + base + ".pem' -text")}};
    for (const auto& [form, bytes] : forms) {
      SCOPED_TRACE(form);
      cx::TCrlAge age;
      ASSERT_TRUE(ReadCrlAge(bytes, age));
      ExpectSameAge(age, expected);
    }
    // Every part of the DER that ends early holds no whole CRL; each is
    // read from a buffer of its own size.
    int whole = 0;
    for (size_t n = 0; n < der.size(); ++n) {
      const std::vector<char> part(der.begin(), der.begin() + std::ptrdiff_t(n));
      cx::TCrlAge age;
      whole += ReadCrlAge(std::string_view(part.data(), part.size()), age);
    }
    EXPECT_EQ(whole, 0);
  }
  // Bytes that are no CRL, and PEM whose block is cut or no base64.
  const std::string pem = ReadText(tmp / "c0.pem");
  const std::string kNoCrl[] = {
      "",
      "not a CRL",
      std::string("\x30\x80\x30\x80", 4),
      pem.substr(0, pem.find("-----END")),
      "-----BEGIN X509 CRL-----\n!!!!\n-----END X509 CRL-----\n",
      "-----BEGIN CERTIFICATE-----\n" + pem.substr(25),
  };
  for (const std::string& bytes : kNoCrl) {
    cx::TCrlAge age;
    EXPECT_FALSE(ReadCrlAge(bytes, age)) << bytes;
  }
}

}  // namespace
}  // namespace mpro::crl_age_test
