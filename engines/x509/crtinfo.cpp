/*
 * Reads certificates, detached signatures and certificate requests through crypt32 and advapi32
 * entries bound when the provider is built, and turns them into info structures or name=value text
 * reports. One provider per process lives in gProvider: the static unit object creates it under
 * gUnitLock when the library loads, and FreeProvider deletes it at unload or at exit. Most methods
 * check their arguments first, then FInitialize, then open a message or certificate context inside
 * a small holder that closes it on every return. Failing steps are logged through
 * capi_reports::LogLastError, whose code they return. DER input that does not decode is retried
 * after PEM armour is stripped and the Base64 is decoded; the report methods hand the bound
 * crypt32 entries to capi_reports with the reader's options.
 */
#include "crtinfo.h"
#include "RWSyncs.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "CatchAll.h"
#include "DbugIntf.h"
#include "DerReader.h"
#include "ExitRelease.h"
#include "KxSysTools.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "capi_reports.h"
#include "subject_attributes.h"
#include "platform/platform.h"

namespace cx::x509 {

namespace {

// The encoding type passed to the crypt32 encode, decode, certificate and message calls made in
// this file.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char16_t kAdvapi32[] = u"advapi32.dll";
constexpr char16_t kCrypt32[] = u"crypt32.dll";
// The thumbprint of the certificate report: SHA-1, 40 hex digits.
constexpr char kSha1OID[] = "1.3.14.3.2.26";
// A SHA-1 digest is 20 bytes, so its hex text is 20 × 2 = 40 characters; this is the capacity
// HashBuffer gets for the thumbprint.
constexpr int32_t kThumbprintChars = 40;
// The largest unsigned attribute value read from a signature.
constexpr DWORD kMaxUnauthValue = 1024;

// Null or empty data gives empty text without calling BufferToHexStr.
std::u16string Hex(const BYTE* aData, DWORD aSize, int32_t aGroup, int32_t aLine) {
  std::u16string text;
  if (aData && aSize) BufferToHexStr(aData, int32_t(aSize), aGroup, text, aLine);
  return text;
}

// A copy of the bytes, empty for a null pointer or zero size, so blob fields can be passed without
// checks.
std::vector<uint8_t> Bytes(const BYTE* aData, DWORD aSize) {
  return aData && aSize ? std::vector<uint8_t>(aData, aData + aSize) : std::vector<uint8_t>();
}

// A FILETIME counts 100 ns ticks since 1601-01-01 UTC. Dividing by 10^7 gives seconds, and
// subtracting 11644473600 (the seconds from 1601 to 1970) gives Unix time: ticks
// 116444736000000000 become 0, that is 1970-01-01 00:00:00. A zero time, or one gmtime_r cannot
// convert, leaves the default TCertDateTime.
TCertDateTime DateTimeOf(const FILETIME& aTime) {
  TCertDateTime out;
  const uint64_t ticks = (uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime;
  if (ticks == 0) return out;
  const time_t seconds = time_t(ticks / 10000000ULL) - time_t(11644473600LL);
  std::tm tm{};
  if (!gmtime_r(&seconds, &tm)) return out;
  out.Year = uint16_t(tm.tm_year + 1900);
  out.Month = uint16_t(tm.tm_mon + 1);
  out.DayOfWeek = uint16_t(tm.tm_wday);
  out.Day = uint16_t(tm.tm_mday);
  out.Hour = uint16_t(tm.tm_hour);
  out.Minute = uint16_t(tm.tm_min);
  out.Second = uint16_t(tm.tm_sec);
  // ticks / 10000 is milliseconds since 1601, and % 1000 keeps the fraction of the second: ticks
  // X·10^7 + 2345678 give 234.
  out.Millisecond = uint16_t(ticks / 10000ULL % 1000ULL);
  return out;
}

// Parameters go into hex only when they are 1 to 200 bytes long, the same bounds FormatAlgorithm
// uses; all other lengths leave them empty.
TCryptAlgorithm AlgorithmOf(const CRYPT_ALGORITHM_IDENTIFIER& aAlg) {
  TCryptAlgorithm out;
  if (aAlg.pszObjId) out.OID = aAlg.pszObjId;
  if (aAlg.Parameters.cbData >= 1 && aAlg.Parameters.cbData <= 200)
    out.Parameters = Hex(aAlg.Parameters.pbData, aAlg.Parameters.cbData, 2, 200);
  return out;
}

// The key value of the subject public key bits: the content of the OCTET
// STRING they hold (GOST keys); other bits without their first two bytes.
std::vector<uint8_t> PublicKeyValue(const CRYPT_BIT_BLOB& aBits) {
  const BYTE* p = aBits.pbData;
  const DWORD n = p ? aBits.cbData : 0;
  cx::TDerElement e;
  // A single DER OCTET STRING (tag 0x04) that ends exactly at the blob's end yields its content.
  // For bytes 04 40 followed by 64 key bytes, n = 66 and the 64 bytes after the header are
  // returned.
  if (n >= 2 && p[0] == 0x04 && cx::ReadDerElement(p, 0, n, e, cx::TDerLengths::Definite) && e.End() == n)
    return Bytes(p + e.Head, DWORD(e.Length));
  // Any other bits lose their first two bytes (5 bytes give the last 3); fewer than 3 bytes give
  // an empty value.
  return n >= 3 ? Bytes(p + 2, n - 2) : std::vector<uint8_t>();
}

// A detached signature opened for decoding, closed on every way out.
struct TMsgHolder {
  // The provider whose bound FCryptMsgClose the destructor calls.
  const TIntelProvider& Owner;
  HCRYPTMSG Msg = nullptr;
  // Only a handle that was opened is closed, so a holder whose open failed does nothing.
  ~TMsgHolder() {
    if (Msg) Owner.FCrypt32.FCryptMsgClose(Msg);
  }
  // Opens the message and feeds it the whole signature; a failing update is
  // only logged (the next step fails on its own). 0 or the open's code.
  int32_t Open(const void* aSign, int32_t aSignSize, const std::u16string& aStep) {
    // CMSG_DETACHED_FLAG because the signed content is not inside the signature. Message type 0
    // lets crypt32 take the type from the encoded bytes.
    Msg = Owner.FCrypt32.FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (!Msg) return TIntelProvider::LogLastError(aStep + u" - FCryptMsgOpenToDecode");
    // fFinal TRUE: the whole signature goes in one update.
    if (!Owner.FCrypt32.FCryptMsgUpdate(Msg, static_cast<const BYTE*>(aSign), DWORD(aSignSize), TRUE))
      TIntelProvider::LogLastError(aStep + u" - FCryptMsgUpdate");
    return 0;
  }
};

// Frees the context CreateCertContextByBuffer created when the holder leaves scope, so early
// returns after creation need no explicit free.
struct TCertHolder {
  const TIntelProvider& Owner;
  PCCERT_CONTEXT Cert = nullptr;
  ~TCertHolder() {
    if (Cert) Owner.FCrypt32.FCertFreeCertificateContext(Cert);
  }
};

// Keeps the text after the begin marker and before the end marker (all of it when a marker is
// missing), drops line breaks and Base64-decodes the rest into aBytes. On a decode exception it
// returns false and aBytes stays unchanged; an empty decode also gives false but leaves aBytes
// empty.
bool DecodePEM(std::vector<uint8_t>& aBytes, const std::string& aBegin, const std::string& aEnd) {
  std::string text(aBytes.begin(), aBytes.end());
  const size_t begin = text.find(aBegin);
  if (begin != std::string::npos) text.erase(0, begin + aBegin.size());
  const size_t end = text.find(aEnd);
  if (end != std::string::npos) text.erase(end);
  std::string clean;
  clean.reserve(text.size());
  // A CR LF pair and a lone LF are dropped, a lone CR is kept: "QUJD\r\nREVG" becomes "QUJDREVG".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (text[i] != '\n') clean += text[i];
  }
  try {
    aBytes = DecodeBase64ToBytes(clean);
  } catch (const EMimeException&) {
    return false;
  }
  return !aBytes.empty();
}

// Serialises the creation and deletion of gProvider in LoadProvider and FreeProvider.
TEngineMutex gUnitLock;
// Null before the load and after FreeProvider; the Intel... entry points report kCrtNotBound while
// it is null.
TIntelProvider* gProvider = nullptr;

// The provider goes before the CryptoAPI library it holds ends at exit.
cx::TExitRelease gProviderAtExit(&FreeProvider);

// Loads the provider when the library is loaded, frees it when unloaded.
struct TUnit {
  // Runs at library load and unload. FreeProvider returns early when gProvider is already null, so
  // the unload call and the exit release together free the provider only once.
  TUnit() { LoadProvider(); }
  ~TUnit() { FreeProvider(); }
} gUnit;

}  // namespace

// ---- TIntelProvider ----

TIntelProvider::TIntelProvider() {
  // FInitialize becomes true only after both libraries load and both bindings succeed; every
  // operation that needs the entries checks it.
  FInitialize = false;
  FCrypto = 0;
  // The binding result is kept until crypt32 is bound too; a failed advapi32 load is detected
  // through FIsLibraryLoaded.
  const bool advapiBound = LoadAndBind(kAdvapi32, FAdvapi32);
  if (!FIsLibraryLoaded) {
    SendDebugMessage(u"TIntelProvider.Create - can not load advapi32.dll. " + GetLastErrorText());
    return;
  }
  // crypt32 is held in FaddDLLHandle, whose entries in FCrypt32 serve all the certificate, message
  // and report calls.
  FaddDLLHandle = TLibraryRef::Load(kCrypt32);
  if (!FaddDLLHandle) {
    FIsLibraryLoaded = false;
    SendDebugMessage(u"TIntelProvider.Create - can not load crypt32.dll. " + GetLastErrorText());
    return;
  }
  const bool crypt32Bound = BindEntries(FaddDLLHandle.Get(), kCrypt32, FCrypt32).Complete();
  // Both tables must bind completely; a partial binding leaves the provider unusable, with
  // FInitialize false.
  FIsAllFunctionInited = advapiBound && crypt32Bound;
  if (!FIsAllFunctionInited) {
    SendDebugMessage(u"TIntelProvider.Create - can not load all functions from advapi32.dll, crypt32.dll");
    return;
  }
  FInitialize = true;
  SendDebugMessage(u"TIntelProvider.Create OK from advapi32.dll");
}

// Releases the context InitCrypto acquired, if one was acquired and the release entry is bound.
TIntelProvider::~TIntelProvider() {
  FInitialize = false;
  if (FCrypto && FAdvapi32.FCryptReleaseContext) FAdvapi32.FCryptReleaseContext(FCrypto, 0);
  FCrypto = 0;
}

int32_t TIntelProvider::LogLastError(const std::u16string& aText) { return capi_reports::LogLastError(aText); }

// Acquires the default PROV_RSA_FULL context once, with no container. Later calls return 0 at
// once, and HashBuffer passes the context as its hCryptProv. Returns kCrtNotBound before binding,
// and kCrtAcquireFault when an exception escapes.
int32_t TIntelProvider::InitCrypto() {
  if (!FInitialize) return kCrtNotBound;
  if (FCrypto) return 0;
  try {
    SendDebugMessage(u"GetRandomFromIntelDRV - FCryptAcquireContext");
    HCRYPTPROV context = 0;
    if (!FAdvapi32.FCryptAcquireContextW(&context, nullptr, nullptr, PROV_RSA_FULL, 0))
      return LogLastError(u"intelGetCertInfo - FCryptAcquireContext");
    FCrypto = context;
    return 0;
  } CX_CATCH_ALL {
    return kCrtAcquireFault;
  }
}

// Tries aBytes as DER first. When that fails and the bytes decode as PEM, aBytes is replaced by
// the DER in place and tried again. The code returned is the one logged for the last failure.
int32_t TIntelProvider::CreateCertContextByBuffer(std::vector<uint8_t>& aBytes, PCCERT_CONTEXT& aContext) {
  aContext = FCrypt32.FCertCreateCertificateContext(kEncoding, aBytes.data(), DWORD(aBytes.size()));
  if (aContext) return 0;
  int32_t code = LogLastError(u"CreateCertContextByBuffer - UserCert = Nil");
  if (DecodePEMCertificate(aBytes)) {
    aContext = FCrypt32.FCertCreateCertificateContext(kEncoding, aBytes.data(), DWORD(aBytes.size()));
    if (aContext) return 0;
    code = LogLastError(u"CreateCertContextByBuffer - UserCert = Nil");
  }
  return code;
}

bool TIntelProvider::DecodeNameAttributes(const CERT_NAME_BLOB& aName, TAttributes& aAttributes) {
  capi_reports::TReportApi api;
  api.CryptDecodeObject = FCrypt32.FCryptDecodeObject;
  std::vector<uint64_t> buffer;
  // X509_UNICODE_NAME gives every value as UTF-16 text, so cbData / 2 is its length in characters.
  if (!capi_reports::Decode(api, X509_UNICODE_NAME, aName.pbData, aName.cbData, buffer)) return false;
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
  for (DWORD i = 0; i < name->cRDN; ++i)
    for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
      if (!attr.pszObjId) continue;
      // Add keeps the last value of a repeated OID, and an empty value removes the entry for its
      // OID.
      aAttributes.Add(attr.pszObjId, std::u16string(reinterpret_cast<const char16_t*>(attr.Value.pbData),
                                                    attr.Value.cbData / sizeof(char16_t)));
    }
  return true;
}

