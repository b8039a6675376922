// Result codes and their texts: one record type for every engine's table and
// one lookup.
#pragma once

#include <cstdint>
#include <span>

namespace cx {

// The text of a result code. A text that names something the engine learns
// at run time (a library file, say) reads Text, that name, then After.
struct TCodeText {
  int32_t Code;
  const char16_t* Text;
  const char16_t* After = nullptr;
};

// The record of aCode in aTable, or nullptr.
inline const TCodeText* FindCodeText(std::span<const TCodeText> aTable, int32_t aCode) noexcept {
  for (const TCodeText& t : aTable)
    if (t.Code == aCode) return &t;
  return nullptr;
}

// The text of aCode in aTable, or nullptr.
inline const char16_t* CodeText(std::span<const TCodeText> aTable, int32_t aCode) noexcept {
  const TCodeText* t = FindCodeText(aTable, aCode);
  return t ? t->Text : nullptr;
}

}  // namespace cx
