// Key pair generation: a new container named by the container name
// location, a key pair generated in it (or, for token providers driven
// through worker threads, generated in memory and moved in under an
// agreement key), the request signed with it, and for "DISK:" locations
// the key written to key files and the container deleted again. Also the
// first free container number of a new key, random container names and
// the check of the certificate that comes back for a new key.
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxText.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {



// The current time as a file time (UTC) and that time plus a number of days.
FILETIME ToFileTime(uint64_t aTicks) { return {DWORD(aTicks & 0xFFFFFFFFu), DWORD(aTicks >> 32)}; }
// Microseconds since the Unix epoch times 10 give 100-nanosecond ticks. Adding 11644473600
// seconds' worth of ticks moves the epoch back to 1601-01-01, the FILETIME epoch. For example, the
// Unix epoch itself becomes 116444736000000000.
uint64_t NowTicks() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) * 10 +
         11644473600ull * 10000000ull;
}


// Only provider types 75, 80 and 81 take part in the container-number search; for any other type
// GetFreeContainerNameIterator returns 0 at once.
bool IsGostIteratorType(uint32_t aType) { return aType == 75 || aType == 80 || aType == 81; }

}  // namespace

// The argument order is swapped against the helper, which takes the prefix first.
bool TCryptoAPI20_DLL::BeginsWithText(const std::u16string& aText, const std::u16string& aPrefix) {
  return cx::StartsText(aPrefix, aText);
}

// Draws 16 random bytes from the open provider and maps each to one of 36 characters, so the name
// is always 16 characters from 0-9 and A-Z. If the random call fails, aName is left as it was and
// the logged error is returned.
int32_t TCryptoAPI20_DLL::GetRandom16ContainerName(std::u16string& aName) {
  BYTE bytes[16];
  if (!FAdvapi32.FCryptGenRandom(FProviderHandle, sizeof bytes, bytes))
    return LogLastError(u"GetRandom16ContainerName - FCryptGenRandom");
  aName.clear();
  for (BYTE b : bytes) {
    // v lies in 0..35. Values 0..9 map to '0'..'9' (48+v) and 10..35 map to 'A'..'Z' (55+10 = 65 =
    // 'A'). For example, b=200 gives 200*36/256 = 28, which is 'S', and b=255 gives 35, which is
    // 'Z'.
    const int v = b * 36 / 256;
    aName.push_back(char16_t(v < 10 ? 48 + v : 55 + v));
  }
  return 0;
}

// Works out the base container name the same way GenerateNewKeys does and compares it with the
// existing container names. It returns 0 when the base is free, or the smallest n ≥ 1 whose "base
// n" is free. Any failure also yields 0 rather than an error code, so callers cannot tell a
// failure from a free name.
int32_t TCryptoAPI20_DLL::GetFreeContainerNameIterator(const TKeyGenParameters& aKGParam,
                                                       const std::u16string& aContainerNameLocation) {
  if (!IsGostIteratorType(FProviderType)) return 0;
  std::vector<BYTE> subject;
  int32_t size = 0;
  // First call with a null buffer only reports the size needed for the encoded subject. The
  // subject is built with the iteration "0".
  int32_t r = FCreateEncodedSubject(aKGParam, u"0", nullptr, size);
  if (r != 0) {
    SendDebugMessage(u"GetFreeContainerNameIterator.FCreateEncodedSubject (len) - System Last Error message: " +
                     plat::SystemErrorMessage(uint32_t(r)));
    return 0;
  }
  subject.resize(size_t(size));
  r = FCreateEncodedSubject(aKGParam, u"0", subject.data(), size);
  if (r != 0) {
    SendDebugMessage(u"GetFreeContainerNameIterator.FCreateEncodedSubject - System Last Error message: " +
                     plat::SystemErrorMessage(uint32_t(r)));
    return 0;
  }
  std::u16string base;
  // TITLE and QZK_SN are matched with exact case, while CCERT is matched after upper-casing.
  if (aContainerNameLocation == u"TITLE" || aContainerNameLocation == u"QZK_SN") {
    base = MakeTimeStampedName(aKGParam.CN);
  } else if (cx::UpperText(aContainerNameLocation) == u"CCERT") {
    if (GetRandom16ContainerName(base) != 0) return 0;
  } else if (BeginsWithText(aContainerNameLocation, u"FIXED_NAME:")) {
    // 11 is the length of "FIXED_NAME:"; the rest of the location is the name.
    base = aContainerNameLocation.substr(11);
  } else {
    const CERT_NAME_BLOB name{DWORD(subject.size()), subject.data()};
    // Any other location is treated as an attribute identifier whose value is read from the
    // encoded subject.
    base = GetUIDFromName(name, aContainerNameLocation);
  }
  std::vector<std::u16string> names;
  // If the containers cannot be listed, this returns 0, meaning no suffix.
  if (GetContainerNamesList(names, nullptr, 0) != 0) return 0;
  const auto Listed = [&](const std::u16string& aName) {
    for (const std::u16string& n : names)
      if (cx::SameText(n, aName)) return true;
    return false;
  };
  // A base that is not yet listed needs no number.
  if (!Listed(base)) return 0;
  // Linear search, rescanning the whole list for each candidate. For example, with "K" and "K 1"
  // listed, "K 2" is the first missing name, so 2 is returned.
  for (int32_t n = 1; n < INT32_MAX; ++n)
    if (!Listed(base + u" " + Dec(n))) return n;
  return INT32_MAX;
}