void TIntelProvider::GetCertInfoName(const CERT_NAME_BLOB& aName, TCertInfoName& aInfo) {
  aInfo = TCertInfoName{};
  TAttributes attrs;
  // An empty or undecodable name leaves every field empty.
  if (!aName.pbData || !aName.cbData || !DecodeNameAttributes(aName, attrs)) return;
  const auto value = [&](TSubjectAttr a) { return attrs.GetAttributeValue(OidOf(a)); };
  aInfo.CN = value(TSubjectAttr::CN);
  aInfo.E = value(TSubjectAttr::E);
  aInfo.O = value(TSubjectAttr::O);
  aInfo.OU = value(TSubjectAttr::OU);
  aInfo.L = value(TSubjectAttr::L);
  aInfo.S = value(TSubjectAttr::S);
  aInfo.C = value(TSubjectAttr::C);
  aInfo.T = value(TSubjectAttr::T);
  aInfo.OGRN = value(TSubjectAttr::OGRN);
  aInfo.OGRNIP = value(TSubjectAttr::OGRNIP);
  aInfo.SNILS = value(TSubjectAttr::SNILS);
  aInfo.INN = value(TSubjectAttr::INN);
  // DC is looked up by its OID directly instead of through TSubjectAttr.
  aInfo.DC = attrs.GetAttributeValue("0.9.2342.19200300.100.1.25");
  aInfo.STREET = value(TSubjectAttr::STREET);
}

