#include "CrlFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "CrlFacts.h"
#include "DerReader.h"
#include "MIMECODE.h"
#include "RegularFile.h"
#include "SafeFile.h"

namespace cx {

namespace crlfolder {

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kUtcTime = 0x17, kGeneralizedTime = 0x18;
constexpr std::string_view kPemBegin = "-----BEGIN X509 CRL-----", kPemEnd = "-----END X509 CRL-----";

bool IsWhiteSpace(uint8_t aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\n' || aChar == '\v' || aChar == '\f';
}

const uint8_t* Bytes(std::string_view aText) { return reinterpret_cast<const uint8_t*>(aText.data()); }

// The header of the element at aAt, whose content may end past aEnd (a cut
// element): false when even the header does not read.
bool Header(const uint8_t* aData, size_t aAt, size_t aEnd, TDerElement& aOut) {
  return ReadDerHeader(aData, aAt, aEnd, aOut, TDerLengths::Definite);
}

// The bytes of what one CRL in a file holds, sorted into aOut: a CRL whose
// facts read, or one that cannot be read with the issuer it shows. aSeen
// collapses byte-identical CRLs.
void TakeCrl(std::string_view aDer, TCrlFileContent& aOut, std::unordered_set<std::string_view>& aSeen) {
  TCrlFacts facts;
  if (ReadCrlFacts(Bytes(aDer), aDer.size(), facts)) {
    if (aSeen.insert(aDer).second) aOut.Crls.emplace_back(Bytes(aDer), Bytes(aDer) + aDer.size());
    return;
  }
  std::string issuer;
  CrlPrefixIssuer(aDer, issuer);
  aOut.Unreadable.push_back(std::move(issuer));
}

// The "X509 CRL" blocks of aText wherever they stand. A block whose
// content begins as a CRL is that CRL (read or not); one whose content is
// no CRL at all, or does not decode, is passed over (a label is no CRL).
// aKeep holds the decoded bytes the DER views of aSeen point into (a deque:
// its strings never move).
void PemCrls(std::string_view aText, TCrlFileContent& aOut, std::unordered_set<std::string_view>& aSeen,
             std::deque<std::string>& aKeep) {
  for (size_t begin = aText.find(kPemBegin); begin != std::string_view::npos; begin = aText.find(kPemBegin, begin)) {
    const size_t bodyAt = begin + kPemBegin.size();
    size_t end = aText.find(kPemEnd, bodyAt);
    const bool cut = end == std::string_view::npos;
    // A block cut short ends where the text ends, or where the next block
    // begins.
    const size_t next = aText.find("-----", bodyAt);
    if (cut || (next != std::string_view::npos && next < end))
      end = next == std::string_view::npos ? aText.size() : next;
    std::string_view body = aText.substr(bodyAt, end - bodyAt);
    begin = end;
    // Headers (Proc-Type, DEK-Info: an encrypted block) end at an empty
    // line: such a block is read by no one here; its content is looked at
    // for a CRL's beginning.
    const bool headers = body.find(':') != std::string_view::npos;
    if (headers) {
      size_t blank = body.find("\n\n");
      const size_t blankCrLf = body.find("\r\n\r\n");
      if (blankCrLf < blank) blank = blankCrLf;
      body = blank == std::string_view::npos ? std::string_view() : body.substr(blank);
    }
    std::string base64;
    for (const char c : body)
      if (!IsWhiteSpace(uint8_t(c))) base64 += c;
    const bool whole = !cut && !headers && aText.compare(end, kPemEnd.size(), kPemEnd) == 0;
    if (!whole) base64.resize(base64.size() / 4 * 4);
    std::string der;
    try {
      const std::vector<uint8_t> decoded = DecodeBase64ToBytes(base64);
      der.assign(decoded.begin(), decoded.end());
    } catch (const EMimeException&) {
      der.clear();
    }
    std::string issuer;
    if (der.empty() || !CrlPrefixIssuer(der, issuer)) continue;  // no CRL
    if (!whole) {
      aOut.Unreadable.push_back(std::move(issuer));
      continue;
    }
    // The block's content: one CRL, followed by nothing else.
    TDerElement element;
    if (!ReadDerElement(Bytes(der), 0, der.size(), element, TDerLengths::Definite) || element.End() != der.size()) {
      aOut.Unreadable.push_back(std::move(issuer));
      continue;
    }
    aKeep.push_back(std::move(der));
    TakeCrl(aKeep.back(), aOut, aSeen);
  }
}

}  // namespace crlfolder

bool CrlPrefixIssuer(std::string_view aBytes, std::string& aIssuer) {
  aIssuer.clear();
  const uint8_t* p = crlfolder::Bytes(aBytes);
  const size_t n = aBytes.size();
  // CertificateList ::= SEQUENCE { tbsCertList SEQUENCE { version INTEGER
  // OPTIONAL, signature AlgorithmIdentifier, issuer Name, thisUpdate Time,
  // ... } ... }: the headers must read, each element's content may run past
  // the bytes given.
  TDerElement outer, tbs, item;
  if (!crlfolder::Header(p, 0, n, outer) || outer.Tag != crlfolder::kSequence) return false;
  if (!crlfolder::Header(p, outer.ContentAt(), n, tbs) || tbs.Tag != crlfolder::kSequence) return false;
  size_t at = tbs.ContentAt();
  if (at >= n) return true;
  if (!crlfolder::Header(p, at, n, item)) return false;
  if (item.Tag == crlfolder::kInteger) {
    // Version v2 (1): one content byte.
    if (item.Length != 1 || (item.ContentAt() < n && p[item.ContentAt()] != 1)) return false;
    at = item.End();
    if (at >= n) return true;
    if (!crlfolder::Header(p, at, n, item)) return false;
  }
  if (item.Tag != crlfolder::kSequence) return false;  // the signature algorithm
  at = item.End();
  if (at >= n) return true;
  if (!crlfolder::Header(p, at, n, item) || item.Tag != crlfolder::kSequence) return false;  // the issuer
  if (item.End() > n) return true;
  const size_t issuerAt = at, issuerEnd = item.End();
  at = issuerEnd;
  // A certificate has its validity (a SEQUENCE) here; a CRL its thisUpdate.
  if (at < n && p[at] != crlfolder::kUtcTime && p[at] != crlfolder::kGeneralizedTime) return false;
  aIssuer.assign(aBytes.substr(issuerAt, issuerEnd - issuerAt));
  return true;
}

TCrlFileContent ReadCrlFileContent(std::string_view aBytes) {
  TCrlFileContent out;
  std::unordered_set<std::string_view> seen;
  std::deque<std::string> kept;
  const uint8_t* p = crlfolder::Bytes(aBytes);
  const size_t n = aBytes.size();
  size_t at = 0;
  // DER CRLs from the start of the file, one after the other (each may be
  // followed by white space), for as long as they go on; whatever else
  // follows them (padding, a certificate) is passed over, except PEM text.
  while (at < n && p[at] == crlfolder::kSequence) {
    std::string issuer;
    const std::string_view rest = aBytes.substr(at);
    if (!CrlPrefixIssuer(rest, issuer)) break;
    TDerElement element;
    if (!ReadDerElement(p, at, n, element, TDerLengths::Definite)) {
      // A CRL cut short.
      out.Unreadable.push_back(std::move(issuer));
      at = n;
      break;
    }
    crlfolder::TakeCrl(aBytes.substr(at, element.End() - at), out, seen);
    at = element.End();
    while (at < n && crlfolder::IsWhiteSpace(p[at])) ++at;
  }
  if (at < n) crlfolder::PemCrls(aBytes.substr(at), out, seen, kept);
  // The DER of the PEM blocks lives in kept until here: Crls holds copies.
  return out;
}

namespace crlfolder {

// A file's content, read whole when it is within the cap; its first bytes
// otherwise, to tell whose CRL it is.
struct TFileRead {
  int Error = 0;
  struct stat Before {}, After {};
  std::string Bytes;
};

TFileRead ReadOneFile(const std::string& aNative) {
  TFileRead r;
  int64_t size = 0;
  const int fd = OpenRegularFile(aNative, &size);
  if (fd < 0) {
    r.Error = errno ? errno : EIO;
    return r;
  }
  if (::fstat(fd, &r.Before) != 0) {
    r.Error = errno ? errno : EIO;
    ::close(fd);
    return r;
  }
  // A larger file is read only as far as its beginning shows whose CRL it
  // is.
  const bool large = r.Before.st_size > kMaxNamedInputSize;
  const size_t limit = large ? size_t(1) << 20 : size_t(kMaxNamedInputSize);
  char buf[65536];
  while (r.Bytes.size() <= limit) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      r.Error = errno ? errno : EIO;
      break;
    }
    r.Bytes.append(buf, size_t(got));
  }
  if (!r.Error && (large || r.Bytes.size() > size_t(kMaxNamedInputSize))) r.Error = EFBIG;
  if (::fstat(fd, &r.After) != 0) r.After = {};
  ::close(fd);
  return r;
}

