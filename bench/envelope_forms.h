// Envelopes in the forms a correspondent's openssl makes them, for the
// peak-memory benchmarks of DecodeData: the DER form, the streamed form
// (`openssl cms -encrypt -stream`: BER, indefinite lengths, the content in
// pieces of 4 KiB) and PEM. Each form is opened in place beside the DER
// form of the same data: the counter "time_over_der" is the thread CPU time
// of the form's call over the DER call's (the DER call runs untimed in the
// preparation, before the peak is reset).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "paired.h"
#include "peak_memory.h"

namespace cxbench {

// aData enveloped by the openssl command for the certificate aRecipient (a
// PEM file) with GOST 28147-89 and aOptions ("-stream", "-outform PEM" ...),
// its work files in aDir; empty on failure.
inline std::vector<uint8_t> OpensslEnvelope(const std::string& aDir, const std::vector<uint8_t>& aData,
                                            const std::string& aRecipient, const std::string& aOptions) {
  const std::string plain = aDir + "/envelope-plain.bin", out = aDir + "/envelope-form.out";
  {
    std::ofstream f(plain, std::ios::binary);
    if (!f.write(reinterpret_cast<const char*>(aData.data()), std::streamsize(aData.size()))) return {};
  }
  const std::string command = "openssl cms -encrypt -engine gost -binary -gost89 -outform DER " + aOptions + " -in '" +
                              plain + "' -out '" + out + "' '" + aRecipient + "' >/dev/null 2>&1";
  const bool made = std::system(command.c_str()) == 0;
  std::remove(plain.c_str());
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> env;
  if (made && f) env.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  return env;
}

// Peak growth of opening aForm in place (aBuffer, made by the caller, has
// room for it and for aDer) with aDecode(buffer, &size), which answers
// whether the call succeeded and left aPlain in the buffer; beside it the
// DER form of the same data opened the same way.
template <class D>
void PeakDecodeBesideDer(benchmark::State& state, const std::vector<uint8_t>& aPlain, const std::vector<uint8_t>& aForm,
                         const std::vector<uint8_t>& aDer, std::vector<uint8_t>& aBuffer, D aDecode) {
  if (aForm.empty() || aDer.empty()) return state.SkipWithError("the openssl command made no envelope");
  if (aBuffer.size() < aForm.size() || aBuffer.size() < aDer.size()) aBuffer.resize(std::max(aForm.size(), aDer.size()));
  const auto opens = [&](const std::vector<uint8_t>& aEnvelope, double& aSeconds) {
    std::memcpy(aBuffer.data(), aEnvelope.data(), aEnvelope.size());
    int32_t size = int32_t(aEnvelope.size());
    const double t0 = ThreadSeconds();
    const bool ok = aDecode(aBuffer.data(), &size);
    aSeconds = ThreadSeconds() - t0;
    return ok && size == int32_t(aPlain.size()) && std::memcmp(aBuffer.data(), aPlain.data(), aPlain.size()) == 0;
  };
  double der = 0, form = 0;
  PeakGrowth(
      state, int64_t(aPlain.size()),
      [&] {
        if (!opens(aDer, der)) return false;
        std::memcpy(aBuffer.data(), aForm.data(), aForm.size());
        return true;
      },
      [&] {
        int32_t size = int32_t(aForm.size());
        const double t0 = ThreadSeconds();
        const bool ok = aDecode(aBuffer.data(), &size);
        form = ThreadSeconds() - t0;
        return ok && size == int32_t(aPlain.size()) && std::memcmp(aBuffer.data(), aPlain.data(), aPlain.size()) == 0;
      });
  if (der > 0) state.counters["time_over_der"] = form / der;
}

}  // namespace cxbench
