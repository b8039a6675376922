#include "cryptobj.h"

#include "CatchAll.h"
#include "cx_datatypes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "RGenUtil.h"
#include "platform/platform.h"

namespace {

constexpr std::u16string_view kRootMacro = u"%ValtorRoot%";

// The text the base engine signs and verifies to prove that a key is ready.
constexpr char kCheckKeyData[] = "Data for sign to check secret key ready";
constexpr int32_t kCheckKeyDataSize = sizeof(kCheckKeyData) - 1;  // 39, no terminator

const char16_t* const kEngineTypeNames[kCryptoEngineTypeCount] = {
    u"Emulation/1.0",
    u"Emulation/2.0",
    u"Excellence/4.0",
    u"LAN Crypto/2.35",
    u"Verba-OW/4",
    u"Message-PRO 1.1",
    u"Crypto COM/2.2",
    u"CryptoPro CSP/1.1",
    u"Ms Crypto API 2.0",
    u"M-Pro v2.x",
    u"M-Pro v1.34 (GOST PSE)",
    u"Base Guard",
    u"OpenSSL",
    u"Domain-K (c) Infotecs JSC.",
    u"Validata Crypto Engine",
    u"Crypto-C",
    u"Tumar CSP",
    u"CryptoCom 32x",
    u"Agava-C",
    u"LirSSL",
    u"Emulation/1.0",
    u"SMS",
    u"Password",
    u"eToken Pass",
    u"CryptoCom 33x",
    u"ZAZ Token GOST",
    u"PayControl",
};

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Whether the macro stands at position pos of the text (any case).
bool MacroAt(std::u16string_view text, size_t pos) {
  if (text.size() - pos < kRootMacro.size()) return false;
  for (size_t k = 0; k < kRootMacro.size(); ++k)
    if (AsciiUpper(text[pos + k]) != AsciiUpper(kRootMacro[k])) return false;
  return true;
}

std::u16string TextOf(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

// ---- TSyncExceptStr ----------------------------------------------------------

std::u16string TSyncExceptStr::GetLastExceptionInfo() const {
  TReadLock lock(InfoSyncronizer);
  return ExceptionInfo;
}

void TSyncExceptStr::SetLastExceptionInfo(std::u16string_view value) {
  std::u16string copy(value);
  TWriteLock lock(InfoSyncronizer);
  ExceptionInfo.swap(copy);
}

// ---- Free helpers ------------------------------------------------------------

std::u16string GetCryptoEngineTypeName(int32_t aNumber) {
  if (aNumber < 1 || aNumber > kCryptoEngineTypeCount) return std::u16string();
  return kEngineTypeNames[aNumber - 1];
}

std::u16string MakeExceptionInfo(std::u16string_view aClassName, std::u16string_view aMethodName,
                                 const std::exception& e) {
  std::u16string text(aClassName);
  text += u'.';
  text += aMethodName;
  text += u": ";
  if (auto* ex = dynamic_cast<const Exception*>(&e)) {
    text += plat::Utf8ToUtf16(ex->ClassName());
    text += u": ";
    text += ex->Message();
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    text += u"EOutOfMemory: Out of memory";
  } else {
    text += u"Exception: ";
    text += plat::Utf8ToUtf16(e.what());
  }
  return text;
}

std::u16string MakeUnknownExceptionInfo(std::u16string_view aClassName,
                                        std::u16string_view aMethodName) {
  std::u16string text(aClassName);
  text += u'.';
  text += aMethodName;
  text += u": Exception: Unknown exception";
  return text;
}

// ---- TCryptoEngine: construction ----------------------------------------------

TCryptoEngine::TCryptoEngine() = default;
TCryptoEngine::~TCryptoEngine() noexcept(false) {}

// ---- 1. Imports -----------------------------------------------------------------

int32_t TCryptoEngine::IncludeCRLBuffer(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludePKBuffer(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludePublicEncodeKeyBuffer(int32_t aFlags, void* aData,
                                                    int32_t aDataSize) {
  return IncludePKBuffer(aFlags, aData, aDataSize);
}
int32_t TCryptoEngine::IncludeCABuffer(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeCAFile(int32_t, void*) { return -1; }
int32_t TCryptoEngine::IncludePKBufferCashOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeSelfPKBufferCashOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeCAKeyBufferCashOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::ImportTokenLogoutFlag() { return -1; }
int32_t TCryptoEngine::SetCallBackFunction(int32_t, void*) { return -1; }
int32_t TCryptoEngine::ImportNeedThreadFlag(bool) { return 0; }
int32_t TCryptoEngine::DeleteSelfKey(int32_t, void*, int32_t) { return -1; }

int32_t TCryptoEngine::ImportDelKeyRequestFunc(int32_t, void* aData) {
  FDelKeyRequestFunc.Change(reinterpret_cast<TDelKeyRequestFunc>(aData));
  return 0;
}

int32_t TCryptoEngine::ImportWindowHandle(int32_t, void* aData) {
  if (!aData) throw Exception(u"Access violation: nil window handle pointer");
  uint32_t handle;
  std::memcpy(&handle, aData, sizeof handle);
  FhWindow = handle;
  return 0;
}

// ---- 2. Exports -------------------------------------------------------------------

int32_t TCryptoEngine::ExportCrlsReport(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCrlReportByFile(int32_t, void*, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportSelfOpenKeyPresenFlag(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCashOpenKeySupport(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportOpenKey(int32_t, void*, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportTransferContent(int32_t, void*, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCertUIDBySign(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportDataType18(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportRG_WO_dir_support(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportSignReportByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSignerDeviceName(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ETokenReport(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportRequestForNewKey(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportKeyReportByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyTextByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportTransferByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportParamCheckRes(int32_t, void*, int32_t&) { return -1; }

int32_t TCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  int32_t answer = 0;
  if (!cx::CheckCallerRoom(-1, 2 * int64_t(GetMaxUIDLength()), aData, aDataSize, answer))
    return answer;
  auto* uid = static_cast<char16_t*>(aData);
  // The texts in the buffer are read only within its size, whether or not
  // they end with a zero there.
  const size_t room = size_t(aDataSize) / 2;
  auto uidLength = [&] {
    size_t len = 0;
    while (len < room && uid[len]) ++len;
    return len;
  };
  const std::u16string signUID(uid, uidLength());
  const int32_t signRoom = GetMaxSignatureLength();
  std::vector<uint8_t> sign(signRoom > 0 ? size_t(signRoom) : 0);
  std::vector<uint8_t> data(kCheckKeyData, kCheckKeyData + kCheckKeyDataSize);
  int32_t signSize = signRoom;
  int32_t res = SignData(data.data(), kCheckKeyDataSize, sign.data(), signSize, signUID.c_str());
  if (res != 0) return res;
  uid[0] = 0;
  res = VerifyData(data.data(), kCheckKeyDataSize, sign.data(), signSize, uid);
  // The engine wrote the signer's UID.
  if (res == 0) aDataSize = int32_t(2 * uidLength());
  return res;
}

int32_t TCryptoEngine::ExportCheckDeviceList(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportUIDByFile(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportRandomBuffer(void*, int32_t) { return -1; }
int32_t TCryptoEngine::OpenSSLSignData(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertificateFromSign(void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportDecryptedData(void*, int32_t, int32_t, void*, int32_t&) { return -1; }

int32_t TCryptoEngine::CheckSignAlgCompatible(const std::u16string&, const std::u16string&,
                                              bool& aCompatible) {
  aCompatible = false;
  return -1;
}

int32_t TCryptoEngine::ExportOTPCertificate(void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ReplaceOTPSignCertData(void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportOTPSignReport(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportTokenSerialList(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportTokensInfo(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyDeviceInfo(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSecKeyPath(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyGenParams(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportTokenNameList(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::PureSignData(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportContainerNamesList(int32_t, void*, int32_t, int32_t, void*,
                                                int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertificatesFromContainer(int32_t, void*, int32_t, int32_t, void*,
                                                       int32_t&) {
  return -1;
}
int32_t TCryptoEngine::SelectCertificate(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportFromPFX(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyName(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportProvVersion(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::SetKeyNewPassword(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::GetPKeyAlgOID(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportTokenMechanismInfo(int32_t, void*, int32_t, int32_t, void*,
                                                int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSignReader(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::InstallSelfCertAndKey(void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertIssuerName(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertName(int32_t, void*, int32_t, void*, int32_t&) { return -1; }

// ---- 3. Callbacks, template path, limits, parameters ----------------------------

void TCryptoEngine::SetPasswordRequest(TPassRequestFunc Value) {
  const TPassRequestFunc old = FPassReqFunc.Change(Value);
  if (cx::TPasswordRequestCopies* copies = PasswordRequestCopies()) copies->Changed(old, Value);
}
void TCryptoEngine::SetPasswordRequestEx(TPassRequestExFunc Value) {
  const TPassRequestExFunc old = FPassReqExFunc.Change(Value);
  if (cx::TPasswordRequestCopies* copies = PasswordRequestCopies()) copies->Changed(old, Value);
}

void TCryptoEngine::SetKeyTemplatePath(const std::u16string& Value) {
  if (Value.empty()) {
    FKeyTemplatePath.clear();
    return;
  }
  std::u16string path = ExpandRootPath(Value);
  if (path.empty() || !IsPathSeparator(path.back())) path += u'/';
  FKeyTemplatePath = path;
}

int32_t TCryptoEngine::GetMaxEncodeAddition() { return 255; }
int32_t TCryptoEngine::GetMaxSignatureLength() { return 255; }
int32_t TCryptoEngine::GetMaxUIDLength() { return 255; }
int32_t TCryptoEngine::GetMaxCryptoParamNameLength() { return 255; }
int32_t TCryptoEngine::GetMaxCryptoParamValueLength() { return 1024; }
int32_t TCryptoEngine::GetMaxErrorStringLength() { return 255; }
int32_t TCryptoEngine::GetMaxPasswordLength() { return 255; }

int32_t TCryptoEngine::GetCryptoParamNumber() { return int32_t(FParamNames.size()); }

void TCryptoEngine::GetCryptoParamName(int32_t i, char16_t* Name) {
  if (!Name) return;
  Name[0] = 0;
  if (i >= 1 && size_t(i) <= FParamNames.size())
    // The caller's buffer holds GetMaxCryptoParamNameLength characters and
    // the terminator.
    CopyText(FParamNames[size_t(i) - 1], Name, int32_t(std::min<int64_t>(
                                                   int64_t(GetMaxCryptoParamNameLength()) + 1,
                                                   INT32_MAX)));
}

void TCryptoEngine::GetCryptoParamValue(int32_t i, char16_t* Value) {
  if (!Value) return;
  Value[0] = 0;
  if (i >= 1 && size_t(i) <= FParamValues.size())
    CopyText(FParamValues[size_t(i) - 1], Value, GetMaxCryptoParamValueLength());
}

int32_t TCryptoEngine::SetCryptoParamValue(int32_t i, const char16_t* Value) {
  if (i < 1 || size_t(i) > FParamValues.size()) return -1;
  FParamValues[size_t(i) - 1] = TextOf(Value);
  MarkParamsChanged();
  return 0;
}

// ---- 4. Core operations -------------------------------------------------------------

int32_t TCryptoEngine::GetEncodeUIDBySignUID(const char16_t*, char16_t*) {
  throw EAbstractError(u"Abstract Error");
}
int32_t TCryptoEngine::GetCurrentUID(char16_t*) { throw EAbstractError(u"Abstract Error"); }

void TCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  WriteErrorString(ErrorStr, {TErrorClear::None, false}, [&] {
    std::string digits = std::to_string(ErrorCode);
    return u"CRYPTO ENGINE ERROR : " + std::u16string(digits.begin(), digits.end());
  });
}

int32_t TCryptoEngine::EncodeData(void*, int32_t&, const char16_t*) {
  throw EAbstractError(u"Abstract Error");
}
int32_t TCryptoEngine::DecodeData(void*, int32_t&, const char16_t*) {
  throw EAbstractError(u"Abstract Error");
}
int32_t TCryptoEngine::SignData(void*, int32_t, void*, int32_t&, const char16_t*) {
  throw EAbstractError(u"Abstract Error");
}
int32_t TCryptoEngine::VerifyData(void*, int32_t, void*, int32_t, char16_t*) {
  throw EAbstractError(u"Abstract Error");
}

// ---- 5. Further operations -------------------------------------------------------------

int32_t TCryptoEngine::IncludePublicKey(const char16_t*) { return -1; }
void TCryptoEngine::ResetAllKeys() {}
int32_t TCryptoEngine::UpdateCertificateCash(const char16_t*) { return -1; }
int32_t TCryptoEngine::RemoveCertificate(const char16_t*) { return -1; }
int32_t TCryptoEngine::IncludeCRL(const char16_t*) { return -1; }

void TCryptoEngine::GetLastErrorMessage(char16_t* ErrorStr) {
  if (ErrorStr) ErrorStr[0] = 0;
}

int32_t TCryptoEngine::GenerateNewSSK() { return -1; }
int32_t TCryptoEngine::GenerateNewSEK() { return -1; }
bool TCryptoEngine::IsDifferentKeys() { return false; }
int32_t TCryptoEngine::IncludePublicEncodeKey(const char16_t*) { return -1; }
int32_t TCryptoEngine::SignFile(const char16_t*) { return -1; }
int32_t TCryptoEngine::VerifyFile(const char16_t*, char16_t*) { return -1; }
int32_t TCryptoEngine::RemoveSignaturesFromFile(const char16_t*) { return -1; }
int32_t TCryptoEngine::TransPrivateKeyFromFileToTM() { return -1; }
int32_t TCryptoEngine::TransSignatureFromFileToTM() { return -1; }
int32_t TCryptoEngine::GetMaxPublicKeyTransferSize() { return 4096; }
int32_t TCryptoEngine::RemoteGenerateStart(char*) { return -1; }
int32_t TCryptoEngine::RemoteGenerateFinish(char*) { return -1; }
int32_t TCryptoEngine::ExcludeSelfPublicKeyTransfer(char*) { return -1; }
int32_t TCryptoEngine::IncludePublicKeyTransfer(char*) { return -1; }
int32_t TCryptoEngine::GetPublicKeyTransfer(const char16_t*, char*) { return -1; }
int32_t TCryptoEngine::SavePublicKeyFromTransfer(const char16_t*, char*) { return -1; }
int32_t TCryptoEngine::RemoteGenerateStartEx(const char16_t*, char*, int32_t&) { return -1; }
int32_t TCryptoEngine::RemoteGenerateFinishEx(char*, int32_t&) { return -1; }
int32_t TCryptoEngine::GetPublicKeyTransferByFile(char*, const char16_t*) { return -1; }
int32_t TCryptoEngine::IncludeCACertificateFromTransfer(char*) { return -1; }
int32_t TCryptoEngine::AddSign(void*, int32_t&, const char16_t*) { return -1; }
int32_t TCryptoEngine::RemoveSignature(void*, int32_t&, char16_t*) { return -1; }
int32_t TCryptoEngine::GetMaxSignAddition() { return GetMaxSignatureLength() + 255; }
int32_t TCryptoEngine::GetMaxMultiEncodeAddition(int32_t aUserCount) {
  return aUserCount * GetMaxEncodeAddition();
}

int32_t TCryptoEngine::SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr,
                                            int32_t SignSize, const char16_t* FileName) {
  if (!FileName || !FileName[0] || !DataPtr || DataSize <= 0 || SignSize < 0) return 0;
  try {
    // The signature goes behind the data only when there is one to copy; a
    // missing signature pointer never puts unset bytes into the file.
    const size_t signBytes = (SignPtr && SignSize > 0) ? size_t(SignSize) : 0;
    const size_t total = size_t(DataSize) + signBytes;
    if (total > size_t(INT32_MAX)) return -102;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
    if (!buffer) return -102;
    std::memcpy(buffer.get(), DataPtr, size_t(DataSize));
    if (signBytes) std::memcpy(buffer.get() + DataSize, SignPtr, signBytes);
    if (!WriteBufferToFile(ExpandRootPath(FileName), buffer.get(), int32_t(total))) return -106;
    return 0;
  } CX_CATCH_ALL {
    return -102;
  }
}

int32_t TCryptoEngine::GetRemoteGenType() { return 1; }
int32_t TCryptoEngine::GetMaxReportSize() { return -1; }
int32_t TCryptoEngine::GetReport(const char16_t*, char16_t*) { return -1; }

int32_t TCryptoEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  if (!aUIDs || !aUIDs[0]) return GetMaxEncodeAddition();
  std::vector<std::u16string> items;
  return GetMaxEncodeAddition() * DecodeUIDsToStringList(aUIDs, items);
}

int32_t TCryptoEngine::GetUIDByPublicKeyTransfer(char*, char16_t*) { return -1; }
int32_t TCryptoEngine::GetReportByTransfer(char*, char16_t*) { return -1; }
int32_t TCryptoEngine::GetReportByFile(const char16_t*, char16_t*) { return -1; }
int32_t TCryptoEngine::CreateDirStructure(const char16_t*, const char16_t*) { return -1; }

int32_t TCryptoEngine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                                 int32_t mSignSize, char16_t* UID) {
  return VerifyData(mData, mSize, mSignData, mSignSize, UID);
}

int32_t TCryptoEngine::CertAndRequestTransferMatch(char*, char*, CxBool32& aMatchResult) {
  aMatchResult = -1;
  return 0;
}

int32_t TCryptoEngine::ConvertTransferToSignedRequest(char*) { return -1; }
int32_t TCryptoEngine::HashData(void*, uint32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ShowCertificate(const char16_t*) { return -1; }

int32_t TCryptoEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t, void* aPureSign,
                                   int32_t& aPureSignLen) {
  if (!aSign || aSignSize == 0 || aSignSize > uint32_t(INT32_MAX)) return -1;
  std::string text;
  BufferToHexAnsi(aSign, int32_t(aSignSize), 255, text, 255);
  return cx::ReturnText({-1, cx::TSizeUnit::Bytes, cx::TTerminator::Counted}, text, aPureSign,
                        aPureSignLen);
}

int32_t TCryptoEngine::GetUIDByCertIdent(const char16_t*, char16_t*) { return -1; }
int32_t TCryptoEngine::InstallCertsInMyStore(const char16_t*) { return -1; }
int32_t TCryptoEngine::RegisterOIDInfo(const std::u16string&, const std::u16string&) { return -1; }
int32_t TCryptoEngine::GetParamInfo(int32_t, int32_t&, void*, int32_t&) { return -1; }

int32_t TCryptoEngine::Import(int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize) {
  auto fileName = static_cast<const char16_t*>(aData);
  auto transfer = static_cast<char*>(aData);
  switch (aDataType) {
    case CX_IMPORT_PK_BUFFER: return IncludePKBuffer(aFlags, aData, aDataSize);
    case CX_IMPORT_PUBLIC_KEY_FILE: return IncludePublicKey(fileName);
    case CX_IMPORT_PUBLIC_ENCODE_KEY_BUFFER:
      return IncludePublicEncodeKeyBuffer(aFlags, aData, aDataSize);
    case CX_IMPORT_PUBLIC_ENCODE_KEY_FILE: return IncludePublicEncodeKey(fileName);
    case CX_IMPORT_CA_BUFFER: return IncludeCABuffer(aFlags, aData, aDataSize);
    case CX_IMPORT_CA_FILE: return IncludeCAFile(aFlags, aData);
    case CX_IMPORT_PUBLIC_KEY_TRANSFER: return IncludePublicKeyTransfer(transfer);
    case CX_IMPORT_CA_CERTIFICATE_TRANSFER: return IncludeCACertificateFromTransfer(transfer);
    case CX_IMPORT_CRL_BUFFER: return IncludeCRLBuffer(aFlags, aData, aDataSize);
    case CX_IMPORT_CRL_FILE: return IncludeCRL(fileName);
    case CX_IMPORT_PK_BUFFER_CACHE_ONLY: return IncludePKBufferCashOnly(aFlags, aData, aDataSize);
    case CX_IMPORT_CA_KEY_BUFFER_CACHE_ONLY:
      return IncludeCAKeyBufferCashOnly(aFlags, aData, aDataSize);
    case CX_IMPORT_SELF_PK_BUFFER_CACHE_ONLY:
      return IncludeSelfPKBufferCashOnly(aFlags, aData, aDataSize);
    case CX_IMPORT_TOKEN_LOGOUT_FLAG: return ImportTokenLogoutFlag();
    case CX_IMPORT_CALLBACK_FUNCTION: return SetCallBackFunction(aFlags, aData);
    case CX_IMPORT_NEED_THREAD_FLAG: return ImportNeedThreadFlag(aFlags == 1);
    case CX_IMPORT_DELETE_SELF_KEY: return DeleteSelfKey(aFlags, aData, aDataSize);
    case CX_IMPORT_DEL_KEY_REQUEST_FUNC: return ImportDelKeyRequestFunc(aFlags, aData);
    case CX_IMPORT_WINDOW_HANDLE: return ImportWindowHandle(aFlags, aData);
    default: return -1;
  }
}

int32_t TCryptoEngine::ExportObject(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize) {
  const int32_t t = aDataType;
  switch (t) {
    case CX_EXPORT_OPEN_KEY: return ExportOpenKey(aFlags, aParamData, aData, aDataSize);
    case CX_EXPORT_CRLS_REPORT: return ExportCrlsReport(aFlags, aData, aDataSize);
    case CX_EXPORT_CRL_REPORT_BY_FILE:
      return ExportCrlReportByFile(aFlags, aParamData, aData, aDataSize);
    case CX_EXPORT_TRANSFER_CONTENT:
      return ExportTransferContent(aFlags, aParamData, aData, aDataSize);
    case CX_EXPORT_CERT_UID_BY_SIGN:
      return ExportCertUIDBySign(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_RG_WO_DIR_SUPPORT: return ExportRG_WO_dir_support(aFlags, aData, aDataSize);
    case CX_EXPORT_SIGNER_DEVICE_NAME:
      return ExportSignerDeviceName(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_REQUEST_FOR_NEW_KEY: return ExportRequestForNewKey(aFlags, aData, aDataSize);
    case CX_EXPORT_SELF_OPEN_KEY_PRESENT_FLAG:
      return ExportSelfOpenKeyPresenFlag(aFlags, aData, aDataSize);
    case CX_EXPORT_CACHE_OPEN_KEY_SUPPORT:
      return ExportCashOpenKeySupport(aFlags, aData, aDataSize);
    case CX_EXPORT_KEY_REPORT_BY_BUFFER:
      return ExportKeyReportByBuffer(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_SIGN_REPORT_BY_BUFFER:
      return ExportSignReportByBuffer(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_TRANSFER_BY_BUFFER:
      return ExportTransferByBuffer(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_PARAM_CHECK_RESULT: return ExportParamCheckRes(aFlags, aData, aDataSize);
    case CX_EXPORT_DATA_TYPE_18:
      return ExportDataType18(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_CERTIFICATE_FROM_SIGN:
      return ExportCertificateFromSign(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_CHECKED_UID: return ExportCheckedUID(aFlags, aData, aDataSize);
    case CX_EXPORT_CHECK_DEVICE_LIST: return ExportCheckDeviceList(aFlags, aData, aDataSize);
    case CX_EXPORT_DECRYPTED_DATA:
      return ExportDecryptedData(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_UID_BY_FILE:
      return ExportUIDByFile(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_RANDOM_BUFFER: return ExportRandomBuffer(aData, aDataSize);
    case CX_EXPORT_IS_COMPATIBLE: return ExportIsCompatible(aFlags, aParamData, aData, aDataSize);
    case CX_EXPORT_OTP_CERTIFICATE:
      return ExportOTPCertificate(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_REPLACE_OTP_SIGN_CERT_DATA:
      return ReplaceOTPSignCertData(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_OTP_SIGN_REPORT:
      return ExportOTPSignReport(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_TOKEN_ID: return ExportTokenID(aData, aDataSize);
    case CX_EXPORT_TOKEN_SERIAL_LIST:
      return ExportTokenSerialList(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_TOKENS_INFO:
      return ExportTokensInfo(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_SEC_KEY_PATH:
      return ExportSecKeyPath(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_KEY_DEVICE_INFO:
      return ExportKeyDeviceInfo(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_KEY_GEN_PARAMS:
      return ExportKeyGenParams(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_TOKEN_NAME_LIST:
      return ExportTokenNameList(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_KEY_TEXT_BY_BUFFER:
      return ExportKeyTextByBuffer(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_PURE_SIGN_DATA:
      return PureSignData(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_CONTAINER_NAMES_LIST:
      return ExportContainerNamesList(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_CERTIFICATES_FROM_CONTAINER:
      return ExportCertificatesFromContainer(t, aParamData, aParamDataSize, aFlags, aData,
                                             aDataSize);
    case CX_EXPORT_SELECT_CERTIFICATE:
      return SelectCertificate(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_FROM_PFX:
      return ExportFromPFX(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_KEY_NAME:
      return ExportKeyName(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_PROV_VERSION:
      return ExportProvVersion(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_SET_KEY_NEW_PASSWORD:
      return SetKeyNewPassword(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_PKEY_ALG_OID:
      return GetPKeyAlgOID(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_TOKEN_MECHANISM_INFO:
      return ExportTokenMechanismInfo(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_SIGN_READER:
      return ExportSignReader(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_INSTALL_SELF_CERT_AND_KEY:
      return InstallSelfCertAndKey(aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_CERT_ISSUER_NAME:
      return ExportCertIssuerName(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_CERT_NAME:
      return ExportCertName(aFlags, aParamData, aParamDataSize, aData, aDataSize);
    case CX_EXPORT_ETOKEN_REPORT_1:
    case CX_EXPORT_ETOKEN_REPORT_2:
    case CX_EXPORT_ETOKEN_REPORT_3:
      return ETokenReport(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    case CX_EXPORT_OPENSSL_SIGN_DATA:
      return OpenSSLSignData(t, aParamData, aParamDataSize, aFlags, aData, aDataSize);
    default: return -1;
  }
}

int32_t TCryptoEngine::GetTokenID(std::string& sID) {
  sID.clear();
  return -1;
}

// ---- Protected helpers of ExportObject -------------------------------------------

int32_t TCryptoEngine::ExportIsCompatible(int32_t aFlags, void* aParamData, void* aData,
                                          int32_t& aDataSize) {
  int32_t answer = 0;
  if (!cx::CheckCallerRoom(-1, 4, aData, aDataSize, answer)) return answer;
  const int64_t number = int64_t(aFlags) + 1;
  std::u16string typeName =
      (number >= 1 && number <= kCryptoEngineTypeCount) ? GetCryptoEngineTypeName(int32_t(number))
                                                        : std::u16string();
  bool compatible = false;
  int32_t res = CheckSignAlgCompatible(typeName, TextOf(static_cast<const char16_t*>(aParamData)),
                                       compatible);
  if (res == 0) {
    const int32_t flag = compatible ? 1 : 0;
    std::memcpy(aData, &flag, sizeof flag);
  }
  return res;
}

int32_t TCryptoEngine::ExportTokenID(void* aData, int32_t& aDataSize) {
  std::string id;
  int32_t res = GetTokenID(id);
  if (res != 0) {
    SendDebugMessage("ExportTokenID - Error " + std::to_string(res));
    return res;
  }
  if (IsDebugCallbackSet()) SendDebugMessage(u"ExportTokenID - ID=" + plat::AnsiToUtf16(id));
  return cx::ReturnBytes(-1, id.data(), id.size(), aData, aDataSize);
}

void TCryptoEngine::StoreException(std::u16string_view aPrefix, std::u16string_view aOperation,
                                   const std::exception& e) noexcept {
  try {
    FFiledCause.SetLastExceptionInfo(MakeExceptionInfo(aPrefix, aOperation, e));
  } catch (...) {
  }
}

void TCryptoEngine::StoreUnknownException(std::u16string_view aPrefix,
                                          std::u16string_view aOperation) noexcept {
  try {
    FFiledCause.SetLastExceptionInfo(MakeUnknownExceptionInfo(aPrefix, aOperation));
  } catch (...) {
  }
}

void TCryptoEngine::CopyText(std::u16string_view aText, char16_t* aDest, int32_t aRoom) {
  if (!aDest || aRoom <= 0) return;
  size_t n = aText.size();
  if (n > size_t(aRoom) - 1) n = size_t(aRoom) - 1;
  // memmove: MoveSafe lets the source and the destination overlap.
  if (n) std::memmove(aDest, aText.data(), n * sizeof(char16_t));
  aDest[n] = 0;
}

void TCryptoEngine::ClearErrorRoom(char16_t* aDest, TErrorClear aClear, int32_t aMax) noexcept {
  if (!aDest || aMax <= 0) return;
  switch (aClear) {
    case TErrorClear::None: break;
    case TErrorClear::FirstChar: aDest[0] = 0; break;
    case TErrorClear::MaxBytes: std::memset(aDest, 0, size_t(aMax)); break;
    case TErrorClear::MaxChars: std::memset(aDest, 0, size_t(aMax) * sizeof(char16_t)); break;
  }
}

// ---- Root path -------------------------------------------------------------------------

void TCryptoEngine::SetRootPath(const std::u16string& Value) {
  if (Value.empty()) {
    FRootPath.clear();
  } else {
    std::u16string root = plat::NormalizePath(Value);
    if (root.back() != u'/') root += u'/';
    FRootPath = root;
  }
  // Expanded paths derived from the parameters change with the root.
  FParamsRevision.fetch_add(1, std::memory_order_acq_rel);
}

std::u16string TCryptoEngine::ExpandRootPath(const std::u16string& aPath) const {
  if (aPath.empty() || !MacroAt(aPath, 0)) return aPath;
  size_t rest = kRootMacro.size();
  if (rest < aPath.size() && IsPathSeparator(aPath[rest])) ++rest;
  // File names are case-sensitive here: the path keeps its case.
  return plat::NormalizePath(FRootPath + aPath.substr(rest));
}

std::u16string TCryptoEngine::ReplaceRootMacro(const std::u16string& aPath) const {
  // One pass from left to right: the inserted root is never searched again,
  // so a root that itself contains the macro cannot make this loop forever.
  std::u16string out;
  size_t pos = 0;
  while (pos < aPath.size()) {
    if (MacroAt(aPath, pos)) {
      out += FRootPath;
      pos += kRootMacro.size();
      if (pos < aPath.size() && IsPathSeparator(aPath[pos])) ++pos;
    } else {
      out += aPath[pos++];
    }
  }
  return out;
}

std::u16string TCryptoEngine::ExpandRootDir(const std::u16string& aPath) const {
  return AddTrailingBackslash(ExpandRootPath(aPath));
}

bool TCryptoEngine::MoveSafe(const char16_t* aSrc, char16_t* aDest, int32_t aMaxLen) {
  if (!aSrc || !aDest || aMaxLen <= 0) return false;
  // At most aMaxLen characters and the terminator: aDest holds aMaxLen + 1.
  size_t n = 0;
  while (n < size_t(aMaxLen) && aSrc[n]) ++n;
  CopyText(std::u16string_view(aSrc, n), aDest, int32_t(n + 1));
  return true;
}
