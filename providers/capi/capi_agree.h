// Key agreement keys of the GOST providers (capi_agree.cpp): an ephemeral
// key pair whose parameter set and UKM the caller may set before the pair
// is generated, and the VKO GOST R 34.10 key agreed between it and a
// peer's public key, which wraps key blobs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capi_core.h"

namespace capi {

struct TAgreement {
  std::string ParamSet;   // the curve's OID text
  std::vector<BYTE> Ukm;  // 8 bytes
  bool Pending = false;   // created for later generation (KP_X completes it)
};

// New agreement data of a family: its default parameter set and a random UKM.
std::shared_ptr<TAgreement> NewAgreement(TFamily family);
// Checks a parameter set OID the family can generate (NTE_BAD_DATA if not).
void CheckParamSet(TFamily family, const std::string& oid);
// A GOST key pair of the agreement's parameter set.
std::unique_ptr<TKeyPair> GenerateAgreementKeyPair(TFamily family, const TAgreement& agreement, bool exportable);
// VKO GOST R 34.10 of the own private key, the peer's public key and the
// UKM: a CALG_G28147 secret key of 32 bytes.
std::shared_ptr<TSecretKey> AgreeKey(const TKeyPair& own, const TKeyPair& peer, const std::vector<BYTE>& ukm);

}  // namespace capi
