// 8-bit string lists and buffered strings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KxStrings.h"
#include "platform/platform.h"
#include "../support/temp_folder.h"

namespace {

using Strings = std::vector<std::string>;

// Flattens the list into a std::vector through ToStringArray, so EXPECT_EQ can compare whole
// contents at once and print both sides when they differ.
Strings Items(const TKxANSIStrings& list) { return list.ToStringArray(); }

// Adds the items one by one through Add, in the given order, so on a sorted list the Sorted,
// Duplicates and CaseSensitive settings decide where each one lands. Returns the same list so a
// call can be nested in an expression.
TKxANSIStringList& Fill(TKxANSIStringList& list, const Strings& items) {
  for (const auto& s : items) list.Add(s);
  return list;
}

// Converts the exception's UTF-16 message to UTF-8, so tests can compare it with narrow string
// literals.
std::string Message(const Exception& e) { return plat::Utf16ToUtf8(e.Message()); }

// Runs f, which must raise EStringListError with the message.
template <class F>
void ExpectListError(F f, const std::string& message) {
  // If f returns normally, the missing exception is recorded as a failure. An exception of any
  // other type is not caught here and fails the test on its own.
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const EStringListError& e) {
    // A subclass of EStringListError would also land in this catch, so ClassName is checked to pin
    // the exact class.
    EXPECT_STREQ(e.ClassName(), "EStringListError");
    EXPECT_EQ(Message(e), message);
  }
}

// Reduces a comparison result of any size to -1, 0 or 1, so only its sign is checked. For example,
// 7 gives 1 and -3 gives -1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Writes the script as check.py into dir and runs python3 with dir as its only argument. The
// result is the raw std::system status, so 0 means the script exited with 0.
int RunPython(const std::string& script, const std::filesystem::path& dir) {
  const auto scriptPath = dir / "check.py";
  // The temporary stream is flushed and closed at the end of this statement, before std::system
  // starts Python.
  std::ofstream(scriptPath) << script;
  const std::string cmd = "python3 '" + scriptPath.string() + "' '" + dir.string() + "'";
  return std::system(cmd.c_str());
}

}  // namespace

// ---- Comparison ----------------------------------------------------------------

TEST(KxCompare, TableOfCases) {
  // Each row is checked in both argument orders.
  struct Case {
    const char* a;
    const char* b;
    bool ignoreCase;
    int expected;
  } cases[] = {
      {"abc", "ABC", true, 0},
      {"abc", "ABC", false, -1},       // lower case first
      {"ABC", "abd", false, -1},       // letters before case
      {"a", "A", false, -1},
      {"A", "b", false, -1},
      {"ab", "a", true, 1},            // a prefix sorts first
      {"", "", false, 0},
      {"", "a", true, -1},
      {"\xC0\xC1", "\xE0\xE1", true, 0},   // АБ / аб
      {"\xC0", "\xE0", false, 1},          // А after а
      {"\xA8", "\xB8", true, 0},           // Ё / ё
      {"\xA5", "\xB4", true, 0},           // Ґ / ґ
      {"\x80", "\x90", true, 0},           // Ђ / ђ
      {"\xDF", "\xC0", true, 1},           // Я after А
      {"z", "\xE0", true, -1},             // Latin before Cyrillic
      {"\x98", "?", true, 1},              // byte without a character is not "?"
      {"a\x01", "a", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(KxCompareAnsiStrings(c.a, c.b, c.ignoreCase)), c.expected)
        << c.a << " / " << c.b << " ignoreCase=" << c.ignoreCase;
    // Swapping the arguments must flip the sign. For rows that expect 0, -0 is still 0, so the
    // check also holds for equal strings.
    EXPECT_EQ(Sign(KxCompareAnsiStrings(c.b, c.a, c.ignoreCase)), -c.expected);
  }
}

