// Small text services of the engines' parameter handling: trimming, case
// folding for comparisons (ASCII and Cyrillic letters) and whole-text
// integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cx {

// The text without the blanks and control characters at both ends.
inline std::u16string TrimText(std::u16string_view aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ') ++b;
  while (e > b && aText[e - 1] <= u' ') --e;
  return std::u16string(aText.substr(b, e - b));
}

// The upper-case letter of an ASCII or Cyrillic letter; any other
// character unchanged.
inline char16_t UpperChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
  if (c >= 0x0430 && c <= 0x044F) return char16_t(c - 0x20);  // а..я
  if (c >= 0x0450 && c <= 0x045F) return char16_t(c - 0x50);  // ѐ..џ (ё included)
  return c;
}

inline std::u16string UpperText(std::u16string_view aText) {
  std::u16string r(aText);
  for (char16_t& c : r) c = UpperChar(c);
  return r;
}

// Equal without regard to letter case.
inline bool SameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// aText begins with aPrefix, letter case ignored.
inline bool StartsText(std::u16string_view aPrefix, std::u16string_view aText) {
  return aText.size() >= aPrefix.size() && SameText(aText.substr(0, aPrefix.size()), aPrefix);
}

// A decimal integer filling the whole text (an optional sign first) that
// fits 32 bits.
inline bool TryTextToInt(std::u16string_view aText, int32_t& aValue) {
  size_t i = 0;
  bool negative = false;
  if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) negative = aText[i++] == u'-';
  if (i == aText.size()) return false;
  int64_t v = 0;
  for (; i < aText.size(); ++i) {
    if (aText[i] < u'0' || aText[i] > u'9') return false;
    v = v * 10 + (aText[i] - u'0');
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  aValue = int32_t(v);
  return true;
}

}  // namespace cx
