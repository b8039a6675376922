// White-box view of TRWCriticalSection for the tests.
#pragma once

#include <utility>
#include <vector>

#include "RWSyncs.h"

struct TRWCriticalSectionProbe {
  struct Entry {
    int ThreadID;
    int RecursionCount;
  };
  static std::vector<Entry> Entries(TRWCriticalSection& l) {
    // The reader array is copied only between AcquireReallocFlag, keyed to the calling thread's
    // id, and ReleaseReallocFlag, so FActiveThreads is read under that flag.
    l.AcquireReallocFlag(TRWCriticalSection::CurrentThreadId());
    std::vector<Entry> r;
    for (auto& e : l.FActiveThreads) r.push_back({e.ThreadID, e.RecursionCount});
    l.ReleaseReallocFlag();
    return r;
  }
  // Each of these is a single load, a snapshot that another thread may change right after.
  static int Count(TRWCriticalSection& l) { return l.FCount.load(); }
  static bool Writing(TRWCriticalSection& l) { return l.FWriting.load(); }
  static bool ReadExitSignalled(TRWCriticalSection& l) { return l.FReadExit.IsSignalled(); }
  static int ThreadId() { return TRWCriticalSection::CurrentThreadId(); }
};
