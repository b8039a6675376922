// RSA keys and PKCS#10 certificate requests of the provider context: key
// generation, the request and its subject, the key files and their reader.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "RWSyncs.h"
#include "CxExcept.h"
#include "DerReader.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "SecureWipe.h"
#include "ossl_h.h"
#include "ossl_owned.h"

namespace ossl {

namespace {

constexpr int32_t kMaxKeyFileSize = 2048;
// Room of one subject value: 2048 bytes, 1024 characters as BMPString.
constexpr int32_t kMaxSubjectValue = 2048;
constexpr int kNameNumbers = 1001;
constexpr unsigned kKeyDirMode = 0700;
constexpr char16_t kDefaultKeyFile[] = u"new.key";
constexpr unsigned long kPublicExponent = 65537;

// Secret bytes and texts wiped when the scope ends.
struct TWipedBytes {
  std::vector<uint8_t> V;
  ~TWipedBytes() { SecureZero(V.data(), V.size()); }
};
struct TWipedText {
  std::string S;
  ~TWipedText() { SecureClear(S); }
};

// The form of a DER private key, told by its first elements' headers
// (lengths in any definite form, as libcrypto reads them; the contents
// need not be whole, so that a damaged key is told too):
//   SEQUENCE { INTEGER, INTEGER, ... }   a PKCS#1 RSAPrivateKey (version,
//                                        modulus, ...)
//   SEQUENCE { INTEGER, SEQUENCE, ... }  a PKCS#8 PrivateKeyInfo (version,
//                                        algorithm, privateKey OCTET
//                                        STRING, [0] attributes OPTIONAL)
// Anything else (an EncryptedPrivateKeyInfo, no key) is neither.
enum class TKeyDerForm { Pkcs1, Pkcs8, Neither };

TKeyDerForm KeyDerForm(const uint8_t* aDer, size_t aSize) {
  const auto lengths = cx::TDerLengths::Definite;
  cx::TDerElement outer, version, next;
  if (!cx::ReadDerHeader(aDer, 0, aSize, outer, lengths) || outer.Tag != 0x30 ||
      !cx::ReadDerElement(aDer, outer.ContentAt(), aSize, version, lengths) || version.Tag != 0x02 ||
      !cx::ReadDerHeader(aDer, version.End(), aSize, next, lengths))
    return TKeyDerForm::Neither;
  if (next.Tag == 0x02) return TKeyDerForm::Pkcs1;
  if (next.Tag == 0x30) return TKeyDerForm::Pkcs8;
  return TKeyDerForm::Neither;
}

// Where the PKCS#1 RSAPrivateKey of a PrivateKeyInfo of an RSA key
// (rsaEncryption, any parameters) lies in aDer: the content of its
// privateKey. False for a PrivateKeyInfo of another algorithm, or a broken
// one.
bool RsaKeyOfPrivateKeyInfo(const uint8_t* aDer, size_t aSize, const uint8_t*& aKey, size_t& aKeySize) {
  static constexpr uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  cx::TDerCursor all(aDer, aSize, cx::TDerLengths::Definite);
  cx::TDerCursor info, version, algorithm, oid, key, attributes;
  if (!all.Take(0x30, info) || !info.Take(0x02, version) || !info.Take(0x30, algorithm) ||
      !algorithm.Take(0x06, oid) || oid.Size() != sizeof kRsaEncryption ||
      std::memcmp(oid.Data(), kRsaEncryption, sizeof kRsaEncryption) != 0 || !info.Take(0x04, key) ||
      (info.Next(0xA0) && !info.Take(0xA0, attributes)) || !info.Empty())
    return false;
  aKey = key.Data();
  aKeySize = key.Size();
  return true;
}

// The DER form of an object through its i2d function; empty on failure.
template <class F, class T>
bool ToDer(F aI2d, T* aObject, std::vector<uint8_t>& aOut) {
  const int len = Need(aI2d)(aObject, nullptr);
  if (len <= 0) return false;
  aOut.assign(size_t(len), 0);
  unsigned char* p = aOut.data();
  return aI2d(aObject, &p) == len;
}

// The folder, base name and extension (with its dot) of a file name.
void SplitName(const std::u16string& aPath, std::u16string& aDir, std::u16string& aBase,
               std::u16string& aExt) {
  const size_t slash = aPath.find_last_of(u"\\/");
  aDir = slash == std::u16string::npos ? std::u16string() : aPath.substr(0, slash + 1);
  const std::u16string name = aPath.substr(aDir.size());
  const size_t dot = name.find_last_of(u'.');
  aBase = dot == std::u16string::npos ? name : name.substr(0, dot);
  aExt = dot == std::u16string::npos ? std::u16string() : name.substr(dot);
}

}  // namespace

bool KeepOldFile(const std::u16string& aPath, std::u16string* aKeptAs) {
  if (aKeptAs) aKeptAs->clear();
  if (!plat::FileExists(aPath)) return true;
  std::u16string dir, base, ext;
  SplitName(aPath, dir, base, ext);
  cx::TNumberedNames names;
  names.First = 0;
  names.Count = kNameNumbers;
  names.NameOf = [&](int n) {
    return plat::ToNativePath(dir + base + plat::Utf8ToUtf16(std::to_string(n)) + ext);
  };
  int error = 0;
  const std::string kept = cx::MoveToNumberedFile(plat::ToNativePath(aPath), names, &error);
  if (kept.empty()) return error == ENOENT;   // moved away meanwhile by another writer
  if (aKeptAs) *aKeptAs = plat::Utf8ToUtf16(kept);
  return true;
}

int32_t TOpenSSL_DLL::LibraryFailure(int32_t aFallback) {
  const uint32_t e = LastOpenSSLError();
  return e ? int32_t(e) : aFallback;
}

X509_NAME* TOpenSSL_DLL::BuildRequestSubject(const TKeyGenSubject& aSubject, int32_t& aCode) {
  aCode = CX_SSL_OK;
  TLibOwned<X509_NAME> name{Need(FX509_NAME_new)(), FX509_NAME_free};
  if (!name.P) {
    aCode = LibraryFailure(CX_SSL_NO_MEMORY);
    return nullptr;
  }
  struct TRow {
    const std::u16string& Value;
    int Nid;
    int Type;
  } const kRows[] = {
      {aSubject.CN, NID_commonName, V_ASN1_BMPSTRING},
      {aSubject.C, NID_countryName, V_ASN1_PRINTABLESTRING},
      {aSubject.S, NID_stateOrProvinceName, V_ASN1_BMPSTRING},
      {aSubject.L, NID_localityName, V_ASN1_BMPSTRING},
      {aSubject.O, NID_organizationName, V_ASN1_BMPSTRING},
      {aSubject.OU, NID_organizationalUnitName, V_ASN1_BMPSTRING},
      {aSubject.E, NID_pkcs9_emailAddress, V_ASN1_IA5STRING},
  };
  for (const TRow& row : kRows) {
    if (row.Value.empty()) continue;
    std::vector<uint8_t> bytes(kMaxSubjectValue);
    int32_t length = 0;
    if (row.Type == V_ASN1_BMPSTRING) {
      // A value longer than its buffer is refused rather than cut.
      if (row.Value.size() > size_t(kMaxSubjectValue / 2)) {
        aCode = CX_SSL_BAD_SUBJECT;
        return nullptr;
      }
      int32_t size = kMaxSubjectValue;
      if (!StringToInverseUnicode(row.Value, bytes.data(), size)) {
        aCode = CX_SSL_BAD_SUBJECT_DATA;
        return nullptr;
      }
      length = size * 2;
    } else {
      const std::string text = plat::Utf16ToAnsi(row.Value);
      if (text.size() > size_t(kMaxSubjectValue)) {
        aCode = CX_SSL_BAD_SUBJECT;
        return nullptr;
      }
      std::memcpy(bytes.data(), text.data(), text.size());
      length = int32_t(text.size());
    }
    TLibOwned<X509_NAME_ENTRY> entry{
        Need(FX509_NAME_ENTRY_create_by_NID)(nullptr, row.Nid, row.Type, bytes.data(), length),
        FX509_NAME_ENTRY_free};
    if (!entry.P) {
      aCode = CX_SSL_BAD_SUBJECT;
      return nullptr;
    }
    if (Need(FX509_NAME_add_entry)(name.P, entry.P, -1, 0) != 1) {
      aCode = LibraryFailure(CX_SSL_BAD_SUBJECT);
      return nullptr;
    }
  }
  return name.Release();
}

int32_t TOpenSSL_DLL::GenerateKeyAndRequest(X509_NAME* aSubject, int32_t aKeyLength,
                                            const std::u16string& aKeyFileName,
                                            const std::u16string& aSKDir,
                                            std::string& aRequest) {
  aRequest.clear();
  if (int32_t code = InitRandomGenerator(); code != CX_SSL_OK) return code;
  RSA* rsa = Need(FRSA_generate_key)(aKeyLength, kPublicExponent, nullptr, nullptr);
  if (!rsa) return CX_SSL_RSA_INIT_FAILED;
  TLibOwned<RSA> rsaOwned{rsa, FRSA_free};
  TLibOwned<X509_REQ> req{Need(FX509_REQ_new)(), FX509_REQ_free};
  if (!req.P) return CX_SSL_NO_MEMORY;
  TLibOwned<EVP_PKEY> key{Need(FEVP_PKEY_new)(), FEVP_PKEY_free};
  if (!key.P) return CX_SSL_NO_MEMORY;
  if (Need(FX509_REQ_set_version)(req.P, 0) != 1 ||
      Need(FX509_REQ_set_subject_name)(req.P, aSubject) != 1)
    return LibraryFailure(CX_SSL_BAD_SUBJECT);
  if (Need(FEVP_PKEY_assign)(key.P, EVP_PKEY_RSA, rsa) != 1)
    return LibraryFailure(CX_SSL_RSA_INIT_FAILED);
  rsaOwned.Release();  // the key object owns it now
  if (Need(FX509_REQ_set_pubkey)(req.P, key.P) != 1) return LibraryFailure(CX_SSL_NO_MEMORY);

  // The request is signed md5WithRSAEncryption: the digest of that
  // signature's short name.
  const char* digestName = Need(FOBJ_nid2sn)(NID_md5WithRSAEncryption);
  if (!digestName || !*digestName) return CX_SSL_NO_SHA_WITH_RSA;
  const EVP_MD* digest = Need(FEVP_get_digestbyname)(digestName);
  if (!digest) return LibraryFailure(CX_SSL_NO_SHA_WITH_RSA);
  if (Need(FX509_REQ_sign)(req.P, key.P, digest) <= 0)
    return LibraryFailure(CX_SSL_RSA_SIGN_FAILED);
  if (Need(FX509_REQ_verify)(req.P, key.P) <= 0)
    return LibraryFailure(CX_SSL_RSA_SIGN_FAILED);

  std::vector<uint8_t> der;
  if (!ToDer(Fi2d_X509_REQ, req.P, der)) return LibraryFailure(CX_SSL_NO_MEMORY);
  std::string request = EncodeBase64Lines(der.data(), int32_t(der.size()));

  TWipedBytes keyDer;
  if (!ToDer(Fi2d_PrivateKey, key.P, keyDer.V))
    return LibraryFailure(CX_SSL_RSA_KEY_BROKEN);
  TWipedText keyText{EncodeBase64Lines(keyDer.V.data(), int32_t(keyDer.V.size()))};

  const std::u16string dir = AddTrailingBackslash(aSKDir);
  const std::u16string path = dir + (aKeyFileName.empty() ? kDefaultKeyFile : aKeyFileName);
  if (!dir.empty() && !plat::DirectoryExists(dir) && !ForceDirs(dir, kKeyDirMode))
    return CX_SSL_FILE_WRITE_ERROR;
  // The new key is written whole under a temporary name first (readable by
  // its owner only); only then does an older file give way, kept under the
  // next free number, and the new one take the name. A key file that
  // another writer names meanwhile is kept the same way, never replaced.
  const std::string native = plat::ToNativePath(path);
  cx::TStagedFile staged(native, keyText.S, true);
  if (!staged.Result().Ok()) return CX_SSL_FILE_WRITE_ERROR;
  for (int attempt = 0; attempt < kNameNumbers; ++attempt) {
    std::u16string keptAs;
    if (!KeepOldFile(path, &keptAs)) return CX_SSL_FILE_WRITE_ERROR;
    const int error = staged.PlaceAs(native);
    if (error == 0) {
      aRequest = std::move(request);
      return CX_SSL_OK;
    }
    if (error != EEXIST) {
      // The older file goes back to its name when no other took it.
      if (!keptAs.empty()) cx::RenameNoReplace(plat::ToNativePath(keptAs), native);
      return CX_SSL_FILE_WRITE_ERROR;
    }
  }
  return CX_SSL_FILE_WRITE_ERROR;
}

int32_t TOpenSSL_DLL::CreateNewRSAKey_Mem(const TKeyGenSubject& aSubject, int32_t aKeyLength,
                                          const std::u16string& aSKDir, std::string& aRequest) {
  aRequest.clear();
  int32_t code = CX_SSL_OK;
  TLibOwned<X509_NAME> name{BuildRequestSubject(aSubject, code), FX509_NAME_free};
  if (!name.P) return code;
  return GenerateKeyAndRequest(name.P, aKeyLength, kDefaultKeyFile, aSKDir, aRequest);
}

int32_t TOpenSSL_DLL::CreateNewRSAKey(const TKeyGenSubject& aSubject, int32_t aKeyLength,
                                      const std::u16string& aSKDir,
                                      const std::u16string& aReqFilename) {
  std::string request;
  const int32_t code = CreateNewRSAKey_Mem(aSubject, aKeyLength, aSKDir, request);
  if (code != CX_SSL_OK) return code;
  return WriteBufferToFile(aReqFilename, request.data(), int32_t(request.size()))
             ? CX_SSL_OK
             : CX_SSL_FILE_WRITE_ERROR;
}

int32_t TOpenSSL_DLL::CreateNewRSAKeyPairMem(int32_t aKeyLength, std::string& aSecKey,
                                             std::string& aPubKey) {
  SecureClear(aSecKey);
  aPubKey.clear();
  if (int32_t code = InitRandomGenerator(); code != CX_SSL_OK) return code;
  RSA* rsa = Need(FRSA_generate_key)(aKeyLength, kPublicExponent, nullptr, nullptr);
  if (!rsa) return CX_SSL_RSA_INIT_FAILED;
  TLibOwned<RSA> rsaOwned{rsa, FRSA_free};
  TLibOwned<EVP_PKEY> key{Need(FEVP_PKEY_new)(), FEVP_PKEY_free};
  if (!key.P) return CX_SSL_NO_MEMORY;
  std::vector<uint8_t> pubDer;
  if (!ToDer(Fi2d_RSA_PUBKEY, rsa, pubDer)) return LibraryFailure(CX_SSL_NO_MEMORY);
  if (Need(FEVP_PKEY_assign)(key.P, EVP_PKEY_RSA, rsa) != 1)
    return LibraryFailure(CX_SSL_RSA_INIT_FAILED);
  rsaOwned.Release();
  TWipedBytes keyDer;
  if (!ToDer(Fi2d_PrivateKey, key.P, keyDer.V))
    return LibraryFailure(CX_SSL_RSA_KEY_BROKEN);
  aPubKey = "-----BEGIN PUBLIC KEY-----\r\n" +
            EncodeBase64Lines(pubDer.data(), int32_t(pubDer.size())) +
            "\r\n-----END PUBLIC KEY-----\r\n";
  aSecKey = EncodeBase64Lines(keyDer.V.data(), int32_t(keyDer.V.size()));
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::CreateNewRSAKeyPair(int32_t aKeyLength, const std::u16string& aSKFile,
                                          const std::u16string& aPubFilename) {
  TWipedText secKey;
  std::string pubKey;
  const int32_t code = CreateNewRSAKeyPairMem(aKeyLength, secKey.S, pubKey);
  if (code != CX_SSL_OK) return code;
  if (!WriteBufferToFile(aPubFilename, pubKey.data(), int32_t(pubKey.size())))
    return CX_SSL_FILE_WRITE_ERROR;
  if (!WriteBufferToFile(aSKFile, secKey.S.data(), int32_t(secKey.S.size()), true))
    return CX_SSL_FILE_WRITE_ERROR;
  return CX_SSL_OK;
}

EVP_PKEY* TOpenSSL_DLL::LoadPrivateKeyFile(const std::u16string& aFileName, int32_t& aCode) {
  TWipedBytes text;
  text.V.assign(kMaxKeyFileSize, 0);
  int32_t size = kMaxKeyFileSize;
  if (aFileName.empty() || !ReadFileToBuffer(aFileName, text.V.data(), size)) {
    aCode = CX_SSL_FILE_IO_ERROR;
    return nullptr;
  }
  TWipedBytes der;
  if (DecodeBase64Body(reinterpret_cast<const char*>(text.V.data()), size, der.V) <= 0) {
    aCode = CX_SSL_BAD_KEY_FILE_FORMAT;
    return nullptr;
  }
  EVP_PKEY* key = DecodePrivateKeyDer(der.V.data(), der.V.size());
  // A failed decoding leaves its reason in the library's queue.
  LastOpenSSLError();
  aCode = key ? CX_SSL_OK : CX_SSL_BAD_KEY_FILE_FORMAT;
  return key;
}

EVP_PKEY* TOpenSSL_DLL::DecodePrivateKeyDer(const uint8_t* aDer, size_t aSize) {
  if (!aDer || aSize == 0 || aSize > size_t(std::numeric_limits<long>::max())) return nullptr;
  // libcrypto 3's d2i_PrivateKey hands the bytes to its decoders, which
  // read them into a block of their own and free it unwiped: the key would
  // stay readable in the heap. d2i_RSAPrivateKey reads a PKCS#1 key (the
  // form the engine writes) where it lies, and so the PKCS#1 key inside a
  // PKCS#8 PrivateKeyInfo, which is unwrapped here. What d2i_PrivateKey
  // answers for these two forms, a damaged key or a PrivateKeyInfo of
  // another algorithm included, is the answer here too (it reads them with
  // the same PKCS#1 reader, and refuses every algorithm but rsaEncryption),
  // so they never reach it. Only what is neither (an encrypted key, no
  // key), or a library without the reader, goes through d2i_PrivateKey as
  // before. A failure leaves its reason in the library's queue.
  if (Fd2i_RSAPrivateKey) {
    const auto asKey = [&](const uint8_t* aAt, size_t aLength) -> EVP_PKEY* {
      const unsigned char* p = aAt;
      RSA* rsa = Fd2i_RSAPrivateKey(nullptr, &p, long(aLength));
      if (!rsa) return nullptr;
      TLibOwned<RSA> owned{rsa, FRSA_free};
      TLibOwned<EVP_PKEY> key{Need(FEVP_PKEY_new)(), FEVP_PKEY_free};
      if (!key.P || Need(FEVP_PKEY_assign)(key.P, EVP_PKEY_RSA, rsa) != 1) return nullptr;
      owned.Release();  // the key object owns it now
      return key.Release();
    };
    switch (KeyDerForm(aDer, aSize)) {
      case TKeyDerForm::Pkcs1:
        return asKey(aDer, aSize);
      case TKeyDerForm::Pkcs8: {
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        return RsaKeyOfPrivateKeyInfo(aDer, aSize, inner, innerSize) ? asKey(inner, innerSize) : nullptr;
      }
      case TKeyDerForm::Neither:
        break;
    }
  }
  const unsigned char* p = aDer;
  return Need(Fd2i_PrivateKey)(EVP_PKEY_RSA, nullptr, &p, long(aSize));
}

RSA* TOpenSSL_DLL::GetRSAFromPKey(EVP_PKEY* aKey, int32_t& aCode) {
  RSA* rsa = aKey ? Need(FEVP_PKEY_get1_RSA)(aKey) : nullptr;
  aCode = rsa ? CX_SSL_OK : CX_SSL_NO_RSA_KEY;
  return rsa;
}

}  // namespace ossl

// ---- The private key cache --------------------------------------------------

namespace ossl {

namespace {
// Seconds since a point of the monotonic clock.
double SecondsSince(std::chrono::steady_clock::time_point aThen) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aThen).count();
}
std::u16string KeyUpperAscii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}
}  // namespace

