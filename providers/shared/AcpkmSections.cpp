#include "AcpkmSections.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace cx {

std::size_t CmsAcpkmSection(int aCipherNid) noexcept {
  switch (aCipherNid) {
    case NID_magma_ctr_acpkm:
    case NID_magma_ctr_acpkm_omac:
      return kMagmaCmsSection;
    case NID_kuznyechik_ctr_acpkm:
    case NID_kuznyechik_ctr_acpkm_omac:
      return kKuznyechikCmsSection;
    default:
      return 0;
  }
}

bool SetCmsAcpkmSection(BIO* aContentChain) noexcept {
  BIO* cipher = aContentChain ? BIO_find_type(aContentChain, BIO_TYPE_CIPHER) : nullptr;
  if (!cipher) return true;
  EVP_CIPHER_CTX* ctx = nullptr;
  if (BIO_get_cipher_ctx(cipher, &ctx) != 1 || !ctx) return false;
  const std::size_t section = CmsAcpkmSection(EVP_CIPHER_CTX_get_nid(ctx));
  return section == 0 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_KEY_MESH, int(section), nullptr) > 0;
}

}  // namespace cx
