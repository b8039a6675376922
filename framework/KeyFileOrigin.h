// The files a cached secret key was read from, for the one question every
// key cache of a file asks before it uses the key again: is this cached key
// still its file's? Another process may delete the key (its files erased or
// removed), change its password or put another key in its place (new files
// under the old names); each of them changes a file's status, and the cache
// then drops the key and loads it again, asking the password as a first
// load does, so that the change reaches every process at its next use of
// the key. One look costs a stat per file, nothing beside a signature.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "RegularFile.h"

namespace cx {

class TKeyFileOrigin {
 public:
  // Notes the file aNative (a native path) as one the key is read from,
  // with its status now. A caller looks before the file is read, so that a
  // file changed between the look and the read shows as changed at the
  // next use (the safe side). A caller that can only look after the read
  // (the file found by the read itself) gives when the read began
  // (FileClockNow()): a file whose times are later may not be the one that
  // was read, and is noted as changed. (File times come from a clock that
  // may lag FileClockNow() by a tick: a change within the tick in which the
  // read began may go unseen, a change before the read is never taken for
  // one.) A file that is not there is noted as changed too, never as
  // nothing to look at: the key read from it is loaded again at its next
  // use. False when the status was not noted.
  bool Add(const std::string& aNative, const timespec* aReadBegan = nullptr) {
    if (aNative.empty()) return false;
    TFile file{aNative, {}, false};
    if (::stat(aNative.c_str(), &file.Status) == 0)
      file.Known =
          !aReadBegan || (!Later(file.Status.st_mtim, *aReadBegan) && !Later(file.Status.st_ctim, *aReadBegan));
    FFiles.push_back(file);
    return file.Known;
  }

  void Clear() noexcept { FFiles.clear(); }
  // Whether no file's identity is known (nothing noted, or only files that
  // were not there or changed under the read).
  bool Empty() const noexcept {
    for (const TFile& file : FFiles)
      if (file.Known) return false;
    return true;
  }

  // Whether every file noted is still there and is the same file as at the
  // load, unchanged since (cx::SameFileStatus: inode, size, modification
  // and change times): false once a file is removed, replaced (a new inode)
  // or written in place (overwritten with zeros by a deletion that could
  // not remove it), and for a file noted as changed. Nothing noted: true
  // (nothing to look at).
  bool StillItsFiles() const noexcept {
    for (const TFile& file : FFiles) {
      struct stat now {};
      if (!file.Known || ::stat(file.Native.c_str(), &now) != 0 || !SameFileStatus(now, file.Status)) return false;
    }
    return true;
  }

  // Whether the two share a file (the same device and inode, however its
  // path was spelt): the same key storage.
  bool SharesFileWith(const TKeyFileOrigin& aOther) const noexcept {
    for (const TFile& one : FFiles)
      for (const TFile& other : aOther.FFiles)
        if (one.Known && other.Known && one.Status.st_dev == other.Status.st_dev &&
            one.Status.st_ino == other.Status.st_ino)
          return true;
    return false;
  }

 private:
  struct TFile {
    std::string Native;
    struct stat Status;
    bool Known;  // its status was read, and not changed under the read
  };
  static bool Later(const timespec& aOne, const timespec& aOther) noexcept {
    return aOne.tv_sec > aOther.tv_sec || (aOne.tv_sec == aOther.tv_sec && aOne.tv_nsec > aOther.tv_nsec);
  }
  std::vector<TFile> FFiles;
};

}  // namespace cx
