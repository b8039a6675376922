// Helpers of the fuzz targets: a crash with a message when a reader breaks
// its promise, and a private file for readers that take a file name.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace fuzz {

// A file name private to this process, in the folder CX_FUZZ_SCRATCH names
// (scripts/run-fuzz.sh gives one it removes afterwards), else in memory when
// /dev/shm is there. The file is removed when the process exits normally.
inline std::string ScratchFile(const char* name) {
  struct TRemoveAtExit {
    std::vector<std::string> Files;
    ~TRemoveAtExit() {
      for (const auto& f : Files) ::unlink(f.c_str());
    }
  };
  static TRemoveAtExit made;
  const char* dir = std::getenv("CX_FUZZ_SCRATCH");
  if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string file = std::string(dir) + "/cx_fuzz." + std::to_string(getpid()) + "." + name;
  made.Files.push_back(file);
  return file;
}

// The result of a call, on stderr when CX_FUZZ_TRACE is set: shows which
// seeds a reader accepts.
inline int32_t Trace(const char* aCall, int32_t aResult) {
  static const bool on = std::getenv("CX_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "fuzz: %s -> %d\n", aCall, int(aResult));
  return aResult;
}

inline void WriteScratch(const std::string& file, std::string_view data) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data.data(), 1, data.size(), f) == data.size() || data.empty());
  std::fclose(f);
}

inline std::string ReadScratch(const std::string& file) {
  std::string text;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

}  // namespace fuzz
