// The snapshot XML reader: event order, escaping, and how it ends on input
// outside the subset it reads.
#include <gtest/gtest.h>

#include <random>

#include "PmTestUtil.h"
#include "SimpleXMLParser.h"
#include "platform/platform.h"

using namespace pm;

namespace {

using pmtest::U8;

// Records every event with the current node and attributes at that moment.
struct Recorder {
  TSimpleXMLParser p;
  std::vector<std::string> log;
  explicit Recorder() {
    auto state = [this] {
      std::string s = " cur=" + U8(p.CurrentNode()) + " [";
      for (size_t i = 0; i < p.NodeAttributes().Count(); ++i)
        s += (i ? "," : "") + U8(p.NodeAttributes().Name(i)) + "=" + U8(p.NodeAttributes().ValueAt(i));
      return s + "]";
    };
    p.OnBeginHeader = {[this, state](const std::u16string& n) { log.push_back("H " + U8(n) + state()); }, nullptr};
    p.OnEndHeader = {[this, state](const std::u16string& n) { log.push_back("h " + U8(n) + state()); }, nullptr};
    p.OnBeginNode = {[this, state](const std::u16string& n) { log.push_back("B " + U8(n) + state()); }, nullptr};
    p.OnEndNode = {[this, state](const std::u16string& n) { log.push_back("E " + U8(n) + state()); }, nullptr};
    p.OnComment = [this](const std::u16string& t) { log.push_back("C " + U8(t)); };
    p.OnReadAttribute = [this](const std::u16string& n, const std::u16string& v) {
      log.push_back("A " + U8(n) + "=" + U8(v));
    };
  }
};

}  // namespace

TEST(SimpleXMLParser, EventsFireBeforeTheTagChangesCurrentNode) {
  Recorder r;
  ASSERT_TRUE(r.p.Parse(u"<?xml version=\"1.0\"?>\r\n<!-- a - b -->\n<Info>\n"
                        u"  <PlugIn Path=\"p\">\n    <Process PID=\"7\"/>\n  </PlugIn>\n</Info>"));
  std::vector<std::string> expected = {
      "H xml cur= []",
      "A version=1.0",
      "h xml cur=xml [version=1.0]",
      "C  a - b ",
      "B Info cur=xml [version=1.0]",
      "B PlugIn cur=Info []",
      "A Path=p",
      "B Process cur=PlugIn [Path=p]",
      "A PID=7",
      "E Process cur=Process [PID=7]",
      "E PlugIn cur=Process [PID=7]",
      "E Info cur=PlugIn []",
  };
  EXPECT_EQ(r.log, expected);
}

TEST(SimpleXMLParser, ValuesAreDecodedExactlyOnce) {
  Recorder r;
  ASSERT_TRUE(r.p.Parse(u"<a v=\"&amp;lt;&lt;&quot;&gt;&amp;amp;\"/>"));
  EXPECT_EQ(r.log[1], "A v=&lt;<\">&amp;");
  EXPECT_EQ(XMLUnescape(XMLEscape(u"&lt;<\"> &amp;")), u"&lt;<\"> &amp;");
}

TEST(SimpleXMLParser, EndTagNamesMatchWithoutRegardToCase) {
  TSimpleXMLParser p;
  EXPECT_TRUE(p.Parse(u"<Info><plugin></PLUGIN></info>"));
}

// Every input must end, with the given result, without running past the
// text (checked under AddressSanitizer).
TEST(SimpleXMLParser, MalformedInputsEndWithTheirResult) {
  struct Case {
    const char16_t* text;
    bool result;
  } cases[] = {
      // Failures the reader defines.
      {u"</a>", false},                 // end tag with nothing open
      {u"<a></b>", false},              // mismatched end tag
      {u"<a><b/></a></a>", false},
      {u"<a x></a>", false},            // attribute without "="
      {u"<a x", false},
      {u"<a b=", false},                // "=" as the last character
      {u"<?xml ?></a>", false},
      // Outside the subset: the reader stops with false.
      {u"<a>text</a>", false},
      {u"text", false},
      {u"<a x=1/>", false},
      {u"<a x='1'/>", false},
      {u"<a $/>", false},
      {u"<a / >", false},
      {u"<a ? >", false},
      {u"<!DOCTYPE a>", false},
      {u"<!-", false},
      {u"<", false},
      {u"<a/", false},
      {u"<a/>x", false},
      {u"<a b=\"", false},
      {u"<a/>\x0001<", false},
      // Truncated texts and unterminated comments end with true.
      {u"", true},
      {u"   \r\n", true},
      {u"<a", true},
      {u"<a><b>", true},
      {u"<a b=\"unterminated", true},
      {u"<a b= ", true},
      {u"<!-- never closed", true},
      {u"<!---->", true},
      {u"<a></a >", true},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(r.p.Parse(c.text), c.result) << U8(c.text);
  }
}

TEST(SimpleXMLParser, RandomDamageNeverHangsOrCrashes) {
  const std::u16string doc =
      u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<Info>\r\n  <PlugIn Path=\"a&amp;b\" "
      u"DomainInHosts=\"True\">\r\n    <Processes>\r\n      <Process PID=\"1\" Name=\"x\"/>\r\n"
      u"    </Processes>\r\n  </PlugIn>\r\n  <!-- c -->\r\n  <Logging Enabled=\"True\"/>\r\n</Info>";
  const char16_t alphabet[] = u"<>/?!-=\"& aZ9\r";
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::u16string t = doc;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t pos = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(pos, 1 + rng() % 4); break;
        case 1: t.insert(pos, 1, alphabet[rng() % (sizeof alphabet / sizeof alphabet[0] - 1)]); break;
        default: t.resize(pos); break;
      }
    }
    Recorder r;
    r.p.Parse(t);
  }
  SUCCEED();
}
