// Certificate information reader: parsed certificate data, the signer of a
// CMS signature, its unsigned attributes, and the text reports on a
// certificate or a request given as bytes. It binds the few CryptoAPI
// calls it needs itself (advapi32, crypt32), independently of the
// CryptoAPI engine, and keeps one process-wide provider from library load
// to library unload. The Message-PRO engine and the token engine link it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Cryp_dll.h"

#define CAPI_API_NO_PROTOTYPES
#include "capi_api.h"

namespace cx::x509 {

// The parameters are a hex dump with groups of 2 bytes and lines of 200
// bytes, filled only when they are 1 to 200 bytes long.
struct TCryptAlgorithm {
  std::string OID;
  std::u16string Parameters;
};

// The last value of each attribute in a name, empty when absent: the
// subject attributes of subject_attributes.h and the domain component DC
// (0.9.2342.19200300.100.1.25).
struct TCertInfoName {
  std::u16string CN;
  std::u16string E;
  std::u16string O;
  std::u16string OU;
  std::u16string L;
  std::u16string S;
  std::u16string C;
  std::u16string T;
  std::u16string OGRN;
  std::u16string OGRNIP;
  std::u16string SNILS;
  std::u16string INN;
  std::u16string DC;
  std::u16string STREET;
};

// A date and time, UTC; all zero for no date.
struct TCertDateTime {
  uint16_t Year = 0, Month = 0, DayOfWeek = 0, Day = 0;
  uint16_t Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

struct TCertInfo {
  std::u16string UID;  // serial, upper-case hex, most significant byte first
  TCryptAlgorithm SignAlg;
  TCertInfoName Issuer;
  TCertDateTime NotBefore;
  TCertDateTime NotAfter;
  TCertInfoName Subject;
  TCryptAlgorithm PKeyAlg;
  // The public key value: the content of the OCTET STRING the key bits
  // hold (64 or 128 bytes for GOST keys); key bits that are no OCTET
  // STRING give the bits without their first two bytes (empty below 3).
  std::vector<uint8_t> PubData;
  std::vector<uint8_t> SigData;     // not filled here
  std::vector<uint8_t> derSubject;  // the encoded subject name
  std::vector<uint8_t> derSerial;   // least significant byte first
};

// The attributes of one decoded name: OID=value pairs in the order first
// added. Adding a present OID replaces its value, an empty value removes
// the pair, an absent OID reads as empty.
class TAttributes {
 public:
  void Add(const std::string& Attrib, const std::u16string& Value);
  std::u16string GetAttributeValue(const std::string& Attrib) const;
  size_t Count() const { return FValues.size(); }

