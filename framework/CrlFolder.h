// The one reader of a CRL folder, for every engine and stand-in: which
// files hold CRLs, which of them cannot be read, and when a folder that
// others change meanwhile has been read whole.
//
// A file is read as libcrypto reads CRLs:
// - DER: a CRL at the start of the file, whatever follows it (NUL padding
//   of a transfer, a certificate, other bytes); several DER CRLs one after
//   the other, each may be followed by white space;
// - PEM: every "X509 CRL" block wherever it stands in the text (after a
//   byte-order mark, after a certificate's block, inside the output of
//   "openssl crl -text").
// Byte-identical CRLs of a file are one CRL: a file costs its distinct
// CRLs, however many copies it holds.
//
// What a file may be:
// - it holds CRLs (Crls), each of whose facts read (ReadCrlFacts);
// - it holds no CRL (empty, a certificate, text, a PEM block of another
//   kind or whose content is no CRL): passed over with a debug line, it
//   stops nobody;
// - it holds a CRL that cannot be read (Unreadable): a CRL cut short (its
//   bytes begin as a CRL and end before it does) or whose content does not
//   read, or a file that cannot be read at all (no permission, an I/O
//   error, larger than kMaxNamedInputSize). Such a CRL is never taken for
//   "no CRL": its issuer, where its bytes show it, is the CA it concerns;
//   without one it concerns every certificate (RFC 5280 6.3.3: the
//   standing is undetermined).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cx {

// What the bytes of one file hold.
struct TCrlFileContent {
  // The CRLs, each as its DER, in the order of the file, each distinct
  // CRL once.
  std::vector<std::vector<uint8_t>> Crls;
  // For each CRL that cannot be read, its issuer's Name (DER) as its bytes
  // show it; empty when they do not.
  std::vector<std::string> Unreadable;
};

// Reads the CRLs of the bytes of a file, as above.
TCrlFileContent ReadCrlFileContent(std::string_view aBytes);

// The issuer's Name (DER) that the beginning of a CRL shows (aBytes: its
// DER, whole or cut short); false when the bytes do not begin as a CRL.
// aIssuer is left empty when they begin as one but end before its issuer.
bool CrlPrefixIssuer(std::string_view aBytes, std::string& aIssuer);

// One file of a folder read.
struct TCrlFolderFile {
  std::string Native;        // its path
  struct stat Status {};     // as it was read
  int Error = 0;             // why it could not be read (an errno; EFBIG: larger than the cap); 0: read
  TCrlFileContent Content;   // what it holds (Unreadable holds one entry when Error is set)
  bool HasUnreadable() const { return !Content.Unreadable.empty(); }
};

// The files a folder holds that may be CRL files, as the engine's listing
// gives them (native paths); aGone set when an entry listed went before it
// was looked at.
using TCrlFolderListing = std::function<std::vector<std::string>(const std::string& aNativeDir, bool& aGone)>;

// What the readings of folders found in their files, kept across readings
// by path and status: a file whose status is the one it had when it was
// read is not read again. Only a read that is safe to keep a file's
// content by is kept: the file read whole, its status the same before and
// after the read, and its times a second or more before the read began
// (FileTimesSettled: a file rewritten in place within one tick of the file
// clock may keep its status, so a younger file is read again each time).
// A file that could not be read is never kept. At most aMost files (emptied
// when full). Threads may share one.
class TCrlFileCache {
 public:
  explicit TCrlFileCache(size_t aMost = 256) : FMost(aMost) {}
  // The content kept for aNative at aStatus; null when none is.
  std::shared_ptr<const TCrlFileContent> Find(const std::string& aNative, const struct stat& aStatus) const;
  // Keeps aContent for aNative at aStatus.
  void Keep(const std::string& aNative, const struct stat& aStatus, std::shared_ptr<const TCrlFileContent> aContent);
  // Forgets every file.
  void Forget();

 private:
  struct TEntry {
    struct stat Status;
    std::shared_ptr<const TCrlFileContent> Content;
  };
  const size_t FMost;
  mutable std::mutex FLock;
  std::map<std::string, TEntry> FEntries;
};

struct TCrlFolderOptions {
  // Where what the files held is kept across readings (see TCrlFileCache);
  // none: every reading reads every file.
  TCrlFileCache* Cache = nullptr;
  // Whether the reading holds the folder's shared lock (cx::TFolderLock),
  // under whose exclusive form an include retires files.
  bool SharedLock = false;
  // Where the reader's debug lines go (a file passed over, a CRL that
  // cannot be read); none when empty.
  std::function<void(const std::string&)> Debug;
};

// How long a reading goes on reading a folder again while it meets files
// gone after it listed them, files that do not read and changed within the
// last second (still being written) or a folder that changed while it was
// read: an operator's copy and removal, or a file rewritten in place, is
// read in one of its whole forms.
inline constexpr int kCrlFolderSettleMilliseconds = 2000;

// Reads the files aList gives for aNativeDir. A file read once (in this
// call, or in an earlier one through aOptions.Cache) whose status is the
// same and was a second or more old when it was read is not read again;
// a file whose status after its read differs from the one before is read
// again, as is one that does not read and is younger (a file rewritten in
// place within one tick of the file clock keeps its status). Past the
// settle time the last reading stands (a file still being written then
// counts with the CRLs that read in it; the rest of it is passed over, as
// it has not stayed cut short); when the folder never came to rest,
// the CRLs of files that went meanwhile are kept too (a key's CRL is not
// lost to a reading that fell between a new file and the old one's
// removal).
struct TCrlFolderRead {
  std::vector<TCrlFolderFile> Files;
  bool Settled = true;      // the folder came to rest within the settle time
};
TCrlFolderRead ReadCrlFolderFiles(const std::string& aNativeDir, const TCrlFolderListing& aList,
                                  const TCrlFolderOptions& aOptions = {});

}  // namespace cx
