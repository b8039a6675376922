// Crypto-COM key container records and a secret key, through the library's
// inner entry points (linked directly): the four records (kek, masks, rand,
// mkey) in that order, then an opaque private key, then data. A container
// the library takes and a key it unwraps give a public key and a signature
// of the data that verifies with it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzUtil.h"
#include "ccom_core.h"
#include "ccom_error.h"

namespace {

constexpr size_t kRecordSizes[4] = {CCOM_KEK_SIZE, CCOM_MASKS_SIZE, CCOM_RAND_SIZE, CCOM_MKEY_SIZE};
constexpr ccom::Record kRecords[4] = {ccom::Record::kKek, ccom::Record::kMasks, ccom::Record::kRand,
                                      ccom::Record::kMkey};
constexpr int kAlg = 11;   // GOST R 34.10-2001
constexpr int kHash = 21;  // GOST R 34.11-94

// True when the body ran without the library's failure.
template <class F>
bool Ok(F&& aBody) {
  return ccom::Guard("fuzz", false, [&] {
    aBody();
    return true;
  });
}

struct TCtx {
  PSE_CTX* P = ccom::PseCtxNew();
  ~TCtx() { ccom::PseCtxFree(P); }
};
struct TSign {
  ECGOST_SIGN* S = ccom::EcgostSignNew();
  ~TSign() { ccom::EcgostSignFree(S); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t need = sizeof(opaque_priv_key_t);
  for (size_t s : kRecordSizes) need += s;
  if (size < need || size > need + 4096) return 0;
  TCtx ctx;
  // Each record on the heap at its exact size.
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> record(data + at, data + at + kRecordSizes[i]);
    at += kRecordSizes[i];
    FUZZ_CHECK(
        Ok([&] { ccom::PseCtxSetRecord(ctx.P, kRecords[i], record.data(), int(record.size())); }));
  }
  if (!Ok([&] { ccom::PseCtxRead(ctx.P); })) return 0;
  PSE* pse = nullptr;
  FUZZ_CHECK(Ok([&] { pse = ccom::PseCtxGetPse(ctx.P); }) && pse != nullptr);
  const std::vector<uint8_t> key(data + at, data + at + sizeof(opaque_priv_key_t));
  at += sizeof(opaque_priv_key_t);
  const std::vector<uint8_t> message(data + at, data + size);
  unsigned char pub[CCOM_PUBLIC_KEY_SIZE];
  int pubLength = int(sizeof pub);
  if (!Ok([&] { ccom::EcgostGeneratePublicKey(pse, kAlg, key.data(), pub, &pubLength); })) return 0;
  FUZZ_CHECK(pubLength == CCOM_PUBLIC_KEY_SIZE);
  unsigned char sig[CCOM_SIGNATURE_SIZE];
  int sigLength = int(sizeof sig);
  TSign signer;
  FUZZ_CHECK(Ok([&] {
    ccom::EcgostSignInit(signer.S, pse, kAlg, key.data(), kHash, nullptr);
    ccom::EcgostUpdate(signer.S, message.data(), int(message.size()));
    ccom::EcgostSignFinal(signer.S, sig, &sigLength);
  }));
  TSign verifier;
  FUZZ_CHECK(Ok([&] {
    ccom::EcgostVerifyInit(verifier.S, kAlg, pub, kHash, nullptr);
    ccom::EcgostUpdate(verifier.S, message.data(), int(message.size()));
    ccom::EcgostVerifyFinal(verifier.S, sig, sigLength);
  }));
  return 0;
}
