// The abstract engine class of the system. Every engine library defines one
// or more subclasses of TCryptoEngine; the library's exports (EngineExports.h)
// call its virtual operations. The base class holds the named parameters,
// the root path, the host callbacks and the last exception text, and answers
// every operation with a default so that an engine overrides only what its
// provider can do.
//
// Text arguments of the operations are zero-terminated UTF-16 (char16_t*)
// exactly as they cross the library boundary, so that an engine can tell a
// nil text from an empty one; texts held by the object are std::u16string.
// 8-bit texts (public-key transfers, token identifiers) hold Windows-1251.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CatchAll.h"
#include "Co_types.h"
#include "CxExcept.h"
#include "HostCallback.h"
#include "RWSyncs.h"
#include "cx_callconv.h"

// Raised by the core operations that an engine left unimplemented.
CX_DECLARE_EXCEPTION(EAbstractError, Exception);

// The last exception text of an engine object, read and written under a
// reader/writer lock.
class TSyncExceptStr {
 public:
  TSyncExceptStr() = default;
  ~TSyncExceptStr() = default;
  TSyncExceptStr(const TSyncExceptStr&) = delete;
  TSyncExceptStr& operator=(const TSyncExceptStr&) = delete;

  // Copy of the stored text, taken under the read lock.
  std::u16string GetLastExceptionInfo() const;
  // Replaces the stored text under the write lock.
  void SetLastExceptionInfo(std::u16string_view value);

 private:
  mutable TRWCriticalSection InfoSyncronizer;
  std::u16string ExceptionInfo;
};

// Engine type names by number (1 to 27, as listed to the host); the empty
// text for 0 and every other number.
std::u16string GetCryptoEngineTypeName(int32_t aNumber);
constexpr int32_t kCryptoEngineTypeCount = 27;

// The text stored as an engine's last exception text: the class name and the
// method name joined by ".", then ": ", the exception class name, ": " and
// the exception message. Exceptions that are not of the system's own root
// class are described by their kind (e.g. "EOutOfMemory").
std::u16string MakeExceptionInfo(std::u16string_view aClassName, std::u16string_view aMethodName,
                                 const std::exception& e);
// The same for an exception of unknown type (caught by "...").
std::u16string MakeUnknownExceptionInfo(std::u16string_view aClassName,
                                        std::u16string_view aMethodName);

namespace cx {
struct TEngineExportsCore;
}

class TCryptoEngine {
 public:
  TCryptoEngine();
  // May raise: an engine that fails to release its resources must not end
  // the host process; DoneEngine swallows the exception.
  virtual ~TCryptoEngine() noexcept(false);
  TCryptoEngine(const TCryptoEngine&) = delete;
  TCryptoEngine& operator=(const TCryptoEngine&) = delete;

  // Class name used in exception texts; each subclass answers its own.
  virtual const char16_t* ClassName() const { return u"TCryptoEngine"; }
  // The answer of an operation run by GuardedOp when an exception escapes
  // it; each engine answers its own. Base: -1.
  virtual int32_t ExceptionCode() const { return -1; }

