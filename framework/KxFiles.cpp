/*
 * Works on directory trees through POSIX calls. ListEntries reads a whole directory before
 * anything is changed, and the listing, mask and deletion helpers are built on it. lstat decides
 * whether an entry is a real directory, so links are never descended into. The numbering functions
 * scan the matching file names for the highest number and return the next one; NextNumberedNames
 * wraps that in a name generator. The date functions convert between day-count doubles and 100 ns
 * tick counts through fixed day offsets, and MakeTimeStampedName upper-cases a name, gives
 * Cyrillic capitals Latin letters and appends the local time.
 */
#include "KxFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/platform.h"

namespace rgenutil_detail {
std::u16string UpperCase(std::u16string_view text);
std::u16string JoinPath(std::u16string_view directory, std::u16string_view name);
}  // namespace rgenutil_detail

using rgenutil_detail::JoinPath;
using rgenutil_detail::UpperCase;

namespace {

struct Entry {
  std::u16string name;
  bool isDirectory;  // a real directory, not a link to one
};

// The entries of a directory other than "." and "..", read completely before
// anything is changed. False when the directory cannot be opened or the
// listing fails.
bool ListEntries(const std::u16string& directory, std::vector<Entry>& entries) {
  const std::string native = plat::ToNativePath(directory);
  // closedir closes the handle on every return path, including the early false below.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(native.c_str()), ::closedir);
  if (!dir) return false;
  // readdir returns null both at the end of the listing and on failure, so errno is cleared before
  // each call; only a nonzero errno afterwards tells a failure apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat, not stat, so a link to a directory is recorded as a non-directory; an entry that
    // cannot be examined also counts as a non-directory.
    const bool isDir = ::lstat((native + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({plat::Utf8ToUtf16(name), isDir});
    errno = 0;
  }
  return errno == 0;
}

// Matches name from position n against mask from position m, both already upper-cased. A run of
// stars is collapsed; a trailing star matches the rest, otherwise each split point is tried by
// recursion. Example: mask A*C against ABCC: the star tries B, then BC, and succeeds when the
// remaining C meets the final C.
bool MatchFrom(const std::u16string& name, size_t n, const std::u16string& mask, size_t m) {
  while (m < mask.size()) {
    if (mask[m] == u'*') {
      while (m < mask.size() && mask[m] == u'*') ++m;
      if (m == mask.size()) return true;
      for (size_t k = n; k <= name.size(); ++k)
        if (MatchFrom(name, k, mask, m)) return true;
      return false;
    }
    if (n >= name.size()) return false;
    if (mask[m] != u'?' && mask[m] != name[n]) return false;
    ++m;
    ++n;
  }
  return n == name.size();
}

// Wildcard match of a file name without regard to case; "*.*" matches every
// name, with or without a dot.
bool MatchesMask(const std::u16string& name, const std::u16string& mask) {
  // Tested first because the plain pattern would require a dot in the name.
  if (mask == u"*.*") return true;
  return MatchFrom(UpperCase(name), 0, UpperCase(mask), 0);
}

// A decimal number of digits only; false when empty, not a number or too
// large to be followed by another number.
bool ReadNumber(std::u16string_view text, int& value) {
  // Example: "017" gives 17 and "12a" gives false; refusing values that reach INT_MAX keeps the
  // callers' highest + 1 from overflowing.
  if (text.empty()) return false;
  int64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
    if (v >= std::numeric_limits<int>::max()) return false;
  }
  value = static_cast<int>(v);
  return true;
}

// Files of the directory (not directories, names not beginning with ".")
// that match the mask.
std::vector<std::u16string> MatchingFiles(const std::u16string& directory,
                                          const std::u16string& mask) {
  std::vector<Entry> entries;
  // A directory that cannot be listed gives an empty result.
  ListEntries(directory, entries);
  std::vector<std::u16string> names;
  for (const auto& e : entries)
    if (!e.isDirectory && e.name[0] != u'.' && MatchesMask(e.name, mask)) {
      // A link counts as a file when it leads to one.
      struct stat st {};
      // stat follows the link, so a dangling link fails and is left out.
      if (::stat(plat::ToNativePath(JoinPath(directory, e.name)).c_str(), &st) == 0 &&
          !S_ISDIR(st.st_mode))
        names.push_back(e.name);
    }
  return names;
}

constexpr int64_t kTicksPerDay = 864000000000LL;   // 100 ns units
// 24 × 3,600 × 1,000; kTicksPerDay is this times 10,000.
constexpr int64_t kMsPerDay = 86400000LL;
constexpr int64_t kDaysFrom1601To1899 = 109205;   // 01.01.1601 .. 30.12.1899
constexpr int64_t kFirstDay = -693593;            // 01.01.0001
constexpr int64_t kDayAfterLast = 2958466;        // 01.01.10000

// Only capital letters are listed, so callers upper-case first; null means the character is kept
// as it is.
const char16_t* LatinForm(char16_t c) {
  switch (c) {
    case u'А': return u"A";
    case u'Б': return u"B";
    case u'В': return u"V";
    case u'Г': return u"G";
    case u'Д': return u"D";
    case u'Е': return u"E";
    case u'Ё': return u"E";
    case u'Ж': return u"GH";
    case u'З': return u"Z";
    case u'И': return u"I";
    case u'Й': return u"IY";
    case u'К': return u"K";
    case u'Л': return u"L";
    case u'М': return u"M";
    case u'Н': return u"N";
    case u'О': return u"O";
    case u'П': return u"P";
    case u'Р': return u"R";
    case u'С': return u"S";
    case u'Т': return u"T";
    case u'У': return u"U";
    case u'Ф': return u"F";
    case u'Х': return u"H";
    case u'Ц': return u"TC";
    case u'Ч': return u"CH";
    case u'Ш': return u"SH";
    case u'Щ': return u"SHC";
    case u'Ъ': return u"'";
    case u'Ы': return u"E";
    case u'Ь': return u"'";
    case u'Э': return u"EA";
    case u'Ю': return u"U";
    case u'Я': return u"YA";
    default: return nullptr;
  }
}

}  // namespace

