// The host's password callback of the CryptoAPI engine's tests: it answers
// from a queue (a password, or none for a cancelled prompt) and records the
// prompts it was asked, so that no test ever reaches a keyboard window.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Co_types.h"

namespace capitest {

inline std::deque<std::optional<std::u16string>> gAnswers;
inline std::vector<std::u16string> gPrompts;

inline CxBool32 CX_STDCALL Answer(const char16_t* aPrompt, char16_t* aBuff, int32_t aSize) {
  gPrompts.push_back(aPrompt);
  if (gAnswers.empty()) return 0;
  const std::optional<std::u16string> next = gAnswers.front();
  gAnswers.pop_front();
  if (!next) return 0;
  for (int32_t i = 0; i < aSize && i < int32_t(next->size()); ++i) aBuff[i] = (*next)[size_t(i)];
  return 1;
}

}  // namespace capitest
