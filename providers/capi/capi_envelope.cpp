// Enveloped messages over OpenSSL's CMS: the content key goes to each
// recipient by key transport (RSA PKCS#1 v1.5; GOST R 34.10-2001 and 2012
// through the GOST engine), the content is encrypted with the cipher the
// OID names.
#include "capi_prelude.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CmsEnvelope.h"
#include "ExitRelease.h"
#include "capi_cms.h"
#include "platform/kernel32.h"
#include "platform/platform.h"

namespace capi {
namespace {

std::once_flag gLegacyOnce;
std::atomic<OSSL_PROVIDER*> gLegacy{nullptr};

// The legacy provider is let go before libcrypto ends at exit (libcrypto's
// cleanup leaves a provider loaded this way half freed: its own library
// context leaks), and when the library unloads; at an exit with an engine
// call of another thread still running it stays.
void ReleaseLegacyProvider() {
  OSSL_PROVIDER* legacy = gLegacy.exchange(nullptr);
  if (legacy && OPENSSL_init_crypto(0, nullptr) == 1) OSSL_PROVIDER_unload(legacy);
}
cx::TExitRelease gLegacyAtExit(&ReleaseLegacyProvider);

// RC2, RC4 and single DES live only in OpenSSL's legacy provider, loaded
// the first time one of them may be needed (an envelope is made with one of
// them, or any envelope is opened: its cipher is only known to libcrypto
// once it decrypts); without it they are unknown. False when the system has
// no legacy provider.
bool LoadLegacyProvider() {
  std::call_once(gLegacyOnce, [] {
    gLegacy.store(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
    gLegacyAtExit.Arm(true);
  });
  return gLegacy.load() != nullptr;
}

const EVP_CIPHER* LegacyCipher(const char* name) {
  Require(LoadLegacyProvider(), NTE_BAD_ALGID);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
  Require(cipher != nullptr, NTE_BAD_ALGID);
  // The implementation must be there, not only the name.
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  Require(fetched != nullptr, NTE_BAD_ALGID);
  EVP_CIPHER_free(fetched);
  return cipher;
}

const EVP_CIPHER* CipherByOid(const char* oid) {
  Require(oid != nullptr && *oid, CRYPT_E_UNKNOWN_ALGO);
  struct TRow {
    const char* Oid;
    const EVP_CIPHER* (*Cipher)();
  };
  static const TRow kRows[] = {
      {"1.2.840.113549.3.7", EVP_des_ede3_cbc},
      {"2.16.840.1.101.3.4.1.2", EVP_aes_128_cbc},
      {"2.16.840.1.101.3.4.1.22", EVP_aes_192_cbc},
      {"2.16.840.1.101.3.4.1.42", EVP_aes_256_cbc},
  };
  for (const TRow& r : kRows)
    if (std::strcmp(oid, r.Oid) == 0) return r.Cipher();
  if (std::strcmp(oid, "1.2.643.2.2.21") == 0) {
    const EVP_CIPHER* gost = ENGINE_get_cipher(GostEngineHandle(), NID_id_Gost28147_89);
    Require(gost != nullptr, NTE_BAD_ALGID);
    return gost;
  }
  if (std::strcmp(oid, "1.2.840.113549.3.2") == 0) return LegacyCipher("RC2-CBC");
  if (std::strcmp(oid, "1.2.840.113549.3.4") == 0) return LegacyCipher("RC4");
  if (std::strcmp(oid, "1.3.14.3.2.7") == 0) return LegacyCipher("DES-CBC");
  Fail(CRYPT_E_UNKNOWN_ALGO);
}

std::string Encrypt(const CRYPT_ENCRYPT_MESSAGE_PARA& para, DWORD count, PCCERT_CONTEXT certs[],
                    const BYTE* data, DWORD size) {
  Require(para.dwFlags == 0, CAPI_ERROR_INVALID_PARAMETER);
  if (para.cbSize > offsetof(CRYPT_ENCRYPT_MESSAGE_PARA, dwInnerContentType))
    Require(para.dwInnerContentType == 0 || para.dwInnerContentType == CMSG_DATA, CRYPT_E_INVALID_MSG_TYPE);
  Require(count > 0 && certs != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  Require(data != nullptr || size == 0, CAPI_ERROR_INVALID_PARAMETER);
  InitCrypto();
  TOsslErrorScope scope;
  const EVP_CIPHER* cipher = CipherByOid(para.ContentEncryptionAlgorithm.pszObjId);
  TBioPtr in(BIO_new_mem_buf(data, int(size)));
  Require(in != nullptr, NTE_NO_MEMORY);
  TCmsPtr cms(CMS_encrypt(nullptr, in.get(), cipher, CMS_BINARY | CMS_PARTIAL));
  Require(cms != nullptr, NTE_BAD_ALGID);
  // Each recipient's key transport gets a key context of its own: the GOST
  // engine sets up its key transport there, not in the envelope's defaults.
  for (DWORD i = 0; i < count; ++i)
    Require(CMS_add1_recipient_cert(cms.get(), CertX509(certs[i]).get(), CMS_KEY_PARAM) != nullptr,
            NTE_BAD_PUBLIC_KEY);
  Require(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) == 1, NTE_FAIL);
  return CmsDer(cms.get());
}

// The recipient of an envelope that decrypts it: the first certificate of
// the stores that is one of its recipients and has a key, with that key.
struct TRecipient {
  PCCERT_CONTEXT Context = nullptr;  // a reference of its own
  TX509Ptr Cert;
  std::shared_ptr<TKeyPair> Key;
  TRecipient() = default;
  TRecipient(const TRecipient&) = delete;
  TRecipient& operator=(const TRecipient&) = delete;
  ~TRecipient() {
    if (Context) CertFreeCertificateContext(Context);
  }
};

void FindRecipient(const CRYPT_DECRYPT_MESSAGE_PARA& para, CMS_ContentInfo* cms, TRecipient& out) {
  Require(para.cCertStore == 0 || para.rghCertStore != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
  for (DWORD s = 0; s < para.cCertStore; ++s) {
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(para.rghCertStore[s], nullptr); c;
         c = CertEnumCertificatesInStore(para.rghCertStore[s], c)) {
      TX509Ptr x = CertX509(c);
      bool recipient = false;
      for (int i = 0; infos && i < sk_CMS_RecipientInfo_num(infos) && !recipient; ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        recipient = CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS && CMS_RecipientInfo_ktri_cert_cmp(ri, x.get()) == 0;
      }
      if (!recipient) continue;
      std::shared_ptr<TKeyPair> key;
      try {
        key = CertificateKey(c);
      } catch (const TCapiError&) {
        continue;  // a recipient's certificate without its key here
      }
      // The store is done with: its enumeration ends here.
      out.Context = CertDuplicateCertificateContext(c);
      CertFreeCertificateContext(c);
      out.Cert = std::move(x);
      out.Key = std::move(key);
      return;
    }
  }
  Fail(CRYPT_E_NO_DECRYPT_CERT);
}

// ---- The length query of CryptEncryptMessage ----
// Callers ask the length first (no buffer) and then encrypt the same
// content into a buffer of that length. The length query encrypts, and its
// envelope is kept for the identical call that follows, so that the content
// is encrypted once; a call that differs in any input is encrypted anew.

// Everything of a call that goes into its envelope, but the content.
std::string EncryptCallInputs(const CRYPT_ENCRYPT_MESSAGE_PARA& para, DWORD count, PCCERT_CONTEXT certs[]) {
  std::string out;
  const DWORD inner =
      para.cbSize > offsetof(CRYPT_ENCRYPT_MESSAGE_PARA, dwInnerContentType) ? para.dwInnerContentType : 0;
  const DWORD fixed[] = {para.dwMsgEncodingType, para.dwFlags, inner, count};
  AppendBytes(out, fixed, sizeof fixed);
  const char* oid = para.ContentEncryptionAlgorithm.pszObjId;
  AppendBytes(out, oid ? oid : "", oid ? std::strlen(oid) + 1 : 0);
  Require(count == 0 || certs != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < count; ++i) {
    Require(certs[i] != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    AppendBytes(out, certs[i]->pbCertEncoded, certs[i]->cbCertEncoded);
  }
  return out;
}

// What tells the content of a query from any other without keeping it:
// its length and its HMAC-SHA-256 under a random key of the process's own.
std::string ContentTag(const BYTE* data, DWORD size) {
  static unsigned char key[32];
  static std::once_flag keyOnce;
  std::call_once(keyOnce, [] { Require(RAND_bytes(key, int(sizeof key)) == 1, NTE_FAIL); });
  static const unsigned char kNothing = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Require(HMAC(EVP_sha256(), key, int(sizeof key), size ? data : &kNothing, size, mac, &length) != nullptr,
          NTE_FAIL);
  std::string tag(reinterpret_cast<const char*>(&size), sizeof size);
  tag.append(reinterpret_cast<const char*>(mac), length);
  return tag;
}

struct TEnvelopeForQuery {
  std::string Inputs;
  std::string Content;  // the content's tag, never the content
  std::string Message;
};

// A few, for callers encrypting in several threads at once.
constexpr size_t kMaxEnvelopesForQuery = 4;
struct TEnvelopesForQueries {
  std::mutex Mutex;
  std::vector<std::unique_ptr<TEnvelopeForQuery>> Entries;  // oldest first
};

TEnvelopesForQueries& EnvelopesForQueries() {
  static TEnvelopesForQueries kept;
  return kept;
}

void KeepEnvelopeForQuery(std::unique_ptr<TEnvelopeForQuery> entry) {
  TEnvelopesForQueries& kept = EnvelopesForQueries();
  std::unique_ptr<TEnvelopeForQuery> dropped;
  std::lock_guard<std::mutex> lock(kept.Mutex);
  if (kept.Entries.size() >= kMaxEnvelopesForQuery) {
    dropped = std::move(kept.Entries.front());
    kept.Entries.erase(kept.Entries.begin());
  }
  kept.Entries.push_back(std::move(entry));
}

// The envelope a length query made for this very call, taken out of the
// kept ones; nil when there is none.
std::unique_ptr<TEnvelopeForQuery> TakeEnvelopeForQuery(const std::string& inputs, const BYTE* data, DWORD size) {
  TEnvelopesForQueries& kept = EnvelopesForQueries();
  const std::string content = ContentTag(data, size);
  std::lock_guard<std::mutex> lock(kept.Mutex);
  for (auto it = kept.Entries.begin(); it != kept.Entries.end(); ++it) {
    if ((*it)->Inputs == inputs && (*it)->Content == content) {
      std::unique_ptr<TEnvelopeForQuery> found = std::move(*it);
      kept.Entries.erase(it);
      return found;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace capi

using namespace capi;

CX_EXPORT BOOL CAPI_CALL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                                             PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                                             DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob,
                                             DWORD* pcbEncryptedBlob) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pEncryptPara != nullptr && pcbEncryptedBlob != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(pEncryptPara->cbSize >= offsetof(CRYPT_ENCRYPT_MESSAGE_PARA, dwInnerContentType),
            CAPI_ERROR_INVALID_PARAMETER);
    Require(pbToBeEncrypted != nullptr || cbToBeEncrypted == 0, CAPI_ERROR_INVALID_PARAMETER);
    std::string inputs = EncryptCallInputs(*pEncryptPara, cRecipientCert, rgpRecipientCert);
    if (pbEncryptedBlob)
      if (std::unique_ptr<TEnvelopeForQuery> kept = TakeEnvelopeForQuery(inputs, pbToBeEncrypted, cbToBeEncrypted)) {
        const std::string message = kept->Message;
        // Too small a buffer leaves the envelope for the next try.
        if (*pcbEncryptedBlob < message.size()) KeepEnvelopeForQuery(std::move(kept));
        ReturnBytes(message.data(), message.size(), pbEncryptedBlob, pcbEncryptedBlob);
        return TRUE;
      }
    std::string der = Encrypt(*pEncryptPara, cRecipientCert, rgpRecipientCert, pbToBeEncrypted, cbToBeEncrypted);
    ReturnBytes(der.data(), der.size(), pbEncryptedBlob, pcbEncryptedBlob);
    if (!pbEncryptedBlob) {
      auto entry = std::make_unique<TEnvelopeForQuery>();
      entry->Inputs = std::move(inputs);
      entry->Content = ContentTag(pbToBeEncrypted, cbToBeEncrypted);
      entry->Message = std::move(der);
      KeepEnvelopeForQuery(std::move(entry));
    }
    return TRUE;
  });
}

// The content is decrypted straight into the caller's buffer when the
// buffer is at least as long as the encrypted content (no cipher gives
// more); a failure wipes what was written. A shorter buffer, or none,
// learns the content's length first; the content then goes into a buffer
// it fits. A failure other than a too small buffer reports a length of 0.
CX_EXPORT BOOL CAPI_CALL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                                             DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                             PCCERT_CONTEXT* ppXchgCert) {
  if (ppXchgCert) *ppXchgCert = nullptr;
  const DWORD room = pcbDecrypted ? *pcbDecrypted : 0;
  if (pcbDecrypted) *pcbDecrypted = 0;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pDecryptPara != nullptr && pDecryptPara->cbSize >= sizeof(CRYPT_DECRYPT_MESSAGE_PARA),
            CAPI_ERROR_INVALID_PARAMETER);
    Require(pbEncryptedBlob != nullptr && cbEncryptedBlob > 0, CRYPT_E_ASN1_BADTAG);
    InitCrypto();
    TOsslErrorScope scope;
    // The message is walked where it lies and its parts checked before
    // libcrypto or the GOST engine reads them (the engine takes GOST
    // 28147-89 parameters it cannot decode as decoded, and asserts the
    // lengths in a key transport); libcrypto sees only a small envelope
    // without key agreements and without the content (CmsEnvelope.h). A
    // message in BER is walked as it lies too, its content read in its
    // pieces; what libcrypto reads as no CMS message is a bad tag.
    cx::TEnvelope envelope;
    cx::TEnvelope::TForm form = envelope.Read(pbEncryptedBlob, cbEncryptedBlob);
    if (form == cx::TEnvelope::TForm::NotDer) {
      form = envelope.ReadOtherForm(pbEncryptedBlob, cbEncryptedBlob, false);
      Require(form != cx::TEnvelope::TForm::NotDer, CRYPT_E_ASN1_BADTAG);
    }
    Require(form != cx::TEnvelope::TForm::NotEnveloped, CRYPT_E_UNEXPECTED_MSG_TYPE);
    Require(form == cx::TEnvelope::TForm::Sound, NTE_BAD_DATA);
    LoadLegacyProvider();
    TRecipient recipient;
    FindRecipient(*pDecryptPara, envelope.Cms(), recipient);
    BYTE* const out = pcbDecrypted ? pbDecrypted : nullptr;
    size_t size = 0;
    switch (envelope.Open(recipient.Key->Pkey, recipient.Cert.get(), out, room, size)) {
      case cx::TEnvelope::TOpened::Done: break;
      case cx::TEnvelope::TOpened::TooSmall:
        Require(size <= UINT32_MAX, NTE_BAD_DATA);
        *pcbDecrypted = DWORD(size);
        Fail(CAPI_ERROR_MORE_DATA);
      default: Fail(NTE_BAD_DATA);
    }
    Require(size <= UINT32_MAX, NTE_BAD_DATA);
    if (pcbDecrypted) *pcbDecrypted = DWORD(size);
    if (ppXchgCert) std::swap(*ppXchgCert, recipient.Context);
    return TRUE;
  });
}