int32_t TOpenSSL_DLL::LoadMatchingKeyFile(const std::u16string& aFileName, X509* aCert) {
  SecureZero(FDerPrivateKey.data(), FDerPrivateKey.size());
  FDerPrivateKey.clear();
  FDerPrivateKeySize = 0;
  TWipedBytes text;
  text.V.assign(kMaxKeyFileSize, 0);
  int32_t size = kMaxKeyFileSize;
  if (aFileName.empty() || !ReadFileToBuffer(aFileName, text.V.data(), size))
    return CX_SSL_FILE_IO_ERROR;
  TWipedBytes der;
  if (DecodeBase64Body(reinterpret_cast<const char*>(text.V.data()), size, der.V) <= 0)
    return CX_SSL_BAD_KEY_FILE_FORMAT;
  TLibOwned<EVP_PKEY> key{DecodePrivateKeyDer(der.V.data(), der.V.size()), FEVP_PKEY_free};
  LastOpenSSLError();
  if (!key.P) return CX_SSL_BAD_KEY_FILE_FORMAT;
  TLibOwned<EVP_PKEY> pub{Need(FX509_get_pubkey)(aCert), FEVP_PKEY_free};
  if (!pub.P) return CX_SSL_NO_RSA_PUBLIC_KEY;
  int32_t code = CX_SSL_OK;
  TLibOwned<RSA> mine{GetRSAFromPKey(key.P, code), FRSA_free};
  if (!mine.P) return code;
  TLibOwned<RSA> theirs{GetRSAFromPKey(pub.P, code), FRSA_free};
  if (!theirs.P) return code;
  if (Need(FBN_cmp)(Need(FRSA_get0_n)(mine.P), FRSA_get0_n(theirs.P)) != 0)
    return CX_SSL_KEY_CERT_MISMATCH;
  FDerPrivateKey = der.V;
  FDerPrivateKeySize = int32_t(der.V.size());
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::FindPrivateKeyForCert(const TOSSLParam& aParam, X509* aCert) {
  std::string uid;
  if (int32_t code = GetCertUID(aCert, uid); code != CX_SSL_OK) return code;
  const std::u16string dir = AddTrailingBackslash(aParam.SKDir);
  const std::u16string own = dir + plat::AnsiToUtf16(uid) + u".key";
  if (LoadMatchingKeyFile(own, aCert) == CX_SSL_OK) return CX_SSL_OK;
  // "User Secret key" named a key file that is no longer there and is taken
  // for a folder: the first search moved that file into its own folder under
  // the UID's name, and every later search finds it there.
  if (aParam.SKFile.empty()) {
    std::u16string named = dir;
    while (!named.empty() && (named.back() == u'/' || named.back() == u'\\')) named.pop_back();
    const size_t slash = named.find_last_of(u"\\/");
    if (slash != std::u16string::npos && !plat::DirectoryExists(named) && !plat::FileExists(named) &&
        LoadMatchingKeyFile(named.substr(0, slash + 1) + plat::AnsiToUtf16(uid) + u".key", aCert) == CX_SSL_OK)
      return CX_SSL_OK;
  }
  std::vector<std::u16string> candidates;
  if (!aParam.SKFile.empty()) candidates.push_back(aParam.SKFile);
  FindFilesByExt(aParam.SKDir, u"key", candidates, false);
  if (candidates.empty()) return CX_SSL_NO_KEY_FILE;
  int32_t code = CX_SSL_NO_KEY_FILE;
  const std::u16string* found = nullptr;
  for (const std::u16string& c : candidates) {
    code = LoadMatchingKeyFile(c, aCert);
    if (code == CX_SSL_OK) {
      found = &c;
      break;
    }
  }
  if (!found) return code;
  if (plat::ToNativePath(*found) == plat::ToNativePath(own)) return CX_SSL_OK;
  // From now on the key is found at the first try under the UID's name. A
  // file already there holds another key: it is kept under the next free
  // number, never deleted. The key's own name is claimed, so that a file
  // another writer puts there meanwhile is kept the same way.
  const bool moveSKFile =
      !aParam.SKFile.empty() && KeyUpperAscii(*found) == KeyUpperAscii(aParam.SKFile);
  TWipedBytes bytes;
  if (!moveSKFile && !ReadFileToBytes(*found, bytes.V)) return CX_SSL_OK;
  // A copy of a key file is a key file: the owner's only.
  std::unique_ptr<cx::TStagedFile> copy;
  if (!moveSKFile)
    copy = std::make_unique<cx::TStagedFile>(
        plat::ToNativePath(own),
        std::string_view(reinterpret_cast<const char*>(bytes.V.data()), bytes.V.size()), true);
  for (int attempt = 0; attempt < kNameNumbers; ++attempt) {
    if (!KeepOldFile(own)) break;
    const int error = moveSKFile
                          ? cx::MoveFile(plat::ToNativePath(*found), plat::ToNativePath(own), false)
                          : copy->PlaceAs(plat::ToNativePath(own));
    if (error != EEXIST) break;
  }
  return CX_SSL_OK;
}

EVP_PKEY* TOpenSSL_DLL::DecodeCachedKey() {
  if (FDerPrivateKey.empty()) return nullptr;
  if (FDecodedKey && FDecodedKeyDer == FDerPrivateKey)
    return FEVP_PKEY_up_ref(FDecodedKey) == 1 ? FDecodedKey : nullptr;
  EVP_PKEY* key = DecodePrivateKeyDer(FDerPrivateKey.data(), FDerPrivateKey.size());
  if (key && FEVP_PKEY_up_ref && FEVP_PKEY_up_ref(key) == 1) {
    DropDecodedKey();
    FDecodedKey = key;
    FDecodedKeyDer = FDerPrivateKey;
  }
  return key;
}

void TOpenSSL_DLL::DropDecodedKey() {
  SecureZero(FDecodedKeyDer.data(), FDecodedKeyDer.size());
  FDecodedKeyDer.clear();
  if (FDecodedKey && FEVP_PKEY_free) FEVP_PKEY_free(FDecodedKey);
  FDecodedKey = nullptr;
}

EVP_PKEY* TOpenSSL_DLL::GetCachedPrivateKey(const TOSSLParam& aParam, int32_t aLastLoad,
                                            int32_t aLastReq, int32_t& aCode) {
  TEngineGuard<TEngineMutex> lock(FSKSection);
  if (aParam.SKDir.empty()) {
    aCode = CX_SSL_NO_KEY_FILE;
    return nullptr;
  }
  // Elapsed seconds on a monotonic clock decide whether the bytes stay.
  const double sinceLoad = SecondsSince(LastLoadKeyTime);
  const double sinceReq = SecondsSince(LastKeyRequestTime);
  const bool keep = !FDerPrivateKey.empty() && aLastLoad != 0 && aLastReq != 0 &&
                    sinceLoad <= aLastLoad && sinceReq <= aLastReq &&
                    PreviousLoadKeyTimeOut != 0 && PreviousKeyRequestTimeOut != 0 &&
                    sinceLoad <= PreviousLoadKeyTimeOut && sinceReq <= PreviousKeyRequestTimeOut;
  if (!keep) {
    SecureZero(FDerPrivateKey.data(), FDerPrivateKey.size());
    FDerPrivateKey.clear();
    FDerPrivateKeySize = 0;
    FSKDir.clear();
    DropDecodedKey();
  }
  if (FSKDir.empty() || FSKDir != aParam.SKDir) {
    X509* self = GetCertificateByUID(aParam, "SELF_USER_UID", false, aCode);
    if (!self) return nullptr;
    aCode = FindPrivateKeyForCert(aParam, self);
    FX509_free(self);
    if (aCode != CX_SSL_OK) return nullptr;
    PreviousLoadKeyTimeOut = aLastLoad;
    LastLoadKeyTime = std::chrono::steady_clock::now();
    FSKDir = aParam.SKDir;
  }
  EVP_PKEY* key = DecodeCachedKey();
  LastOpenSSLError();
  if (!key) {
    SecureZero(FDerPrivateKey.data(), FDerPrivateKey.size());
    FDerPrivateKey.clear();
    FDerPrivateKeySize = 0;
    FSKDir.clear();
    aCode = CX_SSL_BAD_KEY_FILE_FORMAT;
    return nullptr;
  }
  PreviousKeyRequestTimeOut = aLastReq;
  LastKeyRequestTime = std::chrono::steady_clock::now();
  aCode = CX_SSL_OK;
  return key;
}

}  // namespace ossl