// Sorting random Windows-1251 strings gives the order of their Unicode text,
// lower-cased by Python's own tables (ties: lower case first).
TEST(KxCompare, SortOrderMatchesPythonUnicodeTables) {
  cxtest::TTempFolder dir{"kxstrings_"};
  // The fixed seed gives the same 400 strings on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Letters of both cases from both alphabets, digits and some punctuation.
  const std::string alphabet =
      "aAbBzZ09-_ \xC0\xE0\xC1\xE1\xDF\xFF\xA8\xB8\xA5\xB4\x80\x90\xAA\xBA\xB2\xB3";
  for (bool caseSensitive : {false, true}) {
    TKxANSIStringList list;
    list.SetCaseSensitive(caseSensitive);
    // Repeated random strings must be kept, so all 400 reach the file, and the script asserts that
    // count.
    list.SetDuplicates(dupAccept);
    // Sorted is set before the adds, so each Add inserts at its sorted position rather than
    // sorting once at the end.
    list.SetSorted(true);
    for (int i = 0; i < 400; ++i) {
      std::string s;
      const int len = 1 + rng() % 5;
      for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
      list.Add(s);
    }
    // With "\n" as the break, Python's split('\n') yields the entries plus one empty tail, because
    // every entry, the last included, is followed by the break; [:-1] drops that tail.
    list.SetLineBreak("\n");
    list.SaveToFile(plat::Utf8ToUtf16(dir / "sorted.txt"));
    // Without case sensitivity, the key is the code points of the lower-cased text. With case
    // sensitivity, a second part (0 for a lower-case character, 1 otherwise) breaks ties between
    // strings equal after lowering, so lower case sorts first. The script exits with 1 if the keys
    // are out of order.
    const std::string script = std::string(R"(
import sys
lines = open(sys.argv[1] + '/sorted.txt', 'rb').read().decode('cp1251').split('\n')[:-1]
assert len(lines) == 400, len(lines)
)") + (caseSensitive ? "key = lambda s: ([ord(c) for c in s.lower()], [0 if c == c.lower() else 1 for c in s])\n"
                     : "key = lambda s: [ord(c) for c in s.lower()]\n") +
                               R"(
keys = [key(s) for s in lines]
sys.exit(0 if keys == sorted(keys) else 1)
)";
    // A nonzero status also results when python3 itself cannot be run.
    EXPECT_EQ(RunPython(script, dir.Path()), 0) << "caseSensitive=" << caseSensitive;
  }
}

// ---- Sorted lists, Find and duplicates ------------------------------------------

TEST(KxStringList, SortedAddFindAndIndexOf) {
  TKxANSIStringList list;
  list.SetSorted(true);
  // By default the comparison ignores case, so "c" lands between "B" and "d".
  Fill(list, {"e", "A", "c", "B", "d"});
  EXPECT_EQ(Items(list), (Strings{"A", "B", "c", "d", "e"}));
  int index = -1;
  // Find ignores case here too, so "C" matches "c" at index 2.
  EXPECT_TRUE(list.Find("C", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find("bb", index));
  // On a miss, index receives the insertion point. "bb" sorts after "B" (index 1), so it would go
  // at 2.
  EXPECT_EQ(index, 2);  // insertion point
  EXPECT_FALSE(list.Find("", index));
  // The empty string sorts before everything, so its insertion point is 0, and "z" after
  // everything gives Count, 5.
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(list.Find("z", index));
  EXPECT_EQ(index, 5);
  // IndexOf on a sorted list gives the index Find reports, and -1 on a miss.
  EXPECT_EQ(list.IndexOf("D"), 3);
  EXPECT_EQ(list.IndexOf("x"), -1);
}

TEST(KxStringList, DuplicatesPolicyAndCaseSensitivity) {
  struct Case {
    TKxDuplicates dup;
    bool caseSensitive;
    Strings expected;  // after adding "B", "a", "b"
    bool raises;
  } cases[] = {
      {dupIgnore, false, {"a", "B"}, false},
      {dupAccept, false, {"a", "b", "B"}, false},  // inserted before the equal one
      {dupError, false, {"a", "B"}, true},
      {dupIgnore, true, {"a", "b", "B"}, false},
      {dupError, true, {"a", "b", "B"}, false},
  };
  for (const auto& c : cases) {
    TKxANSIStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.dup);
    list.SetCaseSensitive(c.caseSensitive);
    // "B" goes into the empty list at 0, then "a" sorts before it, also at 0, leaving "a", "B".
    EXPECT_EQ(list.Add("B"), 0);
    EXPECT_EQ(list.Add("a"), 0);
    bool raised = false;
    // Ignoring case, "b" equals "B". dupIgnore returns the existing index 1 without inserting,
    // dupAccept inserts "b" before its equal, and dupError throws and leaves the list as it was.
    // With case sensitivity, "b" differs from "B" and goes before it at 1 under every policy.
    try {
      const int index = list.Add("b");
      if (c.dup == dupIgnore && !c.caseSensitive) {
        EXPECT_EQ(index, 1);  // the existing entry
      }
    } catch (const EStringListError& e) {
      raised = true;
      EXPECT_EQ(Message(e), "String list does not allow duplicates");
    }
    // Streaming the policy and the flag into the message identifies the failing row.
    EXPECT_EQ(raised, c.raises) << c.dup << c.caseSensitive;
    EXPECT_EQ(Items(list), c.expected) << c.dup << c.caseSensitive;
  }
}

TEST(KxStringList, FindUnderDupAcceptGivesTheFirstOfEqualEntries) {
  TKxANSIStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupAccept);
  // Ignoring case, the four "b"/"B" entries sit together at indexes 1 to 4.
  Fill(list, {"a", "b", "B", "b", "c", "b"});
  int index = -1;
  // Find must return the first of the equal run, 1, not whatever middle entry a binary search hits
  // first.
  EXPECT_TRUE(list.Find("b", index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.IndexOf("B"), 1);
}

