// CMS signatures and envelopes of the wrapper: detached and attached
// signatures with the signer's key from the cache, bare signatures of a
// hash, verification against the local store (also of signatures without
// certificates), the readers of single items of a signature, and
// encryption to correspondents and decryption with the user's key.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {

// Longest hash OID kept: TSignPara cuts the caller's text to this many characters.
constexpr size_t kMaxAlgOIDLength = 64;
// Most recipients one envelope takes.
constexpr size_t kMaxRecipients = 64;
// Set in the sign parameters' flags when the caller asks for the hardware digest.
constexpr DWORD kHardwareDigestFlag = 0x800;
// Identifier of the unauthenticated attribute that carries the signing device's text;
// GetSignDeviceFromSign reads it back only when it is the first such attribute.
constexpr char kSignDeviceOID[] = "2.5.4.5";
// Used both as the attribute's identifier and as the object encoder's type for a FILETIME value.
constexpr char kSigningTimeOID[] = "1.2.840.113549.1.9.5";
// Identifier of the authenticated attribute that AddSign adds, holding the signer's raw encoded
// subject name, for provider type 25.
constexpr char kTumarSubjectOID[] = "1.3.6.1.4.1.6801.2.8";


// Closes a message handle when set.
struct TMsgHolder {
  const TCrypt32Entries& Api;
  HCRYPTMSG Msg = nullptr;
  explicit TMsgHolder(const TCrypt32Entries& aApi) : Api(aApi) {}
  ~TMsgHolder() {
    // Closes through the entry table given at construction, which must outlive the holder.
    if (Msg) Api.FCryptMsgClose(Msg);
  }
};

// The current time as a FILETIME (100 ns since 1601).
FILETIME NowAsFileTime() {
  // Microseconds since 1970 times ten give 100 ns ticks, and the constant adds the span from 1601
  // to 1970 in such ticks, so the 1970 epoch itself yields 116444736000000000.
  const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t ticks = uint64_t(since1970) * 10 + 116444736000000000ull;
  FILETIME ft;
  // Split into the two 32-bit halves the structure keeps.
  ft.dwLowDateTime = DWORD(ticks & 0xffffffffu);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return ft;
}

// One attribute of one value, with the encodings it points to.
struct TOneValueAttribute {
  std::string Oid;
  std::vector<BYTE> Value;
  // Once Bind has run, Blob and Attr point into this object's own members, so the object must not
  // be moved or copied after that, and Oid and Value must be final before it.
  CRYPT_ATTR_BLOB Blob{};
  CRYPT_ATTRIBUTE Attr{};
  void Bind() {
    Blob.cbData = DWORD(Value.size());
    Blob.pbData = Value.data();
    Attr.pszObjId = Oid.data();
    // One value per attribute: rgValue is the single Blob.
    Attr.cValue = 1;
    Attr.rgValue = &Blob;
  }
};

// The sign parameters both signature forms share.
struct TSignPara {
  // Para points at HashOid, at MsgCert and at the attribute lists of this object, so it must stay
  // where it was built; copying or moving it would leave those pointers on the old object.
  CRYPT_SIGN_MESSAGE_PARA Para{};
  std::string HashOid;
  PCCERT_CONTEXT MsgCert = nullptr;
  std::vector<TOneValueAttribute> Auth, Unauth;
  std::vector<CRYPT_ATTRIBUTE> AuthList, UnauthList;

  TSignPara(PCCERT_CONTEXT aCert, const std::string& aHash, bool aIncCert, int32_t aHardwareDigest)
      : HashOid(aHash.substr(0, kMaxAlgOIDLength)), MsgCert(aCert) {
    Para.cbSize = sizeof(Para);
    Para.dwMsgEncodingType = kEncoding;
    Para.pSigningCert = aCert;
    Para.HashAlgorithm.pszObjId = HashOid.data();
    Para.cMsgCert = aIncCert ? 1 : 0;
    // The certificate goes into the message only when asked for; rgpMsgCert points at the member,
    // not at the argument.
    Para.rgpMsgCert = aIncCert ? &MsgCert : nullptr;
    Para.dwFlags = aHardwareDigest != 0 ? kHardwareDigestFlag : 0;
  }
  // Call once, after every attribute is pushed and before signing: it binds each attribute in
  // place and copies its CRYPT_ATTRIBUTE into the lists the parameters point at. Pushing more
  // afterwards may move the vectors and spoil those pointers, and a second call would list each
  // attribute twice. With one authenticated attribute and no unauthenticated one, cAuthAttr is 1
  // and rgUnauthAttr is null.
  void Finish() {
    for (auto& a : Auth) a.Bind(), AuthList.push_back(a.Attr);
    for (auto& a : Unauth) a.Bind(), UnauthList.push_back(a.Attr);
    Para.cAuthAttr = DWORD(AuthList.size());
    Para.rgAuthAttr = AuthList.empty() ? nullptr : AuthList.data();
    Para.cUnauthAttr = DWORD(UnauthList.size());
    Para.rgUnauthAttr = UnauthList.empty() ? nullptr : UnauthList.data();
  }
};

// The signer of a message: a copy of the user's certificate with
// properties of its own (the key context a signature attaches must not be
// shared with the store's certificate, which other threads sign with at
// the same time, each with the context it holds a reference to) and the
// key from the cache on it; both given back when the signature is done.
class TSigner {
 public:
  explicit TSigner(TCryptoAPI20_DLL& aWrapper) : W(aWrapper) {}
  // The release logs: a thread that the host's callback ends unwinds out
  // of here, and the copy is given back all the same.
  ~TSigner() noexcept(false) {
    // Declared before the release, so it is destroyed after it and gives the copy back even when
    // the release throws.
    struct TGiveBack {
      TCryptoAPI20_DLL& W;
      PCCERT_CONTEXT Cert;
      ~TGiveBack() { W.GiveBackSignerCopy(Cert); }
    } giveBack{W, Param.aSignCert};
    // The key is released only when InitSignParam succeeded.
    if (FLoaded) W.ReleaseSignParam(Param);
  }
  TSigner(const TSigner&) = delete;
  TSigner& operator=(const TSigner&) = delete;

  // The copy of aCert and its key, then the token serial when aTokenID is
  // given, then the reader when the hardware digest is asked for.
  int32_t Open(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& aIds, int32_t aLastReq, int32_t aLastLoad,
               const std::string* aTokenID) {
    // The signer works on its own copy, which the destructor gives back on every path, also when a
    // later step here fails.
    Param.aSignCert = W.TakeSignerCopy(aCert);
    if (!Param.aSignCert) return TCryptoAPI20_DLL::LogLastError(u"SignBuffer - CertCreateCertificateContext");
    SendDebugMessage(u"InitSignParam");
    if (const int32_t r = W.InitSignParam(aIds, aLastReq, Param, aLastLoad)) return r;
    // Set only after the key loaded, so a failed load is not released.
    FLoaded = true;
    if (aTokenID) {
      int32_t tokenError = 0;
      // Copied because the device check takes both by reference; the device name is read under the
      // read side of the key lock, since other threads may change it.
      std::string tokenID = *aTokenID;
      std::string device;
      {
        TReadLock lock(KeyLock());
        device = W.SignDeviceName();
      }
      if (const int32_t r =
              W.CheckSecretKeyDeviceID(Param.aSignProv, W.ProviderName(), false, tokenError, tokenID, device))
        return r;
    }
    // When the hardware digest is asked for, the key's reader is checked as well.
    if (aIds.UseHardwareDigest != 0)
      if (const int32_t r = W.CheckSignerKeyReader(Param.aSignProv)) return r;
    return 0;
  }