// Everything put into Info is copied out of the CERT_INFO, so Info outlives the context or buffer
// it was read from.
int32_t TIntelProvider::GetCertInfoByContext(const CERT_INFO* pCertInfo, TCertInfo& Info) {
  Info = TCertInfo{};
  if (!pCertInfo) return kCrtAbsent;
  const CERT_INFO& ci = *pCertInfo;
  Info.derSerial = Bytes(ci.SerialNumber.pbData, ci.SerialNumber.cbData);
  // CryptoAPI keeps serial numbers least significant byte first; reversing them gives the usual
  // big-endian hex.
  Info.UID = ReversedBufferToHexStr(Info.derSerial.data(), int32_t(Info.derSerial.size()));
  Info.derSubject = Bytes(ci.Subject.pbData, ci.Subject.cbData);
  GetCertInfoName(ci.Subject, Info.Subject);
  GetCertInfoName(ci.Issuer, Info.Issuer);
  Info.NotBefore = DateTimeOf(ci.NotBefore);
  Info.NotAfter = DateTimeOf(ci.NotAfter);
  Info.SignAlg = AlgorithmOf(ci.SignatureAlgorithm);
  Info.PKeyAlg = AlgorithmOf(ci.SubjectPublicKeyInfo.Algorithm);
  Info.PubData = PublicKeyValue(ci.SubjectPublicKeyInfo.PublicKey);
  return 0;
}

