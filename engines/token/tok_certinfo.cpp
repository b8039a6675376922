#include "tok_certinfo.h"

#include <cstring>
#include <map>
#include <string_view>

#include "DerHeader.h"
#include "DerReader.h"
#include "MIMECODE.h"
#include "crtinfo.h"
#include "cx_results_token.h"
#include "RWSyncs.h"
#include "platform/platform.h"
#include "subject_attributes.h"

namespace token {

namespace {

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kReqBegin = "-----BEGIN CERTIFICATE REQUEST-----";
constexpr std::string_view kReqEnd = "-----END CERTIFICATE REQUEST-----";

std::string_view AsText(const std::vector<uint8_t>& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string ToPEM(const std::vector<uint8_t>& aData, std::string_view aBegin,
                  std::string_view aEnd) {
  if (aData.empty()) return {};
  const std::string_view text = AsText(aData);
  if (text.find(aBegin) != std::string_view::npos) return std::string(text);
  const std::string b64 = EncodeBufferToString(aData.data(), int32_t(aData.size()));
  std::string r(aBegin);
  r += "\r\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    if (i) r += "\r\n";
    r += b64.substr(i, 64);
  }
  r += "\r\n";
  r += aEnd;
  return r;
}

// The process-wide reader, loaded on first use when the library's own
// start did not load it.
cx::x509::TIntelProvider* Reader() {
  if (!cx::x509::IntelProvider()) cx::x509::LoadProvider();
  return cx::x509::IntelProvider();
}

int32_t ConvertInfo(cx::x509::TIntelProvider& aReader, cx::x509::TCertInfo& info, TCertInfo& aInfo);

// ---- Signed messages walked in place ----
// A signed message made by the token is DER; its signer information and
// certificates are found by walking the elements, without decoding them.
// Anything unexpected (indefinite or long-winded lengths, tags of more than
// one byte) makes the walk fail and the caller use the reader instead.

struct TElement {
  size_t Start = 0;  // first byte of the tag
  size_t Head = 0;   // tag and length bytes
  size_t Len = 0;    // content bytes
  uint8_t Tag = 0;
  size_t End() const { return Start + Head + Len; }
  size_t Body() const { return Start + Head; }
};

// The shortest length forms only, as DER writes them.
bool ReadElement(const uint8_t* aData, size_t aAt, size_t aLimit, TElement& aOut) {
  cx::TDerElement e;
  if (!cx::ReadDerElement(aData, aAt, aLimit, e)) return false;
  aOut = {e.At, e.Head, e.Length, e.Tag};
  return true;
}

// The elements inside a constructed one, which they fill exactly.
bool Children(const uint8_t* aData, const TElement& aParent, std::vector<TElement>& aOut) {
  aOut.clear();
  for (size_t at = aParent.Body(); at < aParent.End();) {
    TElement e;
    if (!ReadElement(aData, at, aParent.End(), e)) return false;
    aOut.push_back(e);
    at = e.End();
  }
  return true;
}

// The path to the only signer of a signed message: ContentInfo, its [0],
// SignedData, the certificates (when present), the SET of signer
// information and its single SignerInfo.
struct TSignerPath {
  TElement Top, Wrap, Signed, Certs, Signers, Signer;
  bool HasCerts = false;
};

bool FindSigner(const uint8_t* aData, size_t aSize, TSignerPath& aPath) {
  if (!aData || !ReadElement(aData, 0, aSize, aPath.Top) || aPath.Top.Tag != 0x30 || aPath.Top.End() != aSize)
    return false;
  std::vector<TElement> kids;
  if (!Children(aData, aPath.Top, kids) || kids.size() != 2 || kids[0].Tag != 0x06 || kids[1].Tag != 0xA0)
    return false;
  aPath.Wrap = kids[1];
  if (!Children(aData, aPath.Wrap, kids) || kids.size() != 1 || kids[0].Tag != 0x30) return false;
  aPath.Signed = kids[0];
  if (!Children(aData, aPath.Signed, kids) || kids.size() < 4 || kids.back().Tag != 0x31) return false;
  aPath.Signers = kids.back();
  aPath.HasCerts = kids[3].Tag == 0xA0;
  if (aPath.HasCerts) aPath.Certs = kids[3];
  if (!Children(aData, aPath.Signers, kids) || kids.size() != 1 || kids[0].Tag != 0x30) return false;
  aPath.Signer = kids[0];
  return true;
}

// What a certificate or a signature adds to the caches below; each cache
// is emptied when full, so certificates seen once do not pile up.
constexpr size_t kCacheEntries = 32;

TRWCriticalSection& CacheLock() {
  static TRWCriticalSection lock;
  return lock;
}

// The signer information of the signatures seen, by the bytes the reader's
// answer depends on: the certificates of the message and the signer's
// identifier.
std::map<std::string, TCertInfo>& SignInfoCache() {
  static std::map<std::string, TCertInfo> cache;
  return cache;
}

// Unsigned attributes as the reader encodes them, by type and value.
std::map<std::pair<std::string, std::string>, std::vector<uint8_t>>& AttributeCache() {
  static std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> cache;
  return cache;
}

bool SignInfoKey(const void* aSign, int32_t aSignSize, std::string& aKey) {
  if (!aSign || aSignSize <= 0) return false;
  const auto* data = static_cast<const uint8_t*>(aSign);
  TSignerPath path;
  if (!FindSigner(data, size_t(aSignSize), path)) return false;
  std::vector<TElement> kids;
  if (!Children(data, path.Signer, kids) || kids.size() < 2) return false;
  const TElement& sid = kids[1];
  aKey.clear();
  const std::string sidLen = std::to_string(sid.Head + sid.Len) + ":";
  aKey.append(sidLen);
  aKey.append(reinterpret_cast<const char*>(data + sid.Start), sid.Head + sid.Len);
  if (path.HasCerts)
    aKey.append(reinterpret_cast<const char*>(data + path.Certs.Start), path.Certs.Head + path.Certs.Len);
  return true;
}

// The encoded attribute (SEQUENCE { type, SET { OCTET STRING value } }),
// made by the reader's library once per type and value.
int32_t EncodedAttribute(cx::x509::TIntelProvider& aReader, const std::string& aOID, const std::string& aValue,
                         std::vector<uint8_t>& aOut) {
  const auto key = std::make_pair(aOID, aValue);
  {
    TReadLock lock(CacheLock());
    const auto& cache = AttributeCache();
    if (const auto it = cache.find(key); it != cache.end()) {
      aOut = it->second;
      return 0;
    }
  }
  std::vector<uint8_t> text(aValue.begin(), aValue.end());
  CRYPT_DATA_BLOB blob{DWORD(text.size()), text.data()};
  int32_t size = 0;
  int32_t r = aReader.EncodeExtension(X509_OCTET_STRING, &blob, nullptr, size);
  if (r != 0) return r;
  std::vector<uint8_t> octets(size_t(size) + 1);
  r = aReader.EncodeExtension(X509_OCTET_STRING, &blob, octets.data(), size);
  if (r != 0) return r;
  std::string oid = aOID;
  CRYPT_ATTR_BLOB attrValue{DWORD(size), octets.data()};
  CRYPT_ATTRIBUTE attr{oid.data(), 1, &attrValue};
  int32_t attrSize = 0;
  r = aReader.EncodeExtension(PKCS_ATTRIBUTE, &attr, nullptr, attrSize);
  if (r != 0) return r;
  aOut.assign(size_t(attrSize), 0);
  r = aReader.EncodeExtension(PKCS_ATTRIBUTE, &attr, aOut.data(), attrSize);
  if (r != 0) return r;
  aOut.resize(size_t(attrSize));
  TWriteLock lock(CacheLock());
  auto& cache = AttributeCache();
  if (cache.size() >= kCacheEntries) cache.clear();
  cache[key] = aOut;
  return 0;
}

// The signature with the first unsigned attribute of its only signer
// appended in place: the lengths around it grow, nothing else changes.
// False when the signature is not of that simple form (the reader then
// does the work).
bool AppendUnauthAttr(const uint8_t* aSign, size_t aSignSize, const std::vector<uint8_t>& aAttr,
                      std::vector<uint8_t>& aOut) {
  TSignerPath path;
  if (!FindSigner(aSign, aSignSize, path)) return false;
  std::vector<TElement> kids;
  // A signer that has unsigned attributes already keeps them sorted: left
  // to the reader.
  if (!Children(aSign, path.Signer, kids) || kids.empty() || kids.back().Tag == 0xA1) return false;
  // Every element on the path ends where its parent ends.
  if (path.Signers.End() != path.Signed.End() || path.Signed.End() != path.Wrap.End() ||
      path.Wrap.End() != path.Top.End())
    return false;
  const size_t attrSet = cx::DerHeaderSize(aAttr.size()) + aAttr.size();
  const size_t signerLen = path.Signer.Len + attrSet;
  const size_t signersLen = cx::DerHeaderSize(signerLen) + signerLen;
  const size_t signedLen = path.Signed.Len - path.Signers.Head - path.Signers.Len +
                           cx::DerHeaderSize(signersLen) + signersLen;
  const size_t wrapLen = cx::DerHeaderSize(signedLen) + signedLen;
  const size_t topLen = path.Top.Len - path.Wrap.Head - path.Wrap.Len + cx::DerHeaderSize(wrapLen) + wrapLen;
  aOut.clear();
  aOut.reserve(cx::DerHeaderSize(topLen) + topLen);
  cx::AppendDerHeader(aOut, path.Top.Tag, topLen);
  aOut.insert(aOut.end(), aSign + path.Top.Body(), aSign + path.Wrap.Start);
  cx::AppendDerHeader(aOut, path.Wrap.Tag, wrapLen);
  cx::AppendDerHeader(aOut, path.Signed.Tag, signedLen);
  aOut.insert(aOut.end(), aSign + path.Signed.Body(), aSign + path.Signers.Start);
  cx::AppendDerHeader(aOut, path.Signers.Tag, signersLen);
  cx::AppendDerHeader(aOut, path.Signer.Tag, signerLen);
  aOut.insert(aOut.end(), aSign + path.Signer.Body(), aSign + path.Signer.End());
  cx::AppendDerHeader(aOut, 0xA1, aAttr.size());
  aOut.insert(aOut.end(), aAttr.begin(), aAttr.end());
  return aOut.size() == cx::DerHeaderSize(topLen) + topLen;
}

}  // namespace

int32_t IntelGetCertInfo(const std::vector<uint8_t>& aCert, TCertInfo& aInfo) {
  aInfo = {};
  cx::x509::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  std::vector<uint8_t> bytes = aCert;
  cx::x509::TCertInfo info;
  const int32_t r = reader->GetCertInfo(bytes, info);
  if (r != 0) return r;
  return ConvertInfo(*reader, info, aInfo);
}

int32_t IntelGetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& aInfo) {
  aInfo = {};
  cx::x509::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  // The same certificates and signer give the same answer: the reader
  // decodes them once.
  std::string key;
  const bool keyed = SignInfoKey(aSign, aSignSize, key);
  if (keyed) {
    TReadLock lock(CacheLock());
    const auto& cache = SignInfoCache();
    if (const auto it = cache.find(key); it != cache.end()) {
      aInfo = it->second;
      return 0;
    }
  }
  cx::x509::TCertInfo info;
  int32_t r = reader->GetSignInfo(aSign, aSignSize, info);
  if (r != 0) return r;
  r = ConvertInfo(*reader, info, aInfo);
  if (r != 0 || !keyed) return r;
  TWriteLock lock(CacheLock());
  auto& cache = SignInfoCache();
  if (cache.size() >= kCacheEntries) cache.clear();
  cache[key] = aInfo;
  return 0;
}