  // ---- 1. Imports (reached through Import) ---------------------------------
  virtual int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  // Base: IncludePKBuffer with the same arguments.
  virtual int32_t IncludePublicEncodeKeyBuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCAFile(int32_t aFlags, void* aData);
  virtual int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize);
  virtual int32_t ImportTokenLogoutFlag();
  virtual int32_t SetCallBackFunction(int32_t aFlags, void* aData);
  // Base: 0.
  virtual int32_t ImportNeedThreadFlag(bool aValue);
  virtual int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize);
  // Base: stores aData as FDelKeyRequestFunc; 0.
  virtual int32_t ImportDelKeyRequestFunc(int32_t aFlags, void* aData);
  // Base: reads a 32-bit window handle from aData into FhWindow; 0. A nil
  // aData raises.
  virtual int32_t ImportWindowHandle(int32_t aFlags, void* aData);

  // ---- 2. Exports (reached through ExportObject) ---------------------------
  // Argument shapes: E1 (aFlags, aData, aDataSize), E2 (aFlags, aParamData,
  // aData, aDataSize), E3 (aFlags, aParamData, aParamDataSize, aData,
  // aDataSize), E4 (aParamData, aParamDataSize, aFlags, aData, aDataSize),
  // E5 (aDataType, aParamData, aParamDataSize, aFlags, aData, aDataSize).
  virtual int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData,
                                        int32_t& aDataSize);
  virtual int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize);
  // aParamData: zero-terminated 8-bit transfer.
  virtual int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                        int32_t& aDataSize);
  virtual int32_t ExportCertUIDBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                      void* aData, int32_t& aDataSize);
  virtual int32_t ExportDataType18(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportSignReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                           void* aData, int32_t& aDataSize);
  virtual int32_t ExportSignerDeviceName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                         void* aData, int32_t& aDataSize);
  virtual int32_t ETokenReport(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                               int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                          void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyTextByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                        void* aData, int32_t& aDataSize);
  virtual int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                         void* aData, int32_t& aDataSize);
  virtual int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize);
  // Base: proves that the key of a UID can sign (sign and verify a fixed
  // text); aData is a UTF-16 buffer holding the UID on entry.
  virtual int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                  void* aData, int32_t& aDataSize);
  virtual int32_t ExportRandomBuffer(void* aData, int32_t aDataSize);
  virtual int32_t OpenSSLSignData(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                  int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize,
                                            int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                      void* aData, int32_t& aDataSize);
  // Base: aCompatible := False; -1.
  virtual int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName,
                                         const std::u16string& aUID, bool& aCompatible);
  virtual int32_t ExportOTPCertificate(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                       void* aData, int32_t& aDataSize);
  virtual int32_t ReplaceOTPSignCertData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                         void* aData, int32_t& aDataSize);
  virtual int32_t ExportOTPSignReport(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                      void* aData, int32_t& aDataSize);
  virtual int32_t ExportTokenSerialList(int32_t aDataType, void* aParamData,
                                        int32_t aParamDataSize, int32_t aFlags, void* aData,
                                        int32_t& aDataSize);
  virtual int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                      int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                     int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportTokenNameList(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                      int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                               void* aData, int32_t& aDataSize);
  virtual int32_t ExportContainerNamesList(int32_t aDataType, void* aParamData,
                                           int32_t aParamDataSize, int32_t aFlags, void* aData,
                                           int32_t& aDataSize);
  virtual int32_t ExportCertificatesFromContainer(int32_t aDataType, void* aParamData,
                                                  int32_t aParamDataSize, int32_t aFlags,
                                                  void* aData, int32_t& aDataSize);
  virtual int32_t SelectCertificate(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportFromPFX(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportKeyName(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportProvVersion(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t SetKeyNewPassword(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t GetPKeyAlgOID(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize);
  virtual int32_t ExportTokenMechanismInfo(int32_t aDataType, void* aParamData,
                                           int32_t aParamDataSize, int32_t aFlags, void* aData,
                                           int32_t& aDataSize);
  virtual int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                   void* aData, int32_t& aDataSize);
  virtual int32_t InstallSelfCertAndKey(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                        void* aData, int32_t& aDataSize);
  virtual int32_t ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                       void* aData, int32_t& aDataSize);
  virtual int32_t ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize);

  // ---- 3. Callbacks, template path, limits, parameters --------------------
  // Set the host's password callbacks; once they return, no thread enters
  // the callback they replaced (HostCallback.h), here or in the copies of
  // PasswordRequestCopies.
  virtual void SetPasswordRequest(TPassRequestFunc Value);
  virtual void SetPasswordRequestEx(TPassRequestExFunc Value);
  // The process-wide copies of the engines' password callbacks that the
  // engine's library keeps for its own password requests; nil (the base):
  // none.
  virtual cx::TPasswordRequestCopies* PasswordRequestCopies() { return nullptr; }
  // FKeyTemplatePath := ExpandRootPath(Value) with a trailing separator; an
  // empty value leaves it empty.
  virtual void SetKeyTemplatePath(const std::u16string& Value);
  virtual int32_t GetMaxEncodeAddition();         // 255
  virtual int32_t GetMaxSignatureLength();        // 255
  virtual int32_t GetMaxUIDLength();              // 255
  virtual int32_t GetMaxCryptoParamNameLength();  // 255
  virtual int32_t GetMaxCryptoParamValueLength(); // 1024
  virtual int32_t GetMaxErrorStringLength();      // 255
  virtual int32_t GetMaxPasswordLength();         // 255
  virtual int32_t GetCryptoParamNumber();
  // Name i (1-based) into the buffer, at most GetMaxCryptoParamNameLength
  // characters and a zero (the buffer holds that length plus one); only a
  // zero for an index out of range.
  virtual void GetCryptoParamName(int32_t i, char16_t* Name);
  // Value i (1-based), at most GetMaxCryptoParamValueLength - 1 characters
  // and a zero; only a zero for an index out of range.
  virtual void GetCryptoParamValue(int32_t i, char16_t* Value);
  // Replaces value i unchanged and marks the parameters changed: 0; an index
  // out of range: -1.
  virtual int32_t SetCryptoParamValue(int32_t i, const char16_t* Value);

  // ---- 4. Core operations (raise EAbstractError unless overridden) --------
  virtual int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID);
  virtual int32_t GetCurrentUID(char16_t* CurrentUID);
  // Base: "CRYPTO ENGINE ERROR : " and the code; never raises.
  virtual void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr);
  virtual int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID);
  virtual int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID);
  virtual int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                           const char16_t* UID);
  // An empty UID buffer receives the signer's UID.
  virtual int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                             char16_t* UID);

  // ---- 5. Further operations -----------------------------------------------
  virtual int32_t IncludePublicKey(const char16_t* aFileName);
  virtual void ResetAllKeys();
  virtual int32_t UpdateCertificateCash(const char16_t* aUID);
  virtual int32_t RemoveCertificate(const char16_t* UID);
  virtual int32_t IncludeCRL(const char16_t* aCRLFileName);
  // Base: empty text.
  virtual void GetLastErrorMessage(char16_t* ErrorStr);
  virtual int32_t GenerateNewSSK();
  virtual int32_t GenerateNewSEK();
  virtual bool IsDifferentKeys();
  virtual int32_t IncludePublicEncodeKey(const char16_t* aFileName);
  virtual int32_t SignFile(const char16_t* aFileName);
  virtual int32_t VerifyFile(const char16_t* aFileName, char16_t* aUID);
  virtual int32_t RemoveSignaturesFromFile(const char16_t* aFileName);
  virtual int32_t TransPrivateKeyFromFileToTM();
  virtual int32_t TransSignatureFromFileToTM();
  virtual int32_t GetMaxPublicKeyTransferSize();  // 4096
  // Public-key transfers are zero-terminated 8-bit texts.
  virtual int32_t RemoteGenerateStart(char* aPublicKeyTransfer);
  virtual int32_t RemoteGenerateFinish(char* aPublicKeyTransfer);
  virtual int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer);
  virtual int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer);
  virtual int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer);
  virtual int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer);
  virtual int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                        int32_t& aStep);
  virtual int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep);
  virtual int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames);
  virtual int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer);
  virtual int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID);
  // Verifies an attached signature of AddSign and leaves the content in
  // mData, its length in mSize; the signer's UID goes to UID (room for
  // GetMaxUIDLength + 1 characters).
  virtual int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID);
  virtual int32_t GetMaxSignAddition();  // GetMaxSignatureLength + 255
  virtual int32_t GetMaxMultiEncodeAddition(int32_t aUserCount);
  // Base: the data followed by the signature into one file.
  virtual int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr,
                                       int32_t SignSize, const char16_t* FileName);
  virtual int32_t GetRemoteGenType();  // 1
  virtual int32_t GetMaxReportSize();  // -1: no reports
  virtual int32_t GetReport(const char16_t* UID, char16_t* Report);
  virtual int32_t GetMaxAdditionEx(const char16_t* aUIDs);
  virtual int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID);
  virtual int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report);
  virtual int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report);
  virtual int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates);
  // Base: VerifyData with the same arguments.
  virtual int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                            int32_t mSignSize, char16_t* UID);
  // Base: aMatchResult := True (-1); 0.
  virtual int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                              CxBool32& aMatchResult);
  virtual int32_t ConvertTransferToSignedRequest(char* aRequestTransfer);
  virtual int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                           int32_t& aHashSize);
  virtual int32_t ShowCertificate(const char16_t* aUID);
  // Base: the upper-case hexadecimal text of the whole signature (8-bit).
  virtual int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                              int32_t& aPureSignLen);
  virtual int32_t GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID);
  virtual int32_t InstallCertsInMyStore(const char16_t* aEKUoids);
  virtual int32_t RegisterOIDInfo(const std::u16string& aOID, const std::u16string& aOIDName);
  virtual int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                               int32_t& aInfoLength);
  // Calls one import operation by data type (1 to 19); -1 for any other.
  virtual int32_t Import(int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize);
  // Calls one export operation by data type; -1 for a type without one.
  virtual int32_t ExportObject(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                               int32_t aFlags, void* aData, int32_t& aDataSize);
  // Base: empties sID; -1.
  virtual int32_t GetTokenID(std::string& sID);

  // ---- Non-virtual services --------------------------------------------------
  // Stores the engine root with a trailing separator ("/"); an empty value
  // leaves the root empty.
  void SetRootPath(const std::u16string& Value);
  // A path beginning with "%ValtorRoot%" (any case): the root followed by the
  // rest of the path without one leading separator, separators written as
  // "/". Any other path unchanged.
  std::u16string ExpandRootPath(const std::u16string& aPath) const;
  // Every "%ValtorRoot%" (any case) together with one directly following
  // separator replaced by the root; the rest of the text unchanged.
  std::u16string ReplaceRootMacro(const std::u16string& aPath) const;
  // ExpandRootPath, then a trailing separator unless empty or present.
  std::u16string ExpandRootDir(const std::u16string& aPath) const;
  int32_t GetMaxFilePathLength() const { return 255; }
  // Copies at most aMaxLen characters of aSrc and a terminating zero into
  // aDest (aDest holds aMaxLen + 1 characters). False for a nil pointer or
  // aMaxLen <= 0.
  static bool MoveSafe(const char16_t* aSrc, char16_t* aDest, int32_t aMaxLen);

  // Accessors for the state the export layer and the hosts of the engine
  // class read.
  const std::u16string& RootPath() const { return FRootPath; }
  const std::u16string& KeyTemplatePath() const { return FKeyTemplatePath; }
  bool ParamsChanged() const { return FParamsChanged; }
  // Moves on with every accepted parameter value and every root path set:
  // a subclass that keeps what it derived from them (texts, a looked-up
  // context) keeps the revision with it and derives it again once the
  // revision moved on, instead of on every call.
  uint64_t ParamsRevision() const noexcept {
    return FParamsRevision.load(std::memory_order_acquire);
  }
  TSyncExceptStr& FiledCause() { return FFiledCause; }
  // The host's callbacks as they are now, for a look; calls go through a
  // use of their place (THostCallback::TUse).
  TPassRequestFunc PassReqFunc() const { return FPassReqFunc.Peek(); }
  TPassRequestExFunc PassReqExFunc() const { return FPassReqExFunc.Peek(); }
  TTMRequestFunc TMRequestFunc() const { return FTMRequestFunc.Peek(); }
  TDelKeyRequestFunc DelKeyRequestFunc() const { return FDelKeyRequestFunc.Peek(); }
  const cx::THostCallback<TPassRequestFunc>& PassRequest() const { return FPassReqFunc; }
  const cx::THostCallback<TPassRequestExFunc>& PassRequestEx() const { return FPassReqExFunc; }
  const cx::THostCallback<TDelKeyRequestFunc>& DelKeyRequest() const { return FDelKeyRequestFunc; }
  // The export SetTMRequestFunc.
  void SetTMRequest(TTMRequestFunc Value) { FTMRequestFunc.Change(Value); }
  uint32_t WindowHandle() const { return FhWindow; }

 protected:
  // ExportObject data type 27: is a signature of engine type aFlags + 1 with
  // the UID in aParamData acceptable (4-byte result)?
  int32_t ExportIsCompatible(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize);
  // ExportObject data type 33: the token identifier, without terminator.
  int32_t ExportTokenID(void* aData, int32_t& aDataSize);

  // Runs one operation of the engine: the body inside Guarded under the
  // engine's own class name (ClassName), and the whole inside the engine's
  // OperationFrame. An exception escaping aBody is stored as
  // ClassName() + "." + aOperation + ": " + exception class + ": " + message
  // and answered with ExceptionCode(), or with aCode where the operation
  // documents another answer. An engine writes
  //   return GuardedOp(u"SignData", [&]() -> int32_t { ... });
  template <class F>
  int32_t GuardedOp(std::u16string_view aOperation, F&& aBody) {
    return GuardedOp(aOperation, ExceptionCode(), std::forward<F>(aBody));
  }
  template <class F>
  int32_t GuardedOp(std::u16string_view aOperation, int32_t aCode, F&& aBody) {
    auto guarded = [&]() -> int32_t {
      return Guarded(ClassName(), aOperation, aCode, true, aBody);
    };
    const int32_t answer = OperationFrame(TGuardedCall(guarded));
    // The changes asked from inside the operation's host callbacks while
    // it held its locks (DeferUntilLocksGone), now that it is done.
    RunDeferredChanges();
    // The lines the operation logged under engine locks, if any still wait.
    SendHeldDebugLines();
    return answer;
  }

  // A guarded operation as OperationFrame receives it: a reference to the
  // caller's callable, which never raises (no copy, no allocation); only
  // the forced unwind of a thread ended inside the call leaves it.
  class TGuardedCall {
   public:
    template <class F>
    explicit TGuardedCall(F& aCall) noexcept
        : FCall(&aCall),
          FInvoke([](void* c) -> int32_t { return (*static_cast<F*>(c))(); }) {}
    int32_t operator()() const { return FInvoke(FCall); }

   private:
    void* FCall;
    int32_t (*FInvoke)(void*);
  };
  // What an engine does around every guarded operation of GuardedOp: the
  // base runs it alone. An engine overrides it for what all its operations
  // need around them, for example the caller's callbacks set for the call or
  // a release armed after a call that may have loaded a library. Never
  // raises (the forced unwind of a thread ended inside the call passes).
  virtual int32_t OperationFrame(TGuardedCall aGuarded) { return aGuarded(); }

  // The guard itself: an exception escaping aBody is caught, its text
  // aPrefix + "." + aOperation + ": " + exception class + ": " + message is
  // stored as the last exception text unless aStoreText is false, and aCode
  // is answered. For the few operations whose texts name another class than
  // the engine's own, or that keep no text; every other operation runs
  // through GuardedOp.
  template <class F>
  int32_t Guarded(std::u16string_view aPrefix, std::u16string_view aOperation, int32_t aCode,
                  bool aStoreText, F&& aBody) {
    try {
      return aBody();
    } catch (const std::exception& e) {
      if (aStoreText) StoreException(aPrefix, aOperation, e);
    } CX_CATCH_ALL {
      if (aStoreText) StoreUnknownException(aPrefix, aOperation);
    }
    return aCode;
  }

  // Stores the text of a caught exception as the last exception text:
  // aPrefix + "." + aOperation + ": " + exception class + ": " + message.
  // Never raises.
  void StoreException(std::u16string_view aPrefix, std::u16string_view aOperation,
                      const std::exception& e) noexcept;
  void StoreUnknownException(std::u16string_view aPrefix,
                             std::u16string_view aOperation) noexcept;

  // Copies a text into a caller buffer of aRoom characters (at most
  // aRoom - 1 characters and a zero). Nothing for a nil buffer or aRoom <= 0.
  static void CopyText(std::u16string_view aText, char16_t* aDest, int32_t aRoom);

  // How an engine's GetCryptoErrorString treats the caller's room of
  // GetMaxErrorStringLength() characters (Max below).
  enum class TErrorClear {
    None,       // nothing is cleared before the text is made
    FirstChar,  // the first character is zeroed
    MaxBytes,   // Max bytes are zeroed
    MaxChars,   // Max characters are zeroed
  };
  struct TErrorRoom {
    TErrorClear Clear;
    // The text takes up to Max characters and then its zero (true), or up to
    // Max - 1 and its zero (false).
    bool ZeroAfterMax;
  };
  // Writes the error text aMake() into the caller's room by aRoom: nothing for
  // a nil buffer; the room is cleared before aMake is called, and when aMake
  // raises, the room stays as cleared. Never raises.
  static void ClearErrorRoom(char16_t* aDest, TErrorClear aClear, int32_t aMax) noexcept;
  template <class F>
  void WriteErrorString(char16_t* aDest, TErrorRoom aRoom, F&& aMake) {
    if (!aDest) return;
    try {
      const int32_t max = GetMaxErrorStringLength();
      ClearErrorRoom(aDest, aRoom.Clear, max);
      CopyText(aMake(), aDest, aRoom.ZeroAfterMax ? max + 1 : max);
    } CX_CATCH_ALL {
    }
  }

  // After a parameter value was replaced: FParamsChanged and a new
  // ParamsRevision.
  void MarkParamsChanged() noexcept {
    FParamsChanged = true;
    FParamsRevision.fetch_add(1, std::memory_order_acq_rel);
  }

  TSyncExceptStr FFiledCause;
  std::vector<std::u16string> FParamNames;
  std::vector<std::u16string> FParamValues;
  // The host's callbacks (HostCallback.h: a change waits for the calls
  // into the callback it replaced).
  cx::THostCallback<TPassRequestFunc> FPassReqFunc;
  cx::THostCallback<TPassRequestExFunc> FPassReqExFunc;
  cx::THostCallback<TTMRequestFunc> FTMRequestFunc;
  cx::THostCallback<TDelKeyRequestFunc> FDelKeyRequestFunc;
  std::u16string FRootPath;
  uint32_t FhWindow = 0;
  bool FParamsChanged = true;
  std::u16string FKeyTemplatePath;

 private:
  std::atomic<uint64_t> FParamsRevision{0};
  friend struct cx::TEngineExportsCore;
};
