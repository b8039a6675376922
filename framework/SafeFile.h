// Whole-file writes that never cost the old file, and the lock that
// serialises read-change-write updates of one file between processes.
//
// Every writer of the system that replaces a file (the whole-file routines of
// RGenUtil, the string lists' SaveToFile, the plug-in manager's ini files,
// snapshots and registry files) goes through SafeWriteFile.
//
// Only regular files are ever renamed over, moved or replaced: an output
// name that is a symbolic link is followed to the file it leads to (which is
// replaced, the link kept); a character device or a FIFO is written into in
// place by SafeWriteFile and refused by the other routines; a folder, a
// socket or a block device is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include <functional>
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
//  - a symbolic link (or a chain of them) is followed: the file it leads to
//    is the target, in its own folder; the link stays;
//  - a character device or a FIFO is written into as it is, nothing renamed
//    (a FIFO without a reader answers ENXIO at once, step Create); a folder
//    (EISDIR), a socket or a block device (EINVAL) is refused, step Create;
//  - the bytes go to a temporary file of a name unique to the call in the
//    target's folder (created with O_EXCL|O_NOFOLLOW), which is flushed with
//    fsync and then renamed over the target;
//  - on any failure the temporary file is removed and the target is left
//    byte for byte as it was; no other file is ever removed;
//  - a new file gets 0600 with secret, else 0666 less the umask; a replaced
//    file keeps its mode (and, when run as the superuser, its owner), its
//    mode narrowed to at most 0600 with secret;
//  - temporary files of this kind in that folder that a killed writer left
//    behind (owned by the caller, untouched for more than a day) are removed.
// Never raises.
TSafeWriteResult SafeWriteFile(const std::string& nativeName, std::string_view data,
                               bool secret = false);

// The first half of SafeWriteFile: the bytes written and flushed to a
// temporary file beside nativeName, not yet named. For writers that must do
// something between writing and naming (move the old file aside), or that
// must not replace a file that appeared meanwhile. The temporary file is
// removed when the object ends without having been named.
class TStagedFile {
 public:
  // Modes as SafeWriteFile gives them; with modeOf the mode (and, for the
  // superuser, the owner) of that file instead, narrowed with secret.
  TStagedFile(const std::string& nativeName, std::string_view data, bool secret = false,
              const struct stat* modeOf = nullptr);
  ~TStagedFile();
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  // How the writing went; nothing can be named unless Ok.
  const TSafeWriteResult& Result() const { return FResult; }
  // Renames the file over nativeName, or over the file a link there leads
  // to (copied there when that is on another file system); anything there
  // that is not a regular file is refused (EISDIR, EINVAL).
  TSafeWriteResult Replace();
  // Gives the file the name aName (in the same folder) only when no file
  // has it: 0, or EEXIST with the staged file kept for another name, or the
  // errno of another failure.
  int PlaceAs(const std::string& aName);

 private:
  std::string FTarget, FTemp;
  TSafeWriteResult FResult;
};

// Gives the file `from` the name `to` in one step and only when no file has
// that name (renameat2 with RENAME_NOREPLACE; where the file system lacks
// it, a hard link and the removal of the old name; where it lacks both, the
// name claimed by an exclusive create and renamed over). 0, EEXIST when the
// name is taken (nothing changes), EXDEV across file systems, or the errno of
// another failure.
int RenameNoReplace(const std::string& from, const std::string& to);

// The name a path leads to: the path itself unless it is a symbolic link;
// else the end of its chain of links (at most 40, relative ones read from
// the link's folder). 0 with the name in out, *exists telling whether it
// exists and *st its status then; ELOOP or the errno of a failed look.
int ResolveLinks(const std::string& nativeName, std::string& out, struct stat* st = nullptr,
                 bool* exists = nullptr);