  // Public, so that callers read the signing certificate and the provider the key was loaded for.
  TSignCertParam Param;

 private:
  TCryptoAPI20_DLL& W;
  bool FLoaded = false;
};

// The message of one content signed into aBlock: 0 with its length, or the
// failure. A message longer than aCapacity answers 5 with its length. One
// call signs when the message fits; a longer one is signed again as the
// provider asks, its length first, so that the length is the message's own.
int32_t SignMessageInto(TCryptoAPI20_DLL& aWrapper, TSignPara& aSign, BOOL aDetached, const void* aData,
                        uint32_t aSize, uint32_t aCapacity, std::vector<BYTE>& aBlock, DWORD& aLength,
                        const char16_t* aLengthStep) {
  const BYTE* parts[1] = {static_cast<const BYTE*>(aData)};
  DWORD partSizes[1] = {aSize};
  // At least one byte, so the buffer has an address even for zero capacity, which then makes the
  // first call ask for more.
  aBlock.assign(std::max<uint32_t>(aCapacity, 1), 0);
  aLength = DWORD(aBlock.size());
  int32_t error = 0;
  // The first try signs straight into the caller's capacity.
  if (!aWrapper.CryptSignMessageInThread(&aSign.Para, aDetached, 1, parts, partSizes, aBlock.data(), &aLength,
                                         error)) {
    // Only a too-small buffer leads to the second round; any other failure answers its code.
    if (uint32_t(error) != CAPI_ERROR_MORE_DATA) return error;
    DWORD length = 0;
    // The length query calls the signer directly with a null buffer.
    if (!aWrapper.Crypt32().FCryptSignMessage(&aSign.Para, aDetached, 1, parts, partSizes, nullptr, &length))
      return TCryptoAPI20_DLL::LogLastError(aLengthStep);
    aBlock.assign(length, 0);
    aLength = length;
    // Signed again into a block of exactly the reported length, so aLength is the message's own.
    if (!aWrapper.CryptSignMessageInThread(&aSign.Para, aDetached, 1, parts, partSizes, aBlock.data(), &aLength,
                                           error))
      return error;
  }
  // The message is kept in aBlock even when it is too long: with a capacity of 100 and a message
  // of 180, the answer is the too-small code with aLength 180.
  return aLength > aCapacity ? CX_CAPI_BUFFER_TOO_SMALL : 0;
}

}  // namespace

// A structure encoded by the platform's object encoder, size then data.
static int32_t EncodeStructure(const TCrypt32Entries& aApi, const char* aType, const void* aStruct,
                               std::vector<BYTE>& aOut, const char16_t* aText) {
  // The first call sizes the output, the second fills it.
  DWORD size = 0;
  if (!aApi.FCryptEncodeObject(kEncoding, aType, aStruct, nullptr, &size)) return TCryptoAPI20_DLL::LogLastError(aText);
  aOut.assign(size, 0);
  if (!aApi.FCryptEncodeObject(kEncoding, aType, aStruct, aOut.data(), &size))
    return TCryptoAPI20_DLL::LogLastError(aText);
  // The second call may report fewer bytes than the first; the output is cut to that.
  aOut.resize(size);
  return 0;
}

// ---- Signing ---------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::SignBuffer(const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                                     const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm,
                                     int32_t InLastReq, int32_t InLastLoad, const std::string& TokenID,
                                     bool IncCertInSign, int32_t aSignCapacity) {
  // An empty hash OID is refused before any key is loaded.
  if (aHashAlgorithm.empty()) return CX_CAPI_BAD_HASH_ALGORITHM;
  SendDebugMessage(u"GetPublicKeyObjects");
  TCertHolder cert(FCrypt32);
  // When the store lookup fails, the certificate file named in the identifiers is tried; if that
  // fails too, the lookup's code is returned.
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", PubKeyIdent.aVerifyCertOnSign, cert.Cert)) {
    if (LoadCertificateFromFile(PubKeyIdent.aCurrentUserCertificate, cert.Cert) != 0) return r;
  }
  if (PubKeyIdent.aVerifyCertOnSign)
    if (const int32_t r = VerifyCertIfRequired(cert.Cert, PubKeyIdent)) return r;
  // From here on, the signer's destructor releases the key and gives the copy back on every
  // return.
  TSigner signer(*this);
  if (const int32_t r = signer.Open(cert.Cert, PubKeyIdent, InLastReq, InLastLoad, &TokenID)) return r;
  TSignCertParam& param = signer.Param;

  SendDebugMessage(u"PrepareParam");
  // Takes the signer's copy, not the looked-up certificate, so the message names the certificate
  // that the key context was attached to.
  TSignPara sign(param.aSignCert, aHashAlgorithm, IncCertInSign, PubKeyIdent.UseHardwareDigest);
  // The device information becomes one unauthenticated attribute, encoded as an octet string; the
  // blob points straight into the parameter's own text.
  if (!param.aDeviceInfo.empty()) {
    CRYPT_DATA_BLOB octets{DWORD(param.aDeviceInfo.size()),
                           reinterpret_cast<BYTE*>(param.aDeviceInfo.data())};
    TOneValueAttribute attr;
    attr.Oid = kSignDeviceOID;
    if (const int32_t r = EncodeStructure(FCrypt32, X509_OCTET_STRING, &octets, attr.Value,
                                          u"EncodeExtension - FCryptEncodeObject"))
      return r;
    sign.Unauth.push_back(std::move(attr));
  }
  // Zeroed before signing, so any failure below leaves it 0.
  aSignSize = 0;
  SendDebugMessage(u"PrepareSign");
  // Providers of the Avest type get the signing time as an authenticated attribute.
  if (IsAvestType(FProviderType)) {
    const FILETIME now = NowAsFileTime();
    TOneValueAttribute attr;
    attr.Oid = kSigningTimeOID;
    if (const int32_t r = EncodeStructure(FCrypt32, kSigningTimeOID, &now, attr.Value,
                                          u"EncodeExtension - FCryptEncodeObject"))
      return r;
    sign.Auth.push_back(std::move(attr));
  }
  // Every attribute has been pushed at this point, as Finish needs.
  sign.Finish();

  SendDebugMessage(u"Sign");
  // The caller's room is the engine's maximum signature length.
  std::vector<BYTE> block;
  DWORD signedSize = 0;
  // A negative capacity counts as 0, which SignMessageInto answers with the too-small code.
  const int32_t result = SignMessageInto(*this, sign, TRUE, aBuffer, aBufSize, uint32_t(std::max(aSignCapacity, 0)),
                                         block, signedSize, u"SignBuffer - CryptSignMessage (len)");
  // Copied only on success; on the too-small code nothing reaches aSign and aSignSize stays 0.
  if (result == 0) {
    std::memcpy(aSign, block.data(), signedSize);
    aSignSize = int32_t(signedSize);
  }
  SendDebugMessage(u"Low Level Sign Finished! Result = " + Dec(result) + u"\n\rSign Size: " + Dec(aSignSize));
  return result;
}

