/*
 * Keeps certificates in memory by UID under one reader/writer lock: adding, removing and clearing
 * take the write lock, lookups take the read lock. LockCertificate hands out a pointer into the
 * stored bytes and keeps the read lock after it returns, so no writer can change them until
 * UnLockCertificate. CopyCertificate returns a copy of the bytes instead and holds no lock
 * afterwards.
 */
#include "crtstore.h"

#include "DbugIntf.h"

namespace token {

bool TCertificatesStore::AddCertificate(const std::vector<uint8_t>& aCert, const TCertInfo& aInfo) {
  TWriteLock lock(FLock);
  auto it = FCertificates.find(aInfo.UID);
  if (it != FCertificates.end()) {
    // The same UID with identical bytes changes nothing and gives false; different bytes fall
    // through to replace the node.
    if (it->second.CertBuffer == aCert) {
      SendDebugMessage("AddCertificate - Certificate already exist " + aInfo.UID);
      return false;
    }
    // emplace does not overwrite an existing key, so the old node must be erased first or the new
    // bytes would be dropped.
    FCertificates.erase(it);
  }
  FCertificates.emplace(aInfo.UID, TCertificateNode{aCert, aInfo});
  SendDebugMessage("AddCertificate - Certificate added " + aInfo.UID);
  return true;
}

void TCertificatesStore::RemoveCertificate(const std::string& aUID) {
  TWriteLock lock(FLock);
  FCertificates.erase(aUID);
}

void TCertificatesStore::Clear() {
  TWriteLock lock(FLock);
  FCertificates.clear();
}

bool TCertificatesStore::IsCertificateExists(const std::string& aUID) const {
  TReadLock lock(FLock);
  return FCertificates.count(aUID) != 0;
}

bool TCertificatesStore::GetCertificateInfo(const std::string& aUID, TCertInfo& aInfo) const {
  TReadLock lock(FLock);
  auto it = FCertificates.find(aUID);
  if (it == FCertificates.end()) return false;
  aInfo = it->second.Info;
  return true;
}

bool TCertificatesStore::LockCertificate(const std::string& aUID, const uint8_t*& aCert,
                                         int32_t& aSize) const {
  TLoggedReadLock lock(FLock, {});  // the store writes no lock lines
  auto it = FCertificates.find(aUID);
  // On a miss both outputs are cleared and the lock is released when the scope ends.
  if (it == FCertificates.end()) {
    aCert = nullptr;
    aSize = 0;
    return false;
  }
  aCert = it->second.CertBuffer.data();
  aSize = int32_t(it->second.CertBuffer.size());
  // Without Keep the lock would end here, and a writer could free the buffer the returned pointer
  // reads.
  lock.Keep();  // held until UnLockCertificate
  return true;
}

bool TCertificatesStore::CopyCertificate(const std::string& aUID,
                                         std::vector<uint8_t>& aCert) const {
  TReadLock lock(FLock);
  auto it = FCertificates.find(aUID);
  if (it == FCertificates.end()) return false;
  aCert = it->second.CertBuffer;
  return true;
}

}  // namespace token
