// In-memory store of encoded certificates for the Message-PRO engine: found
// by UID or by a second key (the serial number), read in place under the
// store's read lock, loaded from a directory once under its write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RWSyncs.h"

class TCertificatesStore {
 public:
  TCertificatesStore() = default;
  ~TCertificatesStore();
  TCertificatesStore(const TCertificatesStore&) = delete;
  TCertificatesStore& operator=(const TCertificatesStore&) = delete;

  void AddCertificate(const std::u16string& UID, const std::u16string& SN, const void* CertBuffer,
                      int32_t CertSize);
  bool IsCertificateExists(const std::u16string& UID);
  // On true the read lock stays held until UnLockCertificate; the buffer is
  // the store's own.
  bool LockCertificateEx(const std::u16string& UID, const void*& CertBuffer, int32_t& CertSize,
                         std::u16string& RealUID);
  bool LockCertificate(const std::u16string& UID, const void*& CertBuffer, int32_t& CertSize);
  bool LockCertificateByIndex(int32_t Index, const void*& CertBuffer, int32_t& CertSize);
  void UnLockCertificate();
  // A copy the caller owns.
  bool CopyCertificate(const std::u16string& UID, std::vector<uint8_t>& Cert);
  void RemoveCertificate(const std::u16string& UID);
  void Clear();
  void LockRead() { TLoggedReadLock(ListSyncronizer, {}).Keep(); }
  void UnlockRead() { TLoggedReadLock::EndKept(ListSyncronizer, {}); }
  bool IsDirLoaded() const { return FDirLoaded; }

  // Loads the directory once: the write lock is taken first and the flag
  // tested again under it, so two threads never both upgrade a read lock.
  // Load adds the certificates; an exception leaves the flag false and
  // goes on to the caller.
  template <class F>
  void LoadDirOnce(F&& Load) {
    if (FDirLoaded) return;
    TWriteLock lock(ListSyncronizer);
    if (FDirLoaded) return;
    Load();
    FDirLoaded = true;
  }
  void ResetDirLoad();

 private:
  struct TNode {
    std::u16string UID;
    std::vector<uint8_t> Bytes;
  };
  struct TSecondKey {
    std::u16string SN;
    std::u16string UID;
  };
  // The index of the entry, or kNotFound.
  static constexpr int kNotFound = -1;
  int FindUID(const std::u16string& UID) const;
  int FindSN(const std::u16string& SN) const;
  // The entry of a UID or a second key, with the UID it is found under
  // (RealUID), or kNotFound. Read lock held.
  int FindCertificate(const std::u16string& UID, std::u16string& RealUID) const;

  TRWCriticalSection ListSyncronizer;
  std::vector<TNode> CertificatesList;
  std::vector<TSecondKey> CN_UID_list;
  std::atomic<bool> FDirLoaded{false};
};

// Upper case of ASCII and Cyrillic letters, for comparisons without case.
std::u16string MproUpper(std::u16string_view s);
bool MproSameText(std::u16string_view a, std::u16string_view b);
