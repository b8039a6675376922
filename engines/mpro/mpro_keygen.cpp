// Key generation of the provider context: the new key location, the
// request's subject and extensions from the engine's texts, the key set on
// disk and the certificate request of the new key.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "mpro_h.h"
#include "platform/platform.h"

namespace mpro {

namespace {

// The library's subject, extension, flag and algorithm settings are
// process-wide: one generation at a time, whatever the context.
std::mutex gGenerationLock;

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

struct TUsageName {
  const char16_t* Name;
  unsigned Bit;
};
const TUsageName kKeyUsages[] = {{u"DIGITALSIGNATURE", 1}, {u"NONREPUDIATION", 2}, {u"KEYENCIPHERMENT", 4},
                                 {u"DATAENCIPHERMENT", 8}, {u"KEYAGREEMENT", 16},  {u"KEYCERTSIGN", 32},
                                 {u"CRLSIGN", 64},         {u"ENCIPHERONLY", 128}, {u"DECIPHERONLY", 256}};

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

std::vector<std::u16string> SplitComma(const std::u16string& s) {
  std::vector<std::u16string> items;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(u',', from);
    items.push_back(Trim(s.substr(from, at == std::u16string::npos ? std::u16string::npos : at - from)));
    if (at == std::u16string::npos) return items;
    from = at + 1;
  }
}

// "name(number)": the name and the number (0 when empty or no number);
// without "(" after the first character the whole text and 0.
void ParseNameNumber(const std::u16string& aText, std::u16string& aName, int32_t& aNumber) {
  aNumber = 0;
  size_t open = aText.find(u'(');
  if (open == std::u16string::npos || open == 0) {
    aName = aText;
    return;
  }
  aName = aText.substr(0, open);
  size_t close = aText.find(u')', open + 1);
  int64_t v = 0;
  if (ToInt64(aText.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1), v))
    aNumber = int32_t(v);
}

std::u16string Fmt(const char* aFormat, const std::string& a, int b, int c = 0) {
  char line[600];
  std::snprintf(line, sizeof line, aFormat, a.c_str(), b, c);
  return plat::Utf8ToUtf16(line);
}

}  // namespace

int32_t TMProDLL::LastTokenError() { return L().FGetLastTokenError ? L().FGetLastTokenError() : -128; }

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

int32_t TMProDLL::GenerateNewSEK(double aNewSKeyTimeOut, TMProKeyGenParams& aKGP) {
  std::lock_guard<std::mutex> generation(gGenerationLock);
  return IGenerateNewSEK(aNewSKeyTimeOut, aKGP);
}

int32_t TMProDLL::IGenerateNewSEK(double aTimeOut, TMProKeyGenParams& aKGP) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  unsigned flags = 0x04;
  if (FParams.UseHardwareDigest) flags |= 0x40;
  if (aKGP.RequestType == 2) flags |= 0x10;
  if (aKGP.RequestType == 3) flags |= 0x30;
  Log(u"FSetCertificateRequestFlags=");
  L().FSetCertificateRequestFlags(flags);

  std::u16string location, keyFile;
  if ((r = PrepareNewKeyLocation(aTimeOut, aKGP, location, keyFile)) != 0) return r;
  if ((r = SetRequestExtensions(aKGP)) != 0) return r;
  const std::string loc = plat::Utf16ToAnsi(location);
  r = L().FPSE_Generation(loc.c_str(), 0, 0, 1);
  if (r != 0 && r != 180) {
    char line[128];
    std::snprintf(line, sizeof line, "GenerateNewSEK - Error %d on PSE_Generation (LastTokenError=%d)", r,
                  LastTokenError());
    Log(plat::Utf8ToUtf16(line));
    return r;
  }
  const bool pkcs11 = Upper(location).rfind(u"PKCS11", 0) == 0;
  const char* alg = (aKGP.NewKeysAlg >= 0 && aKGP.NewKeysAlg <= 12) ? kNewKeysAlgNames[aKGP.NewKeysAlg]
                                                                      : (pkcs11 ? "ECR3410-CP" : "ECR3410");
  if ((r = L().FSetNewKeysAlgorithm(alg)) != 0) return r;

  L().FResetDistinguishedName();
  TCryptoLock resetName{[&] { L().FResetDistinguishedName(); }};
  if ((r = SetDNFromParams(aKGP)) != 0) return r;
  const std::string file = plat::Utf16ToAnsi(keyFile);
  const char* password = aKGP.SetKeyPassword ? "" : nullptr;
  r = L().FNewKeysGenerationEx(loc.c_str(), password, file.empty() ? nullptr : file.c_str(), password, 0);
  if (r != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "GenerateNewSEK - Error %d on NewKeysGenerationEx (LastTokenError=%d)", r,
                  LastTokenError());
    Log(plat::Utf8ToUtf16(line));
    return r;
  }
  return MakeNewKeyRequest(aKGP, location, keyFile);
}

