// cx_fixture_cache <folder> <script> [args...]: fills <folder> with what
// `sh <script> <out> <args...>` makes, made once per test run in the build
// folder's fixture cache (tests/support/fixture_cache.h) and copied from
// there. For the tests written as shell scripts; exits 1 when the script
// failed.
#include <cstdio>
#include <string>

#include "../support/fixture_cache.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <script> [args...]\n", argv[0]);
    return 2;
  }
  std::string args;
  for (int i = 3; i < argc; ++i) {
    std::string quoted = "'";
    for (const char* c = argv[i]; *c; ++c) quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    args += (args.empty() ? "" : " ") + quoted + "'";
  }
  return cxtest::CachedScriptFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), argv[1], argv[2], args) ? 0 : 1;
}
