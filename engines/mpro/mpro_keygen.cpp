// Key generation of the provider context: the new key location, the
// request's subject and extensions from the engine's texts, the key set on
// disk and the certificate request of the new key.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "RWSyncs.h"
#include "KxFiles.h"
#include "cx_results_mpro.h"
#include "RGenUtil.h"
#include "mpro_h.h"
#include "platform/platform.h"
#include "subject_attributes.h"

namespace mpro {

using cx::x509::OidOf;
using cx::x509::TSubjectAttr;

namespace {

// The library's subject, extension, flag and algorithm settings are
// process-wide: one generation at a time, whatever the context.
TEngineMutex gGenerationLock;

// A buffer the library allocated, given back to it when the scope ends.
struct TLibraryBuffer {
  TMProEntries& Entries;
  void* P;
  ~TLibraryBuffer() {
    if (P) Entries.FFreeBuffer(P);
  }
};

// Algorithm names indexed by TMProKeyGenParams::NewKeysAlg from 0 to 12. For example, index 6
// selects "GOST3410-2012-256-A-ParamSet". IGenerateNewSEK uses one of the first two entries for
// any index outside that range.
const char* const kNewKeysAlgNames[13] = {
    "ECR3410",
    "ECR3410-CP",
    "CryptoPro-GostR3410-2001-B-ParamSet",
    "CryptoPro-GostR3410-2001-C-ParamSet",
    "CryptoPro-GostR3410-2001-XchA-ParamSet",
    "CryptoPro-GostR3410-2001-XchB-ParamSet",
    "GOST3410-2012-256-A-ParamSet",
    "GOST3410-2012-256-B-ParamSet",
    "GOST3410-2012-256-C-ParamSet",
    "GOST3410-2012-256-XchA-ParamSet",
    "GOST3410-2012-256-XchB-ParamSet",
    "GOST3410-2012-512-A-ParamSet",
    "GOST3410-2012-512-B-ParamSet",
};

// Pairs a key-usage keyword with its bit in the mask passed to FSetKeyUsage. The keyword is upper
// case because it is compared with the output of Upper.
struct TUsageName {
  const char16_t* Name;
  unsigned Bit;
};
// Each bit is a distinct power of two, so a comma list ORs them together. For example,
// "digitalSignature, keyEncipherment" gives 1|4 = 5. The table's order, not the input's, decides
// the order of the log lines.
const TUsageName kKeyUsages[] = {{u"DIGITALSIGNATURE", 1}, {u"NONREPUDIATION", 2}, {u"KEYENCIPHERMENT", 4},
                                 {u"DATAENCIPHERMENT", 8}, {u"KEYAGREEMENT", 16},  {u"KEYCERTSIGN", 32},
                                 {u"CRLSIGN", 64},         {u"ENCIPHERONLY", 128}, {u"DECIPHERONLY", 256}};

// Upper-cases ASCII letters only, so matches on keywords and reader names ignore case just for
// a..z. Every other character, including non-Latin letters, is left as it is.
std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// Splits on every comma and passes each piece through Trim. Empty pieces are kept: "a,,b" gives
// three items with an empty middle one, and an empty text gives one empty item.
std::vector<std::u16string> SplitComma(const std::u16string& s) {
  std::vector<std::u16string> items;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(u',', from);
    // When no comma remains, npos as the length takes the rest of the text whole.
    items.push_back(Trim(s.substr(from, at == std::u16string::npos ? std::u16string::npos : at - from)));
    if (at == std::u16string::npos) return items;
    from = at + 1;
  }
}

// "name(number)": the name and the number (0 when empty or no number);
// without "(" after the first character the whole text and 0.
void ParseNameNumber(const std::u16string& aText, std::u16string& aName, int32_t& aNumber) {
  // aNumber is reset first, so the early return also leaves it at 0.
  aNumber = 0;
  size_t open = aText.find(u'(');
  // A text that starts with "(" counts as a name: "(5)" gives the name "(5)" and the number 0.
  if (open == std::u16string::npos || open == 0) {
    aName = aText;
    return;
  }
  aName = aText.substr(0, open);
  // A missing ")" takes everything after "(" as the number text. For example, "1.2.3(7)" gives
  // "1.2.3" and 7, and "1.2.3(7" gives the same. If ToInt64 rejects the text, the number stays 0.
  size_t close = aText.find(u')', open + 1);
  int64_t v = 0;
  if (ToInt64(aText.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1), v))
    aNumber = int32_t(v);
}

