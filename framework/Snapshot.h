// A value that readers take whole and writers replace whole: a reader takes
// a reference of its own under the lock shared with the other readers and
// works with it after the lock is left, so readers never wait for each
// other, and a writer waits only while references are being taken, never
// for a reader's work. The value is immutable once published (const T for a
// shared one); the replaced value goes with its last reference.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

template <class T>
class TSnapshot {
 public:
  TSnapshot() = default;
  TSnapshot(const TSnapshot&) = delete;
  TSnapshot& operator=(const TSnapshot&) = delete;

  std::shared_ptr<T> Load() const {
    std::shared_lock<std::shared_mutex> lock(FLock);
    return FValue;
  }
  // Publishes aValue; the one it replaces is released after the lock is left.
  void Store(std::shared_ptr<T> aValue) {
    {
      std::unique_lock<std::shared_mutex> lock(FLock);
      FValue.swap(aValue);
    }
  }

 private:
  mutable std::shared_mutex FLock;
  std::shared_ptr<T> FValue;
};
