/*
 * Tests TStringPairList, a list of source and target text pairs. Lookups by source or by target
 * compare exactly, with no case folding or trimming, and return the first matching index or -1.
 * SetSource, SetTarget and Delete change what later lookups find and shift indices. Assign makes
 * independent copies. An index out of range throws EStringPairListError, whose message names that
 * index.
 */
#include <gtest/gtest.h>

#include "StrPair.h"

TEST(StrPair, LookupBySourceAndTargetIsExactAndFindsFirst) {
  TStringPairList list;
  list.AddPair(u"A", u"1");
  list.AddPair(u"b", u"2");
  list.AddPair(u"A", u"3");
  TStringPair* empty = list.Add();
  EXPECT_EQ(list.Count(), 4);
  EXPECT_TRUE(empty->FSource.empty() && empty->FTarget.empty());
  EXPECT_EQ(list.FindBySource(u"A"), 0);  // first of two
  EXPECT_EQ(list.FindBySource(u"a"), -1);  // case matters
  EXPECT_EQ(list.FindBySource(u"B"), -1);
  EXPECT_EQ(list.FindByTarget(u"3"), 2);
  EXPECT_EQ(list.FindByTarget(u""), 3);
  EXPECT_EQ(list.FindBySource(u"A "), -1);  // no trimming
  EXPECT_EQ(list.IndexOf(empty), 3);

  list.SetTarget(1, u"x");
  list.SetSource(1, u"y");
  EXPECT_EQ(list.Source(1), u"y");
  EXPECT_EQ(list.Target(1), u"x");
  // Once the target of pair 1 is replaced, its old target "2" is no longer found.
  EXPECT_EQ(list.FindByTarget(u"2"), -1);

  // Deleting index 0 moves every later pair down by one, so the second "A" is now at 1 and the
  // empty pair at 2.
  list.Delete(0);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.FindBySource(u"A"), 1);
  EXPECT_EQ(list.IndexOf(empty), 2);
  TStringPair other;
  EXPECT_EQ(list.IndexOf(&other), -1);
}

TEST(StrPair, AssignCopiesAndOutOfRangeRaises) {
  TStringPairList a, b;
  a.AddPair(u"s1", u"t1");
  a.AddPair(u"s2", u"t2");
  b.AddPair(u"old", u"old");
  b.Assign(a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(b.Source(1), u"s2");
  EXPECT_NE(b.Items(0), a.Items(0));  // copies, not shared
  a.SetSource(0, u"changed");
  EXPECT_EQ(b.Source(0), u"s1");
  // Assigning a list to itself leaves its two pairs in place.
  b.Assign(b);
  EXPECT_EQ(b.Count(), 2);

  EXPECT_THROW(b.Items(2), EStringPairListError);
  EXPECT_THROW(b.Delete(-1), EStringPairListError);
  try {
    b.Source(5);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
  }
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
}