// Formats one log line with a string and up to two ints into a 600-byte buffer; snprintf cuts
// anything longer. The format must take its arguments in the order %s, %d, %d; an unused c is
// ignored.
std::u16string Fmt(const char* aFormat, const std::string& a, int b, int c = 0) {
  char line[600];
  std::snprintf(line, sizeof line, aFormat, a.c_str(), b, c);
  return plat::Utf8ToUtf16(line);
}

}  // namespace

// Falls back to CX_MPRO_LIBRARY_INCOMPLETE when the loaded library has no entry point for the last
// token error.
int32_t TMProDLL::LastTokenError() { return L().FGetLastTokenError ? L().FGetLastTokenError() : CX_MPRO_LIBRARY_INCOMPLETE; }

// When the library call returns nonzero, aMatchResult becomes -1 and the result is 0. Otherwise
// aMatchResult stays 0 and the library's last error is returned.
int32_t TMProDLL::CertificateAndRequestMatchBuffer(const void* aCert, int32_t aCertLen, const void* aReq,
                                                   int32_t aReqLen, CxBool32& aMatchResult) {
  aMatchResult = 0;
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  if (L().FCertAndRequestMatchBuffer(aCert, aCertLen, aReq, aReqLen) != 0) {
    aMatchResult = -1;
    return 0;
  }
  return L().FGetMessageProLastError();
}

// Holds gGenerationLock because the library's request settings are process-wide.
// GenerateNewSEKBuffer takes the same lock and calls IGenerateNewSEK directly, so IGenerateNewSEK
// must never take it itself.
int32_t TMProDLL::GenerateNewSEK(double aNewSKeyTimeOut, TMProKeyGenParams& aKGP, bool aChangeSubj,
                                 std::u16string& aNewUID) {
  TEngineGuard<TEngineMutex> generation(gGenerationLock);
  return IGenerateNewSEK(aNewSKeyTimeOut, aKGP, aChangeSubj, aNewUID);
}