// Signs the content into an attached message that replaces it in aBuffer. aBufSize is the
// content's length on entry and the message's length on success; aBufSizeTotal is the buffer's
// room.
int32_t TCryptoAPI20_DLL::AddSign(void* aBuffer, uint32_t& aBufSize, uint32_t aBufSizeTotal,
                                  const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm,
                                  int32_t InLastReq, int32_t InLastLoad, bool IncCertInSign) {
  SendDebugMessage(u"AddSign - Start buffer for sign (" + Dec(aBufSize) + u")");
  if (aHashAlgorithm.empty()) return CX_CAPI_BAD_HASH_ALGORITHM;
  TCertHolder cert(FCrypt32);
  // Unlike SignBuffer, there is no fallback to a certificate file, and nothing is verified here
  // beyond what the lookup does with aVerifyCertOnSign.
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", PubKeyIdent.aVerifyCertOnSign, cert.Cert)) return r;
  TSigner signer(*this);
  // No token identifier is given, so no device check runs.
  if (const int32_t r = signer.Open(cert.Cert, PubKeyIdent, InLastReq, InLastLoad, nullptr)) return r;

  TSignPara sign(signer.Param.aSignCert, aHashAlgorithm, IncCertInSign, PubKeyIdent.UseHardwareDigest);
  // For provider type 25, two authenticated attributes are added: the signing time, and the
  // signer's subject name as it is encoded in its certificate.
  if (FProviderType == 25) {
    const FILETIME now = NowAsFileTime();
    TOneValueAttribute time;
    time.Oid = kSigningTimeOID;
    if (const int32_t r = EncodeStructure(FCrypt32, kSigningTimeOID, &now, time.Value,
                                          u"EncodeExtension - FCryptEncodeObject"))
      return r;
    sign.Auth.push_back(std::move(time));
    TOneValueAttribute subject;
    subject.Oid = kTumarSubjectOID;
    const CERT_NAME_BLOB& name = signer.Param.aSignCert->pCertInfo->Subject;
    // The subject name's bytes are copied as they stand, without a further encoding step.
    subject.Value.assign(name.pbData, name.pbData + name.cbData);
    sign.Auth.push_back(std::move(subject));
  }
  sign.Finish();

  std::vector<BYTE> block;
  DWORD signedSize = 0;
  const int32_t result = SignMessageInto(*this, sign, FALSE, aBuffer, aBufSize, aBufSizeTotal, block, signedSize,
                                         u"AddSign - CryptSignMessage (len)");
  // Only failures other than too-small end here; too-small still reports the length.
  if (result != 0 && result != CX_CAPI_BUFFER_TOO_SMALL) return result;
  SendDebugMessage(u"AddSign - signed buffer size (" + Dec(signedSize) + u")");
  // Reports the length needed and leaves the content untouched: with 1000 bytes of room and a
  // message of 1400, aBufSize becomes 1400, so the caller can grow the buffer and call again.
  if (result == CX_CAPI_BUFFER_TOO_SMALL) {
    SendDebugMessage(u"AddSign - buffer for sign too small (" + Dec(aBufSizeTotal) + u"<" + Dec(signedSize) + u")");
    aBufSize = signedSize;
    return CX_CAPI_BUFFER_TOO_SMALL;
  }
  SendDebugMessage(u"AddSign - buffer signed (" + Dec(signedSize) + u")");
  std::memcpy(aBuffer, block.data(), signedSize);
  aBufSize = signedSize;
  return 0;
}

// Makes a bare signature of the content's hash with the provider's own hash and sign calls, with
// no message around it. aSignSize is the room in aSign on entry and the signature's length on
// success.
int32_t TCryptoAPI20_DLL::PureSignBuffer(const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                                         const TPubKeyIdentifiers& PubKeyIdent, bool bInvertSign, uint32_t Algid,
                                         int32_t InLastReq, int32_t InLastLoad, const std::string& TokenID) {
  SendDebugMessage(u"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects");
  TCertHolder cert(FCrypt32);
  // The certificate is looked up with verification always on; a file certificate is the fallback,
  // as in SignBuffer.
  int32_t result = GetPublicKeyObjects(PubKeyIdent, u"", true, cert.Cert);
  SendDebugMessage(u"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects = " + Dec(result));
  if (result != 0) {
    if (LoadCertificateFromFile(PubKeyIdent.aCurrentUserCertificate, cert.Cert) != 0) return result;
    result = 0;
  }
  const int32_t capacity = aSignSize;
  HCRYPTHASH hash = 0;
  TSignCertParam param;
  bool loaded = false;
  // Runs once; each failure breaks out to the common cleanup after the loop.
  do {
    if (PubKeyIdent.aVerifyCertOnSign)
      if ((result = VerifyCertIfRequired(cert.Cert, PubKeyIdent)) != 0) break;
    SendDebugMessage(u"TCryptoAPI20_DLL.PureSignBuffer - InitSignParam");
    // Unlike the message signatures, the key is loaded onto the looked-up certificate itself,
    // which the holder still owns and frees.
    param.aSignCert = cert.Cert;
    if ((result = InitSignParam(PubKeyIdent, InLastReq, param, InLastLoad)) != 0) break;
    // Marks the key for release only after it has loaded.
    loaded = true;
    int32_t tokenError = 0;
    std::string tokenID = TokenID, device;
    {
      TReadLock lock(KeyLock());
      // The device name is copied under the read side of the key lock.
      device = FSignDeviceName;
    }
    if ((result = CheckSecretKeyDeviceID(param.aSignProv, FProviderName, false, tokenError, tokenID, device)) != 0)
      break;
    if (PubKeyIdent.UseHardwareDigest != 0)
      if ((result = CheckSignerKeyReader(param.aSignProv)) != 0) break;
    // The hash is made on the signer's provider with the caller's algorithm identifier; it is
    // reset to 0 on failure so that the cleanup skips it.
    if (!FAdvapi32.FCryptCreateHash(param.aSignProv, Algid, 0, 0, &hash)) {
      hash = 0;
      result = LogLastError(u"PureSignBuffer buffer - FCryptCreateHash");
      break;
    }
    if (!FAdvapi32.FCryptHashData(hash, static_cast<const BYTE*>(aBuffer), aBufSize, 0)) {
      result = LogLastError(u"PureSignBuffer buffer - FCryptHashData");
      break;
    }
    DWORD length = 0;
    // With a null buffer, only the signature's length comes back.
    if (!FAdvapi32.FCryptSignHashW(hash, param.aSignKeyContext.dwKeySpec, nullptr, 0, nullptr, &length)) {
      result = LogLastError(u"PureSignBuffer buffer - FCryptSignHash (len)");
      break;
    }
    // Checked before anything is written: with 64 bytes of room and a signature of 128, the answer
    // is the too-small code and aSignSize keeps the room it came with.
    if (capacity < int32_t(length)) {
      result = CX_CAPI_BUFFER_TOO_SMALL;
      break;
    }
    aSignSize = int32_t(length);
    if (!FAdvapi32.FCryptSignHashW(hash, param.aSignKeyContext.dwKeySpec, nullptr, 0, static_cast<BYTE*>(aSign),
                                   &length)) {
      result = LogLastError(u"PureSignBuffer buffer - FCryptSignHash");
      break;
    }
    aSignSize = int32_t(length);
    // The provider gives the value least significant byte first.
    if (bInvertSign) ReverseBuffer(aSign, aSignSize);
  } while (false);
  // The hash is destroyed before the key's provider is released.
  if (hash) FAdvapi32.FCryptDestroyHash(hash);
  if (loaded) ReleaseSignParam(param);
  SendDebugMessage(u"PureSignBuffer - Low Level Sign Finished! Result = " + Dec(result) + u"\n\rSign Size: " +
                   Dec(aSignSize));
  return result;
}