int32_t TCryptoAPI20_DLL::GenerateNewKeys(TKeyGenParameters& aKGParam, int32_t DeviceSerialNumber,
                                          std::string& Request, const std::u16string& aContainerNameLocation,
                                          int32_t IteratorLocation, TNewKeyContainer* aContainer) {
  // Provider type 25 is refused here, before any subject is encoded or container touched.
  if (FProviderType == 25) return CX_CAPI_NOT_SUPPORTED_BY_TUMAR;
  const uint32_t keySpec = KeySpecForAlgorithm("");
  const std::u16string number = Dec(DeviceSerialNumber);
  // The number goes either into the subject or into the title other-name.
  std::vector<BYTE> subject;
  // With IteratorLocation 1 the serial number goes into the subject and the iteration is "0";
  // otherwise the reverse. For example, serial 7 gives a subject with "7" and iteration "0", or a
  // subject with "0" and iteration "7".
  if (const int32_t r = CollectTwoCall(subject, [&](void* b, int32_t& s) {
        return FCreateEncodedSubject(aKGParam, IteratorLocation == 1 ? number : u"0", b, s);
      }))
    return r;
  const std::u16string iteration = IteratorLocation == 1 ? u"0" : number;

  const std::u16string& location = aContainerNameLocation;
  std::u16string containerName, keyName, diskDir;
  bool keysOnDisk = false;
  // For TITLE and QZK_SN only keyName is set, from the CN plus a time stamp. containerName stays
  // empty and is passed on empty to the extension builders and to the Avest path.
  const bool title = location == u"TITLE";
  if (title || location == u"QZK_SN") {
    keyName = MakeTimeStampedName(aKGParam.CN);
  } else {
    if (cx::UpperText(location) == u"CCERT") {
      if (const int32_t r = GetRandom16ContainerName(containerName)) return r;
    } else if (BeginsWithText(location, u"FIXED_NAME:")) {
      containerName = location.substr(11);
    } else if (BeginsWithText(location, u"DISK:")) {
      // 5 is the length of "DISK:". A separator is appended unless one is already there, so
      // "DISK:C:\keys" becomes "C:\keys\". That path is then the directory, the container name and
      // the key name.
      containerName = location.substr(5);
      if (!containerName.empty() && containerName.back() != u'\\' && containerName.back() != u'/')
        containerName += u"\\";
      diskDir = containerName;
      keysOnDisk = true;
    } else {
      const CERT_NAME_BLOB name{DWORD(subject.size()), subject.data()};
      containerName = GetUIDFromName(name, location);
    }
    // An empty name, for example from a bare "DISK:" or "FIXED_NAME:", stops the call before
    // anything is created.
    if (containerName.empty()) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
    keyName = containerName;
  }

  const uint64_t now = NowTicks();
  const FILETIME notBefore = ToFileTime(now);
  // Period is in days; 864000000000 is the number of 100-nanosecond ticks in a day (86400 × 10^7).
  // For example, Period 365 adds 315360000000000 ticks.
  const FILETIME notAfter = ToFileTime(now + uint64_t(int64_t(aKGParam.Period)) * 864000000000ull);

  // Avest-type providers build their own extensions and request. They get the device serial number
  // and containerName, and skip everything below.
  if (IsAvestType(FProviderType))
    return GenerateNewKeysAvest(aKGParam, keySpec, DeviceSerialNumber, location, subject.data(),
                                uint32_t(subject.size()), containerName, notBefore, notAfter, Request, aContainer);

  std::vector<BYTE> extensions;
  int32_t r = 0;
  // CCERT extensions are built from the random name. All other locations use the container name,
  // plus the time-stamped key name for TITLE or the iteration otherwise.
  if (cx::UpperText(location) == u"CCERT")
    r = CollectTwoCall(extensions, [&](void* b, int32_t& s) {
      return CreateCCERTExtensions(keyName, aKGParam.aSecretKeyUsages, b, s);
    });
  else
    r = CollectTwoCall(extensions, [&](void* b, int32_t& s) {
      return CreateNewKeyExtensions(containerName, title ? keyName : iteration, notBefore, notAfter, aKGParam.Period,
                                    aKGParam.aSecretKeyUsages, aKGParam.aSMIMECapabilities, b, s);
    });
  if (r) return r;
  std::vector<BYTE> eku;
  // The extended key usage blob is built only when usage OIDs are given.
  if (!aKGParam.aKeyUsageOIDs.empty())
    if (const int32_t e = CollectTwoCall(eku, [&](void* b, int32_t& s) {
          return EncodeEKUExtensions(aKGParam.aKeyUsageOIDs, b, s);
        }))
      return e;
  CRYPT_ATTR_BLOB extValue{DWORD(extensions.size()), extensions.data()};
  CRYPT_ATTR_BLOB ekuValue{DWORD(eku.size()), eku.data()};
  // The first identifier is the PKCS #9 extension request attribute. The second is wincrypt's
  // szOID_CERT_EXTENSIONS, carrying the usage extension. Both blobs must outlive the
  // InternalKeyGen call below.
  CRYPT_ATTRIBUTE attrs[2] = {{const_cast<char*>("1.2.840.113549.1.9.14"), 1, &extValue},
                              {const_cast<char*>("1.3.6.1.4.1.311.2.1.14"), 1, &ekuValue}};
  std::u16string report;
  // The attribute count of 1 or 2 keeps the empty usage attribute out of the request. No signer or
  // extension list is passed, so the signing step in InternalKeyGen does not run from here.
  r = InternalKeyGen(0, keySpec, keysOnDisk, diskDir, keyName, number, subject.data(), uint32_t(subject.size()),
                     eku.empty() ? 1 : 2, attrs, nullptr, aKGParam, notBefore, notAfter, Request, report, aContainer);
  SendDebugMessage(u"InternalKeyGen " + Dec(r));
  return r;
}

