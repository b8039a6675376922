// The decoding and message helpers the crypt32 half of the library shares
// between its files: the packer that lays a decoded record into one caller
// buffer, DER element reading, and the hooks by which the message codec
// (capi_msgcodec.cpp) adds record types and message parameters.
#pragma once

#include <openssl/asn1.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capi_core.h"

typedef struct CMS_ContentInfo_st CMS_ContentInfo;
typedef struct CMS_SignerInfo_st CMS_SignerInfo;

namespace capi {

template <class T, class F>
std::string Der(const T* obj, F i2d) {
  const int n = i2d(const_cast<T*>(obj), nullptr);
  Require(n > 0, CRYPT_E_BAD_ENCODE);
  std::string out(size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d(const_cast<T*>(obj), &p);
  return out;
}
// Lays a decoded record and everything it points to into one caller
// buffer. Run once without a buffer to measure (pieces go to scratch
// memory), then again into the caller's buffer.
class TPacker {
 public:
  explicit TPacker(BYTE* base) : FBase(base) {}
  void* Alloc(size_t n) {
    FUsed = (FUsed + 7) & ~size_t(7);
    void* p;
    if (FBase) {
      p = FBase + FUsed;
    } else {
      FScratch.emplace_back(std::max<size_t>(n, 1));
      p = FScratch.back().data();
    }
    std::memset(p, 0, n);
    FUsed += n;
    return p;
  }
  template <class T>
  T* New(size_t count = 1) {
    return static_cast<T*>(Alloc(sizeof(T) * count));
  }
  BYTE* Copy(const void* data, size_t n) {
    auto* p = static_cast<BYTE*>(Alloc(n + 1));  // a terminator after texts
    if (n) std::memcpy(p, data, n);
    return p;
  }
  CRYPT_DATA_BLOB Blob(const void* data, size_t n) { return CRYPT_DATA_BLOB{DWORD(n), Copy(data, n)}; }
  CRYPT_DATA_BLOB Blob(const std::string& s) { return Blob(s.data(), s.size()); }
  char* Text(const std::string& s) { return reinterpret_cast<char*>(Copy(s.c_str(), s.size())); }
  size_t Used() const { return FUsed; }

 private:
  BYTE* FBase;
  size_t FUsed = 0;
  std::deque<std::vector<BYTE>> FScratch;
};
using TPackFn = void (*)(TPacker&, const std::string&);

// A serial number as the platform keeps it: the DER INTEGER's content bytes
// in reverse order, the sign byte included.
std::string SerialBytes(const ASN1_INTEGER* serial);
// An ASN.1 time as FILETIME ticks (100 ns since 1601, UTC); false when
// there is none or it does not read.
bool TimeTicks(const ASN1_TIME* t, uint64_t& aTicks);
// An ASN.1 time as FILETIME; zero when there is none or it does not read.
FILETIME FileTime(const ASN1_TIME* t);
// The dotted text of an OID.
std::string OidText(const ASN1_OBJECT* obj);
// An attribute as the platform's record: its OID and each value's DER.
void PackAttribute(TPacker& pack, X509_ATTRIBUTE* a, CRYPT_ATTRIBUTE& out);
// The whole length of the DER element at "at" (checked against the data),
// and the length of its header.
size_t ElementLength(const std::string& der, size_t at);
size_t HeaderLength(const std::string& der, size_t at);

// One whole DER element: the tag, the length of the content, the content.
std::string Tlv(unsigned char tag, const std::string& content);

// The signer of that index of a signed message; CRYPT_E_INVALID_INDEX past
// the last one.
CMS_SignerInfo* Signer(CMS_ContentInfo* cms, DWORD index);
// A record that fill lays out for the signer index, returned with the
// platform's size rules.
void ReturnPacked(void (*fill)(TPacker&, CMS_ContentInfo*, DWORD), CMS_ContentInfo* cms, DWORD index, void* out,
                  DWORD* outLen);

// The packer of a record type the message codec decodes; nullptr when it
// knows none.
TPackFn MessagePackerFor(const char* type);
// A message parameter the message codec answers; false when it knows none.
bool MessageParam(CMS_ContentInfo* cms, DWORD type, DWORD index, void* out, DWORD* outLen);
// Runs aBody on the decoded message of the handle under the message's lock;
// CRYPT_E_MSG_ERROR before the final update.
void WithDecodedMessage(HCRYPTMSG aMsg, const std::function<void(CMS_ContentInfo*)>& aBody);
// CMSG_CTRL_VERIFY_SIGNATURE of CryptMsgControl: pvCtrlPara is the
// CERT_INFO of the signer's certificate.
void VerifyMessageSignature(HCRYPTMSG hCryptMsg, DWORD dwFlags, const void* pvCtrlPara);
// The encodings of CryptEncodeObject for the bit string and the signing
// time (capi_keyinfo.cpp); empty when the type is another.
std::string EncodeSmallObject(const char* type, const void* info);

}  // namespace capi