// ---- Verification ---------------------------------------------------------------------------------

bool TCryptoAPI20_DLL::HasMessageCertificates(const void* aSign, uint32_t aSignSize) {
  // Opens the store of certificates the message carries; a message that cannot be read counts as
  // carrying none.
  HCERTSTORE store = FCrypt32.FCryptGetMessageCertificates(kEncoding, 0, 0x2001, static_cast<const BYTE*>(aSign),
                                                           aSignSize);
  if (!store) return false;
  PCCERT_CONTEXT first = FCrypt32.FCertEnumCertificatesInStore(store, nullptr);
  const bool any = first != nullptr;
  // The enumeration stopped after one step, so that context is freed here.
  if (first) FCrypt32.FCertFreeCertificateContext(first);
  FCrypt32.FCertCloseStore(store, 0);
  return any;
}

int32_t TCryptoAPI20_DLL::VerifyStoreCertLocked(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent) {
  // The check takes the chain engine under the global critical section and
  // builds the chain without it, so that verifications run side by side.
  return VerifyCertIfRequired(aCert, PubKeyIdent);
}

// The store's certificate must match the one the message carries, as the comparison of their
// issuer and serial number decides; a mismatch answers the check-failed code. The store's
// certificate, not the message's, is then verified.
int32_t TCryptoAPI20_DLL::CompareSignerWithStoreCert(PCCERT_CONTEXT aStoreCert, PCCERT_CONTEXT aSignerCert,
                                                     const TPubKeyIdentifiers& PubKeyIdent) {
  if (!FCrypt32.FCertCompareCertificate(kEncoding, aStoreCert->pCertInfo, aSignerCert->pCertInfo))
    return CX_CAPI_CERT_CHECK_FAILED;
  return VerifyStoreCertLocked(aStoreCert, PubKeyIdent);
}

namespace {
// The signer text of a verification: the report (2), nothing (3: -1) or
// the UID at the location (any other kind).
int32_t SignerOutput(TCryptoAPI20_DLL& aWrapper, PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& aIds,
                     int32_t aOutType, std::u16string& aSignerName) {
  // Type 3 answers -1 and leaves the name as it was; the callers pass that -1 on as their own
  // answer.
  if (aOutType == 3) return -1;
  if (aOutType == 2) {
    bool isCert = false;
    std::u16string report, header;
    // The report is read first, but the header goes first in the name.
    if (const int32_t r = aWrapper.GetPublicKeyReportByCertBuffer(aCert->pbCertEncoded, aCert->cbCertEncoded, isCert,
                                                                  report))
      return r;
    if (const int32_t r = aWrapper.GetPublicKeyReportHeaderByCertBuffer(aIds, aCert->pbCertEncoded,
                                                                        aCert->cbCertEncoded, header))
      return r;
    aSignerName = header + report;
  } else {
    aSignerName = aWrapper.GetUIDFromCertContext(aCert, aIds.aUIDLocation);
  }
  // An empty name, whatever kind produced it, fails with the last error, or with the UID code when
  // no error is set.
  if (aSignerName.empty()) {
    const int32_t code = TCryptoAPI20_DLL::LogLastError(u"VerifySign - GetUIDFromCertContext");
    return code ? code : CX_CAPI_UID_NOT_IN_CERT;
  }
  return 0;
}

// The first signer's issuer and serial from a decoded message.
int32_t SignerCertInfo(const TCrypt32Entries& aApi, HCRYPTMSG aMsg, std::vector<uint64_t>& aBlock,
                       const char16_t* aText) {
  DWORD size = 0;
  if (!aApi.FCryptMsgGetParam(aMsg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size))
    return TCryptoAPI20_DLL::LogLastError(aText);
  // Held in 64-bit elements so that the CERT_INFO the call writes is aligned; one extra element
  // rounds the size up, so 100 bytes give 13 elements, or 104 bytes. The info's pointers point
  // into this block, so the block must outlive every use of them.
  aBlock.assign(size / sizeof(uint64_t) + 1, 0);
  if (!aApi.FCryptMsgGetParam(aMsg, CMSG_SIGNER_CERT_INFO_PARAM, 0, aBlock.data(), &size))
    return TCryptoAPI20_DLL::LogLastError(aText);
  return 0;
}

// Checks a decoded message that carries no signer certificate: its signer is
// found by issuer and serial in the stores, and the signature is verified
// with that certificate, which aStored then holds.
int32_t VerifyWithStoredSigner(TCryptoAPI20_DLL& aWrapper, const TCrypt32Entries& aApi, HCRYPTMSG aMsg,
                               const TPubKeyIdentifiers& aIds, const char16_t* aDecodeStep,
                               const char16_t* aVerifyStep, TCertHolder& aStored) {
  std::vector<uint64_t> info;
  if (const int32_t r = SignerCertInfo(aApi, aMsg, info, aDecodeStep)) return r;
  if (const int32_t r =
          aWrapper.GetPublicKeyObjectsBySNandIssuer(aIds, *reinterpret_cast<const CERT_INFO*>(info.data()), aStored.Cert))
    return r;
  // The signature is verified with the public key in the store certificate's CERT_INFO.
  if (!aApi.FCryptMsgControl(aMsg, 0, CMSG_CTRL_VERIFY_SIGNATURE, aStored.Cert->pCertInfo))
    return TCryptoAPI20_DLL::LogLastError(aVerifyStep);
  return 0;
}
}  // namespace