// Creates a new container, generates the key pair in it, optionally adds a signer's signature to
// the extension attribute, and builds the request string and a text report. On the way out it
// always destroys the key handle and releases the context. It deletes the container again when
// keys go to disk, or when a step after key generation fails (not for type 25).
int32_t TCryptoAPI20_DLL::InternalKeyGen(HCRYPTPROV aSignerProv, uint32_t aKeySpec, bool aKeysOnDisk,
                                         const std::u16string& aDiskDir, const std::u16string& aKeyName,
                                         const std::u16string& aIteration, const BYTE* aSubject,
                                         uint32_t aSubjectSize, uint32_t aAttrCount, CRYPT_ATTRIBUTE* aAttrs,
                                         std::vector<BYTE>* aExtensions, TKeyGenParameters& aKGParam,
                                         const FILETIME& NotBefore, const FILETIME& NotAfter, std::string& aRequest,
                                         std::u16string& aReport, TNewKeyContainer* aContainer) {
  aReport.clear();
  // Outputs are reset first, so a failure leaves an empty report and a container record with Made
  // false.
  if (aContainer) *aContainer = TNewKeyContainer{};
  if (aKeyName.empty()) return CX_CAPI_NO_CONTAINER_NAME_PARAM;
  const uint32_t length = aKGParam.KeyLength;
  bool lengthOk = false;
  // Types 1 and 12 accept any length. Type 72 accepts only 3072, 3584 or 4096. Every other type
  // accepts only 512 or 1024.
  if (FProviderType == 1 || FProviderType == 12)
    lengthOk = true;
  else if (FProviderType == 72)
    lengthOk = length == 3072 || length == 3584 || length == 4096;
  else
    lengthOk = length == 512 || length == 1024;
  if (!lengthOk) return CX_CAPI_BAD_KEY_LENGTH;
  std::u16string container = MakeIteratedName(aKeyName, aIteration);
  // With a hardware digest the container is addressed through the reader found. For example,
  // reader "R1" turns name N into "\\.\R1\N".
  if (aKGParam.UseHardwareDigest != 0 && FProviderType != 25) {
    std::string reader;
    if (const int32_t r = FindSafeTouchReader(reader)) return r;
    container = u"\\\\.\\" + plat::AnsiToUtf16(reader) + u"\\" + container;
  }
  SendDebugMessage(u"InternalKeyGen -ContainerName=" + container);
  // The name and owner are filled in before creation, so the caller knows the name even when a
  // later step fails. Made is decided only at the end.
  if (aContainer) {
    aContainer->Name = container;
    aContainer->Owner = this;
  }
  bool generated = false;
  HCRYPTPROV prov = 0;
  // CRYPT_NEWKEYSET fails when the container already exists. Nothing has been created at that
  // point, so returning directly needs no cleanup.
  if (!FAdvapi32.FCryptAcquireContextW(&prov, container.c_str(), FProviderName.c_str(), FProviderType,
                                       CRYPT_NEWKEYSET))
    return LogLastError(u"InternalKeyGen - CryptAcquireContext");
  SendDebugMessage(u"InternalKeyGen - CryptAcquireContext OK");
  HCRYPTKEY key = 0;
  // Every step runs inside this lambda, so each early return still reaches the key, context and
  // container cleanup below.
  const int32_t result = [&]() -> int32_t {
    const int32_t device =
        CheckSecretKeyDeviceID(prov, FProviderName, true, aKGParam.TokenErrorCode, aKGParam.TokenID, "");
    // An unreadable token serial is tolerated; any other non-zero result aborts.
    if (device != 0 && device != CX_CAPI_TOKEN_SERIAL_UNREADABLE) return device;
    if (aKGParam.UseHardwareDigest != 0) {
      SendDebugMessage(u"InternalKeyGen - CheckSignerKeyReader start");
      const int32_t r = CheckSignerKeyReader(prov);
      SendDebugMessage(u"InternalKeyGen - CheckSignerKeyReader Res=" + Dec(r));
      if (r) return r;
    }
    // The key length sits in the upper 16 bits of the flags, as CryptGenKey expects; for example,
    // 1024 gives 0x04000000. Keys bound for disk are always made exportable, because they are
    // exported to files later.
    const uint32_t flags = (length << 16) | (aKGParam.MakeExportableKey || aKeysOnDisk ? CRYPT_EXPORTABLE : 0);
    if (ThreadModeOn()) {
      SendDebugMessage(u"InternalKeyGen - try GenerateKeyAndWriteItInContext dwKeySpec=" + Dec(aKeySpec));
      if (const int32_t r = GenerateKeyAndWriteItInContext(prov, aKeySpec, flags, key)) return r;
      SendDebugMessage(u"InternalKeyGen - GenerateKeyAndWriteItInContext Ok!");
    } else {
      SendDebugMessage(u"InternalKeyGen - try FCryptGenKey dwKeySpec=" + Dec(aKeySpec));
      if (!FAdvapi32.FCryptGenKey(prov, aKeySpec, flags, &key)) {
        // The handle is cleared so the cleanup does not destroy a key that does not exist.
        key = 0;
        return LogLastError(u"InternalKeyGen - CryptGenKey");
      }
      SendDebugMessage(u"InternalKeyGen - FCryptGenKey Ok!");
    }
    // From here on, a failure makes the cleanup delete the new container.
    generated = true;
    if (FProviderType == 25) {
      if (!FAdvapi32.FCryptSetKeyParam(key, 67, nullptr, 0)) return LogLastError(u"InternalKeyGen - FCryptSetKeyParam");
      SendDebugMessage(u"InternalKeyGen - FCryptSetKeyParam Ok!");
    }
    // The signer's signature over the new public key joins the extension
    // list, which becomes the value of the first attribute.
    std::vector<BYTE> signedList;
    CRYPT_ATTR_BLOB signedValue{};
    // This runs only when a signer, an extension list and at least one attribute are all given.
    if (aSignerProv && aExtensions && aAttrCount > 0) {
      std::vector<BYTE> signature;
      if (const int32_t r = CollectTwoCall(signature, [&](void* b, int32_t& s) {
            return SignHashForCCERT(prov, aSignerProv, s, b, aKeySpec);
          }))
        return r;
      DWORD size = 0;
      if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_EXTENSIONS, aExtensions->data(), DWORD(aExtensions->size()), 0,
                                       nullptr, &size))
        return LogLastError(u"InternalKeyGen - CryptDecodeObject");
      // A uint64_t buffer keeps the decoded structure 8-byte aligned. size/8+1 rounds the byte
      // size up.
      std::vector<uint64_t> block(size / 8 + 1);
      auto* list = reinterpret_cast<CERT_EXTENSIONS*>(block.data());
      if (!FCrypt32.FCryptDecodeObject(kEncoding, X509_EXTENSIONS, aExtensions->data(), DWORD(aExtensions->size()), 0,
                                       list, &size))
        return LogLastError(u"InternalKeyGen - CryptDecodeObject");
      // More than 9 decoded extensions are refused.
      if (list->cExtension > 9) return CX_CAPI_BUFFER_TOO_SMALL;
      // The copied entries still point into block. Block, signature and signedList all live until
      // the lambda returns, which covers the request call below.
      std::vector<CERT_EXTENSION> items(list->rgExtension, list->rgExtension + list->cExtension);
      items.push_back({const_cast<char*>("1.3.6.1.4.1.10244.4.12"), FALSE,
                       {DWORD(signature.size()), signature.data()}});
      const CERT_EXTENSIONS all{DWORD(items.size()), items.data()};
      if (const int32_t r = CollectTwoCall(signedList, [&](void* b, int32_t& s) {
            return EncodeExtension(b, s, &all, X509_EXTENSIONS);
          }))
        return r;
      signedValue = {DWORD(signedList.size()), signedList.data()};
      // The first attribute is replaced by the re-encoded list, which now includes the signature
      // extension.
      aAttrs[0].pszObjId = const_cast<char*>("1.2.840.113549.1.9.14");
      aAttrs[0].cValue = 1;
      aAttrs[0].rgValue = &signedValue;
    }
    const int32_t request = FCreateCertRequestString(prov, aKeySpec, aIteration, aSubject, aSubjectSize, aAttrCount,
                                                     aAttrs, plat::Utf16ToAnsi(aKGParam.RequestType),
                                                     aKGParam.UseHardwareDigest, aRequest);
    SendDebugMessage(u"FCreateCertRequest " + Dec(request));
    if (request) return request;

    // The report: the subject lines, then the key's lines.
    const CERT_NAME_BLOB name{aSubjectSize, const_cast<BYTE*>(aSubject)};
    // Seven report lines in the form "name=value\r\n", read back from the encoded subject.
    for (TSubjectAttr a : {TSubjectAttr::CN, TSubjectAttr::C, TSubjectAttr::S, TSubjectAttr::L, TSubjectAttr::O,
                           TSubjectAttr::OU, TSubjectAttr::E})
      aReport += cx::x509::Name16(a) + (u"=" + GetUIDFromName(name, Oid16(a))) + u"\r\n";
    SendDebugMessage(u"InternalKeyGen - GetPublicKeyFromPrivateKey calc size");
    SendDebugMessage(u"InternalKeyGen - try GetPublicKeyFromPrivateKey");
    uint32_t spec = aKeySpec;
    std::vector<BYTE> bits;
    // spec may be changed by this call. The changed value is what the public key export below
    // uses.
    int32_t r = GetPublicKeyFromPrivateKey(prov, "", spec, bits);
    SendDebugMessage(u"InternalKeyGen - GetPublicKeyFromPrivateKey Result=" + Dec(r));
    if (r) return r;
    if (aKeysOnDisk) {
      std::u16string keyId;
      // Disk keys are written under the public key's thumbprint and the subject's CN, into the
      // directory taken from the location.
      if ((r = GetPkeyThmbPrint(bits.data(), DWORD(bits.size()), keyId)) != 0) return r;
      const std::u16string uid = GetUIDFromName(name, Oid16(TSubjectAttr::CN));
      if ((r = ExportKeysInDir(prov, key, true, false, uid, keyId, aDiskDir)) != 0)
        return r;
    }
    DWORD infoSize = 0;
    // The validity report is added only if both export calls succeed. A failure here leaves the
    // result at 0.
    if (FCrypt32.FCryptExportPublicKeyInfo(prov, spec, kEncoding, nullptr, &infoSize)) {
      std::vector<uint64_t> block(infoSize / 8 + 1);
      auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
      if (FCrypt32.FCryptExportPublicKeyInfo(prov, spec, kEncoding, info, &infoSize))
        aReport += capi_reports::GetKeyValidityReport(ReportApi(), info->PublicKey.pbData, info->PublicKey.cbData,
                                                      info->Algorithm, NotAfter, NotBefore);
    }
    return 0;
  }();
  if (key) {
    // The key handle is destroyed whether or not the steps succeeded; a failure is only logged.
    if (!FAdvapi32.FCryptDestroyKey(key)) LogLastError(u"InternalKeyGen - CryptDestroyKey");
    if (result == 0) SendDebugMessage(u"InternalKeyGen - finish OK");
  }
  // The context is released before any deletion, which opens the container again with
  // CRYPT_DELETEKEYSET.
  FAdvapi32.FCryptReleaseContext(prov, 0);
  // Keys on disk leave no container; neither does a failure after the key
  // pair was made.
  if (generated && (result != 0 || aKeysOnDisk) && FProviderType != 25) {
    HCRYPTPROV gone = 0;
    if (!FAdvapi32.FCryptAcquireContextW(&gone, container.c_str(), FProviderName.c_str(), FProviderType,
                                         CRYPT_DELETEKEYSET))
      LogLastError(u"InternalKeyGen - Delete keys");
  }
  // The container stays with the new key; one the provider would not let
  // go on a failure (type 25) is not taken back later either.
  if (aContainer) aContainer->Made = result == 0 && !aKeysOnDisk && FProviderType != 25;
  return result;
}