int32_t TIntelProvider::GetCertInfo(std::vector<uint8_t>& PubBuf, TCertInfo& Info) {
  Info = TCertInfo{};
  // Empty input gives kCrtAbsent before the binding is checked.
  if (PubBuf.empty()) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  TCertHolder cert{*this};
  const int32_t result = CreateCertContextByBuffer(PubBuf, cert.Cert);
  if (result != 0) return result;
  return GetCertInfoByContext(cert.Cert->pCertInfo, Info);
}

int32_t TIntelProvider::GetSignCert(const void* aSign, int32_t aSignSize, std::vector<uint8_t>& Cert) {
  Cert.clear();
  if (!aSign || aSignSize <= 0) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  TMsgHolder msg{*this};
  if (const int32_t opened = msg.Open(aSign, aSignSize, u"GetSignCert"); opened != 0) return opened;
  DWORD size = 0;
  // Certificate index 0 of the signature: a size query first, then the bytes.
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_CERT_PARAM, 0, nullptr, &size))
    return LogLastError(u"GetSignCert - FCryptMsgGetParam 1 ");
  Cert.assign(size, 0);
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_CERT_PARAM, 0, Cert.data(), &size)) {
    Cert.clear();
    return LogLastError(u"GetSignCert - FCryptMsgGetParam 2 ");
  }
  // Shrinks to the size the second call actually wrote.
  Cert.resize(size);
  TCertHolder cert{*this};
  // The context is made only to check that the bytes form a certificate; it is freed at return,
  // and Cert is emptied when they do not.
  const int32_t result = CreateCertContextByBuffer(Cert, cert.Cert);
  if (result != 0) Cert.clear();
  return result;
}

int32_t TIntelProvider::GetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& Info) {
  Info = TCertInfo{};
  if (!aSign || aSignSize <= 0) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  TMsgHolder msg{*this};
  if (const int32_t opened = msg.Open(aSign, aSignSize, u"GetSignInfo"); opened != 0) return opened;
  DWORD size = 0;
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size))
    return LogLastError(u"GetSignInfo - FCryptMsgGetParam 1");
  // A uint64_t buffer keeps the CERT_INFO and its inner pointers aligned. The extra word rounds
  // up: 100 bytes become 13 words, 104 bytes.
  std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
  // The second call is given the whole rounded capacity.
  size = DWORD(buffer.size() * sizeof(uint64_t));
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, buffer.data(), &size))
    return LogLastError(u"GetSignInfo - FCryptMsgGetParam 2");
  return GetCertInfoByContext(reinterpret_cast<const CERT_INFO*>(buffer.data()), Info);
}

bool TIntelProvider::GetSignUID(const void* aSign, int32_t aSignSize, std::u16string& UID) {
  UID.clear();
  if (!aSign || aSignSize <= 0 || !FInitialize) return false;
  const auto* sign = static_cast<const BYTE*>(aSign);
  DWORD size = 0;
  // Decodes the signature as content info whose content is a sequence of any values, then searches
  // them for a SET of signer infos.
  if (!FCrypt32.FCryptDecodeObject(kEncoding, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, sign, DWORD(aSignSize), 0, nullptr,
                                   &size)) {
    LogLastError(u"sigDecodeUID - Error (len)");
    return false;
  }
  std::vector<uint64_t> content(size / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCryptDecodeObject(kEncoding, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, sign, DWORD(aSignSize), 0,
                                   content.data(), &size)) {
    LogLastError(u"sigDecodeUID - Error");
    return false;
  }
  const auto* info = reinterpret_cast<const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(content.data());
  // Elements that are not a definite-length, non-empty SET, or whose content does not decode as a
  // signer info, are skipped. The first non-empty serial found is returned as reversed hex.
  for (DWORD i = 0; i < info->cValue; ++i) {
    // The SET of signers, whole within the blob the provider gave, with a
    // definite length.
    const CRYPT_DER_BLOB& element = info->rgValue[i];
    cx::TDerElement set;
    if (!cx::ReadDerElement(element.pbData, 0, element.cbData, set, cx::TDerLengths::Definite) || set.Tag != 0x31 ||
        set.Length == 0)
      continue;
    // The SET's content is decoded as one PKCS7_SIGNER_INFO, that is, its first signer.
    const BYTE* body = element.pbData + set.ContentAt();
    const DWORD bodySize = DWORD(set.Length);
    DWORD need = 0;
    if (!FCrypt32.FCryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, body, bodySize, 0, nullptr, &need)) {
      LogLastError(u"sigUIDFromBlob - Error (len)");
      continue;
    }
    std::vector<uint64_t> signer(need / sizeof(uint64_t) + 1, 0);
    if (!FCrypt32.FCryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, body, bodySize, 0, signer.data(), &need)) {
      LogLastError(u"sigUIDFromBlob - Error");
      continue;
    }
    const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(signer.data());
    UID = ReversedBufferToHexStr(si->SerialNumber.pbData, int32_t(si->SerialNumber.cbData));
    if (!UID.empty()) return true;
  }
  return false;
}

