// Single-thread behaviour of the reader/writer lock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// A write ends into a read of the same thread: the outermost write leaves
// one more read entry (the upgraded reader's entries kept), a nested one a
// read of the writer's own inside the outer write, and a thread that does
// not write changes nothing.
TEST(RWCriticalSection, EndWriteToReadLeavesTheWriterReading) {
  {
    SCOPED_TRACE("a write");
    TRWCriticalSection l;
    l.BeginWrite();
    l.EndWriteToRead();
    EXPECT_FALSE(P::Writing(l));
    EXPECT_EQ(P::Count(l), 1);
    EXPECT_EQ(P::Entries(l)[0].ThreadID, P::ThreadId());
    EXPECT_EQ(P::Entries(l)[0].RecursionCount, 1);
    EXPECT_FALSE(P::ReadExitSignalled(l));
    l.EndRead();
    ExpectFree(l);
  }
  {
    SCOPED_TRACE("an upgraded reader's write");
    TRWCriticalSection l;
    l.BeginRead();
    l.BeginWrite();
    l.EndWriteToRead();
    EXPECT_FALSE(P::Writing(l));
    EXPECT_EQ(P::Count(l), 2);
    EXPECT_EQ(P::Entries(l)[0].RecursionCount, 2);
    EXPECT_EQ(OccupiedEntries(l), 1);
    l.EndRead();
    l.EndRead();
    ExpectFree(l);
  }
  {
    SCOPED_TRACE("a nested write");
    TRWCriticalSection l;
    l.BeginWrite();
    l.BeginWrite();
    l.EndWriteToRead();
    EXPECT_TRUE(P::Writing(l));
    EXPECT_EQ(P::Count(l), 1);
    EXPECT_EQ(OccupiedEntries(l), 0);
    l.EndRead();
    l.EndWrite();
    ExpectFree(l);
  }
  {
    SCOPED_TRACE("no write");
    TRWCriticalSection l;
    l.EndWriteToRead();
    ExpectFree(l);
    l.BeginRead();
    l.EndWriteToRead();
    EXPECT_EQ(P::Count(l), 1);
    EXPECT_EQ(P::Entries(l)[0].RecursionCount, 1);
    l.EndRead();
    ExpectFree(l);
  }
}

// ---- Logged scopes ----------------------------------------------------------------

namespace {

// Each line with whether the lock was held (read entries or writing) when it
// was written.
struct TLogRecord {
  std::vector<std::pair<std::string, bool>> Lines;
  TLockLogSink Sink(TRWCriticalSection& l) {
    return [this, &l](const std::string& s) {
      Lines.emplace_back(s, P::Count(l) != 0 || P::Writing(l));
    };
  }
};

const TLockLogLines kLines{"try X", "in X", "out X"};
const std::vector<std::pair<std::string, bool>> kExpected{
    {"try X", false}, {"in X", true}, {"out X", false}};

}  // namespace

TEST(LoggedLock, WritesTryEnteredLeftAroundTheLock) {
  {
    TRWCriticalSection l;
    TLogRecord log;
    {
      TLoggedReadLock lock(l, kLines, log.Sink(l));
      EXPECT_EQ(P::Count(l), 1);
      EXPECT_FALSE(P::Writing(l));
    }
    EXPECT_EQ(log.Lines, kExpected);
    ExpectFree(l);
  }
  {
    TRWCriticalSection l;
    TLogRecord log;
    {
      TLoggedWriteLock lock(l, kLines, log.Sink(l));
      EXPECT_TRUE(P::Writing(l));
    }
    EXPECT_EQ(log.Lines, kExpected);
    ExpectFree(l);
  }
}

TEST(LoggedLock, EmptyLinesAreNotWritten) {
  TRWCriticalSection l;
  TLogRecord log;
  { TLoggedWriteLock lock(l, {"", "in", ""}, log.Sink(l)); }
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0].first, "in");
  ExpectFree(l);
}

TEST(LoggedLock, ReleasesAndLogsWhenTheScopeThrows) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    TRWCriticalSection l;
    TLogRecord log;
    EXPECT_THROW(
        {
          if (write) {
            TLoggedWriteLock lock(l, kLines, log.Sink(l));
            throw std::runtime_error("inside");
          } else {
            TLoggedReadLock lock(l, kLines, log.Sink(l));
            throw std::runtime_error("inside");
          }
        },
        std::runtime_error);
    EXPECT_EQ(log.Lines, kExpected);
    ExpectFree(l);
  }
}