// Removes only a container that this instance made and recorded. Made is cleared first, so a
// second call does nothing even if the deletion fails.
void TCryptoAPI20_DLL::DeleteNewKeyContainer(TNewKeyContainer& aContainer) {
  if (!aContainer.Made || aContainer.Owner != this) return;
  aContainer.Made = false;
  SendDebugMessage(u"DeleteNewKeyContainer - ContainerName=" + aContainer.Name);
  HCRYPTPROV gone = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&gone, aContainer.Name.c_str(), FProviderName.c_str(), FProviderType,
                                       CRYPT_DELETEKEYSET))
    LogLastError(u"DeleteNewKeyContainer - CryptAcquireContext CRYPT_DELETEKEYSET");
}

// Builds the container name from the user UID and the serial number and refuses an existing one
// with NTE_EXISTS. It asks for the extension size before creating anything, then generates the key
// and fills in and signs the request.
int32_t TCryptoAPI20_DLL::GenerateNewKeysAvest(TKeyGenParameters& aKGParam, uint32_t dwKeySpec,
                                               int32_t DeviceSerialNumber, const std::u16string&,
                                               const BYTE* pbNameEncoded, uint32_t cbNameEncoded,
                                               const std::u16string& aUserUID, const FILETIME& ValidFrom,
                                               const FILETIME& ValidTo, std::string& RequestStr,
                                               TNewKeyContainer* aContainer) {
  const std::u16string iteration = Dec(DeviceSerialNumber);
  const std::u16string container = MakeIteratedName(aUserUID, iteration);
  // The record is filled up front with Made false, so a failed call leaves a record that
  // DeleteNewKeyContainer ignores.
  if (aContainer) *aContainer = TNewKeyContainer{container, false, this};
  std::vector<std::u16string> names;
  // A failure to list containers does not block generation; only an actual match does.
  if (GetContainerNamesList(names, nullptr, 0) == 0)
    for (const std::u16string& n : names)
      if (cx::SameText(n, container)) return int32_t(NTE_EXISTS);
  int32_t size = 0;
  // A size-only call with no provider. Its errors stop the call before a container exists.
  if (const int32_t r = CreateAvestExtensions(0, dwKeySpec, aUserUID, iteration, ValidFrom, ValidTo, aKGParam, nullptr,
                                              size))
    return r;
  HCRYPTPROV prov = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&prov, container.c_str(), FProviderName.c_str(), FProviderType,
                                       CRYPT_NEWKEYSET))
    return LogLastError(u"InternalKeyGen - CryptAcquireContext");
  aKGParam.TokenID.clear();
  HCRYPTKEY key = 0;
  int32_t result = 0;
  const uint32_t flags = (aKGParam.KeyLength << 16) | (aKGParam.MakeExportableKey ? CRYPT_EXPORTABLE : 0);
  // Unlike InternalKeyGen, disk keys have no effect here; the key is exportable only on request.
  if (!FAdvapi32.FCryptGenKey(prov, dwKeySpec, flags, &key)) {
    key = 0;
    result = LogLastError(u"InternalKeyGen - CryptGenKey");
  } else {
    // The buffer uses the size from the first call. The second call, now with the provider, fills
    // it and may update size.
    std::vector<BYTE> list(size_t(size), 0);
    result = CreateAvestExtensions(prov, dwKeySpec, aUserUID, iteration, ValidFrom, ValidTo, aKGParam, list.data(),
                                   size);
    if (result == 0) {
      CRYPT_ATTR_BLOB value{DWORD(size), list.data()};
      CRYPT_ATTRIBUTE attr{const_cast<char*>("1.2.840.113549.1.9.14"), 1, &value};
      result = FCreateCertRequestString(prov, dwKeySpec, iteration, pbNameEncoded, cbNameEncoded, 1, &attr,
                                        plat::Utf16ToAnsi(aKGParam.RequestType), aKGParam.UseHardwareDigest,
                                        RequestStr);
    }
  }
  if (key && !FAdvapi32.FCryptDestroyKey(key)) LogLastError(u"InternalKeyGen - CryptDestroyKey");
  FAdvapi32.FCryptReleaseContext(prov, 0);
  // On failure the container is not deleted here. Made stays false, so DeleteNewKeyContainer
  // leaves it in place as well.
  if (aContainer) aContainer->Made = result == 0;
  return result;
}