TEST(KxStringList, UnsortedIndexOfIgnoresCaseUnlessCaseSensitive) {
  TKxANSIStringList list;
  // The list is left unsorted, so IndexOf scans from the front and returns the first match.
  Fill(list, {"x", "\xCF\xF0\xE8\xE2\xE5\xF2", "X"});  // Привет
  EXPECT_EQ(list.IndexOf("X"), 0);
  // The default case folding covers the 8-bit letters as well as Latin ones, so the mixed-case
  // spelling matches entry 1.
  EXPECT_EQ(list.IndexOf("\xEF\xD0\xC8\xC2\xC5\xD2"), 1);  // пРИВЕТ
  list.SetCaseSensitive(true);
  // With case sensitivity, only the exact "X" at 2 matches, and the mixed-case spelling matches
  // nothing.
  EXPECT_EQ(list.IndexOf("X"), 2);
  EXPECT_EQ(list.IndexOf("\xEF\xD0\xC8\xC2\xC5\xD2"), -1);
}

TEST(KxStringList, SortingAndResorting) {
  TKxANSIStringList list;
  Fill(list, {"b", "B", "a", "A", "c"});
  list.SetCaseSensitive(true);
  // Turning Sorted on sorts the existing entries. Case-sensitive order puts letters before case
  // and lower case first.
  list.SetSorted(true);
  EXPECT_EQ(Items(list), (Strings{"a", "A", "b", "B", "c"}));
  list.SetCaseSensitive(false);  // sorts again; order stays consistent
  // With case ignored, "a" and "A" compare equal, so their relative order is not fixed. Only
  // non-decreasing order is checked.
  for (int i = 1; i < list.Count(); ++i) EXPECT_LE(list.CompareStrings(list[i - 1], list[i]), 0);

  // CustomSort: nothing while marked sorted; else with the given order.
  auto reverse = [](TKxANSIStringList& l, int a, int b) { return -l.CompareStrings(l[a], l[b]); };
  // While the list is marked sorted, CustomSort leaves it alone. "a" or "A" may be first, hence
  // the case-insensitive check.
  list.CustomSort(reverse);
  EXPECT_EQ(KxCompareAnsiStrings(list[0], "a", true), 0);
  list.SetSorted(false);
  // Once unsorted, CustomSort applies the reversed order: "c" first, and "a" or "A" last.
  list.CustomSort(reverse);
  EXPECT_EQ(list[0], "c");
  EXPECT_EQ(KxCompareAnsiStrings(list[4], "a", true), 0);

  // A comparison that is not an order must not run outside the list.
  TKxANSIStringList big;
  for (int i = 0; i < 200; ++i) big.Add(std::to_string(i));
  // These comparators always claim less, or always greater, which is no consistent order. The sort
  // only has to finish without leaving the list's bounds and without losing any of the 200
  // entries.
  big.CustomSort([](TKxANSIStringList&, int, int) { return -1; });
  big.CustomSort([](TKxANSIStringList&, int, int) { return 1; });
  EXPECT_EQ(big.Count(), 200);
}

TEST(KxStringList, SortKeepsObjectsWithTheirStrings) {
  TKxANSIStringList list;
  int objects[3];
  list.AddObject("c", &objects[2]);
  list.AddObject("a", &objects[0]);
  list.AddObject("b", &objects[1]);
  // Sorting moves each object pointer along with its string, so "a" ends at 0 holding &objects[0].
  list.Sort();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.GetObject(i), &objects[i]);
  // IndexOfObject matches by pointer value.
  EXPECT_EQ(list.IndexOfObject(&objects[1]), 1);
}

// ---- Errors -------------------------------------------------------------------------

