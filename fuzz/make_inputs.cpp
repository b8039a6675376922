// Writes the seed inputs of the engine fuzz targets into fuzz/seeds/, each
// made by the engine that reads it: transfers, envelopes and signatures of
// the fixture users, the files of a token and the key sets the engines
// make themselves (the Crypto-COM key set in fuzz/fixtures/ccom and the
// token in fuzz/fixtures/gostp11, each made when it is missing; the GOST
// key set comes first: fixtures/make_gost_fixtures.sh). Run by hand after
// a change of a format:  build/asan-clang/bin/fuzz_make_inputs
#include <cstdio>

#include "MakeInputs.h"

int main() {
  inputs::CcomKeySet();
  inputs::TokenKeySet();
  inputs::SslSeeds();
  inputs::CcomSeeds();
  inputs::CapiSeeds();
  inputs::MproSeeds();
  inputs::TokenSeeds();
  std::printf("fuzz_make_inputs: seeds written to %s/seeds\n", inputs::kSource.c_str());
  return 0;
}