int32_t TIntelProvider::GetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                            std::string& aValue, TUnauthAttrMissing aMissing) {
  aValue.clear();
  if (!aSign || aSignSize <= 0) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  TMsgHolder msg{*this};
  if (const int32_t opened = msg.Open(aSign, aSignSize, u"GetSignerUnauthAttr"); opened != 0) return opened;
  DWORD size = 0;
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size)) {
    // A signer without unsigned attributes: nothing to read, in the form
    // that asks for that answer.
    if (aMissing == TUnauthAttrMissing::Empty && plat::GetLastError() == CRYPT_E_ATTRIBUTES_MISSING) return 0;
    return LogLastError(u"GetSignerUnauthAttr - FCryptMsgGetParam (len)");
  }
  std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
  size = DWORD(buffer.size() * sizeof(uint64_t));
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer.data(), &size))
    return LogLastError(u"GetSignerUnauthAttr - FCryptMsgGetParam");
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
  // Only signer 0's first unsigned attribute is read. A missing list, a different OID or no values
  // give 0 with an empty aValue.
  if (attrs->cAttr == 0 || !attrs->rgAttr) return 0;
  const CRYPT_ATTRIBUTE& first = attrs->rgAttr[0];
  if (!first.pszObjId || aOID != first.pszObjId || first.cValue == 0 || !first.rgValue) return 0;
  const CRYPT_ATTR_BLOB& value = first.rgValue[0];
  DWORD need = 0;
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0, nullptr, &need))
    return LogLastError(u"GetSignerUnauthAttr - FCryptDecodeObject (len)");
  std::vector<uint64_t> octets(need / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0, octets.data(), &need))
    return LogLastError(u"GetSignerUnauthAttr - FCryptDecodeObject");
  const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(octets.data());
  // The OCTET STRING content is kept only when it is 1 to kMaxUnauthValue (1024) bytes long;
  // larger or empty values leave aValue empty with result 0.
  if (blob->pbData && blob->cbData >= 1 && blob->cbData <= kMaxUnauthValue)
    aValue.assign(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  return 0;
}

int32_t TIntelProvider::AddSignerUnauthAttr(const std::string& aOID, const void* aSignBuffer,
                                            int32_t aSignSize, const std::string& aValue, void* aNewSign,
                                            int32_t& aNewSignSize) {
  if (!aSignBuffer || aSignSize <= 0) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  // The value as an OCTET STRING, then the attribute around it.
  std::vector<uint8_t> text(aValue.begin(), aValue.end());
  CRYPT_DATA_BLOB blob{DWORD(text.size()), text.data()};
  int32_t size = 0;
  int32_t r = EncodeExtension(X509_OCTET_STRING, &blob, nullptr, size);
  if (r != 0) return r;
  std::vector<uint8_t> octets(size_t(size) + 1);
  r = EncodeExtension(X509_OCTET_STRING, &blob, octets.data(), size);
  if (r != 0) return r;
  // CRYPT_ATTRIBUTE takes a non-const OID pointer, so a modifiable copy is used.
  std::string oid = aOID;
  CRYPT_ATTR_BLOB attrValue{DWORD(size), octets.data()};
  CRYPT_ATTRIBUTE attr{oid.data(), 1, &attrValue};
  int32_t attrSize = 0;
  r = EncodeExtension(PKCS_ATTRIBUTE, &attr, nullptr, attrSize);
  if (r != 0) return r;
  std::vector<uint8_t> encoded(size_t(attrSize) + 1);
  r = EncodeExtension(PKCS_ATTRIBUTE, &attr, encoded.data(), attrSize);
  if (r != 0) return r;

  TMsgHolder msg{*this};
  // Opened directly rather than through TMsgHolder::Open, with the same rule: a failing update is
  // only logged.
  msg.Msg = FCrypt32.FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  if (!msg.Msg) return LogLastError(u"AddSignAttribute - FCryptMsgOpenToDecode");
  if (!FCrypt32.FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aSignBuffer), DWORD(aSignSize), TRUE))
    LogLastError(u"AddSignAttribute - FCryptMsgUpdate");
  // Signer index 0 gets the encoded attribute among its unsigned attributes.
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {DWORD(attrSize), encoded.data()}};
  if (!FCrypt32.FCryptMsgControl(msg.Msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para))
    return LogLastError(u"AddSignAttribute - CryptMsgControl ");
  DWORD len = 0;
  // CMSG_ENCODED_MESSAGE gives the whole signature re-encoded with the new attribute.
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &len))
    return LogLastError(u"AddSignAttribute - FCryptMsgGetParam (len)");
  std::vector<uint8_t> out(size_t(len) + 1);
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_ENCODED_MESSAGE, 0, out.data(), &len))
    return LogLastError(u"AddSignAttribute - FCryptMsgGetParam");
  // Size protocol: a null aNewSign reports the size only. A buffer that is too small gets the size
  // and kCrtSignBufferTooSmall; otherwise the bytes are copied and the size set.
  if (!aNewSign) {
    aNewSignSize = int32_t(len);
    return 0;
  }
  if (aNewSignSize < 0 || DWORD(aNewSignSize) < len) {
    aNewSignSize = int32_t(len);
    return kCrtSignBufferTooSmall;
  }
  std::memcpy(aNewSign, out.data(), len);
  aNewSignSize = int32_t(len);
  return 0;
}

