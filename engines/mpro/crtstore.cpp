/*
 * Holds certificate bytes in memory under their UID, plus CN_UID_list, which maps an SN text to a
 * UID so that a lookup by either finds the same certificate. Texts are compared without regard to
 * letter case through MproUpper. ListSyncronizer guards both lists: changes take it exclusively
 * and lookups take it shared. LockCertificateEx and LockCertificateByIndex keep the shared lock
 * after they return, so the pointer they hand out stays valid until UnLockCertificate ends it.
 * Adding a UID or SN that is already present replaces the older entry, so each stays unique.
 */
#include "crtstore.h"

// Only ASCII a to z and the two listed ranges of code units are shifted down to their upper forms.
// Every other unit passes unchanged and no locale is consulted, so comparisons ignore case only
// for those letters.
std::u16string MproUpper(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    else if (c >= 0x0430 && c <= 0x044F) c = char16_t(c - 0x20);
    else if (c >= 0x0450 && c <= 0x045F) c = char16_t(c - 0x50);
  }
  return out;
}
bool MproSameText(std::u16string_view a, std::u16string_view b) {
  // The length test comes first as a cheap exit. MproUpper never changes a length, so texts of
  // different lengths can never match.
  return a.size() == b.size() && MproUpper(a) == MproUpper(b);
}

TCertificatesStore::~TCertificatesStore() { Clear(); }

// Linear scan that returns the first index whose UID matches, or kNotFound. The caller must
// already hold ListSyncronizer, because this method takes no lock itself.
int TCertificatesStore::FindUID(const std::u16string& UID) const {
  for (size_t i = 0; i < CertificatesList.size(); ++i)
    if (MproSameText(CertificatesList[i].UID, UID)) return int(i);
  return kNotFound;
}
int TCertificatesStore::FindSN(const std::u16string& SN) const {
  for (size_t i = 0; i < CN_UID_list.size(); ++i)
    if (MproSameText(CN_UID_list[i].SN, SN)) return int(i);
  return kNotFound;
}

void TCertificatesStore::AddCertificate(const std::u16string& UID, const std::u16string& SN,
                                        const void* CertBuffer, int32_t CertSize) {
  // The bytes are copied before the lock is taken, so the copy is not made while writers are shut
  // out. A size of zero or below stores an empty certificate.
  TNode node{UID, std::vector<uint8_t>(static_cast<const uint8_t*>(CertBuffer),
                                       static_cast<const uint8_t*>(CertBuffer) + (CertSize > 0 ? CertSize : 0))};
  TWriteLock lock(ListSyncronizer);
  int i = FindUID(UID);
  // An existing entry with the same UID is removed and the new one goes to the end, so a reload
  // moves the certificate to the last index seen by LockCertificateByIndex.
  if (i >= 0) CertificatesList.erase(CertificatesList.begin() + i);
  CertificatesList.push_back(std::move(node));
  // An empty SN leaves CN_UID_list unchanged, including any earlier mapping to this UID under
  // another SN.
  if (!SN.empty()) {
    int j = FindSN(SN);
    if (j >= 0) CN_UID_list.erase(CN_UID_list.begin() + j);
    CN_UID_list.push_back({SN, UID});
  }
}

bool TCertificatesStore::IsCertificateExists(const std::u16string& UID) {
  TReadLock lock(ListSyncronizer);
  if (FindUID(UID) >= 0) return true;
  // The text is also tried as an SN. The mapping counts only while its UID is still in
  // CertificatesList.
  int j = FindSN(UID);
  return j >= 0 && !CN_UID_list[size_t(j)].UID.empty() && FindUID(CN_UID_list[size_t(j)].UID) >= 0;
}

bool TCertificatesStore::LockCertificateEx(const std::u16string& UID, const void*& CertBuffer,
                                           int32_t& CertSize, std::u16string& RealUID) {
  CertBuffer = nullptr;
  RealUID.clear();
  TLoggedReadLock lock(ListSyncronizer, {});
  const int i = FindCertificate(UID, RealUID);
  if (i < 0) return false;
  CertBuffer = CertificatesList[size_t(i)].Bytes.data();
  CertSize = int32_t(CertificatesList[size_t(i)].Bytes.size());
  lock.Keep();  // held until UnLockCertificate
  return true;
}

int TCertificatesStore::FindCertificate(const std::u16string& UID, std::u16string& RealUID) const {
  int i = FindUID(UID);
  if (i >= 0) {
    RealUID = UID;
  } else {
    int j = FindSN(UID);
    if (j >= 0) {
      // RealUID is filled from the mapping even when that UID is no longer stored; i then stays
      // negative, so callers must judge success by the index alone.
      RealUID = CN_UID_list[size_t(j)].UID;
      if (!RealUID.empty()) i = FindUID(RealUID);
    }
  }
  return i;
}

bool TCertificatesStore::LockCertificate(const std::u16string& UID, const void*& CertBuffer, int32_t& CertSize) {
  std::u16string real;
  return LockCertificateEx(UID, CertBuffer, CertSize, real);
}

// The index counts in insertion order, which AddCertificate changes when it replaces an entry.
bool TCertificatesStore::LockCertificateByIndex(int32_t Index, const void*& CertBuffer, int32_t& CertSize) {
  CertBuffer = nullptr;
  TLoggedReadLock lock(ListSyncronizer, {});
  if (Index < 0 || size_t(Index) >= CertificatesList.size()) return false;
  CertBuffer = CertificatesList[size_t(Index)].Bytes.data();
  CertSize = int32_t(CertificatesList[size_t(Index)].Bytes.size());
  lock.Keep();  // held until UnLockCertificate
  return true;
}

// Must follow exactly one successful LockCertificateEx or LockCertificateByIndex call. After it,
// writers may free the bytes behind the pointer that call returned.
void TCertificatesStore::UnLockCertificate() { TLoggedReadLock::EndKept(ListSyncronizer, {}); }

bool TCertificatesStore::CopyCertificate(const std::u16string& UID, std::vector<uint8_t>& Cert) {
  Cert.clear();
  TReadLock lock(ListSyncronizer);
  std::u16string real;
  const int i = FindCertificate(UID, real);
  if (i < 0) return false;
  // The bytes are copied under the shared lock, so the caller's copy outlives later replacements
  // or removals.
  Cert = CertificatesList[size_t(i)].Bytes;
  return true;
}

void TCertificatesStore::RemoveCertificate(const std::u16string& UID) {
  TWriteLock lock(ListSyncronizer);
  // The same text is looked up as a UID in one list and as an SN in the other. A mapping that
  // points at this UID under a different SN stays.
  int i = FindUID(UID);
  if (i >= 0) CertificatesList.erase(CertificatesList.begin() + i);
  int j = FindSN(UID);
  if (j >= 0) CN_UID_list.erase(CN_UID_list.begin() + j);
}

void TCertificatesStore::Clear() {
  TWriteLock lock(ListSyncronizer);
  CertificatesList.clear();
  CN_UID_list.clear();
}

void TCertificatesStore::ResetDirLoad() {
  TWriteLock lock(ListSyncronizer);
  // Only the flag is cleared; the cached certificates stay until Clear.
  FDirLoaded = false;
}