// Reads parameter aParam from aSource with the usual size-then-data calls and sets the same bytes
// on aTarget. Each failure is logged and returned.
int32_t TCryptoAPI20_DLL::CopyDHKeyParam(uint32_t aParam, HCRYPTKEY aSource, HCRYPTKEY aTarget) {
  DWORD size = 0;
  if (!FAdvapi32.FCryptGetKeyParam(aSource, aParam, nullptr, &size, 0))
    return LogLastError(u"CopyDHKeyParam - FGetKeyParam (1)");
  std::vector<BYTE> value(size);
  if (!FAdvapi32.FCryptGetKeyParam(aSource, aParam, value.data(), &size, 0))
    return LogLastError(u"CopyDHKeyParam - FGetKeyParam (2)");
  if (!FAdvapi32.FCryptSetKeyParam(aTarget, aParam, value.data(), 0)) return LogLastError(u"CopyDHKeyParam - FSetKeyParam");
  return 0;
}

// Generates the user key pair exportable in a temporary verify-only context. It sets up a matching
// pair of agreement keys: receiver in aTarget, sender in the temporary context. Each side imports
// the other's public blob, giving agreeA in aTarget and agreeB in the temporary context. The
// private key is exported wrapped under agreeB and imported into aTarget under agreeA. Only aKey,
// on success, passes to the caller.
int32_t TCryptoAPI20_DLL::GenerateKeyAndWriteItInContext(HCRYPTPROV aTarget, uint32_t aKeySpec, uint32_t aFlags,
                                                         HCRYPTKEY& aKey) {
  aKey = 0;
  HCRYPTPROV temp = 0;
  if (!FAdvapi32.FCryptAcquireContextW(&temp, nullptr, FProviderName.c_str(), FProviderType, CRYPT_VERIFYCONTEXT))
    return LogLastError(u"GenerateKeyAndWriteItInContext - CryptAcquireContext");
  HCRYPTKEY user = 0, receiver = 0, sender = 0, agreeA = 0, agreeB = 0;
  // The private key blob is wiped when it goes.
  std::vector<BYTE> blob;
  const int32_t result = [&]() -> int32_t {
    if (!FAdvapi32.FCryptGenKey(temp, 0xAA24, aFlags | CRYPT_EXPORTABLE, &user))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptGenKey");
    if (!FAdvapi32.FCryptGenKey(aTarget, 0xAA25, 0x41, &receiver))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptGenKey DHKeyReceiver");
    if (!FAdvapi32.FCryptGenKey(temp, 0xAA25, CRYPT_EXPORTABLE, &sender))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptGenKey DHKeySender");
    // Both parameters are copied from sender to receiver before either public blob is exported.
    if (const int32_t r = CopyDHKeyParam(103, sender, receiver)) return r;
    if (const int32_t r = CopyDHKeyParam(106, sender, receiver)) return r;
    if (!FAdvapi32.FCryptSetKeyParam(receiver, 14, nullptr, 0))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptSetKeyParam KP_X");
    std::vector<BYTE> pub;
    DWORD size = 0;
    if (!FAdvapi32.FCryptExportKey(sender, 0, PUBLICKEYBLOB, 0, nullptr, &size))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptExportKey1");
    pub.resize(size);
    if (!FAdvapi32.FCryptExportKey(sender, 0, PUBLICKEYBLOB, 0, pub.data(), &size))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptExportKey2");
    // receiver is passed as the public key in the import, so agreeA is derived in aTarget.
    if (!FAdvapi32.FCryptImportKey(aTarget, pub.data(), size, receiver, 0, &agreeA))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptImportKey3");
    size = 0;
    if (!FAdvapi32.FCryptExportKey(receiver, 0, PUBLICKEYBLOB, 0, nullptr, &size))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptExportKey4");
    pub.assign(size, 0);
    if (!FAdvapi32.FCryptExportKey(receiver, 0, PUBLICKEYBLOB, 0, pub.data(), &size))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptExportKey5");
    // sender is passed likewise, so agreeB is derived in the temporary context.
    if (!FAdvapi32.FCryptImportKey(temp, pub.data(), size, sender, 0, &agreeB))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptImportKey6");
    const ALG_ID wrap = 0x661F;
    // Both agreement keys are set to the same ALG_ID, since the blob exported under one is
    // imported under the other.
    if (!FAdvapi32.FCryptSetKeyParam(agreeB, KP_ALGID, reinterpret_cast<const BYTE*>(&wrap), 0) ||
        !FAdvapi32.FCryptSetKeyParam(agreeA, KP_ALGID, reinterpret_cast<const BYTE*>(&wrap), 0))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptSetKeyParam 1");
    size = 0;
    if (!FAdvapi32.FCryptExportKey(user, agreeB, PRIVATEKEYBLOB, 0, nullptr, &size))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptExportKey7");
    blob.resize(size);
    if (!FAdvapi32.FCryptExportKey(user, agreeB, PRIVATEKEYBLOB, 0, blob.data(), &size))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptExportKey8");
    // The blob is trimmed to the size the second export reported.
    blob.resize(size);
    // The first byte is 4 and the remaining 19 bytes are zero.
    BYTE finish[20] = {4};
    if (!FAdvapi32.FCryptSetProvParam(aTarget, 107, finish, 0))
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptImport private Key (finish)");
    // On success the imported key handle is the one handed back in aKey.
    if (!CryptImportKeyInThread(aTarget, blob.data(), DWORD(blob.size()), agreeA, 0, &aKey)) {
      aKey = 0;
      return LogLastError(u"GenerateKeyAndWriteItInContext - CryptImportKeyInThread");
    }
    return 0;
  }();
  SecureZero(blob.data(), blob.size());
  // The helper keys are destroyed in reverse order of creation, while aKey is left to the caller.
  // Zero handles are skipped.
  for (HCRYPTKEY* k : {&agreeB, &agreeA, &sender, &receiver, &user})
    if (*k) FAdvapi32.FCryptDestroyKey(*k);
  FAdvapi32.FCryptReleaseContext(temp, 0);
  return result;
}

