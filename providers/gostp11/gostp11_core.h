// Inner working of the GOST PKCS#11 module. Failures are thrown as TRv with
// the PKCS#11 code; the entry points run inside Guard. No OpenSSL type
// appears here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CatchAll.h"
#include "SecureWipe.h"
#include "gostp11_api.h"

namespace gostp11 {

using TBytes = std::vector<std::uint8_t>;
// Bytes that may be secret: wiped when they go.
using TSecret = std::vector<std::uint8_t, ::TWipingAllocator<std::uint8_t>>;

struct TRv {
  CK_RV rv;
};
[[noreturn]] inline void Fail(CK_RV rv) { throw TRv{rv}; }
inline void Require(bool condition, CK_RV rv) {
  if (!condition) Fail(rv);
}

// Runs body; a thrown code is answered, an exhausted heap gives
// CKR_HOST_MEMORY and anything else CKR_GENERAL_ERROR.
template <class F>
CK_RV Guard(F&& body) {
  try {
    return body();
  } catch (const TRv& e) {
    return e.rv;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } CX_CATCH_ALL {
    return CKR_GENERAL_ERROR;
  }
}

// ---- Keys (gostp11_crypto.cpp) ----

enum class TKeyKind { Gost2001, Gost2012_256, Gost2012_512 };

// A GOST key: its kind and its DER parameter OIDs.
struct TKeyParams {
  TKeyKind Kind = TKeyKind::Gost2001;
  TBytes Curve;  // CKA_GOSTR3410_PARAMS
  TBytes Hash;   // CKA_GOSTR3411_PARAMS
};

std::size_t PublicSize(TKeyKind kind);         // 64 or 128
std::size_t SignatureSize(TKeyKind kind);      // 64 or 128
std::size_t DigestSizeForSign(TKeyKind kind);  // 32 or 64
// The curve OIDs a kind takes; false for another.
bool CurveKnown(TKeyKind kind, const TBytes& curveDer);
// The default GOST R 34.11 parameters of a kind.
TBytes DefaultHashParams(TKeyKind kind);

void OpenProvider();  // the GOST engine, once per process
void RandomBytes(void* p, std::size_t size);
// A new key pair: the private value (little-endian, 32 or 64 bytes) and the
// public value (CKA_VALUE).
void GenerateKeyPair(const TKeyParams& params, TSecret& privateValue, TBytes& publicValue);
// The public value of a private one.
TBytes PublicOfPrivate(const TKeyParams& params, const TSecret& privateValue);
// The PKCS#8 PrivateKeyInfo (DER) of a private value: the form OpenSSL reads.
TSecret PrivateKeyInfo(const TKeyParams& params, const TSecret& privateValue);
TBytes SignDigest(const TKeyParams& params, const TSecret& privateValue, const TBytes& digest);
bool VerifyDigest(const TKeyParams& params, const TBytes& publicValue, const TBytes& digest,
                  const TBytes& signature);
// DER PKCS#10 request of the key pair with the subject and extension pairs.
TBytes CreateRequest(const TKeyParams& params, const TSecret& privateValue,
                     const std::vector<std::pair<std::string, std::string>>& subject,
                     const std::vector<std::pair<std::string, std::string>>& extensions);

// A private key with its certificate, ready for CMS signatures: the
// certificate decoded and the pair checked once, the private value kept in
// locked memory (never swapped out nor dumped) and wiped when it goes.
// Read only once made: threads share it.
class TCmsSigner {
 public:
  virtual ~TCmsSigner() = default;
};
// CKR_KEY_HANDLE_INVALID when the private key is not the certificate's,
// CKR_ATTRIBUTE_VALUE_INVALID for a certificate that does not decode.
std::shared_ptr<const TCmsSigner> MakeCmsSigner(const TKeyParams& params,
                                                const TSecret& privateValue,
                                                const TBytes& certificate);
// A detached CMS signature (DER) of the data, signed attributes included,
// carrying the certificate.
TBytes SignCms(const TCmsSigner& signer, const std::uint8_t* data, std::size_t size);
// The certificates a verification trusts, decoded once and shared by every
// verification that uses them (read only once made).
class TTrustStore {
 public:
  virtual ~TTrustStore() = default;
};
// A store of the certificates of the trusted files: the contents of PEM
// files, several certificates each, or DER files; files that hold neither
// are passed over.
std::shared_ptr<const TTrustStore> MakeTrustStore(const std::vector<TBytes>& files);
// Checks a detached CMS signature of the data: CKR_SIGNATURE_INVALID when
// it does not decode or its signature does not match, CKR_GENERAL_ERROR
// when the signer's chain cannot be built up to one of the trusted
// certificates, CKR_OK otherwise.
CK_RV VerifyCms(const std::uint8_t* signature, std::size_t signatureSize, const std::uint8_t* data,
                std::size_t size, const TTrustStore& trusted);

// A running digest of one of the digest mechanisms.
class TDigest {
 public:
  virtual ~TDigest() = default;
  virtual void Update(const std::uint8_t* data, std::size_t size) = 0;
  virtual TBytes Final() = 0;
  virtual std::size_t Size() const = 0;
  // nullptr for a mechanism that is no digest of the module.
  static std::unique_ptr<TDigest> Make(CK_MECHANISM_TYPE mechanism);
};

// ---- Secrets of the token (gostp11_crypto.cpp) ----

// The token key sealed under a key derived from the PIN (PBKDF2 over the
// salt); a fresh salt and nonce each time.
TBytes SealTokenKey(const std::string& pin, const TSecret& tokenKey, const char* role);
// The token key again; false when the PIN is not the one it was sealed with.
bool OpenTokenKey(const std::string& pin, const TBytes& sealed, const char* role,
                  TSecret& tokenKey);
// Authenticated encryption of an object's bytes under the token key.
TBytes EncryptObject(const TSecret& tokenKey, const TSecret& plain);
bool DecryptObject(const TSecret& tokenKey, const TBytes& sealed, TSecret& plain);

// ---- The token's files read directly (gostp11_store.cpp) ----

// A private key kept on a token.
struct TStoredKey {
  TBytes Id;  // CKA_ID
  TKeyParams Params;
  TSecret Value;  // little-endian, as the signing functions take it
};

// The private keys on the token of a slot folder, read from its files with
// the user PIN, without a session or any state of the module: for programs
// built with the module's code that need the key a token made (no entry
// point of the module leads here). CKR_TOKEN_NOT_RECOGNIZED when the folder
// holds no initialised token, CKR_PIN_INCORRECT when the PIN does not open
// it.
std::vector<TStoredKey> ReadStoredPrivateKeys(const std::string& slotDir,
                                              const std::string& userPin);

}  // namespace gostp11
