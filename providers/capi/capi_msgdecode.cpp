// The low-level message calls: a message opened to decode, its updates
// (a detached signature takes its content in a second final update), its
// parameters, the check of one signer's signature and its close.
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "capi_cms.h"
#include "capi_codec.h"
#include "capi_core.h"

using namespace capi;

namespace capi {
namespace {

// A message being decoded. A detached signature takes two final updates:
// the signature first, then the content it signs, which is hashed as it
// comes and not kept.
struct TMsg {
  std::mutex Mutex;
  std::string Data;
  CMS_ContentInfo* Cms = nullptr;
  bool Detached = false;
  std::unique_ptr<TContentDigests> Content;  // the detached content's digests
  bool ContentDone = false;                  // its final update came
  ~TMsg() {
    Content.reset();  // before the message it hashes for
    CMS_ContentInfo_free(Cms);
  }
};

// The messages being decoded, by their handle.
TAddressMap<TMsg, std::shared_ptr<TMsg>> gMsgs;

std::shared_ptr<TMsg> MsgOf(HCRYPTMSG h) {
  return gMsgs.Read(h, [&](const auto& aMsgs) {
    auto it = aMsgs.find(static_cast<TMsg*>(h));
    Require(it != aMsgs.end(), CAPI_ERROR_INVALID_HANDLE);
    return it->second;
  });
}

}  // namespace

CMS_SignerInfo* Signer(CMS_ContentInfo* cms, DWORD index) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  Require(signers != nullptr, CRYPT_E_INVALID_MSG_TYPE);
  Require(int(index) < sk_CMS_SignerInfo_num(signers), CRYPT_E_INVALID_INDEX);
  return sk_CMS_SignerInfo_value(signers, int(index));
}

void ReturnPacked(void (*fill)(TPacker&, CMS_ContentInfo*, DWORD), CMS_ContentInfo* cms, DWORD index, void* out,
                  DWORD* outLen) {
  TPacker measure(nullptr);
  fill(measure, cms, index);
  const size_t need = measure.Used();
  Require(outLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  if (!out) {
    *outLen = DWORD(need);
    return;
  }
  if (*outLen < need) {
    *outLen = DWORD(need);
    Fail(CAPI_ERROR_MORE_DATA);
  }
  TPacker pack(static_cast<BYTE*>(out));
  fill(pack, cms, index);
  *outLen = DWORD(need);
}

namespace {

void PackAuthAttributes(TPacker& pack, CMS_ContentInfo* cms, DWORD index) {
  CMS_SignerInfo* si = Signer(cms, index);
  const int n = CMS_signed_get_attr_count(si);
  auto* attrs = pack.New<CRYPT_ATTRIBUTES>();
  attrs->cAttr = DWORD(std::max(n, 0));
  attrs->rgAttr = n > 0 ? pack.New<CRYPT_ATTRIBUTE>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) PackAttribute(pack, CMS_signed_get_attr(si, i), attrs->rgAttr[i]);
}

void PackSignerCertInfo(TPacker& pack, CMS_ContentInfo* cms, DWORD index) {
  CMS_SignerInfo* si = Signer(cms, index);
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  Require(CMS_SignerInfo_get0_signer_id(si, nullptr, &issuer, &serial) == 1 && issuer && serial,
          CRYPT_E_SIGNER_NOT_FOUND);
  auto* info = pack.New<CERT_INFO>();
  info->Issuer = pack.Blob(Der(issuer, i2d_X509_NAME));
  info->SerialNumber = pack.Blob(SerialBytes(serial));
}

}  // namespace
}  // namespace capi

