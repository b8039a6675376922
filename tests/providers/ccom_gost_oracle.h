// md_gost94 signatures through OpenSSL's GOST engine in the test process,
// the oracle for the library's signatures. No OpenSSL type appears here:
// the library's header declares names libcrypto declares too.
#pragma once

#include <memory>
#include <vector>

namespace ccomtest {

class GostOracle {
 public:
  using Bytes = std::vector<unsigned char>;
  GostOracle();  // a key of its own, parameter set A
  ~GostOracle();
  bool Ready() const;
  Bytes OwnPublic() const;  // 65 bytes: 0x04, then the 64 key bytes
  Bytes Sign(const Bytes& data) const;  // 64 bytes, empty on failure
  bool Verify(const Bytes& pub65, const Bytes& data, const Bytes& sig) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ccomtest
