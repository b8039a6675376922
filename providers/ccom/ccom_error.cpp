/*
 * Keeps each thread's last failure as a code and the name of the function that set it, and formats
 * that pair as a text line in heap memory.
 */
#include "ccom_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ccom {

namespace {

struct ThreadError {
  int code = 0;
  char function[64] = {};
};

thread_local ThreadError tError;

}  // namespace

void SetError(const char* function, int code) noexcept {
  tError.code = code;
  // Names longer than 63 characters are cut; a nil name is stored as empty.
  std::snprintf(tError.function, sizeof tError.function, "%s", function ? function : "");
}

int LastError() noexcept { return tError.code; }

char* ErrorText() noexcept {
  // Code 0 means the thread has not failed yet.
  if (tError.code == 0) return nullptr;
  char line[128];
  int n = std::snprintf(line, sizeof line, "%s: error %d", tError.function, tError.code);
  if (n < 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(std::strlen(line) + 1));
  if (text) std::memcpy(text, line, std::strlen(line) + 1);
  return text;
}

}  // namespace ccom
