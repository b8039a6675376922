// Modular power with the signature scheme's 511-bit prime: the engines'
// HIntPowMod next to OpenSSL's BN_mod_exp with the same base, exponent and
// modulus. Exponent sizes: 255 bits (verification) and 1520 bits (the
// longest signing nonce). BM_OpenSSL_BN_mod_exp runs OpenSSL's call alone;
// BM_HIntPowMod times HIntPowMod and, in the same iteration (in
// alternating order, paired.h), BN_mod_exp with the same operands; the
// counter "ratio" is HIntPowMod's time over BN_mod_exp's.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <random>
#include <string>

#include "otp_h.h"
#include "paired.h"

namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen() & 0xFF);
  s[0] = char(s[0] | 0x80);
  return s;
}

// Exponent of the given number of bytes (32 bytes read as 255 bits: top
// bit cleared).
std::string Exponent(int bytes) {
  std::string e = RandomBytes(std::size_t(bytes), 99);
  if (bytes == 32) e[0] = char(e[0] & 0x7F);
  return e;
}

BIGNUM* ToBN(const otp::THInt& v) {
  std::string b = otp::HIntToByteString(v);
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), int(b.size()), nullptr);
}

// BN_mod_exp's operands: the base, prime and exponent of the same run.
struct TRawOperands {
  BIGNUM* P = nullptr;
  BIGNUM* A = nullptr;
  BIGNUM* E = nullptr;
  BIGNUM* R = BN_new();
  BN_CTX* Ctx = BN_CTX_new();
  explicit TRawOperands(const std::string& aExponent) {
    const otp::TOTPCrypto& c = otp::OTPCrypto();
    P = ToBN(c.I1);
    A = ToBN(c.I3);
    E = BN_bin2bn(reinterpret_cast<const unsigned char*>(aExponent.data()), int(aExponent.size()), nullptr);
  }
  ~TRawOperands() {
    BN_CTX_free(Ctx);
    BN_free(R);
    BN_free(E);
    BN_free(A);
    BN_free(P);
  }
  bool Run() { return P && A && E && R && Ctx && BN_mod_exp(R, A, E, P, Ctx) == 1; }
};

void BM_HIntPowMod(benchmark::State& state) {
  const otp::TOTPCrypto& c = otp::OTPCrypto();
  const std::string eb = Exponent(int(state.range(0)));
  otp::THInt e, r;
  otp::HIntFromByteString(eb, e);
  TRawOperands raw(eb);
  cxbench::Paired(
      state, [] {},
      [&] {
        otp::HIntPowMod(c.I3, e, c.I1, r);
        benchmark::DoNotOptimize(r.Number.data());
        return true;
      },
      [&] {
        const bool ok = raw.Run();
        benchmark::DoNotOptimize(raw.R);
        return ok;
      },
      0);
}
BENCHMARK(BM_HIntPowMod)->Arg(32)->Arg(190)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_OpenSSL_BN_mod_exp(benchmark::State& state) {
  const otp::TOTPCrypto& c = otp::OTPCrypto();
  BIGNUM* p = ToBN(c.I1);
  BIGNUM* a = ToBN(c.I3);
  std::string eb = Exponent(int(state.range(0)));
  BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(eb.data()), int(eb.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_exp(r, a, e, p, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(e);
  BN_free(a);
  BN_free(p);
}
BENCHMARK(BM_OpenSSL_BN_mod_exp)->Arg(32)->Arg(190)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