TEST(KxStringList, ErrorsAndTheirMessages) {
  TKxANSIStringList list;
  Fill(list, {"a", "b"});
  // Each message carries the offending index. Get, Delete, GetObject and Exchange accept only 0 to
  // Count-1 (0 to 1 here).
  ExpectListError([&] { list.Get(2); }, "List index out of bounds (2)");
  ExpectListError([&] { list.Get(-1); }, "List index out of bounds (-1)");
  ExpectListError([&] { list.Delete(5); }, "List index out of bounds (5)");
  // Insert accepts an index up to Count. 3 is beyond Count 2, while 2 itself is allowed below.
  ExpectListError([&] { list.Insert(3, "x"); }, "List index out of bounds (3)");
  ExpectListError([&] { list.GetObject(2); }, "List index out of bounds (2)");
  ExpectListError([&] { list.Exchange(0, 2); }, "List index out of bounds (2)");
  // Capacity may not drop below Count, which is 2.
  ExpectListError([&] { list.SetCapacity(1); }, "List capacity out of bounds (1)");
  // One string with zero objects is a length mismatch, which is rejected.
  ExpectListError([&] { list.AddStrings(Strings{"x"}, std::vector<TKxObject>{}); },
                  "Length of Strings and Objects arrays must be equal");
  list.Insert(2, "c");  // at the end is allowed
  // "a", "b", "c" are already in order, so this sorts without moving anything.
  list.SetSorted(true);
  // Insert, Put and Move at a chosen place could break the order of a sorted list, so each is
  // refused, and the contents stay as they were.
  ExpectListError([&] { list.Insert(0, "x"); }, "Operation not allowed on sorted list");
  ExpectListError([&] { list.Put(0, "x"); }, "Operation not allowed on sorted list");
  ExpectListError([&] { list.Move(0, 2); }, "Operation not allowed on sorted list");
  EXPECT_EQ(Items(list), (Strings{"a", "b", "c"}));
  // A bad target must not lose the moved entry.
  list.SetSorted(false);
  // The target is checked before the source entry is taken out, so the failed Move keeps all three
  // entries.
  ExpectListError([&] { list.Move(0, 3); }, "List index out of bounds (3)");
  EXPECT_EQ(Items(list), (Strings{"a", "b", "c"}));
}

