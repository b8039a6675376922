// Re-entrant multi-reader, single-writer lock.
#pragma once

class TRWCriticalSection {
 public:
  TRWCriticalSection();
  ~TRWCriticalSection();
  TRWCriticalSection(const TRWCriticalSection&) = delete;
  TRWCriticalSection& operator=(const TRWCriticalSection&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();
  // further members are the implementation's
};