// Runs in a fixed order: request flags, key location, token checks, extensions, key set, key
// algorithm, subject, key pair and finally the request. The first nonzero code returns at once,
// and the later steps are never run.
int32_t TMProDLL::IGenerateNewSEK(double aTimeOut, TMProKeyGenParams& aKGP, bool aChangeSubj,
                                  std::u16string& aNewUID) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  // Builds the request flags as a bit set. For example, RequestType 3 with the hardware digest
  // gives 0x04|0x40|0x30 = 0x74.
  unsigned flags = 0x04;
  if (FParams.UseHardwareDigest) flags |= 0x40;
  if (aKGP.RequestType == 2) flags |= 0x10;
  if (aKGP.RequestType == 3) flags |= 0x30;
  Log(u"FSetCertificateRequestFlags=");
  L().FSetCertificateRequestFlags(flags);

  std::u16string location, keyFile;
  // May rewrite both the location (a detected slot, or the directory of a key file) and keyFile.
  if ((r = PrepareNewKeyLocation(aTimeOut, aKGP, location, keyFile)) != 0) return r;
  if (FParams.UseHardwareDigest && (r = CheckHardwareDigestReader(location)) != 0) return r;
  // Keys for a token go to the token the settings name, or the serial of
  // the one found is kept for them.
  std::u16string tokenType, tokenRest;
  // -1 stands for a path that names no slot.
  int32_t tokenSlot = -1;
  if (SplitTokenPath(location, tokenType, tokenRest, tokenSlot)) {
    if (aKGP.TokenID.empty()) {
      std::string serial;
      if ((r = ReadTokenInfo(location, MP_TOKEN_SERIAL, serial)) != 0) return r;
      // The serial is written back into the caller's aKGP. A later call with the same parameters
      // therefore checks this token instead of reading it again.
      aKGP.TokenID = NormalizeSerialStr(serial);
    } else if ((r = CheckSecretKeyDeviceID(tokenType, location, aKGP.TokenID)) != 0) {
      return r;
    }
  }
  if ((r = SetRequestExtensions(aKGP)) != 0) return r;
  const std::string loc = plat::Utf16ToAnsi(location);
  // A key set that already exists at the location (CX_MPRO_LIB_KEY_OBJECTS_EXIST) is accepted, and
  // generation goes on over it.
  r = L().FPSE_Generation(loc.c_str(), 0, 0, 1);
  if (r != 0 && r != CX_MPRO_LIB_KEY_OBJECTS_EXIST) {
    char line[128];
    std::snprintf(line, sizeof line, "GenerateNewSEK - Error %d on PSE_Generation (LastTokenError=%d)", r,
                  LastTokenError());
    Log(plat::Utf8ToUtf16(line));
    return r;
  }
  // rfind at position 0 matches only a prefix, and the test ignores case. "pkcs11..." therefore
  // counts as a token location, while a path merely containing PKCS11 further on does not.
  const bool pkcs11 = Upper(location).rfind(u"PKCS11", 0) == 0;
  const char* alg = (aKGP.NewKeysAlg >= 0 && aKGP.NewKeysAlg <= 12) ? kNewKeysAlgNames[aKGP.NewKeysAlg]
                                                                      : (pkcs11 ? "ECR3410-CP" : "ECR3410");
  if ((r = L().FSetNewKeysAlgorithm(alg)) != 0) return r;

  // The subject is reset before it is filled, and the guard resets it again on every exit. The
  // next generation therefore never starts with this one's subject.
  L().FResetDistinguishedName();
  TCryptoLock resetName{[&] { L().FResetDistinguishedName(); }};
  // With aChangeSubj the subject comes from the parameters. Otherwise it is copied from the
  // current certificate, which may also set aNewUID.
  if ((r = aChangeSubj ? SetDNFromParams(aKGP) : SetDNFromCurrentCert(aNewUID)) != 0) return r;
  const std::string file = plat::Utf16ToAnsi(keyFile);
  // With SetKeyPassword, both password arguments get an empty string; otherwise both get null.
  const char* password = aKGP.SetKeyPassword ? "" : nullptr;
  r = L().FNewKeysGenerationEx(loc.c_str(), password, file.empty() ? nullptr : file.c_str(), password, 0);
  if (r != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "GenerateNewSEK - Error %d on NewKeysGenerationEx (LastTokenError=%d)", r,
                  LastTokenError());
    Log(plat::Utf8ToUtf16(line));
    return r;
  }
  // The request is made only after the keys exist, from the same location and key file.
  return MakeNewKeyRequest(aKGP, location, keyFile);
}

// With NewKeysPath set, the location starts as that path and its slot may be filled in. With
// UseRealSecKey, the path is taken as the key file and the location becomes its directory. With no
// path, the location is FParams.RealSecDir, read after the secret crypto data is in the cache.
int32_t TMProDLL::PrepareNewKeyLocation(double aTimeOut, TMProKeyGenParams& aKGP, std::u16string& aLocation,
                                        std::u16string& aKeyFile) {
  aKeyFile.clear();
  aLocation = aKGP.NewKeysPath;
  if (!aKGP.NewKeysPath.empty()) {
    Log(u"Generate new PSE path: " + aKGP.NewKeysPath);
    if (!DetectTokenSlotForNewPSE(aKGP.NewKeysSlot, aLocation)) return CX_MPRO_NO_NEW_KEYS_SLOT;
  }
  // UseRealSecKey needs an explicit path and fails before the cache is touched.
  if (FParams.UseRealSecKey) {
    if (aKGP.NewKeysPath.empty()) return CX_MPRO_LIB_NO_SECRET_DIR;
    aKeyFile = aKGP.NewKeysPath;
    aLocation = plat::AnsiToUtf16(GetKeyFileDir(plat::Utf16ToAnsi(aKGP.NewKeysPath)));
  }
  // RequestType 0 with an explicit path needs no cached crypto data. Every other case loads it
  // first if it is missing, within aTimeOut.
  if (aKGP.RequestType == 0 && !aKGP.NewKeysPath.empty()) return 0;
  if (!GetCryptodataFromCache(true, false)) {
    int32_t r = LoadCryptoDataInCache(true, false, aTimeOut);
    if (r != 0) return r;
  }
  if (aKGP.NewKeysPath.empty()) {
    TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
    aLocation = FParams.RealSecDir;
    if (aLocation.empty()) return CX_MPRO_LIB_NO_SECRET_DIR;
  }
  return 0;
}

