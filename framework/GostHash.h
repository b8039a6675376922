// GOST R 34.11-94 hash with the S-box of the CryptoPro parameter set
// (id-GostR3411-94-CryptoProParamSet, RFC 4357): the only hash of the
// one-time-password engines, and the one the GOST stand-in libraries give
// for R 34.11-94. It follows the published values, the empty message
// included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cx {

class TGOSTHash {
 public:
  TGOSTHash() { Init(); }
  ~TGOSTHash();
  TGOSTHash(const TGOSTHash&) = delete;
  TGOSTHash& operator=(const TGOSTHash&) = delete;

  // Each call resets the object, hashes all the data and resets it again,
  // so one object serves several hashes one after another. The 32 result
  // bytes are the chaining value, word 0 first, each word least
  // significant byte first.
  std::vector<std::uint8_t> GetHash(const std::vector<std::uint8_t>& data);
  std::vector<std::uint8_t> GetHash(const void* data, std::size_t size);
  std::vector<std::uint8_t> GetStrHash(const std::string& data);

  // A message in parts: Init, Update any number of times, Final. Final
  // leaves the object as it is; Init starts the next message.
  void Init();
  void Update(const std::uint8_t* data, std::size_t size);
  void Final(std::uint8_t out[32]);

 private:
  void HashBlock(const std::uint8_t block[32]);

  std::uint32_t State[16];  // 0-7 chaining value H, 8-15 sum of the blocks
  std::uint64_t Count;      // message bits taken in so far
  std::uint8_t Len;         // bytes waiting in Buffer (0..31)
  std::uint8_t Buffer[32];
};

}  // namespace cx
