// GOST R 34.11-94 with the CryptoPro parameters on the system's own hash
// (the one the one-time-password engines use), which follows the published
// values, also for the empty message.
#include <vector>

#include "GostHash.h"
#include "SecureWipe.h"
#include "ccom_core.h"
#include "ccom_error.h"

struct ccom_gosth_st {
  bool inited = false;
  // The hash object takes a whole message, so the parts are gathered until
  // GOSTH_final; they may be secret (a key is derived from a shared value),
  // hence the wiping allocator.
  std::vector<unsigned char, TWipingAllocator<unsigned char>> data;

  void Clear() {
    ccom::WipeSecret(data.data(), data.size());
    data.clear();
  }
};

namespace ccom {

GOSTH_CTX* GosthNew() { return new GOSTH_CTX; }

void GosthFree(GOSTH_CTX* h) noexcept { delete h; }

void GosthHashInit(GOSTH_CTX* h, const void* sbox, int id) {
  Require(h != nullptr, kBadArgument);
  h->inited = false;
  h->Clear();
  Require(id == CCOM_HASH_GOST94 && sbox == nullptr, kUnknownParams);
  h->inited = true;
}

int GosthUpdate(GOSTH_CTX* h, const void* data, int n) {
  Require(h != nullptr && h->inited, kBadArgument);
  Require(n >= 0 && (data != nullptr || n == 0), kBadArgument);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  h->data.insert(h->data.end(), p, p + n);
  return n;
}

int GosthFinal(GOSTH_CTX* h, unsigned char* digest) {
  Require(h != nullptr && h->inited, kBadArgument);
  Require(digest != nullptr, kBadArgument);
  otp::TGOSTHash hash;
  std::vector<std::uint8_t> d = hash.GetHash(h->data.data(), h->data.size());
  Require(d.size() == CCOM_HASH_SIZE, kInternal);
  for (std::size_t i = 0; i < d.size(); ++i) digest[i] = d[i];
  SecureZero(d.data(), d.size());
  // Ready for the next message, as after GOSTH_hash_init.
  h->Clear();
  return CCOM_HASH_SIZE;
}

}  // namespace ccom
