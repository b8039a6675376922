// Whole-file writes that never cost the old file, and the lock that
// serialises read-change-write updates of one file between processes.
//
// Every writer of the system that replaces a file (the whole-file routines of
// RGenUtil, the string lists' SaveToFile, the plug-in manager's ini files,
// snapshots and registry files) goes through SafeWriteFile.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace cx {

// The step of SafeWriteFile that failed, for the caller's error text.
enum class TSafeWriteStep {
  None,      // nothing failed
  Create,    // the temporary file beside the target could not be made
  Write,     // writing, flushing (fsync) or closing it failed
  Replace,   // renaming it over the target failed
};

struct TSafeWriteResult {
  int Error = 0;                               // 0, or the errno of the failed step
  TSafeWriteStep Step = TSafeWriteStep::None;
  bool Ok() const { return Error == 0; }
};

// Replaces the file nativeName (a native path) with exactly the bytes of
// data, or creates it:
//  - the bytes go to a temporary file of a name unique to the call in the
//    target's folder (created with O_EXCL|O_NOFOLLOW), which is flushed with
//    fsync and then renamed over the target;
//  - on any failure the temporary file is removed and the target is left
//    byte for byte as it was; no other file is ever removed;
//  - a new file gets 0600 with secret, else 0666 less the umask; a replaced
//    file keeps its mode (and, when run as the superuser, its owner), its
//    mode narrowed to at most 0600 with secret.
// Never raises.
TSafeWriteResult SafeWriteFile(const std::string& nativeName, std::string_view data,
                               bool secret = false);

// An exclusive flock on the file nativeName + ".lock" (created when missing,
// with createMode less the umask), held while the object lives. A lock on the
// file itself would stay with the inode that SafeWriteFile replaces, so
// updaters lock the companion file, re-read the file, change it and write it
// before they let go.
class TFileUpdateLock {
 public:
  // Blocks until the lock is held or fails; Error() tells which.
  TFileUpdateLock(const std::string& nativeName, mode_t createMode);
  ~TFileUpdateLock();
  TFileUpdateLock(const TFileUpdateLock&) = delete;
  TFileUpdateLock& operator=(const TFileUpdateLock&) = delete;

  int Error() const { return FError; }   // 0 when held, else errno
  const std::string& LockName() const { return FLockName; }

 private:
  std::string FLockName;
  int FFd = -1;
  int FError = 0;
};

}  // namespace cx