// Looks through slots 0..9 for one whose reader name contains aReader, ignoring case. It returns
// true unchanged when no reader is wanted, the location is not a token path, or a slot is already
// named. It returns false only after all ten slots miss.
bool TMProDLL::DetectTokenSlotForNewPSE(const std::u16string& aReader, std::u16string& aLocation) {
  Log(u"DetectTokenSlotForNewPSE - detect " + aReader + u" for " + aLocation);
  std::u16string type, rest;
  int32_t slot = -1;
  if (aReader.empty() || !SplitTokenPath(aLocation, type, rest, slot) || slot != -1) return true;
  const std::u16string wanted = Upper(aReader);
  for (int32_t n = 0; n <= 9; ++n) {
    const std::u16string candidate = WithSlot(aLocation, n);
    std::string reader;
    // A failed read is ignored: the reader name stays empty, and an empty name cannot contain the
    // non-empty wanted text.
    ReadTokenInfo(candidate, MP_TOKEN_READER, reader);
    Log(u"DetectTokenSlotForNewPSE - " + candidate + u": TOKEN_SLOT_NAME_PARAM = " + plat::AnsiToUtf16(reader));
    if (Upper(plat::AnsiToUtf16(reader)).find(wanted) != std::u16string::npos) {
      aLocation = candidate;
      Log(u"DetectTokenSlotForNewPSE - detected " + candidate);
      return true;
    }
  }
  Log(u"DetectTokenSlotForNewPSE - not detected " + aReader + u" for " + aLocation);
  return false;
}

// Named fields go through their dedicated setters and the rest through OIDs, in array order. Empty
// fields are skipped and so stay out of the subject. The first library error stops the whole
// setting.
int32_t TMProDLL::SetDNFromParams(const TMProKeyGenParams& P) {
  using Setter = int(MP_CALL*)(const char*);
  const std::pair<Setter, const std::u16string*> named[] = {
      {L().FSetCountry, &P.Country},        {L().FSetStateOrProvince, &P.State},
      {L().FSetLocality, &P.Locality},      {L().FSetOrganization, &P.Organization},
      {L().FSetOrganizationalUnit, &P.OrganizationUnit}, {L().FSetCommonName, &P.CommonName},
      {L().FSetEmailAddress, &P.EMail},     {L().FSetTitle, &P.Title}};
  for (const auto& [set, value] : named) {
    if (value->empty()) continue;
    int32_t r = set(Utf8(*value).c_str());
    if (r != 0) return r;
  }
  const std::pair<const char*, const std::u16string*> byOid[] = {
      {OidOf(TSubjectAttr::OGRN), &P.OGRN},   {OidOf(TSubjectAttr::OGRNIP), &P.OGRNIP},
      {OidOf(TSubjectAttr::SNILS), &P.SNILS}, {OidOf(TSubjectAttr::INN), &P.INN},
      {"2.5.4.4", &P.SURNAME},                {"2.5.4.42", &P.GIVENNAME},
      {OidOf(TSubjectAttr::STREET), &P.STREETADDRESS}};
  for (const auto& [oid, value] : byOid) {
    if (value->empty()) continue;
    int32_t r = L().FSetDistinguishedNameAttribute(oid, Utf8(*value).c_str());
    if (r != 0) return r;
  }
  return 0;
}

// Opens the own certificate from the SelfCert file when one is set, otherwise from the cached
// buffer. The caller frees the context with FMP_FreeCertificateContext. A null context never comes
// with code 0: a library error of 0 becomes CX_MPRO_LIB_CERT_READ.
void* TMProDLL::GetCurrentCertContext(int32_t& aCode) {
  aCode = 0;
  std::string file;
  {
    TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
    file = plat::Utf16ToAnsi(FParams.SelfCert);
  }
  void* ctx = nullptr;
  if (!file.empty()) {
    ctx = L().FMP_GetCertificateContext(MP_SOURCE_FILE, 0, file.c_str());
  } else {
    // The read lock on MesproCache lasts through the library call, so the cached buffer cannot be
    // replaced while it is read.
    TReadLock lock(MesproCache);
    if (SelfCertData.Buf.empty()) {
      aCode = CX_MPRO_LIB_NO_OWN_CERTIFICATE;
      return nullptr;
    }
    ctx = L().FMP_GetCertificateContext(MP_SOURCE_BUFFER, int(SelfCertData.Buf.size()), SelfCertData.Buf.data());
  }
  if (!ctx) aCode = L().FGetMessageProLastError();
  if (!ctx && aCode == 0) aCode = CX_MPRO_LIB_CERT_READ;
  return ctx;
}