bool IntelGetSignUID(const void* aSign, int32_t aSignSize, std::string& aUID) {
  aUID.clear();
  cx::x509::TIntelProvider* reader = Reader();
  if (!reader) return false;
  std::u16string uid;
  if (!reader->GetSignUID(aSign, aSignSize, uid)) return false;
  aUID = plat::Utf16ToAnsi(uid);
  return true;
}

int32_t IntelAddSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 int32_t& aNewSignSize, void* aNewSign, const std::string& aValue) {
  cx::x509::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  if (aSign && aSignSize > 0) {
    // The attribute is appended to the signer in place; the signature is
    // not decoded and encoded again.
    std::vector<uint8_t> attr, out;
    if (EncodedAttribute(*reader, aOID, aValue, attr) == 0 &&
        AppendUnauthAttr(static_cast<const uint8_t*>(aSign), size_t(aSignSize), attr, out)) {
      const int32_t capacity = aNewSignSize;
      aNewSignSize = int32_t(out.size());
      if (!aNewSign) return 0;
      if (capacity < 0 || size_t(capacity) < out.size()) return cx::x509::kCrtSignBufferTooSmall;
      std::memcpy(aNewSign, out.data(), out.size());
      return 0;
    }
  }
  return reader->AddSignerUnauthAttr(aOID, aSign, aSignSize, aValue, aNewSign, aNewSignSize);
}