// Loads the returned certificate, checks it, finds and opens its container, and, for non-Avest
// providers, stores the certificate on the key. The context and certificate are released on every
// path.
int32_t TCryptoAPI20_DLL::CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize,
                                           const TPubKeyIdentifiers& PubKeyIdent) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = FCreateCertContextByBuffer(CertBuffer, CertBufferSize, cert);
  SendDebugMessage(u"TCryptoAPI20_DLL.CheckNewKeyReady - FCreateCertContextByBuffer " + Dec(r));
  if (r) return r;
  HCRYPTPROV prov = 0;
  r = [&]() -> int32_t {
    int32_t c = VerifyCertIfRequired(cert, PubKeyIdent);
    SendDebugMessage(u"TCryptoAPI20_DLL.CheckNewKeyReady - CheckCertValidity " + Dec(c));
    if (c) return c;
    std::u16string container;
    if ((c = GetContainerNameFromCert(cert, PubKeyIdent, container)) != 0) return c;
    uint32_t spec = 0;
    c = AcquireContextForSign(cert, BeginsWithText(PubKeyIdent.aContainerNameLocation, u"DISK:"), container, prov,
                              spec, false);
    // A key that does not match the certificate is reported with the regeneration-specific code.
    if (c == CX_CAPI_CERT_KEY_MISMATCH) return CX_CAPI_REGEN_KEY_MISMATCH;
    if (c) return c;
    SendDebugMessage(u"TCryptoAPI20_DLL.CheckNewKeyReady - AcquireContextForSign ОК:" + container);
    // For Avest-type providers, opening the matching container is the whole check.
    if (IsAvestType(FProviderType)) return 0;
    HCRYPTKEY key = 0;
    if (!FAdvapi32.FCryptGetUserKey(prov, spec, &key)) return LogLastError(u"CheckNewKeyReady - FCryptGetUserKey");
    SendDebugMessage(u"TCryptoAPI20_DLL.CheckNewKeyReady - FCryptGetUserKey ОК");
    // A separate copy of the encoded certificate is what gets passed to the key parameter call.
    std::vector<BYTE> copy(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    if (!FAdvapi32.FCryptSetKeyParam(key, KP_CERTIFICATE, copy.data(), 0))
      c = LogLastError(u"CheckNewKeyReady - FCryptSetKeyParam");
    else
      SendDebugMessage(u"TCryptoAPI20_DLL.CheckNewKeyReady - FCryptSetKeyParam ОК");
    // A failed destroy replaces any earlier result, even a success from setting the certificate.
    if (!FAdvapi32.FCryptDestroyKey(key)) c = LogLastError(u"CheckNewKeyReady - FCryptDestroyKey");
    return c;
  }();
  // prov stays 0 unless the context was acquired, so it is released only then. The certificate
  // context is freed on every path past its creation.
  if (prov) FAdvapi32.FCryptReleaseContext(prov, 0);
  FCrypt32.FCertFreeCertificateContext(cert);
  return r;
}

}  // namespace capi
