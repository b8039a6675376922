// The hosts entry and the proxy exception: checks, writes, and the program's
// single actions "/WH" and "/WP" on temporary files.
#include <gtest/gtest.h>

#include "PmCommon.h"
#include "PmHosts.h"
#include "PmRegistry.h"
#include "PmTestUtil.h"

using namespace pm;
using pmtest::TempDir;

namespace {

// Expected hosts entries and proxy exceptions are checked against this name; the exception cases
// also spell it out literally.
const std::string kHost = "plugin.valtor.local";

// Collects every text passed to the message handler while it lives, answering OK to each, so tests
// can count and compare the messages shown.
struct MessageLog {
  std::vector<std::u16string> texts;
  MessageLog() {
    SetMessageHandler([this](TMsgKind, std::u16string_view t) {
      texts.emplace_back(t);
      return TMsgResult::OK;
    });
  }
  // Clears the handler on destruction so later tests do not write into a destroyed vector.
  ~MessageLog() { SetMessageHandler(nullptr); }
};

// A null value still creates the Internet Settings key, because OpenKey is called with true, but
// writes no ProxyOverride value. The ASSERT only returns from this helper, not from the calling
// test.
void SetProxyOverride(const std::u16string* value) {
  TRegistry reg(TRegRoot::CurrentUser);
  ASSERT_TRUE(reg.OpenKey(cInternetSettingsKey, true));
  if (value) reg.WriteString(cProxyOverrideValue, *value);
}

std::u16string ProxyOverride() {
  TRegistry reg(TRegRoot::CurrentUser);
  // Returns the "<no key>" marker when the key cannot be opened, so a missing key is told apart
  // from an empty value.
  if (!reg.OpenKeyReadOnly(cInternetSettingsKey)) return u"<no key>";
  return reg.ReadString(cProxyOverrideValue);
}

}  // namespace