int32_t TMProDLL::PrepareNewKeyLocation(double aTimeOut, const TMProKeyGenParams& aKGP, std::u16string& aLocation,
                                        std::u16string& aKeyFile) {
  aKeyFile.clear();
  aLocation = aKGP.NewKeysPath;
  if (!aKGP.NewKeysPath.empty()) Log(u"Generate new PSE path: " + aKGP.NewKeysPath);
  if (FParams.UseRealSecKey) {
    if (aKGP.NewKeysPath.empty()) return 1005;
    aKeyFile = aKGP.NewKeysPath;
    aLocation = plat::AnsiToUtf16(GetKeyFileDir(plat::Utf16ToAnsi(aKGP.NewKeysPath)));
  }
  if (aKGP.RequestType == 0 && !aKGP.NewKeysPath.empty()) return 0;
  if (!GetCryptodataFromCache(true, false)) {
    int32_t r = LoadCryptoDataInCache(true, false, aTimeOut);
    if (r != 0) return r;
  }
  if (aKGP.NewKeysPath.empty()) {
    std::lock_guard<std::mutex> lock(FParamsLock);
    aLocation = FParams.RealSecDir;
    if (aLocation.empty()) return 1005;
  }
  return 0;
}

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
      {"1.2.643.100.1", &P.OGRN},     {"1.2.643.100.5", &P.OGRNIP}, {"1.2.643.100.3", &P.SNILS},
      {"1.2.643.3.131.1.1", &P.INN},  {"2.5.4.4", &P.SURNAME},      {"2.5.4.42", &P.GIVENNAME},
      {"2.5.4.9", &P.STREETADDRESS}};
  for (const auto& [oid, value] : byOid) {
    if (value->empty()) continue;
    int32_t r = L().FSetDistinguishedNameAttribute(oid, Utf8(*value).c_str());
    if (r != 0) return r;
  }
  return 0;
}

int32_t TMProDLL::SetRequestExtensions(const TMProKeyGenParams& aKGP) {
  if (!L().FResetExtensions) return 0;
  int32_t r = L().FResetExtensions();
  if (r != 0) return r;
  if (aKGP.SetSubjectSignTool != 0 && L().FSetSubjectSignTool && (r = L().FSetSubjectSignTool()) != 0) return r;
  if ((r = SetKeyUsageFromText(aKGP.KeyUsage)) != 0) return r;
  if ((r = AddOidListFromText(aKGP.ExtendedKeyUsage, false)) != 0) return r;
  return AddOidListFromText(aKGP.CertificatePolicy, true);
}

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

int32_t TMProDLL::MakeNewKeyRequest(const TMProKeyGenParams& aKGP, const std::u16string& aLocation,
                                    const std::u16string& aKeyFile) {
  int32_t kind = 0;
  std::string certFile;
  std::vector<uint8_t> certCopy;
  int certLength = 0;
  const void* p1 = nullptr;
  const void* p2 = nullptr;
  if (aKGP.RequestType != 0) {
    std::lock_guard<std::mutex> lock(FParamsLock);
    if (!FParams.SelfCert.empty()) {
      certFile = plat::Utf16ToAnsi(FParams.SelfCert);
      p1 = certFile.c_str();
    } else if (!SelfCertData.Buf.empty()) {
      kind = 4;
      certCopy = SelfCertData.Buf;
      certLength = int(certCopy.size());
      p1 = certCopy.data();
      p2 = &certLength;
    } else {
      return 1003;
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

int32_t TMProDLL::MakePSECertificateRequest(const char* aReqFile, const char* aReqKeyPSEDir, const char* aReqKeyFile,
                                            const char* aSgnKeyPSEDir, const char* aSgnKeyFile,
                                            int32_t aCertParamType, const void* aCertParam1,
                                            const void* aCertParam2) {
  return OnDeviceWorker([&] {
    return L().FMakePSECertificateRequestEx(aReqFile, aReqKeyPSEDir, aReqKeyFile, aSgnKeyPSEDir, aSgnKeyFile,
                                            aCertParamType, aCertParam1, aCertParam2);
  });
}

}  // namespace mpro