int32_t TIntelProvider::EncodeExtension(const char* aStructType, const void* aStructInfo, void* aOut,
                                        int32_t& aOutSize) {
  if (!FInitialize) return kCrtNotBound;
  DWORD size = 0;
  // The size query runs on every call, so a caller's buffer is checked against the exact encoded
  // size.
  if (!FCrypt32.FCryptEncodeObject(kEncoding, aStructType, aStructInfo, nullptr, &size))
    return LogLastError(u"EncodeExtension - CryptEncodeObject");
  if (!aOut) {
    aOutSize = int32_t(size);
    return 0;
  }
  // A negative or too small aOutSize receives the needed size along with kCrtBufferTooSmall, and
  // nothing is written.
  if (aOutSize < 0 || DWORD(aOutSize) < size) {
    aOutSize = int32_t(size);
    return kCrtBufferTooSmall;
  }
  if (!FCrypt32.FCryptEncodeObject(kEncoding, aStructType, aStructInfo, static_cast<BYTE*>(aOut), &size))
    return LogLastError(u"EncodeExtension - CryptEncodeObject");
  aOutSize = int32_t(size);
  return 0;
}

BOOL TIntelProvider::MsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara) {
  // Without binding, answers FALSE without calling crypt32.
  if (!FInitialize) return FALSE;
  return FCrypt32.FCryptMsgControl(hCryptMsg, dwFlags, dwCtrlType, pvCtrlPara);
}

int32_t TIntelProvider::HashBuffer(const void* aData, int32_t aSize, int32_t& aOutSize, void* aOut,
                                   int32_t aOutType, const char* aHashOID) {
  // An empty or null hash OID is refused with kCrtNotBound before the data is checked.
  if (!aHashOID || !*aHashOID) return kCrtNotBound;
  if (!aData || aSize <= 0) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  char oid[65] = {};
  // pszObjId is non-const, so the OID is copied into a zeroed 65-byte buffer; at most 64
  // characters are kept.
  std::strncpy(oid, aHashOID, 64);
  CRYPT_HASH_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = kEncoding;
  para.hCryptProv = FCrypto;
  para.HashAlgorithm.pszObjId = oid;
  const BYTE* parts[1] = {static_cast<const BYTE*>(aData)};
  DWORD sizes[1] = {DWORD(aSize)};
  DWORD digestSize = 0;
  // Detached hashing with no output blob: only the digest is produced, its size queried first.
  if (!FCrypt32.FCryptHashMessage(&para, TRUE, 1, parts, sizes, nullptr, nullptr, nullptr, &digestSize))
    return LogLastError(u"HashBuffer - CryptHashMessage");
  std::vector<uint8_t> digest(digestSize);
  if (!FCrypt32.FCryptHashMessage(&para, TRUE, 1, parts, sizes, nullptr, nullptr, digest.data(), &digestSize))
    return LogLastError(u"HashBuffer - CryptHashMessage");
  digest.resize(digestSize);
  std::string out;
  // Type 1 goes through EncodeBufferToString, type 2 is hex text, and any other type is the raw
  // digest; a SHA-1 digest is 20 raw bytes or 40 hex characters.
  if (aOutType == 1) {
    out = EncodeBufferToString(digest.data(), int32_t(digest.size()));
  } else if (aOutType == 2) {
    BufferToHexAnsi(digest.data(), int32_t(digest.size()), 255, out, 255);
  } else {
    out.assign(digest.begin(), digest.end());
  }
  // The same size protocol as EncodeExtension, applied to the converted text.
  if (!aOut) {
    aOutSize = int32_t(out.size());
    return 0;
  }
  if (aOutSize < 0 || size_t(aOutSize) < out.size()) {
    aOutSize = int32_t(out.size());
    return kCrtBufferTooSmall;
  }
  std::memcpy(aOut, out.data(), out.size());
  aOutSize = int32_t(out.size());
  return 0;
}