// Leading blanks, tabs, CRLF and letter case do not matter. A commented line, another address or a
// name with a suffix after the host does not count.
TEST(Hosts, EntryCheck) {
  struct Case {
    std::string text;
    bool present;
  } cases[] = {
      {"127.0.0.1 " + kHost + "\n", true},
      {"  127.0.0.1\t PLUGIN.Valtor.LOCAL \t\r\n", true},
      {"127.0.0.1 localhost\r\n127.0.0.1 my" + kHost, true},   // a longer name ending in it counts
      {"# 127.0.0.1 " + kHost + "\n", false},
      {"127.0.0.2 " + kHost + "\n", false},
      {"127.0.0.1 " + kHost + ".evil\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh TempDir; the functions under test read the tmp/"hosts" file written
    // here.
    TempDir tmp;
    pmtest::WriteFile(tmp / "hosts", c.text);
    EXPECT_EQ(IsDomainInHosts(), c.present) << c.text;
  }
  // With no hosts file, reading and writing both throw EInOutError, while CanReadHostsFile just
  // returns false.
  TempDir tmp;   // no hosts file
  EXPECT_THROW(IsDomainInHosts(), EInOutError);
  EXPECT_THROW(WriteDomainToHosts(), EInOutError);
  EXPECT_FALSE(CanReadHostsFile());
}

TEST(Hosts, WriteKeepsEveryLine) {
  struct Case {
    std::string before, after;
  } cases[] = {
      // The last line without a line end stays whole.
      {"127.0.0.1 localhost\n::1 localhost", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1\t" + kHost + "\n"},
      {"127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1\t" + kHost + "\n"},
      {"127.0.0.1 localhost\r\n# c", "127.0.0.1 localhost\r\n# c\r\n127.0.0.1\t" + kHost + "\r\n"},
      {"", "127.0.0.1\t" + kHost + "\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    pmtest::WriteFile(tmp / "hosts", c.before);
    WriteDomainToHosts();
    EXPECT_EQ(pmtest::ReadFile(tmp / "hosts"), c.after);
    // The written line must pass the same check that EntryCheck covers.
    EXPECT_TRUE(IsDomainInHosts());
  }

  TempDir tmp;
  // The entry is already on the last line, without a line end, so nothing may be appended.
  const std::string present = "10.0.0.1 a\n127.0.0.1 " + kHost;
  pmtest::WriteFile(tmp / "hosts", present);
  MessageLog log;
  WriteDomainToHosts();
  EXPECT_EQ(pmtest::ReadFile(tmp / "hosts"), present);
  ASSERT_EQ(log.texts.size(), 1u);
  // Exactly one message, saying the domain is already in Hosts, and the file is left byte for
  // byte.
  EXPECT_EQ(log.texts[0], u"Информация о домене плагина уже содержится в Hosts");
}

// The name is appended after a ";" unless the value is empty or already ends with ";". The
// presence check compares case-sensitively, so an upper-case copy is not found.
TEST(Hosts, ProxyException) {
  struct Case {
    const char16_t* before;
    const char16_t* after;
  } cases[] = {
      {u"", u"plugin.valtor.local"},
      {u"*.local;<local>", u"*.local;<local>;plugin.valtor.local"},
      {u"*.local;", u"*.local;plugin.valtor.local"},
      {u"PLUGIN.VALTOR.LOCAL", u"PLUGIN.VALTOR.LOCAL;plugin.valtor.local"},   // letter case counts
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::u16string before = c.before;
    SetProxyOverride(&before);
    EXPECT_FALSE(IsDomainInProxyOverride());
    WriteDomainToProxyOverride();
    EXPECT_EQ(ProxyOverride(), c.after);
    EXPECT_TRUE(IsDomainInProxyOverride());
  }
  {
    // The value missing: written as the host name alone; other values of the
    // key stay.
    TempDir tmp;
    // The key exists but has no ProxyOverride value, which is treated like an empty value.
    SetProxyOverride(nullptr);
    TRegistry reg(TRegRoot::CurrentUser);
    ASSERT_TRUE(reg.OpenKey(cInternetSettingsKey, false));
    reg.WriteInteger(u"ProxyEnable", 1);
    WriteDomainToProxyOverride();
    EXPECT_EQ(ProxyOverride(), u"plugin.valtor.local");
    // Reopens read-only to prove the neighbouring ProxyEnable value survived the write.
    ASSERT_TRUE(reg.OpenKeyReadOnly(cInternetSettingsKey));
    EXPECT_EQ(reg.ReadInteger(u"ProxyEnable"), 1);

    MessageLog log;
    // A second write finds the name, leaves the value unchanged and reports once.
    WriteDomainToProxyOverride();
    EXPECT_EQ(ProxyOverride(), u"plugin.valtor.local");
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], u"Информация о домене плагина уже содержится в исключениях прокси-сервера");
  }
  {
    // A fresh TempDir has no Internet Settings key, and the write must not create one.
    TempDir tmp;   // no key: nothing is written, nothing created
    EXPECT_FALSE(IsDomainInProxyOverride());
    WriteDomainToProxyOverride();
    EXPECT_EQ(ProxyOverride(), u"<no key>");
  }
}

TEST(Hosts, SingleActionsOfTheProgram) {
  const std::string program = std::string(CX_BIN_DIR) + "/ValtorPlugInManager";
  {
    TempDir tmp;
    pmtest::WriteFile(tmp / "hosts", "127.0.0.1 localhost");
    std::u16string empty;
    SetProxyOverride(&empty);
    // Action switches are accepted in any letter case, and both run in one start with exit code 0.
    EXPECT_EQ(pmtest::RunProgram({program, "/wh", "/wp"}), 0);
    EXPECT_EQ(pmtest::ReadFile(tmp / "hosts"), "127.0.0.1 localhost\n127.0.0.1\t" + kHost + "\n");
    EXPECT_EQ(ProxyOverride(), u"plugin.valtor.local");
    // Again: both are present, nothing changes.
    EXPECT_EQ(pmtest::RunProgram({program, "/WP", "/WH"}), 0);
    EXPECT_EQ(pmtest::ReadFile(tmp / "hosts"), "127.0.0.1 localhost\n127.0.0.1\t" + kHost + "\n");
    EXPECT_EQ(ProxyOverride(), u"plugin.valtor.local");
  }
  {
    TempDir tmp;
    pmtest::WriteFile(tmp / "hosts", "");
    std::u16string empty;
    SetProxyOverride(&empty);
    // With "/E" alongside "/WH" only the hosts file changes; the empty proxy exception stays
    // empty.
    EXPECT_EQ(pmtest::RunProgram({program, "/E", "/WH"}), 0);
    EXPECT_EQ(pmtest::ReadFile(tmp / "hosts"), "127.0.0.1\t" + kHost + "\n");
    EXPECT_EQ(ProxyOverride(), u"");
  }
  {
    TempDir tmp;   // no hosts file: the instance reports the error and fails
    EXPECT_NE(pmtest::RunProgram({program, "/WH"}), 0);
  }
  {
    // Already administrator here: the "elevated" start makes the change
    // itself.
    TempDir tmp;
    pmtest::WriteFile(tmp / "hosts", "");
    // Only as root does RunElevated with "/wh" succeed and write the entry.
    if (geteuid() == 0) {
      EXPECT_TRUE(RunElevated(u"/wh"));
      EXPECT_TRUE(IsDomainInHosts());
    }
    // A parameter string with more than the action itself makes RunElevated return false.
    EXPECT_FALSE(RunElevated(u"/WH; rm -rf /"));
  }
  // Runs only as root and only when pkexec is at neither path.
  if (geteuid() == 0 && access("/usr/bin/pkexec", X_OK) != 0 && access("/bin/pkexec", X_OK) != 0) {
    // Without administrator rights and without pkexec the start fails and
    // nothing is written.
    TempDir tmp;
    pmtest::WriteFile(tmp / "hosts", "");
    // The lambda's result is the exit code, so 0 means RunElevated returned false; the hosts file
    // must stay empty.
    EXPECT_EQ(pmtest::RunUnprivileged([] { return RunElevated(u"/WH") ? 1 : 0; }), 0);
    EXPECT_EQ(pmtest::ReadFile(tmp / "hosts"), "");
  }
}