int32_t TCryptoAPI20_DLL::VerifySign(const void* aBuffer, uint32_t aBufSize, const void* aSign, uint32_t aSignSize,
                                     const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType,
                                     std::u16string& aSignerName, bool& aSignWOCert) {
  aSignWOCert = false;
  // The signature is checked with the certificate it carries at once; only
  // when that fails is the message asked whether it carries certificates at
  // all (one without them is checked with the stores' certificate of its
  // signer), so that a good signature is decoded once.
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgAndCertEncodingType = kEncoding;
  para.hCryptProv = FProviderHandle;
  const BYTE* parts[1] = {static_cast<const BYTE*>(aBuffer)};
  DWORD partSizes[1] = {aBufSize};
  TCertHolder signer(FCrypt32);
  // The one-step check runs only when a UID location is set; without one, the method goes straight
  // to the path below.
  const bool tried = !PubKeyIdent.aUIDLocation.empty();
  // On success, the signer's certificate from the message is placed in the holder.
  if (!tried || !FCrypt32.FCryptVerifyDetachedMessageSignature(&para, 0, static_cast<const BYTE*>(aSign), aSignSize,
                                                               1, parts, partSizes, &signer.Cert)) {
    // Cleared so that the holder frees nothing after a failed call.
    signer.Cert = nullptr;
    // Kept before HasMessageCertificates, whose calls can change the last error, and restored
    // before logging, so that the log names the verification's error.
    const uint32_t error = plat::GetLastError();
    if (!HasMessageCertificates(aSign, aSignSize)) {
      // Without carried certificates, the stores are searched only when aVerifyCert is set;
      // aSignWOCert tells the caller that this path was taken.
      if (!PubKeyIdent.aVerifyCert) return CX_CAPI_SIGNATURE_WITHOUT_CERT;
      aSignWOCert = true;
      return VerifySignWOSignerCert(aBuffer, aBufSize, aSign, aSignSize, PubKeyIdent, aOutType, aSignerName);
    }
    // The message does carry certificates, so a missing UID location is the reason the check did
    // not run.
    if (!tried) return CX_CAPI_NO_UID_LOCATION;
    plat::SetLastError(error);
    return LogLastError(u"VerifySign - CryptVerifyDetachedMessageSignature");
  }
  // A successful check that names no signer is refused.
  if (!signer.Cert) {
    SendDebugMessage(u"Signer Context is Null");
    return CX_CAPI_CERT_CHECK_FAILED;
  }
  {
    // The store certificate lives in this block only, so it is freed before the output is built.
    TCertHolder stored(FCrypt32);
    if (const int32_t r = GetPublicKeyObjectsBySNandIssuer(PubKeyIdent, *signer.Cert->pCertInfo, stored.Cert))
      return r;
    if (const int32_t r = CompareSignerWithStoreCert(stored.Cert, signer.Cert, PubKeyIdent)) return r;
  }
  // The name is taken from the certificate the message carried.
  return SignerOutput(*this, signer.Cert, PubKeyIdent, aOutType, aSignerName);
}

int32_t TCryptoAPI20_DLL::VerifySignWOSignerCert(const void* aBuffer, uint32_t aBufSize, const void* aSign,
                                                 uint32_t aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                                                 int32_t aOutType, std::u16string& aSignerName) {
  constexpr char16_t kStep[] = u"VerifySignWOSignerCert - FCryptMsgOpenToDecode ";
  TMsgHolder msg(FCrypt32);
  // Detached decoding: the signature goes in first, then the content, each as a final update.
  msg.Msg = FCrypt32.FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, FProviderHandle, nullptr, nullptr);
  if (!msg.Msg) return LogLastError(kStep);
  if (!FCrypt32.FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aSign), aSignSize, TRUE) ||
      !FCrypt32.FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aBuffer), aBufSize, TRUE))
    return LogLastError(kStep);
  TCertHolder stored(FCrypt32);
  if (const int32_t r = VerifyWithStoredSigner(*this, FCrypt32, msg.Msg, PubKeyIdent, kStep,
                                               u"VerifySignWOSignerCert - FCryptMsgControl ", stored))
    return r;
  // The name comes from the store's certificate, since the message carries none.
  return SignerOutput(*this, stored.Cert, PubKeyIdent, aOutType, aSignerName);
}

// Checks an attached message and replaces it in aBuffer by its content; the signer's UID goes to
// aSignerName. A message without certificates goes to RemoveSignWOSignerCert.
int32_t TCryptoAPI20_DLL::RemoveSign(void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                                     std::u16string& aSignerName) {
  if (!HasMessageCertificates(aBuffer, aBufSize))
    return RemoveSignWOSignerCert(aBuffer, aBufSize, PubKeyIdent, aSignerName);
  // The UID location is needed to name the signer.
  if (PubKeyIdent.aUIDLocation.empty()) return CX_CAPI_NO_UID_LOCATION;
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgAndCertEncodingType = kEncoding;
  para.hCryptProv = FProviderHandle;
  // The check gives the content's length; the content is read after every
  // check, so that a refused message stays in the buffer as it was.
  DWORD contentSize = 0;
  TCertHolder signer(FCrypt32);
  if (!FCrypt32.FCryptVerifyMessageSignature(&para, 0, static_cast<const BYTE*>(aBuffer), aBufSize, nullptr,
                                             &contentSize, &signer.Cert)) {
    // Cleared so that the holder frees nothing after a failed check.
    signer.Cert = nullptr;
    return LogLastError(u"RemoveSign - CryptVerifyMessageSignature");
  }
  if (!signer.Cert) return CX_CAPI_CERT_CHECK_FAILED;
  {
    TCertHolder stored(FCrypt32);
    if (const int32_t r = GetPublicKeyObjectsBySNandIssuer(PubKeyIdent, *signer.Cert->pCertInfo, stored.Cert))
      return r;
    const int32_t compared = CompareSignerWithStoreCert(stored.Cert, signer.Cert, PubKeyIdent);
    // The signer is named also when the comparison refuses it.
    aSignerName = GetUIDFromCertContext(signer.Cert, PubKeyIdent.aUIDLocation);
    if (compared) return compared;
  }
  // The content of an attached message is shorter than the message.
  if (contentSize > aBufSize) return CX_CAPI_BUFFER_TOO_SMALL;
  // The content from the decoded message, which holds its own copy of the
  // signature: straight over it in the caller's buffer.
  constexpr char16_t kStep[] = u"RemoveSign - FCryptMsgOpenToDecode ";
  TMsgHolder msg(FCrypt32);
  // Decoded a second time, now as an attached message, to read the content.
  msg.Msg = FCrypt32.FCryptMsgOpenToDecode(kEncoding, 0, 0, FProviderHandle, nullptr, nullptr);
  if (!msg.Msg) return LogLastError(kStep);
  if (!FCrypt32.FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aBuffer), aBufSize, TRUE)) return LogLastError(kStep);
  // The buffer's length is the room for the content.
  DWORD size = aBufSize;
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_CONTENT_PARAM, 0, aBuffer, &size)) return LogLastError(kStep);
  aBufSize = size;
  return 0;
}

