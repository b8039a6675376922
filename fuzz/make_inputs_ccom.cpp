// Seed inputs made by the Crypto-COM engine and its key set.
#include "CcomFixture.h"
#include "MakeInputs.h"

namespace inputs {

// ---- Crypto-COM engine -------------------------------------------------------------

void CcomKeySet() {
  // Returns early when self.pub already exists, so the key set is made only once and an existing
  // one is never regenerated.
  const std::string dir = kSource + "/fixtures/ccom";
  if (fs::exists(dir + "/self.pub")) return;
  fs::create_directories(dir + "/keys");
  ccom::TCryptoCom3xEngine e;
  // UID, public key file and secret key folder must all be set on the engine before GenerateNewSEK
  // reads them.
  e.SetCryptoParamValue(ccom::kParamKeyGenUID, fuzz::U16(fuzz::kCcomUID).c_str());
  e.SetCryptoParamValue(ccom::kParamKeyGenPKeyFilename, fuzz::U16(dir + "/self.pub").c_str());
  e.SetCryptoParamValue(ccom::kParamKeyGenSKey, fuzz::U16(dir + "/keys/").c_str());
  const int32_t r = e.GenerateNewSEK();
  Check(r == 0, "Crypto-COM GenerateNewSEK", r);
}

void CcomSeeds() {
  ccom::TCryptoCom3xEngine& e = fuzz::CcomEngine();
  const std::u16string uid = fuzz::U16(fuzz::kCcomUID);

  SignatureSeeds(e, "ccom_signature", "Crypto-COM");

  // One byte beyond the maximum transfer size leaves room for the terminator, since the text is
  // then read as a C string.
  std::vector<char> text(size_t(e.GetMaxPublicKeyTransferSize()) + 1);
  int32_t r = e.GetPublicKeyTransfer(uid.c_str(), text.data());
  Check(r == 0, "Crypto-COM GetPublicKeyTransfer", r);
  Seed("ccom_transfer", "own_key", std::string(text.data()));

  for (const char16_t* mode : {u"GAMMA", u"GFB"}) {
    // A mode the engine refuses to set is skipped without a seed.
    if (e.SetCryptoParamValue(ccom::kParamEncryptMethod, mode) != 0) continue;
    for (size_t length : {size_t(1), kData.size()}) {
      Bytes env(kData.begin(), kData.begin() + long(length));
      // EncodeData works in place: the buffer gets the engine's largest addition for this UID, n
      // goes in as the plain length and comes back as the envelope's length.
      env.resize(length + size_t(e.GetMaxAdditionEx(uid.c_str())));
      int32_t n = int32_t(length);
      r = e.EncodeData(env.data(), n, uid.c_str());
      if (r != 0) break;  // a mode this library does not take
      env.resize(size_t(n));
      // The mode is narrowed to char per unit, so the seed names read "GAMMA_1", "GFB_<kData
      // size>".
      std::string name(mode, mode + std::char_traits<char16_t>::length(mode));
      Seed("ccom_envelope", name + "_" + std::to_string(length), env);
    }
  }

  const std::string set = fuzz::CcomSet().Dir;
  Seed("ccom_pkey", "self.pub", ReadBytes(set + "/self.pub"));
  // The container records in their order, then each secret key.
  Bytes records;
  // Concatenated in the record order the container target splits its input: kek, masks, rand,
  // mkey.
  for (const char* f : {"kek.opq", "masks.db3", "rand.opq", "mk.db3"}) {
    const Bytes b = ReadBytes(kSource + "/fixtures/ccom/keys/" + f);
    Check(!b.empty(), f);
    records.insert(records.end(), b.begin(), b.end());
  }
  int k = 0;
  // Each .sec file gives one seed, the records followed by that key's bytes; numbering follows the
  // iterator's order.
  for (const auto& entry : fs::recursive_directory_iterator(kSource + "/fixtures/ccom/keys")) {
    if (entry.path().extension() != ".sec") continue;
    Bytes seed = records;
    const Bytes key = ReadBytes(entry.path().string());
    seed.insert(seed.end(), key.begin(), key.end());
    Seed("ccom_container", "key" + std::to_string(k++), seed);
  }
  Check(k > 0, "Crypto-COM secret key file");
}

}  // namespace inputs
