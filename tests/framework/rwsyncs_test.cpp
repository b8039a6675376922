// Single-thread behaviour of the reader/writer lock.
#include <gtest/gtest.h>

#include "rwsyncs_probe.h"

using P = TRWCriticalSectionProbe;

namespace {

int OccupiedEntries(TRWCriticalSection& l) {
  int n = 0;
  for (auto& e : P::Entries(l)) n += e.ThreadID != 0;
  return n;
}

// Free: no count, no registered reader, not writing, event signalled.
void ExpectFree(TRWCriticalSection& l) {
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_EQ(OccupiedEntries(l), 0);
  EXPECT_FALSE(P::Writing(l));
  EXPECT_TRUE(P::ReadExitSignalled(l));
}

}  // namespace

TEST(RWCriticalSection, NewLockIsFreeWithFourEntries) {
  TRWCriticalSection l;
  ExpectFree(l);
  EXPECT_EQ(P::Entries(l).size(), 4u);
}

TEST(RWCriticalSection, ReentrantReadCountsAndFrees) {
  TRWCriticalSection l;
  l.BeginRead();
  EXPECT_FALSE(P::ReadExitSignalled(l));
  l.BeginRead();
  EXPECT_EQ(P::Count(l), 2);
  auto e = P::Entries(l);
  EXPECT_EQ(e[0].ThreadID, P::ThreadId());
  EXPECT_EQ(e[0].RecursionCount, 2);
  EXPECT_EQ(OccupiedEntries(l), 1);
  l.EndRead();
  EXPECT_EQ(P::Count(l), 1);
  EXPECT_FALSE(P::ReadExitSignalled(l));
  l.EndRead();
  ExpectFree(l);
}

TEST(RWCriticalSection, SoleReaderUpgradesAndKeepsItsReadEntries) {
  TRWCriticalSection l;
  l.BeginRead();
  l.BeginWrite();  // sole reader: must not wait for itself
  EXPECT_TRUE(P::Writing(l));
  EXPECT_EQ(P::Count(l), 1);  // nesting depth
  // Reads inside the write are not counted.
  l.BeginRead();
  l.BeginRead();
  EXPECT_EQ(P::Count(l), 1);
  EXPECT_EQ(P::Entries(l)[0].RecursionCount, 1);
  l.EndRead();
  l.EndRead();
  EXPECT_EQ(P::Entries(l)[0].RecursionCount, 1);
  l.EndWrite();
  EXPECT_FALSE(P::Writing(l));
  EXPECT_EQ(P::Count(l), 1);  // the upgraded reader's entry is back
  EXPECT_EQ(P::Entries(l)[0].RecursionCount, 1);
  l.EndRead();
  ExpectFree(l);
}

TEST(RWCriticalSection, WriterThatDidNotReadIsNotCountedWhenReading) {
  TRWCriticalSection l;
  l.BeginWrite();
  l.BeginRead();
  l.BeginRead();
  EXPECT_EQ(OccupiedEntries(l), 0);
  l.EndRead();
  l.EndRead();
  EXPECT_EQ(P::Count(l), 1);
  l.EndWrite();
  ExpectFree(l);
}

TEST(RWCriticalSection, NestedWritesEndAtTheOutermostEndWrite) {
  TRWCriticalSection l;
  l.BeginWrite();
  l.BeginWrite();
  EXPECT_EQ(P::Count(l), 2);
  l.EndWrite();
  EXPECT_TRUE(P::Writing(l));
  EXPECT_EQ(P::Count(l), 1);
  l.EndWrite();
  ExpectFree(l);
  // Usable afterwards in both modes.
  l.BeginRead();
  l.EndRead();
  l.BeginWrite();
  l.EndWrite();
  ExpectFree(l);
}

TEST(RWCriticalSection, UnmatchedEndCallsChangeNothing) {
  TRWCriticalSection l;
  l.EndRead();
  l.EndWrite();
  ExpectFree(l);
  l.BeginRead();
  l.EndRead();
  l.EndRead();  // one too many
  ExpectFree(l);
  l.BeginWrite();  // would wait forever on a corrupted count
  l.EndWrite();
  ExpectFree(l);
}