// Returns the subject as (OID, value) pairs in the certificate's order. TLibraryBuffer frees the
// name, OID and value buffers on every return, including the early ones inside the loop.
int32_t TMProDLL::SubjectAttributes(void* aCertContext, std::vector<std::pair<std::string, std::string>>& aAttributes) {
  aAttributes.clear();
  void* name = nullptr;
  int length = 0;
  int32_t r = L().FMP_GetCertificateContextParam(aCertContext, 7, nullptr, &name, &length);
  if (r != 0) return r;
  TLibraryBuffer freeName{L(), name};
  const int count = L().FGetX509NameAttributeNumber(name, length);
  // The count alone cannot show a failure, so the last library error is checked right after it.
  if ((r = L().FGetMessageProLastError()) != 0) return r;
  bool renew;
  {
    TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
    // The common name is renewed unless UIDType reads "SN", ignoring case.
    renew = cx::UpperText(FParams.UIDType) != u"SN";
  }
  for (int i = 0; i < count; ++i) {
    char* oid = L().FGetX509NameAttributeOID(name, length, i);
    if (!oid) return L().FGetMessageProLastError();
    TLibraryBuffer freeOid{L(), oid};
    char* value = L().FGetX509NameAttributeValue(name, length, i);
    if (!value) return L().FGetMessageProLastError();
    TLibraryBuffer freeValue{L(), value};
    std::string text = value;
    // A renewed common name: an earlier stamp gives way to the current one.
    if (renew && std::strcmp(oid, OidOf(TSubjectAttr::CN)) == 0)
      text = Utf8(StripTimeStamp(plat::Utf8ToUtf16(text)) + CurrentTimeStamp());
    aAttributes.emplace_back(oid, std::move(text));
  }
  return 0;
}

// Copies the current certificate's subject into the new request. The context is freed before r is
// tested, so it is released whether or not reading succeeded.
int32_t TMProDLL::SetDNFromCurrentCert(std::u16string& aNewUID) {
  int32_t r = 0;
  void* ctx = GetCurrentCertContext(r);
  if (!ctx) return r;
  std::vector<std::pair<std::string, std::string>> attributes;
  r = SubjectAttributes(ctx, attributes);
  L().FMP_FreeCertificateContext(ctx);
  if (r != 0) return r;
  bool renew;
  {
    TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
    renew = cx::UpperText(FParams.UIDType) != u"SN";
  }
  for (const auto& [oid, value] : attributes) {
    // With renewal, the new UID is the common name with its fresh stamp. With "SN", aNewUID keeps
    // what the caller passed.
    if (renew && oid == OidOf(TSubjectAttr::CN)) aNewUID = plat::Utf8ToUtf16(value);
    if ((r = L().FSetDistinguishedNameAttribute(oid.c_str(), value.c_str())) != 0) return r;
  }
  return 0;
}