 private:
  std::vector<std::pair<std::string, std::u16string>> FValues;
};

// The bound CryptoAPI entry points: two of advapi32, eleven of crypt32.
#define CRTINFO_ADVAPI32_LIST(X)                                                            \
  X(CryptAcquireContextW, BOOL CAPI_CALL,                                                   \
    (HCRYPTPROV * phProv, const char16_t* szContainer, const char16_t* szProvider,         \
     DWORD dwProvType, DWORD dwFlags),                                                      \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(CryptReleaseContext, BOOL CAPI_CALL, (HCRYPTPROV hProv, DWORD dwFlags), CX_REQUIRED,    \
    CX_NO_ALSO, CX_NO_SHIM)
#define CRTINFO_CRYPT32_LIST(X)                                                             \
  X(CertCreateCertificateContext, PCCERT_CONTEXT CAPI_CALL,                                 \
    (DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded), CX_REQUIRED, \
    CX_NO_ALSO, CX_NO_SHIM)                                                                 \
  X(CertFreeCertificateContext, BOOL CAPI_CALL, (PCCERT_CONTEXT pCertContext), CX_REQUIRED, \
    CX_NO_ALSO, CX_NO_SHIM)                                                                 \
  X(CryptEncodeObject, BOOL CAPI_CALL,                                                      \
    (DWORD dwCertEncodingType, const char* lpszStructType, const void* pvStructInfo,        \
     BYTE* pbEncoded, DWORD* pcbEncoded),                                                   \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(CryptDecodeObject, BOOL CAPI_CALL,                                                      \
    (DWORD dwCertEncodingType, const char* lpszStructType, const BYTE* pbEncoded,           \
     DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo),             \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(CryptMsgOpenToDecode, HCRYPTMSG CAPI_CALL,                                              \
    (DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv, \
     PCERT_INFO pRecipientInfo, PCMSG_STREAM_INFO pStreamInfo),                             \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(CryptMsgClose, BOOL CAPI_CALL, (HCRYPTMSG hCryptMsg), CX_REQUIRED, CX_NO_ALSO,          \
    CX_NO_SHIM)                                                                             \
  X(CryptMsgGetParam, BOOL CAPI_CALL,                                                       \
    (HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData),  \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(CryptMsgUpdate, BOOL CAPI_CALL,                                                         \
    (HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal), CX_REQUIRED,      \
    CX_NO_ALSO, CX_NO_SHIM)                                                                 \
  X(CryptMsgControl, BOOL CAPI_CALL,                                                        \
    (HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara),         \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(CryptFindOIDInfo, PCCRYPT_OID_INFO CAPI_CALL,                                           \
    (DWORD dwKeyType, void* pvKey, DWORD dwGroupId), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)   \
  X(CryptHashMessage, BOOL CAPI_CALL,                                                       \
    (PCRYPT_HASH_MESSAGE_PARA pHashPara, BOOL fDetachedHash, DWORD cToBeHashed,             \
     const BYTE* rgpbToBeHashed[], DWORD rgcbToBeHashed[], BYTE* pbHashedBlob,              \
     DWORD* pcbHashedBlob, BYTE* pbComputedHash, DWORD* pcbComputedHash),                   \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)

CX_DECLARE_BINDING(TIntelAdvapi32Entries, CRTINFO_ADVAPI32_LIST);
CX_DECLARE_BINDING(TIntelCrypt32Entries, CRTINFO_CRYPT32_LIST);

// Result codes of the reader's own checks.
inline constexpr int32_t kCrtNotBound = -1;        // not every entry point bound; no hash OID
inline constexpr int32_t kCrtAcquireFault = -2;    // exception while acquiring the context
inline constexpr int32_t kCrtNoTaggedRequest = -26;
inline constexpr int32_t kCrtAbsent = -101;        // item absent, no data
inline constexpr int32_t kCrtBufferTooSmall = -117;

// What GetSignerUnauthAttr answers for a signer without unsigned
// attributes: 0 with an empty value (the Message-PRO engine's reading), or
// the platform's code (the token engine's).
enum class TUnauthAttrMissing { Empty, Error };

class TIntelProvider : public TCrypto_DLL {
 public:
  TIntelProvider();
  ~TIntelProvider() override;

  bool Initialized() const { return FInitialize; }
  HCRYPTPROV Crypto() const { return FCrypto; }

  // Acquires the provider context of the default container of the default
  // provider; without one the reader works with context 0.
  int32_t InitCrypto();

  int32_t GetCertInfoByContext(const CERT_INFO* pCertInfo, TCertInfo& Info);
  // DER or PEM bytes (left decoded when PEM).
  int32_t GetCertInfo(std::vector<uint8_t>& PubBuf, TCertInfo& Info);
  int32_t GetSignCert(const void* aSign, int32_t aSignSize, std::vector<uint8_t>& Cert);
  int32_t GetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& Info);
  bool GetSignUID(const void* aSign, int32_t aSignSize, std::u16string& UID);

  int32_t GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT UserCert, std::u16string& aReport);
  int32_t GetPublicKeyFromCertificate(PCCERT_CONTEXT pUserCert, void* aPKeyBuffer, int32_t& aPKeyBufferSize);
  int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT pUserCert, std::u16string& aReport);
  int32_t GetReportByCert(std::vector<uint8_t> Cert, std::u16string& aReport);
  int32_t GetReportByReq(std::vector<uint8_t> Req, std::u16string& aReport);

  // The value of the first unsigned attribute of the first signer when its
  // OID is aOID and it is an OCTET STRING of 1 to 1024 bytes; else empty.
  int32_t GetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                              std::string& aValue,
                              TUnauthAttrMissing aMissing = TUnauthAttrMissing::Empty);

  // The detached signature again with one more unsigned attribute of the
  // first signer: aOID with one value, aValue (its bytes, its own length)
  // as an OCTET STRING. Nil aNewSign gives the size; too small a size gives
  // the size and -13. A failing CryptoAPI step gives the platform's code.
  int32_t AddSignerUnauthAttr(const std::string& aOID, const void* aSignBuffer, int32_t aSignSize,
                              const std::string& aValue, void* aNewSign, int32_t& aNewSignSize);

  // CryptEncodeObject (X.509 and PKCS#7 encodings) into a caller buffer:
  // nil buffer gives the size; too small a buffer -117 and the size.
  int32_t EncodeExtension(const char* aStructType, const void* aStructInfo, void* aOut, int32_t& aOutSize);
  BOOL MsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);

  // The thumbprint of the data with the hash OID: out type 1 Base64, 2
  // hex, any other the raw digest.
  int32_t HashBuffer(const void* aData, int32_t aSize, int32_t& aOutSize, void* aOut, int32_t aOutType,
                     const char* aHashOID);

  // Logs "Error %d: %s. %s" with the thread's last error and gives it.
  static int32_t LogLastError(const std::u16string& aText);

  TIntelAdvapi32Entries FAdvapi32;
  TIntelCrypt32Entries FCrypt32;

 private:
  int32_t CreateCertContextByBuffer(std::vector<uint8_t>& aBytes, PCCERT_CONTEXT& aContext);
  // The request as a signed PKCS#10 request or in a CMC message, into
  // a 4096-byte buffer; again on the DER of PEM request text.
  int32_t DecodeRequestBuffer(std::vector<uint8_t>& aBytes, std::vector<uint64_t>& aRequest);
  bool DecodeNameAttributes(const CERT_NAME_BLOB& aName, TAttributes& aAttributes);
  void GetCertInfoName(const CERT_NAME_BLOB& aName, TCertInfoName& aInfo);

  bool FInitialize = false;
  HCRYPTPROV FCrypto = 0;
  TLibraryRef FaddDLLHandle;  // crypt32; advapi32 is the base's FLibrary
};

// The process-wide provider (nil before LoadProvider and after
// FreeProvider). LoadProvider runs when the library loads, FreeProvider
// when it unloads; a second load keeps the loaded provider and a free
// without one does nothing, so the reader can be loaded again after a free.
TIntelProvider* IntelProvider();
void LoadProvider();
void FreeProvider();

int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 std::string& aValue);
// The size code of AddSignerUnauthAttr for a too small output.
inline constexpr int32_t kCrtSignBufferTooSmall = -13;
int32_t IntelGetReportByCert(const std::vector<uint8_t>& Cert, std::u16string& aReport);
int32_t IntelGetReportByReq(const std::vector<uint8_t>& Req, std::u16string& aReport);

// A copy of the bytes; empty for a nil pointer or a length of 0 or less.
void BufferToBytes(const void* aData, int32_t aLength, std::vector<uint8_t>& aBytes);
// PEM certificate (request) text to DER in place: true when bytes remain;
// a Base64 error gives false and leaves the bytes unchanged.
bool DecodePEMCertificate(std::vector<uint8_t>& aBytes);
bool DecodePEMRequest(std::vector<uint8_t>& aBytes);

}  // namespace cx::x509
