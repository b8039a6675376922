// In-memory store of encoded certificates: found by UID or by a second key
// (the Message-PRO engine passes the serial number), read in place under
// the store's read lock, the directory loaded once under its write lock.
// Each entry may carry what its engine read from the certificate (the
// token engine's certificate information).
//
// The Message-PRO engine and the token engine each keep stores of their
// own and differ in two rules, given at construction (TStoreRules): keys
// compared without letter case or exactly, and whether adding the same
// bytes under a stored UID replaces the entry or keeps it.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "RWSyncs.h"

namespace cx::x509 {

struct TStoreRules {
  // UIDs and second keys compared without case (ASCII and Cyrillic
  // letters), or exactly.
  bool IgnoreCase = true;
  // Adding identical bytes under a stored UID keeps the entry as it is and
  // answers false; otherwise every add replaces the entry and moves it to
  // the end of the list.
  bool KeepIdentical = false;
  // Each add writes "AddCertificate - Certificate added <UID>" or
  // "AddCertificate - Certificate already exist <UID>" to the debug channel.
  bool LogAdds = false;
};

// The Message-PRO engine's stores.
inline constexpr TStoreRules kMproStoreRules{};
// The token engine's store: UIDs are serial numbers in hexadecimal, kept
// as the reader writes them.
inline constexpr TStoreRules kTokenStoreRules{false, true, true};

class TCertificatesStore {
 public:
  explicit TCertificatesStore(TStoreRules aRules = kMproStoreRules) : FRules(aRules) {}
  ~TCertificatesStore();
  TCertificatesStore(const TCertificatesStore&) = delete;
  TCertificatesStore& operator=(const TCertificatesStore&) = delete;

  // Stores a copy of the bytes under UID, with SN as second key when it is
  // not empty, and aInfo beside them. False when KeepIdentical kept the
  // stored entry.
  bool AddCertificate(const std::u16string& UID, const std::u16string& SN, const void* CertBuffer,
                      int32_t CertSize, std::any aInfo = {});
  bool IsCertificateExists(const std::u16string& UID) const;
  // On true the read lock stays held until UnLockCertificate; the buffer is
  // the store's own.
  bool LockCertificateEx(const std::u16string& UID, const void*& CertBuffer, int32_t& CertSize,
                         std::u16string& RealUID) const;
  bool LockCertificate(const std::u16string& UID, const void*& CertBuffer, int32_t& CertSize) const;
  bool LockCertificateByIndex(int32_t Index, const void*& CertBuffer, int32_t& CertSize) const;
  void UnLockCertificate() const;
  // A copy the caller owns (empty when absent).
  bool CopyCertificate(const std::u16string& UID, std::vector<uint8_t>& Cert) const;
  // A copy of what was stored beside the bytes of UID; false when UID is
  // absent or holds no T.
  template <class T>
  bool GetCertificateInfo(const std::u16string& UID, T& aInfo) const {
    TReadLock lock(ListSyncronizer);
    const int i = FindUID(Fold(UID));
    if (i == kNotFound) return false;
    const T* info = std::any_cast<T>(&CertificatesList[size_t(i)].Info);
    if (!info) return false;
    aInfo = *info;
    return true;
  }
  void RemoveCertificate(const std::u16string& UID);
  void Clear();
  void LockRead() const { TLoggedReadLock(ListSyncronizer, {}).Keep(); }
  void UnlockRead() const { TLoggedReadLock::EndKept(ListSyncronizer, {}); }

  // The directory-load marker, read without the lock.
  bool IsDirLoaded() const { return FDirLoaded; }
  // The marker read under the read lock: waits for a load in progress.
  bool GetIsDirLoaded() const {
    TReadLock lock(ListSyncronizer);
    return FDirLoaded;
  }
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
  // The directory load as a transaction: the write lock is held from
  // StartDirLoad until CommitDirLoad or RollBackDirLoad.
  void StartDirLoad();
  void CommitDirLoad();
  void RollBackDirLoad();
  void ResetDirLoad();

 private:
  struct TNode {
    std::u16string Key;  // the UID as compared
    std::vector<uint8_t> Bytes;
    std::any Info;
  };
  struct TSecondKey {
    std::u16string Key;  // the second key as compared
    std::u16string UID;
  };
  // The index of the entry, or kNotFound.
  static constexpr int kNotFound = -1;
  std::u16string Fold(std::u16string_view aKey) const;
  int FindUID(const std::u16string& aKey) const;
  int FindSN(const std::u16string& aKey) const;
  // The entry of a UID or of the second key, or kNotFound; aRealUID the
  // UID the key stood for.
  int FindEntry(const std::u16string& UID, std::u16string* aRealUID) const;

  const TStoreRules FRules;
  mutable TRWCriticalSection ListSyncronizer;
  std::vector<TNode> CertificatesList;
  std::vector<TSecondKey> CN_UID_list;
  std::atomic<bool> FDirLoaded{false};
};

}  // namespace cx::x509