// Each entry is attempted even after an earlier failure, because the call is evaluated before "&&
// result". A link to a directory is not a directory here, so unlink removes the link and leaves
// its target alone. Entries beginning with "." are kept, so a later rmdir of a directory that
// holds them fails.
bool DeleteDirFiles(const std::u16string& Directory, bool RemoveDirectory) {
  if (!plat::DirectoryExists(Directory)) return false;
  std::vector<Entry> entries;
  const bool listed = ListEntries(Directory, entries);
  bool result = true;
  for (const auto& e : entries) {
    if (e.name[0] == u'.') continue;
    const std::u16string path = JoinPath(Directory, e.name);
    if (e.isDirectory)
      result = DeleteDirFiles(path, true) && result;
    else
      result = ::unlink(plat::ToNativePath(path).c_str()) == 0 && result;
  }
  // The directory is removed only when its listing was complete and no deletion failed.
  if (RemoveDirectory && result && listed)
    result = ::rmdir(plat::ToNativePath(Directory).c_str()) == 0;
  return result;
}

// Listing errors are ignored, so an unreadable directory contributes nothing. Each sub-directory
// is appended before its own sub-directories, so parents precede children, and the returned count
// includes what the deeper calls appended.
int ListSubDirs(const std::u16string& Directory, std::vector<std::u16string>& List,
                bool Recursive) {
  std::vector<Entry> entries;
  ListEntries(Directory, entries);
  int count = 0;
  for (const auto& e : entries) {
    if (!e.isDirectory) continue;
    const std::u16string path = JoinPath(Directory, e.name);
    List.push_back(path);
    ++count;
    if (Recursive) count += ListSubDirs(path, List, true);
  }
  return count;
}

// Names are collected first and deleted afterwards, the last found first. The count is of files
// found, not of files removed, because unlink failures are ignored. Unlike MatchingFiles, names
// beginning with "." are included.
int DeleteFilesByMask(const std::u16string& Directory, const std::u16string& Mask) {
  std::vector<Entry> entries;
  ListEntries(Directory, entries);
  std::vector<std::u16string> files;
  for (const auto& e : entries)
    if (!e.isDirectory && MatchesMask(e.name, Mask)) files.push_back(JoinPath(Directory, e.name));
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    ::unlink(plat::ToNativePath(*it).c_str());
  return static_cast<int>(files.size());
}