// Decodes the attached message, finds its signer in the stores by issuer and serial, verifies the
// signature with that certificate and names the signer. Only then is the content written over the
// message in aBuffer.
int32_t TCryptoAPI20_DLL::RemoveSignWOSignerCert(void* aBuffer, uint32_t& aBufSize,
                                                 const TPubKeyIdentifiers& PubKeyIdent, std::u16string& aSignerName) {
  constexpr char16_t kStep[] = u"RemoveSignWOSignerCert - FCryptMsgOpenToDecode ";
  TMsgHolder msg(FCrypt32);
  msg.Msg = FCrypt32.FCryptMsgOpenToDecode(kEncoding, 0, 0, FProviderHandle, nullptr, nullptr);
  if (!msg.Msg) return LogLastError(kStep);
  if (!FCrypt32.FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aBuffer), aBufSize, TRUE)) return LogLastError(kStep);
  TCertHolder stored(FCrypt32);
  if (const int32_t r = VerifyWithStoredSigner(*this, FCrypt32, msg.Msg, PubKeyIdent, kStep,
                                               u"RemoveSignWOSignerCert - FCryptMsgControl ", stored))
    return r;
  // An empty name fails before any content is written.
  aSignerName = GetUIDFromCertContext(stored.Cert, PubKeyIdent.aUIDLocation);
  if (aSignerName.empty()) {
    const int32_t code = LogLastError(u"RemoveSignWOSignerCert - GetUIDFromCertContext");
    return code ? code : CX_CAPI_UID_NOT_IN_CERT;
  }
  DWORD size = 0;
  // The length comes first and is checked against the room, so a buffer that is too short keeps
  // the message unchanged.
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) return LogLastError(kStep);
  if (aBufSize < size) return CX_CAPI_BUFFER_TOO_SMALL;
  // The decoded message holds its own copy of the signature: the content
  // goes straight over it in the caller's buffer.
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_CONTENT_PARAM, 0, aBuffer, &size)) return LogLastError(kStep);
  aBufSize = size;
  return 0;
}

// ---- Readers of a signature ------------------------------------------------------------------------

namespace {
// A detached message decoder updated with the signature.
HCRYPTMSG OpenSignature(const TCrypt32Entries& aApi, HCRYPTPROV aProv, const void* aSign, uint32_t aSignSize,
                        bool& aUpdated) {
  // The handle comes back even when the update failed, so the caller closes it; aUpdated is true
  // only when both the open and the update succeeded.
  HCRYPTMSG msg = aApi.FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, aProv, nullptr, nullptr);
  aUpdated = msg && aApi.FCryptMsgUpdate(msg, static_cast<const BYTE*>(aSign), aSignSize, TRUE);
  return msg;
}

// Reads one byte-valued parameter of an opened message: its length first, then
// the value into aValue; aSize ends as the length the second call reports.
int32_t ReadMsgParam(const TCrypt32Entries& aApi, HCRYPTMSG aMsg, DWORD aParam, std::vector<BYTE>& aValue,
                     DWORD& aSize, const char16_t* aLenText, const char16_t* aText) {
  aSize = 0;
  if (!aApi.FCryptMsgGetParam(aMsg, aParam, 0, nullptr, &aSize)) return TCryptoAPI20_DLL::LogLastError(aLenText);
  aValue.assign(aSize, 0);
  // The second call may report fewer bytes than the first; aValue keeps the first length, so
  // callers use aSize.
  if (!aApi.FCryptMsgGetParam(aMsg, aParam, 0, aValue.data(), &aSize)) return TCryptoAPI20_DLL::LogLastError(aText);
  return 0;
}

// One byte-valued parameter of a detached signature, read as ReadMsgParam
// does; aWho names the reader in the log lines.
int32_t ReadSignatureParam(const TCrypt32Entries& aApi, HCRYPTPROV aProv, const void* aSign, uint32_t aSignSize,
                           DWORD aParam, const std::u16string& aWho, std::vector<BYTE>& aValue, DWORD& aSize) {
  TMsgHolder msg(aApi);
  bool updated = false;
  msg.Msg = OpenSignature(aApi, aProv, aSign, aSignSize, updated);
  // A failed open and a failed update both log under the open step.
  if (!msg.Msg || !updated) return TCryptoAPI20_DLL::LogLastError(aWho + u" - FCryptMsgOpenToDecode ");
  // The texts built here live until the end of this full expression, so their c_str pointers stay
  // valid for the call.
  return ReadMsgParam(aApi, msg.Msg, aParam, aValue, aSize, (aWho + u" - FCryptMsgGetParam (len)").c_str(),
                      (aWho + u" - FCryptMsgGetParam").c_str());
}
}  // namespace

// Reads the first signer's issuer and serial from a detached signature and takes the UID from them
// by aUIDLocation, with no certificate needed. When no UID is found, the answer is the UID code
// with SignerUID empty.
int32_t TCryptoAPI20_DLL::GetSignerUID(const void* aSign, uint32_t aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                                       std::u16string& SignerUID) {
  constexpr char16_t kStep[] = u"GetSignerUID - FCryptMsgOpenToDecode ";
  SignerUID.clear();
  TMsgHolder msg(FCrypt32);
  bool updated = false;
  msg.Msg = OpenSignature(FCrypt32, FProviderHandle, aSign, aSignSize, updated);
  if (!msg.Msg) return LogLastError(kStep);
  // A failed update is only logged; reading the signer info then decides the answer.
  if (!updated) LogLastError(kStep);
  std::vector<uint64_t> info;
  if (const int32_t r = SignerCertInfo(FCrypt32, msg.Msg, info, kStep)) return r;
  SignerUID = GetUIDFromCertInfo(*reinterpret_cast<const CERT_INFO*>(info.data()), PubKeyIdent.aUIDLocation);
  return SignerUID.empty() ? CX_CAPI_UID_NOT_IN_CERT : 0;
}