TEST(KxStringList, CapacityGrowth) {
  TKxANSIStringList list;
  std::vector<int> seen;
  for (int i = 0; i < 120; ++i) {
    list.Add("x");
    // A capacity is recorded only when it changes, giving one element per growth step.
    if (seen.empty() || seen.back() != list.GetCapacity()) seen.push_back(list.GetCapacity());
  }
  // The steps are 4 up to 12, then 16 up to 76, then a quarter of the current capacity rounded
  // down. For example, 95 + 95/4 = 95 + 23 = 118, and 118 + 29 = 147.
  EXPECT_EQ(seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  list.Clear();
  // Clear releases the storage as well as the entries.
  EXPECT_EQ(list.GetCapacity(), 0);
}

// ---- Text ---------------------------------------------------------------------------

TEST(KxStringList, SetTextSplitsLines) {
  struct Case {
    const char* lineBreak;
    std::string text;
    Strings expected;
  } cases[] = {
      {"\r\n", "a\r\nb\r\n", {"a", "b"}},
      {"\r\n", "a\rb\nc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"\r\n", "", {}},
      {"\r\n", "\r\n", {""}},
      {"\r\n", std::string("x\0y", 3), {std::string("x\0y", 3)}},
      {";", "a;;b", {"a", "", "b"}},
      {";", "a;b;", {"a", "b"}},
      {"<br>", "a<br>b\r\nc<br>", {"a", "b\r\nc"}},
      {"", "one\r\nline", {"one\r\nline"}},
  };
  for (const auto& c : cases) {
    TKxANSIStringList list;
    list.SetLineBreak(c.lineBreak);
    list.SetText(c.text);
    EXPECT_EQ(Items(list), c.expected) << c.text;
  }
  TKxANSIStringList list;
  Fill(list, {"a", "b"});
  // GetText writes the break after every entry, the last one included, and an empty list gives "".
  EXPECT_EQ(list.GetText(), "a\r\nb\r\n");
  list.SetLineBreak("|");
  EXPECT_EQ(list.GetText(), "a|b|");
  list.Clear();
  EXPECT_EQ(list.GetText(), "");
}

TEST(KxStringList, DelimitedTextFromEntries) {
  struct Case {
    Strings items;
    bool strict;
    std::string expected;
  } cases[] = {
      {{"a b"}, false, "\"a b\""},
      {{"a b"}, true, "a b"},
      {{""}, false, "\"\""},
      {{}, false, ""},
      {{"a", "", "b"}, false, "a,,b"},
      {{"a\"b"}, true, "\"a\"\"b\""},
      {{"a,b", "c"}, true, "\"a,b\",c"},
      {{"tab\there"}, false, "\"tab\there\""},
      {{std::string("n\0l", 3)}, true, std::string("\"n\0l\"", 5)},
      {{"\xCF\xF0\xE8"}, false, "\xCF\xF0\xE8"},  // 8-bit letters need no quotes
  };
  for (const auto& c : cases) {
    TKxANSIStringList list;
    Fill(list, c.items);
    list.SetStrictDelimiter(c.strict);
    EXPECT_EQ(list.GetDelimitedText(), c.expected);
  }
}

TEST(KxStringList, DelimitedTextToEntries) {
  struct Case {
    std::string text;
    bool strict;
    Strings expected;
  } cases[] = {
      {"a,b,", false, {"a", "b", ""}},
      {" a , b ", false, {"a", "b"}},
      {" a , b ", true, {" a ", " b "}},
      {"a b", false, {"a", "b"}},
      {"a b", true, {"a b"}},
      {",a", false, {"", "a"}},
      {"a,,b", false, {"a", "", "b"}},
      {"", false, {}},
      {"\"x \"\"q\"\" y\",z", false, {"x \"q\" y", "z"}},
      {"\"unterminated", false, {"unterminated"}},
      {"\"a\"b,c", false, {"a", "b", "c"}},
      {std::string("a\0b", 3), false, {"a", "b"}},
      {std::string("a\0b", 3), true, {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    TKxANSIStringList list;
    list.SetStrictDelimiter(c.strict);
    list.SetDelimitedText(c.text);
    EXPECT_EQ(Items(list), c.expected) << c.text << " strict=" << c.strict;
  }
}

TEST(KxStringList, DelimitedTextRoundTrip) {
  // The entries cover empties, quotes, delimiters, edge spaces, NUL, control characters and high
  // bytes, so writing and reading must agree on quoting for each mode and delimiter.
  const Strings tricky = {"plain", "", "with space", "q\"uote", "com,ma", " lead", "trail ",
                          std::string("nul\0", 4), "\x01\x1f", "\xC0\xFF", "\"\""};
  for (bool strict : {false, true}) {
    for (char delimiter : {',', ';', '|'}) {
      TKxANSIStringList list, back;
      Fill(list, tricky);
      list.SetStrictDelimiter(strict);
      list.SetDelimiter(delimiter);
      back.SetStrictDelimiter(strict);
      back.SetDelimiter(delimiter);
      back.SetDelimitedText(list.GetDelimitedText());
      EXPECT_EQ(Items(back), tricky) << "strict=" << strict << " delimiter=" << delimiter;
    }
  }
}

TEST(KxStringList, CommaTextForcesCommaAndQuoteOnlyForTheCall) {
  TKxANSIStringList list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  Fill(list, {"a b", "c;d"});
  // For this call only, ',' and '"' are used: "a b" is quoted for its space, and "c;d" is not,
  // since ';' is no delimiter here. With the list's own ';' and '\'' settings, both entries are
  // quoted.
  EXPECT_EQ(list.GetCommaText(), "\"a b\",c;d");
  EXPECT_EQ(list.GetDelimitedText(), "'a b';'c;d'");
  list.SetCommaText("x,\"y,z\"");
  EXPECT_EQ(Items(list), (Strings{"x", "y,z"}));
  // SetCommaText also restores the delimiter and quote character once it is done.
  EXPECT_EQ(list.GetDelimiter(), ';');
  EXPECT_EQ(list.GetQuoteChar(), '\'');
}

// ---- Names and values -------------------------------------------------------------

TEST(KxStringList, NamesAndValues) {
  TKxANSIStringList list;
  Fill(list, {"Key=Value", "empty=", "novalue", "x=1=2", "=anon"});
  EXPECT_EQ(list.GetName(0), "Key");
  // An entry without the separator has an empty name.
  EXPECT_EQ(list.GetName(2), "");
  EXPECT_EQ(list.GetValue("KEY"), "Value");  // names ignore case
  EXPECT_EQ(list.GetValue("empty"), "");
  EXPECT_EQ(list.GetValue("novalue"), "");  // an entry without "=" has no name
  // The value is everything after the first separator.
  EXPECT_EQ(list.GetValue("x"), "1=2");
  EXPECT_EQ(list.GetValueFromIndex(2), "");
  EXPECT_EQ(list.GetValueFromIndex(3), "1=2");
  EXPECT_EQ(list.IndexOfName("x"), 3);
  // "=anon" has an empty name, so it matches "". "novalue" has no name at all, so the answer is 4,
  // not 2.
  EXPECT_EQ(list.IndexOfName(""), 4);
  EXPECT_EQ(list.IndexOfName("missing"), -1);

  list.SetValue("key", "New");  // replaces in place, spelled as given
  // The whole entry is rewritten with the name spelled as passed, so "Key" becomes "key".
  EXPECT_EQ(list[0], "key=New");
  list.SetValue("added", "1");
  // An unknown name is appended at the end. Count was 5, so the new entry sits at 5.
  EXPECT_EQ(list[5], "added=1");
  list.SetValue("empty", "");  // an empty value removes the entry
  EXPECT_EQ(list.IndexOfName("empty"), -1);
  list.SetValue("missing", "");
  // Removing "empty" took Count from 6 to 5. An empty value for an absent name changes nothing.
  EXPECT_EQ(list.Count(), 5);
  list.SetValueFromIndex(0, "v2");
  // SetValueFromIndex keeps the entry's existing name and replaces only the value.
  EXPECT_EQ(list[0], "key=v2");

  // The separator may be several characters long. Under ":=", "b=2" has no name.
  list.SetNameValueSeparator(":=");
  list.Clear();
  Fill(list, {"a:=1", "b=2"});
  EXPECT_EQ(list.GetValue("a"), "1");
  EXPECT_EQ(list.GetName(1), "");
}

TEST(KxStringList, ValuesOnASortedListKeepTheOrder) {
  TKxANSIStringList list;
  list.SetSorted(true);
  Fill(list, {"b=2", "d=4"});
  // On a sorted list a new pair is inserted at its sorted place: "a" first, and later "e" last.
  list.SetValue("a", "1");
  list.SetValue("b", "zz");
  list.SetValue("e", "5");
  EXPECT_EQ(Items(list), (Strings{"a=1", "b=zz", "d=4", "e=5"}));
  list.SetValue("d", "0");
  // Changing a value whose name already sorts in place leaves the entry at its index.
  EXPECT_EQ(list.IndexOfName("d"), 2);
  list.SetValue("a", "");
  EXPECT_EQ(Items(list), (Strings{"b=zz", "d=0", "e=5"}));
}

// ---- Objects, Move, Assign, notifications ------------------------------------------

TEST(KxStringList, OwnedObjectsAreFreedOnlyWhenEntriesGo) {
  std::vector<int> freed;
  // Records the int each freed object points to, which shows the order of frees.
  auto freeObject = [&](TKxObject o) { freed.push_back(*static_cast<int*>(o)); };
  int values[5] = {0, 1, 2, 3, 4};
  {
    // The list owns its objects and frees each one through freeObject.
    TKxANSIStringList list(true, freeObject);
    for (int i = 0; i < 5; ++i) list.AddObject(std::to_string(i), &values[i]);
    list.Move(0, 4);  // moving keeps the object
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(list.GetObject(4), &values[0]);
    // After the Move the order is "1", "2", "3", "4", "0", so Delete(0) frees the object of "1".
    list.Delete(0);  // "1"
    EXPECT_EQ(freed, (std::vector<int>{1}));
    list.Clear();
    // Clear frees the remaining objects in list order.
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3, 4, 0}));
    list.AddObject("last", &values[2]);
  }
  // Destruction frees the one entry left. The six frees in total show each object was freed
  // exactly once.
  EXPECT_EQ(freed.back(), 2);  // destruction
  EXPECT_EQ(freed.size(), 6u);

  // A list that does not own leaves objects alone.
  freed.clear();
  {
    TKxANSIStringList list;
    list.AddObject("x", &values[0]);
    // A list that does not own its objects never calls a free function, and none was given.
    list.Delete(0);
  }
  EXPECT_TRUE(freed.empty());
  // The constructor rejects an owning list that has no way to free.
  ExpectListError([] { TKxANSIStringList l(true, nullptr); },
                  "An owning list needs a function that frees its objects");
}

TEST(KxStringList, MoveAndExchange) {
  TKxANSIStringList list;
  Fill(list, {"a", "b", "c", "d"});
  // "a" is taken out, then inserted at 2 of the shortened list: "b", "c", "a", "d".
  list.Move(0, 2);
  EXPECT_EQ(Items(list), (Strings{"b", "c", "a", "d"}));
  list.Move(3, 0);
  EXPECT_EQ(Items(list), (Strings{"d", "b", "c", "a"}));
  list.Exchange(0, 3);
  EXPECT_EQ(Items(list), (Strings{"a", "b", "c", "d"}));
}

TEST(KxStringList, AssignCopiesEntriesAndSettings) {
  TKxANSIStringList source;
  source.SetCaseSensitive(true);
  source.SetDuplicates(dupAccept);
  source.SetSorted(true);
  source.SetDelimiter(';');
  source.SetLineBreak("\n");
  int object = 0;
  // Case-sensitive with dupAccept, this gives "b", "b", "B", and "a" then sorts first, so it holds
  // the object at index 0.
  Fill(source, {"b", "B", "b"});
  source.AddObject("a", &object);
  TKxANSIStringList target;
  target.Add("old");
  // Assign replaces the target's "old" entry and copies the settings checked below.
  target.Assign(source);
  EXPECT_TRUE(target.Equals(source));
  EXPECT_EQ(target.GetObject(0), &object);
  EXPECT_TRUE(target.GetSorted());
  EXPECT_TRUE(target.GetCaseSensitive());
  EXPECT_EQ(target.GetDuplicates(), dupAccept);
  EXPECT_EQ(target.GetDelimiter(), ';');
  EXPECT_EQ(target.GetLineBreak(), "\n");
  target.Assign(target);  // assigning to itself changes nothing
  EXPECT_TRUE(target.Equals(source));
  // The target is sorted, so "c" is inserted in order, and the entry lists no longer match.
  target.Add("c");
  EXPECT_FALSE(target.Equals(source));

  // AddStrings from itself doubles the entries.
  TKxANSIStringList self;
  Fill(self, {"x", "y"});
  // Only the two entries present at the call are copied, giving four rather than a growing loop.
  self.AddStrings(self);
  EXPECT_EQ(Items(self), (Strings{"x", "y", "x", "y"}));
}

TEST(KxStringList, NotificationsFireOncePerChangeOrUpdate) {
  TKxANSIStringList list;
  std::string log;
  // OnChanging logs "[" and OnChange logs "]", so the log shows the order and count of both
  // events.
  list.SetOnChanging([&](TKxANSIStrings*) { log += '['; });
  list.SetOnChange([&](TKxANSIStrings* sender) {
    EXPECT_EQ(sender, &list);
    log += ']';
  });
  list.Add("a");
  list.Delete(0);
  // Add and Delete each give one pair.
  EXPECT_EQ(log, "[][]");
  log.clear();
  list.SetText("1\r\n2\r\n3");
  // Replacing all entries through SetText gives a single pair, not one per line.
  EXPECT_EQ(log, "[]");
  log.clear();
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("x");
  list.EndUpdate();
  // Inside nested updates, OnChanging has fired once by the inner EndUpdate, and OnChange waits
  // for the outer one.
  EXPECT_EQ(log, "[");
  list.EndUpdate();
  EXPECT_EQ(log, "[]");
  log.clear();
  list.Clear();
  // Clearing an empty list changes nothing and fires no event.
  list.Clear();  // already empty: no change
  EXPECT_EQ(log, "[]");
}

TEST(KxStringList, EnumeratorAndRangeFor) {
  TKxANSIStringList list;
  Fill(list, {"a", "b"});
  auto e = list.GetEnumerator();
  std::string seen;
  while (e.MoveNext()) seen += e.GetCurrent();
  // Past the end, MoveNext keeps returning false.
  EXPECT_FALSE(e.MoveNext());
  // The list also supports a range-based for, visiting the same entries in order.
  for (const std::string& s : list) seen += s;
  EXPECT_EQ(seen, "abab");
  TKxANSIStringList empty;
  EXPECT_FALSE(empty.GetEnumerator().MoveNext());
}

// ---- Load and save ------------------------------------------------------------------

TEST(KxStringList, SaveToFileWritesWindows1251Bytes) {
  cxtest::TTempFolder dir{"kxstrings_"};
  TKxANSIStringList list;
  // "Привет, мир", "Ёлка=ёж", a byte without a character
  Fill(list, {"\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0", "\xA8\xEB\xEA\xE0=\xB8\xE6", "\x98"});
  // Backslashes are accepted as separators.
  const std::u16string path = plat::Utf8ToUtf16(dir.Path()) + u"\\out.txt";
  // The path was built with a backslash separator, and saving still succeeds.
  list.SaveToFile(path);
  // The expected bytes are the text encoded as cp1251 plus the raw byte 0x98, which the cp1251
  // codec cannot produce. Every entry ends with "\r\n".
  const int rc = RunPython(R"(
import sys
data = open(sys.argv[1] + '/out.txt', 'rb').read()
expected = '\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440\r\n\u0401\u043b\u043a\u0430=\u0451\u0436\r\n'.encode('cp1251') + b'\x98\r\n'
sys.exit(0 if data == expected else 1)
)",
                           dir.Path());
  EXPECT_EQ(rc, 0);

  TKxANSIStringList back;
  // Loading the same file reads back the entries that were saved.
  back.LoadFromFile(path);
  EXPECT_TRUE(back.Equals(list));
}