bool RemoveDirTree(const std::u16string& Directory) {
  if (Directory.empty()) return false;
  // A symbolic link is not the tree it leads to: nothing is removed.
  struct stat st {};
  if (::lstat(plat::ToNativePath(Directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  // "*.*" removes every non-directory entry, links to directories included, before the
  // sub-directories are handled.
  DeleteFilesByMask(Directory, u"*.*");
  std::vector<std::u16string> subDirs;
  ListSubDirs(Directory, subDirs, false);
  // Each recursive call repeats the lstat check. Its result is not used, since the final rmdir
  // fails anyway when anything remains.
  for (auto it = subDirs.rbegin(); it != subDirs.rend(); ++it) RemoveDirTree(*it);
  return ::rmdir(plat::ToNativePath(Directory).c_str()) == 0;
}

int GetNextFileNumber(const std::u16string& Directory, const std::u16string& Mask) {
  const size_t star = Mask.find(u'*');
  if (star == std::u16string::npos || !plat::DirectoryExists(Directory)) return 0;
  int highest = 0;
  for (const auto& name : MatchingFiles(Directory, Mask)) {
    const size_t dot = name.find(u'.');
    // A name whose first dot lies at or before the star position holds no number, for example when
    // the prefix itself contains a dot.
    if (dot == std::u16string::npos || star >= dot) continue;
    int n;
    if (ReadNumber(std::u16string_view(name).substr(star, dot - star), n) && n > highest)
      highest = n;
  }
  return highest + 1;
}

cx::TNumberedNames NextNumberedNames(const std::u16string& Directory, const std::u16string& Prefix,
                                     const std::u16string& Suffix, int Digits) {
  // Trailing separators are dropped before the directory is joined, but a one-character path such
  // as "/" is kept.
  std::u16string dir = Directory;
  while (dir.size() > 1 && (dir.back() == u'/' || dir.back() == u'\\')) dir.pop_back();
  const int next = GetNextFileNumber(dir, Prefix + u"*" + Suffix);
  const std::u16string stem = JoinPath(dir, Prefix);
  cx::TNumberedNames names;
  // GetNextFileNumber gives 0 for a missing directory, so numbering then starts at 1.
  names.First = next > 0 ? next : 1;
  // The lambda holds its own copies of stem, Suffix and Digits, so it stays valid after this
  // function returns.
  names.NameOf = [stem, Suffix, Digits](int n) {
    char number[16];
    // The %.*d precision pads with zeros: with Digits 3, 7 becomes 007 and 1234 stays 1234; Digits
    // 0 gives precision 1, so no padding.
    std::snprintf(number, sizeof number, "%.*d", Digits > 0 ? Digits : 1, n);
    return plat::ToNativePath(stem + std::u16string(number, number + std::strlen(number)) + Suffix);
  };
  return names;
}

int GetNextExtNumber(const std::u16string& Directory, const std::u16string& Prefix) {
  if (!plat::DirectoryExists(Directory)) return 0;
  int highest = 0;
  // Example: Prefix REPORT and file report.012: the last three characters "012" give 12, so the
  // result is 13; a name whose last three characters are not all digits is skipped.
  for (const auto& name : MatchingFiles(Directory, Prefix + u".*")) {
    int n;
    if (name.size() >= 3 && ReadNumber(std::u16string_view(name).substr(name.size() - 3), n) &&
        n > highest)
      highest = n;
  }
  return highest + 1;
}

void DateTimeToFileTimeRec(TFileTime& FileTime, TDateTime DateTime) {
  // Zero is stored first so that every rejected input leaves 0.
  FileTime = {0, 0};
  if (!std::isfinite(DateTime)) return;
  const double msTotal = std::round(DateTime * static_cast<double>(kMsPerDay));
  // Keeps the value well inside the range of int64_t before the cast.
  if (std::fabs(msTotal) > 1e18) return;
  const auto ms = static_cast<int64_t>(msTotal);
  // The day counts toward zero; the time of day is the same for negative
  // values (-1.25 is 29.12.1899 06:00).
  const int64_t day = ms / kMsPerDay;
  const int64_t time = (ms < 0 ? -ms : ms) % kMsPerDay;
  if (day < kFirstDay || day >= kDayAfterLast) return;
  // Example: 1.5 gives ms 129,600,000, day 1 and time 43,200,000 (12:00); day1601 is then 109,206
  // and ticks = 109,206 × kTicksPerDay + 432,000,000,000.
  const int64_t day1601 = day + kDaysFrom1601To1899;
  // Days from 01.01.0001 to 31.12.1600 pass the range check but have no file time.
  if (day1601 < 0) return;
  const auto ticks = static_cast<uint64_t>(day1601 * kTicksPerDay + time * 10000);
  FileTime.dwLowDateTime = static_cast<uint32_t>(ticks);
  FileTime.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
}

TDateTime FileTimeRecToDateTime(const TFileTime& FileTime) {
  const uint64_t ticks = (static_cast<uint64_t>(FileTime.dwHighDateTime) << 32) |
                         FileTime.dwLowDateTime;
  // Reverses DateTimeToFileTimeRec: the ticks split into whole days since 1601 and milliseconds
  // within that day, and the days are shifted to the 1899 origin.
  const auto day = static_cast<int64_t>(ticks / kTicksPerDay) - kDaysFrom1601To1899;
  const auto ms = static_cast<int64_t>((ticks % kTicksPerDay) / 10000);
  const double time = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  // For negative days the time is subtracted, so day -1 with 6 hours gives back -1.25, as encoded
  // above.
  return day < 0 ? static_cast<double>(day) - time : static_cast<double>(day) + time;
}

std::u16string MakeTimeStampedName(const std::u16string& Name) {
  std::u16string base = Name;
  const size_t blank = Name.find(u' ');
  // Example: "Ann Lee" has its blank at index 3 and keeps "Ann"; in "Al Bo" the blank at index 2
  // is too early, so the whole name, blank included, is kept.
  if (blank != std::u16string::npos && blank >= 3) base = Name.substr(0, blank);
  std::u16string result;
  // Upper-casing comes first because LatinForm lists only capital letters.
  for (char16_t c : UpperCase(base)) {
    if (const char16_t* latin = LatinForm(c))
      result += latin;
    else
      result += c;
  }
  return result + CurrentTimeStamp();
}

std::u16string CurrentTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // localtime_r fills t for the local zone. tm_mon counts from 0 and tm_year from 1900, hence the
  // +1 and +1900 below.
  localtime_r(&now, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " (%02d-%02d-%04d %02d-%02d-%02d)", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return plat::Utf8ToUtf16(stamp);
}
