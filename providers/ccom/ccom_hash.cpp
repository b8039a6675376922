// GOST R 34.11-94 with the CryptoPro parameters on the system's own hash
// (the one the one-time-password engines use), which follows the published
// values, also for the empty message.
#include <cstdint>
#include <cstring>

#include "GostHash.h"
#include "SecureWipe.h"
#include "ccom_core.h"
#include "ccom_error.h"

struct ccom_gosth_st {
  bool inited = false;
  // The running hash; its state is wiped when the object goes.
  cx::TGOSTHash hash;
};

namespace ccom {

GOSTH_CTX* GosthNew() { return new GOSTH_CTX; }

void GosthFree(GOSTH_CTX* h) noexcept { delete h; }

void GosthHashInit(GOSTH_CTX* h, const void* sbox, int id) {
  Require(h != nullptr, kBadArgument);
  h->inited = false;
  h->hash.Init();
  Require(id == CCOM_HASH_GOST94 && sbox == nullptr, kUnknownParams);
  h->inited = true;
}

int GosthUpdate(GOSTH_CTX* h, const void* data, int n) {
  Require(h != nullptr && h->inited, kBadArgument);
  Require(n >= 0 && (data != nullptr || n == 0), kBadArgument);
  if (n > 0) h->hash.Update(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n));
  return n;
}

int GosthFinal(GOSTH_CTX* h, unsigned char* digest) {
  Require(h != nullptr && h->inited, kBadArgument);
  Require(digest != nullptr, kBadArgument);
  std::uint8_t d[CCOM_HASH_SIZE];
  h->hash.Final(d);
  std::memcpy(digest, d, sizeof d);
  SecureZero(d, sizeof d);
  // Ready for the next message, as after GOSTH_hash_init.
  h->hash.Init();
  return CCOM_HASH_SIZE;
}

}  // namespace ccom