TEST(KxStringList, LoadFromFileWrittenByPython) {
  cxtest::TTempFolder dir{"kxstrings_"};
  // The file mixes "\n" and "\r\n" and has no final break.
  ASSERT_EQ(RunPython(R"(
import sys
text = '\u0417\u0430\u043f\u0438\u0441\u044c 1\n\u0417\u0430\u043f\u0438\u0441\u044c 2\r\nlast'
open(sys.argv[1] + '/in.txt', 'wb').write(text.encode('cp1251'))
)",
                      dir.Path()),
            0);
  TKxANSIStringList list;
  // The existing entry is there to show that loading replaces the contents.
  list.Add("replaced");
  list.LoadFromFile(plat::Utf8ToUtf16(dir / "in.txt"));
  // Both line ends split, and the last line without a break still counts: 3 entries.
  ASSERT_EQ(list.Count(), 3);
  // The entries hold the file's 8-bit bytes unchanged. AnsiToUtf16 converts them only for the
  // comparison.
  EXPECT_EQ(plat::AnsiToUtf16(list[0]), u"Запись 1");
  EXPECT_EQ(plat::AnsiToUtf16(list[1]), u"Запись 2");
  EXPECT_EQ(list[2], "last");
}

TEST(KxStringList, StreamsAndFileErrors) {
  TKxANSIStringList list;
  std::istringstream in("skipped|x\ny");
  // LoadFromStream reads from the stream's current position, so "skipped|" is never read.
  in.seekg(8);  // from the current position
  list.LoadFromStream(in);
  EXPECT_EQ(Items(list), (Strings{"x", "y"}));
  std::ostringstream out;
  list.SaveToStream(out);
  // The default break follows each entry, and an empty list writes nothing.
  EXPECT_EQ(out.str(), "x\r\ny\r\n");
  TKxANSIStringList empty;
  std::ostringstream none;
  empty.SaveToStream(none);
  EXPECT_EQ(none.str(), "");

  try {
    // A missing file throws EKxFileError whose message names the quoted path.
    list.LoadFromFile(u"/nonexistent/dir/file.txt");
    ADD_FAILURE() << "no exception";
  } catch (const EKxFileError& e) {
    EXPECT_NE(Message(e).find("Cannot open file \"/nonexistent/dir/file.txt\""), std::string::npos)
        << Message(e);
  }
  EXPECT_THROW(list.SaveToFile(u"/nonexistent/dir/file.txt"), EKxFileError);
  // The failed load left the earlier entries in place.
  EXPECT_EQ(Items(list), (Strings{"x", "y"}));  // unchanged by the failed load
}

