/*
 * Holds certificate bytes keyed by UID, plus a second list that maps SN keys to UIDs, so a lookup
 * tries its key as a UID first and then as an SN. Keys are folded to upper case when the rules ask
 * for it. One reader-writer lock guards both lists. The Lock methods return a pointer into the
 * stored bytes and leave the read lock held until UnLockCertificate. StartDirLoad likewise holds
 * the write lock until CommitDirLoad or RollBackDirLoad.
 */
#include "crtstore.h"

#include "DbugIntf.h"
#include "KxText.h"

namespace cx::x509 {

TCertificatesStore::~TCertificatesStore() { Clear(); }

// With IgnoreCase set, "ab12" and "AB12" fold to the same key; otherwise keys compare exactly.
std::u16string TCertificatesStore::Fold(std::u16string_view aKey) const {
  return FRules.IgnoreCase ? cx::UpperText(aKey) : std::u16string(aKey);
}

// Linear scans over an already folded key; callers must hold the lock.
int TCertificatesStore::FindUID(const std::u16string& aKey) const {
  for (size_t i = 0; i < CertificatesList.size(); ++i)
    if (CertificatesList[i].Key == aKey) return int(i);
  return kNotFound;
}
int TCertificatesStore::FindSN(const std::u16string& aKey) const {
  for (size_t i = 0; i < CN_UID_list.size(); ++i)
    if (CN_UID_list[i].Key == aKey) return int(i);
  return kNotFound;
}

// When the key matches only an SN entry, aRealUID gets that entry's stored UID unfolded, and the
// lookup is repeated on its folded form. A direct UID match reports the caller's UID as given.
int TCertificatesStore::FindEntry(const std::u16string& UID, std::u16string* aRealUID) const {
  const std::u16string key = Fold(UID);
  int i = FindUID(key);
  if (i != kNotFound) {
    if (aRealUID) *aRealUID = UID;
    return i;
  }
  const int j = FindSN(key);
  if (j == kNotFound) return kNotFound;
  const std::u16string& real = CN_UID_list[size_t(j)].UID;
  if (aRealUID) *aRealUID = real;
  return real.empty() ? kNotFound : FindUID(Fold(real));
}

bool TCertificatesStore::AddCertificate(const std::u16string& UID, const std::u16string& SN,
                                        const void* CertBuffer, int32_t CertSize, std::any aInfo) {
  const auto* bytes = static_cast<const uint8_t*>(CertBuffer);
  // A size of 0 or less stores empty bytes. Folding is done before the lock is taken.
  TNode node{Fold(UID), std::vector<uint8_t>(bytes, bytes + (CertSize > 0 ? CertSize : 0)), std::move(aInfo)};
  TWriteLock lock(ListSyncronizer);
  const int i = FindUID(node.Key);
  if (i != kNotFound) {
    // Equal bytes under KeepIdentical leave the store unchanged and return false. Otherwise the
    // old entry is erased and the new one is appended, so a replaced certificate moves to the end.
    if (FRules.KeepIdentical && CertificatesList[size_t(i)].Bytes == node.Bytes) {
      if (FRules.LogAdds) SendDebugMessage(u"AddCertificate - Certificate already exist " + UID);
      return false;
    }
    CertificatesList.erase(CertificatesList.begin() + i);
  }
  CertificatesList.push_back(std::move(node));
  if (!SN.empty()) {
    std::u16string key = Fold(SN);
    const int j = FindSN(key);
    // Each SN key keeps only its latest mapping, which points to the UID as given, not folded.
    if (j != kNotFound) CN_UID_list.erase(CN_UID_list.begin() + j);
    CN_UID_list.push_back({std::move(key), UID});
  }
  if (FRules.LogAdds) SendDebugMessage(u"AddCertificate - Certificate added " + UID);
  return true;
}

bool TCertificatesStore::IsCertificateExists(const std::u16string& UID) const {
  TReadLock lock(ListSyncronizer);
  return FindEntry(UID, nullptr) != kNotFound;
}

bool TCertificatesStore::LockCertificateEx(const std::u16string& UID, const void*& CertBuffer,
                                           int32_t& CertSize, std::u16string& RealUID) const {
  CertBuffer = nullptr;
  RealUID.clear();
  TLoggedReadLock lock(ListSyncronizer, {});  // the store writes no lock lines
  const int i = FindEntry(UID, &RealUID);
  if (i == kNotFound) return false;
  CertBuffer = CertificatesList[size_t(i)].Bytes.data();
  CertSize = int32_t(CertificatesList[size_t(i)].Bytes.size());
  // CertBuffer stays valid only while this lock is held, so every true return needs one
  // UnLockCertificate.
  lock.Keep();  // held until UnLockCertificate
  return true;
}

bool TCertificatesStore::LockCertificate(const std::u16string& UID, const void*& CertBuffer,
                                         int32_t& CertSize) const {
  std::u16string real;
  return LockCertificateEx(UID, CertBuffer, CertSize, real);
}

bool TCertificatesStore::LockCertificateByIndex(int32_t Index, const void*& CertBuffer, int32_t& CertSize) const {
  CertBuffer = nullptr;
  TLoggedReadLock lock(ListSyncronizer, {});
  // The index follows list order, which changes when an entry is replaced or removed.
  if (Index < 0 || size_t(Index) >= CertificatesList.size()) return false;
  CertBuffer = CertificatesList[size_t(Index)].Bytes.data();
  CertSize = int32_t(CertificatesList[size_t(Index)].Bytes.size());
  lock.Keep();  // held until UnLockCertificate
  return true;
}

void TCertificatesStore::UnLockCertificate() const { TLoggedReadLock::EndKept(ListSyncronizer, {}); }

bool TCertificatesStore::CopyCertificate(const std::u16string& UID, std::vector<uint8_t>& Cert) const {
  Cert.clear();
  TReadLock lock(ListSyncronizer);
  const int i = FindEntry(UID, nullptr);
  if (i == kNotFound) return false;
  Cert = CertificatesList[size_t(i)].Bytes;
  return true;
}

// Only an SN entry whose own key equals UID is removed. Other SN entries mapping to this UID
// remain and then resolve to not found.
void TCertificatesStore::RemoveCertificate(const std::u16string& UID) {
  const std::u16string key = Fold(UID);
  TWriteLock lock(ListSyncronizer);
  const int i = FindUID(key);
  if (i != kNotFound) CertificatesList.erase(CertificatesList.begin() + i);
  const int j = FindSN(key);
  if (j != kNotFound) CN_UID_list.erase(CN_UID_list.begin() + j);
}

void TCertificatesStore::Clear() {
  TWriteLock lock(ListSyncronizer);
  CertificatesList.clear();
  CN_UID_list.clear();
}

// The write lock outlives this call, and FDirLoaded is set while it is still held.
void TCertificatesStore::StartDirLoad() { TLoggedWriteLock(ListSyncronizer, {}).Keep(); }

void TCertificatesStore::CommitDirLoad() {
  FDirLoaded = true;
  TLoggedWriteLock::EndKept(ListSyncronizer, {});
}

void TCertificatesStore::RollBackDirLoad() {
  FDirLoaded = false;
  TLoggedWriteLock::EndKept(ListSyncronizer, {});
}

void TCertificatesStore::ResetDirLoad() {
  TWriteLock lock(ListSyncronizer);
  FDirLoaded = false;
}

}  // namespace cx::x509
