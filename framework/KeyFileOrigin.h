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
  // with its status now: looked at before the file is read, so that a file
  // changed between the look and the read shows as changed at the next use
  // (the safe side). False, and nothing noted, when the file is not there.
  bool Add(const std::string& aNative) {
    struct stat st {};
    if (aNative.empty() || ::stat(aNative.c_str(), &st) != 0) return false;
    FFiles.push_back({aNative, st});
    return true;
  }

  void Clear() noexcept { FFiles.clear(); }
  bool Empty() const noexcept { return FFiles.empty(); }

  // Whether every file noted is still there and is the same file as at the
  // load, unchanged since (cx::SameFileStatus: inode, size, modification
  // and change times): false once a file is removed, replaced (a new inode)
  // or written in place (overwritten with zeros by a deletion that could
  // not remove it). Nothing noted: true (nothing to look at).
  bool StillItsFiles() const noexcept {
    for (const TFile& file : FFiles) {
      struct stat now {};
      if (::stat(file.Native.c_str(), &now) != 0 || !SameFileStatus(now, file.Status)) return false;
    }
    return true;
  }

  // Whether the two share a file (the same device and inode, however its
  // path was spelt): the same key storage.
  bool SharesFileWith(const TKeyFileOrigin& aOther) const noexcept {
    for (const TFile& one : FFiles)
      for (const TFile& other : aOther.FFiles)
        if (one.Status.st_dev == other.Status.st_dev && one.Status.st_ino == other.Status.st_ino) return true;
    return false;
  }

 private:
  struct TFile {
    std::string Native;
    struct stat Status;
  };
  std::vector<TFile> FFiles;
};

}  // namespace cx
