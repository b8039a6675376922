// The token engine's certificate store: certificates by UID in memory,
// under a reader/writer lock, with the directory-load marker the token
// context tests (no directory is read by this engine).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "RWSyncs.h"
#include "tok_certinfo.h"

namespace token {

class TCertificatesStore {
 public:
  TCertificatesStore() = default;
  ~TCertificatesStore() { Clear(); }
  TCertificatesStore(const TCertificatesStore&) = delete;
  TCertificatesStore& operator=(const TCertificatesStore&) = delete;

  // False when the same bytes are stored under the UID already; different
  // bytes under the same UID replace the stored certificate.
  bool AddCertificate(const std::vector<uint8_t>& aCert, const TCertInfo& aInfo);
  void RemoveCertificate(const std::string& aUID);
  void Clear();
  bool IsCertificateExists(const std::string& aUID) const;
  bool GetCertificateInfo(const std::string& aUID, TCertInfo& aInfo) const;
  // On true the caller holds the read lock and reads the stored bytes in
  // place until UnLockCertificate; on false no lock is held.
  bool LockCertificate(const std::string& aUID, const uint8_t*& aCert, int32_t& aSize) const;
  void UnLockCertificate() const { TLoggedReadLock::EndKept(FLock, {}); }
  bool CopyCertificate(const std::string& aUID, std::vector<uint8_t>& aCert) const;

  // The directory load holds the write lock from StartDirLoad until
  // CommitDirLoad or RollBackDirLoad.
  void StartDirLoad() { TLoggedWriteLock(FLock, {}).Keep(); }
  void CommitDirLoad() {
    FDirLoaded = true;
    TLoggedWriteLock::EndKept(FLock, {});
  }
  void RollBackDirLoad() {
    FDirLoaded = false;
    TLoggedWriteLock::EndKept(FLock, {});
  }
  void ResetDirLoad() {
    TWriteLock lock(FLock);
    FDirLoaded = false;
  }
  bool GetIsDirLoaded() const {
    TReadLock lock(FLock);
    return FDirLoaded;
  }

 private:
  struct TCertificateNode {
    std::vector<uint8_t> CertBuffer;
    TCertInfo Info;
  };
  mutable TRWCriticalSection FLock;
  std::map<std::string, TCertificateNode> FCertificates;
  bool FDirLoaded = false;
};

}  // namespace token