// ---- Reports ----

namespace {

// Fills the report table from the bound crypt32 entries, including the message calls, so CMC
// requests decode too.
capi_reports::TReportApi ReportApi(const TIntelProvider& aProvider) {
  capi_reports::TReportApi api;
  api.CryptDecodeObject = aProvider.FCrypt32.FCryptDecodeObject;
  api.CryptFindOIDInfo = aProvider.FCrypt32.FCryptFindOIDInfo;
  api.CryptMsgOpenToDecode = aProvider.FCrypt32.FCryptMsgOpenToDecode;
  api.CryptMsgUpdate = aProvider.FCrypt32.FCryptMsgUpdate;
  api.CryptMsgGetParam = aProvider.FCrypt32.FCryptMsgGetParam;
  api.CryptMsgClose = aProvider.FCrypt32.FCryptMsgClose;
  return api;
}

}  // namespace

int32_t TIntelProvider::GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT UserCert, std::u16string& aReport) {
  aReport.clear();
  if (!UserCert || !UserCert->pCertInfo) return kCrtAbsent;
  // Reader options: a plain header, so no container name and no provider-specific lines.
  aReport = capi_reports::GetCertHeaderReport(ReportApi(*this), *UserCert->pCertInfo, UserCert->pbCertEncoded,
                                              UserCert->cbCertEncoded, capi_reports::ReaderOptions());
  return 0;
}

// The raw subject public key bits, any DER wrapper included, unlike PublicKeyValue. Bits with a
// null pointer but a non-zero size give kCrtAbsent.
int32_t TIntelProvider::GetPublicKeyFromCertificate(PCCERT_CONTEXT pUserCert, void* aPKeyBuffer,
                                                    int32_t& aPKeyBufferSize) {
  if (!pUserCert || !pUserCert->pCertInfo) return kCrtAbsent;
  const CRYPT_BIT_BLOB& key = pUserCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (!key.pbData && key.cbData) return kCrtAbsent;
  if (!aPKeyBuffer) {
    aPKeyBufferSize = int32_t(key.cbData);
    return 0;
  }
  // The same size protocol as EncodeExtension: a null buffer reports the size, and a too small one
  // gets the size and kCrtBufferTooSmall.
  if (aPKeyBufferSize < 0 || DWORD(aPKeyBufferSize) < key.cbData) {
    aPKeyBufferSize = int32_t(key.cbData);
    return kCrtBufferTooSmall;
  }
  if (key.cbData) std::memcpy(aPKeyBuffer, key.pbData, key.cbData);
  aPKeyBufferSize = int32_t(key.cbData);
  return 0;
}

int32_t TIntelProvider::GetPublicKeyReportByContext(PCCERT_CONTEXT pUserCert, std::u16string& aReport) {
  aReport.clear();
  int32_t size = 0;
  // Size query, then the copy; the extra byte keeps the buffer non-empty for a zero-length key.
  int32_t result = GetPublicKeyFromCertificate(pUserCert, nullptr, size);
  if (result != 0) return result;
  std::vector<uint8_t> key(size_t(size) + 1);
  if ((result = GetPublicKeyFromCertificate(pUserCert, key.data(), size)) != 0) return result;
  const CERT_INFO& info = *pUserCert->pCertInfo;
  aReport = capi_reports::GetKeyValidityReport(ReportApi(*this), key.data(), DWORD(size),
                                               info.SubjectPublicKeyInfo.Algorithm, info.NotAfter, info.NotBefore,
                                               capi_reports::ReaderOptions());
  char thumbprint[kThumbprintChars] = {};
  int32_t digits = kThumbprintChars;
  // Thmb= is the SHA-1 hex of the whole encoded certificate, in at most 40 characters. It is added
  // only when hashing succeeds, and no CR LF follows it, as the report ends there.
  if (HashBuffer(pUserCert->pbCertEncoded, int32_t(pUserCert->cbCertEncoded), digits, thumbprint, 2, kSha1OID) == 0)
    aReport += u"Thmb=" + plat::Utf8ToUtf16(std::string(thumbprint, size_t(digits)));
  return 0;
}

// Cert is taken by value because CreateCertContextByBuffer may replace it with PEM-decoded bytes.
int32_t TIntelProvider::GetReportByCert(std::vector<uint8_t> Cert, std::u16string& aReport) {
  aReport.clear();
  if (Cert.empty()) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  TCertHolder cert{*this};
  const int32_t result = CreateCertContextByBuffer(Cert, cert.Cert);
  if (result != 0) return result;
  // The result is not needed: the context and its info are known to be present here.
  GetPublicKeyReportHeaderByContext(cert.Cert, aReport);
  aReport += capi_reports::GetCertTailReport(ReportApi(*this), *cert.Cert->pCertInfo, capi_reports::ReaderOptions());
  std::u16string keyPart;
  // A key part that fails is left out, and the report still succeeds.
  if (GetPublicKeyReportByContext(cert.Cert, keyPart) == 0) aReport += keyPart;
  return 0;
}