// Whose CRL the first bytes of a file too large to read show: the issuer
// of a DER CRL at its start or of the first PEM block; empty otherwise.
std::string IssuerShown(std::string_view aBytes) {
  std::string issuer;
  if (CrlPrefixIssuer(aBytes, issuer)) return issuer;
  const TCrlFileContent content = ReadCrlFileContent(aBytes);
  if (!content.Crls.empty()) {
    TCrlFacts facts;
    if (ReadCrlFacts(content.Crls.front().data(), content.Crls.front().size(), facts)) return facts.Issuer;
  }
  if (!content.Unreadable.empty()) return content.Unreadable.front();
  return {};
}

std::string Describe(const std::string& aNative, int aError) {
  return aNative + ": " + (aError == EFBIG ? std::string("larger than any CRL") : std::string(std::strerror(aError)));
}

}  // namespace crlfolder

std::shared_ptr<const TCrlFileContent> TCrlFileCache::Find(const std::string& aNative,
                                                           const struct stat& aStatus) const {
  std::lock_guard<std::mutex> lock(FLock);
  const auto at = FEntries.find(aNative);
  if (at == FEntries.end() || !SameFileStatus(at->second.Status, aStatus)) return nullptr;
  return at->second.Content;
}

void TCrlFileCache::Keep(const std::string& aNative, const struct stat& aStatus,
                         std::shared_ptr<const TCrlFileContent> aContent) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FEntries.size() >= FMost && !FEntries.count(aNative)) FEntries.clear();
  FEntries[aNative] = TEntry{aStatus, std::move(aContent)};
}