// Appends "name=value\r\n" for each subject attribute listed in kPositions, with
// aParamNames[position] as the name. OIDs not in the table, and positions beyond the list, are
// left out. For example, a common name "Test" with aParamNames[15] == "CN" gives "CN=Test\r\n",
// with the stamp renewal of SubjectAttributes applied.
int32_t TMProDLL::GetCertKeyGenParams(const void* aCertBuf, int32_t aCertLen,
                                      const std::vector<std::u16string>& aParamNames, std::string& aInfo) {
  static const std::pair<TSubjectAttr, size_t> kPositions[] = {
      {TSubjectAttr::C, 10},     {TSubjectAttr::S, 11},     {TSubjectAttr::L, 12},    {TSubjectAttr::O, 13},
      {TSubjectAttr::OU, 14},    {TSubjectAttr::CN, 15},    {TSubjectAttr::E, 16},    {TSubjectAttr::T, 23},
      {TSubjectAttr::OGRN, 29},  {TSubjectAttr::SNILS, 30}, {TSubjectAttr::INN, 31}, {TSubjectAttr::OGRNIP, 32}};
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  if (!aCertBuf || aCertLen <= 0) return CX_MPRO_LIB_NULL_POINTER;
  void* ctx = L().FMP_GetCertificateContext(MP_SOURCE_BUFFER, aCertLen, aCertBuf);
  if (!ctx) return L().FGetMessageProLastError();
  std::vector<std::pair<std::string, std::string>> attributes;
  r = SubjectAttributes(ctx, attributes);
  L().FMP_FreeCertificateContext(ctx);
  if (r != 0) return r;
  aInfo.clear();
  for (const auto& [oid, value] : attributes)
    for (const auto& [known, position] : kPositions)
      if (oid == OidOf(known) && position < aParamNames.size()) aInfo += Utf8(aParamNames[position]) + "=" + value + "\r\n";
  return 0;
}

// Checks the certificate against the private keys in IniSecDir. A true answer from the library
// gives 0; anything else gives CX_MPRO_CERT_KEY_MISMATCH.
int32_t TMProDLL::CertificateBufAndPSePrivateKeysMatch(const void* aCert, int32_t aSize) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  std::u16string location;
  {
    TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
    location = FParams.IniSecDir;
  }
  const std::string loc = plat::Utf16ToAnsi(location);
  return L().FCertAndPSEPrivateKeysMatchBuffer(aCert, aSize, loc.c_str(), nullptr) ? 0 : CX_MPRO_CERT_KEY_MISMATCH;
}

// A certificate with the same UID and serial as a non-empty cached one returns 0 and changes
// nothing. Otherwise the bytes are copied, the certificate is added to the public store, and both
// cache-exists flags are cleared so that crypto data is loaded again.
int32_t TMProDLL::LoadSelfCertificate(const void* aCert, int32_t aSize) {
  std::u16string uid, sn;
  int32_t r = ParseCertificate(aCert, aSize, uid, sn);
  if (r != 0) return r;
  TWriteLock lock(MesproCache);
  if (SelfCertData.UID == uid && SelfCertData.SN == sn && !SelfCertData.Buf.empty()) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(aCert);
  SelfCertData.Buf.assign(p, p + aSize);
  SelfCertData.UID = uid;
  SelfCertData.SN = sn;
  CertStorePub.AddCertificate(uid, sn, aCert, aSize);
  FSecCryptodataCacheExists = false;
  FPubCryptodataCacheExists = false;
  return 0;
}

// Without FResetExtensions, no extension is set and 0 is returned. Optional entry points are
// skipped when missing. The order is: sign tool, key usage, extended key usage, then policies.
int32_t TMProDLL::SetRequestExtensions(const TMProKeyGenParams& aKGP) {
  if (!L().FResetExtensions) return 0;
  int32_t r = L().FResetExtensions();
  if (r != 0) return r;
  if (aKGP.SetSubjectSignTool != 0 && L().FSetSubjectSignTool && (r = L().FSetSubjectSignTool()) != 0) return r;
  if ((r = SetKeyUsageFromText(aKGP.KeyUsage)) != 0) return r;
  if ((r = AddOidListFromText(aKGP.ExtendedKeyUsage, false)) != 0) return r;
  return AddOidListFromText(aKGP.CertificatePolicy, true);
}