CX_EXPORT HCRYPTMSG CAPI_CALL CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                                   HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                                                   PCMSG_STREAM_INFO pStreamInfo) {
  return Guard<HCRYPTMSG>(nullptr, [&]() -> HCRYPTMSG {
    Require(pStreamInfo == nullptr, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
    // A detached signature decodes as any other up to its signer's check,
    // which takes the content of the second final update.
    Require((dwFlags & ~DWORD(CMSG_DETACHED_FLAG)) == 0, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
    auto msg = std::make_shared<TMsg>();
    msg->Detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
    gMsgs.Write(msg.get(), [&](auto& aMsgs) { aMsgs.emplace(msg.get(), msg); });
    return static_cast<HCRYPTMSG>(msg.get());
  });
}

CX_EXPORT BOOL CAPI_CALL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto msg = MsgOf(hCryptMsg);
    std::lock_guard<std::mutex> lock(msg->Mutex);
    Require(pbData != nullptr || cbData == 0, CAPI_ERROR_INVALID_PARAMETER);
    if (msg->Cms) {
      // After the signature only the content of a detached one follows.
      Require(msg->Detached && !msg->ContentDone, CRYPT_E_MSG_ERROR);
      if (!msg->Content) msg->Content = std::make_unique<TContentDigests>(msg->Cms);
      msg->Content->Update(pbData, cbData);
      msg->ContentDone = fFinal != FALSE;
      return TRUE;
    }
    // A message in one final update is decoded where it is; pieces are
    // gathered until the final one. The decoded message holds copies of
    // what it needs, so the gathered bytes go then.
    const bool whole = fFinal && msg->Data.empty();
    if (!whole) msg->Data.append(reinterpret_cast<const char*>(pbData), cbData);
    if (fFinal) {
      InitCrypto();
      const unsigned char* p = !whole ? reinterpret_cast<const unsigned char*>(msg->Data.data())
                               : pbData ? pbData
                                        : reinterpret_cast<const unsigned char*>("");
      msg->Cms = d2i_CMS_ContentInfo(nullptr, &p, long(whole ? cbData : msg->Data.size()));
      Require(msg->Cms != nullptr, CRYPT_E_ASN1_BADTAG);
      std::string().swap(msg->Data);
    }
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                          DWORD* pcbData) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto msg = MsgOf(hCryptMsg);
    std::lock_guard<std::mutex> lock(msg->Mutex);
    Require(msg->Cms != nullptr, CRYPT_E_MSG_ERROR);
    CMS_ContentInfo* cms = msg->Cms;
    BYTE* out = static_cast<BYTE*>(pvData);
    const int type = OBJ_obj2nid(CMS_get0_type(cms));
    const auto dword = [&](DWORD v) { ReturnBytes(&v, sizeof v, out, pcbData); };
    switch (dwParamType) {
      case CMSG_TYPE_PARAM:
        dword(type == NID_pkcs7_signed      ? CMSG_SIGNED
              : type == NID_pkcs7_data      ? CMSG_DATA
              : type == NID_pkcs7_enveloped ? CMSG_ENVELOPED
              : type == NID_pkcs7_digest    ? CMSG_HASHED
              : type == NID_pkcs7_encrypted ? CMSG_ENCRYPTED
                                            : 0);
        return TRUE;
      case CMSG_CONTENT_PARAM: {
        ASN1_OCTET_STRING** content = CMS_get0_content(cms);
        Require(content != nullptr, CRYPT_E_INVALID_MSG_TYPE);
        if (!*content) {
          ReturnBytes(nullptr, 0, out, pcbData);
        } else {
          ReturnBytes(ASN1_STRING_get0_data(*content), size_t(ASN1_STRING_length(*content)), out, pcbData);
        }
        return TRUE;
      }
      case CMSG_INNER_CONTENT_TYPE_PARAM: {
        const ASN1_OBJECT* inner = CMS_get0_eContentType(cms);
        Require(inner != nullptr, CRYPT_E_INVALID_MSG_TYPE);
        const std::string oid = OidText(inner);
        ReturnBytes(oid.c_str(), oid.size() + 1, out, pcbData);
        return TRUE;
      }
      case CMSG_SIGNER_COUNT_PARAM: {
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
        Require(signers != nullptr, CRYPT_E_INVALID_MSG_TYPE);
        dword(DWORD(sk_CMS_SignerInfo_num(signers)));
        return TRUE;
      }
      case CMSG_CERT_COUNT_PARAM:
      case CMSG_CERT_PARAM: {
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        const int n = certs ? sk_X509_num(certs) : 0;
        std::string der;
        if (dwParamType == CMSG_CERT_PARAM && int(dwIndex) < n) der = Der(sk_X509_value(certs, int(dwIndex)), i2d_X509);
        sk_X509_pop_free(certs, X509_free);
        if (dwParamType == CMSG_CERT_COUNT_PARAM) {
          dword(DWORD(n));
        } else {
          Require(!der.empty(), CRYPT_E_INVALID_INDEX);
          ReturnBytes(der.data(), der.size(), out, pcbData);
        }
        return TRUE;
      }
      case CMSG_CRL_COUNT_PARAM:
      case CMSG_CRL_PARAM: {
        STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms);
        const int n = crls ? sk_X509_CRL_num(crls) : 0;
        std::string der;
        if (dwParamType == CMSG_CRL_PARAM && int(dwIndex) < n)
          der = Der(sk_X509_CRL_value(crls, int(dwIndex)), i2d_X509_CRL);
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
        if (dwParamType == CMSG_CRL_COUNT_PARAM) {
          dword(DWORD(n));
        } else {
          Require(!der.empty(), CRYPT_E_INVALID_INDEX);
          ReturnBytes(der.data(), der.size(), out, pcbData);
        }
        return TRUE;
      }
      case CMSG_SIGNER_AUTH_ATTR_PARAM:
        ReturnPacked(PackAuthAttributes, cms, dwIndex, pvData, pcbData);
        return TRUE;
      case CMSG_SIGNER_CERT_INFO_PARAM:
        ReturnPacked(PackSignerCertInfo, cms, dwIndex, pvData, pcbData);
        return TRUE;
      case CMSG_ENCRYPTED_DIGEST: {
        // The signature value as the message holds it.
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(Signer(cms, dwIndex));
        ReturnBytes(ASN1_STRING_get0_data(sig), size_t(ASN1_STRING_length(sig)), out, pcbData);
        return TRUE;
      }
      default:
        Require(MessageParam(cms, dwParamType, dwIndex, pvData, pcbData), CRYPT_E_INVALID_MSG_TYPE);
        return TRUE;
    }
  });
}