int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 std::string& aValue) {
  aValue.clear();
  cx::x509::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  // A signature without unsigned attributes is an error here.
  return reader->GetSignerUnauthAttr(aOID, aSign, aSignSize, aValue, cx::x509::TUnauthAttrMissing::Error);
}

namespace {
int32_t ConvertInfo(cx::x509::TIntelProvider& aReader, cx::x509::TCertInfo& info, TCertInfo& aInfo) {
  cx::x509::TIntelProvider* reader = &aReader;
  int32_t r = 0;
  aInfo.UID = plat::Utf16ToAnsi(info.UID);
  aInfo.PubData = info.PubData;
  aInfo.SigData = info.SigData;
  aInfo.SubjectDer = info.derSubject;
  // The serial as a DER INTEGER, encoded by the reader's library.
  if (!info.derSerial.empty()) {
    CRYPT_INTEGER_BLOB blob{DWORD(info.derSerial.size()), info.derSerial.data()};
    int32_t size = 0;
    r = reader->EncodeExtension(X509_MULTI_BYTE_INTEGER, &blob, nullptr, size);
    if (r != 0) return r;
    aInfo.SerialDer.resize(size_t(size));
    r = reader->EncodeExtension(X509_MULTI_BYTE_INTEGER, &blob, aInfo.SerialDer.data(), size);
    if (r != 0) return r;
    aInfo.SerialDer.resize(size_t(size));
  }
  const cx::x509::TCertInfoName& s = info.Subject;
  using cx::x509::TSubjectAttr;
  const std::pair<TSubjectAttr, const std::u16string*> names[] = {
      {TSubjectAttr::CN, &s.CN},     {TSubjectAttr::E, &s.E},           {TSubjectAttr::O, &s.O},
      {TSubjectAttr::OU, &s.OU},     {TSubjectAttr::L, &s.L},           {TSubjectAttr::S, &s.S},
      {TSubjectAttr::C, &s.C},       {TSubjectAttr::T, &s.T},           {TSubjectAttr::OGRN, &s.OGRN},
      {TSubjectAttr::OGRNIP, &s.OGRNIP}, {TSubjectAttr::SNILS, &s.SNILS}, {TSubjectAttr::INN, &s.INN},
      {TSubjectAttr::STREET, &s.STREET}};
  for (const auto& [attr, value] : names)
    if (!value->empty()) aInfo.Subject.emplace_back(cx::x509::NameOf(attr), plat::Utf16ToUtf8(*value));
  return 0;
}
}  // namespace

int32_t IntelGetReportByCert(const std::vector<uint8_t>& aCert, std::u16string& aReport) {
  Reader();
  return cx::x509::IntelGetReportByCert(aCert, aReport);
}

int32_t IntelGetReportByReq(const std::vector<uint8_t>& aReq, std::u16string& aReport) {
  Reader();
  return cx::x509::IntelGetReportByReq(aReq, aReport);
}

bool DecodePEMCertificate(const std::vector<uint8_t>& aData, std::vector<uint8_t>& aDer) {
  if (AsText(aData).find("-----BEGIN ") == std::string_view::npos) return false;
  std::vector<uint8_t> bytes = aData;
  if (!cx::x509::DecodePEMCertificate(bytes) || bytes == aData) return false;
  aDer.swap(bytes);
  return true;
}

std::string CertificateToPEM(const std::vector<uint8_t>& aData) {
  return ToPEM(aData, kCertBegin, kCertEnd);
}

std::string RequestToPEM(const std::vector<uint8_t>& aData) {
  return ToPEM(aData, kReqBegin, kReqEnd);
}

}  // namespace token