// The first certificate the signature carries, as PEM text; CertString stays empty on failure.
int32_t TCryptoAPI20_DLL::GetSignCert(const void* aSign, uint32_t aSignSize, std::string& CertString) {
  CertString.clear();
  DWORD size = 0;
  std::vector<BYTE> der;
  if (const int32_t r =
          ReadSignatureParam(FCrypt32, FProviderHandle, aSign, aSignSize, CMSG_CERT_PARAM, u"GetSignCert", der, size))
    return r;
  TCertHolder cert(FCrypt32);
  if (const int32_t r = FCreateCertContextByBuffer(der.data(), int32_t(size), cert.Cert)) return r;
  CertString = CertificateToPEM(cert.Cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPureSign(const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                                      int32_t& aPureSignLen) {
  DWORD size = 0;
  std::vector<BYTE> value;
  // The first signer's encrypted digest, handed to ReturnBufferOrHex with the caller's out type
  // and room and the too-small code.
  if (const int32_t r = ReadSignatureParam(FCrypt32, FProviderHandle, aSign, aSignSize, CMSG_ENCRYPTED_DIGEST,
                                           u"GetPureSign", value, size))
    return r;
  return ReturnBufferOrHex(CX_CAPI_BUFFER_TOO_SMALL, value.data(), int32_t(size), aPureSignLen, aPureSign, aOutType);
}

// Reads back the device text that SignBuffer puts into the first signer's unauthenticated
// attributes. A missing piece or a failed step gives an empty string; no error is reported.
std::string TCryptoAPI20_DLL::GetSignDeviceFromSign(const void* aSign, uint32_t aSignSize) {
  TMsgHolder msg(FCrypt32);
  bool updated = false;
  msg.Msg = OpenSignature(FCrypt32, FProviderHandle, aSign, aSignSize, updated);
  if (!msg.Msg || !updated) return {};
  DWORD size = 0;
  // An absent or empty attribute list ends here with nothing.
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size) || size == 0) return {};
  // 64-bit elements keep the decoded CRYPT_ATTRIBUTES aligned; the structure's pointers point into
  // this block.
  std::vector<uint64_t> block(size / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCryptMsgGetParam(msg.Msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, block.data(), &size)) return {};
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(block.data());
  // Only the first attribute is looked at, and only when it has the device OID and at least one
  // value; its first value is decoded.
  if (attrs->cAttr == 0 || !attrs->rgAttr[0].pszObjId || std::strcmp(attrs->rgAttr[0].pszObjId, kSignDeviceOID) != 0 ||
      attrs->rgAttr[0].cValue == 0)
    return {};
  const CRYPT_ATTR_BLOB& value = attrs->rgAttr[0].rgValue[0];
  DWORD decodedSize = 0;
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0, nullptr, &decodedSize))
    return {};
  std::vector<uint64_t> decoded(decodedSize / sizeof(uint64_t) + 1, 0);
  if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0, decoded.data(),
                                   &decodedSize))
    return {};
  const auto* octets = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.data());
  // Accepted only with 1 to 1024 bytes ending in a zero byte, so the string built stops inside the
  // value: the five bytes "abcd" plus a zero give "abcd", while the four bytes "abcd" alone give
  // an empty result.
  if (octets->cbData < 1 || octets->cbData > 1024 || octets->pbData[octets->cbData - 1] != 0) return {};
  return std::string(reinterpret_cast<const char*>(octets->pbData));
}

// ---- Envelopes ------------------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::EncryptBuffer(void* aBuffer, uint32_t& aBufSize, uint32_t aBufCapacity,
                                        const std::string& EncryptAlg, const std::u16string& aSubjectNameFor,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad) {
  // Each UID in aSubjectNameFor names one recipient; when there is none, the answer is the bad-UID
  // code.
  std::vector<std::u16string> uids;
  DecodeUIDsToStringList(aSubjectNameFor, uids);
  if (uids.empty()) return CX_CAPI_BAD_UID;
  // The recipient table has 64 slots.
  if (uids.size() > kMaxRecipients) return CX_CAPI_BAD_PARAMETERS;
  // Every certificate looked up goes in here and is freed by release on every return.
  std::vector<PCCERT_CONTEXT> recipients;
  TSignCertParam own;
  bool ownLoaded = false;
  // Frees the recipients' certificates, then releases the own key when it loaded, and frees the
  // own certificate last. The inner holder is declared before the release, so it runs after it,
  // also when the release throws. The own certificate stays null outside the Tumar path, which the
  // inner holder checks for.
  struct TFree {
    TCryptoAPI20_DLL* W;
    std::vector<PCCERT_CONTEXT>& R;
    TSignCertParam& Own;
    bool& Loaded;
    // The key's release logs: a thread the host's callback ends unwinds
    // out of here, its certificate freed all the same.
    ~TFree() noexcept(false) {
      for (PCCERT_CONTEXT c : R) W->Crypt32().FCertFreeCertificateContext(c);
      struct TCertFree {
        TCryptoAPI20_DLL* W;
        PCCERT_CONTEXT C;
        ~TCertFree() {
          if (C) W->Crypt32().FCertFreeCertificateContext(C);
        }
      } cert{W, Own.aSignCert};
      if (Loaded) W->ReleaseSignParam(Own);
    }
  } release{this, recipients, own, ownLoaded};
  for (const std::u16string& uid : uids) {
    PCCERT_CONTEXT cert = nullptr;
    // Each recipient is looked up with verification on; a lookup that succeeds without giving a
    // certificate counts as a bad UID.
    if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, uid, true, cert)) return r;
    if (!cert) return CX_CAPI_BAD_UID;
    // Kept before its verification, so a refused certificate is still freed.
    recipients.push_back(cert);
    if (const int32_t r = VerifyStoreCertLocked(cert, PubKeyIdent)) return r;
  }
  HCRYPTPROV provider = FProviderHandle;
  // With this provider of type 25, the envelope is made on the provider of the user's own loaded
  // key instead of the wrapper's handle.
  if (FProviderName == u"Tumar CSP" && FProviderType == 25) {
    if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, own.aSignCert)) return r;
    if (const int32_t r = InitSignParam(PubKeyIdent, InLastReq, own, InLastLoad)) return r;
    ownLoaded = true;
    provider = own.aSignProv;
  }
  // A copy, because the parameters need a writable char pointer.
  std::string alg = EncryptAlg;
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);  // the short form, without the later fields
  para.dwMsgEncodingType = kEncoding;
  para.hCryptProv = provider;
  para.ContentEncryptionAlgorithm.pszObjId = alg.data();
  // Length query with a null buffer.
  DWORD length = 0;
  if (!FCrypt32.FCryptEncryptMessage(&para, DWORD(recipients.size()), recipients.data(),
                                     static_cast<const BYTE*>(aBuffer), aBufSize, nullptr, &length))
    return LogLastError(u"EncryptBuffer - CryptEncryptMessage1");
  std::vector<BYTE> block(length);
  DWORD size = length;
  if (!FCrypt32.FCryptEncryptMessage(&para, DWORD(recipients.size()), recipients.data(),
                                     static_cast<const BYTE*>(aBuffer), aBufSize, block.data(), &size)) {
    const int32_t code = LogLastError(u"EncryptBuffer - CryptEncryptMessage2");
    // Only a too-small answer leads to a third call; any other failure answers its code.
    if (uint32_t(code) != CAPI_ERROR_MORE_DATA) return code;
    // The buffer grows to the length the failed call reported when that is larger, and otherwise
    // to the first length plus 1024 per recipient: 2000 bytes for two recipients give 4048.
    block.assign(size > length ? size : length + 1024 * DWORD(recipients.size()), 0);
    size = DWORD(block.size());
    if (!FCrypt32.FCryptEncryptMessage(&para, DWORD(recipients.size()), recipients.data(),
                                       static_cast<const BYTE*>(aBuffer), aBufSize, block.data(), &size))
      return LogLastError(u"EncryptBuffer - CryptEncryptMessage2");
  }
  // The caller's room: the content plus the engine's addition for these
  // recipients; a longer envelope leaves the buffer as it was.
  if (size > aBufCapacity) return CX_CAPI_BUFFER_TOO_SMALL;
  std::memcpy(aBuffer, block.data(), size);
  aBufSize = size;
  return 0;
}