namespace ossl {

int32_t TOpenSSL_DLL::CheckCertAndPrivateKeyPair(const TOSSLParam& aParam,
                                                 const void* aCertBuffer, int32_t aCertBufSize,
                                                 const char* aSKEncBuffer,
                                                 int32_t aSKEncBufSize) {
  TWipedBytes der;
  if (DecodeBase64Body(aSKEncBuffer, aSKEncBufSize, der.V) <= 0)
    return CX_SSL_BAD_KEY_FILE_FORMAT;
  TLibOwned<EVP_PKEY> key{DecodePrivateKeyDer(der.V.data(), der.V.size()), FEVP_PKEY_free};
  if (!key.P) return LibraryFailure(CX_SSL_BAD_KEY_FILE_FORMAT);
  int32_t code = CX_SSL_OK;
  TLibOwned<RSA> rsa{GetRSAFromPKey(key.P, code), FRSA_free};
  if (!rsa.P) return code;
  TLibOwned<X509> cert{ReadCertificate(aCertBuffer, aCertBufSize, code), FX509_free};
  if (!cert.P) return code;
  {
    std::shared_ptr<const TVerifyState> state = SyncedVerifyState(aParam, code);
    if (!state) return code;
    if ((code = VerifyCertificateWith(*state, cert.P, {})) != CX_SSL_OK) return code;
  }
  // A signature of a test value with the new key, checked with the
  // certificate's key.
  uint8_t value[20];
  for (int i = 0; i < 20; ++i) value[i] = uint8_t(i * 7 + 1);
  std::vector<uint8_t> sig(1256);
  int32_t sigLen = int32_t(sig.size());
  code = RsaSignDigest(0, value, 20, sig.data(), sigLen, rsa.P);
  if (code != CX_SSL_OK) return code;
  TLibOwned<EVP_PKEY> pub{Need(FX509_get_pubkey)(cert.P), FEVP_PKEY_free};
  if (!pub.P) return CX_SSL_NO_RSA_PUBLIC_KEY;
  TLibOwned<RSA> pubRsa{GetRSAFromPKey(pub.P, code), FRSA_free};
  if (!pubRsa.P) return code;
  return RsaVerifyDigest(RSA_verifyType(sig.data(), sigLen, pubRsa.P), value, 20, sig.data(),
                         sigLen, pubRsa.P);
}

int32_t TOpenSSL_DLL::GetCertKeyGenParams(const void* aCertBuf, int32_t aCertLen,
                                          const std::vector<std::u16string>& aParamNames,
                                          std::string& aInfo) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{ReadCertificate(aCertBuf, aCertLen, code), FX509_free};
  if (!cert.P) return code;
  X509_NAME* subject = Need(FX509_get_subject_name)(cert.P);
  if (!subject) return CX_SSL_BAD_CERT_FORMAT;
  aInfo.clear();
  // Subject attribute -> index of the engine's key-generation parameter.
  struct TRow {
    int Nid;
    size_t Index;
  } const kRows[] = {
      {NID_commonName, 12},         {NID_pkcs9_emailAddress, 13},
      {NID_organizationName, 14},   {NID_organizationalUnitName, 15},
      {NID_localityName, 16},       {NID_stateOrProvinceName, 17},
      {NID_countryName, 18},
  };
  const int count = Need(FX509_NAME_entry_count)(subject);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = Need(FX509_NAME_get_entry)(subject, i);
    if (!entry) continue;
    const int nid = Need(FOBJ_obj2nid)(Need(FX509_NAME_ENTRY_get_object)(entry));
    for (const TRow& row : kRows) {
      if (row.Nid != nid || row.Index >= aParamNames.size()) continue;
      const std::u16string text = NameEntryText(entry);
      if (text.empty()) continue;
      aInfo += plat::Utf16ToUtf8(aParamNames[row.Index]) + "=" + plat::Utf16ToUtf8(text) + "\r\n";
    }
  }
  return CX_SSL_OK;
}

}  // namespace ossl
