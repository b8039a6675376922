// Directory trees, numbered file names, date-time and file-time values, and
// time-stamped key names.
//
// Paths are UTF-16, accept "\" and "/" and are written with "/". Names are
// matched against masks ("*" any run of characters, "?" one character,
// "*.*" every name) without regard to case; paths are never changed in case.
// Tree deletion never follows a symbolic link found inside the tree: the
// link itself is removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SafeFile.h"

// Days since 30.12.1899 00:00; the fraction is the time of day.
using TDateTime = double;

// 100-nanosecond intervals since 01.01.1601 00:00, as two 32-bit halves.
struct TFileTime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// Empties the directory: every entry whose name does not begin with "." is
// deleted, sub-directories emptied and removed recursively. With
// RemoveDirectory, when everything succeeded the directory itself is removed
// too. False when the directory does not exist or any deletion failed.
bool DeleteDirFiles(const std::u16string& Directory, bool RemoveDirectory);
// Appends Directory + "/" + name for every sub-directory (descending into
// each when Recursive; links to directories are not sub-directories) and
// returns how many it appended.
int ListSubDirs(const std::u16string& Directory, std::vector<std::u16string>& List,
                bool Recursive);
// Deletes every file (not directory) of the directory whose name matches the
// mask, the last found first; returns the number of files found.
int DeleteFilesByMask(const std::u16string& Directory, const std::u16string& Mask);
// Deletes all files of the directory, removes each sub-directory tree and
// finally the directory itself; True when that last removal succeeded. An
// empty path, a missing directory or a symbolic link (even to a directory)
// gives False and removes nothing.
bool RemoveDirTree(const std::u16string& Directory);

// 1 + the largest number found in the names of the directory's files that
// match Mask (the characters from the position of the "*" up to the first
// "." of the name; names that are no number are skipped), 1 when none.
// 0 when the mask has no "*" or the directory is missing.
int GetNextFileNumber(const std::u16string& Directory, const std::u16string& Mask);
// The numbered names of the directory, for cx::WriteNumberedFile and
// cx::MoveToNumberedFile to claim one: Directory + Prefix + the number
// (zero-padded to at least Digits digits) + Suffix, as native paths, from
// GetNextFileNumber(Directory, Prefix + "*" + Suffix) upwards (from 1 when
// the directory is missing).
cx::TNumberedNames NextNumberedNames(const std::u16string& Directory, const std::u16string& Prefix,
                                     const std::u16string& Suffix, int Digits = 0);
// 1 + the largest number formed by the last three characters of the names of
// the files matching Prefix + ".*", 1 when none; 0 when the directory is
// missing.
int GetNextExtNumber(const std::u16string& Directory, const std::u16string& Prefix);

// Conversions through the calendar fields (millisecond resolution), without
// any time-zone conversion. A date before 01.01.1601 or outside the years
// 1..9999 has no file time and gives zero.
void DateTimeToFileTimeRec(TFileTime& FileTime, TDateTime DateTime);
TDateTime FileTimeRecToDateTime(const TFileTime& FileTime);

// A key-container name from a person's name: the name up to its first blank
// when that blank is the fourth character or later, in upper case with
// Cyrillic letters written in Latin, followed by the current local time as
// " (dd-mm-yyyy hh-nn-ss)".
std::u16string MakeTimeStampedName(const std::u16string& Name);
// The time stamp of MakeTimeStampedName alone: the current local time as
// " (dd-mm-yyyy hh-nn-ss)".
std::u16string CurrentTimeStamp();