// Loads the user's certificate and key and builds decrypt parameters that find them in a memory
// store of their own. On failure, every step taken is undone and aDecrStore is left null; on
// success, the caller owns the store, the key and the certificate. The algorithm OID is only
// checked for being non-empty.
int32_t TCryptoAPI20_DLL::InitDecryptParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                           TDecryptKeyParam& aParam, const std::string& EncryptAlgOID,
                                           int32_t InLastLoad) {
  if (EncryptAlgOID.empty()) return CX_CAPI_BAD_ENCRYPT_ALGORITHM;
  aParam.aDecrStore = nullptr;
  if (const int32_t r = GetPublicKeyObjects(PubKeyIdent, u"", true, aParam.aKeyParam.aSignCert)) return r;
  if (const int32_t r = InitSignParam(PubKeyIdent, InLastReq, aParam.aKeyParam, InLastLoad)) {
    // The key did not load, so only the certificate is freed.
    FCrypt32.FCertFreeCertificateContext(aParam.aKeyParam.aSignCert);
    aParam.aKeyParam.aSignCert = nullptr;
    return r;
  }
  int32_t result = 0;
  aParam.aDecrStore = FCrypt32.FCertOpenStore(CERT_STORE_PROV_MEMORY, 0, aParam.aKeyParam.aSignProv, 0x2401, nullptr);
  PCCERT_CONTEXT inStore = nullptr;
  if (!aParam.aDecrStore) {
    result = LogLastError(u"InitDecryptParam - aDecryptParams.aDecrStore = Nil");
  } else if (!FCrypt32.FCertAddCertificateContextToStore(aParam.aDecrStore, aParam.aKeyParam.aSignCert,
                                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
    result = LogLastError(u"InitDecryptParam - CertAddCertificateContextToStore");
  } else if (!(inStore = FCrypt32.FCertEnumCertificatesInStore(aParam.aDecrStore, nullptr))) {
    result = LogLastError(u"InitDecryptParam - DecryptCertInStore = Nil");
  } else {
    // The key context goes onto the store's entry with the no-release flag, so the store does not
    // release the provider, which aKeyParam owns and releases itself.
    if (!FCrypt32.FCertSetCertificateContextProperty(inStore, CERT_KEY_CONTEXT_PROP_ID,
                                                     CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                                     &aParam.aKeyParam.aSignKeyContext))
      result = LogLastError(u"InitDecryptParam - CertSetCertificateContextProperty");
    // Frees only the enumeration's reference; the store keeps the entry.
    FCrypt32.FCertFreeCertificateContext(inStore);
  }
  // Any failure undoes everything: the store is closed, the key released, the certificate freed,
  // and both handles nulled.
  if (result != 0) {
    if (aParam.aDecrStore) FCrypt32.FCertCloseStore(aParam.aDecrStore, 0);
    aParam.aDecrStore = nullptr;
    ReleaseSignParam(aParam.aKeyParam);
    FCrypt32.FCertFreeCertificateContext(aParam.aKeyParam.aSignCert);
    aParam.aKeyParam.aSignCert = nullptr;
    return result;
  }
  aParam.aDecrParam.cbSize = sizeof(aParam.aDecrParam);
  aParam.aDecrParam.dwMsgAndCertEncodingType = kEncoding;
  aParam.aDecrParam.cCertStore = 1;
  // Points at the store handle inside aParam, so aParam must stay where it is while the parameters
  // are in use.
  aParam.aDecrParam.rghCertStore = &aParam.aDecrStore;
  return 0;
}

// Decrypts the envelope in aBuffer in place with the user's key; aBufSize is the envelope's length
// on entry and the content's length on success.
int32_t TCryptoAPI20_DLL::DecryptBuffer(void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                                        int32_t InLastReq, int32_t InLastLoad, const std::string& EncryptAlgOID) {
  TDecryptKeyParam param;
  if (const int32_t r = InitDecryptParam(PubKeyIdent, InLastReq, param, EncryptAlgOID, InLastLoad)) return r;
  // Declared only after InitDecryptParam has succeeded, since a failed init undoes itself. It
  // closes the store, releases the key and frees the certificate last, also when the release
  // throws.
  struct TFree {
    TCryptoAPI20_DLL* W;
    TDecryptKeyParam& P;
    // The key's release logs: a thread the host's callback ends unwinds
    // out of here, its certificate freed all the same.
    ~TFree() noexcept(false) {
      W->Crypt32().FCertCloseStore(P.aDecrStore, 0);
      struct TCertFree {
        TCryptoAPI20_DLL* W;
        PCCERT_CONTEXT C;
        ~TCertFree() { W->Crypt32().FCertFreeCertificateContext(C); }
      } cert{W, P.aKeyParam.aSignCert};
      W->ReleaseSignParam(P.aKeyParam);
    }
  } release{this, param};
  // The decrypted content: wiped before its memory goes back, whatever way
  // this is left.
  std::vector<BYTE, TWipingAllocator<BYTE>> block(aBufSize);
  // The first try gives the content as much room as the envelope had.
  DWORD size = aBufSize;
  if (!FCrypt32.FCryptDecryptMessage(&param.aDecrParam, static_cast<const BYTE*>(aBuffer), aBufSize, block.data(),
                                     &size, nullptr)) {
    // A failure that reports no length is final; otherwise the reported length is taken as the
    // size needed, and decryption runs again.
    if (size == 0) {
      const int32_t code = LogLastError(u"DecryptBuffer - cbDecryptedMessage = 0");
      return code ? code : CX_CAPI_DECRYPT_FAILED;
    }
    block.assign(size, 0);
    if (!FCrypt32.FCryptDecryptMessage(&param.aDecrParam, static_cast<const BYTE*>(aBuffer), aBufSize, block.data(),
                                       &size, nullptr))
      return LogLastError(u"DecryptBuffer - CryptDecryptMessage");
  }
  // The content never gets more room than the message had.
  if (size > aBufSize) return CX_CAPI_BUFFER_TOO_SMALL;
  // The content goes over the envelope in the caller's buffer.
  std::memcpy(aBuffer, block.data(), size);
  aBufSize = size;
  return 0;
}

}  // namespace capi