namespace capi {
void WithDecodedMessage(HCRYPTMSG aMsg, const std::function<void(CMS_ContentInfo*)>& aBody) {
  auto msg = MsgOf(aMsg);
  std::lock_guard<std::mutex> lock(msg->Mutex);
  Require(msg->Cms != nullptr, CRYPT_E_MSG_ERROR);
  aBody(msg->Cms);
}

// CMSG_CTRL_VERIFY_SIGNATURE: the signature of the signer that the
// CERT_INFO names (issuer and serial number), checked with its public key
// over the message's content, or the digests of the detached content the
// updates after the signature gave.
void VerifyMessageSignature(HCRYPTMSG hCryptMsg, DWORD dwFlags, const void* pvCtrlPara) {
  auto msg = MsgOf(hCryptMsg);
  Require(dwFlags == 0, CAPI_ERROR_INVALID_FLAGS);
  Require(pvCtrlPara != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(msg->Mutex);
  Require(msg->Cms != nullptr, CRYPT_E_MSG_ERROR);
  Require(OBJ_obj2nid(CMS_get0_type(msg->Cms)) == NID_pkcs7_signed, CRYPT_E_INVALID_MSG_TYPE);
  // A detached signature is checked once its content is complete.
  Require(!msg->Detached || msg->ContentDone, CRYPT_E_MSG_ERROR);
  TOsslErrorScope scope;
  TX509Ptr cert = X509FromCertInfo(*static_cast<const CERT_INFO*>(pvCtrlPara));
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(msg->Cms);
  CMS_SignerInfo* si = nullptr;
  for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers) && !si; ++i)
    if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(signers, i), cert.get()) == 0)
      si = sk_CMS_SignerInfo_value(signers, i);
  Require(si != nullptr, CRYPT_E_SIGNER_NOT_FOUND);
  if (!msg->Detached) return VerifySignerInfo(msg->Cms, si, cert.get(), nullptr);
  Require(msg->Content != nullptr, CRYPT_E_MSG_ERROR);
  msg->Content->Verify(si, cert.get());
}
}  // namespace capi

CX_EXPORT BOOL CAPI_CALL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (!hCryptMsg) return TRUE;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<TMsg> keep;  // freed outside the lock
    gMsgs.Write(hCryptMsg, [&](auto& aMsgs) {
      auto it = aMsgs.find(static_cast<TMsg*>(hCryptMsg));
      Require(it != aMsgs.end(), CAPI_ERROR_INVALID_HANDLE);
      keep = it->second;
      aMsgs.erase(it);
    });
    return TRUE;
  });
}