// A leading number is used as the mask directly: "5(2)" gives usage 5 and second value 2.
// Otherwise, named items OR both their bits and their numbers: "keyCertSign(1), cRLSign" gives
// 32|64 = 96 and 1|0 = 1. Unknown names are ignored.
int32_t TMProDLL::SetKeyUsageFromText(const std::u16string& aText) {
  const std::u16string text = Trim(aText);
  if (text.empty() || !L().FSetKeyUsage) return 0;
  unsigned usage = 0;
  int32_t second = 0;
  std::u16string name;
  int32_t number = 0;
  ParseNameNumber(text, name, number);
  int64_t whole = 0;
  if (ToInt64(name, whole)) {
    usage = unsigned(whole);
    second = number;
  } else {
    std::vector<std::pair<std::u16string, int32_t>> items;
    for (const auto& item : SplitComma(text)) {
      ParseNameNumber(item, name, number);
      items.emplace_back(Upper(Trim(name)), number);
    }
    // The table is the outer loop, so a name listed twice sets the same bit again and is logged
    // twice.
    for (const TUsageName& u : kKeyUsages)
      for (const auto& [itemName, itemNumber] : items)
        if (itemName == u.Name) {
          usage |= u.Bit;
          second |= itemNumber;
          Log(Fmt("Add KeyUsage \"%s(%d)\" Flag=%d", Utf8(u.Name), second, int(u.Bit)));
        }
  }
  int32_t r = L().FSetKeyUsage(usage, second);
  if (r == 0) {
    Log(Fmt("SetKeyUsage %s(%d)", Utf8(aText), second));
  } else {
    char line[600];
    std::snprintf(line, sizeof line, "Error %d SetKeyUsage %s", r, Utf8(aText).c_str());
    Log(plat::Utf8ToUtf16(line));
  }
  return r;
}

// Each comma item is added as an OID with its number, to the policies or to the extended key
// usage. Items with an empty name are skipped. The first error is logged and returned, and items
// added before it remain.
int32_t TMProDLL::AddOidListFromText(const std::u16string& aText, bool aPolicies) {
  if (Trim(aText).empty()) return 0;
  auto add = aPolicies ? L().FAddCertificatePolicy : L().FAddExtendedKeyUsage;
  if (!add) return 0;
  const char* what = aPolicies ? "AddCertificatePolicy" : "AddExtendedKeyUsage";
  for (const auto& item : SplitComma(aText)) {
    std::u16string name;
    int32_t number = 0;
    ParseNameNumber(item, name, number);
    if (name.empty()) continue;
    const std::string oid = plat::Utf16ToAnsi(name);
    int32_t r = add(oid.c_str(), number);
    char line[600];
    if (r != 0) {
      std::snprintf(line, sizeof line, "Error %d %s \"%s(%d)\"", r, what, oid.c_str(), number);
      Log(plat::Utf8ToUtf16(line));
      return r;
    }
    std::snprintf(line, sizeof line, "%s \"%s(%d)\"", what, oid.c_str(), number);
    Log(plat::Utf8ToUtf16(line));
  }
  return 0;
}

// RequestType 0 passes kind 0 with null parameters. Other types refer to the own certificate: the
// SelfCert file path with kind 0, or else a copy of the cached buffer with kind 4 and a pointer to
// its length. With neither, CX_MPRO_LIB_NO_OWN_CERTIFICATE is returned.
int32_t TMProDLL::MakeNewKeyRequest(const TMProKeyGenParams& aKGP, const std::u16string& aLocation,
                                    const std::u16string& aKeyFile) {
  int32_t kind = 0;
  std::string certFile;
  std::vector<uint8_t> certCopy;
  int certLength = 0;
  const void* p1 = nullptr;
  const void* p2 = nullptr;
  if (aKGP.RequestType != 0) {
    TEngineGuard<TEngineSharedMutex> lock(FParamsLock);
    if (!FParams.SelfCert.empty()) {
      certFile = plat::Utf16ToAnsi(FParams.SelfCert);
      p1 = certFile.c_str();
    } else if (!SelfCertData.Buf.empty()) {
      kind = 4;
      certCopy = SelfCertData.Buf;
      certLength = int(certCopy.size());
      p1 = certCopy.data();
      // certLength and certCopy live until this function returns, so the pointers stay valid
      // through the library call.
      p2 = &certLength;
    } else {
      return CX_MPRO_LIB_NO_OWN_CERTIFICATE;
    }
  }
  const std::string req = plat::Utf16ToAnsi(aKGP.ReqPath), loc = plat::Utf16ToAnsi(aLocation), key = plat::Utf16ToAnsi(aKeyFile);
  int32_t r = MakePSECertificateRequest(req.c_str(), loc.c_str(), key.empty() ? nullptr : key.c_str(), nullptr,
                                        nullptr, kind, p1, p2);
  if (r != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "GenerateNewSEK - Error %d on MakePSECertificateRequestEx (LastTokenError=%d)",
                  r, LastTokenError());
    Log(plat::Utf8ToUtf16(line));
  }
  return r;
}