int32_t TIntelProvider::DecodeRequestBuffer(std::vector<uint8_t>& aBytes, std::vector<uint64_t>& aRequest) {
  const capi_reports::TReportApi api = ReportApi(*this);
  const capi_reports::TReportOptions options = capi_reports::ReaderOptions();
  int32_t result = capi_reports::DecodeCertificateRequest(api, aBytes.data(), DWORD(aBytes.size()), aRequest, options);
  // Raw bytes are tried first, then PEM request armour. A successful PEM decode rewrites aBytes to
  // DER, which the caller then passes to the report body; when it fails, the first result stands.
  if (result != 0 && DecodePEMRequest(aBytes))
    result = capi_reports::DecodeCertificateRequest(api, aBytes.data(), DWORD(aBytes.size()), aRequest, options);
  return result;
}

int32_t TIntelProvider::GetReportByReq(std::vector<uint8_t> Req, std::u16string& aReport) {
  aReport.clear();
  if (Req.empty()) return kCrtAbsent;
  if (!FInitialize) return kCrtNotBound;
  std::vector<uint64_t> buffer;
  // Req is a by-value copy, so the PEM-to-DER rewrite leaves the caller's vector alone.
  const int32_t result = DecodeRequestBuffer(Req, buffer);
  if (result != 0) return result;
  const auto* request = reinterpret_cast<const CERT_REQUEST_INFO*>(buffer.data());
  const capi_reports::TReportApi api = ReportApi(*this);
  const capi_reports::TReportOptions options = capi_reports::ReaderOptions();
  // The subject name lines carry no prefix and come before the body.
  aReport = capi_reports::GetNameReport(api, request->Subject, u"", options) +
            capi_reports::GetRequestReportBody(api, *request, Req.data(), DWORD(Req.size()), options);
  return 0;
}

// ---- Unit routines ----

TIntelProvider* IntelProvider() { return gProvider; }

void LoadProvider() {
  // Creates the provider only once. The CryptoAPI context is acquired at once, and gProviderAtExit
  // is armed so that FreeProvider also runs at exit.
  TEngineGuard<TEngineMutex> lock(gUnitLock);
  if (gProvider) return;
  SendDebugMessage(u"CrtInfo - LoadProvider");
  gProvider = new TIntelProvider();
  gProvider->InitCrypto();
  gProviderAtExit.Arm(true);
}

void FreeProvider() {
  // Under the lock, concurrent unload and exit calls delete the provider once and leave gProvider
  // null.
  TEngineGuard<TEngineMutex> lock(gUnitLock);
  if (!gProvider) return;
  SendDebugMessage(u"crtinfo - FreeProvider");
  delete gProvider;
  gProvider = nullptr;
}

int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize, std::string& aValue) {
  aValue.clear();
  if (!gProvider) return kCrtNotBound;
  // TUnauthAttrMissing::Empty: a signature without unsigned attributes gives 0 and an empty value.
  return gProvider->GetSignerUnauthAttr(aOID, aSign, aSignSize, aValue, TUnauthAttrMissing::Empty);
}

int32_t IntelGetReportByCert(const std::vector<uint8_t>& Cert, std::u16string& aReport) {
  aReport.clear();
  if (!gProvider) return kCrtNotBound;
  return gProvider->GetReportByCert(Cert, aReport);
}

int32_t IntelGetReportByReq(const std::vector<uint8_t>& Req, std::u16string& aReport) {
  aReport.clear();
  if (!gProvider) return kCrtNotBound;
  return gProvider->GetReportByReq(Req, aReport);
}

void BufferToBytes(const void* aData, int32_t aLength, std::vector<uint8_t>& aBytes) {
  // Null data or a length of zero or less gives an empty vector.
  if (!aData || aLength <= 0) {
    aBytes.clear();
    return;
  }
  const auto* p = static_cast<const uint8_t*>(aData);
  aBytes.assign(p, p + aLength);
}

bool DecodePEMCertificate(std::vector<uint8_t>& aBytes) {
  return DecodePEM(aBytes, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
}

bool DecodePEMRequest(std::vector<uint8_t>& aBytes) {
  return DecodePEM(aBytes, "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----");
}

// ---- TAttributes ----

void TAttributes::Add(const std::string& Attrib, const std::u16string& Value) {
  // One entry per OID, in first-insertion order. Add(CN, "A") then Add(CN, "B") leaves CN = "B" in
  // CN's place; Add(CN, "") then removes it, and an empty value for a new OID adds nothing.
  for (auto it = FValues.begin(); it != FValues.end(); ++it)
    if (it->first == Attrib) {
      if (Value.empty())
        FValues.erase(it);
      else
        it->second = Value;
      return;
    }
  if (!Value.empty()) FValues.emplace_back(Attrib, Value);
}

// An absent OID gives an empty string, the same as an empty value would.
std::u16string TAttributes::GetAttributeValue(const std::string& Attrib) const {
  for (const auto& v : FValues)
    if (v.first == Attrib) return v.second;
  return {};
}

}  // namespace cx::x509