// ---- Buffered strings ---------------------------------------------------------------

TEST(KxBufferedString, OneLargeAppendGrowsOnceAndReadsBack) {
  TKxBufferedString b;
  // A new buffer starts at the default increment of 102400.
  EXPECT_EQ(b.GetCurrentBufferSize(), 102400);
  std::u16string big(200000, u'\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char16_t>(0x400 + i % 97);
  b.AddToBufferedString(big);
  // The buffer grows to the needed length plus the increment: 200000 + 102400 = 302400.
  EXPECT_GE(b.GetCurrentBufferSize(), 302400);
  EXPECT_EQ(b.GetBufferedString(), big);
}

TEST(KxBufferedString, AppendsAcrossTheGrowthBoundaryKeepContent) {
  TKxBufferedAnsiString a;
  TKxBufferedString w;
  std::string expected;
  std::mt19937 rng(3);
  std::vector<int> sizes;
  // Pieces that end exactly at, just before and just after the boundary.
  for (int piece : {102399, 1, 1, 0, 50000, 52400, 102401, 7}) {
    // The pieces are random bytes, so NUL and high bytes are appended too.
    std::string s(piece, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    a.AddToBufferedString(s);
    // The wide buffer receives the same text converted, so both kinds of buffer are checked
    // together.
    w.AddToBufferedString(plat::AnsiToUtf16(s));
    expected += s;
    sizes.push_back(a.GetCurrentBufferSize());
    EXPECT_EQ(a.GetBufferedString(), expected);
  }
  // Growth sets the size to the needed length plus 102400. 102401 needs 102401 + 102400 = 204801,
  // and 307202 needs 307202 + 102400 = 409602. A piece that exactly fills the buffer causes no
  // growth.
  EXPECT_EQ(sizes, (std::vector<int>{102400, 102400, 204801, 204801, 204801, 204801,
                                     204801 + 102401 + 102400, 409602}));
  EXPECT_EQ(w.GetBufferedString(), plat::AnsiToUtf16(expected));
  std::ostringstream out;
  a.SaveToStream(out);
  EXPECT_EQ(out.str(), expected);
}

TEST(KxBufferedString, SettersAndClear) {
  TKxBufferedAnsiString b;
  b.SetBufferedString("hello");
  // SetBufferedString sizes the buffer to exactly the text's length.
  EXPECT_EQ(b.GetCurrentBufferSize(), 5);
  b.AddToBufferedString(" world");
  EXPECT_EQ(b.GetBufferedString(), "hello world");
  b.SetCurrentBufferSize(4);  // cuts the used text
  EXPECT_EQ(b.GetBufferedString(), "hell");
  // A negative size empties the used text. A later larger size does not bring the old text back.
  b.SetCurrentBufferSize(-1);
  EXPECT_EQ(b.GetBufferedString(), "");
  b.SetCurrentBufferSize(1000);
  EXPECT_EQ(b.GetBufferedString(), "");
  b.SetBuffSizeIncrement(0);
  // An increment of 0 falls back to the default 102400.
  EXPECT_EQ(b.GetBuffSizeIncrement(), 102400);
  b.SetBuffSizeIncrement(10);
  b.ClearBufferedString();
  // Clearing resets the size to the current increment, 10.
  EXPECT_EQ(b.GetCurrentBufferSize(), 10);
  EXPECT_EQ(b.GetBufferedString(), "");
  std::ostringstream out;
  b.SaveToStream(out);
  EXPECT_EQ(out.str(), "");
  b.AddToBufferedString("");
  // Appending an empty string does not grow the buffer.
  EXPECT_EQ(b.GetCurrentBufferSize(), 10);
}

TEST(KxStrings, BoolToText) {
  // The text is upper case and in UTF-16.
  EXPECT_EQ(BoolToText(true), u"TRUE");
  EXPECT_EQ(BoolToText(false), u"FALSE");
}