namespace {

// The value after the keyword in the upper-cased reply: blanks skipped,
// then the digits of the base. False when the keyword is missing.
bool ParseReplyNumber(const std::string& aReply, const char* aKeyword, int aBase, uint64_t& aValue) {
  // For example, "POINTER= 1A2B LENGTH=300" gives 0x1A2B for POINTER= and 300 for LENGTH=. Reading
  // stops at the first non-digit, so a keyword followed by no digits returns true with 0.
  size_t at = aReply.find(aKeyword);
  if (at == std::string::npos) return false;
  at += std::strlen(aKeyword);
  while (at < aReply.size() && aReply[at] == ' ') ++at;
  aValue = 0;
  for (; at < aReply.size(); ++at) {
    const char c = aReply[at];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (aBase == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    aValue = aValue * uint64_t(aBase) + uint64_t(digit);
  }
  return true;
}

}  // namespace

// Each call, including a size query, runs a full key generation. ReqPath is replaced by a
// reference to reply, into which the library writes its answer. A null or too small aResBuffer
// gets the needed size in aResBufSize and CX_MPRO_LOW_MEMORY.
int32_t TMProDLL::GenerateNewSEKBuffer(double aNewSKeyTimeOut, TMProKeyGenParams& aKGP, void* aResBuffer,
                                       int32_t& aResBufSize, bool aChangeSubj, std::u16string& aNewUID) {
  // The library answers "POINTER=<hex> LENGTH=<decimal>" in these 64 bytes
  // (one more keeps the text ended); the whole 64-bit address is handed
  // over, never a truncated one.
  char reply[65] = {};
  char reference[40];
  // PRIXPTR prints the address in upper-case hex with no prefix.
  std::snprintf(reference, sizeof reference, "buffer:%" PRIXPTR, reinterpret_cast<uintptr_t>(reply));
  aKGP.ReqPath = plat::Utf8ToUtf16(reference);
  int32_t r;
  {
    TEngineGuard<TEngineMutex> generation(gGenerationLock);
    r = IGenerateNewSEK(aNewSKeyTimeOut, aKGP, aChangeSubj, aNewUID);
  }
  if (r != 0) return r;
  // reply is zero-filled and one byte longer than the answer, so the text ends by byte 64 at the
  // latest. Upper-casing lets the keywords and hex digits match whatever the library's case.
  std::string text(reply);
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  uint64_t pointer = 0, length = 0;
  const bool hasPointer = ParseReplyNumber(text, "POINTER=", 16, pointer);
  const bool hasLength = ParseReplyNumber(text, "LENGTH=", 10, length);
  void* request = reinterpret_cast<void*>(static_cast<uintptr_t>(pointer));
  // From here on, the library's request buffer is freed on every return, the size query and the
  // errors included.
  TLibraryBuffer freeRequest{L(), hasPointer ? request : nullptr};
  if (!hasPointer || !hasLength) return CX_MPRO_LIB_FEATURE_NOT_SUPPORTED;
  // Lengths above INT32_MAX cannot be reported through the int32_t size and are refused.
  if (length > uint64_t(INT32_MAX)) return CX_MPRO_LIB_FEATURE_NOT_SUPPORTED;
  if (!aResBuffer || aResBufSize < int32_t(length)) {
    aResBufSize = int32_t(length);
    return CX_MPRO_LOW_MEMORY;
  }
  if (length > 0) std::memcpy(aResBuffer, request, size_t(length));
  aResBufSize = int32_t(length);
  return 0;
}

// Forwards to FMakePSECertificateRequestEx through OnDeviceWorker, so the call moves to a worker
// thread when the reader needs one.
int32_t TMProDLL::MakePSECertificateRequest(const char* aReqFile, const char* aReqKeyPSEDir, const char* aReqKeyFile,
                                            const char* aSgnKeyPSEDir, const char* aSgnKeyFile,
                                            int32_t aCertParamType, const void* aCertParam1,
                                            const void* aCertParam2) {
  // A request signed with the current key takes it from the session.
  return OnDeviceWorker([&] {
    return L().FMakePSECertificateRequestEx(aReqFile, aReqKeyPSEDir, aReqKeyFile, aSgnKeyPSEDir, aSgnKeyFile,
                                            aCertParamType, aCertParam1, aCertParam2);
  });
}

}  // namespace mpro
