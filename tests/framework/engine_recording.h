// An engine that records which import or export operation was called, with
// its arguments, and answers a code of its own. Used to check how Import and
// ExportObject dispatch by data type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cryptobj.h"

class TRecordingEngine : public TCryptoEngine {
 public:
  static constexpr int32_t kAnswer = 777;

  std::string LastOp;
  std::vector<int64_t> LastArgs;

  static int64_t V(int32_t v) { return v; }
  static int64_t V(uint32_t v) { return v; }
  static int64_t V(bool v) { return v ? 1 : 0; }
  static int64_t V(const void* p) { return int64_t(reinterpret_cast<intptr_t>(p)); }

  int32_t Hit(const char* op, std::vector<int64_t> args) {
    LastOp = op;
    LastArgs = std::move(args);
    return kAnswer;
  }

  int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludeCRLBuffer", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludePKBuffer", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t IncludePublicEncodeKeyBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludePublicEncodeKeyBuffer", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludeCABuffer", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t IncludeCAFile(int32_t aFlags, void* aData) override { return Hit("IncludeCAFile", {V(aFlags), V(aData)}); }
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludePKBufferCashOnly", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludeSelfPKBufferCashOnly", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("IncludeCAKeyBufferCashOnly", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ImportTokenLogoutFlag() override { return Hit("ImportTokenLogoutFlag", {}); }
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override { return Hit("SetCallBackFunction", {V(aFlags), V(aData)}); }
  int32_t ImportNeedThreadFlag(bool aValue) override { return Hit("ImportNeedThreadFlag", {V(aValue)}); }
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override { return Hit("DeleteSelfKey", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ImportDelKeyRequestFunc(int32_t aFlags, void* aData) override { return Hit("ImportDelKeyRequestFunc", {V(aFlags), V(aData)}); }
  int32_t ImportWindowHandle(int32_t aFlags, void* aData) override { return Hit("ImportWindowHandle", {V(aFlags), V(aData)}); }
  int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportCrlsReport", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override { return Hit("ExportCrlReportByFile", {V(aFlags), V(aParamData), V(aData), V(aDataSize)}); }
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportSelfOpenKeyPresenFlag", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportCashOpenKeySupport", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override { return Hit("ExportOpenKey", {V(aFlags), V(aParamData), V(aData), V(aDataSize)}); }
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override { return Hit("ExportTransferContent", {V(aFlags), V(aParamData), V(aData), V(aDataSize)}); }
  int32_t ExportCertUIDBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportCertUIDBySign", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ExportDataType18(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportDataType18", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportRG_WO_dir_support", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportSignReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportSignReportByBuffer", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ExportSignerDeviceName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportSignerDeviceName", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ETokenReport(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ETokenReport", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportRequestForNewKey", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportKeyReportByBuffer", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ExportKeyTextByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportKeyTextByBuffer", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportTransferByBuffer", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportParamCheckRes", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportCheckDeviceList", {V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportUIDByFile", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override { return Hit("ExportRandomBuffer", {V(aData), V(aDataSize)}); }
  int32_t OpenSSLSignData(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("OpenSSLSignData", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportCertificateFromSign", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportDecryptedData", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportOTPCertificate(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportOTPCertificate", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ReplaceOTPSignCertData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ReplaceOTPSignCertData", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportOTPSignReport(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportOTPSignReport", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportTokenSerialList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportTokenSerialList", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportTokensInfo", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportKeyDeviceInfo", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportSecKeyPath", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportKeyGenParams", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportTokenNameList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportTokenNameList", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("PureSignData", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportContainerNamesList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportContainerNamesList", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportCertificatesFromContainer(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportCertificatesFromContainer", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t SelectCertificate(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("SelectCertificate", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportFromPFX(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportFromPFX", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportKeyName(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportKeyName", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportProvVersion(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportProvVersion", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t SetKeyNewPassword(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("SetKeyNewPassword", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t GetPKeyAlgOID(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("GetPKeyAlgOID", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportTokenMechanismInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportTokenMechanismInfo", {V(aDataType), V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("ExportSignReader", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t InstallSelfCertAndKey(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { return Hit("InstallSelfCertAndKey", {V(aParamData), V(aParamDataSize), V(aFlags), V(aData), V(aDataSize)}); }
  int32_t ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportCertIssuerName", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { return Hit("ExportCertName", {V(aFlags), V(aParamData), V(aParamDataSize), V(aData), V(aDataSize)}); }
  int32_t IncludePublicKey(const char16_t* aFileName) override {
    return Hit("IncludePublicKey", {V(aFileName)});
  }
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override {
    return Hit("IncludePublicEncodeKey", {V(aFileName)});
  }
  int32_t IncludeCRL(const char16_t* aCRLFileName) override {
    return Hit("IncludeCRL", {V(aCRLFileName)});
  }
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override {
    return Hit("IncludePublicKeyTransfer", {V(aPublicKeyTransfer)});
  }
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override {
    return Hit("IncludeCACertificateFromTransfer", {V(aPublicKeyTransfer)});
  }
};