// Moves the file `from` to `to`. A rename; across file systems a copy
// written beside `to` as SafeWriteFile writes (the source's mode kept) and
// named `to`, then the source removed. With replace false an existing `to`
// gives EEXIST and nothing changes; a source that cannot be removed after
// the copy takes that new copy away again. With replace, a link at `to` is
// followed as Replace follows it. A source that is a symbolic link is not
// moved: the regular file it leads to is copied and stays, the link goes.
// A source or a replaced target that is not a regular file is refused
// (EISDIR, EINVAL) before anything changes. 0 or the errno of the failure.
int MoveFile(const std::string& from, const std::string& to, bool replace);

// The bytes as a new file named nativeName, only when no file has that name
// (written beside it first, as SafeWriteFile writes): 0, EEXIST with nothing
// written, or the errno of another failure.
int WriteNewFile(const std::string& nativeName, std::string_view data, bool secret = false);

// The names a numbered file may take: NameOf(n) for n = First, First + 1,
// ..., at most Count names.
struct TNumberedNames {
  std::function<std::string(int)> NameOf;
  int First = 1;
  int Count = 100000;
};

// A numbered name is claimed, never computed and then overwritten: a name
// that another writer takes between the look and the claim stays with it,
// and the next number is tried. Both answer the name taken, or an empty
// name with *error set (EEXIST when every name was taken).
// The bytes as a new file under the first free name.
std::string WriteNumberedFile(const TNumberedNames& names, std::string_view data, bool secret,
                              int* error = nullptr);
// The file `from` moved to the first free name (across file systems, and
// for a link, as MoveFile moves it). ENOENT when `from` is gone, EISDIR or
// EINVAL when it is not a regular file or a link to one.
std::string MoveToNumberedFile(const std::string& from, const TNumberedNames& names,
                               int* error = nullptr);

// A file a caller named as input, taken into the engine's own folders: a
// regular file is moved (MoveFile, MoveToNumberedFile); through a symbolic
// link the regular file it leads to is copied (at most maxSize bytes, else
// EFBIG) and the link and that file stay where they are. Anything else (a
// device, a FIFO, a socket, a folder, a link to one or to nothing) is
// refused (EINVAL, EISDIR, ENOENT) before anything changes.
int TakeInFile(const std::string& from, const std::string& to, bool replace, int64_t maxSize);
std::string TakeInToNumberedFile(const std::string& from, const TNumberedNames& names,
                                 int64_t maxSize, int* error = nullptr);

// Removes the temporary files of SafeWriteFile and TStagedFile that a killed
// writer left in the folder: regular files of the caller whose names end in
// ".cxhub-tmp." and ten letters or digits (a mark no other program's files
// carry), not changed for more than maxAgeSeconds. Nothing else in the
// folder is touched. Answers how many it removed.
int RemoveStaleTemporaries(const std::string& nativeFolder, long maxAgeSeconds = 86400);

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

// An flock on a folder itself, which puts no file of its own in the folder
// and needs only read access to it: shared for those that read the folder's
// files, exclusive for one that removes or replaces files in it, so that a
// reading never meets a file of the folder gone that was there when it
// began. Held from construction until Release or destruction; Error() is
// the errno of a folder that could not be opened or locked, and then the
// caller goes on without the lock.
// The wait is bounded: a holder that never lets go (a process stopped by
// SIGSTOP, a debugger or a paused container) keeps the lock from others
// for at most kFolderLockWaitMs; then Error() is ETIMEDOUT. A reader goes
// on without the lock; a writer does only what needs no lock.
inline constexpr int kFolderLockWaitMs = 5000;
class TFolderLock {
 public:
  // Waits until the lock is held, fails, or aWaitMs have passed.
  TFolderLock(const std::string& nativeDir, bool exclusive, int aWaitMs = kFolderLockWaitMs);
  ~TFolderLock() { Release(); }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  bool Held() const { return FFd >= 0; }
  int Error() const { return FError; }
  void Release();

 private:
  int FFd = -1;
  int FError = 0;
};

}  // namespace cx