void TCrlFileCache::Forget() {
  std::lock_guard<std::mutex> lock(FLock);
  FEntries.clear();
}

TCrlFolderRead ReadCrlFolderFiles(const std::string& aNativeDir, const TCrlFolderListing& aList,
                                  const TCrlFolderOptions& aOptions) {
  const auto debug = [&](const std::string& aLine) {
    if (aOptions.Debug) aOptions.Debug(aLine);
  };
  // Every file as the last reading found it, by its path.
  std::map<std::string, TCrlFolderFile> seen;
  // The files of seen whose content is safe to keep by their status (read
  // whole, unchanged while read, settled when the read began).
  std::set<std::string> settledRead;
  // The files whose last read met them still being written.
  std::set<std::string> beingWritten;
  std::vector<std::string> listed;
  std::optional<std::chrono::steady_clock::time_point> until;
  const auto settling = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!until) until = now + std::chrono::milliseconds(kCrlFolderSettleMilliseconds);
    return now < *until;
  };
  bool settled = true;
  // A holder of the folder's lock that does not let go within the lock's
  // bounded wait (a process stopped under it) is not waited for again by
  // this reading's later rounds: they go on without the lock.
  int lockWaitMs = kFolderLockWaitMs;
  for (int reading = 1;; ++reading) {
    bool again = false;
    std::optional<TFolderLock> lock;
    if (aOptions.SharedLock) {
      lock.emplace(aNativeDir, false, lockWaitMs);
      if (lock->Error() == ETIMEDOUT) lockWaitMs = 0;
    }
    struct stat dirBefore {}, dirAfter {};
    const bool dirKnown = ::stat(aNativeDir.c_str(), &dirBefore) == 0;
    bool gone = false;
    listed = aList(aNativeDir, gone);
    again = gone;
    for (const std::string& native : listed) {
      struct stat now {};
      const bool statted = ::stat(native.c_str(), &now) == 0;
      const auto at = seen.find(native);
      if (statted && at != seen.end() && settledRead.count(native) && SameFileStatus(now, at->second.Status))
        continue;  // read before, settled, and unchanged since
      if (statted && aOptions.Cache) {
        if (const std::shared_ptr<const TCrlFileContent> kept = aOptions.Cache->Find(native, now)) {
          // Read by an earlier reading, settled, and unchanged since.
          TCrlFolderFile file;
          file.Native = native;
          file.Status = now;
          file.Content = *kept;
          seen[native] = std::move(file);
          settledRead.insert(native);
          beingWritten.erase(native);
          continue;
        }
      }
      const timespec readAt = FileClockNow();
      crlfolder::TFileRead r = crlfolder::ReadOneFile(native);
      struct stat link {};
      if (r.Error == ENOENT && ::lstat(native.c_str(), &link) != 0) {
        again = true;  // gone since the listing
        continue;
      }
      if (r.Error == ENOENT || r.Error == EINVAL) {
        // A link that leads nowhere, or a node that is no regular file (a
        // FIFO, a device): no CRL file.
        debug("CRL folder: " + native + " is no regular file, passed over");
        seen.erase(native);
        settledRead.erase(native);
        beingWritten.erase(native);
        continue;
      }
      TCrlFolderFile file;
      file.Native = native;
      file.Status = r.Before;
      file.Error = r.Error;
      bool whole = false;
      if (r.Error) {
        file.Content.Unreadable.push_back(r.Error == EFBIG ? crlfolder::IssuerShown(r.Bytes) : std::string());
      } else {
        file.Content = ReadCrlFileContent(r.Bytes);
        whole = !file.Content.Crls.empty() && file.Content.Unreadable.empty();
      }
      // A file that changed while it was read, or that does not read whole
      // and changed a moment ago, is perhaps still being written.
      const bool changed = !r.Error && !SameFileStatus(r.Before, r.After);
      const bool writing =
          changed || (!whole && !FileTimesSettled(r.Before.st_mtim, r.Before.st_ctim, FileClockNow()));
      if (writing) {
        again = true;
        file.Status = {};  // never taken for read at this status
      }
      // Content read at a status older than the file clock's tick is that
      // status's content: it is not read again while the status stays.
      // A file that could not be read (too large: only its beginning was)
      // is not read again within this call either, but never kept beyond.
      const bool settledAtRead = !writing && r.Before.st_ino != 0 && SameFileStatus(r.Before, r.After) &&
                                 FileTimesSettled(r.Before.st_mtim, r.Before.st_ctim, readAt);
      if (settledAtRead) {
        settledRead.insert(native);
        if (aOptions.Cache && !r.Error)
          aOptions.Cache->Keep(native, r.Before, std::make_shared<const TCrlFileContent>(file.Content));
      } else {
        settledRead.erase(native);
      }
      seen[native] = std::move(file);
      if (writing)
        beingWritten.insert(native);
      else
        beingWritten.erase(native);
    }
    bool goneAfter = false;
    const std::vector<std::string> check = aList(aNativeDir, goneAfter);
    std::vector<std::string> a = listed, b = check;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // A folder that is not there (any more) holds nothing to wait for.
    const bool dirStill = ::stat(aNativeDir.c_str(), &dirAfter) == 0;
    if (dirKnown != dirStill || (dirKnown && !SameFileStatus(dirBefore, dirAfter)) || a != b) again = true;
    lock.reset();
    if (!again) break;
    if (!settling()) {
      settled = false;
      break;
    }
    // A writer is given a moment (2 to 32 ms) to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 << std::min(reading - 1, 4)));
  }
  TCrlFolderRead out;
  out.Settled = settled;
  const std::set<std::string> now(listed.begin(), listed.end());
  for (auto& [native, file] : seen) {
    const bool isListed = now.count(native) != 0;
    // A file gone meanwhile counts only while the folder never came to rest,
    // and only for its CRLs.
    if (!isListed && (settled || file.Content.Crls.empty())) continue;
    // A file still being written when the settle time ran out has not
    // stayed cut short: its CRLs that read count, the rest is passed over.
    if (!isListed || (beingWritten.count(native) && !file.Error)) {
      if (isListed && file.HasUnreadable()) debug("CRL file still being written, passed over for now: " + native);
      file.Content.Unreadable.clear();
      file.Error = 0;
    }
    if (file.Error)
      debug("CRL file that cannot be read: " + crlfolder::Describe(native, file.Error));
    else if (file.HasUnreadable())
      debug("CRL file holding a CRL that cannot be read (cut short or malformed): " + native);
    else if (file.Content.Crls.empty())
      debug("CRL folder: no CRL in " + native + ", passed over");
    out.Files.push_back(std::move(file));
  }
  return out;
}

}  // namespace cx