TEST(LoggedLock, AThrowingSinkNeitherEscapesNorKeepsTheLock) {
  TRWCriticalSection l;
  TLockLogSink bad = [](const std::string&) { throw std::runtime_error("log"); };
  { TLoggedWriteLock lock(l, kLines, bad); }
  ExpectFree(l);
}

TEST(LoggedLock, KeptLockOutlivesTheScopeUntilEndKept) {
  TRWCriticalSection l;
  TLogRecord log;
  {
    TLoggedReadLock lock(l, kLines, log.Sink(l));
    lock.Keep();
  }
  EXPECT_EQ(P::Count(l), 1);
  ASSERT_EQ(log.Lines.size(), 2u);  // no "left" line yet
  TLoggedReadLock::EndKept(l, "unlocked", log.Sink(l));
  ExpectFree(l);
  ASSERT_EQ(log.Lines.size(), 3u);
  EXPECT_EQ(log.Lines[2], std::make_pair(std::string("unlocked"), false));
}

// A read scope that takes over a write scope: the write's last line, then
// the read's lines, the lock held at each of them (no moment without it);
// the write scope writes nothing more at its end. A write scope already
// left is followed by a read taken as usual.
TEST(LoggedLock, AReadScopeTakesOverAWriteScopeWithoutLettingTheLockGo) {
  TRWCriticalSection l;
  TLogRecord log;
  {
    TLoggedWriteLock write(l, {"try W", "in W", "out W"}, log.Sink(l));
    TLoggedReadLock read(write, {"try R", "in R", "out R"}, log.Sink(l));
    EXPECT_FALSE(P::Writing(l));
    EXPECT_EQ(P::Count(l), 1);
  }
  ExpectFree(l);
  const std::vector<std::pair<std::string, bool>> expected{{"try W", false}, {"in W", true}, {"out W", true},
                                                           {"try R", true},  {"in R", true}, {"out R", false}};
  EXPECT_EQ(log.Lines, expected);

  log.Lines.clear();
  {
    TLoggedWriteLock write(l, {"try W", "in W", "out W"}, log.Sink(l));
    write.Leave();
    TLoggedReadLock read(write, {"try R", "in R", "out R"}, log.Sink(l));
    EXPECT_EQ(P::Count(l), 1);
  }
  ExpectFree(l);
  const std::vector<std::pair<std::string, bool>> apart{{"try W", false}, {"in W", true}, {"out W", false},
                                                        {"try R", false}, {"in R", true}, {"out R", false}};
  EXPECT_EQ(log.Lines, apart);
}

// ---- The switching scope ------------------------------------------------------------

TEST(LoggedSwitchLock, ReadsSwitchesToWritingAndBackWithTheLinesOfEachMode) {
  TRWCriticalSection l;
  TLogRecord log;
  std::vector<std::pair<std::string, bool>> states;  // line, writing at the time
  const TLockLogSink sink = [&](const std::string& s) {
    log.Lines.emplace_back(s, P::Count(l) != 0 || P::Writing(l));
    states.emplace_back(s, P::Writing(l));
  };
  {
    TLoggedSwitchLock<> lock(l, {"try R", "in R", "out R"}, {"try W", "in W", "out W"}, sink);
    EXPECT_FALSE(lock.Writing());
    EXPECT_EQ(P::Count(l), 1);
    lock.ToWrite();
    EXPECT_TRUE(lock.Writing());
    EXPECT_TRUE(P::Writing(l));
    lock.ToWrite();  // already writing: nothing changes, nothing is written
    lock.ToRead();
    EXPECT_FALSE(P::Writing(l));
    EXPECT_EQ(P::Count(l), 1);
    lock.ToRead();
  }
  ExpectFree(l);
  const std::vector<std::pair<std::string, bool>> expected{
      {"try R", false}, {"in R", true},  {"out R", false}, {"try W", false}, {"in W", true},
      {"out W", false}, {"try R", false}, {"in R", true},  {"out R", false}};
  EXPECT_EQ(log.Lines, expected);
  // The read lock is left before the write lock is awaited: no line of the
  // write mode is written while the read entry is still there.
  EXPECT_EQ(states[3], std::make_pair(std::string("try W"), false));
}

TEST(LoggedSwitchLock, AnExceptionInEitherModeReleasesTheLockAndWritesItsLeftLine) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    TRWCriticalSection l;
    TLogRecord log;
    EXPECT_THROW(
        {
          TLoggedSwitchLock<> lock(l, {}, kLines, log.Sink(l));
          if (write) lock.ToWrite();
          throw std::runtime_error("inside");
        },
        std::runtime_error);
    ExpectFree(l);
    const std::vector<std::pair<std::string, bool>> none;
    EXPECT_EQ(log.Lines, write ? kExpected : none);
  }
}
