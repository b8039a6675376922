// The certificate store under the two engines' rules, its lookups by
// either key and its folder loaded once among readers, and the
// subject-attribute table against openssl's names of the same OIDs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../support/openssl_shell.h"
#include "crtstore.h"
#include "subject_attributes.h"

namespace {

using cx::x509::TCertificatesStore;
using cx::x509::TSubjectAttr;

// Carries a tag so a test can tell whose information an entry holds; the store returns information
// only when it is asked for this same type, and asking with an int fails.
struct TInfo {
  std::string Tag;
};

// Takes the bytes of a C string without its terminating zero, so "first" gives 5 bytes and
// "second" gives 6.
std::vector<uint8_t> B(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// Adds under an empty second key and wraps the tag in TInfo. It returns the store's answer: true
// when an entry is added or replaced, false when the store keeps what it had.
bool Add(TCertificatesStore& s, const std::u16string& uid, const std::vector<uint8_t>& bytes,
         const std::string& tag = {}) {
  return s.AddCertificate(uid, {}, bytes.data(), int32_t(bytes.size()), TInfo{tag});
}

// Copies the bytes of entry i while it is locked, then unlocks. A failed lock holds nothing, so a
// miss returns an empty vector without unlocking; tests use that empty result to mark the end of
// the list.
std::vector<uint8_t> AtIndex(const TCertificatesStore& s, int32_t i) {
  const void* p = nullptr;
  int32_t n = 0;
  if (!s.LockCertificateByIndex(i, p, n)) return {};
  std::vector<uint8_t> out(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  s.UnLockCertificate();
  return out;
}

// Under token rules, adding identical bytes under the same UID keeps the first information ("a")
// and its place at index 0. Only different bytes overwrite the entry.
TEST(CertificatesStoreRules, TokenKeepsIdenticalBytesAndComparesUidsExactly) {
  TCertificatesStore s(cx::x509::kTokenStoreRules);
  const std::vector<uint8_t> one = B("first"), two = B("second");
  EXPECT_TRUE(Add(s, u"0A1B", one, "a"));
  EXPECT_TRUE(Add(s, u"0C", two, "c"));
  // The same bytes again: kept as they were (information, place), false.
  EXPECT_FALSE(Add(s, u"0A1B", one, "b"));
  TInfo info;
  ASSERT_TRUE(s.GetCertificateInfo(u"0A1B", info));
  EXPECT_EQ(info.Tag, "a");
  EXPECT_EQ(AtIndex(s, 0), one);
  // Other bytes replace the entry and its information.
  EXPECT_TRUE(Add(s, u"0A1B", two, "b"));
  ASSERT_TRUE(s.GetCertificateInfo(u"0A1B", info));
  EXPECT_EQ(info.Tag, "b");
  // Exact UIDs: another case is another key.
  EXPECT_FALSE(s.IsCertificateExists(u"0a1b"));
  EXPECT_FALSE(s.GetCertificateInfo(u"0a1b", info));
  // The copy starts out non-empty so the test can show that a miss clears the output.
  std::vector<uint8_t> copy = one;
  EXPECT_FALSE(s.CopyCertificate(u"0c", copy));
  EXPECT_TRUE(copy.empty());
  ASSERT_TRUE(s.CopyCertificate(u"0C", copy));
  EXPECT_EQ(copy, two);
  // Information of another type is no information.
  int other = 0;
  EXPECT_FALSE(s.GetCertificateInfo(u"0C", other));
  // Under token rules, removing with another case matches nothing, so "0C" survives until it is
  // removed by its exact UID.
  s.RemoveCertificate(u"0c");
  EXPECT_TRUE(s.IsCertificateExists(u"0C"));
  s.RemoveCertificate(u"0C");
  EXPECT_FALSE(s.IsCertificateExists(u"0C"));
}

// Default rules compare UIDs without case and replace even identical bytes, moving the entry to
// the end. Trace: a(one), b(two), then A(one) gives [two, one], and index 2 is empty.
TEST(CertificatesStoreRules, MproReplacesIdenticalBytesAtTheEndAndIgnoresCase) {
  TCertificatesStore s;
  const std::vector<uint8_t> one = B("first"), two = B("second");
  EXPECT_TRUE(Add(s, u"a", one));
  EXPECT_TRUE(Add(s, u"b", two));
  EXPECT_TRUE(Add(s, u"A", one));  // the same UID without case, moved to the end
  EXPECT_EQ(AtIndex(s, 0), two);
  EXPECT_EQ(AtIndex(s, 1), one);
  EXPECT_TRUE(AtIndex(s, 2).empty());
  EXPECT_TRUE(s.IsCertificateExists(u"a"));
}

// Lookups by the second key also ignore case. LockCertificateEx reports the stored UID, and n is 6
// because the second add replaced "first" with "second".
TEST(CertificatesStore, LookupsBySecondKeyCaseAndRemoval) {
  TCertificatesStore s;
  std::vector<uint8_t> one = B("first"), two = B("second");
  s.AddCertificate(u"ABC12", u"SN1", one.data(), int32_t(one.size()));
  s.AddCertificate(u"ABC12", u"SN1", two.data(), int32_t(two.size()));  // replaces
  std::vector<uint8_t> copy;
  ASSERT_TRUE(s.CopyCertificate(u"abc12", copy));
  EXPECT_EQ(copy, two);
  const void* p = nullptr;
  int32_t n = 0;
  std::u16string real;
  ASSERT_TRUE(s.LockCertificateEx(u"sn1", p, n, real));
  EXPECT_EQ(real, u"ABC12");
  EXPECT_EQ(n, 6);
  s.UnLockCertificate();
  // Cyrillic without case.
  s.AddCertificate(u"Петров", u"", one.data(), int32_t(one.size()));
  EXPECT_TRUE(s.IsCertificateExists(u"ПЕТРОВ"));
  // Removing by UID also drops the entry's second key, so neither lookup by "SN1" finds it.
  s.RemoveCertificate(u"ABC12");
  EXPECT_FALSE(s.IsCertificateExists(u"SN1"));
  EXPECT_FALSE(s.LockCertificate(u"SN1", p, n));
  EXPECT_FALSE(s.CopyCertificate(u"nothing", copy));
  EXPECT_TRUE(copy.empty());
  // By index: only inside the list; no lock stays held after a miss (a
  // writer gets through).
  EXPECT_FALSE(s.LockCertificateByIndex(-1, p, n));
  EXPECT_FALSE(s.LockCertificateByIndex(1, p, n));
  ASSERT_TRUE(s.LockCertificateByIndex(0, p, n));
  s.UnLockCertificate();
  // Clear runs on another thread and would block if an earlier lock had stayed held. The join
  // returning shows that none did.
  std::thread writer([&] { s.Clear(); });
  writer.join();
  EXPECT_FALSE(s.IsCertificateExists(u"Петров"));
}

// Four threads each take and release a read lock, then race into LoadDirOnce. Only one of them
// runs the loader, so the counter ends at 1.
TEST(CertificatesStore, TwoReadersLoadTheDirectoryOnceWithoutDeadlock) {
  TCertificatesStore s;
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      s.LockRead();
      s.UnlockRead();
      s.LoadDirOnce([&] { ++loads; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(s.IsDirLoaded());
  s.ResetDirLoad();
  EXPECT_FALSE(s.IsDirLoaded());
  // A load that throws leaves the flag false.
  EXPECT_THROW(s.LoadDirOnce([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(s.IsDirLoaded());
}

// For each attribute, the OID is fed to openssl asn1parse -genstr, and the output must contain
// ":<long name>" followed by a newline. The wide OID and name must equal their narrow forms
// widened character by character.
TEST(SubjectAttributes, TableMatchesOpensslNamesAndWideForms) {
  const struct {
    TSubjectAttr Attr;
    const char* OpensslName;
  } kExpected[] = {{TSubjectAttr::CN, "commonName"},
                   {TSubjectAttr::C, "countryName"},
                   {TSubjectAttr::S, "stateOrProvinceName"},
                   {TSubjectAttr::L, "localityName"},
                   {TSubjectAttr::O, "organizationName"},
                   {TSubjectAttr::OU, "organizationalUnitName"},
                   {TSubjectAttr::E, "emailAddress"},
                   {TSubjectAttr::T, "title"},
                   {TSubjectAttr::OGRN, "OGRN"},
                   {TSubjectAttr::OGRNIP, "OGRNIP"},
                   {TSubjectAttr::SNILS, "SNILS"},
                   {TSubjectAttr::INN, "INN"},
                   {TSubjectAttr::STREET, "streetAddress"}};
  // The expected table and the library table must have the same count.
  ASSERT_EQ(std::size(kExpected), cx::x509::kSubjectAttrCount);
  std::set<std::string> names, oids;
  for (const auto& e : kExpected) {
    const char* oid = cx::x509::OidOf(e.Attr);
    const std::string out = cxtest::Shell(std::string("openssl asn1parse -genstr OID:") + oid);
    EXPECT_NE(out.find(std::string(":") + e.OpensslName + "\n"), std::string::npos) << oid << ": " << out;
    EXPECT_EQ(std::u16string(cx::x509::Oid16(e.Attr)), std::u16string(oid, oid + std::strlen(oid)));
    const char* name = cx::x509::NameOf(e.Attr);
    EXPECT_EQ(std::u16string(cx::x509::Name16(e.Attr)), std::u16string(name, name + std::strlen(name)));
    ASSERT_NE(cx::x509::FindSubjectAttr(name), nullptr);
    EXPECT_EQ(cx::x509::FindSubjectAttr(name)->Attr, e.Attr);
    names.insert(name);
    oids.insert(oid);
  }
  // Collecting names and OIDs into sets catches any duplicates, since a duplicate would leave a
  // set smaller than the count.
  EXPECT_EQ(names.size(), cx::x509::kSubjectAttrCount);
  EXPECT_EQ(oids.size(), cx::x509::kSubjectAttrCount);
  // Names match exactly: "cn" is not found, and neither is "ST".
  EXPECT_EQ(cx::x509::FindSubjectAttr("ST"), nullptr);
  EXPECT_EQ(cx::x509::FindSubjectAttr("cn"), nullptr);
  // The string types a request writes.
  EXPECT_EQ(cx::x509::SubjectAttr(TSubjectAttr::C).Type, cx::x509::TNameStringType::Printable);
  EXPECT_EQ(cx::x509::SubjectAttr(TSubjectAttr::E).Type, cx::x509::TNameStringType::IA5);
  for (TSubjectAttr a : {TSubjectAttr::OGRN, TSubjectAttr::OGRNIP, TSubjectAttr::SNILS, TSubjectAttr::INN})
    EXPECT_EQ(cx::x509::SubjectAttr(a).Type, cx::x509::TNameStringType::Numeric);
}

}  // namespace
