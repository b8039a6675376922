// The section size of Magma and Kuznyechik in CTR-ACPKM mode in CMS content
// (the content of enveloped data): the cipher changes its key after each
// section of 8 KiB (Magma) or 256 KiB (Kuznyechik), as the TC26
// recommendations for CMS (R 1323565.1.025-2019) fix it. OpenSSL's GOST
// engine encrypts CMS content so; decrypting it, the engine takes that size
// from the cipher's parameters and then puts back the size of the cipher's
// other uses (1 KiB, 4 KiB) when the content key is set, and so changes the
// key at the wrong places: the content goes wrong after the first 1 KiB or
// 4 KiB, and the MAC of the OMAC forms fails. A reader sets the size itself
// before it reads the content.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace cx {

inline constexpr std::size_t kMagmaCmsSection = 8 * 1024;
inline constexpr std::size_t kKuznyechikCmsSection = 256 * 1024;

// The section size in CMS content of the cipher aCipherNid: the two above
// for Magma and Kuznyechik in CTR-ACPKM mode (with OMAC or without), 0 for
// any other cipher.
std::size_t CmsAcpkmSection(int aCipherNid) noexcept;

// Sets the section size of the content cipher of aContentChain (the chain
// CMS_dataInit gives) when that cipher is Magma or Kuznyechik in CTR-ACPKM
// mode; called before any content is read. True when there is nothing to
// set or it was set; false when the cipher refuses it.
bool SetCmsAcpkmSection(BIO* aContentChain) noexcept;

}  // namespace cx
